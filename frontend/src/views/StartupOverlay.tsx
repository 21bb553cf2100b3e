import { useSignal, type Signal } from '@preact/signals';
import { useEffect } from 'preact/hooks';
import { invokeCommand } from '../bridge/bridge';
import { machineLine, parsePortText, sshFailureText } from '../model/viewRules';

export interface StartupOverlayProps {
  onRemoteConnect: (host: string) => void;
  onLocal: () => void;
}

interface SshForm {
  host: Signal<string>;
  port: Signal<string>;
  username: Signal<string>;
  password: Signal<string>;
  connecting: Signal<boolean>;
}

/**
 * One connection attempt with the form's texts as typed. A success after the
 * overlay was left with "Continue with Local →" still switches to remote.
 */
export async function connectSsh(form: SshForm, onRemoteConnect: (host: string) => void): Promise<void> {
  const host = form.host.value;
  form.connecting.value = true;
  const answer = await invokeCommand('ssh_connect', {
    host,
    port: parsePortText(form.port.value),
    username: form.username.value,
    password: form.password.value,
  });
  form.connecting.value = false;
  if (answer !== null && typeof answer === 'object' && answer.ok === true) {
    onRemoteConnect(host);
    return;
  }
  // The dialog plugin turns the alert into a native message box; nothing waits for it.
  window.alert(sshFailureText(answer));
}

function TextInput({ value, placeholder, masked }: { value: Signal<string>; placeholder: string; masked?: boolean }) {
  const onInput = (e: { currentTarget: HTMLInputElement }) => {
    value.value = e.currentTarget.value;
  };
  return masked ? (
    <input type="password" placeholder={placeholder} value={value.value} onInput={onInput} />
  ) : (
    <input type="text" placeholder={placeholder} value={value.value} onInput={onInput} />
  );
}

/** Where the user chooses the file source; built anew each time it shows. */
export function StartupOverlay({ onRemoteConnect, onLocal }: StartupOverlayProps) {
  const source = useSignal<'local' | 'remote'>('local');
  const hostname = useSignal('');
  const ips = useSignal<readonly string[]>([]);
  const form: SshForm = {
    host: useSignal(''),
    port: useSignal('22'),
    username: useSignal(''),
    password: useSignal(''),
    connecting: useSignal(false),
  };

  useEffect(() => {
    void invokeCommand('get_machine_info').then((info) => {
      if (info === null || typeof info !== 'object') return;
      hostname.value = typeof info.hostname === 'string' ? info.hostname : '';
      ips.value = Array.isArray(info.ips) ? info.ips : [];
    });
  }, []);

  const remote = source.value === 'remote';
  return (
    <div class="startup-overlay">
      <div class="startup-box">
        <div class="s-logo">
          <div class="s-logo-mark">V</div>
          <div>
            <div style={{ fontSize: '1.25em', fontWeight: 800, color: 'var(--ink)' }}>VelcorPDF</div>
            <div style={{ fontSize: '0.75em', color: 'var(--ink-muted)' }}>Choose your file source</div>
          </div>
        </div>
        <div class="s-divider" />
        <div class="device-info">{machineLine(hostname.value, ips.value)}</div>
        <div class="src-btns">
          <button
            type="button"
            class={remote ? 'src-btn' : 'src-btn active'}
            onClick={() => {
              source.value = 'local';
            }}
          >
            💻 Local Machine
            <small>This computer</small>
          </button>
          <button
            type="button"
            class={remote ? 'src-btn active' : 'src-btn'}
            onClick={() => {
              source.value = 'remote';
            }}
          >
            🌐 Remote Machine
            <small>Via SSH</small>
          </button>
        </div>
        {remote && (
          <div class="ssh-form" style={{ display: 'flex', flexDirection: 'column', gap: '8px', marginTop: '10px' }}>
            <div class="ssh-row" style={{ display: 'grid', gridTemplateColumns: '1fr 80px', gap: '8px' }}>
              <TextInput value={form.host} placeholder="Host / IP address" />
              <TextInput value={form.port} placeholder="Port" />
            </div>
            <TextInput value={form.username} placeholder="Username" />
            <TextInput value={form.password} placeholder="Password" masked />
            <button
              type="button"
              class="startup-btn startup-btn-primary"
              disabled={form.connecting.value}
              onClick={() => void connectSsh(form, onRemoteConnect)}
            >
              {form.connecting.value ? 'Connecting...' : '🔌 Connect via SSH'}
            </button>
          </div>
        )}
        <button type="button" class="startup-btn startup-btn-ghost" onClick={() => onLocal()}>
          Continue with Local →
        </button>
      </div>
    </div>
  );
}
