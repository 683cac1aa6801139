// The setup page. The native side only reports the mode and does the work; this page holds the
// whole dialogue:
//   ready      the offer (install or remove), Cancel / Install|Remove
//   working    the stages walk in the status line while the command runs
//   finishing  the line at 100 %, the last word, then (install) the launch
//   failed     the failure in red, Cancel / Try again
//   removed    (uninstall) "Removed", Close
// The stages are paced here, not by the work: each is shown 700 ms (the first) or 1000 ms (the
// others), and the page leaves "working" only when every stage was shown and the command has
// answered. A failure ends the walk at once.
'use strict';

(() => {
  const PLANS = {
    install: {
      command: 'setup_install',
      stages: ['Preparing', 'Installing VORNA', 'Registering with Windows', 'Creating the shortcuts'],
      lastWord: 'Opening VORNA',
      headline: 'Install VORNA on this PC',
      detail: ['Just for you, no admin rights, into', '%LOCALAPPDATA%\\Programs\\VORNA',
        'with a Start Menu and Desktop shortcut.'],
      next: 'Install',
    },
    uninstall: {
      command: 'setup_uninstall',
      stages: ['Preparing', 'Removing VORNA', 'Unregistering from Windows', 'Clearing its data'],
      lastWord: 'Removed',
      headline: 'Remove VORNA from this PC',
      detail: ['Its folder, shortcuts, registration and saved data go with it.'],
      next: 'Remove',
    },
  };
  const FIRST_STAGE_MS = 700;
  const STAGE_MS = 1000;
  const LAST_WORD_MS = 700;
  const LAUNCH_MS = 900;

  const { api } = window.vornaPage;
  const $ = (id) => document.getElementById(id);
  const statusEl = $('status');
  const copyEl = $('copy');
  const headlineEl = $('headline');
  const detailEl = $('detail');
  const buttonsEl = $('buttons');
  const cancelBtn = $('cancel');
  const nextBtn = $('next');
  const progressEl = $('progress');
  const fillEl = $('progress-fill');

  let mode = 'install';
  let version = '';
  let state = 'loading';  // until setup_state answers
  let attempt = 0;        // bumps on every new attempt and on failure: stale timers and answers drop out
  let closing = false;

  const ignore = () => {};

  // ---- Drawing --------------------------------------------------------------------------------

  function setStatus(text, kind) {
    statusEl.textContent = text;
    statusEl.classList.toggle('error', kind === 'error');
    statusEl.classList.toggle('stage-text', kind === 'stage');
  }

  function setProgress(percent, { instant = false } = {}) {
    progressEl.classList.toggle('reset', instant);
    if (instant) void fillEl.offsetWidth;  // apply "no transition" before the width changes
    fillEl.style.width = percent + '%';
  }

  function setButton(btn, label, key) {
    btn.textContent = label + ' ';
    const kbd = document.createElement('kbd');
    kbd.textContent = key;
    btn.append(kbd);
  }

  function fillCopy(plan) {
    headlineEl.textContent = plan.headline;
    detailEl.textContent = '';
    plan.detail.forEach((part, i) => {
      if (i > 0) detailEl.append(' ');
      if (i === 1) {
        const code = document.createElement('code');
        code.textContent = part;
        detailEl.append(code);
      } else {
        detailEl.append(part);
      }
    });
  }

  function enter(next, text) {
    state = next;
    const plan = PLANS[mode];
    switch (next) {
      case 'ready':
        fillCopy(plan);
        copyEl.hidden = false;
        setStatus(version ? 'Version ' + version : 'Setup');
        setButton(cancelBtn, 'Cancel', 'Esc');
        setButton(nextBtn, plan.next, 'Enter');
        nextBtn.hidden = false;
        buttonsEl.hidden = false;
        progressEl.hidden = true;
        nextBtn.focus();
        break;
      case 'working':
        copyEl.hidden = true;
        buttonsEl.hidden = true;
        setProgress(0, { instant: true });
        progressEl.hidden = false;
        break;
      case 'finishing':
        setProgress(100);
        break;
      case 'failed':
        copyEl.hidden = true;
        progressEl.hidden = true;
        setProgress(0, { instant: true });
        setStatus(text, 'error');
        setButton(cancelBtn, 'Cancel', 'Esc');
        setButton(nextBtn, 'Try again', 'Enter');
        nextBtn.hidden = false;
        buttonsEl.hidden = false;
        nextBtn.focus();
        break;
      case 'removed':
        fillCopy(plan);
        copyEl.hidden = false;
        progressEl.hidden = true;
        setStatus('Removed');
        setButton(cancelBtn, 'Close', 'Esc');
        nextBtn.hidden = true;
        buttonsEl.hidden = false;
        cancelBtn.focus();
        break;
    }
  }

  // ---- The work -------------------------------------------------------------------------------

  function start() {
    if (state !== 'ready' && state !== 'failed') return;  // never a second command at once
    const my = ++attempt;
    const plan = PLANS[mode];
    const current = () => my === attempt;
    let walked = false;
    let succeeded = false;

    enter('working');

    const finishWhenDone = () => {
      if (!current() || state !== 'working' || !walked || !succeeded) return;
      enter('finishing');
      setTimeout(() => {
        if (!current()) return;
        setStatus(plan.lastWord, 'stage');
        if (mode === 'uninstall') {
          enter('removed');
          return;
        }
        setTimeout(() => {
          if (!current()) return;
          // On success the setup process ends and this promise never settles.
          api.invoke('setup_launch').catch((err) => {
            if (current()) fail(errorText(err));
          });
        }, LAUNCH_MS);
      }, LAST_WORD_MS);
    };

    api.invoke(plan.command).then(() => {
      succeeded = true;
      finishWhenDone();
    }, (err) => {
      if (current()) fail(errorText(err));
    });

    let index = 0;
    const walk = () => {
      if (!current() || state !== 'working') return;
      if (index === plan.stages.length) {
        walked = true;
        finishWhenDone();
        return;
      }
      setStatus(plan.stages[index], 'stage');
      setProgress(Math.round(((index + 1) * 100) / (plan.stages.length + 1)));
      setTimeout(walk, index === 0 ? FIRST_STAGE_MS : STAGE_MS);
      index += 1;
    };
    walk();
  }

  function fail(text) {
    attempt += 1;  // the walk and the finishing timers of this attempt stop here
    enter('failed', text);
  }

  function cancel() {
    if (state !== 'ready' && state !== 'failed' && state !== 'removed') return;
    if (closing) return;
    closing = true;
    // setup_cancel ends the process. Should it fail, closing the window ends it too.
    api.invoke('setup_cancel').catch(() => api.window.close()).catch((err) => {
      closing = false;
      setStatus(errorText(err), 'error');
    });
  }

  function errorText(err) {
    const text = window.vornaPage.errorText(err);
    return text.trim() === '' ? 'Something went wrong, and no reason was given.' : text;
  }

  // ---- Input ----------------------------------------------------------------------------------

  nextBtn.addEventListener('click', start);
  cancelBtn.addEventListener('click', cancel);

  document.addEventListener('keydown', (e) => {
    if (e.isComposing) return;
    if (e.key === 'Escape') {
      e.preventDefault();
      // A key held since before this window had the focus (its repeats) is not the user's answer.
      if (!e.repeat) cancel();
      return;
    }
    if (e.key !== 'Enter' || e.repeat) return;
    // A button the user moved the focus to keeps its own Enter.
    const focused = document.activeElement;
    if (focused === cancelBtn && !buttonsEl.hidden) return;
    e.preventDefault();
    start();
  });

  // The whole background moves the window; buttons stay buttons.
  document.addEventListener('mousedown', (e) => {
    if (e.button !== 0 || e.target.closest('button')) return;
    e.preventDefault();
    api.window.startDragging().catch(ignore);
  });

  document.addEventListener('contextmenu', (e) => e.preventDefault());

  // ---- Start ----------------------------------------------------------------------------------

  api.invoke('setup_state').then((answer) => {
    if (answer && typeof answer === 'object') {
      if (answer.mode === 'uninstall' || answer.mode === 'install') mode = answer.mode;
      if (typeof answer.version === 'string') version = answer.version;
    }
    enter('ready');
  }, () => enter('ready'));
})();
