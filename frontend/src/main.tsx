import { render } from 'preact';
import './styles/app.css';
import { takeNativeWatch, takePageLossFromAddress } from './model/actions';
import { Root } from './views/Root';
import { markWindowAway } from './views/windowAttention';

// Before the first render: a page loaded again after its process was lost, or
// while the native watch runs, skips the splash.
takeNativeWatch();
takePageLossFromAddress();

const mount = document.getElementById('root');
if (mount) {
  render(<Root />, mount);
}
markWindowAway();

// Window tests drive text acquisition through `window.__velcorOcr`; only a
// page under WebDriver loads it, so a normal session never has it.
if (navigator.webdriver) {
  void import('./ocr/automationHooks').then(({ installOcrHooks }) => installOcrHooks(window));
  void import('./model/automationHooks').then(({ installFlowsHooks }) => installFlowsHooks(window));
}
