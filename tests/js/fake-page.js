'use strict';
// A fake TradingView chart page for running src/tv/scripts/backdrop.js in a Node `vm` context:
// just enough DOM, a hand-driven clock (timers and animation frames), resize observers that report
// when told to, a 2D context that records every call, and TradingView's repaint hook with counters.

const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');
const crypto = require('node:crypto');

const ROOT = path.resolve(__dirname, '..', '..');
const SCRIPT = path.join(ROOT, 'src', 'tv', 'scripts', 'backdrop.js');
const ART = path.join(ROOT, 'ui', 'backdrops');

function template() { return fs.readFileSync(SCRIPT, 'utf8'); }

/**
 * The template as the build embeds it, with Kana Rain's font subset put in (scripts/kana-font): the
 * file named by VORNA_BACKDROP_BUILT (ctest sets it), else the one in build/.
 */
function builtTemplate() {
  const file = process.env.VORNA_BACKDROP_BUILT || path.join(ROOT, 'build', 'src', 'tv', 'backdrop.js');
  if (!fs.existsSync(file)) throw new Error(file + ' is missing: build vorna_tv first, or set VORNA_BACKDROP_BUILT');
  return fs.readFileSync(file, 'utf8');
}

/** Every art file as the native side carries it: '/backdrops/<relative path>' -> bytes. */
function artFiles() {
  const out = {};
  (function walk(dir) {
    for (const name of fs.readdirSync(dir).sort()) {
      const p = path.join(dir, name);
      if (fs.statSync(p).isDirectory()) walk(p);
      else if (name.endsWith('.png')) out['/backdrops/' + path.relative(ART, p).split(path.sep).join('/')] = fs.readFileSync(p);
    }
  })(ART);
  return out;
}

/** The template (the file, unless another text is given) completed the way the native side completes it. */
function completed(version, assets, text) {
  const art = assets || Object.fromEntries(Object.entries(artFiles()).map(([k, v]) => [k, v.toString('base64')]));
  return (text || template()).split('%ASSETS%').join(JSON.stringify(art)).split('%VERSION%').join(JSON.stringify(version));
}

/** Width and height from a PNG's header. */
function pngSize(bytes) {
  return { width: bytes.readUInt32BE(16), height: bytes.readUInt32BE(20) };
}

// ---- DOM ------------------------------------------------------------------------------------

function camel(prop) { return prop.trim().replace(/-([a-z])/g, (_, c) => c.toUpperCase()); }

class Style {
  set cssText(text) {
    for (const decl of text.split(';')) {
      const i = decl.indexOf(':');
      if (i > 0) this[camel(decl.slice(0, i))] = decl.slice(i + 1).trim();
    }
  }
}

class Element {
  constructor(doc, tag) {
    this.ownerDocument = doc;
    this.tagName = tag.toUpperCase();
    this.children = [];
    this.parentNode = null;
    this.style = new Style();
    this.attributes = {};
    this.id = '';
    this.className = '';
    this.textContent = '';
    this.rect = null;             // { left, top, width, height } as laid out, set by tests
  }
  get classList() {
    const el = this;
    const list = () => el.className.split(/\s+/).filter(Boolean);
    return {
      contains: (c) => list().includes(c),
      add: (c) => { if (!list().includes(c)) el.className = list().concat(c).join(' '); },
      remove: (c) => { el.className = list().filter((x) => x !== c).join(' '); }
    };
  }
  get firstChild() { return this.children[0] || null; }
  get isConnected() {
    let n = this;
    while (n.parentNode) n = n.parentNode;
    return n === this.ownerDocument.documentElement;
  }
  appendChild(child) { return this.insertBefore(child, null); }
  insertBefore(child, ref) {
    child.remove();
    const i = ref ? this.children.indexOf(ref) : -1;
    if (i < 0) this.children.push(child); else this.children.splice(i, 0, child);
    child.parentNode = this;
    return child;
  }
  remove() {
    if (!this.parentNode) return;
    const siblings = this.parentNode.children;
    siblings.splice(siblings.indexOf(this), 1);
    this.parentNode = null;
  }
  setAttribute(k, v) { this.attributes[k] = String(v); if (k === 'id') this.id = String(v); }
  getAttribute(k) { return k in this.attributes ? this.attributes[k] : null; }
  removeAttribute(k) { delete this.attributes[k]; if (k === 'src') this.src = ''; }
  matches(sel) {
    if (sel.startsWith('.')) return this.classList.contains(sel.slice(1));
    if (sel.startsWith('#')) return this.id === sel.slice(1);
    return this.tagName === sel.toUpperCase();
  }
  closest(sel) {
    for (let n = this; n instanceof Element; n = n.parentNode) if (n.matches(sel)) return n;
    return null;
  }
  querySelectorAll(sel) {
    const out = [];
    (function walk(n) { for (const c of n.children) { if (c.matches(sel)) out.push(c); walk(c); } })(this);
    return out;
  }
  querySelector(sel) { return this.querySelectorAll(sel)[0] || null; }
  getBoundingClientRect() {
    const r = this.rect || { left: 0, top: 0, width: 0, height: 0 };
    return { left: r.left, top: r.top, width: r.width, height: r.height, right: r.left + r.width, bottom: r.top + r.height };
  }
  get clientWidth() { return this.rect ? Math.round(this.rect.width) : 0; }
  get clientHeight() { return this.rect ? Math.round(this.rect.height) : 0; }
  get clientLeft() { return 0; }
  get clientTop() { return 0; }
}

class Canvas extends Element {
  constructor(doc) {
    super(doc, 'canvas');
    this._w = 300;
    this._h = 150;
    this.context = null;
    this.resets = 0;              // assignments to width or height (each one blanks a canvas)
  }
  get width() { return this._w; }
  set width(v) { this._w = v; this.resets++; }
  get height() { return this._h; }
  set height(v) { this._h = v; this.resets++; }
  getContext(kind, attrs) {
    const env = this.ownerDocument.env;
    if (env.noContext) return null;
    if (!this.context) {
      this.context = new env.window.CanvasRenderingContext2D(this);
      this.context.attrs = attrs || {};
    }
    return this.context;
  }
}

class Video extends Element {
  constructor(doc) {
    super(doc, 'video');
    this.paused = true;
    this.playbackRate = 1;
    this.loads = 0;
  }
  play() { this.paused = false; return Promise.resolve(); }
  pause() { this.paused = true; }
  load() { this.loads++; }
}

// ---- the 2D context -------------------------------------------------------------------------

const CTX_METHODS = ['fillRect', 'clearRect', 'strokeRect', 'drawImage', 'beginPath', 'closePath', 'moveTo', 'lineTo',
  'arc', 'quadraticCurveTo', 'bezierCurveTo', 'rect', 'fill', 'stroke', 'fillText', 'save', 'restore', 'translate',
  'scale', 'rotate', 'setTransform'];
const CTX_STATE = ['fillStyle', 'strokeStyle', 'globalAlpha', 'globalCompositeOperation', 'lineWidth', 'lineCap',
  'font', 'textAlign', 'textBaseline', 'filter'];

/** A 2D context class whose instances record every call and state change in `log`. */
function contextClass() {
  class Context2D {
    constructor(canvas) {
      this.canvas = canvas;
      this.log = [];
      this.state = { globalCompositeOperation: 'source-over', globalAlpha: 1 };
    }
    createLinearGradient(...args) { return this._gradient('linear', args); }
    createRadialGradient(...args) { return this._gradient('radial', args); }
    _gradient(kind, args) {
      const stops = [];
      this.log.push(['gradient:' + kind, args]);
      return { kind, args, stops, addColorStop: (o, c) => { stops.push([o, c]); this.log.push(['stop', [o, c]]); } };
    }
    measureText(text) { return { width: String(text).length * 8 }; }
  }
  for (const m of CTX_METHODS) {
    Context2D.prototype[m] = function (...args) {
      this.log.push([m, args.map((a) => (a instanceof Canvas ? 'canvas ' + a.width + 'x' + a.height : a))]);
    };
  }
  for (const p of CTX_STATE) {
    Object.defineProperty(Context2D.prototype, p, {
      get() { return this.state[p]; },
      set(v) { this.state[p] = v; this.log.push(['set ' + p, [typeof v === 'object' ? v.kind + ' gradient' : v]]); }
    });
  }
  return Context2D;
}

// ---- the page -------------------------------------------------------------------------------

/**
 * A page with a chart area and `charts` chart containers laid side by side. Options:
 *   charts (1), theme ('dark'), reducedMotion (false), noArea (false), noContext (false)
 */
function makePage(options) {
  // fontLoad: what FontFace.load() does: 'ok' at once, 'hold' until the test settles it, 'fail'.
  const opt = Object.assign({ charts: 1, theme: 'dark', reducedMotion: false, noArea: false, noContext: false,
                              fontLoad: 'ok' }, options);
  const env = { noContext: opt.noContext, reducedMotion: opt.reducedMotion, now: 0, timers: [], nextTimer: 1,
                frames: new Map(), nextFrame: 1, observers: new Set(), lightUpdates: [], revoked: [], urls: 0,
                faces: [], fontLoads: [] };

  const doc = { env, visibilityState: 'visible', listeners: {} };
  const el = (tag) => (tag === 'canvas' ? new Canvas(doc) : tag === 'video' ? new Video(doc) : new Element(doc, tag));
  doc.createElement = el;
  doc.documentElement = el('html');
  doc.documentElement.className = opt.theme === 'dark' ? 'theme-dark' : 'theme-light';
  doc.head = doc.documentElement.appendChild(el('head'));
  doc.body = doc.documentElement.appendChild(el('body'));
  doc.getElementById = (id) => doc.documentElement.querySelector('#' + id);
  doc.querySelector = (sel) => doc.documentElement.querySelector(sel);
  doc.querySelectorAll = (sel) => doc.documentElement.querySelectorAll(sel);
  // The page's font set: what the page added and took away, in order.
  doc.fonts = {
    faces: new Set(), log: [],
    add(face) { this.faces.add(face); this.log.push(['add', face.family]); return this; },
    delete(face) { this.log.push(['delete', face.family]); return this.faces.delete(face); },
    has(face) { return this.faces.has(face); }
  };
  doc.addEventListener = (type, fn) => { (doc.listeners[type] = doc.listeners[type] || new Set()).add(fn); };
  doc.removeEventListener = (type, fn) => { if (doc.listeners[type]) doc.listeners[type].delete(fn); };

  // the toolbar canvas sits outside the chart area
  const top = doc.body.appendChild(el('div'));
  top.className = 'layout__area--top';
  const toolbar = top.appendChild(el('canvas'));

  const charts = [];
  let area = null;
  function buildArea(n) {
    area = el('div');
    area.className = 'layout__area--center';
    area.rect = { left: 52, top: 38, width: 1200, height: 600 };
    for (let i = 0; i < n; i++) addChart();
    doc.body.appendChild(area);
    return area;
  }
  function addChart() {
    const i = charts.length;
    const box = el('div');
    box.className = 'chart-container';
    const border = box.appendChild(el('div'));
    border.className = 'chart-container-border';
    border.computedBorderRadius = '4px';
    const widget = border.appendChild(el('div'));
    widget.className = 'chart-widget';
    const canvas = widget.appendChild(el('canvas'));
    charts.push({ box, canvas });
    env.lightUpdates.push(0);
    area.appendChild(box);
    relayout();
    return i;
  }
  function relayout() {     // side by side, 2 px apart, inside the area
    const w = area.rect.width / charts.length;
    charts.forEach((c, i) => {
      c.box.rect = { left: area.rect.left + i * w + 2, top: area.rect.top + 2, width: w - 4, height: area.rect.height - 4 };
    });
  }
  if (!opt.noArea) buildArea(opt.charts);

  const window = {
    document: doc,
    console,
    atob: (s) => Buffer.from(s, 'base64').toString('latin1'),
    Blob,
    URL: {
      createObjectURL: () => 'blob:fake/' + (++env.urls),
      revokeObjectURL: (u) => { env.revoked.push(u); }
    },
    createImageBitmap: async (blob) => {
      const size = pngSize(Buffer.from(await blob.arrayBuffer()));
      return { width: size.width, height: size.height, closed: false, close() { this.closed = true; } };
    },
    Image: class {
      constructor() { this.naturalWidth = 40; this.naturalHeight = 20; }
      set src(v) { this._src = v; queueMicrotask(() => this.onload && this.onload()); }
      get src() { return this._src; }
    },
    matchMedia: (q) => ({ matches: env.reducedMotion && /reduce/.test(q) }),
    getComputedStyle: (e) => ({ borderRadius: e.computedBorderRadius || '0px' }),
    ResizeObserver: class {
      constructor(cb) { this.cb = cb; this.targets = new Set(); this.pending = new Set(); }
      observe(t) { this.targets.add(t); this.pending.add(t); env.observers.add(this); }
      disconnect() { this.targets.clear(); this.pending.clear(); env.observers.delete(this); }
    },
    setTimeout: (fn, ms) => addTimer(fn, ms, 0),
    setInterval: (fn, ms) => addTimer(fn, ms, ms),
    clearTimeout: (id) => { env.timers = env.timers.filter((t) => t.id !== id); },
    clearInterval: (id) => { env.timers = env.timers.filter((t) => t.id !== id); },
    requestAnimationFrame: (fn) => { const id = env.nextFrame++; env.frames.set(id, fn); return id; },
    cancelAnimationFrame: (id) => { env.frames.delete(id); },
    CanvasRenderingContext2D: contextClass(),
    FontFace: class {
      constructor(family, source) {
        this.family = family;
        this.source = source;
        this.status = 'unloaded';
        env.faces.push(this);
      }
      load() {
        const done = (ok) => { this.status = ok ? 'loaded' : 'error'; };
        if (opt.fontLoad === 'fail') { done(false); return Promise.reject(new Error('not a font')); }
        if (opt.fontLoad === 'ok') { done(true); return Promise.resolve(this); }
        return new Promise((resolve, reject) => {
          env.fontLoads.push({ face: this, settle: (ok) => { done(ok); if (ok) resolve(this); else reject(new Error('not a font')); } });
        });
      }
    },
    TradingViewApi: {
      chartsCount: () => charts.length,
      chart: (i) => {
        if (!charts[i]) throw new Error('no chart ' + i);
        return { _chartWidget: { model: () => ({ m_model: { lightUpdate: () => { env.lightUpdates[i]++; } } }) } };
      }
    }
  };
  window.window = window;
  env.window = window;
  function addTimer(fn, ms, every) {
    const id = env.nextTimer++;
    env.timers.push({ id, fn, at: env.now + (ms || 0), every });
    return id;
  }
  vm.createContext(window);

  const page = {
    window, document: doc, env, toolbar, charts,
    get area() { return area; },
    /** Evaluates a text in the page, as Runtime.evaluate does; answers its completion value. */
    run(source) { return vm.runInContext(source, window); },
    install(version, assets, text) { return page.run(completed(version || 'test-1', assets, text)); },
    get skin() { return window.__vornaSkin; },
    layer() { return doc.getElementById('vorna-backdrop'); },
    /** Lets promises settle and delivers pending size observations (each observer once per target). */
    async settle() {
      for (let round = 0; round < 4; round++) {
        await new Promise((r) => setImmediate(r));
        for (const ob of [...env.observers]) {
          const due = [...ob.pending];
          ob.pending.clear();
          if (due.length) ob.cb(due.map((target) => ({ target })), ob);
        }
      }
      await new Promise((r) => setImmediate(r));
    },
    /** Reports a size change of an element to the observers watching it. */
    resized(target) { for (const ob of env.observers) if (ob.targets.has(target)) ob.pending.add(target); },
    /** Moves the clock on, running due timers in order. */
    advance(ms) {
      const end = env.now + ms;
      for (;;) {
        const due = env.timers.filter((t) => t.at <= end).sort((a, b) => a.at - b.at || a.id - b.id)[0];
        if (!due) break;
        env.now = due.at;
        if (due.every) due.at += due.every; else env.timers = env.timers.filter((t) => t !== due);
        due.fn();
      }
      env.now = end;
    },
    /** One display frame at time `now` (ms): runs the animation callbacks queued before it. */
    frame(now) {
      const due = [...env.frames.values()];
      env.frames.clear();
      for (const fn of due) fn(now);
    },
    setVisibility(state) {
      doc.visibilityState = state;
      for (const fn of [...(doc.listeners.visibilitychange || [])]) fn({ type: 'visibilitychange' });
    },
    setTheme(theme) { doc.documentElement.className = theme === 'dark' ? 'theme-dark' : 'theme-light'; },
    addChart,
    /** TradingView re-renders the chart area: a new element, our layer gone with the old one. */
    rebuildArea() {
      const old = area;
      charts.length = 0;
      buildArea(1);
      old.remove();
    },
    /** A chart repaint as TradingView does it: a fill under 'copy' on the chart's canvas. */
    paintChart(i) {
      const ctx = charts[i].canvas.getContext('2d');
      ctx.log.length = 0;
      ctx.globalCompositeOperation = 'copy';
      ctx.fillRect(0, 0, 10, 10);
      ctx.globalCompositeOperation = 'source-over';
      return ctx.log.filter((c) => c[0] === 'fillRect' || c[0] === 'clearRect').map((c) => c[0]);
    }
  };
  return page;
}

/** The content hash the version line must carry: the template minus its version, plus the art. */
function expectedVersion() {
  const lines = template().split('\n');
  lines[1] = '// v:';
  const h = crypto.createHash('sha256').update(lines.join('\n'));
  for (const [p, bytes] of Object.entries(artFiles())) h.update('\n' + p + '\n').update(bytes);
  return h.digest('hex').slice(0, 12);
}

module.exports = { template, builtTemplate, artFiles, completed, pngSize, makePage, expectedVersion };
