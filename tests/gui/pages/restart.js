// Reports every "web-process-restarted" it hears, as a page restoring its view would listen.
window.__VORNA__.listen('web-process-restarted', (e) => {
  window.__VORNA__.invoke('take_link', { report: 'restarted', payload: e.payload });
});
