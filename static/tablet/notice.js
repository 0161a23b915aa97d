// One notice: an error shows the reply's message and hint and stays until it is dismissed or
// replaced; a plain note fades by itself. It is laid over the bottom of the content the teacher
// is looking at (`area`: the current view's slide, document or picture), never over a control:
// the buttons for the formula just inserted must stay reachable while the note is up.
const MARGIN = 12;
const WIDEST = 640;

export function createNotice({ box, title, hint, close, area = () => null }) {
  let timer = null;
  function hide() {
    box.hidden = true;
    clearTimeout(timer);
  }
  close.addEventListener("click", hide);

  // Without a visible area the stylesheet's place (under the top bar) holds.
  function place() {
    const stage = area();
    const rect = stage && stage.checkVisibility() ? stage.getBoundingClientRect() : null;
    if (!rect || rect.width < 2 * MARGIN + 120 || rect.height < 2 * MARGIN + 48) {
      box.style.cssText = "";
      return;
    }
    const widest = Math.min(WIDEST, rect.width - 2 * MARGIN);
    box.style.cssText = `left: ${rect.left + rect.width / 2}px; right: auto; transform: translateX(-50%); max-width: ${widest}px;`;
    const bottom = Math.min(rect.bottom, window.innerHeight) - MARGIN;
    const top = Math.max(rect.top + MARGIN, bottom - box.offsetHeight);
    box.style.top = `${top}px`;
  }
  window.addEventListener("resize", () => {
    if (!box.hidden) place();
  });

  function show(message, detail = "", tone = "error") {
    clearTimeout(timer);
    title.textContent = message;
    hint.textContent = detail || "";
    box.dataset.tone = tone;
    box.hidden = false;
    place();
    if (tone !== "error") timer = setTimeout(hide, 3500);
  }
  return {
    error: (e) => show(e.message || String(e), e.hint || ""),
    note: (message, detail) => show(message, detail, "note"),
    hide,
  };
}
