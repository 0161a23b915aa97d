// One notice at the bottom of the screen: an error shows the reply's message and hint and stays
// until it is dismissed or replaced; a plain note fades by itself.
export function createNotice({ box, title, hint, close }) {
  let timer = null;
  function hide() {
    box.hidden = true;
    clearTimeout(timer);
  }
  close.addEventListener("click", hide);
  function show(message, detail = "", tone = "error") {
    clearTimeout(timer);
    title.textContent = message;
    hint.textContent = detail || "";
    box.dataset.tone = tone;
    box.hidden = false;
    if (tone !== "error") timer = setTimeout(hide, 3500);
  }
  return {
    error: (e) => show(e.message || String(e), e.hint || ""),
    note: (message, detail) => show(message, detail, "note"),
    hide,
  };
}
