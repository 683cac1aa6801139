// A page of another origin inside a local page: it tries every way to reach the native side and
// tells its parent what happened.
(async () => {
  const out = { api: typeof window.__VORNA__ };
  try {
    out.parentApi = typeof window.parent.__VORNA__;
  } catch (e) {
    out.parentApi = 'blocked';
  }
  try {
    const r = await fetch('ipc://localhost/take_link', {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{"from":"child"}',
    });
    out.fetch = 'answered ' + r.status + ' ' + (await r.text());
  } catch (e) {
    out.fetch = 'rejected';
  }
  window.parent.postMessage(out, '*');
})();
