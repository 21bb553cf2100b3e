import { render } from 'preact';
import './styles/app.css';
import { takePageLoss } from './model/actions';
import { readPageLoss } from './model/pageLoss';
import { Root } from './views/Root';
import { markWindowAway } from './views/windowAttention';

// Loaded again by the native side after the page's process was lost: the
// address says why once; a later reload of this page is an ordinary one.
const loss = readPageLoss(location.search);
if (loss) {
  history.replaceState(null, '', location.pathname + location.hash);
  takePageLoss(loss);
}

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
