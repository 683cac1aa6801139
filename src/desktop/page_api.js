// The page-side object of the local origin: window.__VORNA__. Injected at document start into
// top frames of the local origin only. Commands are fetch POSTs to the channel's address followed
// by the command's name; the native side checks origin, window and capability of every call and
// answers every one. The two addresses are the arguments at the end: the local origin and the
// channel of Linux (app://localhost, ipc://localhost/), which a platform whose addresses differ
// replaces (page_api_script(), protocol.h).
((ORIGIN, CHANNEL) => {
  'use strict';
  if (window.top !== window || location.origin !== ORIGIN) return;
  if (Object.prototype.hasOwnProperty.call(window, '__VORNA__')) return;

  // Captured before any page script runs, so a page that replaces them cannot intercept calls.
  const fetchFn = window.fetch.bind(window);
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const listeners = new Map();  // event name -> Map(id -> handler)
  let nextId = 1;

  const encoder = new TextEncoder();
  const isBytes = (v) => v instanceof ArrayBuffer || ArrayBuffer.isView(v) || v instanceof Blob;

  // Resolves with the command's JSON answer; rejects with the native error text. Every body goes
  // with its length declared (X-Body-Length: fetch sends no Content-Length to the native side),
  // so that one larger than its command takes is refused before it is read.
  async function invoke(command, args, headers) {
    if (typeof command !== 'string' || command === '') throw 'invoke needs a command name';
    const init = { method: 'POST', headers: {} };
    if (isBytes(args)) {
      for (const [k, v] of Object.entries(headers || {})) init.headers[k] = String(v);
      init.headers['Content-Type'] = 'application/octet-stream';
      // WebKit cannot hand a Blob's body to the native side: its bytes go instead.
      init.body = args instanceof Blob ? await args.arrayBuffer() : args;
    } else {
      init.headers['Content-Type'] = 'application/json';
      init.body = encoder.encode(stringify(args === undefined ? {} : args));
    }
    init.headers['X-Body-Length'] = String(init.body.byteLength);
    let res;
    try {
      res = await fetchFn(CHANNEL + encodeURIComponent(command), init);
    } catch (e) {
      throw 'command ' + command + ' failed: ' + (e && e.message ? e.message : String(e));
    }
    const text = await res.text();
    if (!res.ok) throw text;
    return text === '' ? null : parse(text);
  }

  // handler({event, id, payload}); returns the function that removes it.
  function listen(event, handler) {
    if (typeof handler !== 'function') throw 'listen needs a handler function';
    const id = nextId++;
    let set = listeners.get(event);
    if (!set) listeners.set(event, (set = new Map()));
    set.set(id, handler);
    return () => {
      const s = listeners.get(event);
      if (s) s.delete(id);
    };
  }

  function emit(event, payload) {
    return invoke('plugin:event|emit', { event, payload: payload === undefined ? null : payload });
  }

  // Called by the native side (only in local pages) with the event name and the payload's JSON.
  function dispatch(event, payloadJson) {
    const set = listeners.get(event);
    if (!set) return;
    const payload = parse(payloadJson);
    for (const [id, handler] of Array.from(set)) {
      try {
        handler({ event, id, payload });
      } catch (e) {
        setTimeout(() => { throw e; });
      }
    }
  }

  const action = (name) => () => invoke('plugin:window|' + name);
  const api = {
    invoke,
    listen,
    emit,
    window: {
      show: action('show'),
      close: action('close'),
      minimize: action('minimize'),
      setFocus: action('set_focus'),
      toggleMaximize: action('toggle_maximize'),
      startDragging: action('start_dragging'),
    },
    app: {
      getVersion: () => invoke('plugin:app|version'),
      getName: () => invoke('plugin:app|name'),
    },
    opener: {
      // Only https, http and mailto addresses; the desktop's default application opens them.
      openUrl: (url) => invoke('plugin:opener|open_url', { url }),
      // An existing file or folder, shown selected in the file manager.
      revealItemInDir: (path) => invoke('plugin:opener|reveal_item_in_dir', { path }),
    },
    notification: {
      // Resolves once the desktop's notification service has taken it.
      sendNotification: (options) =>
        invoke('plugin:notification|notify',
          { options: typeof options === 'string' ? { title: options } : options }),
      isPermissionGranted: () => invoke('plugin:notification|is_permission_granted'),
      requestPermission: () => invoke('plugin:notification|request_permission'),
    },
    updater: {
      check: (args) => invoke('plugin:updater|check', args),
      download: (args) => invoke('plugin:updater|download', args),
      install: (args) => invoke('plugin:updater|install', args),
      downloadAndInstall: (args) => invoke('plugin:updater|download_and_install', args),
    },
    __dispatch: dispatch,
  };
  for (const part of [api.window, api.app, api.opener, api.notification, api.updater, api]) {
    Object.freeze(part);
  }
  Object.defineProperty(window, '__VORNA__', {
    value: api, writable: false, enumerable: false, configurable: false,
  });
})('app://localhost', 'ipc://localhost/');
