// The mirror view: a live picture of the writer window on the computer. The picture is polled
// with the fingerprint of the one shown (an unchanged window answers 304 and the picture stays);
// a tap puts the computer's insertion point there, a drag scrolls the computer's document.
// `createMirrorView` is the view inside the tablet app; `startPage` runs the /mirror page.
import { ApiError, createApi } from "./api.js";
import { fitInside } from "./fit.js";
import { createNotice } from "./notice.js";

const POLL_GAP_MS = 350;
const RETRY_MS = 2000;
const STAGE_MARGIN = 12;
const TAP_SLOP_PX = 12;
const DRAG_PX_PER_LINE = 28;
const SCROLL_EVERY_MS = 90;
const MIN_WIDTH = 600;
const MAX_WIDTH = 2000;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// What the teacher should do about a failed frame, by the reply's code.
function frameTrouble(e) {
  if (e.code === "mirror_off") {
    return { title: "电脑上关闭了平板同屏", hint: "在电脑的 Mathwick 窗口里打开「允许平板同屏」后，这里会自动显示画面" };
  }
  if (e.code === "no_frame") return { title: e.message, hint: e.hint || "" };
  if (e.code === "offline") return { title: "连不上电脑", hint: e.hint };
  if (e.status === 404) return { title: "电脑端的 Mathwick 版本太旧，没有同屏画面", hint: "把电脑上的 Mathwick 更新到最新版" };
  return { title: e.message || "抓不到 WPS 文字的画面", hint: e.hint || "几秒后会自动重试" };
}

export function createMirrorView({ api, els, notice, onTarget = () => {} }) {
  let hash = "";
  let imageUrl = "";
  let running = false;
  let wake = null;
  let target = null;
  let title = "";
  let natural = { width: 0, height: 0 };

  function setEmpty(trouble) {
    els.emptyTitle.textContent = trouble.title;
    els.emptyHint.textContent = trouble.hint || "";
    els.empty.hidden = false;
    els.frame.classList.add("is-hidden");
  }

  function fitFrame() {
    if (natural.width) fitInside(els.stage, els.frame, natural.width / natural.height, STAGE_MARGIN);
  }
  new ResizeObserver(fitFrame).observe(els.stage);

  // Pixels wide to ask for: what the stage shows on this screen, within what the computer sends.
  function wantedWidth() {
    const css = els.stage.getBoundingClientRect().width || 1400;
    return Math.round(Math.min(MAX_WIDTH, Math.max(MIN_WIDTH, css * (window.devicePixelRatio || 1))));
  }

  const TAP_HINT = "点一下画面，选公式插在哪里；上下拖动可以滚动电脑上的文档";
  function clearTarget(text = TAP_HINT) {
    target = null;
    els.marker.hidden = true;
    els.targetText.textContent = text;
    els.targetLine.classList.remove("is-set");
    onTarget(null);
  }

  async function show(response) {
    const nextHash = response.headers.get("X-Frame-Hash") || "";
    const encodedTitle = response.headers.get("X-Doc-Title") || "";
    const blob = await response.blob();
    const url = URL.createObjectURL(blob);
    await new Promise((resolve) => {
      els.img.onload = resolve;
      els.img.onerror = resolve;
      els.img.src = url;
    });
    if (imageUrl) URL.revokeObjectURL(imageUrl);
    imageUrl = url;
    hash = nextHash;
    els.img.dataset.hash = hash;
    natural = { width: els.img.naturalWidth, height: els.img.naturalHeight };
    try {
      title = decodeURIComponent(encodedTitle);
    } catch (e) {
      title = encodedTitle;
    }
    els.docName.textContent = title || "WPS 文字";
    els.empty.hidden = true;
    els.frame.classList.remove("is-hidden");
    fitFrame();
  }

  async function poll() {
    while (running) {
      const started = Date.now();
      let gap = POLL_GAP_MS;
      try {
        const query = `w=${wantedWidth()}` + (hash ? `&since=${encodeURIComponent(hash)}` : "");
        const reply = await api.request(`/api/mirror/frame?${query}`, { raw: "response" });
        if (!reply.notModified) await show(reply);
        els.staleBadge.hidden = true;
      } catch (e) {
        if (e instanceof ApiError && e.status === 401) return;
        const trouble = frameTrouble(e);
        if (e.code === "offline" && hash) {
          els.staleBadge.hidden = false;  // keep the last picture while the link is down
        } else {
          hash = "";
          natural = { width: 0, height: 0 };
          setEmpty(trouble);
          if (target) clearTarget();
        }
        gap = RETRY_MS;
      }
      const wait = gap - (Date.now() - started);
      if (wait > 0 && running) await new Promise((resolve) => { wake = resolve; setTimeout(resolve, wait); });
    }
  }

  // The mirror's status: what tapping can do here, and a warning when formulas would go into
  // another window than the one shown.
  let tapNote = "";
  async function checkStatus() {
    try {
      const meta = await api.request("/api/mirror/meta");
      if (meta.warning) notice.error({ message: meta.warning, hint: "" });
    } catch (e) {
      const body = (e instanceof ApiError && e.body) || {};
      const capture = body.capture || {};
      const capabilities = body.capabilities || {};
      if (body.warning) notice.error({ message: body.warning, hint: "" });
      tapNote = capture.ok && capabilities.ok === false && capabilities.reason ? `点选位置暂时用不了：${capabilities.reason}` : "";
      if (tapNote && !target) els.targetText.textContent = tapNote;
    }
  }

  async function locateAt(clientX, clientY) {
    const rect = els.frame.getBoundingClientRect();
    const nx = Math.min(1, Math.max(0, (clientX - rect.left) / rect.width));
    const ny = Math.min(1, Math.max(0, (clientY - rect.top) / rect.height));
    els.marker.style.left = `${nx * 100}%`;
    els.marker.style.top = `${ny * 100}%`;
    els.marker.hidden = false;
    els.marker.classList.add("is-pending");
    els.targetText.textContent = "正在把光标放到这里…";
    try {
      const found = await api.request("/api/mirror/locate", { method: "POST", json: { nx, ny } });
      target = found;
      els.marker.classList.remove("is-pending");
      els.targetLine.classList.add("is-set");
      const where = found.preview ? `「${found.preview}」` : "这里";
      els.targetText.textContent = `公式会插在${where}（${found.doc_name || title || "当前文档"}）`;
      onTarget(found);
      if (wake) wake();  // the caret moved: fetch the new picture at once
    } catch (e) {
      clearTarget();
      notice.error(e);
    }
  }

  // One finger: a short press is a tap; a vertical drag scrolls the computer's document, sent in
  // whole lines about every 90 ms while the finger moves.
  let press = null;
  let pendingLines = 0;
  let scrolling = false;
  async function flushScroll() {
    if (scrolling || pendingLines === 0) return;
    scrolling = true;
    const lines = pendingLines;
    pendingLines = 0;
    try {
      await api.request("/api/mirror/scroll", { method: "POST", json: { lines } });
      if (wake) wake();
    } catch (e) {
      notice.error(e);
      pendingLines = 0;
    } finally {
      await sleep(SCROLL_EVERY_MS);
      scrolling = false;
      if (pendingLines !== 0) flushScroll();
    }
  }
  els.frame.addEventListener("pointerdown", (e) => {
    press = { id: e.pointerId, x: e.clientX, y: e.clientY, lastY: e.clientY, dragging: false };
    els.frame.setPointerCapture?.(e.pointerId);
  });
  els.frame.addEventListener("pointermove", (e) => {
    if (!press || press.id !== e.pointerId) return;
    if (!press.dragging && Math.hypot(e.clientX - press.x, e.clientY - press.y) >= TAP_SLOP_PX) press.dragging = true;
    if (!press.dragging) return;
    // Finger up pulls the document up: the view moves down the document.
    const lines = Math.trunc((press.lastY - e.clientY) / DRAG_PX_PER_LINE);
    if (lines !== 0) {
      press.lastY -= lines * DRAG_PX_PER_LINE;
      pendingLines += lines;
      flushScroll();
    }
  });
  const release = (e) => {
    if (!press || press.id !== e.pointerId) return;
    const tap = !press.dragging && e.type === "pointerup";
    press = null;
    if (tap) locateAt(e.clientX, e.clientY);
  };
  els.frame.addEventListener("pointerup", release);
  els.frame.addEventListener("pointercancel", release);
  els.targetText.textContent = TAP_HINT;

  return {
    start() {
      if (running) return;
      running = true;
      poll();
      checkStatus();
    },
    stop() {
      running = false;
      if (wake) wake();
    },
    target: () => target,
    clearTarget,
  };
}

// The /mirror page: the picture alone, for a second screen or a phone.
export function startPage() {
  const $ = (id) => document.getElementById(id);
  const notice = createNotice({ box: $("notice"), title: $("notice-title"), hint: $("notice-hint"), close: $("notice-close") });
  const linkState = $("link-state");
  const api = createApi({
    onUnauthorized() {
      $("rescan").hidden = false;
      linkState.className = "link-state is-bad";
      linkState.textContent = "请重新扫码";
    },
    onLink(ok) {
      linkState.className = `link-state is-${ok ? "ok" : "bad"}`;
      linkState.textContent = ok ? "已连接电脑" : "连不上电脑，正在重试…";
    },
  });
  const view = createMirrorView({ api, notice, els: mirrorElements($) });
  view.start();
}

// The view's elements, the same ids on the /mirror page and in the tablet app.
export function mirrorElements($) {
  return {
    stage: $("mirror-stage"), frame: $("mirror-frame"), img: $("mirror-img"), marker: $("mirror-marker"),
    empty: $("mirror-empty"), emptyTitle: $("mirror-empty-title"), emptyHint: $("mirror-empty-hint"),
    docName: $("mirror-doc-name"), staleBadge: $("mirror-stale"), targetLine: $("mirror-target-line"),
    targetText: $("mirror-target-text"),
  };
}
