'use strict';
// Headless checks of the local pages: the splash, the setup page and the stand-in terminal.
// Serves ui/ on 127.0.0.1 with the pages' content security policy (so an inline script or a
// blocked resource shows up as a failure), injects a recording stand-in for window.__VORNA__,
// drives each page in Debian's Chromium and checks what it shows and what it sends.
//
//   npm install --prefix tests/pages      (playwright-core only; never downloads a browser)
//   node tests/pages/check.js [--shots DIR] [--only NAME]
//
// With --shots the pages are also photographed (720x440 for the splash and setup states,
// 1440x900 for the terminal) into DIR.

const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const assert = require('node:assert/strict');
const { chromium } = require('playwright-core');

const UI = path.resolve(__dirname, '..', '..', 'ui');
const BROWSER = process.env.CHROMIUM || '/usr/bin/chromium';
const CSP = [
  "default-src 'self'",
  "script-src 'self'",
  "style-src 'self' 'unsafe-inline'",
  "font-src 'self' data:",
  "img-src 'self' data: blob:",
  "connect-src 'self' ipc:",
].join('; ');
const TYPES = {
  '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.css': 'text/css',
  '.txt': 'text/plain', '.json': 'application/json', '.png': 'image/png',
  '.svg': 'image/svg+xml', '.woff2': 'font/woff2',
};

const args = process.argv.slice(2);
const shotsDir = args.includes('--shots') ? path.resolve(args[args.indexOf('--shots') + 1]) : null;
const only = args.includes('--only') ? args[args.indexOf('--only') + 1] : null;

// ---- Server: the bundle's lookup (path, path.html, path/index.html) over ui/ ------------------

function serve() {
  const server = http.createServer((req, res) => {
    const pathname = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    const candidates = [pathname, pathname + '.html', path.posix.join(pathname, 'index.html')];
    for (const c of candidates) {
      const file = path.join(UI, path.posix.normalize(c));
      if (!file.startsWith(UI + path.sep)) break;
      let stat;
      try { stat = fs.statSync(file); } catch (e) { continue; }
      if (!stat.isFile()) continue;
      const type = TYPES[path.extname(file)] || 'application/octet-stream';
      const headers = { 'Content-Type': type, 'Cache-Control': 'no-store' };
      if (type.startsWith('text/html')) headers['Content-Security-Policy'] = CSP;
      res.writeHead(200, headers);
      res.end(fs.readFileSync(file));
      return;
    }
    res.writeHead(404, { 'Content-Type': 'text/plain' });
    res.end('not found');
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => resolve({
      base: 'http://127.0.0.1:' + server.address().port,
      close: () => new Promise((r) => server.close(r)),
    }));
  });
}

// ---- The stand-in page API, installed before any page script runs ------------------------------

function installStub(config) {
  const calls = [];
  const pending = {};
  const listeners = new Map();
  const answers = Object.assign({ 'app.getVersion': { value: '0.3.5' }, 'app.getName': { value: 'VORNA' } },
    config.answers || {});
  let nextId = 1;

  function answer(cmd, args) {
    calls.push({ cmd, args: args === undefined ? null : JSON.parse(JSON.stringify(args)) });
    const a = answers[cmd];
    if (a === undefined) return Promise.resolve(null);
    if (a.defer) return new Promise((resolve, reject) => { (pending[cmd] = pending[cmd] || []).push({ resolve, reject }); });
    if ('error' in a) return Promise.reject(a.error);
    return Promise.resolve(a.value);
  }

  const api = {
    invoke: (command, args) => answer(command, args),
    listen(event, handler) {
      const id = nextId++;
      if (!listeners.has(event)) listeners.set(event, new Map());
      listeners.get(event).set(id, handler);
      return () => listeners.get(event).delete(id);
    },
    emit: (event, payload) => answer('emit:' + event, payload === undefined ? null : payload),
    window: {},
    app: { getVersion: () => answer('app.getVersion'), getName: () => answer('app.getName') },
    updater: {},
    opener: {
      openUrl: (url) => answer('opener.openUrl', url),
      revealItemInDir: (path) => answer('opener.revealItemInDir', path),
    },
    notification: {
      sendNotification: (options) => answer('notification.sendNotification', options),
      isPermissionGranted: () => answer('notification.isPermissionGranted'),
      requestPermission: () => answer('notification.requestPermission'),
    },
    __dispatch(event, payloadJson) {
      for (const [id, h] of Array.from((listeners.get(event) || new Map()))) h({ event, id, payload: JSON.parse(payloadJson) });
    },
  };
  for (const n of ['show', 'close', 'minimize', 'setFocus', 'toggleMaximize', 'startDragging']) api.window[n] = () => answer('window.' + n);
  for (const n of ['check', 'download', 'install', 'downloadAndInstall']) api.updater[n] = (a) => answer('updater.' + n, a);
  for (const part of [api.window, api.app, api.updater, api.opener, api.notification, api]) Object.freeze(part);
  Object.defineProperty(window, '__VORNA__', { value: api, writable: false, enumerable: false, configurable: false });

  window.__stub = {
    calls,
    named: (cmd) => calls.filter((c) => c.cmd === cmd),
    fire: (event, payload) => api.__dispatch(event, JSON.stringify(payload === undefined ? null : payload)),
    settle(cmd, ok, value) {
      const p = (pending[cmd] || []).shift();
      if (!p) throw new Error('nothing pending for ' + cmd);
      if (ok) p.resolve(value); else p.reject(value);
    },
    setAnswer: (cmd, a) => { answers[cmd] = a; },
  };
  if (config.noFrames) window.requestAnimationFrame = () => 0;  // like a hidden window
}

// ---- A tiny runner -------------------------------------------------------------------------------

const tests = [];
const check = (name, fn) => tests.push({ name, fn });

async function open(ctx, url, { answers = {}, noFrames = false, viewport, theme = 'light', reducedMotion = 'no-preference', clock = false } = {}) {
  const page = await ctx.browser.newPage({ viewport: viewport || { width: 720, height: 440 }, colorScheme: theme, reducedMotion });
  const problems = [];
  page.on('console', (m) => {
    // Failed loads are reported with their address below (the browser's own favicon probe aside).
    if ((m.type() === 'error' || m.type() === 'warning') && !m.text().startsWith('Failed to load resource')) problems.push(m.text());
  });
  page.on('pageerror', (e) => problems.push('page error: ' + e.message));
  page.on('requestfailed', (r) => problems.push('request failed: ' + r.url()));
  page.on('response', (r) => { if (r.status() >= 400 && !r.url().endsWith('/favicon.ico')) problems.push(r.status() + ' ' + r.url()); });
  await page.addInitScript(installStub, { answers, noFrames });
  if (clock) await page.clock.install({ time: new Date('2030-01-01T00:00:00Z') });
  await page.goto(ctx.base + url);
  await page.evaluate(() => document.fonts.ready);
  if (clock) await page.clock.pauseAt(new Date('2030-01-01T00:00:10Z'));
  ctx.pages.push({ page, problems });
  return page;
}

const calls = (page, cmd) => page.evaluate((c) => window.__stub.named(c), cmd);
const fire = (page, event, payload) => page.evaluate(([e, p]) => window.__stub.fire(e, p), [event, payload]);
const settle = (page, cmd, ok, value) => page.evaluate(([c, o, v]) => window.__stub.settle(c, o, v), [cmd, ok, value]);
const text = (page, sel) => page.locator(sel).innerText();
const visible = (page, sel) => page.locator(sel).isVisible();
const focused = (page) => page.evaluate(() => document.activeElement && document.activeElement.id);

async function shot(page, name, atMs = 5200) {
  if (!shotsDir) return;
  await page.evaluate((t) => { for (const a of document.getAnimations()) { a.pause(); a.currentTime = t; } }, atMs);
  await page.screenshot({ path: path.join(shotsDir, name + '.png') });
}

// ---- Splash ----------------------------------------------------------------------------------------

check('splash: theme and show from splash_init', async (ctx) => {
  const cases = [
    { answer: { value: { theme: 'dark', show: true } }, theme: 'dark', shows: 1 },
    { answer: { value: { theme: 'light', show: true } }, theme: 'light', shows: 1 },
    { answer: { value: { theme: 'system', show: false } }, theme: null, shows: 0 },
    { answer: { value: { theme: 'Dark', show: true } }, theme: null, shows: 1 },
    { answer: { value: { theme: '', show: 'yes' } }, theme: null, shows: 0 },
    { answer: { error: 'unknown command splash_init' }, theme: null, shows: 1 },
  ];
  for (const c of cases) {
    const page = await open(ctx, '/splash/', { answers: { splash_init: c.answer } });
    const label = JSON.stringify(c.answer);
    assert.equal(await page.evaluate(() => document.documentElement.getAttribute('data-theme')), c.theme, label);
    assert.equal((await calls(page, 'window.show')).length, c.shows, label);
    await page.close();
  }
});

check('splash: corners, status and the ident under the policy', async (ctx) => {
  const page = await open(ctx, '/splash/', { answers: { splash_init: { value: { theme: '', show: true } } } });
  assert.equal(await text(page, '.corner.bl'), 'Starting');
  assert.equal(await text(page, '.corner.br'), 'Version 0.3.5');
  assert.equal(await text(page, '.corner.tr'), 'vorna.trade');
  assert.equal(await text(page, '.ident-by'), 'Powered by Vorna Labs');
  assert.ok(await page.evaluate(() => document.fonts.check('600 40px "Geist Mono"')), 'Geist Mono is loaded');
  // The timeline is style-sheet animation: five letters at rising fixed delays, gleam, glints, push-in.
  const anims = await page.evaluate(() => document.getAnimations().map((a) => ({
    name: a.animationName, delay: a.effect.getTiming().delay, duration: a.effect.getTiming().duration,
  })));
  const letters = anims.filter((a) => a.name === 'ident-letter').map((a) => a.delay);
  assert.equal(letters.length, 5);
  assert.deepEqual([...letters].sort((a, b) => a - b), letters, 'letters grow in left to right');
  assert.ok(anims.some((a) => a.name === 'ident-gleam'));
  assert.equal(anims.filter((a) => a.name === 'ident-glint').length, 3);
  assert.equal(anims.find((a) => a.name === 'ident-push').duration, 5200);
  await fire(page, 'splash-status', 'Loading the terminal');
  assert.equal(await text(page, '.corner.bl'), 'Loading the terminal');
  await fire(page, 'splash-status', 42);  // not a text: ignored
  assert.equal(await text(page, '.corner.bl'), 'Loading the terminal');
  await shot(page, 'splash-light');
  await shot(page, 'splash-light-gleam', 2750);
  await shot(page, 'splash-light-glint', 3110);
  await shot(page, 'splash-light-letters', 900);
});

check('splash: ready offers Continue; Enter continues once', async (ctx) => {
  const page = await open(ctx, '/splash/', { answers: { splash_init: { value: { theme: 'dark', show: true } } } });
  await fire(page, 'splash-stalled');
  await fire(page, 'splash-ready');
  assert.equal(await visible(page, '#continue'), true);
  assert.equal(await visible(page, '#retry'), false);
  assert.equal(await visible(page, '#quit'), false);
  assert.equal(await focused(page), 'continue');
  assert.match(await text(page, '#continue'), /Continue\s+Enter/);
  await shot(page, 'splash-dark-ready');
  await shot(page, 'splash-dark-gleam', 2900);
  await shot(page, 'splash-dark-glint', 3460);
  await page.keyboard.press('Enter');
  assert.equal(await visible(page, '#continue'), false);
  assert.equal((await calls(page, 'emit:splash-continue')).length, 1, 'one emit, not one per key path');
  await page.keyboard.press('Enter');
  assert.equal((await calls(page, 'emit:splash-continue')).length, 1, 'Enter does nothing once it is gone');
});

check('splash: ready with reduced motion continues at once', async (ctx) => {
  const page = await open(ctx, '/splash/', { reducedMotion: 'reduce', answers: { splash_init: { value: { theme: '', show: true } } } });
  await fire(page, 'splash-ready');
  assert.equal((await calls(page, 'emit:splash-continue')).length, 1);
  assert.equal(await visible(page, '#continue'), false);
});

check('splash: stalled offers Retry and Quit', async (ctx) => {
  const page = await open(ctx, '/splash/', { answers: { splash_init: { value: { theme: '', show: true } } } });
  await fire(page, 'splash-ready');
  await fire(page, 'splash-status', 'Taking longer than usual');
  await fire(page, 'splash-stalled');
  assert.equal(await visible(page, '#continue'), false);
  assert.equal(await visible(page, '#retry'), true);
  assert.equal(await visible(page, '#quit'), true);
  assert.equal(await focused(page), 'retry');
  await shot(page, 'splash-light-stalled');
  await page.keyboard.press('Enter');
  assert.equal((await calls(page, 'emit:splash-retry')).length, 1);
  assert.equal(await visible(page, '#retry'), false);
  assert.equal(await visible(page, '#quit'), false);
  await fire(page, 'splash-stalled');
  await page.click('#retry');
  assert.equal((await calls(page, 'emit:splash-retry')).length, 2);
  await fire(page, 'splash-stalled');
  await page.click('#quit');
  assert.equal((await calls(page, 'quit')).length, 1);
  assert.equal((await calls(page, 'emit:splash-retry')).length, 2, 'Quit is not Retry');
});

check('splash: out hides every button for good', async (ctx) => {
  const page = await open(ctx, '/splash/', { answers: { splash_init: { value: { theme: '', show: true } } } });
  await fire(page, 'splash-stalled');
  await fire(page, 'splash-out');
  for (const b of ['#continue', '#retry', '#quit']) assert.equal(await visible(page, b), false, b);
  await fire(page, 'splash-ready');
  assert.equal(await visible(page, '#continue'), false, 'a late ready does not bring Continue back');
  await page.keyboard.press('Enter');
  assert.equal((await calls(page, 'emit:splash-continue')).length, 0);
});

// ---- Setup -------------------------------------------------------------------------------------------

const installAnswers = (extra) => Object.assign({
  setup_state: { value: { version: '0.3.5', mode: 'install' } },
  setup_install: { defer: true },
  setup_uninstall: { defer: true },
  setup_launch: { defer: true },
}, extra);

async function progress(page) {
  return page.evaluate(() => ({
    shown: !document.getElementById('progress').hidden,
    width: document.getElementById('progress-fill').style.width,
    status: document.getElementById('status').textContent,
  }));
}

check('setup: ready in both modes, and without setup_state', async (ctx) => {
  const cases = [
    { answer: { value: { version: '0.3.5', mode: 'install' } }, status: 'Version 0.3.5', headline: 'Install VORNA on this PC', next: 'Install', shot: 'setup-ready-install' },
    { answer: { value: { version: '0.3.5', mode: 'uninstall' } }, status: 'Version 0.3.5', headline: 'Remove VORNA from this PC', next: 'Remove', shot: 'setup-ready-uninstall-dark', theme: 'dark' },
    { answer: { error: 'unknown command setup_state' }, status: 'Setup', headline: 'Install VORNA on this PC', next: 'Install', shot: 'setup-ready-no-state' },
  ];
  for (const c of cases) {
    const page = await open(ctx, '/splash/setup.html', { answers: { setup_state: c.answer }, theme: c.theme || 'light' });
    const label = JSON.stringify(c.answer);
    assert.equal(await text(page, '#status'), c.status, label);
    assert.equal(await text(page, '#headline'), c.headline, label);
    assert.match(await text(page, '#next'), new RegExp('^' + c.next + '\\s+Enter$'), label);
    assert.match(await text(page, '#cancel'), /^Cancel\s+Esc$/, label);
    assert.equal(await focused(page), 'next', label);
    assert.equal(await visible(page, '#progress'), false, label);
    assert.equal(await text(page, '.corner.tr'), 'vorna.trade');
    if (c.next === 'Install') {
      assert.equal(await page.locator('#detail').textContent(),
        'Just for you, no admin rights, into %LOCALAPPDATA%\\Programs\\VORNA with a Start Menu and Desktop shortcut.');
    } else {
      assert.equal(await text(page, '#detail'), 'Its folder, shortcuts, registration and saved data go with it.');
    }
    await shot(page, c.shot);
    await page.close();
  }
});

check('setup: install walks the stages at 700/1000 ms, waits for the work, then launches', async (ctx) => {
  const page = await open(ctx, '/splash/setup.html', { answers: installAnswers(), clock: true });
  await page.keyboard.press('Enter');
  assert.equal((await calls(page, 'setup_install')).length, 1);
  assert.equal(await visible(page, '#buttons'), false);
  assert.equal(await visible(page, '#copy'), false);
  const walk = [['Preparing', '20%', 700], ['Installing VORNA', '40%', 1000],
    ['Registering with Windows', '60%', 1000], ['Creating the shortcuts', '80%', 1000]];
  for (const [status, width, ms] of walk) {
    assert.deepEqual(await progress(page), { shown: true, width, status });
    if (status === 'Installing VORNA') await shot(page, 'setup-working');
    await page.clock.runFor(ms - 1);
    assert.equal((await progress(page)).status, status, status + ' stays ' + ms + ' ms');
    await page.clock.runFor(1);
  }
  await page.clock.runFor(5000);  // every stage shown, the work still running
  assert.deepEqual(await progress(page), { shown: true, width: '80%', status: 'Creating the shortcuts' });
  await page.keyboard.press('Enter');
  await page.keyboard.press('Escape');
  assert.equal((await calls(page, 'setup_install')).length, 1, 'no second install while one runs');
  assert.equal((await calls(page, 'setup_cancel')).length, 0, 'no cancel while working');
  await settle(page, 'setup_install', true, null);
  assert.deepEqual(await progress(page), { shown: true, width: '100%', status: 'Creating the shortcuts' });
  await page.clock.runFor(699);
  assert.equal((await progress(page)).status, 'Creating the shortcuts');
  await page.clock.runFor(1);
  assert.equal((await progress(page)).status, 'Opening VORNA');
  await shot(page, 'setup-finishing');
  await page.keyboard.press('Escape');
  assert.equal((await calls(page, 'setup_cancel')).length, 0, 'no cancel while finishing');
  await page.clock.runFor(899);
  assert.equal((await calls(page, 'setup_launch')).length, 0);
  await page.clock.runFor(1);
  assert.equal((await calls(page, 'setup_launch')).length, 1);
});

check('setup: quick work still shows every stage', async (ctx) => {
  const page = await open(ctx, '/splash/setup.html', { answers: installAnswers({ setup_install: { value: null } }), clock: true });
  await page.click('#next');
  await page.clock.runFor(3699);
  assert.deepEqual(await progress(page), { shown: true, width: '80%', status: 'Creating the shortcuts' });
  await page.clock.runFor(1);
  assert.equal((await progress(page)).width, '100%');
});

check('setup: a failure stops the walk; Try again starts over', async (ctx) => {
  const page = await open(ctx, '/splash/setup.html', { answers: installAnswers(), clock: true });
  await page.keyboard.press('Enter');
  await page.clock.runFor(1200);
  await settle(page, 'setup_install', false, 'Could not copy VORNA into its folder: Access is denied. (os error 5)');
  const failed = await progress(page);
  assert.equal(failed.shown, false);
  assert.equal(failed.width, '0%');
  assert.equal(failed.status, 'Could not copy VORNA into its folder: Access is denied. (os error 5)');
  assert.equal(await page.locator('#status').getAttribute('class'), 'corner bl status error');
  assert.equal(await visible(page, '#copy'), false, 'headline and detail stay hidden');
  assert.match(await text(page, '#next'), /^Try again\s+Enter$/);
  assert.equal(await focused(page), 'next');
  await shot(page, 'setup-failed');
  await page.clock.runFor(5000);
  assert.equal((await progress(page)).status, failed.status, 'the walk stopped');
  await page.keyboard.press('Enter');
  assert.equal((await calls(page, 'setup_install')).length, 2);
  assert.deepEqual(await progress(page), { shown: true, width: '20%', status: 'Preparing' });
  await page.clock.runFor(700);
  assert.equal((await progress(page)).status, 'Installing VORNA');
});

check('setup: a failed launch is a failure with its text', async (ctx) => {
  const page = await open(ctx, '/splash/setup.html', { answers: installAnswers({ setup_install: { value: null } }), clock: true });
  await page.keyboard.press('Enter');
  await page.clock.runFor(3700 + 700 + 900);
  assert.equal((await calls(page, 'setup_launch')).length, 1);
  await settle(page, 'setup_launch', false, 'could not start VORNA: No such file or directory (os error 2)');
  assert.equal(await text(page, '#status'), 'could not start VORNA: No such file or directory (os error 2)');
  assert.equal(await visible(page, '#progress'), false);
  assert.match(await text(page, '#next'), /^Try again/);
  await page.keyboard.press('Escape');
  assert.equal((await calls(page, 'setup_cancel')).length, 1);
});

check('setup: uninstall ends in Removed with Close', async (ctx) => {
  const page = await open(ctx, '/splash/setup.html', {
    answers: installAnswers({ setup_state: { value: { version: '0.3.5', mode: 'uninstall' } } }), clock: true,
  });
  await page.keyboard.press('Enter');
  assert.equal((await calls(page, 'setup_uninstall')).length, 1);
  assert.equal((await calls(page, 'setup_install')).length, 0);
  const seen = [];
  for (const step of [0, 700, 1000, 1000]) {
    await page.clock.runFor(step);
    seen.push((await progress(page)).status);
  }
  assert.deepEqual(seen, ['Preparing', 'Removing VORNA', 'Unregistering from Windows', 'Clearing its data']);
  await settle(page, 'setup_uninstall', true, null);
  await page.clock.runFor(1000 + 700);
  assert.equal(await text(page, '#status'), 'Removed');
  assert.equal(await visible(page, '#next'), false);
  assert.match(await text(page, '#cancel'), /^Close\s+Esc$/);
  assert.equal(await visible(page, '#copy'), true);
  assert.equal(await visible(page, '#progress'), false);
  await shot(page, 'setup-removed');
  await page.clock.runFor(5000);
  assert.equal((await calls(page, 'setup_launch')).length, 0, 'uninstall never launches');
  await page.keyboard.press('Enter');  // Close has the focus: Enter closes
  assert.equal((await calls(page, 'setup_cancel')).length, 1);
});

check('setup: cancel, drag and the context menu', async (ctx) => {
  const page = await open(ctx, '/splash/setup.html', { answers: installAnswers({ setup_cancel: { error: 'unknown command setup_cancel' } }) });
  await page.mouse.move(100, 120);
  await page.mouse.down();
  await page.mouse.up();
  assert.equal((await calls(page, 'window.startDragging')).length, 1, 'background drags');
  const box = await page.locator('#next').boundingBox();
  await page.mouse.move(box.x + 5, box.y + 5);
  await page.mouse.down();
  assert.equal((await calls(page, 'window.startDragging')).length, 1, 'a button does not drag');
  await page.mouse.up();
  const blocked = await page.evaluate(() => !document.body.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true })));
  assert.equal(blocked, true, 'context menu suppressed');
  assert.equal((await calls(page, 'setup_install')).length, 1, 'the click above on Install started the work');
});

check('setup: Escape and Cancel call setup_cancel; a failing cancel closes the window', async (ctx) => {
  const page = await open(ctx, '/splash/setup.html', { answers: installAnswers({ setup_cancel: { error: 'unknown command setup_cancel' } }) });
  // The repeats of an Escape held since before the window had the focus do not cancel it.
  await page.evaluate(() => document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', repeat: true, bubbles: true, cancelable: true })));
  assert.equal((await calls(page, 'setup_cancel')).length, 0, 'a repeated Escape does not cancel');
  await page.keyboard.press('Escape');
  assert.equal((await calls(page, 'setup_cancel')).length, 1);
  assert.equal((await calls(page, 'window.close')).length, 1);
  const page2 = await open(ctx, '/splash/setup.html', { answers: installAnswers() });
  await page2.click('#cancel');
  assert.equal((await calls(page2, 'setup_cancel')).length, 1);
  assert.equal((await calls(page2, 'setup_install')).length, 0);
});

// ---- Stand-in terminal --------------------------------------------------------------------------------

const APP = { width: 1440, height: 900 };

check('app: ready without a frame, no preferences from a fresh profile, link taken', async (ctx) => {
  const page = await open(ctx, '/app/', { viewport: APP, noFrames: true, answers: { take_link: { value: 'vorna://open?chart=BTC' } } });
  assert.equal((await calls(page, 'emit:terminal-ready')).length, 1, 'ready without waiting for a frame');
  assert.equal((await calls(page, 'set_prefs')).length, 0, "the shell's own file stays in charge");
  assert.deepEqual(await shownPrefs(page), NOT_KNOWN, 'nothing sent: nothing shown as in force');
  assert.match(await text(page, '#prefs-state'), /not known/);
  await page.click('#prefs-send');
  const defaults = { launchAtLogin: false, startMinimized: false, closeToTray: true, restoreWindows: true,
    hotkeys: { tvLevels: '', backdrop: '' } };
  assert.deepEqual((await calls(page, 'set_prefs'))[0].args, { prefs: defaults }, 'the shell has no default hotkeys');
  assert.deepEqual(await shownPrefs(page), shownAs(defaults));
  assert.match(await text(page, '#prefs-state'), /in force/);
  assert.match(await text(page, '#links'), /vorna:\/\/open\?chart=BTC/);
  await fire(page, 'deep-link', 'vorna://second');
  assert.match(await text(page, '#links li:first-child'), /vorna:\/\/second/);
  await fire(page, 'tv-levels-hotkey');
  await fire(page, 'tv-levels-hotkey');
  await fire(page, 'backdrop-hotkey');
  assert.equal(await text(page, '#hk-levels .n'), '2');
  assert.equal(await text(page, '#hk-backdrop .n'), '1');
});

// What the preferences panel shows: each flag (null while indeterminate) and each hotkey field.
const shownPrefs = (page) => page.evaluate(() => {
  const out = {};
  for (const f of ['launchAtLogin', 'startMinimized', 'closeToTray', 'restoreWindows']) {
    const box = document.getElementById('pref-' + f);
    out[f] = box.indeterminate ? null : box.checked;
  }
  for (const k of ['tvLevels', 'backdrop']) {
    const input = document.getElementById('pref-' + k);
    out[k] = input.value || '(' + input.placeholder + ')';
  }
  return out;
});
const NOT_KNOWN = { launchAtLogin: null, startMinimized: null, closeToTray: null, restoreWindows: null,
  tvLevels: '(not known)', backdrop: '(not known)' };
const shownAs = (prefs) => ({ launchAtLogin: prefs.launchAtLogin, startMinimized: prefs.startMinimized,
  closeToTray: prefs.closeToTray, restoreWindows: prefs.restoreWindows,
  tvLevels: prefs.hotkeys.tvLevels || '(off)', backdrop: prefs.hotkeys.backdrop || '(off)' });

check('app: preferences the shell refuses are not shown as in force', async (ctx) => {
  const page = await open(ctx, '/app/', { viewport: APP, answers: { set_prefs: { error: 'invalid args `prefs` for command `set_prefs`' } } });
  await page.click('#pref-tvLevels');
  await page.keyboard.press('Control+Alt+K');
  assert.equal((await calls(page, 'set_prefs')).length, 1);
  assert.deepEqual(await shownPrefs(page), NOT_KNOWN, 'a refused change leaves nothing known');
  assert.match(await text(page, '#prefs-state'), /not taken: invalid args/);
  await page.evaluate(() => window.__stub.setAnswer('set_prefs', { value: null }));
  await page.click('#pref-startMinimized');
  const taken = (await calls(page, 'set_prefs')).pop().args.prefs;
  assert.equal(taken.startMinimized, true);
  assert.equal(taken.hotkeys.tvLevels, '', 'the refused hotkey is not carried into the next change');
  assert.deepEqual(await shownPrefs(page), shownAs(taken));
  await page.evaluate(() => window.__stub.setAnswer('set_prefs', { error: 'the shell is busy' }));
  await page.click('#pref-closeToTray');
  assert.deepEqual(await shownPrefs(page), shownAs(taken), 'a refused change gives way to what is in force');
  await page.reload();
  assert.deepEqual((await calls(page, 'set_prefs'))[0].args.prefs, taken, 'only what was taken is stored');
});

check('app: a recorded hotkey is sent and kept', async (ctx) => {
  const page = await open(ctx, '/app/', { viewport: APP });
  await page.click('#pref-tvLevels');
  await page.keyboard.press('K');  // no modifier: refused
  await page.keyboard.press('Control+Alt+K');
  await page.click('#pref-closeToTray');
  const sent = (await calls(page, 'set_prefs')).map((c) => c.args.prefs);
  assert.equal(sent.length, 2);
  assert.equal(sent[0].hotkeys.tvLevels, 'Ctrl+Alt+K');
  assert.equal(sent[1].closeToTray, false);
  await page.reload();
  const again = (await calls(page, 'set_prefs'))[0].args.prefs;  // stored ones go out at load
  assert.equal(again.hotkeys.tvLevels, 'Ctrl+Alt+K');
  assert.equal(again.closeToTray, false);
  assert.deepEqual(await shownPrefs(page), shownAs(again), 'shown once the shell took them');
  await page.click('#pref-tvLevels');
  await page.keyboard.press('Backspace');
  assert.equal((await calls(page, 'set_prefs')).pop().args.prefs.hotkeys.tvLevels, '', 'Backspace turns it off');
});

check('app: commands, answers and errors', async (ctx) => {
  const charts = {
    user: 'trader', charts: [
      { tab: 'A1B2C3D4E5', id: 'c0', index: 0, active: false, symbol: 'BTCUSD', proName: 'BITSTAMP:BTCUSD', type: 'crypto', exchange: 'BITSTAMP', cfd: false },
      { tab: 'A1B2C3D4E5', id: 'c1', index: 1, active: true, symbol: 'ES1!', proName: 'CME_MINI:ES1!', type: 'futures', exchange: 'CME', cfd: false },
    ],
  };
  const page = await open(ctx, '/app/', {
    viewport: APP,
    answers: {
      tv_status: { error: 'not linked to TradingView' },
      tv_charts: { value: charts },
      open_window: { error: 'not a label of ours' },
      save_text: { value: { path: '/home/user/levels.csv', bytes: 62 } },
      'updater.check': { value: null },
    },
  });
  await page.click('#tv-set-levels');
  assert.match(await text(page, '#log li:first-child'), /pick a chart first/);
  assert.equal((await calls(page, 'tv_set_levels')).length, 0);
  await page.click('#tv-status');
  await page.waitForFunction(() => document.getElementById('tv-state').textContent === 'not linked to TradingView');
  await page.click('#tv-charts');
  await page.waitForFunction(() => document.getElementById('tv-chart').options.length === 2);
  assert.equal(await page.locator('#tv-chart').inputValue(), '1', 'the active chart is picked');
  await page.click('#tv-set-levels');
  const set = (await calls(page, 'tv_set_levels'))[0].args;
  assert.equal(set.tab, 'A1B2C3D4E5');
  assert.equal(set.chartId, 'c1');
  assert.equal(set.levels[0].key, 'poc');
  await page.fill('#tv-levels', '[{"key": ');
  await page.click('#tv-set-levels');
  assert.match(await text(page, '#log li:first-child'), /not valid JSON/);
  await page.selectOption('#skin-scene', 'night-line');
  await page.click('#skin-apply');
  assert.deepEqual((await calls(page, 'tv_set_skin'))[0].args, {
    skin: { scene: 'night-line', ink: 0.35, motion: '', fps: 30, speed: 1, blur: 0, saturate: 1, fit: 'cover' },
  });
  await page.click('#skin-off');
  assert.deepEqual((await calls(page, 'tv_set_skin'))[1].args, { skin: null });
  await page.click('[data-theme-value="dark"]');
  assert.deepEqual((await calls(page, 'set_theme'))[0].args, { theme: 'dark' });
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'dark');
  await page.click('#export-save');
  assert.deepEqual(Object.keys((await calls(page, 'save_text'))[0].args), ['text', 'name', 'kind', 'extensions']);
  assert.deepEqual((await calls(page, 'save_text'))[0].args.extensions, ['csv']);
  await page.click('#win-open');
  assert.deepEqual((await calls(page, 'open_window'))[0].args, {
    label: 'vorna-chart', url: '/app/solo', title: 'Solo', width: 900, height: 600, noFrame: true, minWidth: 480, minHeight: 320,
  });
  await page.waitForFunction(() => /not a label of ours/.test(document.getElementById('log').textContent));
  await page.click('#win-discord');
  const discord = (await calls(page, 'open_window'))[1].args;
  assert.equal(discord.label, 'vorna-discord');
  assert.match(discord.url, /^\/app\/discord\/start\/\?value=stand-in/, 'the sign-in starts on its own page');
  await page.click('#win-relaunch');
  assert.equal((await calls(page, 'relaunch')).length, 1);
  await page.click('#update-check');
  await page.waitForFunction(() => document.getElementById('update-result').textContent === 'up to date');
  await page.mouse.move(700, 19);
  await page.mouse.down();
  await page.mouse.up();
  assert.equal((await calls(page, 'window.startDragging')).length, 1);
  await page.mouse.dblclick(700, 19);
  assert.equal((await calls(page, 'window.toggleMaximize')).length, 1, 'a double press maximises');
  await page.click('#win-close');
  assert.equal((await calls(page, 'window.close')).length, 1);
  await shot(page, 'app-dark', 0);
  await page.click('[data-theme-value="light"]');
  await shot(page, 'app-light', 0);
});

check('app: a site export follows its progress and cancels', async (ctx) => {
  const page = await open(ctx, '/app/', { viewport: APP, answers: { save_export: { defer: true }, cancel_export: { value: true } } });
  await page.fill('#export-bearer', 'secret-token');
  await page.click('#export-run');
  const sent = (await calls(page, 'save_export'))[0].args;
  assert.deepEqual(Object.keys(sent), ['url', 'bearer', 'name', 'kind', 'extensions', 'id']);
  assert.equal(sent.bearer, 'secret-token');
  assert.doesNotMatch(await text(page, '#log'), /secret-token/, 'the log hides the token');
  assert.ok(await page.locator('#export-run').isDisabled(), 'one export at a time');
  await fire(page, 'export-progress', { id: 'another', bytes: 9, total: 10 });
  await fire(page, 'export-progress', { id: sent.id, bytes: 3 * 1048576, total: 4 * 1048576 });
  assert.equal(await page.locator('#export-bar').evaluate((b) => b.value / b.max), 0.75, 'only its own events move the bar');
  assert.equal(await text(page, '#export-state'), '3.0 MiB of 4.0 MiB');
  await shot(page, 'app-export', 0);
  await page.click('#export-cancel');
  assert.deepEqual((await calls(page, 'cancel_export'))[0].args, { id: sent.id });
  await settle(page, 'save_export', false, 'the export was cancelled');
  await page.waitForFunction(() => document.getElementById('export-state').textContent === 'the export was cancelled');
  assert.ok(!(await visible(page, '#export-bar')), 'the bar goes with the export');
  assert.ok(await page.locator('#export-cancel').isDisabled());
  await page.click('#export-run');
  await settle(page, 'save_export', true, { path: '/home/user/levels.csv', bytes: 2048 });
  await page.waitForFunction(() => document.getElementById('export-state').textContent === 'saved 2.0 KiB to /home/user/levels.csv');
  assert.notEqual((await calls(page, 'save_export'))[1].args.id, sent.id, 'each export its own id');
});

check('app: an update goes from check to install with its progress, and back on failure', async (ctx) => {
  const page = await open(ctx, '/app/', {
    viewport: APP,
    answers: {
      'updater.check': { value: { version: '0.4.1', currentVersion: '0.3.5', notes: 'Faster charts.', pubDate: '2026-12-14T12:00:00Z' } },
      'updater.downloadAndInstall': { defer: true },
    },
  });
  await page.click('#update-check');
  await page.waitForFunction(() => !document.getElementById('update-install').hidden);
  assert.equal(await text(page, '#update-install'), 'Install 0.4.1');
  assert.match(await text(page, '#update-result'), /0\.4\.1 is available \(this is 0\.3\.5\): Faster charts\./);
  await page.click('#update-install');
  await page.waitForFunction(() => window.__stub.named('updater.downloadAndInstall').length === 1);
  const order = (await page.evaluate(() => window.__stub.calls.map((c) => c.cmd)))
    .filter((c) => c === 'before_update' || c === 'updater.downloadAndInstall');
  assert.deepEqual(order, ['before_update', 'updater.downloadAndInstall'], 'the geometry is saved first');
  const channel = (await calls(page, 'updater.downloadAndInstall'))[0].args.channel;
  await fire(page, channel, { event: 'Started', data: { contentLength: 4 * 1048576 } });
  await fire(page, channel, { event: 'Progress', data: { chunkLength: 1048576 } });
  await fire(page, channel, { event: 'Progress', data: { chunkLength: 2 * 1048576 } });
  assert.equal(await page.locator('#update-bar').evaluate((b) => b.value / b.max), 0.75);
  assert.equal(await text(page, '#update-result'), 'downloading: 3.0 MiB of 4.0 MiB');
  await settle(page, 'updater.downloadAndInstall', false, "the update's signature does not match the file");
  await page.waitForFunction(() => /does not match/.test(document.getElementById('update-result').textContent));
  assert.equal((await calls(page, 'update_failed')).length, 1, 'a failed update is undone');
  assert.ok(!(await visible(page, '#update-bar')));
  assert.ok(!(await page.locator('#update-check').isDisabled()), 'the user can check again');
});

check('app: a link goes to the opener and a notification to the desktop', async (ctx) => {
  const page = await open(ctx, '/app/', {
    viewport: APP,
    answers: {
      'notification.isPermissionGranted': { value: false },
      'notification.sendNotification': { error: 'the notification could not be shown: no service' },
    },
  });
  await page.waitForFunction(() => document.getElementById('note-state').textContent === 'no notification service');
  await page.click('#open-link');
  assert.deepEqual((await calls(page, 'opener.openUrl')).map((c) => c.args), ['https://example.com']);
  await page.click('#note-send');
  assert.deepEqual((await calls(page, 'notification.sendNotification')).map((c) => c.args),
    [{ title: 'Price alert', body: 'BTC crossed the level you set' }]);
  await page.waitForFunction(() => document.getElementById('note-state').textContent === 'the notification could not be shown: no service');
});

check('app: the sign-in start page goes on to the return page', async (ctx) => {
  const page = await open(ctx, '/app/discord/start/?value=' + encodeURIComponent('a b&c'), { viewport: { width: 480, height: 560 } });
  await page.waitForURL(/\/app\/discord\?/);
  assert.equal(new URL(page.url()).searchParams.get('discord'), 'a b&c');
  const away = await open(ctx, '/app/discord/start/?to=' + encodeURIComponent('https://evil.example/x'), { viewport: { width: 480, height: 560 } });
  await away.waitForURL(/\/app\/discord\?/);
  assert.equal(new URL(away.url()).searchParams.get('discord'), 'stand-in', 'only a sign-in page on this machine is followed');
});

check('app: secondary pages load clean', async (ctx) => {
  for (const url of ['/app/solo/', '/app/discord?discord=x']) {
    const page = await open(ctx, url, { viewport: { width: 900, height: 600 } });
    assert.ok((await page.title()).length > 0, url);
    await shot(page, 'app' + url.replace(/[/?=]+/g, '-').replace(/-$/, ''), 0);
    await page.close();
  }
});

// ---- Run -------------------------------------------------------------------------------------------

(async () => {
  if (shotsDir) fs.mkdirSync(shotsDir, { recursive: true });
  const server = await serve();
  const browser = await chromium.launch({
    executablePath: BROWSER,
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
  let failed = 0;
  for (const t of tests) {
    if (only && !t.name.includes(only)) continue;
    const ctx = { browser, base: server.base, pages: [] };
    try {
      await t.fn(ctx);
      const problems = ctx.pages.flatMap((p) => p.problems);
      assert.deepEqual(problems, [], 'console errors, policy violations or failed loads');
      console.log('ok    ' + t.name);
    } catch (err) {
      failed += 1;
      console.log('FAIL  ' + t.name + '\n      ' + String(err && err.stack || err).split('\n').slice(0, 6).join('\n      '));
    } finally {
      for (const p of ctx.pages) await p.page.close().catch(() => {});
    }
  }
  await browser.close();
  await server.close();
  console.log(failed ? failed + ' failed' : 'all passed');
  process.exit(failed ? 1 : 0);
})();
