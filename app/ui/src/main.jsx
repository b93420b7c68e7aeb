import './styles.css';
import { render } from 'preact';
import { getBridge, installLinkOpener } from './bridge.js';
import { createController } from './controller.js';
import { App } from './ui/App.jsx';

function pageStorage() {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

const bridge = getBridge();
const controller = createController({ bridge, storage: pageStorage(), doc: document, win: window });

installLinkOpener(document, bridge);
// Dropped files reach the window through the shell; the web view itself must
// not open them as a page.
for (const type of ['dragover', 'drop']) document.addEventListener(type, (e) => e.preventDefault());

render(<App c={controller} />, document.getElementById('app'));
controller.start();
