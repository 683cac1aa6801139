// The signed-in TradingView user's name, or the empty text when the page has none.
// Evaluated once per new page while the link does not know the user yet. These leading comment
// lines are documentation only: the build leaves them out of the embedded text.
(function(){ var u = window.user; return (u && typeof u.username === 'string') ? u.username : ''; })()
