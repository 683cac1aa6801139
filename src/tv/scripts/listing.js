// Chart listing: the charts of this page's layout (at most 16) and the signed-in user's name.
// Answers {user, charts: [{id, index, active, symbol, proName, type, exchange, cfd}]}, or
// {error: 'the chart page is not ready'} while TradingView's chart API is not loaded.
//
// Symbol information that throws or is missing leaves a chart listed with what is known; an
// exception from chart(i) or id() is not caught and fails the evaluation, so the caller skips the
// whole page for this listing.
(function () {
  'use strict';
  var api = window.TradingViewApi;
  if (!api || typeof api.chartsCount !== 'function') return { error: 'the chart page is not ready' };
  var n = api.chartsCount() | 0;
  var active = null;
  try {
    active = api.activeChart();
  } catch (e) {}
  // ext[name] when it is a text, else `otherwise`.
  function text(ext, name, otherwise) {
    return ext !== null && typeof ext === 'object' && typeof ext[name] === 'string' ? ext[name] : otherwise;
  }
  var charts = [];
  for (var i = 0; i < n && i < 16; i++) {
    var c = api.chart(i);
    var ext = null;
    try {
      ext = c.symbolExt();
    } catch (e) {}
    var symbol = '';
    try {
      symbol = String(c.symbol() || '');
    } catch (e) {}
    charts.push({
      id: String(c.id()),
      index: i,
      active: c === active,
      symbol: symbol,
      // The full name with its exchange prefix; the plain symbol when the page has none.
      proName: text(ext, 'pro_name', symbol),
      type: text(ext, 'type', ''),
      exchange: text(ext, 'exchange', ''),
      cfd: ext !== null && typeof ext === 'object' && Array.isArray(ext.typespecs) &&
           ext.typespecs.indexOf('cfd') >= 0
    });
  }
  var u = window.user;
  return { user: u && typeof u.username === 'string' ? u.username : '', charts: charts };
})()
