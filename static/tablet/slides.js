// The slide view: the current slide's picture kept fresh by long-polling its state, a tap that
// asks the computer where a formula would go, and page turns.
import { ApiError } from "./api.js";
import { fitInside } from "./fit.js";

const POLL_WAIT_MS = 2000;
const RETRY_MS = 2000;
const MIN_POLL_GAP_MS = 400;
const STAGE_MARGIN = 12;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export function createSlideView({ api, els, notice, onTarget = () => {} }) {
  let state = null;
  let shownRevision = "";
  let imageUrl = "";
  let target = null;
  let stopped = false;
  const listeners = [];

  function setEmpty(title, hint = "") {
    els.emptyTitle.textContent = title;
    els.emptyHint.textContent = hint;
    els.empty.hidden = false;
    els.frame.classList.add("is-hidden");
  }

  function fitFrame() {
    if (state) fitInside(els.stage, els.frame, state.w / state.h, STAGE_MARGIN);
  }
  new ResizeObserver(fitFrame).observe(els.stage);

  function clearTarget(text = "点一下上面的页面，选公式放在哪里") {
    target = null;
    els.marker.hidden = true;
    // Through the relay there is no page to tap: every formula goes onto the current slide.
    els.targetText.textContent = api.throughRelay ? "已插入到 WPS 演示的当前页，可以接着写下一个" : text;
    els.targetLine.classList.remove("is-set");
    onTarget(null);
  }

  async function showImage(revision) {
    const blob = await api.request("/api/ppt/image", { raw: true });
    const url = URL.createObjectURL(blob);
    await new Promise((resolve) => {
      els.img.onload = resolve;
      els.img.onerror = resolve;
      els.img.src = url;
    });
    if (imageUrl) URL.revokeObjectURL(imageUrl);
    imageUrl = url;
    shownRevision = revision;
    els.img.dataset.revision = revision;
    els.empty.hidden = true;
    els.frame.classList.remove("is-hidden");
    fitFrame();
  }

  async function apply(next) {
    const slideChanged = !state || next.slide !== state.slide || next.name !== state.name;
    state = next;
    els.deckName.textContent = next.name || "WPS 演示";
    els.slideNo.textContent = next.count ? `第 ${next.slide} / ${next.count} 页` : "–";
    els.prev.disabled = next.slide <= 1;
    els.next.disabled = next.slide >= next.count;
    els.staleBadge.hidden = !next.stale;
    if (slideChanged && target) clearTarget("换页了：请在这一页上重新点一下位置");
    if (next.revision && next.revision !== shownRevision) await showImage(next.revision);
    for (const fn of listeners) fn(next);
  }

  async function poll() {
    while (!stopped) {
      const started = Date.now();
      try {
        const reply = await api.request(`/api/ppt/state?wait=${POLL_WAIT_MS}&revision=${encodeURIComponent(shownRevision)}`);
        if (!reply.notModified) await apply(reply);
        else if (state && state.stale) {
          els.staleBadge.hidden = true;
          state.stale = false;
        }
        // A busy computer answers at once; do not hammer it.
        const spent = Date.now() - started;
        if (spent < MIN_POLL_GAP_MS) await sleep(MIN_POLL_GAP_MS - spent);
      } catch (e) {
        if (e instanceof ApiError && e.status === 401) return;
        if (!state) setEmpty(e.message, e.hint);
        else if (e.code === "no_pres" || e.code === "no_window") setEmpty(e.message, e.hint);
        await sleep(RETRY_MS);
      }
    }
  }

  async function locateAt(clientX, clientY) {
    if (!state) return;
    const rect = els.frame.getBoundingClientRect();
    const x = Math.min(1, Math.max(0, (clientX - rect.left) / rect.width));
    const y = Math.min(1, Math.max(0, (clientY - rect.top) / rect.height));
    els.marker.style.left = `${x * 100}%`;
    els.marker.style.top = `${y * 100}%`;
    els.marker.hidden = false;
    els.marker.classList.add("is-pending");
    els.targetText.textContent = "正在确定位置…";
    try {
      const found = await api.request("/api/ppt/locate", { method: "POST", json: { x, y } });
      target = found;
      els.marker.classList.remove("is-pending");
      els.marker.classList.toggle("is-text", found.kind === "text");
      els.targetLine.classList.add("is-set");
      els.targetText.textContent = found.kind === "text"
        ? `插在「${found.shape_name || "文本框"}」第 ${found.line} 行：${found.preview}`
        : `放在${found.preview}，作为独立的公式框`;
      onTarget(found);
    } catch (e) {
      clearTarget();
      notice.error(e);
    }
  }

  // A tap, not a scroll or a pinch: one pointer that went down and up without moving far.
  let down = null;
  els.frame.addEventListener("pointerdown", (e) => {
    down = { id: e.pointerId, x: e.clientX, y: e.clientY };
  });
  els.frame.addEventListener("pointerup", (e) => {
    if (!down || down.id !== e.pointerId) return;
    const moved = Math.hypot(e.clientX - down.x, e.clientY - down.y);
    down = null;
    if (moved < 12) locateAt(e.clientX, e.clientY);
  });

  async function turn(delta) {
    try {
      await api.request("/api/ppt/goto", { method: "POST", json: { delta } });
      clearTarget();
    } catch (e) {
      notice.error(e);
    }
  }
  els.prev.addEventListener("click", () => turn(-1));
  els.next.addEventListener("click", () => turn(1));
  if (api.throughRelay) {
    els.prev.disabled = els.next.disabled = true;
    els.deckName.textContent = "WPS 演示（通过中继）";
    els.targetText.textContent = "通过中继连接：公式会插到 WPS 演示的当前页";
  }

  return {
    start: () => poll(),
    stop: () => { stopped = true; },
    target: () => target,
    state: () => state,
    clearTarget,
    onState: (fn) => listeners.push(fn),
  };
}
