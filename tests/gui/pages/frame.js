// Embeds a page of another origin (?remote=<its address>) and relays what it reports.
window.addEventListener('message', (e) => {
  window.__VORNA__.invoke('take_link', { report: 'frame', from: e.origin, data: e.data });
});
window.addEventListener('DOMContentLoaded', () => {
  const f = document.createElement('iframe');
  f.src = new URLSearchParams(location.search).get('remote');
  document.body.appendChild(f);
});
