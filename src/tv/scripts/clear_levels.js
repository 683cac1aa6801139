// Level clearing: removes every drawing of the page that TradingView does not save. The levels
// are drawn with saving disabled, so this removes them (and leftovers of an earlier run of the
// shell) while every drawing of the user stays. Answers how many drawings went.
//
// A page whose chart API is not loaded has nothing of ours: it answers 0. An error from chart(i)
// or getAllShapes() is not caught: the evaluation fails and the caller keeps its records.
(function () {
  'use strict';
  var api = window.TradingViewApi;
  if (!api || typeof api.chartsCount !== 'function') return 0;
  var removed = 0;
  // The link reads at most the first 16 charts of a layout.
  for (var i = 0; i < api.chartsCount() && i < 16; i++) {
    var chart = api.chart(i);
    var shapes = chart.getAllShapes();
    for (var k = 0; k < shapes.length; k++) {
      // One broken drawing must not keep the others.
      try {
        var id = shapes[k].id;
        if (chart.getShapeById(id).isSavingEnabled() === false) {
          chart.removeEntity(id);
          removed++;
        }
      } catch (e) {}
    }
  }
  return removed;
})()
