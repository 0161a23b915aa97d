// The tablet app: a shell with views (the slides, the writer document and the writer window's
// mirror), the handwriting pad and the LaTeX box, insertion at the tapped place, and the tools for
// the formula just inserted.
import { ApiError, createApi } from "./api.js";
import { renderMathML } from "./math.js";
import { createNotice } from "./notice.js";
import { createPad } from "./pad.js";
import { createLasso } from "./lasso.js";
import { createSlideView } from "./slides.js";
import { createMirrorView, mirrorElements } from "./mirror.js";
import { createDocumentView } from "./document.js";
import { createPhotoView, photoElements } from "./photo.js";

const $ = (id) => document.getElementById(id);
const PREVIEW_DELAY_MS = 250;
const SIZE_STEP = 4;
const MOVE_STEP = 10;
const VIEW_KEY = "mwk.view";

export function start() {
  const STAGES = ["slide-stage", "doc-stage", "mirror-stage", "photo-stage"];
  const notice = createNotice({
    box: $("notice"), title: $("notice-title"), hint: $("notice-hint"), close: $("notice-close"),
    area: () => STAGES.map($).find((stage) => stage && stage.checkVisibility()) || null,
  });
  const linkState = $("link-state");
  const setLink = (tone, text) => {
    linkState.className = `link-state is-${tone}`;
    linkState.textContent = text;
  };
  let rescan = false;
  const api = createApi({
    onUnauthorized() {
      rescan = true;
      $("rescan").hidden = false;
      setLink("bad", "请重新扫码");
    },
    onLink(ok) {
      if (rescan) return;
      if (ok) setLink("ok", "已连接电脑");
      else setLink("bad", "连不上电脑，正在重试…");
    },
  });
  if (!api.hasToken() && !["127.0.0.1", "localhost"].includes(location.hostname)) {
    // Without a token the computer refuses every call; say so at once.
    $("rescan").hidden = false;
    setLink("bad", "请重新扫码");
  }

  const slides = createSlideView({
    api,
    notice,
    els: {
      stage: $("slide-stage"), frame: $("slide-frame"), img: $("slide-img"), marker: $("tap-marker"),
      empty: $("slide-empty"), emptyTitle: $("empty-title"), emptyHint: $("empty-hint"),
      deckName: $("deck-name"), slideNo: $("slide-no"), prev: $("prev-slide"), next: $("next-slide"),
      staleBadge: $("stale-badge"), targetLine: $("target-line"), targetText: $("target-text"),
    },
    onTarget: () => updateInsertButton(),
  });
  createLasso({
    api,
    notice,
    slides,
    els: {
      frame: $("slide-frame"), layer: $("lasso-layer"), toggle: $("lasso-toggle"), tools: $("lasso-tools"),
      count: $("lasso-count"), move: $("lasso-move"),
    },
  });

  const mirror = createMirrorView({ api, notice, els: mirrorElements($), onTarget: () => updateInsertButton() });
  const docs = createDocumentView({
    api,
    notice,
    els: {
      stage: $("doc-stage"), paper: $("doc-paper"), body: $("doc-body"), header: $("doc-header"), footer: $("doc-footer"),
      pcCaret: $("pc-caret"), tapCaret: $("tap-caret"), empty: $("doc-empty"), emptyTitle: $("doc-empty-title"),
      emptyHint: $("doc-empty-hint"), docName: $("doc-name"), stale: $("doc-stale"), refresh: $("doc-refresh"),
      targetLine: $("doc-target"), targetText: $("doc-target-text"), backspace: $("doc-backspace"),
      lastTools: $("doc-last"), replace: $("doc-replace"), undo: $("doc-undo"),
    },
    onTarget: () => updateInsertButton(),
    takeInput: async () => {
      if (mode === "pad") return pad.isEmpty() ? null : { image: await pad.toBlob() };
      return latexInput.value.trim() && latexOk ? { latex: latexInput.value.trim() } : null;
    },
  });

  const photo = createPhotoView({ api, notice, els: photoElements($) });

  // ---- views: one pane at a time beside the input (the photo view has its own steps instead);
  // the document and the mirror poll only while shown
  const VIEWS = ["slides", "doc", "mirror", "photo"];
  let view = "slides";
  function showView(name) {
    view = VIEWS.includes(name) ? name : "slides";
    document.querySelector(".workspace").dataset.view = view;
    for (const tab of document.querySelectorAll(".view-tab")) tab.classList.toggle("is-active", tab.dataset.view === view);
    for (const pane of document.querySelectorAll("[data-pane]")) pane.hidden = pane.dataset.pane !== view;
    docs.setActive(view === "doc");
    if (view === "mirror") mirror.start();
    else mirror.stop();
    if (view === "photo") photo.activate();
    try {
      localStorage.setItem(VIEW_KEY, view);
    } catch (e) {
      // private mode: the view is not remembered
    }
    updateInsertButton();
  }
  for (const tab of document.querySelectorAll(".view-tab")) tab.addEventListener("click", () => showView(tab.dataset.view));
  // The relay carries no window pictures.
  if (api.throughRelay) document.querySelector('.view-tab[data-view="mirror"]').hidden = true;

  // ---- input: handwriting or typed LaTeX
  let mode = "pad";
  const pad = createPad($("pad"), {
    onChange() {
      $("pad-placeholder").hidden = !pad.isEmpty();
      updateInsertButton();
    },
  });
  $("pad-undo").addEventListener("click", () => pad.undo());
  $("pad-clear").addEventListener("click", () => pad.clear());
  for (const tab of document.querySelectorAll(".mode-tab")) {
    tab.addEventListener("click", () => {
      mode = tab.dataset.mode;
      for (const t of document.querySelectorAll(".mode-tab")) t.classList.toggle("is-active", t === tab);
      $("mode-pad").hidden = mode !== "pad";
      $("mode-latex").hidden = mode !== "latex";
      if (mode === "latex") $("latex-input").focus();
      updateInsertButton();
    });
  }

  const latexInput = $("latex-input");
  const preview = $("latex-preview");
  let previewTimer = null;
  let previewSeq = 0;
  let latexOk = false;
  async function refreshPreview() {
    const latex = latexInput.value.trim();
    const seq = ++previewSeq;
    if (!latex) {
      latexOk = false;
      preview.className = "preview";
      preview.innerHTML = '<span class="preview-empty">预览会显示在这里，和插进 PPT 的一样</span>';
      updateInsertButton();
      return;
    }
    try {
      const reply = await api.request("/api/preview", { method: "POST", json: { latex } });
      if (seq !== previewSeq) return;
      latexOk = renderMathML(preview, reply.mathml);
      preview.className = "preview";
    } catch (e) {
      if (seq !== previewSeq) return;
      latexOk = false;
      preview.className = "preview is-error";
      preview.replaceChildren();
      const message = document.createElement("div");
      message.className = "preview-error";
      message.textContent = e.message;
      const hint = document.createElement("div");
      hint.className = "preview-hint";
      hint.textContent = e.hint || "";
      preview.append(message, hint);
    }
    updateInsertButton();
  }
  latexInput.addEventListener("input", () => {
    clearTimeout(previewTimer);
    previewTimer = setTimeout(refreshPreview, PREVIEW_DELAY_MS);
  });

  // ---- insertion
  const insertBtn = $("insert-btn");
  let inserting = false;
  function updateInsertButton() {
    const hasInput = mode === "pad" ? !pad.isEmpty() : latexInput.value.trim() !== "" && latexOk;
    insertBtn.disabled = inserting || !hasInput;
    if (view === "mirror") insertBtn.textContent = inserting ? "正在插入…" : mirror.target() ? "插入到点选位置" : "插入到文档光标处";
    else if (view === "doc") insertBtn.textContent = inserting ? "正在插入…" : docs.target() ? "插入到点选位置" : "插入到电脑光标处";
    else insertBtn.textContent = inserting ? "正在插入…" : slides.target() ? "插入到选中位置" : "插入到当前页";
  }

  function showResult(reply, inserted) {
    $("result").hidden = false;
    $("result-title").textContent = inserted ? "已插入" : "识别结果";
    $("result-engine").textContent = reply.engine ? `识别：${reply.engine}${reply.engine_note ? "（" + reply.engine_note + "）" : ""}` : "";
    $("result-latex").textContent = reply.latex || "";
    api.request("/api/preview", { method: "POST", json: { latex: reply.latex } })
      .then((p) => renderMathML($("result-math"), p.mathml))
      .catch(() => { $("result-math").textContent = ""; });
  }

  // In the mirror the place was set on the computer by the tap; the formula goes to that anchor.
  async function insertIntoMirror() {
    let reply;
    if (mode === "pad") {
      const form = new FormData();
      form.append("image", await pad.toBlob(), "handwriting.png");
      reply = await api.request("/api/mirror/insert", { method: "POST", form });
    } else {
      reply = await api.request("/api/mirror/insert", { method: "POST", json: { latex: latexInput.value.trim() } });
    }
    showResult(reply, Boolean(reply.target));
    if (mode === "pad") pad.clear();
    mirror.clearTarget("已插入。再点一下画面，可以接着插下一个");
    notice.note("公式已插入到文档", reply.warning || "");
  }

  async function insertIntoDocument() {
    inserting = true;
    updateInsertButton();
    try {
      const reply = mode === "pad"
        ? await docs.insert({ image: await pad.toBlob() })
        : await docs.insert({ latex: latexInput.value.trim() });
      showResult(reply, true);
      if (mode === "pad") pad.clear();
      notice.note("公式已插入到文档", reply.warning || "");
    } catch (e) {
      if (e instanceof ApiError && e.body && e.body.latex) showResult({ latex: e.body.latex, engine: e.body.engine }, false);
      if (e.code === "stale") docs.refused(e);
      else notice.error(e);
    } finally {
      inserting = false;
      updateInsertButton();
    }
  }

  async function insert() {
    if (view === "doc") return insertIntoDocument();
    if (view === "mirror") {
      inserting = true;
      updateInsertButton();
      try {
        await insertIntoMirror();
      } catch (e) {
        if (e instanceof ApiError && e.body && e.body.latex) showResult({ latex: e.body.latex, engine: e.body.engine }, false);
        notice.error(e);
      } finally {
        inserting = false;
        updateInsertButton();
      }
      return;
    }
    const target = slides.target() || {};
    inserting = true;
    updateInsertButton();
    try {
      let reply;
      if (mode === "pad") {
        const image = await pad.toBlob();
        const form = new FormData();
        form.append("image", image, "handwriting.png");
        form.append("target", JSON.stringify(target));
        reply = await api.request("/api/ppt/insert", { method: "POST", form });
      } else {
        reply = await api.request("/api/ppt/insert", { method: "POST", json: { latex: latexInput.value.trim(), target } });
      }
      // Through the relay every formula that comes back went straight onto the current slide.
      showResult(reply, Boolean(reply.kind) || api.throughRelay);
      setLast(reply);
      if (mode === "pad") pad.clear();
      slides.clearTarget("已插入。再点一下页面，可以接着插下一个");
      notice.note("公式已插入到幻灯片", reply.warning || "");
    } catch (e) {
      if (e instanceof ApiError && e.body && e.body.latex) showResult({ latex: e.body.latex, engine: e.body.engine }, false);
      notice.error(e);
    } finally {
      inserting = false;
      updateInsertButton();
    }
  }
  insertBtn.addEventListener("click", insert);

  // ---- the formula just inserted
  let last = null;
  function setLast(record) {
    last = record && record.kind ? { kind: record.kind, shape: record.shape, slide: record.slide, size: record.size || 24 } : null;
    $("last-tools").hidden = !last;
    if (last) $("move-tools").hidden = last.kind !== "blank";
  }
  async function lastAction(action) {
    if (!last) return;
    try {
      if (action === "bigger" || action === "smaller") {
        const size = last.size + (action === "bigger" ? SIZE_STEP : -SIZE_STEP);
        const reply = await api.request("/api/ppt/resize", { method: "POST", json: { size } });
        last.size = reply.size;
        notice.note(`字号 ${reply.size}`);
      } else if (action === "undo" || (action === "delete" && last.kind === "text")) {
        await api.request("/api/ppt/undo", { method: "POST" });
        setLast(null);
        notice.note("已撤销刚才插入的公式");
      } else if (action === "delete") {
        await api.request("/api/ppt/delete", { method: "POST", json: { ids: [last.shape], slide: last.slide } });
        setLast(null);
        notice.note("已删除刚才插入的公式");
      } else {
        const dx = action === "left" ? -MOVE_STEP : action === "right" ? MOVE_STEP : 0;
        const dy = action === "up" ? -MOVE_STEP : action === "down" ? MOVE_STEP : 0;
        await api.request("/api/ppt/move", { method: "POST", json: { ids: [last.shape], dx, dy, slide: last.slide } });
      }
    } catch (e) {
      notice.error(e);
      if (["no_last", "expired", "gone", "changed", "other_pres", "slide_gone"].includes(e.code)) setLast(null);
    }
  }
  for (const btn of document.querySelectorAll("[data-last]")) btn.addEventListener("click", () => lastAction(btn.dataset.last));

  updateInsertButton();
  slides.start();
  docs.start();
  let remembered = "slides";
  try {
    remembered = localStorage.getItem(VIEW_KEY) || "slides";
  } catch (e) {
    remembered = "slides";
  }
  showView(remembered);
}
