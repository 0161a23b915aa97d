// The page's dialog interface: banners at the top, confirmations, toasts. Scripts added to the
// page later use it through `window.UI`.

const bannersEl = () => document.getElementById("banners");
const toastsEl = () => document.getElementById("toasts");

function banner(id, { tone = "info", html = "" } = {}) {
  let el = document.querySelector(`.banner[data-id="${CSS.escape(id)}"]`);
  if (!el) {
    el = document.createElement("div");
    el.className = "banner";
    el.dataset.id = id;
    bannersEl().appendChild(el);
  }
  el.dataset.tone = tone;
  el.innerHTML = html;
  return el;
}

function removeBanner(id) {
  document.querySelector(`.banner[data-id="${CSS.escape(id)}"]`)?.remove();
}

// Opens the page's dialog with the given buttons; resolves to the value of the button pressed,
// or null when the dialog was closed otherwise (Esc).
function ask({ title = "", text = "", buttons = [] }) {
  const dialog = document.getElementById("confirm");
  const form = dialog.querySelector("form");
  dialog.querySelector(".title").textContent = title;
  dialog.querySelector(".text").textContent = text;
  const row = dialog.querySelector(".dialog-actions");
  row.replaceChildren(...buttons.map((b) => {
    const button = document.createElement("button");
    button.value = b.value;
    button.textContent = b.label;
    button.className = b.primary ? "primary" : "ghost";
    return button;
  }));
  return new Promise((resolve) => {
    const done = () => {
      dialog.removeEventListener("close", done);
      const value = dialog.returnValue;
      resolve(buttons.some((b) => b.value === value) ? value : null);
    };
    dialog.returnValue = "";
    dialog.addEventListener("close", done);
    form.method = "dialog";
    dialog.showModal();
    row.querySelector(".primary")?.focus();
  });
}

async function confirm({ title = "", text = "", okLabel = "确定", cancelLabel = "取消" } = {}) {
  const answer = await ask({ title, text, buttons: [{ value: "cancel", label: cancelLabel }, { value: "ok", label: okLabel, primary: true }] });
  return answer === "ok";
}

function toast(text, { tone = "info", detail = "" } = {}) {
  const el = document.createElement("div");
  el.className = "toast";
  el.dataset.tone = tone;
  el.setAttribute("role", tone === "error" ? "alert" : "status");
  const strong = document.createElement("div");
  strong.className = "toast-text";
  strong.textContent = text;
  el.appendChild(strong);
  if (detail) {
    const small = document.createElement("div");
    small.className = "toast-detail";
    small.textContent = detail;
    el.appendChild(small);
  }
  const close = document.createElement("button");
  close.className = "toast-close";
  close.type = "button";
  close.setAttribute("aria-label", "关闭");
  close.textContent = "×";
  close.onclick = () => el.remove();
  el.appendChild(close);
  toastsEl().appendChild(el);
  while (toastsEl().children.length > 2) toastsEl().firstChild.remove();
  setTimeout(() => el.remove(), tone === "error" ? 8000 : 2800);
  return el;
}

// A failed call shown with its message and its hint.
function showError(error) {
  toast(error.message || String(error), { tone: "error", detail: error.hint || "" });
}

export const UI = { banner, removeBanner, confirm, toast, ask, showError };
