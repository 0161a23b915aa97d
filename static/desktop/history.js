// The history of formulas: click to reuse, delete one, clear all.
import { api } from "./api.js";
import { UI } from "./ui.js";
import { mathNode } from "./math.js";

const $ = (id) => document.getElementById(id);

const ACTION_LABELS = {
  insert_ppt: "插入演示", insert_word: "插入文字", copy_ppt_clipboard: "复制公式", copy_latex: "复制 LaTeX",
  copy_markdown: "复制 Markdown", tablet_insert_ppt: "平板插入", mobile_insert_ppt: "平板插入演示",
  mobile_insert_word: "平板插入文字", mobile_recognize: "平板识别", mobile_copy_latex: "平板复制",
  mobile_copy_markdown: "平板复制",
};

function when(time) {
  const date = new Date(typeof time === "number" ? time * 1000 : String(time).replace(" ", "T"));
  if (isNaN(date)) return "";
  const today = new Date();
  const pad = (n) => String(n).padStart(2, "0");
  const clock = `${pad(date.getHours())}:${pad(date.getMinutes())}`;
  return date.toDateString() === today.toDateString() ? clock : `${date.getMonth() + 1}月${date.getDate()}日 ${clock}`;
}

let reuse = () => {};
// Bumped by every load and every change, so a list fetched before a deletion never comes back.
let listSerial = 0;

export async function loadHistory() {
  const serial = ++listSerial;
  let items = [];
  try {
    items = (await api.get("/history?limit=50")).items || [];
  } catch (error) {
    UI.showError(error);
    return;
  }
  if (serial !== listSerial) return;
  const list = $("history");
  list.replaceChildren(...items.map((item) => {
    const li = document.createElement("li");
    li.className = "history-item";
    li.dataset.id = item.id;
    const body = document.createElement("button");
    body.type = "button";
    body.className = "history-body";
    body.title = "放回编辑框";
    const code = document.createElement("code");
    code.textContent = item.latex;
    const meta = document.createElement("span");
    meta.className = "history-meta";
    meta.textContent = [when(item.time), ACTION_LABELS[item.action] || "", item.engine || ""].filter(Boolean).join(" · ");
    const math = document.createElement("div");
    math.className = "history-math";
    api.post("/api/preview", { latex: item.latex })
      .then((reply) => math.replaceChildren(mathNode(reply.mathml, "inline")))
      .catch(() => math.remove());
    body.append(math, code, meta);
    body.addEventListener("click", () => reuse(item.latex));
    const remove = document.createElement("button");
    remove.type = "button";
    remove.className = "history-delete";
    remove.title = "删除这条";
    remove.setAttribute("aria-label", "删除这条");
    remove.textContent = "×";
    remove.addEventListener("click", async () => {
      ++listSerial;
      try {
        await api.post("/history/delete", { id: item.id });
        li.remove();
        showEmpty();
      } catch (error) {
        UI.showError(error);
        loadHistory();
      }
    });
    li.append(body, remove);
    return li;
  }));
  showEmpty();
}

// The last few formulas under the editor, rendered, one click to take one back.
export async function loadRecent() {
  let items = [];
  try {
    items = (await api.get("/history?limit=12")).items || [];
  } catch (error) {
    return;
  }
  const seen = new Set();
  items = items.filter((item) => !seen.has(item.latex) && seen.add(item.latex)).slice(0, 4);
  $("recent").hidden = items.length === 0;
  $("recent-list").replaceChildren(...items.map((item) => {
    const chip = document.createElement("button");
    chip.type = "button";
    chip.className = "recent-item";
    chip.title = item.latex;
    chip.textContent = item.latex;
    chip.addEventListener("click", () => reuse(item.latex));
    api.post("/api/preview", { latex: item.latex })
      .then((reply) => chip.replaceChildren(mathNode(reply.mathml, "inline")))
      .catch(() => {});
    return chip;
  }));
}

function showEmpty() {
  const empty = $("history").children.length === 0;
  $("history-empty").hidden = !empty;
  $("history-clear").disabled = empty;
}

export function setupHistory({ use }) {
  reuse = use;
  $("history-clear").addEventListener("click", async () => {
    const sure = await UI.confirm({ title: "清空历史记录？", text: "所有记下的公式都会删除，不能恢复。", okLabel: "全部清空", cancelLabel: "保留" });
    if (!sure) return;
    ++listSerial;
    try {
      await api.post("/history/clear");
      UI.toast("历史记录已清空", { tone: "success" });
    } catch (error) {
      UI.showError(error);
    }
    loadHistory();
  });
}
