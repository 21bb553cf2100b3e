import { useSignal } from '@preact/signals';
import { memo } from 'preact/compat';
import { useEffect, useRef } from 'preact/hooks';
import { findRecord, renderFullPage } from '../model/actions';
import { holdsBytes } from '../model/bytesOnDisk';
import { reopenFromFile } from '../model/flows';
import { CANVAS_2D_OPTIONS, releaseCanvas } from '../pdf/canvas';
import { fileRecords, type FileRecord } from '../model/state';
import { rawTextPreview } from '../model/viewRules';
import { ChevronIcon, PageIcon } from './icons';

export interface FileCardProps {
  file: FileRecord;
  renameFields: readonly string[];
  onExtract: () => void;
  onEnhance: () => void;
  onRename: () => void;
  onSelect: () => void;
  onFilenameChange: (text: string) => void;
}

/** A canvas that shows a copy of `image` at its own size (empty when there is none). */
function CanvasCopy({ image, style }: { image: HTMLCanvasElement | null; style?: Record<string, string> }) {
  const ref = useRef<HTMLCanvasElement>(null);
  useEffect(() => {
    const canvas = ref.current;
    if (!canvas || !image) return;
    canvas.width = image.width;
    canvas.height = image.height;
    // A picture given up already (its record left the list) has nothing to copy.
    if (image.width > 0 && image.height > 0) canvas.getContext('2d', CANVAS_2D_OPTIONS)?.drawImage(image, 0, 0);
    // The copy's pixels go with the card, not at the page's next collection.
    return () => releaseCanvas(canvas);
  }, [image]);
  return <canvas ref={ref} width={image?.width} height={image?.height} style={style} />;
}

/** One loaded file; updated in place when its record changes. */
function FileCardView(props: FileCardProps) {
  const { file } = props;
  const rawOpen = useSignal(false);
  const fullPageOpen = useSignal(false);
  const fullPageImage = useSignal<HTMLCanvasElement | null>(null);
  // The full-page picture is the card's own: it goes with the card.
  useEffect(() => () => releaseCanvas(fullPageImage.value), []);
  // New bytes under the card (its file written again): the old page's picture
  // is not this file's any more, the next view draws the new one.
  const bytesShown = useRef(file.buffer);
  useEffect(() => {
    if (bytesShown.current === file.buffer) return;
    bytesShown.current = file.buffer;
    releaseCanvas(fullPageImage.value);
    fullPageImage.value = null;
  }, [file.buffer]);

  const openFullPage = async () => {
    // A file too large to open has no page to show.
    if (file.tooLarge) return;
    let shown: FileRecord | undefined = file;
    // Bytes that did not open may be a file read while it was still being written.
    if (!shown.pdfDoc) {
      if (!shown.filePath || !(await reopenFromFile(shown.id))) return;
      shown = findRecord(shown.id);
      if (!shown?.pdfDoc) return;
    }
    if (!fullPageImage.value) {
      const drawnFor = shown.buffer;
      const image = await renderFullPage(shown);
      // Written anew while the page was drawn: that was the old page; the next click draws the new one.
      if (!holdsBytes(fileRecords.value, shown.id, drawnFor)) return;
      fullPageImage.value = image;
    }
    fullPageOpen.value = true;
  };

  const classes = ['card'];
  if (file.processed) classes.push('processed');
  if (file.selected) classes.push('selected');

  return (
    <div class={classes.join(' ')} data-record-id={file.id}>
      <div class="preview-wrap" onClick={() => void openFullPage()}>
        {file.extracting && (
          <div class="card-overlay">
            <div class="ov-spinner" />
            <span>Extracting OCR...</span>
          </div>
        )}
        {!file.tooLarge && <span class="preview-shade">🔍 View full page</span>}
        <input
          type="checkbox"
          class="select-cb"
          checked={file.selected}
          onClick={(e) => e.stopPropagation()}
          onChange={() => props.onSelect()}
        />
        {file.isRemote && <span class="card-badge">🌐 Remote</span>}
        {file.previewCanvas && <CanvasCopy image={file.previewCanvas} />}
        {file.tooLarge && <div class="card-error">{file.tooLarge}</div>}
      </div>
      <div class="card-body">
        <div class="orig-name" title={file.name}>
          <PageIcon />
          <span class="orig-name-text">{file.name}</span>
        </div>
        <div>
          {props.renameFields.map((field) => {
            const value = file.fields[field];
            const found = typeof value === 'string' && value !== '';
            return (
              <div class="field-row" key={field}>
                <span class="field-key">{field}</span>
                <span class={found ? 'field-val ok' : 'field-val miss'}>{found ? value : 'Not found'}</span>
              </div>
            );
          })}
        </div>
        <input
          type="text"
          class="fname-input"
          placeholder="Run Extract to generate filename…"
          value={file.suggestedName ?? ''}
          onInput={(e) => props.onFilenameChange(e.currentTarget.value)}
        />
        <div class="card-actions">
          <button
            type="button"
            class="btn btn-outline-blue"
            disabled={Boolean(file.extracting)}
            onClick={() => props.onExtract()}
          >
            {file.extracting ? '⏳...' : '🔍 Extract'}
          </button>
          <button
            type="button"
            class="btn btn-ai"
            disabled={file.rawText === '' || Boolean(file.enhancing)}
            onClick={() => props.onEnhance()}
          >
            {file.enhancing ? '⏳...' : '✨ Enhance'}
          </button>
          {!file.tooLarge && (
            <button
              type="button"
              class="btn btn-success"
              disabled={!file.processed || Boolean(file.renaming)}
              onClick={() => props.onRename()}
            >
              {file.renaming ? '⏳...' : '✏ Rename'}
            </button>
          )}
        </div>
        {file.rawText !== '' && (
          <div>
            <span
              class="raw-toggle"
              onClick={() => {
                rawOpen.value = !rawOpen.value;
              }}
            >
              <ChevronIcon open={rawOpen.value} />
              Raw OCR text
            </span>
            {rawOpen.value && <div class="raw-box">{rawTextPreview(file.rawText)}</div>}
          </div>
        )}
      </div>
      {fullPageOpen.value && (
        <div
          class="fullpage-overlay"
          onClick={() => {
            fullPageOpen.value = false;
          }}
        >
          <CanvasCopy image={fullPageImage.value} style={{ borderRadius: '8px' }} />
          <div style={{ color: '#fff', fontSize: '0.8rem', marginTop: '8px', opacity: 0.7 }}>Click anywhere to close</div>
        </div>
      )}
    </div>
  );
}

/**
 * A card is drawn again only when its own record or the field list changes:
 * a change of one record replaces the list, and redrawing every card for it
 * made each load cost more the longer the list. The handlers act on the
 * record's id, which never changes.
 */
export const FileCard = memo(
  FileCardView,
  (before, after) => before.file === after.file && before.renameFields === after.renameFields,
);
