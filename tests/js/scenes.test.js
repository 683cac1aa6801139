'use strict';
// The eight scenes, run through a recording 2D context: every frame is finite, seeded (the same
// calls every time), moving, and the pixel-art scenes draw what their formulas say at 14 s.

const test = require('node:test');
const assert = require('node:assert/strict');
const { makePage, artFiles, pngSize } = require('./fake-page');

const page = makePage();
page.install('scenes');
const lib = page.skin.lib;
const Context2D = page.window.CanvasRenderingContext2D;
const files = artFiles();
const images = (scene) => scene.images.map((p) => Object.assign({ path: p }, pngSize(files[p])));

/** The calls one frame makes at time t, on a fresh canvas of the scene's size for cw x ch. */
function frame(scene, cw, ch, t) {
  const size = lib.canvasSize(scene, cw, ch);
  const ctx = new Context2D({ width: size.w, height: size.h });
  scene.setup(size.w, size.h, images(scene))(ctx, t);
  return ctx.log;
}

function nonFinite(log) {
  const bad = [];
  for (const [name, args] of log) {
    for (const a of args) if (typeof a === 'number' && !Number.isFinite(a)) bad.push(name + '(' + args.join(', ') + ')');
  }
  return bad;
}

const SIZES = [[1228, 619], [3840, 1600], [320, 900]];

test('every scene draws finite coordinates, the same calls for the same size and time, and moves', () => {
  for (const scene of lib.SCENES) {
    for (const [cw, ch] of SIZES) {
      const a = frame(scene, cw, ch, lib.STILL_T);
      assert.ok(a.length > 0, scene.id);
      assert.deepEqual(nonFinite(a), [], `${scene.id} at ${cw}x${ch}`);
      assert.deepEqual(frame(scene, cw, ch, lib.STILL_T), a, `${scene.id} is seeded`);
      const later = frame(scene, cw, ch, lib.STILL_T + 0.5);
      assert.deepEqual(nonFinite(later), []);
      assert.notDeepEqual(later, a, `${scene.id} moves`);
    }
  }
});

test('the painted scenes draw no wider than 1600 px', () => {
  for (const scene of lib.SCENES.filter((s) => !s.art)) {
    const { w, h } = lib.canvasSize(scene, 3840, 2160);
    assert.deepEqual([w, h], [1600, 900], scene.id);
  }
});

test('parallax at 14 s: each layer offset by floor(14 x speed mod width), tiled from the left, on the bottom edge', () => {
  for (const id of ['neon-district', 'night-line', 'dusk-peaks']) {
    const scene = lib.SCENES.find((s) => s.id === id);
    const imgs = images(scene);
    const { w, h } = lib.canvasSize(scene, 1228, 619);
    const draws = frame(scene, 1228, 619, 14).filter((c) => c[0] === 'drawImage').map((c) => c[1]);
    const expected = [];
    imgs.forEach((img, i) => {
      const offset = Math.floor((14 * scene.speeds[i]) % img.width);
      for (let x = -offset; x < w; x += img.width) expected.push([img.path, x, h - img.height]);
    });
    assert.deepEqual(draws.map((d) => [d[0].path, d[1], d[2]]), expected, id);
  }
});

test('Sakura River shows frame floor(5t) mod 24 of its sheet', () => {
  const scene = lib.SCENES.find((s) => s.id === 'sakura-river');
  for (const [t, n] of [[14, 22], [14.19, 22], [14.21, 23], [14.4, 0], [18.8, 22], [100, 20]]) {
    const draw = frame(scene, 800, 400, t).find((c) => c[0] === 'drawImage')[1];
    assert.deepEqual(draw.slice(1), [0, n * 128, 256, 128, 0, 0, 256, 128], `t = ${t}`);
  }
});

test('Kana Rain renders its 56 glyphs once at 0.9 of a cell of max(6, round(h / 40)) px', () => {
  const scene = lib.SCENES.find((s) => s.id === 'kana');
  for (const [h, cell] of [[619, 15], [900, 23], [180, 6]]) {
    const made = [];
    const create = page.document.createElement;
    page.document.createElement = (tag) => { const el = create(tag); if (tag === 'canvas') made.push(el); return el; };
    try {
      scene.setup(800, h, []);
    } finally {
      page.document.createElement = create;
    }
    const atlas = made.find((c) => c.height === 2 * cell);
    assert.ok(atlas, `an atlas two cells high for h = ${h}`);
    assert.equal(atlas.width, 56 * cell);
    const log = atlas.context.log;
    assert.equal(log.find((c) => c[0] === 'set font')[1][0],
      Math.round(0.9 * cell) + 'px "Yu Gothic UI", "Yu Gothic", "Hiragino Sans", Meiryo, "MS Gothic", sans-serif');
    const texts = log.filter((c) => c[0] === 'fillText').map((c) => c[1][0]);
    assert.equal(texts.length, 112, 'each glyph in two colours');
    assert.equal(texts.filter((x, i) => i % 2 === 0).join(''),
      'アイウエオカキクケコサシスセソタチツテトナニヌネノハヒフヘホマミムメモヤユヨラリルレロワヲン0123456789');
  }
});
