/**
 * The files whose bytes are in the page and being worked on (opened, drawn,
 * recognised, extracted): at most a count of them, and of at most a byte
 * budget together, taken in the order their bytes came (first come, first
 * served). A dump of a thousand files then costs each file what one file
 * costs, and the first is named within seconds. A file larger than the
 * budget goes alone. A read still under way holds no place: a file enters
 * when its bytes are about to cross (a large answer, through the transport's
 * admission) or have come.
 */
import { signal, type ReadonlySignal } from '@preact/signals';
import { PAGE_MEMORY_BOUNDS, type PageMemoryBounds } from '../pdf/memoryBounds';

export interface GateBounds {
  /** Files worked on at once. */
  files: number;
  /** Their bytes together (one file larger than this goes alone). */
  bytes: number;
}

/** One file's way through the gate. */
export interface Pass {
  /** Waits for the file's turn for `size` bytes; at once for a pass that is in already. */
  enter(size: number): Promise<void>;
  /** Gives the place back; a pass still waiting leaves the line (its `enter` then ends). */
  leave(): void;
}

export interface WorkGate {
  /** A pass for one file; `label` (its path) names it among the waiting. */
  pass(label?: string): Pass;
  /** The labels of the passes waiting their turn, in turn order. */
  readonly waiting: ReadonlySignal<readonly string[]>;
  /** What is inside now. */
  inside(): { files: number; bytes: number };
}

interface Waiter {
  size: number;
  label: string;
  admit: () => void;
}

export function workGate(bounds: GateBounds): WorkGate {
  const queue: Waiter[] = [];
  const waiting = signal<readonly string[]>([]);
  let files = 0;
  let bytes = 0;
  const show = () => {
    waiting.value = queue.map((w) => w.label);
  };
  const fits = (size: number) => files < bounds.files && (files === 0 || bytes + size <= bounds.bytes);
  const admitNext = () => {
    let moved = false;
    // Strictly in turn: a small file behind a large one waits for it.
    while (queue.length > 0 && fits(queue[0]!.size)) {
      const next = queue.shift()!;
      files += 1;
      bytes += next.size;
      next.admit();
      moved = true;
    }
    if (moved) show();
  };
  return {
    waiting,
    inside: () => ({ files, bytes }),
    pass(label = '') {
      let state: 'out' | 'waiting' | 'in' | 'gone' = 'out';
      let held = 0;
      let waiter: Waiter | null = null;
      let entered: Promise<void> | null = null;
      let ended = () => {};
      return {
        enter(size: number) {
          if (entered) return entered;
          if (state === 'gone') return Promise.resolve();
          entered = new Promise<void>((resolve) => {
            ended = resolve;
            waiter = {
              size,
              label,
              admit: () => {
                state = 'in';
                held = size;
                resolve();
              },
            };
            state = 'waiting';
            queue.push(waiter);
            show();
            admitNext();
          });
          return entered;
        },
        leave() {
          if (state === 'in') {
            files -= 1;
            bytes -= held;
          } else if (state === 'waiting' && waiter) {
            queue.splice(queue.indexOf(waiter), 1);
            show();
            ended();
          }
          const was = state;
          state = 'gone';
          if (was === 'in' || was === 'waiting') admitNext();
        },
      };
    },
  };
}

/** The gate's bounds from the page's memory bounds. */
export function gateBounds(memory: PageMemoryBounds): GateBounds {
  return { files: memory.filesAtOnce, bytes: memory.fileBytesAtOnce };
}

/** This page's gate. */
export const pageGate: WorkGate = workGate(gateBounds(PAGE_MEMORY_BOUNDS));
