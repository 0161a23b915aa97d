// The formula editor: typed LaTeX, the converter's MathML preview with its reason when the
// LaTeX is malformed, and the actions on the formula.
import { api } from "./api.js";
import { UI } from "./ui.js";
import { mathNode } from "./math.js";

const $ = (id) => document.getElementById(id);
const ACTION_BUTTONS = ["insert-ppt", "insert-word", "copy-equation", "copy-latex", "copy-markdown"];

let previewSerial = 0;
let previewRunning = false;
let previewAgain = false;
let onChange = () => {};

export function latex() {
  return $("latex").value.trim();
}

function setButtons() {
  const empty = latex() === "";
  for (const id of ACTION_BUTTONS) $(id).disabled = empty;
}

function showLatexError(error) {
  const box = $("latex-error");
  if (!error) {
    box.hidden = true;
    return;
  }
  box.querySelector(".message").textContent = error.message;
  box.querySelector(".hint").textContent = error.hint ? "　" + error.hint : "";
  box.hidden = false;
}

function renderMathml(mathml) {
  const preview = $("preview");
  preview.replaceChildren(mathNode(mathml));
  preview.classList.remove("empty", "stale");
}

// One preview request at a time: typing during a request asks once more for the latest text
// when it returns, so the preview follows the keyboard without a fixed delay.
async function schedulePreview() {
  if (previewRunning) {
    previewAgain = true;
    return;
  }
  previewRunning = true;
  try {
    do {
      previewAgain = false;
      await refreshPreview();
    } while (previewAgain);
  } finally {
    previewRunning = false;
  }
}

async function refreshPreview() {
  const text = latex();
  const serial = ++previewSerial;
  const preview = $("preview");
  if (!text) {
    preview.innerHTML = '<span class="placeholder">公式预览会显示在这里</span>';
    preview.classList.add("empty");
    preview.classList.remove("stale");
    showLatexError(null);
    return;
  }
  try {
    const reply = await api.post("/api/preview", { latex: text });
    if (serial !== previewSerial) return;
    renderMathml(reply.mathml);
    showLatexError(null);
  } catch (error) {
    if (serial !== previewSerial) return;
    preview.classList.add("stale");
    showLatexError(error);
  }
}

export function setLatex(text, { focus = true } = {}) {
  $("latex").value = text;
  setButtons();
  schedulePreview();
  if (focus) $("latex").focus();
}

function clear() {
  setLatex("");
  $("recognized").hidden = true;
}

async function run(button, path, body, done) {
  const text = latex();
  if (!text) return;
  button.classList.add("busy");
  button.disabled = true;
  try {
    const reply = await api.post(path, { latex: text, ...body });
    UI.toast(done, { tone: "success", detail: reply.warning || "" });
    onChange();
  } catch (error) {
    UI.showError(error);
    if (error.code === "bad_latex") showLatexError(error);
  } finally {
    button.classList.remove("busy");
    setButtons();
  }
}

export async function recognizeClipboard() {
  const button = $("recognize-clipboard");
  button.classList.add("busy");
  button.disabled = true;
  try {
    const reply = await api.post("/recognize_clipboard");
    setLatex(reply.latex);
    const shown = $("recognized");
    shown.querySelector("img").src = reply.image || "";
    shown.querySelector("img").hidden = !reply.image;
    shown.querySelector(".engine").textContent = `识别：${reply.engine}${reply.engine_note ? "　" + reply.engine_note : ""}`;
    shown.hidden = false;
    onChange();
  } catch (error) {
    UI.showError(error);
  } finally {
    button.classList.remove("busy");
    button.disabled = false;
  }
}

export function insertDefault(frontmost) {
  (frontmost === "word" ? $("insert-word") : $("insert-ppt")).click();
}

export function setupFormula({ changed, frontmost }) {
  onChange = changed;
  const input = $("latex");
  input.addEventListener("input", () => {
    setButtons();
    schedulePreview();
  });
  input.addEventListener("keydown", (event) => {
    if (event.key === "Enter" && (event.ctrlKey || event.metaKey)) {
      event.preventDefault();
      insertDefault(frontmost());
    }
  });
  document.addEventListener("keydown", (event) => {
    if (event.key === "Escape" && !document.querySelector("dialog[open]") && document.activeElement === input) clear();
  });
  $("clear").addEventListener("click", clear);
  $("insert-ppt").addEventListener("click", (e) => run(e.currentTarget, "/insert", {}, "已插入到当前幻灯片"));
  $("insert-word").addEventListener("click", (e) => run(e.currentTarget, "/insert_word", {}, "已插入到文字文档的光标处"));
  $("copy-equation").addEventListener("click", (e) => run(e.currentTarget, "/clipboard", {}, "已复制为公式，可在 WPS 里粘贴"));
  $("copy-latex").addEventListener("click", (e) => run(e.currentTarget, "/copy_latex", {}, "LaTeX 已复制"));
  $("copy-markdown").addEventListener("click", (e) => run(e.currentTarget, "/copy_markdown", { mode: "block" }, "Markdown 已复制"));
  $("recognize-clipboard").addEventListener("click", recognizeClipboard);
  setButtons();
}
