// The splash page. It only talks to the native side: asks whether to show itself, shows the
// version and the loading status it is sent, and offers Continue (skip the rest of the minimum
// splash time) once the terminal is ready, or Retry and Quit when loading stalls. The ident
// itself is pure CSS (ident.css).
'use strict';

(() => {
  const { api, errorText } = window.vornaPage;
  const root = document.documentElement;
  const statusEl = document.getElementById('status');
  const versionEl = document.getElementById('version');
  const continueBtn = document.getElementById('continue');
  const retryBtn = document.getElementById('retry');
  const quitBtn = document.getElementById('quit');
  let out = false;  // the native side is closing the splash; no button comes back

  const ignore = () => {};
  const reducedMotion = () => window.matchMedia('(prefers-reduced-motion: reduce)').matches;

  function showWindow() {
    api.window.show().catch(ignore);
  }

  function setShown(btn, shown) {
    btn.hidden = !shown;
    if (!shown && document.activeElement === btn) btn.blur();
  }

  // 1. Theme and visibility come from the native side; if it cannot answer, show anyway.
  api.invoke('splash_init').then((answer) => {
    const theme = answer && typeof answer === 'object' ? answer.theme : undefined;
    if (theme === 'light' || theme === 'dark') root.setAttribute('data-theme', theme);
    if (answer && answer.show === true) showWindow();
  }, showWindow);

  // 2. Corners: version bottom-right ("Starting" bottom-left and the site top-right are in the
  // markup).
  api.app.getVersion().then((version) => {
    if (version !== null && version !== undefined && version !== '') {
      versionEl.textContent = 'Version ' + version;
    }
  }, ignore);

  // 3. Status texts from the native side.
  api.listen('splash-status', (e) => {
    if (typeof e.payload === 'string') statusEl.textContent = e.payload;
  });

  // 4. The window is about to fade out and close.
  api.listen('splash-out', () => {
    out = true;
    for (const btn of [continueBtn, retryBtn, quitBtn]) setShown(btn, false);
    document.body.classList.add('out');
  });

  // 5. The terminal is ready: offer to skip the rest of the minimum splash time.
  api.listen('splash-ready', () => {
    setShown(retryBtn, false);
    setShown(quitBtn, false);
    if (out) return;
    if (reducedMotion()) {
      doContinue();
      return;
    }
    setShown(continueBtn, true);
    continueBtn.focus();
  });

  // 6. Loading takes too long: offer to load again, or to quit.
  api.listen('splash-stalled', () => {
    setShown(continueBtn, false);
    if (out) return;
    setShown(retryBtn, true);
    setShown(quitBtn, true);
    retryBtn.focus();
  });

  // 7. The three actions.
  function doContinue() {
    setShown(continueBtn, false);
    api.emit('splash-continue', null).catch(ignore);
  }

  function doRetry() {
    setShown(retryBtn, false);
    setShown(quitBtn, false);
    api.emit('splash-retry', null).catch(ignore);
  }

  function doQuit() {
    api.invoke('quit').catch((err) => {
      statusEl.textContent = 'Could not quit: ' + errorText(err);
    });
  }

  continueBtn.addEventListener('click', doContinue);
  retryBtn.addEventListener('click', doRetry);
  quitBtn.addEventListener('click', doQuit);

  // Enter runs the button on offer. A button the user moved the focus to keeps its own Enter.
  document.addEventListener('keydown', (e) => {
    if (e.key !== 'Enter' || e.repeat || e.isComposing) return;
    const focused = document.activeElement;
    if (focused instanceof HTMLButtonElement && !focused.hidden &&
        focused !== continueBtn && focused !== retryBtn) {
      return;
    }
    if (!continueBtn.hidden) {
      e.preventDefault();
      doContinue();
    } else if (!retryBtn.hidden) {
      e.preventDefault();
      doRetry();
    }
  });
})();
