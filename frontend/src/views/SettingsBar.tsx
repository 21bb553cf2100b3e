import { useSignal } from '@preact/signals';
import { fieldToAdd, watchStatusText } from '../model/viewRules';

export interface SettingsBarProps {
  renameFields: readonly string[];
  watching: boolean;
  watchFolder: string | null;
  onAddField: (name: string) => void;
  onRemoveField: (position: number) => void;
  onToggleWatch: () => void;
}

export const FIELD_NAME_MAX_LENGTH = 30;

export function SettingsBar(props: SettingsBarProps) {
  const newField = useSignal('');

  const add = () => {
    const name = fieldToAdd(newField.value, props.renameFields);
    if (name === null) return;
    props.onAddField(name);
    newField.value = '';
  };

  return (
    <div class="settings-bar">
      <span class="settings-label">Fields</span>
      <div class="field-tags">
        {props.renameFields.map((field, position) => (
          <span class="tag" key={field}>
            {field}
            <button type="button" onClick={() => props.onRemoveField(position)}>
              ×
            </button>
          </span>
        ))}
      </div>
      <div class="add-field">
        <input
          type="text"
          placeholder="e.g. FROM, REF…"
          maxLength={FIELD_NAME_MAX_LENGTH}
          value={newField.value}
          onInput={(e) => {
            newField.value = e.currentTarget.value;
          }}
          onKeyDown={(e) => {
            if (e.key === 'Enter') add();
          }}
        />
        <button type="button" class="btn btn-primary btn-sm" onClick={add}>
          + Add
        </button>
      </div>
      <div class="watch-row">
        <span class={props.watching ? 'watch-dot active' : 'watch-dot'} />
        <span class="watch-status">{watchStatusText(props.watching, props.watchFolder)}</span>
        <button
          type="button"
          class={props.watching ? 'btn btn-sm btn-watch-stop' : 'btn btn-sm btn-watch-start'}
          onClick={() => props.onToggleWatch()}
        >
          {props.watching ? '⏹ Stop' : '📁 Watch Folder'}
        </button>
      </div>
    </div>
  );
}
