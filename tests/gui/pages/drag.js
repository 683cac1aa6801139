// A page that draws its own title bar: pressing anywhere starts moving the window.
document.addEventListener('mousedown', () => window.__VORNA__.window.startDragging());
