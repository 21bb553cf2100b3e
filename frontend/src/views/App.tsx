import { useEffect } from 'preact/hooks';
import { listenEvent } from '../bridge/bridge';
import {
  browseFiles,
  clearAll,
  closePageLoss,
  listTooLarge,
  loadFile,
  onAddField,
  onFilenameChange,
  onLocal,
  onRemoteConnect,
  onRemoveField,
  onSelect,
  onSwitchSource,
  showToast,
} from '../model/actions';
import {
  enhanceOne,
  extractAll,
  extractOne,
  handleWatchedFile,
  renameAll,
  renameOne,
  toggleWatch,
} from '../model/flows';
import {
  canClear,
  canProcess,
  canRename,
  fileRecords,
  pageLoss,
  remoteConnection,
  remoteHost,
  remoteMode,
  renameFields,
  showStartup,
  stats,
  toastMessage,
  toastType,
  watchFolder,
  watching,
} from '../model/state';
import { slowReads } from '../model/reading';
import { pageGate } from '../model/workGate';
import { loadPdfLibrary } from '../pdf/pdfjs';
import { EmptyState } from './EmptyState';
import { FileCard } from './FileCard';
import { Header } from './Header';
import { PageLossBanner } from './PageLossBanner';
import { ReadingCards } from './ReadingCards';
import { RemoteBrowser } from './RemoteBrowser';
import { SettingsBar } from './SettingsBar';
import { StartupOverlay } from './StartupOverlay';
import { Stats } from './Stats';
import { Toast } from './Toast';

/**
 * Start-up once mounted: the "watch-new-file" subscription (for the life of
 * the page), then the PDF library with its worker location.
 */
async function startUp(): Promise<void> {
  await listenEvent<string>('watch-new-file', async (event) => {
    console.log('[listen] watch-new-file event payload:', event);
    await handleWatchedFile(event.payload);
  });
  try {
    await loadPdfLibrary();
  } catch (error) {
    // Each document open tries again and reports its own failure.
    console.error('PDF library load error:', error);
  }
}

const showError = (text: string) => showToast(text, 'error');

/** The main screen. */
export function App() {
  useEffect(() => {
    void startUp();
  }, []);

  const records = fileRecords.value;
  const fields = renameFields.value;
  return (
    <>
      {showStartup.value && <StartupOverlay onRemoteConnect={onRemoteConnect} onLocal={onLocal} />}
      <Toast message={toastMessage.value} type={toastType.value} />
      <PageLossBanner loss={pageLoss.value} onClose={closePageLoss} />
      <div class="app">
        <Header
          remoteMode={remoteMode.value}
          remoteHost={remoteHost.value}
          canClear={canClear.value}
          canProcess={canProcess.value}
          canRename={canRename.value}
          onSwitchSource={onSwitchSource}
          onClear={clearAll}
          onPickLocal={browseFiles}
          onProcessAll={extractAll}
          onRenameAll={renameAll}
        />
        <SettingsBar
          renameFields={fields}
          watching={watching.value}
          watchFolder={watchFolder.value}
          onAddField={onAddField}
          onRemoveField={onRemoveField}
          onToggleWatch={toggleWatch}
        />
        <Stats stats={stats.value} />
        <div class="container">
          {remoteMode.value && (
            // A new connection gets a browser of its own.
            <RemoteBrowser
              key={remoteConnection.value}
              host={remoteHost.value}
              onLoadFile={loadFile}
              onError={showError}
              onTooLarge={listTooLarge}
            />
          )}
          <div class="grid">
            {records.map((file) => (
              <FileCard
                key={file.id}
                file={file}
                renameFields={fields}
                onExtract={() => void extractOne(file.id, false)}
                onEnhance={() => void enhanceOne(file.id)}
                onRename={() => void renameOne(file.id)}
                onSelect={() => onSelect(file.id)}
                onFilenameChange={(text) => onFilenameChange(file.id, text)}
              />
            ))}
            <ReadingCards paths={slowReads.value} waiting={pageGate.waiting.value} records={records} />
          </div>
          {records.length === 0 && slowReads.value.length === 0 && pageGate.waiting.value.length === 0 && <EmptyState />}
        </div>
      </div>
    </>
  );
}
