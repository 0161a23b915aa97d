// Lasso selection on the slide picture: a loop drawn with a finger or pen chooses the shapes whose
// centre lies inside it (from the computer's shapes list); the chosen shapes can then be nudged or
// deleted. Each change carries the slide and the revision the list came with, so the computer
// refuses it when the slide changed in between; the list is then read again.
const MOVE_STEP = 10;
const SVG = "http://www.w3.org/2000/svg";

// Ray casting; points and polygon in the same units.
function inside([x, y], polygon) {
  let hit = false;
  for (let i = 0, j = polygon.length - 1; i < polygon.length; j = i++) {
    const [xi, yi] = polygon[i];
    const [xj, yj] = polygon[j];
    if ((yi > y) !== (yj > y) && x < ((xj - xi) * (y - yi)) / (yj - yi) + xi) hit = !hit;
  }
  return hit;
}

export function createLasso({ api, els, notice, slides }) {
  let active = false;
  let loop = null;
  let listed = null;
  let chosen = [];
  let busy = false;

  function draw() {
    els.layer.replaceChildren();
    if (loop && loop.length > 1) {
      const line = document.createElementNS(SVG, "polyline");
      line.setAttribute("points", loop.map((p) => p.join(",")).join(" "));
      els.layer.append(line);
    }
    if (!listed) return;
    for (const shape of listed.shapes.filter((s) => chosen.includes(s.id))) {
      const rect = document.createElementNS(SVG, "rect");
      rect.setAttribute("x", shape.l / listed.w);
      rect.setAttribute("y", shape.t / listed.h);
      rect.setAttribute("width", shape.w / listed.w);
      rect.setAttribute("height", shape.h / listed.h);
      els.layer.append(rect);
    }
  }

  function setBusy(on) {
    busy = on;
    for (const btn of els.move.querySelectorAll("button")) btn.disabled = on;
  }

  function showCount() {
    els.count.textContent = chosen.length ? `已选 ${chosen.length} 个图形` : "圈住要改的图形";
    els.move.hidden = chosen.length === 0;
  }

  function setActive(on) {
    active = on;
    loop = null;
    listed = null;
    chosen = [];
    els.toggle.setAttribute("aria-pressed", String(on));
    els.frame.classList.toggle("is-lasso", on);
    els.layer.hidden = !on;
    els.tools.hidden = !on;
    if (on) slides.clearTarget("圈选中：在页面上画一个圈，圈住要移动或删除的图形");
    else slides.clearTarget();
    showCount();
    draw();
  }

  function point(e) {
    const rect = els.frame.getBoundingClientRect();
    return [Math.min(1, Math.max(0, (e.clientX - rect.left) / rect.width)), Math.min(1, Math.max(0, (e.clientY - rect.top) / rect.height))];
  }

  // After a change of ours the slide gets a new revision once the computer has taken its picture;
  // the list is read again after that, so that the next change carries the new revision.
  function pictureAfter(revision, timeoutMs = 3000) {
    return new Promise((resolve) => {
      const done = () => {
        clearInterval(check);
        resolve();
      };
      const started = Date.now();
      const check = setInterval(() => {
        const now = slides.state();
        if ((now && now.revision !== revision) || Date.now() - started > timeoutMs) done();
      }, 50);
    });
  }

  // The shapes list again, keeping the chosen shapes that still exist.
  async function relist() {
    listed = await api.request("/api/ppt/shapes");
    chosen = chosen.filter((id) => listed.shapes.some((s) => s.id === id));
    showCount();
    draw();
  }

  async function choose(polygon) {
    try {
      listed = await api.request("/api/ppt/shapes");
      chosen = listed.shapes
        .filter((s) => inside([(s.l + s.w / 2) / listed.w, (s.t + s.h / 2) / listed.h], polygon))
        .map((s) => s.id);
    } catch (e) {
      listed = null;
      chosen = [];
      notice.error(e);
    }
    loop = null;
    showCount();
    draw();
  }

  async function act(action) {
    if (action === "done") return setActive(false);
    if (!chosen.length || !listed) return;
    const base = { ids: chosen, slide: listed.slide, revision: listed.revision };
    if (busy) return;
    setBusy(true);
    try {
      if (action === "delete") {
        const reply = await api.request("/api/ppt/delete", { method: "POST", json: base });
        notice.note(`已删除 ${reply.deleted} 个图形`);
        chosen = [];
      } else {
        const dx = action === "left" ? -MOVE_STEP : action === "right" ? MOVE_STEP : 0;
        const dy = action === "up" ? -MOVE_STEP : action === "down" ? MOVE_STEP : 0;
        await api.request("/api/ppt/move", { method: "POST", json: { ...base, dx, dy } });
      }
      await pictureAfter(base.revision);
      await relist();
    } catch (e) {
      notice.error(e);
      if (e.code === "stale" || e.code === "slide_gone") await relist().catch(() => {});
    } finally {
      setBusy(false);
    }
  }

  els.toggle.addEventListener("click", () => setActive(!active));
  for (const btn of els.tools.querySelectorAll("[data-lasso]")) btn.addEventListener("click", () => act(btn.dataset.lasso));
  els.frame.addEventListener("pointerdown", (e) => {
    if (!active) return;
    e.stopImmediatePropagation();
    loop = [point(e)];
    draw();
  }, true);
  els.frame.addEventListener("pointermove", (e) => {
    if (!active || !loop) return;
    loop.push(point(e));
    draw();
  });
  els.frame.addEventListener("pointerup", (e) => {
    if (!active || !loop) return;
    e.stopImmediatePropagation();
    const polygon = loop;
    if (polygon.length >= 3) choose(polygon);
    else {
      loop = null;
      draw();
    }
  }, true);
  // A turned page or another presentation ends the selection.
  slides.onState((state) => {
    if (active && listed && (state.slide !== listed.slide)) setActive(false);
  });
  if (api.throughRelay) els.toggle.hidden = true;

  return { active: () => active };
}
