import { pageLossMessage, type PageLoss } from '../model/pageLoss';

/** The message of a page loaded again after its process was lost; it stays until closed. */
export function PageLossBanner({ loss, onClose }: { loss: PageLoss | null; onClose: () => void }) {
  if (loss === null) return null;
  const { title, lines } = pageLossMessage(loss);
  return (
    <div class="page-lost" role="alert">
      <span class="page-lost-icon">⚠</span>
      <div class="page-lost-text">
        <strong class="page-lost-title">{title}</strong>
        {lines.map((line) => (
          <p key={line}>{line}</p>
        ))}
      </div>
      <button type="button" class="btn btn-sm page-lost-close" onClick={onClose}>
        OK
      </button>
    </div>
  );
}
