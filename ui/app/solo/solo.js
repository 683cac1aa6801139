// A secondary window of the stand-in terminal: its own title bar, because it may open frameless.
'use strict';

(() => {
  const api = window.__VORNA__ || null;
  const $ = (id) => document.getElementById(id);
  const note = (text) => { $('note').textContent = text; };
  const act = (name) => () => {
    if (!api) { note('no native bridge'); return; }
    api.window[name]().catch((err) => note(name + ' failed: ' + String(err)));
  };

  $('where').textContent = location.href;
  // Press and move drags the window; a double press toggles maximised.
  $('titlebar').addEventListener('mousedown', (e) => {
    if (e.button !== 0 || e.target.closest('button')) return;
    if (e.detail === 2) act('toggleMaximize')();
    else if (api) api.window.startDragging().catch(() => {});
  });
  $('win-min').addEventListener('click', act('minimize'));
  $('win-max').addEventListener('click', act('toggleMaximize'));
  $('win-close').addEventListener('click', act('close'));
})();
