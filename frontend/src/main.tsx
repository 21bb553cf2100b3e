import { render } from 'preact';
import './styles/app.css';
import { Root } from './views/Root';

const mount = document.getElementById('root');
if (mount) {
  render(<Root />, mount);
}
