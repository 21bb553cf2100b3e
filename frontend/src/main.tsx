import { render } from 'preact';
import { invokeCommand, listenEvent } from './bridge/bridge';
import { Root } from './Root';

// Until the views call the bridge (a later issue), this handle keeps the bridge
// wrappers — and with them the framework's three script modules, each its own
// chunk — in the build, and lets a developer call a command from the web
// view's console: `await velcorBridge.invokeCommand('get_machine_info')`.
(globalThis as { velcorBridge?: unknown }).velcorBridge = { invokeCommand, listenEvent };

const mount = document.getElementById('root');
if (mount) {
  render(<Root />, mount);
}

// Window tests drive text acquisition through `window.__velcorOcr`; only a
// page under WebDriver loads it, so a normal session never has it.
if (navigator.webdriver) {
  void import('./ocr/automationHooks').then(({ installOcrHooks }) => installOcrHooks(window));
}
