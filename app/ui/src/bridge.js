// The one way the window reaches the program. BRIDGE.md gives the contract the
// desktop shell implements; the rest of the front end only sees this interface:
//
//   invoke(command, args)      -> Promise of the reply's JSON value; rejects with the error text
//   listen(event, handler)     -> function that stops listening
//   openDialog(options)        -> Promise of null, a path or a list of paths
//   openUrl(url)               -> Promise; only http, https, mailto and tel links
//   onDragDrop(handler)        -> function that stops listening; handler({type, paths})
//   setWindowTheme(theme)      -> tells the shell the applied theme ("dark" or "light"), so that
//                                 the window's background matches the page before it paints;
//                                 never fails

export const EMIT_GLOBAL = '__pontivaxEmit';
export const DRAG_EVENT = 'dragdrop';
export const OPENER_SCHEMES = ['http:', 'https:', 'mailto:', 'tel:'];

// Whatever the shell rejects with becomes the plain text the user may see.
export function errorText(reason) {
  if (typeof reason === 'string') return reason;
  if (reason && typeof reason.message === 'string') return reason.message;
  try {
    return JSON.stringify(reason) ?? String(reason);
  } catch {
    return String(reason);
  }
}

export function allowedExternalUrl(url) {
  try {
    return OPENER_SCHEMES.includes(new URL(url).protocol);
  } catch {
    return false;
  }
}

function makeListeners() {
  const handlers = new Map();
  return {
    add(event, handler) {
      if (!handlers.has(event)) handlers.set(event, new Set());
      handlers.get(event).add(handler);
      return () => handlers.get(event)?.delete(handler);
    },
    emit(event, payload) {
      for (const handler of [...(handlers.get(event) ?? [])]) {
        try {
          handler(payload);
        } catch (err) {
          console.error(err);
        }
      }
    },
  };
}

// WebKitGTK: a script message handler named "bridge" whose postMessage returns a
// promise of the reply (the JSON text of the value); events come back through a
// global function that the shell calls.
export function createDesktopBridge(win = globalThis) {
  const listeners = makeListeners();

  Object.defineProperty(win, EMIT_GLOBAL, {
    value: (name, payload) => listeners.emit(String(name), payload),
    writable: false,
    configurable: false,
    enumerable: false,
  });

  async function post(cmd, args) {
    const handler = win.webkit?.messageHandlers?.bridge;
    if (!handler) throw 'bridge unavailable';
    let reply;
    try {
      reply = await handler.postMessage({ cmd, args: args ?? {} });
    } catch (reason) {
      throw errorText(reason);
    }
    if (typeof reply !== 'string') return reply ?? null;
    try {
      return JSON.parse(reply);
    } catch {
      throw `invalid reply to ${cmd}`;
    }
  }

  return {
    kind: 'desktop',
    invoke: (command, args) => post(command, args),
    listen: (event, handler) => listeners.add(event, handler),
    openDialog: (options) => post('dialog_open', dialogArgs(options)),
    openUrl(url) {
      if (!allowedExternalUrl(url)) return Promise.reject('scheme not allowed');
      return post('opener_open_url', { url: String(url) });
    },
    onDragDrop: (handler) => listeners.add(DRAG_EVENT, handler),
    setWindowTheme: (theme) => post('window_theme', { theme: String(theme) }).catch(() => {}),
  };
}

export function dialogArgs(options = {}) {
  const args = { multiple: !!options.multiple, directory: !!options.directory };
  if (options.title) args.title = String(options.title);
  if (options.defaultPath) args.defaultPath = String(options.defaultPath);
  return args;
}

// Links that would open a new window go to the system's opener instead (http,
// https, mailto and tel only); every other navigation away from the page is
// stopped here and refused again by the shell.
export function installLinkOpener(doc, b) {
  const onClick = (event) => {
    if (event.defaultPrevented || event.button !== 0) return;
    const link = event.target?.closest?.('a[href]');
    if (!link) return;
    let url;
    try {
      url = new URL(link.getAttribute('href'), doc.baseURI);
    } catch {
      event.preventDefault();
      return;
    }
    const page = new URL(doc.baseURI);
    if (url.protocol === page.protocol && url.host === page.host) return;
    event.preventDefault();
    const newWindow =
      (link.target === '_blank' || event.ctrlKey || event.shiftKey) && !event.altKey && !event.metaKey;
    if (newWindow && allowedExternalUrl(url.href)) b.openUrl(url.href).catch(() => {});
  };
  // A middle click on a link to elsewhere opens nothing.
  const onAuxClick = (event) => {
    const link = event.target?.closest?.('a[href]');
    if (!link) return;
    try {
      const url = new URL(link.getAttribute('href'), doc.baseURI);
      const page = new URL(doc.baseURI);
      if (url.protocol === page.protocol && url.host === page.host) return;
    } catch {
      /* unparsable: stopped below */
    }
    event.preventDefault();
  };
  doc.addEventListener('click', onClick, true);
  doc.addEventListener('auxclick', onAuxClick, true);
  return () => {
    doc.removeEventListener('click', onClick, true);
    doc.removeEventListener('auxclick', onAuxClick, true);
  };
}

let current = null;

export function setBridge(b) {
  current = b;
}

export function getBridge() {
  if (!current) current = createDesktopBridge(globalThis);
  return current;
}
