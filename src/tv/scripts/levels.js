// Price levels: draws the wanted levels on one chart as locked horizontal lines (and translucent
// bands) that TradingView neither saves nor lets the user undo, reusing the drawings made for the
// same keys before. Answers the map of level key (and key + '/band') to drawing id, or
// {error: ...} when the chart API is not loaded or the chart is not among the first 16.
//
// The shell fills the three markers below with JSON values before evaluating this text:
//   %CHART%     the chart id (a string)
//   %EXISTING%  the drawings it made last time on that chart: [[key, drawing id], ...] (pairs, not
//               an object literal, where a key "__proto__" would set the prototype instead)
//   %WANTED%    the levels, normalised: [{key, price, text, color, width, style, bandHalf,
//               fontSize, bold, italic, labelAlign, showPrice, bandOpacity}]
// Values arrive as JSON literals, so level texts are data and never code. Keys are data too: they
// live in Maps and Sets and in an answer object without a prototype, so no key ("__proto__",
// "constructor", ...) means anything but itself.
(async function (chartId, existingPairs, wanted) {
  'use strict';
  var api = window.TradingViewApi;
  if (!api || typeof api.chartsCount !== 'function') return { error: 'the chart page is not ready' };

  var chart = null;
  for (var i = 0; i < api.chartsCount() && i < 16; i++) {
    var c = api.chart(i);
    if (String(c.id()) === chartId) {
      chart = c;
      break;
    }
  }
  if (chart === null) return { error: 'that chart is gone' };

  var now = Math.floor(Date.now() / 1000);
  var DAY = 86400;
  var existing = new Map(existingPairs);  // key -> drawing id made last time
  var answer = Object.create(null);        // key -> drawing id
  var kept = new Set();                    // keys that are still wanted

  function remove(id) {
    try {
      chart.removeEntity(id);
    } catch (e) {}
  }

  // The drawing made for `key` last time, moved and restyled in place; null when there is none
  // or it can no longer be changed (a broken drawing is removed so that it does not linger).
  function reuse(key, points, properties) {
    if (!existing.has(key)) return null;
    var id = existing.get(key);
    var drawing;
    try {
      drawing = chart.getShapeById(id);
    } catch (e) {
      return null;  // deleted by the user, or gone with the chart's data
    }
    if (!drawing) return null;
    try {
      drawing.setPoints(points);
      drawing.setProperties(properties);
      return id;
    } catch (e) {
      remove(id);
      return null;
    }
  }

  // Options of every drawing of ours: locked, never saved with the layout, outside undo and the
  // objects tree.
  function options(shape, properties) {
    return {
      shape: shape,
      lock: true,
      disableSave: true,
      disableUndo: true,
      showInObjectsTree: false,
      overrides: properties
    };
  }

  for (var k = 0; k < wanted.length; k++) {
    var w = wanted[k];
    kept.add(w.key);

    if (w.bandHalf > 0) {
      var bandKey = w.key + '/band';
      kept.add(bandKey);
      var band = [
        { time: now - 3650 * DAY, price: w.price + w.bandHalf },
        { time: now + 365 * DAY, price: w.price - w.bandHalf }
      ];
      var bandProperties = {
        color: 'rgba(0,0,0,0)',  // no border
        backgroundColor: w.color,
        transparency: 100 - w.bandOpacity,
        fillBackground: true,
        linewidth: 1,
        extendLeft: true,
        extendRight: true,
        text: ''
      };
      var bandId = reuse(bandKey, band, bandProperties);
      if (bandId === null) {
        // A create may answer the id or a promise of it.
        bandId = await chart.createMultipointShape(band, options('rectangle', bandProperties));
      }
      answer[bandKey] = bandId;
    }

    var point = { time: now, price: w.price };
    var lineProperties = {
      linecolor: w.color,
      textcolor: w.color,
      linewidth: w.width,
      linestyle: w.style,
      showPrice: w.showPrice,
      fontsize: w.fontSize,
      bold: w.bold,
      italic: w.italic,
      horzLabelsAlign: w.labelAlign,
      vertLabelsAlign: 'top',
      text: w.text
    };
    var lineId = reuse(w.key, [point], lineProperties);
    if (lineId === null) {
      var lineOptions = options('horizontal_line', lineProperties);
      lineOptions.text = w.text;
      lineId = await chart.createShape(point, lineOptions);
    }
    answer[w.key] = lineId;
  }

  // Drawings of levels that left the list, and bands whose level no longer has one.
  existing.forEach(function (id, key) {
    if (!kept.has(key)) remove(id);
  });

  // Leftovers of earlier runs: every other drawing of the chart that is not saved.
  try {
    var ours = new Set();
    for (var a in answer) ours.add(answer[a]);
    var all = chart.getAllShapes();
    for (var s = 0; s < all.length; s++) {
      var id = all[s].id;
      if (ours.has(id)) continue;
      try {
        if (chart.getShapeById(id).isSavingEnabled() === false) chart.removeEntity(id);
      } catch (e) {}
    }
  } catch (e) {}

  return answer;
})(%CHART%, %EXISTING%, %WANTED%)
