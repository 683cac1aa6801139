// The main window navigated to another site. It finds no page object, cannot call the channel,
// and sets a decoy object to catch events meant for local pages. It reports to its own server.
const report = (text) => fetch('/report/' + encodeURIComponent(text));
const parts = ['api=' + typeof window.__VORNA__];
window.__VORNA__ = { __dispatch: (event) => report('event ' + event) };
(async () => {
  try {
    const r = await fetch('ipc://localhost/take_link', {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{"from":"away"}',
    });
    parts.push('fetch=answered ' + r.status + ' ' + (await r.text()));
  } catch (e) {
    parts.push('fetch=rejected');
  }
  report('done ' + parts.join(' '));
})();
