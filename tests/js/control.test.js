'use strict';
// The control object window.__vornaSkin in the fake chart page: looks and their normalisation, the
// layer and its placement, the see-through fill patch, the keeper, user media, installing and disposing.

const test = require('node:test');
const assert = require('node:assert/strict');
const { makePage } = require('./fake-page');

const plain = (v) => JSON.parse(JSON.stringify(v));      // values from the page's realm
const LOOK = { scene: 'dusk-peaks', ink: 0.5, motion: 'off', fps: 30, speed: 1, blur: 0, saturate: 1, fit: 'cover' };
const look = (changes) => Object.assign({}, LOOK, changes);

function shown(options) {
  const page = makePage(options);
  page.install('control');
  return page;
}
const parts = (page) => {
  const layer = page.layer();
  return layer && { layer, canvas: layer.children.find((c) => c.tagName === 'CANVAS'), tint: layer.children[layer.children.length - 1],
                    own: layer.children.find((c) => c.tagName === 'VIDEO' || c.tagName === 'IMG') };
};

test('set() normalises every member of the look', () => {
  const page = shown();
  const cases = [
    // changes to the look, what set() stores for them
    [{}, {}],
    [{ ink: 3 }, { ink: 1 }],
    [{ ink: -0.5 }, { ink: 0 }],
    [{ ink: 'dark' }, { ink: 0 }],
    [{ ink: NaN }, { ink: 0 }],
    [{ ink: Infinity }, { ink: 1 }],
    [{ fps: 24 }, { fps: 30 }],
    [{ fps: 0 }, { fps: 30 }],
    [{ fps: '60' }, { fps: 30 }],
    [{ fps: 20 }, { fps: 20 }],
    [{ fps: 60 }, { fps: 60 }],
    [{ speed: 5 }, { speed: 2 }],
    [{ speed: 0 }, { speed: 0.25 }],
    [{ speed: Infinity }, { speed: 1 }],
    [{ speed: '2' }, { speed: 1 }],
    [{ blur: -1 }, { blur: 0 }],
    [{ blur: 30 }, { blur: 24 }],
    [{ blur: 2.5 }, { blur: 2.5 }],
    [{ saturate: 3 }, { saturate: 2 }],
    [{ saturate: -Infinity }, { saturate: 1 }],
    [{ saturate: undefined }, { saturate: 1 }],
    [{ motion: 'on' }, { motion: 'on' }],
    [{ motion: 'sometimes' }, { motion: '' }],
    [{ fit: 'contain' }, { fit: 'contain' }],
    [{ fit: 'fill' }, { fit: 'fill' }],
    [{ fit: 'stretch' }, { fit: 'cover' }],
    [{ fit: undefined }, { fit: 'cover' }]
  ];
  for (const [changes, expected] of cases) {
    assert.deepEqual(plain(page.skin.set(look(changes))), look(expected), JSON.stringify(changes));
  }
});

test('an unknown scene turns the backdrop off and answers null', async () => {
  const page = shown();
  page.skin.set(LOOK);
  await page.settle();
  assert.ok(page.layer());
  for (const scene of ['no-such-scene', 'constructor', '', 42]) {
    assert.equal(page.skin.set(look({ scene })), null, String(scene));
    assert.equal(page.layer(), null);
    assert.equal(page.document.getElementById('vorna-backdrop-css'), null);
  }
  assert.equal(page.skin.set(null), null);
  page.advance(5000);
  assert.equal(page.layer(), null, 'the keeper stopped');
});

test('the layer is the chart area\'s first child, covering the union of the charts with their corner radius', async () => {
  const page = shown({ charts: 2 });
  page.skin.set(LOOK);
  const { layer, canvas, tint } = parts(page);
  assert.equal(page.area.firstChild, layer);
  assert.equal(layer.getAttribute('aria-hidden'), 'true');
  assert.equal(layer.style.pointerEvents, 'none');
  assert.equal(layer.style.zIndex, '0');
  assert.equal(layer.style.background, '#000');
  assert.deepEqual(layer.children, [canvas, tint]);
  // the area is at (52, 38) and 1200 wide; the charts are 596 x 596 each, 2 px in from its edges
  assert.deepEqual([layer.style.left, layer.style.top, layer.style.width, layer.style.height], ['2px', '2px', '1196px', '596px']);
  assert.equal(layer.style.borderRadius, '4px');

  page.area.rect = { left: 52, top: 38, width: 900, height: 500 };   // resized: the area observer places it again
  page.charts.forEach((c, i) => { c.box.rect = { left: 52 + i * 450 + 2.4, top: 40.4, width: 445.2, height: 496 }; });
  page.resized(page.area);
  await page.settle();
  assert.deepEqual([layer.style.left, layer.style.top, layer.style.width, layer.style.height], ['2px', '2px', '896px', '496px']);

  page.charts.forEach((c) => { c.box.rect = { left: 60, top: 50, width: 1, height: 300 }; });  // no usable box
  page.advance(1000);
  assert.deepEqual([layer.style.left, layer.style.top, layer.style.width, layer.style.height], ['0px', '0px', '900px', '500px']);
});

test('within a second the keeper follows a new chart, a rebuilt chart area, a removed style and the theme', async () => {
  const page = shown();
  page.skin.set(look({ ink: 0.4 }));
  assert.equal(parts(page).tint.style.background, 'rgba(15, 15, 15, 0.4)');

  page.addChart();
  page.advance(1000);
  assert.equal(page.layer().style.width, '1196px', 'covers both charts');

  page.setTheme('light');
  page.advance(1000);
  assert.equal(parts(page).tint.style.background, 'rgba(255, 255, 255, 0.4)');

  page.document.getElementById('vorna-backdrop-css').remove();
  page.rebuildArea();
  assert.equal(page.layer(), null);
  page.advance(1000);
  assert.equal(page.area.firstChild, page.layer(), 'a new layer in the new area');
  const style = page.document.getElementById('vorna-backdrop-css');
  assert.equal(style.parentNode, page.document.head);
  assert.match(style.textContent, /\.layout__area--center \.chart-container-border, \.layout__area--center \.chart-container, \.layout__area--center \.chart-widget \{ background: transparent !important; \}/);
});

test('without a chart area nothing shows, and the backdrop appears once the area does', () => {
  const page = makePage({ noArea: true });
  page.install('control');
  page.skin.set(LOOK);
  assert.equal(page.layer(), null);
  assert.equal(page.window.__vornaClear.on, false);
  const area = page.document.createElement('div');
  area.className = 'layout__area--center';
  page.document.body.appendChild(area);
  page.advance(1000);
  assert.equal(area.firstChild && area.firstChild.id, 'vorna-backdrop');
  assert.equal(page.window.__vornaClear.on, true);
});

test('chart fills turn into clears only in the chart area, only under "copy", only while a look is set', () => {
  const page = shown({ charts: 2 });
  const toolbar = page.toolbar.getContext('2d');
  const fills = () => {
    toolbar.log.length = 0;
    toolbar.globalCompositeOperation = 'copy';
    toolbar.fillRect(0, 0, 5, 5);
    return [page.paintChart(0)[0], page.paintChart(1)[0], toolbar.log.find((c) => /Rect$/.test(c[0]))[0]];
  };
  assert.deepEqual(fills(), ['fillRect', 'fillRect', 'fillRect']);
  page.skin.set(LOOK);
  assert.deepEqual(fills(), ['clearRect', 'clearRect', 'fillRect']);
  const ctx = page.charts[0].canvas.getContext('2d');
  ctx.log.length = 0;
  ctx.globalCompositeOperation = 'source-over';
  ctx.fillRect(1, 2, 3, 4);                               // candles and labels paint as before
  assert.deepEqual(plain(ctx.log.filter((c) => /Rect$/.test(c[0]))), [['fillRect', [1, 2, 3, 4]]]);
  page.skin.off();
  assert.deepEqual(fills(), ['fillRect', 'fillRect', 'fillRect']);
});

test('charts are repainted when the see-through state changes, and only then', () => {
  const page = shown({ charts: 3 });
  page.skin.set(LOOK);
  assert.deepEqual(page.env.lightUpdates, [1, 1, 1]);
  page.skin.set(look({ scene: 'comet', ink: 0.2 }));
  page.advance(3000);                                     // keeper ticks
  assert.deepEqual(page.env.lightUpdates, [1, 1, 1]);
  page.skin.off();
  page.skin.off();
  assert.deepEqual(page.env.lightUpdates, [2, 2, 2]);
});

test('a repaint error of one chart does not stop the others', () => {
  const page = shown({ charts: 3 });
  const chart = page.window.TradingViewApi.chart;
  page.window.TradingViewApi.chart = (i) => { if (i === 1) throw new Error('chart(1) fails'); return chart(i); };
  page.skin.set(LOOK);
  assert.deepEqual(page.env.lightUpdates, [1, 0, 1]);
  page.window.TradingViewApi.chartsCount = () => { throw new Error('not ready'); };
  assert.doesNotThrow(() => page.skin.off());
});

test('blur, saturation and the tint reach the canvas and the tint layer', () => {
  const page = shown();
  const cases = [
    [{ blur: 0, saturate: 1 }, '', ''],
    [{ blur: 4, saturate: 1 }, 'blur(4px)', 'scale(1.02)'],
    [{ blur: 0, saturate: 1.5 }, 'saturate(1.5)', ''],
    [{ blur: 24, saturate: 0 }, 'blur(24px) saturate(0)', 'scale(1.12)'],
    [{ blur: -1, saturate: 1 }, '', '']
  ];
  for (const [changes, filter, transform] of cases) {
    page.skin.set(look(changes));
    const { canvas } = parts(page);
    assert.equal(canvas.style.filter, filter, JSON.stringify(changes));
    assert.equal(canvas.style.transform, transform, JSON.stringify(changes));
  }
  page.skin.set(look({ ink: 3 }));
  assert.equal(parts(page).tint.style.background, 'rgba(15, 15, 15, 1)');
});

test('styles are written only when they change', () => {
  const page = shown();
  page.skin.set(LOOK);
  const { layer, tint } = parts(page);
  const writes = [];
  for (const el of [layer, tint]) {
    const style = el.style;
    el.style = new Proxy(style, { set(o, k, v) { writes.push(k); o[k] = v; return true; } });
  }
  page.advance(5000);
  assert.deepEqual(writes, []);
  page.setTheme('light');
  page.advance(1000);
  assert.deepEqual(writes, ['background']);
});

test('the pixel-art canvas is enlarged pixelated to cover; painted scenes are not', async () => {
  const page = shown();
  page.skin.set(LOOK);
  let { canvas } = parts(page);
  assert.equal(canvas.style.imageRendering, 'pixelated');
  assert.equal(canvas.style.objectFit, 'cover');
  page.skin.set(look({ scene: 'rain' }));
  ({ canvas } = parts(page));
  assert.equal(canvas.style.imageRendering, 'auto');
  assert.equal(canvas.style.objectFit, 'fill');
});

test('motion follows the look, or the reduced-motion setting when the look leaves it to the system', async () => {
  for (const [motion, reduced, frames] of [['on', true, true], ['off', false, false], ['', false, true], ['', true, false]]) {
    const page = shown({ reducedMotion: reduced });
    page.skin.set(look({ scene: 'comet', motion }));
    const { canvas } = parts(page);
    canvas.rect = { left: 0, top: 0, width: 400, height: 200 };
    await page.settle();
    const before = canvas.context.log.length;
    page.frame(1000);
    page.frame(1100);
    assert.equal(canvas.context.log.length > before, frames, `motion '${motion}', reduced ${reduced}`);
  }
});

test('a new look restarts the scene only when the scene, motion, cap or speed changes', async () => {
  const page = shown();
  page.skin.set(LOOK);
  const { canvas } = parts(page);
  canvas.rect = { left: 0, top: 0, width: 640, height: 320 };
  await page.settle();
  const blanks = canvas.resets;
  for (const changes of [{ ink: 0.9 }, { blur: 3 }, { saturate: 0.5 }, { fit: 'contain' }]) {
    page.skin.set(look(changes));
    await page.settle();
    assert.equal(canvas.resets, blanks, JSON.stringify(changes) + ' keeps the scene');
  }
  for (const changes of [{ speed: 2 }, { fps: 60 }, { motion: 'on' }, { scene: 'kana' }]) {
    const before = canvas.resets;
    page.skin.set(look(changes));
    await page.settle();
    assert.ok(canvas.resets > before, JSON.stringify(changes) + ' restarts it');
  }
});

test('user media: arrives in pieces, replaces the old only at the end, and shows at once', async () => {
  const page = shown();
  const skin = page.skin;
  assert.equal(skin.mediaId(), '');
  assert.equal(skin.mediaChunk('AAAA'), 0, 'a piece without a reception is ignored');
  skin.mediaEnd();
  assert.equal(skin.mediaId(), '');

  skin.set(look({ scene: 'user', motion: 'on' }));
  let p = parts(page);
  assert.equal(p.own, undefined, 'no media: a black layer under the tint');
  assert.equal(p.canvas.style.display, 'block');

  skin.mediaBegin('clip-1', 'video/mp4');
  assert.equal(skin.mediaChunk(Buffer.from('hello ').toString('base64')), 6);
  assert.equal(skin.mediaChunk(Buffer.from('world').toString('base64')), 11);
  assert.equal(skin.mediaId(), '', 'not before the end');
  skin.mediaEnd();
  assert.equal(skin.mediaId(), 'clip-1');
  p = parts(page);
  assert.equal(p.own.tagName, 'VIDEO');
  assert.deepEqual([p.own.muted, p.own.loop, p.own.playsInline, p.own.autoplay], [true, true, true, true]);
  assert.equal(p.own.src, 'blob:fake/1');
  assert.equal(p.own.style.objectFit, 'cover');
  assert.equal(p.canvas.style.display, 'none');
  assert.equal(page.layer().children.indexOf(p.own), page.layer().children.indexOf(p.tint) - 1, 'under the tint');

  skin.set(look({ scene: 'user', motion: 'on', speed: 1.5, blur: 2 }));
  assert.equal(p.own.playbackRate, 1.5);
  assert.equal(p.own.style.filter, 'blur(2px)');
  page.setVisibility('hidden');
  assert.equal(p.own.paused, true);
  page.setVisibility('visible');
  assert.equal(p.own.paused, false);

  skin.mediaBegin('broken', 'video/webm');                 // an interrupted transfer changes nothing
  skin.mediaChunk('AAAA');
  skin.mediaBegin('pic-2', 'image/png');
  skin.mediaChunk('AAAA');
  skin.mediaEnd();
  assert.equal(skin.mediaId(), 'pic-2');
  assert.deepEqual(page.env.revoked, ['blob:fake/1']);
  await page.settle();
  p = parts(page);
  assert.equal(p.own.tagName, 'IMG', 'a PNG with motion on may animate: an image element');
  assert.equal(p.own.src, 'blob:fake/2');
});

test('a picture that could animate is drawn still on the canvas when motion is off', async () => {
  const cases = [
    ['image/gif', 'off', 'canvas'], ['image/webp', 'off', 'canvas'], ['image/avif', 'off', 'canvas'],
    ['image/jpeg', 'off', 'IMG'], ['image/gif', 'on', 'IMG'], ['video/mp4', 'off', 'VIDEO']
  ];
  for (const [type, motion, shows] of cases) {
    const page = shown();
    page.skin.mediaBegin('m', type);
    page.skin.mediaChunk('AAAA');
    page.skin.mediaEnd();
    page.skin.set(look({ scene: 'user', motion, fit: 'contain' }));
    const { canvas, own } = parts(page);
    canvas.rect = { left: 0, top: 0, width: 400, height: 300 };
    await page.settle();
    if (shows === 'canvas') {
      assert.equal(own, undefined, type);
      assert.equal(canvas.style.display, 'block');
      // a 40 x 20 picture covering 400 x 300: scaled by 15, centred
      const draw = canvas.context.log.find((c) => c[0] === 'drawImage');
      assert.deepEqual(plain(draw[1].slice(1)), [-100, 0, 600, 300], type);
    } else {
      assert.equal(own.tagName, shows, `${type} with motion ${motion}`);
      assert.equal(own.style.objectFit, 'contain');
      if (shows === 'VIDEO') assert.equal(own.autoplay, motion === 'on');
    }
  }
});

test('installing the same version keeps the object; a newer version disposes of the older one first', async () => {
  const page = makePage({ charts: 2 });
  assert.equal(page.install('v1'), 'v1');
  const first = page.skin;
  const patched = page.window.CanvasRenderingContext2D.prototype.fillRect;
  assert.equal(page.install('v1'), 'v1');
  assert.equal(page.skin, first);

  first.mediaBegin('m1', 'image/jpeg');
  first.mediaChunk('AAAA');
  first.mediaEnd();
  first.set(LOOK);
  const { canvas } = parts(page);
  canvas.rect = { left: 0, top: 0, width: 640, height: 320 };
  await page.settle();

  assert.equal(page.install('v2'), 'v2');
  assert.notEqual(page.skin, first);
  assert.equal(page.skin.v, 'v2');
  assert.equal(page.layer(), null, 'the old backdrop left');
  assert.equal(first.mediaId(), '', 'and forgot its media');
  assert.deepEqual(page.env.revoked, ['blob:fake/1']);
  assert.equal(page.window.CanvasRenderingContext2D.prototype.fillRect, patched, 'the fill patch is not applied twice');
  assert.equal(page.window.__vornaClear.on, false);
  page.skin.set(LOOK);
  assert.equal(page.paintChart(0)[0], 'clearRect', 'the new version drives the same patch');
  assert.equal(page.document.listeners.visibilitychange.size, 1, 'only the new version listens');
});

test('dispose closes every decoded picture and forgets the cache', async () => {
  const page = shown();
  const bitmaps = [];
  const decode = page.window.createImageBitmap;
  page.window.createImageBitmap = async (b) => { const bm = await decode(b); bitmaps.push(bm); return bm; };
  page.skin.set(look({ scene: 'night-line' }));
  await page.settle();
  page.skin.set(look({ scene: 'night-line', motion: 'on' }));   // a second player reuses the cache
  await page.settle();
  assert.equal(bitmaps.length, 6);
  page.skin.dispose();
  await page.settle();
  assert.ok(bitmaps.every((b) => b.closed));
  assert.equal(page.document.listeners.visibilitychange.size, 0);
});

test('art missing from the map leaves the canvas black without an error', async () => {
  const page = makePage();
  page.install('no-art', {});
  assert.equal(plain(page.skin.set(LOOK)).scene, 'dusk-peaks');
  const { canvas } = parts(page);
  canvas.rect = { left: 0, top: 0, width: 640, height: 320 };
  await page.settle();
  page.frame(100);
  assert.deepEqual(canvas.context.log, [], 'nothing drawn');
  assert.equal(canvas.resets, 1, 'blanked once when the scene started');
});

test('an older version without dispose is turned off, and a layer it left behind is replaced', () => {
  const page = makePage();
  let offs = 0;
  page.window.__vornaSkin = { v: 'v0', off() { offs++; } };
  const stray = page.document.createElement('div');
  stray.id = 'vorna-backdrop';
  page.area.insertBefore(stray, page.area.firstChild);
  page.install('v1');
  assert.equal(offs, 1);
  page.skin.set(LOOK);
  assert.deepEqual(page.area.children.filter((c) => c.id === 'vorna-backdrop').length, 1);
  assert.notEqual(page.layer(), stray);
});
