// The stand-in terminal: lets the shell run end to end without the real terminal build. It reports
// "terminal-ready" as soon as its UI is wired (never after an animation frame: a hidden window gets
// none), sends the preferences it stored at load, takes a parked deep link, counts hotkey presses,
// and gives every command of the shell a small panel. Every call and event lands in the log on the
// right.
//
// The preferences panel shows only what is in force. The shell has no command that reads its
// preferences back, so until this page has sent some (and the shell took them), the shell's own
// desktop.json is in charge and the panel shows each preference as not known: no invented values.
'use strict';

(() => {
  const api = window.__VORNA__ || null;
  const $ = (id) => document.getElementById(id);

  // The shell's own defaults (a profile without desktop.json): no hotkey is registered until the
  // page sets one. What "Defaults" sends, and the base of a change made while nothing is known.
  const DEFAULT_PREFS = Object.freeze({
    launchAtLogin: false,
    startMinimized: false,
    closeToTray: true,
    restoreWindows: true,
    hotkeys: Object.freeze({ tvLevels: '', backdrop: '' }),
  });
  const PREF_FLAGS = ['launchAtLogin', 'startMinimized', 'closeToTray', 'restoreWindows'];
  const STORE = { prefs: 'vorna.standin.prefs', theme: 'vorna.standin.theme' };
  const SCENES = [
    ['sakura-river', 'Sakura River'], ['neon-district', 'Neon District'],
    ['night-line', 'Night Line'], ['dusk-peaks', 'Dusk Peaks'], ['comet', 'Comet Night'],
    ['rain', 'Rain on Glass'], ['fireflies', 'Firefly Field'], ['kana', 'Kana Rain'],
    ['user', 'Your own picture or video'],
  ];
  const SAMPLE_LEVELS = [
    { key: 'poc', price: 100.5, text: 'POC', color: '#f5a623', width: 2, style: 0, bandHalf: 0.4, bandOpacity: 14 },
    { key: 'vah', price: 104.25, text: 'VAH', color: '#2f9e6e', width: 1, style: 2 },
    { key: 'val', price: 96.75, text: 'VAL', color: '#d9534f', width: 1, style: 2, labelAlign: 'left' },
  ];
  const SAMPLE_EXPORT = 'key,price,text\npoc,100.5,POC\nvah,104.25,VAH\nval,96.75,VAL\n';
  const LOG_MAX = 200;

  // ---- Small helpers --------------------------------------------------------------------------

  function errorText(err) {
    if (typeof err === 'string') return err;
    if (err && typeof err.message === 'string') return err.message;
    return String(err);
  }

  function compact(value, limit = 600) {
    let text;
    try {
      text = value === undefined ? '' : JSON.stringify(value);
    } catch (e) {
      text = String(value);
    }
    return text.length > limit ? text.slice(0, limit) + '… (' + text.length + ' characters)' : text;
  }

  const storage = {
    get(key) {
      try {
        return window.localStorage.getItem(key);
      } catch (e) {
        return null;
      }
    },
    set(key, value) {
      try {
        window.localStorage.setItem(key, value);
      } catch (e) { /* storage unavailable: the page keeps its values in memory */ }
    },
  };

  // ---- Log ------------------------------------------------------------------------------------

  const logEl = $('log');

  function logItem(name, detail, cls) {
    const li = document.createElement('li');
    if (cls) li.className = cls;
    const head = document.createElement('div');
    head.className = 'head';
    const time = document.createElement('span');
    time.className = 'time';
    time.textContent = new Date().toLocaleTimeString([], { hour12: false });
    const nameEl = document.createElement('span');
    nameEl.className = 'name';
    nameEl.textContent = name;
    head.append(time, nameEl);
    li.append(head);
    if (detail) {
      const args = document.createElement('div');
      args.className = 'args';
      args.textContent = detail;
      li.append(args);
    }
    logEl.prepend(li);
    while (logEl.children.length > LOG_MAX) logEl.lastElementChild.remove();
    return li;
  }

  function logOutcome(li, ok, text) {
    let out = li.querySelector('.out');
    if (!out) {
      out = document.createElement('div');
      li.append(out);
    }
    out.className = 'out ' + ok;
    out.textContent = text;
  }

  // Runs one native call, logs it and its answer or error; never throws.
  // Resolves {ok: true, value} or {ok: false, error}.
  async function call(name, args, run) {
    const li = logItem(name, args === undefined ? '' : compact(args));
    logOutcome(li, 'wait', 'waiting…');
    if (!api) {
      logOutcome(li, 'err', 'no native bridge: open this page inside VORNA');
      return { ok: false, error: 'no native bridge' };
    }
    try {
      const value = await (run ? run() : api.invoke(name, args));
      logOutcome(li, 'ok', value === undefined ? 'done' : compact(value, 2000));
      return { ok: true, value };
    } catch (err) {
      const text = errorText(err);
      logOutcome(li, 'err', text);
      return { ok: false, error: text };
    }
  }

  // A mistake caught before anything is sent.
  function refuse(name, text) {
    logOutcome(logItem(name, 'not sent'), 'err', text);
  }

  function listen(event, handler) {
    if (!api) return;
    try {
      api.listen(event, (e) => {
        logItem(event, e.payload === null || e.payload === undefined ? '' : compact(e.payload), 'event');
        handler(e.payload);
      });
    } catch (err) {
      refuse('listen ' + event, errorText(err));
    }
  }

  $('log-clear').addEventListener('click', () => { logEl.textContent = ''; });

  // ---- Title bar ------------------------------------------------------------------------------

  // Press and move drags the window; a double press toggles maximised. Both on mousedown: once a
  // drag has begun the window system may keep the second click from the page.
  $('titlebar').addEventListener('mousedown', (e) => {
    if (e.button !== 0 || e.target.closest('button')) return;
    if (e.detail === 2) {
      call('window.toggleMaximize', undefined, () => api.window.toggleMaximize());
    } else if (api) {
      api.window.startDragging().catch((err) => refuse('startDragging', errorText(err)));
    }
  });
  $('win-min').addEventListener('click', () => call('window.minimize', undefined, () => api.window.minimize()));
  $('win-max').addEventListener('click', () => call('window.toggleMaximize', undefined, () => api.window.toggleMaximize()));
  $('win-close').addEventListener('click', () => call('window.close', undefined, () => api.window.close()));

  // ---- Preferences ----------------------------------------------------------------------------

  const copyPrefs = (p) => ({ ...p, hotkeys: { ...p.hotkeys } });

  // The preferences this page stored, or null when it has stored none.
  function readPrefs() {
    let stored = null;
    try {
      stored = JSON.parse(storage.get(STORE.prefs) || 'null');
    } catch (e) {
      stored = null;
    }
    if (!stored || typeof stored !== 'object') return null;
    const prefs = copyPrefs(DEFAULT_PREFS);
    for (const flag of PREF_FLAGS) if (typeof stored[flag] === 'boolean') prefs[flag] = stored[flag];
    const hk = stored.hotkeys;
    if (hk && typeof hk === 'object') {
      for (const k of ['tvLevels', 'backdrop']) {
        if (typeof hk[k] === 'string' && (hk[k] === '' || parseAccelerator(hk[k]))) prefs.hotkeys[k] = hk[k];
      }
    }
    return prefs;
  }

  // The accelerators this page writes: Ctrl, Alt, Shift in that order (at least one), then one key.
  function parseAccelerator(text) {
    const m = /^((?:Ctrl\+)?(?:Alt\+)?(?:Shift\+)?)([A-Z0-9]|F[1-9]|F1[0-2])$/.exec(text);
    return m && m[1] !== '' ? text : null;
  }

  // inForce: what the shell took last from this page, or null while its own file is in charge.
  // prefs: what the page sends next; a change starts from inForce (or the defaults) and is shown
  // while it is on its way, then either becomes inForce or gives way to it again.
  let inForce = null;
  let prefs = readPrefs() || copyPrefs(DEFAULT_PREFS);
  let sending = 0;

  function showPrefs(shown, state, stateClass) {
    for (const flag of PREF_FLAGS) {
      const box = $('pref-' + flag);
      box.indeterminate = !shown;
      box.checked = shown ? shown[flag] : false;
    }
    for (const which of ['tvLevels', 'backdrop']) {
      const input = $('pref-' + which);
      input.value = shown ? shown.hotkeys[which] : '';
      input.placeholder = shown ? 'off' : 'not known';
    }
    const el = $('prefs-state');
    el.className = 'value' + (stateClass ? ' ' + stateClass : '');
    el.textContent = state;
  }

  const NOT_KNOWN = 'not known: the shell keeps the preferences of its own file until this page sends some';

  function showInForce(error) {
    if (error) showPrefs(inForce, 'not taken: ' + error + (inForce ? '' : ' — ' + NOT_KNOWN), 'err');
    else if (inForce) showPrefs(inForce, 'in force: sent from this page', 'ok');
    else showPrefs(null, NOT_KNOWN, '');
  }

  async function sendPrefs() {
    const sent = copyPrefs(prefs);
    const mine = ++sending;
    showPrefs(sent, 'sending…', '');
    const r = await call('set_prefs', { prefs: sent });
    if (r.ok) {
      inForce = sent;
      storage.set(STORE.prefs, JSON.stringify(sent));
    }
    if (mine === sending) {                      // a later change on its way has the last word
      if (!r.ok) prefs = copyPrefs(inForce || DEFAULT_PREFS);
      showInForce(r.ok ? null : r.error);
    }
    return r;
  }

  for (const flag of PREF_FLAGS) {
    $('pref-' + flag).addEventListener('change', (e) => {
      prefs[flag] = e.target.checked;
      sendPrefs();
    });
  }
  $('prefs-send').addEventListener('click', sendPrefs);
  $('prefs-defaults').addEventListener('click', () => {
    prefs = copyPrefs(DEFAULT_PREFS);
    sendPrefs();
  });

  function keyName(code) {
    if (/^Key[A-Z]$/.test(code)) return code.slice(3);
    if (/^Digit[0-9]$/.test(code)) return code.slice(5);
    if (/^F([1-9]|1[0-2])$/.test(code)) return code;
    return null;
  }

  for (const which of ['tvLevels', 'backdrop']) {
    const input = $('pref-' + which);
    const hint = input.closest('.panel').querySelector('.hint');
    const hintText = hint.textContent;
    const say = (text) => { hint.textContent = text || hintText; };
    input.addEventListener('focus', () => { input.classList.add('recording'); say('Press the keys for this hotkey…'); });
    input.addEventListener('blur', () => { input.classList.remove('recording'); say(''); });
    input.addEventListener('keydown', (e) => {
      if (e.key === 'Tab') return;
      e.preventDefault();
      if (e.repeat || ['Control', 'Alt', 'Shift', 'Meta', 'AltGraph'].includes(e.key)) return;
      if (e.key === 'Escape') { input.blur(); return; }
      const mods = [];
      if (e.ctrlKey) mods.push('Ctrl');
      if (e.altKey) mods.push('Alt');
      if (e.shiftKey) mods.push('Shift');
      let value;
      if ((e.key === 'Backspace' || e.key === 'Delete') && mods.length === 0) {
        value = '';
      } else {
        const key = keyName(e.code);
        if (!key) { say('That key cannot be a hotkey: use A–Z, 0–9 or F1–F12.'); return; }
        if (mods.length === 0) { say('Add Ctrl, Alt or Shift: a bare key would be taken from every program.'); return; }
        value = mods.concat(key).join('+');
      }
      prefs.hotkeys[which] = value;
      const other = prefs.hotkeys[which === 'tvLevels' ? 'backdrop' : 'tvLevels'];
      const same = value !== '' && value === other;
      sendPrefs().then((r) => {
        if (!r.ok) say('Not taken: ' + r.error);
        else say(same ? 'Both hotkeys are the same: only the price-levels one will work.' : 'Saved.');
      });
    });
  }

  // ---- Theme ----------------------------------------------------------------------------------

  const themeButtons = Array.from(document.querySelectorAll('[data-theme-value]'));

  function showTheme(theme) {
    if (theme === 'light' || theme === 'dark') document.documentElement.setAttribute('data-theme', theme);
    else document.documentElement.removeAttribute('data-theme');
    for (const b of themeButtons) b.setAttribute('aria-checked', String(b.dataset.themeValue === theme));
  }

  for (const b of themeButtons) {
    b.addEventListener('click', () => {
      const theme = b.dataset.themeValue;
      showTheme(theme);
      storage.set(STORE.theme, theme);
      call('set_theme', { theme });
    });
  }

  // ---- Updates --------------------------------------------------------------------------------

  // The update sequence: check; on Install, before_update, then download_and_install with its
  // progress channel (the app quits and the new version starts); on failure, update_failed.
  const UPDATE_CHANNEL = 'update-progress';
  let updateTotal = 0;
  let updateDone = 0;

  function showUpdate(text, kind) {
    const out = $('update-result');
    out.className = 'value' + (kind ? ' ' + kind : '');
    out.textContent = text;
  }

  if (api) {
    // Not logged: one event per piece would push everything else out of the log.
    api.listen(UPDATE_CHANNEL, (e) => {
      const p = e.payload || {};
      const bar = $('update-bar');
      if (p.event === 'Started') {
        updateTotal = p.data && typeof p.data.contentLength === 'number' ? p.data.contentLength : 0;
        updateDone = 0;
        bar.hidden = false;
        if (updateTotal > 0) bar.max = updateTotal; else bar.removeAttribute('value');
      } else if (p.event === 'Progress') {
        updateDone += (p.data && p.data.chunkLength) || 0;
        if (updateTotal > 0) bar.value = updateDone;
        showUpdate('downloading: ' + size(updateDone) + (updateTotal ? ' of ' + size(updateTotal) : ''));
      } else if (p.event === 'Finished') {
        showUpdate('verified; installing…', 'ok');
      }
    });
  }

  $('update-check').addEventListener('click', async () => {
    $('update-install').hidden = true;
    showUpdate('checking…');
    const r = await call('updater.check', undefined, () => api.updater.check());
    if (!r.ok) {
      showUpdate(r.error, 'err');
    } else if (r.value === null || r.value === undefined) {
      showUpdate('up to date', 'ok');
    } else {
      const v = r.value;
      showUpdate('update ' + v.version + ' is available (this is ' + v.currentVersion + ')' +
        (v.notes ? ': ' + v.notes : ''), 'ok');
      $('update-install').textContent = 'Install ' + v.version;
      $('update-install').hidden = false;
    }
  });

  $('update-install').addEventListener('click', async () => {
    $('update-install').hidden = true;
    $('update-check').disabled = true;
    showUpdate('preparing…');
    await call('before_update');
    const r = await call('updater.downloadAndInstall', { channel: UPDATE_CHANNEL },
      () => api.updater.downloadAndInstall({ channel: UPDATE_CHANNEL }));
    // Success never answers: the app quits and the new version starts.
    if (!r.ok) {
      await call('update_failed');
      $('update-bar').hidden = true;
      $('update-check').disabled = false;
      showUpdate(r.error, 'err');
    }
  });

  // ---- Deep links and the Discord return ------------------------------------------------------

  const linksEl = $('links');

  function showLink(link, via) {
    const empty = linksEl.querySelector('.empty');
    if (empty) empty.remove();
    const li = document.createElement('li');
    const tag = document.createElement('span');
    tag.className = 'via';
    tag.textContent = via;
    li.append(tag, String(link));
    linksEl.prepend(li);
  }

  async function takeLink() {
    const r = await call('take_link');
    if (r.ok && typeof r.value === 'string') showLink(r.value, 'take_link');
  }

  $('take-link').addEventListener('click', takeLink);
  listen('deep-link', (payload) => showLink(payload, 'event'));
  listen('discord-return', (payload) => {
    const el = $('discord-value');
    el.className = 'value ok';
    el.textContent = payload === '' ? '(empty)' : String(payload);
  });

  // ---- TradingView ----------------------------------------------------------------------------

  let charts = [];
  const chartSelect = $('tv-chart');
  const levelsInput = $('tv-levels');
  const resetLevels = () => { levelsInput.value = JSON.stringify(SAMPLE_LEVELS, null, 2); };
  resetLevels();

  function showStatus(r) {
    const el = $('tv-state');
    if (!r.ok) {
      el.className = 'value inline err';
      el.textContent = r.error;
      return;
    }
    const s = r.value || {};
    const parts = [s.state];
    if (s.version) parts.push(s.version);
    if (s.user) parts.push(s.user);
    if (s.port) parts.push('port ' + s.port);
    el.className = 'value inline ' + (s.state === 'linked' ? 'ok' : '');
    el.textContent = parts.join(' · ');
  }

  $('tv-status').addEventListener('click', async () => showStatus(await call('tv_status')));
  $('tv-launch').addEventListener('click', async () => showStatus(await call('tv_launch', { restart: false })));
  $('tv-restart').addEventListener('click', async () => showStatus(await call('tv_launch', { restart: true })));

  $('tv-charts').addEventListener('click', async () => {
    const r = await call('tv_charts');
    if (!r.ok) return;
    const previous = chartSelect.value ? charts[Number(chartSelect.value)] : null;
    charts = (r.value && Array.isArray(r.value.charts)) ? r.value.charts : [];
    chartSelect.textContent = '';
    if (charts.length === 0) {
      chartSelect.append(new Option('no charts open', ''));
      return;
    }
    charts.forEach((c, i) => {
      const label = (c.proName || c.symbol || '?') + ' · chart ' + c.index + (c.active ? ' (active)' : '') +
        ' · tab ' + String(c.tab).slice(0, 8);
      const opt = new Option(label, String(i));
      if (previous ? (previous.tab === c.tab && previous.id === c.id) : c.active) opt.selected = true;
      chartSelect.append(opt);
    });
  });

  async function setLevels() {
    const chart = chartSelect.value === '' ? null : charts[Number(chartSelect.value)];
    if (!chart) {
      refuse('tv_set_levels', 'pick a chart first: list the charts');
      return;
    }
    let levels;
    try {
      levels = JSON.parse(levelsInput.value);
    } catch (e) {
      refuse('tv_set_levels', 'the levels are not valid JSON: ' + errorText(e));
      return;
    }
    if (!Array.isArray(levels)) {
      refuse('tv_set_levels', 'the levels must be a JSON list');
      return;
    }
    await call('tv_set_levels', { tab: chart.tab, chartId: chart.id, levels });
  }

  $('tv-set-levels').addEventListener('click', setLevels);
  $('tv-clear').addEventListener('click', () => call('tv_clear'));
  $('tv-levels-reset').addEventListener('click', resetLevels);

  // ---- Backdrop -------------------------------------------------------------------------------

  let backdropOn = false;
  const sceneSelect = $('skin-scene');
  for (const [id, name] of SCENES) sceneSelect.append(new Option(name, id));

  for (const out of document.querySelectorAll('#panel-skin output')) {
    const input = $(out.htmlFor.value);
    const show = () => { out.textContent = input.value; };
    input.addEventListener('input', show);
    show();
  }

  function skin() {
    return {
      scene: sceneSelect.value,
      ink: Number($('skin-ink').value),
      motion: $('skin-motion').value,
      fps: Number($('skin-fps').value),
      speed: Number($('skin-speed').value),
      blur: Number($('skin-blur').value),
      saturate: Number($('skin-saturate').value),
      fit: $('skin-fit').value,
    };
  }

  async function applySkin(on) {
    const r = await call('tv_set_skin', { skin: on ? skin() : null });
    if (r.ok) backdropOn = on;
  }

  $('skin-apply').addEventListener('click', () => applySkin(true));
  $('skin-off').addEventListener('click', () => applySkin(false));

  // ---- Hotkey events --------------------------------------------------------------------------

  function bump(id) {
    const el = $(id);
    const n = el.querySelector('.n');
    n.textContent = String(Number(n.textContent) + 1);
    el.classList.remove('flash');
    void el.offsetWidth;  // restart the flash
    el.classList.add('flash');
  }

  listen('tv-levels-hotkey', () => {
    bump('hk-levels');
    if ($('hk-levels-act').checked) setLevels();
  });
  listen('backdrop-hotkey', () => {
    bump('hk-backdrop');
    if ($('hk-backdrop-act').checked) applySkin(!backdropOn);
  });

  // ---- Export ---------------------------------------------------------------------------------

  // The extensions field as the dialog takes them (no dots); null, and refused, when empty.
  function exportExtensions(command) {
    const extensions = $('export-ext').value.split(/[\s,;]+/).map((x) => x.replace(/^\.+/, '')).filter(Boolean);
    if (extensions.length > 0) return extensions;
    refuse(command, 'give at least one extension, for example csv');
    return null;
  }

  $('export-text').value = SAMPLE_EXPORT;
  $('export-save').addEventListener('click', () => {
    const extensions = exportExtensions('save_text');
    if (!extensions) return;
    call('save_text', {
      text: $('export-text').value,
      name: $('export-name').value,
      kind: $('export-kind').value,
      extensions,
    });
  });

  // A file of this page's own site, streamed by the shell into the file the user picks. The page
  // names each export (id) so that its "export-progress" events drive the bar and Cancel can stop
  // it. The token goes to the shell only: the log shows it hidden.
  let exportId = null;
  let exportCount = 0;

  function size(bytes) {
    if (bytes < 1024) return bytes + ' bytes';
    if (bytes < 1048576) return (bytes / 1024).toFixed(1) + ' KiB';
    return (bytes / 1048576).toFixed(1) + ' MiB';
  }

  function showExport(running, state) {
    $('export-run').disabled = running;
    $('export-cancel').disabled = !running;
    $('export-bar').hidden = !running;
    if (running) $('export-bar').removeAttribute('value');  // indeterminate until a length is known
    $('export-state').textContent = state;
  }

  if (api) {
    // Not logged: up to ten a second would push everything else out of the log.
    api.listen('export-progress', (e) => {
      const p = e.payload;
      if (!p || p.id !== exportId) return;
      if (typeof p.total === 'number' && p.total > 0) {
        $('export-bar').max = p.total;
        $('export-bar').value = p.bytes;
        $('export-state').textContent = size(p.bytes) + ' of ' + size(p.total);
      } else {
        $('export-state').textContent = size(p.bytes) + ' so far';
      }
    });
  }

  $('export-run').addEventListener('click', async () => {
    const extensions = exportExtensions('save_export');
    if (!extensions || exportId) return;
    const id = 'export-' + ++exportCount;
    const args = {
      url: $('export-url').value.trim(),
      bearer: $('export-bearer').value,
      name: $('export-name').value,
      kind: $('export-kind').value,
      extensions,
      id,
    };
    exportId = id;
    showExport(true, 'choosing where to save…');
    const shown = { ...args, bearer: args.bearer ? '(hidden)' : '' };
    const res = await call('save_export', shown, () => api.invoke('save_export', args));
    exportId = null;
    if (!res.ok) showExport(false, res.error);
    else if (res.value === null) showExport(false, 'no file chosen');
    else showExport(false, 'saved ' + size(res.value.bytes) + ' to ' + res.value.path);
  });

  $('export-cancel').addEventListener('click', () => {
    if (exportId) call('cancel_export', { id: exportId });
  });

  // ---- Secondary windows ----------------------------------------------------------------------

  function numberField(id, { optional }) {
    const raw = $(id).value.trim();
    if (raw === '' && optional) return undefined;
    const n = Number(raw);
    return raw !== '' && Number.isFinite(n) && n >= 0 ? n : NaN;
  }

  $('win-open').addEventListener('click', () => {
    const args = {
      label: $('win-label').value.trim(),
      url: $('win-url').value.trim(),
      title: $('win-title').value,
      width: numberField('win-width', { optional: false }),
      height: numberField('win-height', { optional: false }),
      noFrame: $('win-noframe').checked,
    };
    const minWidth = numberField('win-minw', { optional: true });
    const minHeight = numberField('win-minh', { optional: true });
    if (minWidth !== undefined) args.minWidth = minWidth;
    if (minHeight !== undefined) args.minHeight = minHeight;
    for (const k of ['width', 'height', 'minWidth', 'minHeight']) {
      if (Number.isNaN(args[k])) {
        refuse('open_window', k + ' must be a number of pixels');
        return;
      }
    }
    call('open_window', args);
  });

  $('win-discord').addEventListener('click', () => {
    call('open_window', {
      label: 'vorna-discord',
      // The first page goes on to the return page, as a sign-in would.
      url: '/app/discord/start/?value=' + encodeURIComponent('stand-in ' + new Date().toLocaleTimeString([], { hour12: false })),
      title: 'Discord',
      width: 480,
      height: 560,
      minWidth: 320,
      minHeight: 200,
      noFrame: false,
    });
  });

  // The app quits and starts again with the same arguments; no answer comes back.
  $('win-relaunch').addEventListener('click', () => { call('relaunch'); });

  // ---- Links and notifications ----------------------------------------------------------------
  // A link opens in the desktop's own browser or mail program (the app lets through https, http
  // and mailto only); a notification shows on the desktop, and clicking it brings the app back.

  function wireDesktop() {
    $('open-link').addEventListener('click', () => {
      const url = $('open-url').value.trim();
      call('plugin:opener|open_url', { url }, () => api.opener.openUrl(url));
    });
    $('note-send').addEventListener('click', async () => {
      const options = { title: $('note-title').value.trim(), body: $('note-body').value };
      const r = await call('plugin:notification|notify', { options },
        () => api.notification.sendNotification(options));
      $('note-state').textContent = r.ok ? 'sent ' + new Date().toLocaleTimeString([], { hour12: false }) : r.error;
    });
    if (!api) return;
    api.notification.isPermissionGranted().then((granted) => {
      $('note-state').textContent = granted ? 'the desktop shows notifications' : 'no notification service';
    }, (err) => { $('note-state').textContent = errorText(err); });
  }
  wireDesktop();

  // ---- Start ----------------------------------------------------------------------------------

  showInForce(null);
  showTheme(storage.get(STORE.theme) || 'system');

  if (api) {
    Promise.all([api.app.getName(), api.app.getVersion()]).then(([name, version]) => {
      $('app-version').textContent = name + ' ' + version;
    }, (err) => { $('app-version').textContent = errorText(err); });
  } else {
    $('app-version').textContent = 'no native bridge';
  }

  // The page's preferences win over the file once this page has stored some; a fresh profile
  // leaves the shell's own file in charge (so a desktop.json written by hand or by a test holds).
  if (readPrefs()) sendPrefs();
  takeLink();
  // The UI is wired: the splash may end. Sent at once, not after a frame.
  call('terminal-ready', undefined, () => api.emit('terminal-ready', null));
})();
