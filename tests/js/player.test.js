'use strict';
// The scene player: frame rates, scene time (STILL_T, the 250 ms cap, no jump after a hidden page),
// canvas sizes, and the player itself driven frame by frame in the fake page.

const test = require('node:test');
const assert = require('node:assert/strict');
const { makePage } = require('./fake-page');

function setup() {
  const page = makePage();
  page.install('player');
  return { page, lib: page.skin.lib };
}
const { lib } = setup();
const scene = (id) => lib.SCENES.find((s) => s.id === id);
const plain = (v) => JSON.parse(JSON.stringify(v));      // values from the page's realm
const noArt = () => Promise.reject(new Error('no art wanted'));

test('frame rates: pixel art follows the speed, painted scenes double only under a cap of 60', () => {
  const cases = [
    // scene, cap, speed, frames per second
    ['sakura-river', 30, 1, 5],
    ['sakura-river', 30, 2, 10],
    ['sakura-river', 30, 0.25, 5],        // slower than 1 never lowers the rate
    ['neon-district', 30, 2, 24],
    ['neon-district', 20, 2, 20],
    ['dusk-peaks', 60, 2, 24],
    ['comet', 60, 1, 60],
    ['comet', 30, 2, 30],                 // a painted scene's rate ignores the speed
    ['rain', 20, 1, 20],
    ['fireflies', 60, 1, 40],
    ['fireflies', 30, 1, 20],
    ['kana', 60, 1, 30],
    ['kana', 20, 1, 15]
  ];
  for (const [id, cap, speed, fps] of cases) assert.equal(lib.frameRate(scene(id), cap, speed), fps, `${id} cap ${cap} speed ${speed}`);
});

test('canvas sizes: fixed art, art height with the displayed aspect, painted at most 1600 wide', () => {
  const cases = [
    ['sakura-river', 1280, 657, { w: 256, h: 128 }],
    ['sakura-river', 300, 900, { w: 256, h: 128 }],
    ['neon-district', 1280, 657, { w: Math.ceil(224 * 1280 / 657), h: 224 }],
    ['night-line', 1000, 1000, { w: 144, h: 144 }],
    ['comet', 1228, 619, { w: 1228, h: 619 }],
    ['comet', 3200, 1801, { w: 1600, h: 901 }],       // k = 0.5, rounded
    ['kana', 4000, 1000, { w: 1600, h: 400 }],
    ['rain', 0, 600, null],
    ['rain', 800, 0, null]
  ];
  for (const [id, cw, ch, size] of cases) assert.deepEqual(plain(lib.canvasSize(scene(id), cw, ch)), size, `${id} at ${cw}x${ch}`);
});

test('scene time starts at 14 s, skips early frames, and never advances more than 250 ms a frame', () => {
  const cases = [
    // fps, speed, [now, drawn, t after] ...
    [30, 1, [[1000, true, 14], [1010, false, 14], [1029, false, 14], [1030, true, 14.03], [1100, true, 14.1]]],
    [30, 1, [[0, true, 14], [5000, true, 14.25], [5100, true, 14.35]]],          // a stall: 250 ms at most
    [30, 2, [[0, true, 14], [100, true, 14.2], [60000, true, 14.7]]],             // speed scales the step
    [5, 1, [[0, true, 14], [150, false, 14], [196, true, 14.196]]],               // 200 - 4 ms is due
    [60, 0.25, [[0, true, 14], [12, false, 14], [13, true, 14.00325]]]            // 1000 / 60 - 4 = 12.67
  ];
  for (const [fps, speed, steps] of cases) {
    const clock = lib.sceneClock(fps, speed);
    assert.equal(clock.t, 14);
    for (const [now, drawn, t] of steps) {
      assert.equal(clock.frame(now), drawn, `fps ${fps} speed ${speed} at ${now}`);
      assert.ok(Math.abs(clock.t - t) < 1e-9, `fps ${fps} speed ${speed} at ${now}: t ${clock.t}, expected ${t}`);
    }
  }
});

test('after a restart (the page was hidden) the scene resumes where it was', () => {
  const clock = lib.sceneClock(30, 1);
  clock.frame(0);
  clock.frame(100);
  clock.restart();
  assert.equal(clock.frame(60000), true);
  assert.ok(Math.abs(clock.t - 14.1) < 1e-9);
  clock.frame(60040);
  assert.ok(Math.abs(clock.t - 14.14) < 1e-9);
});

/** A scene that records what the player asks of it. */
function probe(extra) {
  const rec = { setups: [], draws: [] };
  rec.scene = Object.assign({ id: 'probe', fps: 30, art: null, images: [], setup(w, h) {
    rec.setups.push([w, h]);
    return (ctx, t) => rec.draws.push(t);
  } }, extra);
  return rec;
}

function canvasIn(page, width, height) {
  const c = page.document.createElement('canvas');
  c.rect = { left: 0, top: 0, width, height };
  return c;
}

test('without motion the player draws one frame at 14 s, and again only when the size changes', async () => {
  const { page, lib } = setup();
  const rec = probe();
  const canvas = canvasIn(page, 800, 450);
  const stop = lib.play(canvas, rec.scene, false, noArt, { fps: 30, speed: 1 });
  await page.settle();
  assert.deepEqual(rec.setups, [[800, 450]]);
  assert.deepEqual(rec.draws, [14]);
  assert.deepEqual([canvas.width, canvas.height], [800, 450]);
  page.frame(1000);
  page.frame(2000);
  assert.deepEqual(rec.draws, [14], 'no frame loop');

  canvas.rect = { left: 0, top: 0, width: 1000, height: 500 };
  page.resized(canvas);
  await page.settle();
  page.advance(149);
  assert.equal(rec.draws.length, 1, 'a size change waits 150 ms');
  canvas.rect = { left: 0, top: 0, width: 1200, height: 600 };   // still changing: waits again
  page.resized(canvas);
  await page.settle();
  page.advance(149);
  assert.equal(rec.draws.length, 1);
  page.advance(1);
  assert.deepEqual(rec.setups, [[800, 450], [1200, 600]]);
  assert.deepEqual(rec.draws, [14, 14]);

  page.resized(canvas);                                           // same size: nothing to do
  await page.settle();
  page.advance(200);
  assert.equal(rec.draws.length, 2);
  stop();
});

test('with motion the frame loop advances scene time by the real time between due frames', async () => {
  const { page, lib } = setup();
  const rec = probe();
  const canvas = canvasIn(page, 640, 360);
  const stop = lib.play(canvas, rec.scene, true, noArt, { fps: 20, speed: 1 });  // painted 30 under cap 20
  await page.settle();
  assert.deepEqual(rec.draws, [14]);
  page.frame(1000);                       // the first frame after the start: no advance
  page.frame(1016);                       // 16 ms < 50 - 4: skipped
  page.frame(1050);
  page.frame(3050);                       // a stall of 2 s counts as 250 ms
  assert.deepEqual(rec.draws.map((t) => +t.toFixed(6)), [14, 14, 14.05, 14.3]);

  page.setVisibility('hidden');
  page.frame(4000);
  assert.equal(rec.draws.length, 4, 'no frames while hidden');
  page.setVisibility('visible');
  page.frame(64000);                      // a minute later: resumes without a jump
  page.frame(64100);
  assert.deepEqual(rec.draws.slice(4).map((t) => +t.toFixed(6)), [14.3, 14.4]);

  stop();
  page.frame(70000);
  assert.equal(rec.draws.length, 6, 'stopped');
  assert.equal(page.env.observers.size, 0, 'stopped watching the size');
  assert.equal(page.document.listeners.visibilitychange.size, 1, 'only the backdrop still follows visibility');
});

test('the player starts nothing when the canvas has no 2D context or the art does not load', async () => {
  {
    const page = makePage({ noContext: true });
    page.install('player');
    const rec = probe({ images: ['/x.png'] });
    let asked = 0;
    const stop = page.skin.lib.play(canvasIn(page, 100, 100), rec.scene, true, () => { asked++; return Promise.resolve({}); }, {});
    await page.settle();
    assert.equal(asked, 0);
    assert.equal(rec.setups.length, 0);
    stop();
  }
  {
    const { page, lib } = setup();
    const rec = probe({ images: ['/missing.png'] });
    const canvas = canvasIn(page, 100, 100);
    lib.play(canvas, rec.scene, true, () => Promise.reject(new Error('no art for /missing.png')), {});
    await page.settle();
    page.frame(100);
    assert.equal(rec.setups.length, 0);
    assert.equal(canvas.resets, 0, 'the canvas stays as it was (black)');
    assert.equal(page.env.observers.size, 0);
  }
});

test('a player stopped while its art loads never starts', async () => {
  const { page, lib } = setup();
  const rec = probe({ images: ['/slow.png'] });
  let release;
  const stop = lib.play(canvasIn(page, 100, 100), rec.scene, true, () => new Promise((r) => { release = r; }), {});
  stop();
  release({ width: 1, height: 1 });
  await page.settle();
  page.frame(10);
  assert.equal(rec.setups.length, 0);
  assert.equal(page.env.observers.size, 0);
});

test('caps other than 20, 30 and 60 mean 30; a non-finite speed means 1', async () => {
  const { page, lib } = setup();
  const rec = probe({ fps: 60 });
  lib.play(canvasIn(page, 100, 100), rec.scene, true, noArt, { fps: 24, speed: NaN });
  await page.settle();
  page.frame(0);
  page.frame(30);           // due at 30 fps (29.3 ms), at speed 1
  assert.deepEqual(rec.draws.map((t) => +t.toFixed(6)), [14, 14, 14.03]);
});
