// Reports what the page saw of the local origin's headers and whether the inline script ran.
(async () => {
  const inlineRan = document.title === 'inline ran';
  const data = await fetch('/data.json');
  const missing = await fetch('/missing.html');
  const self = await fetch('/csp.html');
  await window.__VORNA__.invoke('take_link', {
    report: 'csp',
    inlineRan,
    dataType: data.headers.get('Content-Type'),
    data: await data.json(),
    missingStatus: missing.status,
    pageType: self.headers.get('Content-Type'),
    pageCsp: self.headers.get('Content-Security-Policy'),
    origin: location.origin,
  });
})();
