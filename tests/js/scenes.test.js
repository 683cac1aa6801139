'use strict';
// The eight scenes, run through a recording 2D context: every frame is finite, seeded (the same
// calls every time), moving, and the pixel-art scenes draw what their formulas say at 14 s.

const test = require('node:test');
const assert = require('node:assert/strict');
const { makePage, artFiles, pngSize, template, builtTemplate } = require('./fake-page');
const { woff2Tables, cmapCodePoints } = require('./woff2');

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
      Math.round(0.9 * cell) + 'px "VORNA Kana", "Yu Gothic UI", "Yu Gothic", "Hiragino Sans", Meiryo, "MS Gothic", sans-serif');
    const texts = log.filter((c) => c[0] === 'fillText').map((c) => c[1][0]);
    assert.equal(texts.length, 112, 'each glyph in two colours');
    assert.equal(texts.filter((x, i) => i % 2 === 0).join(''),
      'アイウエオカキクケコサシスセソタチツテトナニヌネノハヒフヘホマミムメモヤユヨラリルレロワヲン0123456789');
    assert.equal(texts.filter((x, i) => i % 2 === 0).join(''), scene.glyphs, 'what it draws is its table');
  }
});

// ---- Kana Rain's font ----------------------------------------------------------------------------

const KANA_LOOK = { scene: 'kana', ink: 0, motion: 'off', fps: 30, speed: 1, blur: 0, saturate: 1, fit: 'cover' };
const MARKER = "/*kana-font*/'";

/** The Base64 font the build put into the template, after checking the rest is the file unchanged. */
function builtFont() {
  const source = template(), built = builtTemplate();
  const at = source.indexOf(MARKER + "'");
  assert.ok(at > 0, 'the file carries the marker with an empty font');
  const from = at + MARKER.length, to = built.indexOf("'", from);
  assert.equal(built.slice(0, from), source.slice(0, from));
  assert.equal(built.slice(to), source.slice(from), 'the build changes nothing but the font');
  return built.slice(from, to);
}

/** A page with the built script and Kana Rain set on a 640 x 320 layer. */
function kanaPage(options) {
  const page = makePage(options);
  page.install('kana', undefined, builtTemplate());
  page.skin.set(KANA_LOOK);
  const canvas = page.layer().children.find((c) => c.tagName === 'CANVAS');
  canvas.rect = { left: 0, top: 0, width: 640, height: 320 };
  return { page, canvas };
}

test('Kana Rain: the build carries a font subset with exactly the characters the scene draws', () => {
  const font = Buffer.from(builtFont(), 'base64');
  assert.ok(font.length > 1000, 'a font, not a stub');
  assert.ok(font.length < 16 * 1024, `a small subset, not the whole font (${font.length} bytes)`);
  const built = makePage();
  built.install('kana', undefined, builtTemplate());
  const scene = built.skin.lib.SCENES.find((s) => s.id === 'kana');
  assert.equal(scene.font.data, font.toString('base64'), 'the scene loads the font the build put in');
  const drawn = new Set(Array.from(scene.glyphs, (ch) => ch.codePointAt(0)));
  const mapped = cmapCodePoints(woff2Tables(font).cmap);
  const missing = [...drawn].filter((c) => !mapped.has(c)).map((c) => String.fromCodePoint(c));
  assert.deepEqual(missing, [], 'characters the scene draws that the font lacks');
  const extra = [...mapped].filter((c) => !drawn.has(c)).map((c) => String.fromCodePoint(c));
  assert.deepEqual(extra, [], 'characters the font carries that the scene never draws');
});

test('Kana Rain draws nothing until its font is loaded and in the page, then draws with it', async () => {
  const { page, canvas } = kanaPage({ fontLoad: 'hold' });
  await page.settle();
  assert.equal(page.env.faces.length, 1, 'one FontFace');
  const face = page.env.faces[0];
  assert.equal(face.family, 'VORNA Kana');
  assert.deepEqual(Buffer.from(face.source), Buffer.from(builtFont(), 'base64'), 'made from the embedded bytes');
  assert.deepEqual(canvas.context.log, [], 'nothing drawn while the font loads');
  assert.deepEqual(page.document.fonts.log, []);

  page.env.fontLoads[0].settle(true);
  await page.settle();
  assert.ok(page.document.fonts.has(face), 'the face is in the page');
  const draws = canvas.context.log.filter((c) => c[0] === 'drawImage');
  assert.ok(draws.length > 0, 'drawn once the font is in');

  page.skin.set(Object.assign({}, KANA_LOOK, { speed: 2 }));   // a restart reuses the face
  await page.settle();
  assert.equal(page.env.faces.length, 1);
  page.skin.dispose();
  await page.settle();
  assert.ok(!page.document.fonts.has(face), 'dispose takes the face out of the page');
});

test('Kana Rain without its font: a face that fails, or a script that did not go through the build', async () => {
  const failed = kanaPage({ fontLoad: 'fail' });
  await failed.page.settle();
  assert.equal(failed.page.env.faces.length, 1);
  assert.deepEqual(failed.page.document.fonts.log, [], 'a face that failed is not added');
  assert.ok(failed.canvas.context.log.some((c) => c[0] === 'drawImage'), 'drawn with the page fonts');

  const page = makePage({ fontLoad: 'hold' });
  page.install('plain');                                           // the file as it is: no font
  page.skin.set(KANA_LOOK);
  const canvas = page.layer().children.find((c) => c.tagName === 'CANVAS');
  canvas.rect = { left: 0, top: 0, width: 640, height: 320 };
  await page.settle();
  assert.equal(page.env.faces.length, 0, 'no FontFace without font data');
  assert.ok(canvas.context.log.some((c) => c[0] === 'drawImage'));
});
