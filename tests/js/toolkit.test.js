'use strict';
// The backdrop's random numbers, hash and catalogue, checked against references written from their
// definitions (BigInt arithmetic modulo 2^32), not against the script's own output.

const test = require('node:test');
const assert = require('node:assert/strict');
const { makePage, artFiles, pngSize } = require('./fake-page');

const page = makePage();
page.install('toolkit');
const lib = page.skin.lib;
const plain = (v) => JSON.parse(JSON.stringify(v));      // values from the page's realm

const M32 = 0xFFFFFFFFn;

/** Mulberry32 from its published definition. */
function referenceMulberry32(seed) {
  let a = BigInt(seed) & M32;
  const mul = (x, y) => (x * y) & M32;
  return function () {
    a = (a + 0x6D2B79F5n) & M32;
    let t = mul(a ^ (a >> 15n), a | 1n);
    t = t ^ ((t + mul(t ^ (t >> 7n), t | 61n)) & M32);
    return Number((t ^ (t >> 14n)) & M32) / 2 ** 32;
  };
}

/** The integer hash: (x ^ x >>> 16) * 0x45d9f3b twice, then x ^ x >>> 16. */
function referenceHash(x) {
  let v = BigInt(x) & M32;
  v = ((v ^ (v >> 16n)) * 0x45d9f3bn) & M32;
  v = ((v ^ (v >> 16n)) * 0x45d9f3bn) & M32;
  return Number(v ^ (v >> 16n));
}

test('Mulberry32 gives the reference sequence for the scene seeds and the edges of the state', () => {
  for (const seed of [0, 3, 11, 23, 31, 43, 7919 * 5 + 3, 0x7FFFFFFF, 0xFFFFFFFF]) {
    const ours = lib.mulberry32(seed), ref = referenceMulberry32(seed);
    for (let i = 0; i < 50; i++) {
      const v = ours();
      assert.equal(v, ref(), `seed ${seed}, draw ${i}`);
      assert.ok(v >= 0 && v < 1);
    }
  }
});

test('Mulberry32 reduces any integer seed to an unsigned 32-bit state', () => {
  assert.equal(lib.mulberry32(-1)(), referenceMulberry32(0xFFFFFFFF)());
  assert.equal(lib.mulberry32(2 ** 32 + 11)(), referenceMulberry32(11)());
});

test('the integer hash matches its definition as an unsigned 32-bit value', () => {
  for (const x of [0, 1, 2, 131, 0x45d9f3b, 123456789, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF]) {
    const h = lib.hash32(x);
    assert.equal(h, referenceHash(x), `hash(${x})`);
    assert.ok(Number.isInteger(h) && h >= 0 && h < 2 ** 32);
  }
  assert.equal(lib.hash32(0), 0);
});

test('Box–Muller counts a zero draw as 1e-9 instead of going infinite', () => {
  const draws = (...v) => () => v.shift();
  assert.ok(Math.abs(lib.gauss(draws(0, 0)) - Math.sqrt(-2 * Math.log(1e-9))) < 1e-12);
  assert.ok(Math.abs(lib.gauss(draws(Math.exp(-2), 0.5)) - -2) < 1e-12);      // sqrt(4) * cos(pi)
  assert.ok(Math.abs(lib.gauss(draws(Math.exp(-0.5), 0.25))) < 1e-12);        // cos(pi / 2) = 0
});

test('the catalogue lists the eight scenes in order with their rates, art and motion', () => {
  const table = [
    ['sakura-river', 'Sakura River', 5, { w: 256, h: 128 }, ['sakura-river'], null, [0.599, 0.963]],
    ['neon-district', 'Neon District', 12, { h: 224 }, ['sky', 'far', 'near'], [0, 2, 6], [0.035, 0.219]],
    ['night-line', 'Night Line', 12, { h: 144 }, ['sky', 'far', 'cars-far', 'mid', 'close', 'cars-close'],
      [0, 1, 5, 2, 4, 11], [0.039, 0.605]],
    ['dusk-peaks', 'Dusk Peaks', 12, { h: 160 }, ['sky', 'far', 'mountains', 'trees', 'front'], [0, 1, 2, 4, 7],
      [0.046, 0.494]],
    ['comet', 'Comet Night', 30, null, [], null, [0.03, 0.225]],
    ['rain', 'Rain on Glass', 30, null, [], null, [0.036, 0.106]],
    ['fireflies', 'Firefly Field', 20, null, [], null, [0.036, 0.121]],
    ['kana', 'Kana Rain', 15, null, [], null, [0.019, 0.052]]
  ];
  assert.deepEqual(plain(lib.SCENES.map((s) => s.id)), table.map((r) => r[0]));
  for (const [id, name, fps, art, images, speeds, tone] of table) {
    const s = lib.SCENES.find((x) => x.id === id);
    assert.equal(s.name, name);
    assert.equal(s.fps, fps, id);
    assert.deepEqual(plain(s.art), art, id);
    const folder = id === 'sakura-river' ? '/backdrops/' : '/backdrops/' + id + '/';
    assert.deepEqual(plain(s.images), images.map((n) => folder + n + '.png'), id);
    if (speeds) assert.deepEqual(plain(s.speeds), speeds, id);
    assert.deepEqual(plain(s.tone), tone, id);
    assert.equal(typeof s.setup, 'function');
    if (art) assert.ok(s.credit, id + ' names its artist');
  }
  assert.equal(lib.SCENES[0].dark, true, 'Sakura River carries the dark ink hint');
  assert.equal(lib.STILL_T, 14);
  assert.equal(lib.MAX_W, 1600);
});

test('every image the catalogue names is in ui/backdrops at its size, and nothing else is', () => {
  const sizes = {
    '/backdrops/dusk-peaks/far.png': [272, 160], '/backdrops/dusk-peaks/front.png': [544, 160],
    '/backdrops/dusk-peaks/mountains.png': [544, 160], '/backdrops/dusk-peaks/sky.png': [272, 160],
    '/backdrops/dusk-peaks/trees.png': [544, 160], '/backdrops/neon-district/far.png': [384, 224],
    '/backdrops/neon-district/near.png': [1009, 224], '/backdrops/neon-district/sky.png': [384, 224],
    '/backdrops/night-line/cars-close.png': [160, 144], '/backdrops/night-line/cars-far.png': [160, 144],
    '/backdrops/night-line/close.png': [160, 144], '/backdrops/night-line/far.png': [160, 144],
    '/backdrops/night-line/mid.png': [160, 144], '/backdrops/night-line/sky.png': [160, 144],
    '/backdrops/sakura-river.png': [256, 3072]
  };
  const files = artFiles();
  assert.deepEqual(Object.keys(files).sort(), Object.keys(sizes).sort());
  assert.deepEqual(plain(lib.SCENES.flatMap((s) => s.images)).sort(), Object.keys(sizes).sort());
  let total = 0;
  for (const [p, bytes] of Object.entries(files)) {
    assert.deepEqual(Object.values(pngSize(bytes)), sizes[p], p);
    total += bytes.length;
    // layers in front of a sky must let it show through: a transparency chunk in the PNG
    const front = !p.endsWith('/sky.png') && p !== '/backdrops/sakura-river.png';
    assert.equal(bytes.includes(Buffer.from('tRNS')), front, p + (front ? ' has' : ' has no') + ' transparency');
  }
  assert.ok(total <= 240 * 1024, `the art is ${total} bytes`);
  for (const s of lib.SCENES.filter((x) => x.art)) {
    for (const p of s.images) {
      const { height } = pngSize(files[p]);
      assert.equal(p.endsWith('sakura-river.png') ? height / 24 : height, s.art.h, p + ' stands at the art height');
    }
  }
});
