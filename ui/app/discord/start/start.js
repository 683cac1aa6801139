// The first page of the stand-in's Discord sign-in window. A real sign-in leaves for the provider,
// which sends the browser back to /app/discord?discord=<value>. Here `to` may name a sign-in page
// on this machine (tests run one); without it the page goes straight to the return page with
// `value` (or a made-up one).
'use strict';

(() => {
  const params = new URLSearchParams(location.search);
  const onThisMachine = (address) => {
    try {
      const u = new URL(address);
      return (u.protocol === 'http:' || u.protocol === 'https:') &&
        (u.hostname === '127.0.0.1' || u.hostname === 'localhost');
    } catch (_) {
      return false;
    }
  };
  const to = params.get('to');
  if (to && onThisMachine(to)) {
    location.replace(to);
  } else {
    const value = params.get('value') || 'stand-in';
    location.replace('/app/discord?discord=' + encodeURIComponent(value));
  }
})();
