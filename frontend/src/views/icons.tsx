/** Stroke icons in a 24-unit box, drawn in the current text colour. */
import type { ComponentChildren } from 'preact';

interface IconProps {
  size: number;
  strokeWidth: number;
  style?: Record<string, string>;
}

function Svg({ size, strokeWidth, style, children }: IconProps & { children: ComponentChildren }) {
  return (
    <svg
      width={size}
      height={size}
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      stroke-width={strokeWidth}
      stroke-linecap="round"
      stroke-linejoin="round"
      style={style}
      aria-hidden="true"
    >
      {children}
    </svg>
  );
}

const PAGE = 'M14 2H6a2 2 0 00-2 2v16a2 2 0 002 2h12a2 2 0 002-2V8z';

/** A page with a folded corner. */
export function PageIcon() {
  return (
    <Svg size={13} strokeWidth={2}>
      <path d={PAGE} />
      <polyline points="14 2 14 8 20 8" />
    </Svg>
  );
}

/** The page with a plus: the empty state. */
export function PagePlusIcon() {
  return (
    <Svg size={64} strokeWidth={1.2}>
      <path d={PAGE} />
      <polyline points="14 2 14 8 20 8" />
      <line x1="12" y1="18" x2="12" y2="12" />
      <line x1="9" y1="15" x2="15" y2="15" />
    </Svg>
  );
}

/** The raw text toggle's chevron, turned by 90 degrees while open. */
export function ChevronIcon({ open }: { open: boolean }) {
  return (
    <Svg
      size={11}
      strokeWidth={2.5}
      style={{ transform: open ? 'rotate(90deg)' : 'rotate(0deg)', transition: 'transform 0.2s' }}
    >
      <polyline points="9 18 15 12 9 6" />
    </Svg>
  );
}
