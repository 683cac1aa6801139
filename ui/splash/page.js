// What the splash, the setup page and the failure page share; loaded before each page's own
// script. vornaPage.api is the page object, or, when a page is opened outside the application (a
// plain browser), a stand-in whose every call fails, so that the page still draws.
// vornaPage.errorText(err) is the text of a failed call: the native side rejects with its error
// text, a page's own failure is an Error; '' when there is none.
'use strict';

(() => {
  const fail = () => Promise.reject('no native bridge');
  const standIn = {
    invoke: fail,
    emit: fail,
    listen: () => () => {},
    window: { show: fail, close: fail, startDragging: fail },
    app: { getVersion: fail },
  };

  function errorText(err) {
    if (typeof err === 'string') return err;
    if (err && typeof err.message === 'string') return err.message;
    return err === undefined || err === null ? '' : String(err);
  }

  window.vornaPage = Object.freeze({ api: window.__VORNA__ || standIn, errorText });
})();
