// VORNA backdrop: plays an animated scene, or the user's own picture or video, behind TradingView's charts.
// v:75755c81404b
/*
 * This file is a template. The native side reads the version from the line above, puts the art map
 * and the version in place of the two markers below (the art map: a JSON object from art path to the
 * Base64 text of that PNG; the version: a JSON string) and evaluates the result in every TradingView
 * chart page. Evaluating it installs the control object `window.__vornaSkin` (or keeps the one already
 * there when it has this version) and answers the installed version as a string.
 *
 * The version is the first 12 hex digits of the SHA-256 of this file (its version line cut to "// v:")
 * followed by the path and bytes of each art file in path order, so that a changed script or picture
 * reaches the pages that hold the old one; tests/js/template.test.js names the value when it is stale.
 *
 * window.__vornaSkin
 *   v                       the version of the script that made it
 *   set(look)               shows a scene or the user's media; look = { scene, ink, motion, fps, speed,
 *                           blur, saturate, fit }. Answers the look as normalised, or null when the scene
 *                           is unknown (the backdrop is then turned off)
 *   off()                   removes the backdrop and gives TradingView its own background back
 *   dispose()               off, then forgets the media, the decoded art, the fonts it added and
 *                           the page listeners
 *   mediaId()               the id of the user media held here, or ''
 *   mediaBegin(id, type), mediaChunk(base64), mediaEnd()
 *                           receive user media in pieces; only mediaEnd replaces the media shown
 *   lib                     the catalogue and the pure rules, for tests and the developer console
 * window.__vornaClear       { on }: while on, TradingView's opaque chart fills become clears. The fill
 *                           patch is installed once per page and outlives script versions.
 *
 * Layout of the file: constants; the drawing toolkit; the eight scenes and their catalogue; the scene
 * player; the page side (fill patch, layer, media, control object); installation.
 */
(function (root) {
  'use strict';

  const ASSETS = %ASSETS%;
  const VERSION = %VERSION%;

  // ---- constants ------------------------------------------------------------------------------

  const FPS_CAPS = [20, 30, 60];   // frame-rate caps a look may ask for
  const DEFAULT_FPS = 30;          // the cap when the look asks for another value
  const MAX_W = 1600;              // widest canvas a painted scene draws, in canvas pixels
  const STILL_T = 14;              // scene time (s) of the first frame, and of every still frame
  const MAX_STEP_MS = 250;         // the most one frame advances the scene, so a stall never jumps it
  const FRAME_SLACK_MS = 4;        // a display frame this much early still counts as due
  const RESIZE_SETTLE_MS = 150;    // a size change is taken once the size has been still this long
  const KEEPER_MS = 1000;          // how often the backdrop re-checks the page while a look is set
  const MAX_CHARTS = 16;           // charts repainted when the see-through state changes

  const AREA = '.layout__area--center';
  const LAYER_ID = 'vorna-backdrop';
  const STYLE_ID = 'vorna-backdrop-css';
  const LAYER_STYLE = 'position:absolute;pointer-events:none;overflow:hidden;z-index:0;margin:0;padding:0;background:#000';
  const CANVAS_STYLE = 'position:absolute;inset:0;width:100%;height:100%;display:block';
  const TINT_STYLE = 'position:absolute;inset:0';
  const SEE_THROUGH_CSS = AREA + ' .chart-container-border, ' + AREA + ' .chart-container, ' + AREA +
    ' .chart-widget { background: transparent !important; }';

  const TAU = Math.PI * 2;
  const noop = function () {};

  // ---- drawing toolkit ------------------------------------------------------------------------

  /** Mulberry32: a seeded generator of numbers in [0, 1) from a 32-bit state. */
  function mulberry32(seed) {
    let a = seed >>> 0;
    return function () {
      a = (a + 0x6D2B79F5) >>> 0;
      let t = Math.imul(a ^ (a >>> 15), a | 1);
      t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
      return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
    };
  }

  /** Integer hash: two rounds of xor-shift and multiply, unsigned 32-bit result. */
  function hash32(x) {
    x = Math.imul((x ^ (x >>> 16)), 0x45d9f3b);
    x = Math.imul((x ^ (x >>> 16)), 0x45d9f3b);
    return (x ^ (x >>> 16)) >>> 0;
  }

  /** A standard normal number by the Box–Muller transform (a zero draw counts as 1e-9). */
  function gauss(rnd) {
    const u = rnd() || 1e-9;
    const v = rnd();
    return Math.sqrt(-2 * Math.log(u)) * Math.cos(TAU * v);
  }

  function clamp(v, lo, hi) { return v < lo ? lo : v > hi ? hi : v; }

  function rgba(c, a) { return 'rgba(' + c[0] + ',' + c[1] + ',' + c[2] + ',' + a + ')'; }

  /** Particle scale: canvas area relative to 1600 x 900, kept within 0.25..2. */
  function areaOf(w, h) { return clamp(w * h / (1600 * 900), 0.25, 2); }

  /** An offscreen canvas of at least 1 x 1, painted once by paint(ctx, w, h). */
  function layer(w, h, paint) {
    const c = document.createElement('canvas');
    c.width = Math.max(1, Math.round(w));
    c.height = Math.max(1, Math.round(h));
    if (paint) paint(c.getContext('2d'), c.width, c.height);
    return c;
  }

  /** A soft round light: a 2r square, the colour opaque at the centre, 0.45 at a quarter, clear at the edge. */
  function glow(colour, r) {
    r = r || 32;
    return layer(2 * r, 2 * r, function (c) {
      const g = c.createRadialGradient(r, r, 0, r, r, r);
      g.addColorStop(0, rgba(colour, 1));
      g.addColorStop(0.25, rgba(colour, 0.45));
      g.addColorStop(1, rgba(colour, 0));
      c.fillStyle = g;
      c.fillRect(0, 0, 2 * r, 2 * r);
    });
  }

  /** A vertical gradient through [position, colour] stops over the whole canvas. */
  function sky(ctx, w, h, stops) {
    const g = ctx.createLinearGradient(0, 0, 0, h);
    stops.forEach(function (s) { g.addColorStop(s[0], s[1]); });
    ctx.fillStyle = g;
    ctx.fillRect(0, 0, w, h);
  }

  /** A filled circle (never thinner than 0.35 px, so far stars do not vanish). */
  function dot(ctx, x, y, r) {
    ctx.beginPath();
    ctx.arc(x, y, Math.max(0.35, r), 0, TAU);
    ctx.fill();
  }

  /**
   * A silhouette from the bottom up to base + amp * (three sines of random phase), sampled every
   * max(1, w / 240) px. Answers the crest line y(x), so later paint can follow it.
   */
  function ridge(ctx, w, h, base, amp, rnd, colour) {
    const p1 = rnd() * TAU, p2 = rnd() * TAU, p3 = rnd() * TAU;
    function line(x) {
      const k = x / w;
      return base + amp * (0.55 * Math.sin(5.3 * k + p1) + 0.3 * Math.sin(11.7 * k + p2) + 0.15 * Math.sin(27 * k + p3));
    }
    const step = Math.max(1, w / 240);
    ctx.beginPath();
    ctx.moveTo(0, h);
    for (let x = 0; x < w; x += step) ctx.lineTo(x, line(x));
    ctx.lineTo(w, line(w));
    ctx.lineTo(w, h);
    ctx.closePath();
    ctx.fillStyle = colour;
    ctx.fill();
    return line;
  }

  /**
   * Side-scrolling layers: each image moves left at its own speed (art px per second of scene time),
   * repeated across the canvas and standing on its bottom edge.
   */
  function parallax(ctx, images, speeds, t, w, h) {
    for (let i = 0; i < images.length; i++) {
      const img = images[i], iw = img.width;
      const offset = Math.floor((t * speeds[i]) % iw);
      for (let x = -offset; x < w; x += iw) ctx.drawImage(img, x, h - img.height);
    }
  }

  // ---- the painted scenes ---------------------------------------------------------------------
  // A setup (w, h, images) runs once per canvas size and answers draw(ctx, t), which paints one frame
  // at scene time t (seconds). Sizes are in units of u = h / 1000; particle counts scale with area.

  /** Comet Night: a starry band across a violet night, a comet passing every 140 s, meteors. */
  function cometNight(w, h) {
    const rnd = mulberry32(11), u = h / 1000, area = areaOf(w, h), sq = Math.sqrt(area);
    // the star band runs from low on the left to high on the right
    const bx = -0.1 * w, by = 0.78 * h, bdx = 1.2 * w, bdy = -0.76 * h;
    const blen = Math.hypot(bdx, bdy), nx = -bdy / blen, ny = bdx / blen;
    const cool = glow([126, 118, 230], 64), warm = glow([230, 140, 210], 64);
    const lamp = glow([255, 190, 120], 16), head = glow([200, 225, 255], 48);
    const starTint = [[255, 255, 255], [210, 225, 255], [255, 236, 214], [196, 186, 255]];

    const still = layer(w, h, function (c) {
      sky(c, w, h, [[0, '#04061a'], [0.4, '#0c1240'], [0.68, '#24205a'], [0.82, '#4a2f68'], [0.96, '#6e3f66']]);
      c.globalCompositeOperation = 'lighter';
      for (let i = 0; i < 46; i++) {                       // the band's glow: faint overlapping lights
        const k = (i + rnd()) / 46, off = gauss(rnd) * 45 * u, r = (110 + 150 * rnd()) * u;
        const x = bx + bdx * k + nx * off, y = by + bdy * k + ny * off;
        c.globalAlpha = 0.05 + 0.06 * rnd();
        c.drawImage(rnd() < 0.3 ? warm : cool, x - r, y - r, 2 * r, 2 * r);
      }
      c.globalCompositeOperation = 'source-over';
      const banded = Math.round(2600 * area);
      for (let i = 0; i < banded; i++) {                   // stars crowding along the band
        const k = rnd(), off = gauss(rnd) * 60 * u;
        c.globalAlpha = 0.15 + 0.75 * rnd() * rnd();
        c.fillStyle = rgba(starTint[Math.floor(rnd() * 4)], 1);
        dot(c, bx + bdx * k + nx * off, by + bdy * k + ny * off, (0.35 + 1.1 * Math.pow(rnd(), 4)) * Math.max(1, u));
      }
      const scattered = Math.round(520 * area);
      for (let i = 0; i < scattered; i++) {                // and everywhere above the hills
        c.globalAlpha = 0.3 + 0.7 * rnd() * rnd();
        c.fillStyle = rgba(starTint[Math.floor(rnd() * 4)], 1);
        dot(c, rnd() * w, rnd() * 0.8 * h, (0.4 + 1.3 * Math.pow(rnd(), 5)) * Math.max(1, u));
      }
      c.globalAlpha = 1;
      const far = ridge(c, w, h, 0.8 * h, 34 * u, rnd, '#1b1736');
      const lights = Math.round(70 * sq);
      for (let i = 0; i < lights; i++) {                   // a village on the far slope, right half
        const x = w * (0.5 + 0.5 * rnd()), y = far(x) + (8 + 46 * Math.pow(rnd(), 1.5)) * u;
        const r = (5 + 6 * rnd()) * u;
        c.globalCompositeOperation = 'lighter';
        c.globalAlpha = 0.35 + 0.4 * rnd();
        c.drawImage(lamp, x - r, y - r, 2 * r, 2 * r);
        c.globalCompositeOperation = 'source-over';
        c.globalAlpha = 1;
        c.fillStyle = rnd() < 0.7 ? '#ffcf86' : '#ffe9c4';
        dot(c, x, y, 1.1 * Math.max(1, u));
      }
      ridge(c, w, h, 0.9 * h, 22 * u, rnd, '#0b0a19');
    });

    const twinkles = [];
    const count = Math.round(90 * sq);
    for (let i = 0; i < count; i++) {
      twinkles.push({ x: rnd() * w, y: rnd() * 0.74 * h, f: 0.6 + 1.6 * rnd(), p: rnd() * TAU,
                      r: (0.8 + 0.9 * rnd()) * Math.max(1, u) });
    }

    return function draw(ctx, t) {
      ctx.globalCompositeOperation = 'source-over';
      ctx.globalAlpha = 1;
      ctx.drawImage(still, 0, 0);
      ctx.fillStyle = '#f4f6ff';
      for (const s of twinkles) {
        const b = 0.5 + 0.5 * Math.sin(s.f * t + s.p);
        ctx.globalAlpha = 0.35 + 0.65 * b * b;
        dot(ctx, s.x, s.y, s.r);
      }
      ctx.globalAlpha = 1;
      ctx.globalCompositeOperation = 'lighter';
      // the comet: crosses from right to left once every 140 s, its tails pointing back up its path
      const k = ((t + 50) % 140) / 140;
      const hx = w * (1.15 - 1.3 * k), hy = h * (0.1 + 0.22 * k);
      const back = Math.atan2(-0.22 * h, 1.3 * w);
      tail(ctx, hx, hy, back, 0.32 * w, 28 * u, [140, 190, 255], 0.45);
      tail(ctx, hx, hy, back, 0.26 * w, 7 * u, [210, 232, 255], 0.55);
      tail(ctx, hx, hy, back + 0.09, 0.24 * w, 20 * u, [255, 140, 200], 0.34);
      const hr = 34 * u;
      ctx.drawImage(head, hx - hr, hy - hr, 2 * hr, 2 * hr);
      ctx.fillStyle = '#ffffff';
      dot(ctx, hx, hy, 2.4 * u);
      // meteors: one 7 s slot at a time, each slot drawing its own fate from its own generator
      const slot = Math.floor(t / 7), m = mulberry32(slot * 7919 + 3);
      if (m() <= 0.66) {
        const start = m() * 5, age = t - slot * 7 - start;
        const x0 = w * (0.2 + 0.75 * m()), y0 = h * (0.04 + 0.3 * m());
        const ang = Math.PI * (0.68 + 0.14 * m()), len = (260 + 260 * m()) * u;
        if (age >= 0 && age < 0.9) {
          const p = age / 0.9, fade = 1 - p;
          const ex = x0 + Math.cos(ang) * len * p, ey = y0 + Math.sin(ang) * len * p;
          const sx = ex - Math.cos(ang) * len * 0.35, sy = ey - Math.sin(ang) * len * 0.35;
          const g = ctx.createLinearGradient(sx, sy, ex, ey);
          g.addColorStop(0, 'rgba(255,255,255,0)');
          g.addColorStop(1, rgba([255, 255, 255], 0.9 * fade));
          ctx.strokeStyle = g;
          ctx.lineWidth = 1.8 * Math.max(1, u);
          ctx.lineCap = 'round';
          ctx.beginPath();
          ctx.moveTo(sx, sy);
          ctx.lineTo(ex, ey);
          ctx.stroke();
        }
      }
      ctx.globalCompositeOperation = 'source-over';
    };
  }

  /** A comet's tail: a wedge from the head, len long and 2 * half wide at its end, fading out. */
  function tail(ctx, x, y, ang, len, half, colour, alpha) {
    const ex = x + Math.cos(ang) * len, ey = y + Math.sin(ang) * len;
    const px = -Math.sin(ang) * half, py = Math.cos(ang) * half;
    const g = ctx.createLinearGradient(x, y, ex, ey);
    g.addColorStop(0, rgba(colour, alpha));
    g.addColorStop(0.35, rgba(colour, alpha * 0.4));
    g.addColorStop(1, rgba(colour, 0));
    ctx.fillStyle = g;
    ctx.beginPath();
    ctx.moveTo(x, y);
    ctx.lineTo(ex + px, ey + py);
    ctx.lineTo(ex - px, ey - py);
    ctx.closePath();
    ctx.fill();
  }

  /** Rain on Glass: a city blurred behind a wet window, rain streaking past, drops on the pane. */
  function rainOnGlass(w, h) {
    const rnd = mulberry32(23), u = h / 1000, area = areaOf(w, h), sq = Math.sqrt(area);
    const pad = 30 * u;
    const colours = [[255, 176, 84], [255, 86, 72], [236, 242, 255], [88, 206, 226], [226, 112, 206]];
    const bokeh = colours.map(function (c) { return glow(c, 48); });
    const city = layer(w + 2 * pad, h, function (c, lw) {
      sky(c, lw, h, [[0, '#05080f'], [0.45, '#0b1424'], [0.75, '#13213a'], [1, '#1a2a45']]);
      c.globalCompositeOperation = 'lighter';
      const lights = Math.round(80 * sq);
      for (let i = 0; i < lights; i++) {
        const x = rnd() * lw, y = h * (0.32 + 0.64 * Math.pow(rnd(), 0.7));
        const r = (26 + 70 * rnd()) * u;
        c.globalAlpha = 0.22 + 0.5 * rnd();
        c.drawImage(bokeh[Math.floor(rnd() * 5)], x - r, y - r, 2 * r, 2 * r);
      }
    });
    const streaks = [], count = Math.round(240 * area);
    for (let i = 0; i < count; i++) {
      streaks.push({ band: i % 3, x: -0.12 * h + rnd() * (w + 0.12 * h), y: rnd(), v: 0.9 + 0.8 * rnd(),
                     len: (24 + 50 * rnd()) * u });
    }
    const bandAlpha = [0.07, 0.13, 0.24], bandWidth = [0.9, 1.2, 1.7];
    const drops = [], dropCount = Math.round(46 * sq);
    for (let i = 0; i < dropCount; i++) {
      drops.push({ x: rnd() * w, y: rnd() * h, r: (3 + 8 * rnd() * rnd()) * Math.max(1, u),
                   slide: rnd() >= 0.6, v: (10 + 30 * rnd()) * u });
    }

    return function draw(ctx, t) {
      ctx.globalAlpha = 1;
      ctx.drawImage(city, Math.round(-pad + Math.sin(0.05 * t) * pad), 0);   // whole pixels: no resampling
      ctx.lineCap = 'round';
      for (let b = 0; b < 3; b++) {                         // three bands, nearer ones brighter
        ctx.strokeStyle = rgba([200, 216, 238], bandAlpha[b]);
        ctx.lineWidth = bandWidth[b] * Math.max(1, u);
        ctx.beginPath();
        for (const s of streaks) {
          if (s.band !== b) continue;
          const span = h + s.len;
          const y = ((s.y * span + t * s.v * h) % span) - s.len;
          const x = s.x + 0.12 * y;
          ctx.moveTo(x, y);
          ctx.lineTo(x + 0.12 * s.len, y + s.len);
        }
        ctx.stroke();
      }
      for (const d of drops) {
        let y = d.y;
        if (d.slide) {
          const span = h + 4 * d.r;
          y = ((d.y + t * d.v) % span) - 2 * d.r;
          ctx.strokeStyle = 'rgba(170,190,220,0.10)';    // the wet trail it leaves
          ctx.lineWidth = d.r * 0.6;
          ctx.beginPath();
          ctx.moveTo(d.x, y - 8 * d.r);
          ctx.lineTo(d.x, y);
          ctx.stroke();
        }
        ctx.fillStyle = 'rgba(150,172,206,0.20)';
        dot(ctx, d.x, y, d.r);
        ctx.fillStyle = 'rgba(10,16,30,0.35)';
        dot(ctx, d.x + d.r * 0.2, y + d.r * 0.35, d.r * 0.55);
        ctx.fillStyle = 'rgba(240,246,255,0.75)';
        dot(ctx, d.x - d.r * 0.35, y - d.r * 0.4, d.r * 0.22);
      }
    };
  }

  /** Firefly Field: moonlit hills, trees on the middle ridge, fireflies blinking over tall grass. */
  function fireflyField(w, h) {
    const rnd = mulberry32(31), u = h / 1000, area = areaOf(w, h), sq = Math.sqrt(area);
    const moonGlow = glow([214, 226, 255], 64), fly = glow([214, 255, 120], 32);
    const land = layer(w, h, function (c) {
      sky(c, w, h, [[0, '#03060f'], [0.35, '#0a1424'], [0.62, '#142a3a'], [0.75, '#1d3a46']]);
      const stars = Math.round(420 * area);
      c.fillStyle = '#e8f0ff';
      for (let i = 0; i < stars; i++) {
        c.globalAlpha = 0.2 + 0.7 * rnd() * rnd();
        dot(c, rnd() * w, rnd() * 0.55 * h, (0.35 + 0.9 * Math.pow(rnd(), 4)) * Math.max(1, u));
      }
      // the moon with its halo
      const mx = 0.8 * w, my = 0.17 * h, mr = 36 * u, hr = 260 * u;
      c.globalCompositeOperation = 'lighter';
      c.globalAlpha = 0.28;
      c.drawImage(moonGlow, mx - hr, my - hr, 2 * hr, 2 * hr);
      c.globalAlpha = 0.5;
      c.drawImage(moonGlow, mx - hr * 0.35, my - hr * 0.35, hr * 0.7, hr * 0.7);
      c.globalCompositeOperation = 'source-over';
      c.globalAlpha = 1;
      c.fillStyle = '#f3f1e0';
      dot(c, mx, my, mr);
      c.fillStyle = 'rgba(190,186,170,0.35)';
      dot(c, mx - 10 * u, my - 8 * u, 10 * u);
      dot(c, mx + 12 * u, my + 9 * u, 7 * u);
      dot(c, mx - 4 * u, my + 16 * u, 5 * u);
      // three ridges; tree clumps stand on the middle one
      ridge(c, w, h, 0.6 * h, 46 * u, rnd, '#10222e');
      const mid = ridge(c, w, h, 0.71 * h, 34 * u, rnd, '#0a1820');
      c.fillStyle = '#0a1820';
      for (let i = 0; i < 9; i++) {
        const x = w * (i + 0.2 + 0.6 * rnd()) / 9, base = mid(x);
        const puffs = 5 + Math.floor(4 * rnd()), spread = (24 + 30 * rnd()) * u, tall = (40 + 60 * rnd()) * u;
        c.fillRect(x - 2 * u, base - tall * 0.5, 4 * u, tall * 0.5 + 4 * u);
        for (let k = 0; k < puffs; k++) {
          const px = x + (rnd() - 0.5) * 2 * spread, py = base - tall * (0.45 + 0.55 * rnd());
          dot(c, px, py, (14 + 18 * rnd()) * u);
        }
      }
      ridge(c, w, h, 0.83 * h, 20 * u, rnd, '#050f14');
    });
    const grass = layer(w, h, function (c) {
      const blades = Math.round(700 * sq);
      c.lineCap = 'round';
      for (let i = 0; i < blades; i++) {
        const x = rnd() * w, base = h + 4 * u - rnd() * 0.05 * h;
        const tall = (40 + 150 * Math.pow(rnd(), 1.6)) * u, lean = (rnd() - 0.5) * tall * 0.7;
        c.strokeStyle = rnd() < 0.5 ? '#030a0b' : '#06130f';
        c.lineWidth = (1.4 + 2.2 * rnd()) * Math.max(0.6, u);
        c.beginPath();
        c.moveTo(x, base);
        c.quadraticCurveTo(x + lean * 0.2, base - tall * 0.6, x + lean, base - tall);
        c.stroke();
      }
    });
    const flies = [], count = Math.round(64 * sq);
    for (let i = 0; i < count; i++) {
      flies.push({ x: rnd() * w, y: h * (0.5 + 0.46 * rnd()), ax: (20 + 70 * rnd()) * u, ay: (10 + 40 * rnd()) * u,
                   fx: 0.03 + 0.09 * rnd(), fy: 0.04 + 0.1 * rnd(), px: rnd() * TAU, py: rnd() * TAU,
                   period: 2.5 + 3 * rnd(), phase: rnd(), r: (16 + 20 * rnd()) * u });
    }

    return function draw(ctx, t) {
      ctx.globalAlpha = 1;
      ctx.drawImage(land, 0, 0);
      ctx.globalCompositeOperation = 'lighter';
      for (const f of flies) {
        const s = Math.sin(TAU * (t / f.period + f.phase));
        const b = s > 0 ? s * s * s : 0;
        if (b < 0.01) continue;
        const x = f.x + f.ax * Math.sin(TAU * f.fx * t + f.px) + 0.4 * f.ax * Math.sin(TAU * 2.3 * f.fx * t + f.py);
        const y = f.y + f.ay * Math.sin(TAU * f.fy * t + f.py);
        ctx.globalAlpha = b;
        ctx.drawImage(fly, x - f.r, y - f.r, 2 * f.r, 2 * f.r);
      }
      ctx.globalCompositeOperation = 'source-over';
      ctx.globalAlpha = 1;
      ctx.drawImage(grass, 0, 0);
    };
  }

  /** Kana Rain: columns of glyphs falling at their own pace, a bright head and a fading trail. */
  const KANA_GLYPHS = 'アイウエオカキクケコサシスセソタチツテトナニヌネノハヒフヘホマミムメモヤユヨラリルレロワヲン0123456789';
  // Exactly the glyphs above, cut from Noto Sans CJK JP (SIL Open Font License 1.1; see
  // ui/backdrops/CREDITS.txt) as WOFF2 in Base64. The build puts it in (scripts/kana-font), since a
  // chart page on a machine without a Japanese font would draw empty boxes; a copy of this file that
  // did not go through the build carries '' and draws with the page's own fonts.
  const KANA_FONT = /*kana-font*/'';
  const KANA_FAMILY = 'VORNA Kana';
  const KANA_FONTS = '"' + KANA_FAMILY + '", "Yu Gothic UI", "Yu Gothic", "Hiragino Sans", Meiryo, "MS Gothic", sans-serif';

  function kanaRain(w, h) {
    const g = Math.max(6, Math.round(h / 40));
    const glyphs = Array.from(KANA_GLYPHS);
    const cols = Math.ceil(w / g), rows = Math.ceil(h / g);
    // every glyph pre-rendered once: trail green in the first row of the atlas, the head in the second
    const atlas = layer(glyphs.length * g, 2 * g, function (c) {
      c.font = Math.round(0.9 * g) + 'px ' + KANA_FONTS;
      c.textAlign = 'center';
      c.textBaseline = 'middle';
      glyphs.forEach(function (ch, i) {
        c.fillStyle = '#3dff7a';
        c.fillText(ch, i * g + g / 2, g / 2);
        c.fillStyle = '#eafff0';
        c.fillText(ch, i * g + g / 2, g + g / 2);
      });
    });
    const back = layer(w, h, function (c) {
      sky(c, w, h, [[0, '#000302'], [1, '#021108']]);
    });
    const rnd = mulberry32(43), columns = [];
    for (let i = 0; i < cols; i++) {
      columns.push({ seed: Math.floor(rnd() * 4294967296) >>> 0, speed: 3 + 8 * rnd(), offset: rnd() * rows,
                     length: 6 + Math.floor(13 * rnd()), gap: Math.floor(30 * rnd()) });
    }

    return function draw(ctx, t) {
      ctx.globalAlpha = 1;
      ctx.drawImage(back, 0, 0);
      for (let i = 0; i < cols; i++) {
        const c = columns[i];
        const lead = Math.floor((t * c.speed + c.offset) % (rows + c.length + c.gap));
        for (let k = 0; k < c.length; k++) {
          const row = lead - k;
          if (row < 0 || row >= rows) continue;
          const pick = hash32((c.seed + Math.imul(row, 131) + Math.floor(1.5 * t + 0.37 * row)) >>> 0) % glyphs.length;
          ctx.globalAlpha = k === 0 ? 0.85 : 0.55 * Math.pow(1 - k / c.length, 1.6);
          ctx.drawImage(atlas, pick * g, k === 0 ? g : 0, g, g, i * g, row * g, g, g);
        }
      }
      ctx.globalAlpha = 1;
    };
  }

  // ---- the pixel-art scenes -------------------------------------------------------------------

  /** Sakura River: a 24-frame loop, five frames a second of scene time. */
  function sakuraRiver(w, h, images) {
    const sheet = images[0];
    return function draw(ctx, t) {
      const n = ((Math.floor(5 * t) % 24) + 24) % 24;
      ctx.drawImage(sheet, 0, n * 128, 256, 128, 0, 0, 256, 128);
    };
  }

  function parallaxScene(speeds) {
    return function setup(w, h, images) {
      return function draw(ctx, t) { parallax(ctx, images, speeds, t, w, h); };
    };
  }

  // ---- the catalogue --------------------------------------------------------------------------
  // fps: the scene's own frame rate. art: the fixed canvas size of a pixel-art scene (no w: the width
  // follows the displayed aspect). tone, dark and credit travel with the entry for the terminal's
  // sake; the player does not read them.

  const CREDIT = 'Pixel art by the VORNA project, dedicated to the public domain (CC0)';

  function artScene(id, name, fps, art, folder, layers, speeds, tone) {
    return {
      id: id, name: name, fps: fps, art: art,
      images: layers.map(function (l) { return '/backdrops/' + folder + l + '.png'; }),
      speeds: speeds, tone: tone, credit: CREDIT,
      setup: speeds ? parallaxScene(speeds) : sakuraRiver
    };
  }

  function paintedScene(id, name, fps, tone, setup) {
    return { id: id, name: name, fps: fps, art: null, images: [], font: null, tone: tone, setup: setup };
  }

  const SCENES = [
    Object.assign(artScene('sakura-river', 'Sakura River', 5, { w: 256, h: 128 }, '', ['sakura-river'], null,
                           [0.599, 0.963]), { dark: true }),
    artScene('neon-district', 'Neon District', 12, { h: 224 }, 'neon-district/', ['sky', 'far', 'near'],
             [0, 2, 6], [0.035, 0.219]),
    artScene('night-line', 'Night Line', 12, { h: 144 }, 'night-line/',
             ['sky', 'far', 'cars-far', 'mid', 'close', 'cars-close'], [0, 1, 5, 2, 4, 11], [0.039, 0.605]),
    artScene('dusk-peaks', 'Dusk Peaks', 12, { h: 160 }, 'dusk-peaks/', ['sky', 'far', 'mountains', 'trees', 'front'],
             [0, 1, 2, 4, 7], [0.046, 0.494]),
    paintedScene('comet', 'Comet Night', 30, [0.03, 0.225], cometNight),
    paintedScene('rain', 'Rain on Glass', 30, [0.036, 0.106], rainOnGlass),
    paintedScene('fireflies', 'Firefly Field', 20, [0.036, 0.121], fireflyField),
    Object.assign(paintedScene('kana', 'Kana Rain', 15, [0.019, 0.052], kanaRain),
                  { glyphs: KANA_GLYPHS, font: { family: KANA_FAMILY, data: KANA_FONT } })
  ];
  const SCENE_BY_ID = new Map(SCENES.map(function (s) { return [s.id, s]; }));

  // ---- the scene player -----------------------------------------------------------------------

  /**
   * Frames per second for a scene: pixel-art scenes speed up with the speed factor; painted scenes
   * double their rate when the cap is 60. Never above the cap.
   */
  function frameRate(scene, cap, speed) {
    if (scene.art) return Math.min(cap, scene.fps * Math.max(1, speed));
    return Math.min(cap, cap === 60 ? scene.fps * 2 : scene.fps);
  }

  /** The canvas size a scene draws at for a displayed size cw x ch, or null while either is 0. */
  function canvasSize(scene, cw, ch) {
    if (!(cw > 0) || !(ch > 0)) return null;
    if (scene.art) return { w: scene.art.w || Math.ceil(scene.art.h * cw / ch), h: scene.art.h };
    const k = Math.min(1, (scene.maxW || MAX_W) / cw);
    return { w: Math.max(1, Math.round(cw * k)), h: Math.max(1, Math.round(ch * k)) };
  }

  /**
   * Scene time. It starts at STILL_T; frame(now) answers whether a frame is due at now (ms) and, if so,
   * advances the time by the elapsed real time (at most MAX_STEP_MS) times the speed. The first frame
   * after a start or a restart() advances nothing, so a page that was hidden resumes where it was.
   */
  function sceneClock(fps, speed) {
    let t = STILL_T, last = null;
    return {
      get t() { return t; },
      restart: function () { last = null; },
      frame: function (now) {
        if (last !== null && now - last < 1000 / fps - FRAME_SLACK_MS) return false;
        if (last !== null) t += Math.min(now - last, MAX_STEP_MS) / 1000 * speed;
        last = now;
        return true;
      }
    };
  }

  /**
   * Plays a scene on a canvas. loadArt(path) answers a promise of a drawable image. opts: fps (the cap),
   * speed, and loadFont(font), a promise settled once the scene's font (if it has one) can be drawn
   * with. Nothing is drawn before the art and the font are in. Answers the function that stops it.
   * Without animate, the scene shows one frame at STILL_T, drawn again only when the canvas changes size.
   */
  function play(canvas, scene, animate, loadArt, opts) {
    const ctx = canvas.getContext('2d', { alpha: false });
    if (!ctx) return noop;
    opts = opts || {};
    const cap = FPS_CAPS.indexOf(opts.fps) >= 0 ? opts.fps : DEFAULT_FPS;
    const speed = Number.isFinite(opts.speed) ? opts.speed : 1;
    const clock = sceneClock(frameRate(scene, cap, speed), speed);
    let stopped = false, raf = 0, resizeTimer = 0, observer = null;
    let images = null, size = null, draw = null;

    function resize() {
      resizeTimer = 0;
      const s = canvasSize(scene, canvas.clientWidth, canvas.clientHeight);
      if (!s || (draw && s.w === size.w && s.h === size.h)) return;
      size = s;
      canvas.width = s.w;
      canvas.height = s.h;
      draw = scene.setup(s.w, s.h, images);
      draw(ctx, clock.t);
    }
    function onResize() {
      if (stopped) return;
      if (!draw) { resize(); return; }                     // the first size is taken at once
      clearTimeout(resizeTimer);
      resizeTimer = setTimeout(resize, RESIZE_SETTLE_MS);
    }
    function loop(now) {
      raf = requestAnimationFrame(loop);
      if (draw && clock.frame(now)) draw(ctx, clock.t);
    }
    function onVisibility() {
      if (raf) cancelAnimationFrame(raf);
      raf = 0;
      clock.restart();
      if (document.visibilityState === 'visible') raf = requestAnimationFrame(loop);
    }

    const font = scene.font && opts.loadFont ? opts.loadFont(scene.font) : null;
    Promise.all([Promise.all(scene.images.map(loadArt)), font]).then(function (loaded) {
      if (stopped) return;
      images = loaded[0];
      observer = new ResizeObserver(onResize);
      observer.observe(canvas);
      if (animate) {
        document.addEventListener('visibilitychange', onVisibility);
        if (document.visibilityState === 'visible') raf = requestAnimationFrame(loop);
      }
    }, noop);                                              // art that does not load leaves the canvas black

    return function stop() {
      stopped = true;
      if (raf) cancelAnimationFrame(raf);
      raf = 0;
      clearTimeout(resizeTimer);
      if (observer) observer.disconnect();
      document.removeEventListener('visibilitychange', onVisibility);
    };
  }

  /** A still picture drawn once on the canvas at its displayed size, scaled to cover it and centred. */
  function stillPicture(url) {
    return {
      id: 'user', art: null, fps: 1, maxW: Infinity, images: [url],
      setup: function (w, h, images) {
        const img = images[0];
        return function draw(ctx) {
          const iw = img.naturalWidth || img.width, ih = img.naturalHeight || img.height;
          const k = Math.max(w / iw, h / ih);
          ctx.fillStyle = '#000';
          ctx.fillRect(0, 0, w, h);
          ctx.drawImage(img, (w - iw * k) / 2, (h - ih * k) / 2, iw * k, ih * k);
        };
      }
    };
  }

  function loadPicture(url) {
    return new Promise(function (resolve, reject) {
      const img = new Image();
      img.onload = function () { resolve(img); };
      img.onerror = function () { reject(new Error('the picture does not load')); };
      img.src = url;
    });
  }

  // ---- looks ----------------------------------------------------------------------------------

  function isNumber(v) { return typeof v === 'number' && !Number.isNaN(v); }

  /** A look with every member in range: what set() stores. */
  function normalise(look) {
    const o = look !== null && typeof look === 'object' ? look : {};
    return {
      scene: typeof o.scene === 'string' ? o.scene : '',
      ink: clamp(isNumber(o.ink) ? o.ink : 0, 0, 1),
      motion: o.motion === 'on' || o.motion === 'off' ? o.motion : '',
      fps: FPS_CAPS.indexOf(o.fps) >= 0 ? o.fps : DEFAULT_FPS,
      speed: clamp(Number.isFinite(o.speed) ? o.speed : 1, 0.25, 2),
      blur: clamp(isNumber(o.blur) ? o.blur : 0, 0, 24),
      saturate: clamp(Number.isFinite(o.saturate) ? o.saturate : 1, 0, 2),
      fit: o.fit === 'contain' || o.fit === 'fill' ? o.fit : 'cover'
    };
  }

  /** What is playing: a change of this key restarts the scene or rebuilds the media element. */
  function playingKey(look, animate, mediaId) {
    return look.scene === 'user' ? ['user', mediaId || '', animate, look.fit].join('|')
                                 : [look.scene, animate, look.fps, look.speed].join('|');
  }

  function filterText(look) {
    const parts = [];
    if (look.blur > 0) parts.push('blur(' + look.blur + 'px)');
    if (look.saturate !== 1) parts.push('saturate(' + look.saturate + ')');
    return parts.join(' ');
  }

  /** A blurred picture is enlarged a little so its soft edge stays outside the layer. */
  function transformText(look) { return look.blur > 0 ? 'scale(' + (1 + look.blur / 200) + ')' : ''; }

  function tintText(ink, dark) { return (dark ? 'rgba(15, 15, 15, ' : 'rgba(255, 255, 255, ') + ink + ')'; }

  function mayMove(type) { return /gif|webp|png|avif/i.test(type); }

  // ---- the page side --------------------------------------------------------------------------

  /**
   * Makes TradingView's chart fills see-through: a fillRect under the 'copy' operation on a canvas in
   * the chart area becomes a clearRect while the state is on. Installed once per page; later versions
   * find the state object and reuse it.
   */
  function patchFillRect() {
    const state = { on: false };
    const Ctx = root.CanvasRenderingContext2D;
    if (Ctx && Ctx.prototype) {
      const fillRect = Ctx.prototype.fillRect;
      Ctx.prototype.fillRect = function (x, y, w, h) {
        if (state.on && this.globalCompositeOperation === 'copy') {
          const el = this.canvas;
          if (el && typeof el.closest === 'function' && el.closest(AREA)) return this.clearRect(x, y, w, h);
        }
        return fillRect.apply(this, arguments);
      };
    }
    root.__vornaClear = state;
    return state;
  }

  function decodeBase64(text) {
    const bin = atob(text);
    const bytes = new Uint8Array(bin.length);
    for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
    return bytes;
  }

  function createBackdrop() {
    const clearState = root.__vornaClear || patchFillRect();
    let cfg = null;              // the look, normalised; null while off
    let layerEl = null, canvas = null, tint = null, own = null, styleEl = null;
    let areaObserver = null, stopScene = noop, playing = '', keeper = 0, animating = false;
    let media = null;            // { id, type, url, blob }
    let incoming = null;         // { id, type, parts }
    let art = new Map();         // art path -> promise of an ImageBitmap
    let faces = new Map();       // font family -> promise of its FontFace in the page (null: none)
    const written = new WeakMap();

    /** Writes a style property only when it changes, so the keeper costs nothing when idle. */
    function put(el, prop, value) {
      let w = written.get(el);
      if (!w) written.set(el, w = {});
      if (w[prop] === value) return;
      w[prop] = value;
      el.style[prop] = value;
    }

    function repaintCharts() {
      const api = root.TradingViewApi;
      let n = 0;
      try { n = Math.min(api.chartsCount(), MAX_CHARTS); } catch (e) { return; }
      for (let i = 0; i < n; i++) {
        try { api.chart(i)._chartWidget.model().m_model.lightUpdate(); } catch (e) { /* keeps its old paint */ }
      }
    }

    function seeThrough(on) {
      if (clearState.on === on) return;
      clearState.on = on;
      repaintCharts();
    }

    function loadArt(path) {
      let p = art.get(path);
      if (!p) {
        p = Object.prototype.hasOwnProperty.call(ASSETS, path)
          ? Promise.resolve().then(function () {
            return createImageBitmap(new Blob([decodeBase64(ASSETS[path])], { type: 'image/png' }));
          })
          : Promise.reject(new Error('no art for ' + path));
        art.set(path, p);
      }
      return p;
    }

    /**
     * Adds a scene's font to the page's fonts; the promise settles once it can be drawn with. Never
     * rejects: without the font data, the FontFace API or a face that loads, the scene draws with
     * the page's own fonts.
     */
    function loadFont(font) {
      let p = faces.get(font.family);
      if (!p) {
        p = Promise.resolve().then(function () {
          if (!font.data || typeof root.FontFace !== 'function' || !document.fonts) return null;
          const face = new root.FontFace(font.family, decodeBase64(font.data).buffer);
          return face.load().then(function () {
            document.fonts.add(face);
            return face;
          });
        }).catch(function () { return null; });
        faces.set(font.family, p);
      }
      return p;
    }

    function stopPlayer() {
      const stop = stopScene;
      stopScene = noop;
      stop();
    }

    function removeOwn() {
      if (!own) return;
      if (own.tagName === 'VIDEO') {
        own.pause();
        own.removeAttribute('src');
        own.load();
      }
      own.remove();
      own = null;
    }

    /** Drops the layer's content: nothing plays, the canvas is blank (black under the tint). */
    function resetContent() {
      stopPlayer();
      removeOwn();
      playing = '';
    }

    function mount() {
      const area = document.querySelector(AREA);
      if (!area || (layerEl && layerEl.parentNode === area)) return;
      resetContent();
      if (layerEl) layerEl.remove();
      const stale = document.getElementById(LAYER_ID);   // left by a version that could not dispose
      if (stale) stale.remove();
      if (areaObserver) areaObserver.disconnect();
      layerEl = document.createElement('div');
      layerEl.id = LAYER_ID;
      layerEl.setAttribute('aria-hidden', 'true');
      layerEl.style.cssText = LAYER_STYLE;
      canvas = document.createElement('canvas');
      canvas.style.cssText = CANVAS_STYLE;
      tint = document.createElement('div');
      tint.style.cssText = TINT_STYLE;
      layerEl.appendChild(canvas);
      layerEl.appendChild(tint);
      area.insertBefore(layerEl, area.firstChild);
      areaObserver = new ResizeObserver(place);
      areaObserver.observe(area);
    }

    /** The layer covers the charts of the area (the union of their boxes), with their corner radius. */
    function place() {
      const area = layerEl && layerEl.parentNode;
      if (!area) return;
      const a = area.getBoundingClientRect();
      const ox = a.left + area.clientLeft, oy = a.top + area.clientTop;
      let l = Infinity, t = Infinity, r = -Infinity, b = -Infinity;
      area.querySelectorAll('.chart-container').forEach(function (el) {
        const q = el.getBoundingClientRect();
        if (q.width < 2 || q.height < 2) return;
        l = Math.min(l, q.left); t = Math.min(t, q.top); r = Math.max(r, q.right); b = Math.max(b, q.bottom);
      });
      let box;
      if (l === Infinity) {
        box = [0, 0, area.clientWidth, area.clientHeight];
      } else {
        const left = Math.round(l - ox), top = Math.round(t - oy);
        box = [left, top, Math.round(r - ox) - left, Math.round(b - oy) - top];
      }
      put(layerEl, 'left', box[0] + 'px');
      put(layerEl, 'top', box[1] + 'px');
      put(layerEl, 'width', box[2] + 'px');
      put(layerEl, 'height', box[3] + 'px');
      const border = area.querySelector('.chart-container-border');
      put(layerEl, 'borderRadius', border ? getComputedStyle(border).borderRadius : '');
    }

    function unmount() {
      seeThrough(false);
      resetContent();
      if (areaObserver) areaObserver.disconnect();
      areaObserver = null;
      if (layerEl) layerEl.remove();
      layerEl = canvas = tint = null;
    }

    function ensureStyle() {
      if (styleEl && styleEl.isConnected) return;
      styleEl = document.getElementById(STYLE_ID);
      if (!styleEl) {
        styleEl = document.createElement('style');
        styleEl.id = STYLE_ID;
        styleEl.textContent = SEE_THROUGH_CSS;
      }
      (document.head || document.documentElement).appendChild(styleEl);
    }

    function prefersReducedMotion() {
      return typeof root.matchMedia === 'function' && root.matchMedia('(prefers-reduced-motion: reduce)').matches;
    }

    /** The user's media in the layer: a video, an image, or a still drawn on the canvas. */
    function showMedia(animate) {
      if (!media || !layerEl || !canvas || !tint) return;
      let el;
      if (/^video\//i.test(media.type)) {
        el = document.createElement('video');
        el.muted = true;
        el.loop = true;
        el.playsInline = true;
        el.autoplay = animate;
      } else if (animate || !mayMove(media.type)) {
        el = document.createElement('img');
        el.alt = '';
      } else {
        stopScene = play(canvas, stillPicture(media.url), false, loadPicture, {});
        return;
      }
      el.setAttribute('aria-hidden', 'true');
      el.style.cssText = 'position:absolute;inset:0;width:100%;height:100%;object-fit:' + cfg.fit + ';display:block';
      el.src = media.url;
      layerEl.insertBefore(el, tint);
      put(canvas, 'display', 'none');
      own = el;
    }

    function tick() {
      if (!cfg) return;
      ensureStyle();
      mount();
      if (!layerEl) return;
      seeThrough(true);
      place();
      const animate = cfg.motion === 'on' || (cfg.motion !== 'off' && !prefersReducedMotion());
      animating = animate;
      const key = playingKey(cfg, animate, media && media.id);
      if (key !== playing) {
        resetContent();
        playing = key;
        put(canvas, 'display', 'block');
        canvas.width = canvas.width;                       // blank until the new content draws
        if (cfg.scene === 'user') {
          put(canvas, 'imageRendering', 'auto');
          put(canvas, 'objectFit', 'fill');
          showMedia(animate);
        } else {
          const scene = SCENE_BY_ID.get(cfg.scene);
          put(canvas, 'imageRendering', scene.art ? 'pixelated' : 'auto');
          put(canvas, 'objectFit', scene.art ? 'cover' : 'fill');
          stopScene = play(canvas, scene, animate, loadArt, { fps: cfg.fps, speed: cfg.speed, loadFont: loadFont });
        }
      }
      if (own && own.tagName === 'VIDEO') {
        if (own.playbackRate !== cfg.speed) own.playbackRate = cfg.speed;
        if (animate && document.visibilityState === 'visible' && own.paused) resume(own);
      }
      const filter = filterText(cfg), transform = transformText(cfg);
      [canvas, own].forEach(function (el) {
        if (!el) return;
        put(el, 'filter', filter);
        put(el, 'transform', transform);
      });
      put(tint, 'background', tintText(cfg.ink, document.documentElement.classList.contains('theme-dark')));
    }

    function resume(video) {
      const p = video.play();
      if (p && typeof p.catch === 'function') p.catch(noop);   // media that cannot play stays empty
    }

    function onVisibility() {
      if (!own || own.tagName !== 'VIDEO') return;
      if (document.visibilityState !== 'visible') own.pause();
      else if (animating) resume(own);
    }

    function set(look) {
      const n = normalise(look);
      if (n.scene !== 'user' && !SCENE_BY_ID.has(n.scene)) {
        off();
        return null;
      }
      cfg = n;
      tick();
      if (!keeper) keeper = setInterval(tick, KEEPER_MS);
      return Object.assign({}, n);
    }

    function off() {
      cfg = null;
      if (keeper) clearInterval(keeper);
      keeper = 0;
      unmount();
      const st = document.getElementById(STYLE_ID);
      if (st) st.remove();
      styleEl = null;
    }

    function dispose() {
      off();
      document.removeEventListener('visibilitychange', onVisibility);
      if (media) URL.revokeObjectURL(media.url);
      media = incoming = null;
      art.forEach(function (p) {
        p.then(function (bitmap) { if (bitmap && bitmap.close) bitmap.close(); }, noop);
      });
      art = new Map();
      faces.forEach(function (p) {
        p.then(function (face) { if (face) document.fonts.delete(face); });
      });
      faces = new Map();
    }

    function mediaBegin(id, type) {
      incoming = { id: String(id), type: String(type), parts: [], size: 0 };
    }

    /** Appends one Base64 piece; answers the bytes received so far (0 without a reception). */
    function mediaChunk(text) {
      if (!incoming) return 0;
      const bytes = decodeBase64(String(text));
      incoming.parts.push(bytes);
      incoming.size += bytes.length;
      return incoming.size;
    }

    function mediaEnd() {
      if (!incoming) return;
      if (media) URL.revokeObjectURL(media.url);
      const blob = new Blob(incoming.parts, { type: incoming.type });
      media = { id: incoming.id, type: incoming.type, url: URL.createObjectURL(blob), blob: blob };
      incoming = null;
      playing = '';
      tick();
    }

    document.addEventListener('visibilitychange', onVisibility);

    return {
      v: VERSION,
      set: set,
      off: off,
      dispose: dispose,
      mediaId: function () { return media ? media.id : ''; },
      mediaBegin: mediaBegin,
      mediaChunk: mediaChunk,
      mediaEnd: mediaEnd,
      lib: Object.freeze({
        SCENES: SCENES, STILL_T: STILL_T, MAX_W: MAX_W, DEFAULT_FPS: DEFAULT_FPS, MAX_STEP_MS: MAX_STEP_MS,
        mulberry32: mulberry32, hash32: hash32, gauss: gauss, frameRate: frameRate, canvasSize: canvasSize,
        sceneClock: sceneClock, play: play, normalise: normalise, playingKey: playingKey,
        filterText: filterText, transformText: transformText, tintText: tintText
      })
    };
  }

  // ---- installation ---------------------------------------------------------------------------

  const old = root.__vornaSkin;
  if (old && String(old.v) === VERSION) return VERSION;    // this version is already here
  if (old) {
    try {
      if (typeof old.dispose === 'function') old.dispose();
      else if (typeof old.off === 'function') old.off();
    } catch (e) { /* an older version that fails to leave is replaced all the same */ }
  }
  root.__vornaSkin = createBackdrop();
  return VERSION;
})(window);
