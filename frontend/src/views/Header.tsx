export interface HeaderProps {
  remoteMode: boolean;
  remoteHost: string;
  canClear: boolean;
  canProcess: boolean;
  canRename: boolean;
  onSwitchSource: () => void;
  onClear: () => void;
  onPickLocal: () => void;
  onProcessAll: () => void;
  onRenameAll: () => void;
}

export function Header(props: HeaderProps) {
  return (
    <div class="header">
      <div class="logo">
        <div class="logo-mark">V</div>
        <div>
          <div class="logo-text">VelcorPDF</div>
          <div class="logo-sub">OCR · EXTRACT · RENAME</div>
        </div>
      </div>
      <div class="hdr-center">
        {props.remoteMode ? (
          <span class="mode-badge mode-remote">{`🌐 ${props.remoteHost}`}</span>
        ) : (
          <span class="mode-badge mode-local">💻 Local</span>
        )}
        <button type="button" class="btn btn-ghost btn-sm" onClick={() => props.onSwitchSource()}>
          ⚙ Switch Source
        </button>
      </div>
      <div class="hdr-right">
        <button type="button" class="btn btn-ghost" disabled={!props.canClear} onClick={() => props.onClear()}>
          🗑 Clear
        </button>
        <button type="button" class="btn btn-browse" onClick={() => props.onPickLocal()}>
          📂 Browse Files
        </button>
        <button
          type="button"
          class="btn btn-outline-blue"
          disabled={!props.canProcess}
          onClick={() => props.onProcessAll()}
        >
          🔍 Extract All
        </button>
        <button type="button" class="btn btn-primary" disabled={!props.canRename} onClick={() => props.onRenameAll()}>
          ✏ Rename All
        </button>
      </div>
    </div>
  );
}
