/**
 * The page of the view tests: the real views and stylesheet, with the model
 * reachable from the test (`window.velcorTest`). `?mount=root` starts with the
 * splash like the real page; otherwise the main screen mounts at once.
 */
import { render } from 'preact';
import '../src/styles/app.css';
import * as actions from '../src/model/actions';
import * as state from '../src/model/state';
import { App } from '../src/views/App';
import { Root } from '../src/views/Root';

(globalThis as { velcorTest?: unknown }).velcorTest = { actions, state };

actions.takePageLossFromAddress();
const mount = document.getElementById('root');
const root = new URLSearchParams(location.search).get('mount') === 'root';
if (mount) render(root ? <Root /> : <App />, mount);
