/**
 * Marks the root element `window-away` while the window is hidden or another
 * window has the focus: the stylesheet then pauses the endless decorative
 * animations, whose every frame repaints the whole window, until the user is
 * back. Returns the step that removes the listeners.
 */
export function markWindowAway(win: Window = window): () => void {
  const doc = win.document;
  const update = () => {
    doc.documentElement.classList.toggle('window-away', doc.hidden || !doc.hasFocus());
  };
  win.addEventListener('focus', update);
  win.addEventListener('blur', update);
  doc.addEventListener('visibilitychange', update);
  update();
  return () => {
    win.removeEventListener('focus', update);
    win.removeEventListener('blur', update);
    doc.removeEventListener('visibilitychange', update);
    doc.documentElement.classList.remove('window-away');
  };
}
