import { PagePlusIcon } from './icons';

export function EmptyState() {
  return (
    <div class="empty-state">
      <PagePlusIcon />
      <h3>All done — no files loaded</h3>
      <p>Browse or watch a folder to load PDF files</p>
    </div>
  );
}
