// The page a window shows when its web process ended three times within a minute. Retry asks the
// native side to load the window's page again ("web-process-retry" with the window's label, which
// the address carries as ?window=); Quit quits the app.
'use strict';

(() => {
  const { api, errorText } = window.vornaPage;
  const statusEl = document.getElementById('status');
  const retryBtn = document.getElementById('retry');
  const quitBtn = document.getElementById('quit');
  const label = new URLSearchParams(window.location.search).get('window') || '';

  function showError(prefix, err) {
    statusEl.textContent = prefix + errorText(err);
    statusEl.classList.add('error');
    retryBtn.disabled = false;
  }

  function doRetry() {
    if (retryBtn.disabled) return;
    retryBtn.disabled = true;
    statusEl.classList.remove('error');
    statusEl.textContent = 'Loading the terminal';
    api.emit('web-process-retry', { window: label }).catch((err) => showError('Could not retry: ', err));
  }

  function doQuit() {
    api.invoke('quit').catch((err) => showError('Could not quit: ', err));
  }

  retryBtn.addEventListener('click', doRetry);
  quitBtn.addEventListener('click', doQuit);
  retryBtn.focus();

  // Enter retries, unless the user moved the focus to another button.
  document.addEventListener('keydown', (e) => {
    if (e.key !== 'Enter' || e.repeat || e.isComposing) return;
    const focused = document.activeElement;
    if (focused instanceof HTMLButtonElement && focused !== retryBtn) return;
    e.preventDefault();
    doRetry();
  });
})();
