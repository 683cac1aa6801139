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
  $('titlebar').addEventListener('mousedown', (e) => {
    if (e.button === 0 && e.detail === 1 && !e.target.closest('button') && api) {
      api.window.startDragging().catch(() => {});
    }
  });
  $('titlebar').addEventListener('dblclick', (e) => { if (!e.target.closest('button')) act('toggleMaximize')(); });
  $('win-min').addEventListener('click', act('minimize'));
  $('win-max').addEventListener('click', act('toggleMaximize'));
  $('win-close').addEventListener('click', act('close'));
})();
