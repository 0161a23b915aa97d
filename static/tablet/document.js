// The document view: the writer document the teacher has open on the computer, laid out here from
// its model (paragraphs, number labels, tables, picture rows, equations as MathML), kept fresh by a
// long poll, with the computer's caret, a tapped insertion point, backspace, and scrolling in step
// with the computer in both directions.
//
// A place in the document is a triple (para, index, skip): the paragraph's `pi`, the number of the
// paragraph's own characters before the place (number labels are not the paragraph's own), and the
// number of equations or pictures directly before it with no character between.
import { ApiError } from "./api.js";
import { parseMathML } from "./math.js";

const POLL_WAIT_MS = 2000;
const RETRY_MS = 2000;
const MIN_POLL_GAP_MS = 300;
const SCROLL_FRAME_MS = 90;
const FRAME_RETRY_MS = 400;
const FRAME_RETRIES = 5;
// After the teacher's own touch the tablet does not follow the computer for this long.
const HANDS_OFF_MS = 1500;
const TAP_SLOP_PX = 10;
const FIRST_CHUNK = 60;
const CHUNK = 120;
const DEFAULT_PAGE_PT = 415;
const MIN_SCALE = 1.1;
const MAX_SCALE = 2.4;
const PAPER_PAD_PX = 28;
const PREVIEW_SIDE = 18;
const MIN_LINE = 1.45;
const PREVIEWS_AT_ONCE = 4;
const ALIGN = ["left", "center", "right", "justify", "justify"];
const HIGHLIGHT = {
  yellow: "#fff59d", green: "#c8e6c9", cyan: "#b2ebf2", magenta: "#f8bbd0", blue: "#bbdefb", red: "#ffcdd2",
  darkYellow: "#e6d690", darkGreen: "#a5d6a7", darkCyan: "#80cbc4", darkMagenta: "#ce93d8", darkBlue: "#90caf9",
  darkRed: "#ef9a9a", darkGray: "#bdbdbd", lightGray: "#eeeeee", black: "#424242", white: "#ffffff",
};

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const pt = (n) => `calc(var(--pt) * ${Number(n) || 0}px)`;

// "p,i,s" of X-Caret → triple, or null.
function parseCaret(text) {
  const m = /^\s*(-?\d+),(\d+),(\d+)\s*$/.exec(text || "");
  return m ? { para: Number(m[1]), index: Number(m[2]), skip: Number(m[3]) } : null;
}

// "seq,para,index,skip,frac,src,state" of X-View → view record, or null.
function parseView(text) {
  if (!text) return null;
  const [seq, para, index, skip, frac, src, state] = text.split(",");
  const num = (v, d) => (v === undefined || v === "" || Number.isNaN(Number(v)) ? d : Number(v));
  return {
    seq: num(seq, 0), para: num(para, -1), index: num(index, 0), skip: num(skip, 0),
    frac: num(frac, 0), src: src || "pc", state: state || "off",
  };
}

// Scroll frames are numbered upwards and the computer ignores a number it has already passed, also
// across a reload of this page: the numbers start from the clock (16 per second of room).
function firstScrollSeq() {
  return Math.max(1, Math.floor(Date.now() / 1000 - 1.7e9) * 16);
}

// The signature of a block for reuse: what it shows, not where the host keeps it or where its
// page begins (both change all down the document when one paragraph grows).
const POSITION_KEYS = new Set(["pi", "ci", "start", "end", "wy", "wh", "page_break", "absorbed"]);
const signature = (block) => JSON.stringify(block, (k, v) => (POSITION_KEYS.has(k) ? undefined : v));

// Every paragraph record of a block, table cells included, in model order.
function paragraphsOf(block, out = []) {
  if (block.t === "para") out.push(block);
  else if (block.t === "table") for (const row of block.rows || []) for (const cell of row.cells || []) for (const p of cell.paras || []) out.push(p);
  return out;
}

export function createDocumentView({ api, els, notice, onTarget = () => {}, takeInput }) {
  let model = null;
  let revision = "";
  let viewSeq = 0;
  let active = false;
  let wake = null;
  let pollAbort = null;
  let forceNext = false;
  let pcCaret = null;
  let target = null;
  let last = null;
  let busy = false;
  let scrollSeq = firstScrollSeq();
  let renderToken = 0;
  // Rendered top-level blocks: [{sig, el, paras: [element per paragraph record]}].
  let rendered = [];
  const paraEls = new Map();
  const mathCache = new Map();

  // ---- scale: the page's text width fills the paper
  function fitScale() {
    const width = els.stage.clientWidth - 2 * PAPER_PAD_PX - 24;
    const pagePt = (model && model.page_pt) || DEFAULT_PAGE_PT;
    const scale = Math.min(MAX_SCALE, Math.max(MIN_SCALE, width / pagePt));
    els.paper.style.setProperty("--pt", scale.toFixed(4));
    els.paper.style.width = `${Math.round(pagePt * scale + 2 * PAPER_PAD_PX)}px`;
    drawCarets();
  }
  new ResizeObserver(fitScale).observe(els.stage);

  // ---- equations: LaTeX → the computer's MathML, once per LaTeX, a few at a time, and only for
  // equations near the screen
  let previewsRunning = 0;
  const previewQueue = [];
  function limited(work) {
    return new Promise((resolve, reject) => {
      const go = () => {
        previewsRunning++;
        work().then(resolve, reject).finally(() => {
          previewsRunning--;
          if (previewQueue.length) previewQueue.shift()();
        });
      };
      if (previewsRunning < PREVIEWS_AT_ONCE) go();
      else previewQueue.push(go);
    });
  }

  function mathFor(latex) {
    if (!mathCache.has(latex)) {
      const pending = limited(() => api.request("/api/preview", { method: "POST", json: { latex } }))
        .then((reply) => reply.mathml)
        .catch((e) => {
          mathCache.delete(latex);
          throw e;
        });
      mathCache.set(latex, pending);
    }
    return mathCache.get(latex);
  }

  const nearScreen = new IntersectionObserver((entries) => {
    for (const entry of entries) {
      if (!entry.isIntersecting) continue;
      nearScreen.unobserve(entry.target);
      fillMath(entry.target, entry.target.dataset.latex);
    }
  }, { root: els.stage, rootMargin: "1200px 0px" });

  function fillMath(holder, latex) {
    mathFor(latex).then((mathml) => {
      const node = parseMathML(mathml);
      if (!node) throw new Error("bad mathml");
      node.setAttribute("display", "inline");
      holder.replaceChildren(node);
      holder.classList.remove("is-loading");
      drawCarets();
    }).catch(() => {
      holder.classList.remove("is-loading");
      holder.classList.add("is-bad");
      holder.textContent = latex;
      holder.title = "这个公式在平板上显示不了，电脑上的文档不受影响";
    });
  }

  // ---- layout of one paragraph record
  function renderItem(item) {
    if (item.t === "text") {
      const span = document.createElement("span");
      span.className = item.auto ? "it auto" : "it";
      span.dataset.k = item.auto ? "a" : "t";
      span.textContent = item.s || "";
      const s = span.style;
      if (item.b) s.fontWeight = "700";
      if (item.i) s.fontStyle = "italic";
      if (item.u || item.st) s.textDecoration = [item.u ? "underline" : "", item.st ? "line-through" : ""].join(" ").trim();
      if (item.sz) s.fontSize = pt(item.sz);
      if (item.c && /^[0-9a-f]{6}$/.test(item.c)) s.color = `#${item.c}`;
      if (item.va === "sup" || item.va === "sub") {
        s.verticalAlign = item.va === "sup" ? "super" : "sub";
        if (!item.sz) s.fontSize = "0.68em";
      }
      if (item.hl && HIGHLIGHT[item.hl]) s.backgroundColor = HIGHLIGHT[item.hl];
      return span;
    }
    if (item.t === "math") {
      const span = document.createElement("span");
      span.className = "it dm";
      span.dataset.k = "o";
      if (item.error || !item.latex) {
        span.classList.add("is-bad");
        span.textContent = item.text || "公式";
        span.title = item.error || "这个公式在平板上显示不了";
      } else {
        span.classList.add("is-loading");
        span.textContent = item.latex;
        span.dataset.latex = item.latex;
        nearScreen.observe(span);
      }
      return span;
    }
    if (item.t === "img") {
      const span = document.createElement("span");
      span.className = "it di";
      span.dataset.k = "o";
      span.append(pictureOf(item));
      return span;
    }
    return null;
  }

  function pictureOf(item) {
    const img = document.createElement("img");
    img.loading = "lazy";
    img.decoding = "async";
    img.alt = "图片";
    img.draggable = false;
    img.src = api.url(`/api/doc/image/${encodeURIComponent(item.key)}`);
    if (item.w > 0) img.style.width = pt(item.w);
    if (item.w > 0 && item.h > 0) img.style.aspectRatio = `${item.w} / ${item.h}`;
    img.addEventListener("error", () => img.classList.add("is-missing"), { once: true });
    img.addEventListener("load", drawCarets, { once: true });
    return img;
  }

  // A row of floating pictures: beside the text at its side, or across the column.
  function renderBand(band) {
    const row = document.createElement("div");
    row.className = `band band-${band.side === "left" || band.side === "right" ? band.side : "block"}`;
    if (band.side === "block") row.style.marginLeft = pt(Math.max(0, band.x || 0));
    else row.style.width = pt(band.w);
    if (band.db) row.style.marginBottom = pt(band.db);
    let cursor = band.x || 0;
    for (const pic of band.items || []) {
      const x = pic.x === null || pic.x === undefined || pic.x < cursor ? cursor : pic.x;
      const img = pictureOf(pic);
      img.style.marginLeft = pt(x - cursor);
      cursor = x + (pic.w || 0);
      row.append(img);
    }
    return row;
  }

  function renderPara(p) {
    const el = document.createElement("div");
    el.className = "dp";
    if (p.heading && p.heading < 10) el.classList.add("is-heading");
    el.dataset.pi = p.pi;
    const size = p.sz || (model && model.default_sz) || 10.5;
    const s = el.style;
    s.fontSize = pt(size);
    // An exact line height is kept; otherwise the height follows the size of each run, with room
    // for the taller CJK faces of the tablet.
    if (p.line_exact && p.line_pt > 0) s.lineHeight = pt(p.line_pt);
    else s.lineHeight = String(Math.max(MIN_LINE, p.line_pt > 0 ? p.line_pt / size : 0).toFixed(3));
    if (p.sp_before) s.marginTop = pt(p.sp_before);
    if (p.sp_after) s.marginBottom = pt(p.sp_after);
    if (p.ind_left) s.paddingLeft = pt(Math.max(0, p.ind_left));
    if (p.ind_right) s.paddingRight = pt(Math.max(0, p.ind_right));
    if (p.ind_first) s.textIndent = pt(p.ind_first);
    s.textAlign = ALIGN[p.align] || "left";
    if (p.bold) s.fontWeight = "700";
    if (p.nest) s.marginLeft = pt(4 * (p.nest - 1));
    for (const band of p.bands || []) if (band.items && band.items.length) el.append(renderBand(band));
    let visible = 0;
    for (const item of p.items || []) {
      const node = renderItem(item);
      if (!node) continue;
      el.append(node);
      if (item.t !== "text" || (item.s || "").length) visible++;
    }
    // An empty paragraph still takes its line, and the caret can sit in it.
    if (!visible) el.append(document.createElement("br"));
    return el;
  }

  function border(side) {
    if (!side) return "";
    if (!side.w) return "none";
    return `max(1px, ${pt(side.w)}) solid #${/^[0-9a-f]{6}$/.test(side.c || "") ? side.c : "000000"}`;
  }

  function renderTable(t, paras) {
    const table = document.createElement("table");
    table.className = "dtbl";
    if (t.float === "left" || t.float === "right") table.classList.add(`float-${t.float}`);
    const cols = t.cols || [];
    const total = cols.reduce((a, b) => a + b, 0);
    if (total > 0) {
      table.style.width = pt(total);
      const group = document.createElement("colgroup");
      for (const w of cols) {
        const col = document.createElement("col");
        col.style.width = pt(w);
        group.append(col);
      }
      table.append(group);
    }
    const bd = t.border || {};
    for (const side of ["top", "left", "bottom", "right"]) if (bd[side]) table.style[`border${side[0].toUpperCase()}${side.slice(1)}`] = border(bd[side]);
    // Vertically merged cells: a restart spans the continues below it in the same grid column.
    const rows = t.rows || [];
    const grid = rows.map((row) => {
      let col = 0;
      return (row.cells || []).map((cell) => {
        const at = col;
        col += Math.max(1, cell.span || 1);
        return at;
      });
    });
    const body = document.createElement("tbody");
    rows.forEach((row, r) => {
      const tr = document.createElement("tr");
      if (row.h) tr.style.height = pt(row.h);
      (row.cells || []).forEach((cell, c) => {
        if (cell.vm === "continue") {
          for (const p of cell.paras || []) paras.push(null);
          return;
        }
        const td = document.createElement("td");
        if (cell.span > 1) td.colSpan = cell.span;
        if (cell.vm === "restart") {
          let span = 1;
          for (let below = r + 1; below < rows.length; below++) {
            const k = grid[below].indexOf(grid[r][c]);
            if (k < 0 || rows[below].cells[k].vm !== "continue") break;
            span++;
          }
          td.rowSpan = span;
        }
        td.style.padding = `${pt(1.5)} ${pt(t.cell_mar ?? 5.4)}`;
        if (bd.insideH) td.style.borderTop = td.style.borderBottom = border(bd.insideH);
        if (bd.insideV) td.style.borderLeft = td.style.borderRight = border(bd.insideV);
        for (const [side, value] of Object.entries(cell.bd || {})) {
          if (["top", "left", "bottom", "right"].includes(side)) td.style[`border${side[0].toUpperCase()}${side.slice(1)}`] = border(value);
        }
        if (cell.bg && /^[0-9a-f]{6}$/.test(cell.bg)) td.style.background = `#${cell.bg}`;
        if (cell.va) td.style.verticalAlign = cell.va === "center" ? "middle" : cell.va === "bottom" ? "bottom" : "top";
        for (const p of cell.paras || []) {
          const el = renderPara(p);
          paras.push(el);
          td.append(el);
        }
        tr.append(td);
      });
      body.append(tr);
    });
    table.append(body);
    return table;
  }

  function renderBlock(block) {
    const paras = [];
    let el;
    if (block.t === "table") {
      el = renderTable(block, paras);
    } else {
      el = renderPara(block);
      paras.push(el);
    }
    return { el, paras };
  }

  function renderHeaderFooter(holder, paras) {
    holder.replaceChildren(...(paras || []).map((p) => renderPara({ ...p, pi: -1 })));
    holder.hidden = !(paras && paras.length);
  }

  // Reuses the elements of blocks that look the same as before (typing changes one paragraph), so
  // a change on the computer costs one paragraph's layout, and the scroll position stays.
  function renderModel(next) {
    const token = ++renderToken;
    const blocks = next.blocks || [];
    const pool = new Map();
    for (const r of rendered) {
      if (!pool.has(r.sig)) pool.set(r.sig, []);
      pool.get(r.sig).push(r);
    }
    const fresh = [];
    const body = els.body;
    let anchor = body.firstChild;
    let i = 0;
    paraEls.clear();
    const place = (block) => {
      const sig = signature(block);
      const reuse = pool.get(sig);
      const entry = reuse && reuse.length ? reuse.shift() : { sig, ...renderBlock(block) };
      const records = paragraphsOf(block);
      records.forEach((p, k) => {
        const el = entry.paras[k];
        if (!el) return;
        el.dataset.pi = p.pi;
        el.classList.toggle("is-absorbed", Boolean(p.absorbed));
        // A new page is marked by a light rule above its first paragraph.
        if (block.t === "para" && block.page_break) el.dataset.page = `第 ${block.page_break} 页`;
        else delete el.dataset.page;
        paraEls.set(p.pi, el);
      });
      if (entry.el !== anchor) body.insertBefore(entry.el, anchor);
      else anchor = anchor.nextSibling;
      fresh.push(entry);
    };
    const finish = () => {
      for (const list of pool.values()) for (const r of list) r.el.remove();
      while (anchor) {
        const nextNode = anchor.nextSibling;
        if (!fresh.some((r) => r.el === anchor)) anchor.remove();
        anchor = nextNode;
      }
      rendered = fresh;
      els.paper.dataset.revision = next.revision || "";
      els.paper.classList.remove("is-building");
      drawCarets();
    };
    // The first screenful at once, the rest in slices between frames.
    const end = Math.min(blocks.length, FIRST_CHUNK);
    for (; i < end; i++) place(blocks[i]);
    if (i >= blocks.length) return finish();
    els.paper.classList.add("is-building");
    const more = () => {
      if (token !== renderToken) return;
      const stop = Math.min(blocks.length, i + CHUNK);
      for (; i < stop; i++) place(blocks[i]);
      if (i < blocks.length) requestAnimationFrame(more);
      else finish();
    };
    requestAnimationFrame(more);
  }

  // ---- places: DOM point ↔ (para, index, skip)
  const itemsOf = (paraEl) => Array.from(paraEl.children).filter((c) => c.classList.contains("it"));
  const textLength = (el) => (el.textContent || "").length;

  function pointFromClient(x, y) {
    if (document.caretPositionFromPoint) {
      const pos = document.caretPositionFromPoint(x, y);
      if (pos && pos.offsetNode) return { node: pos.offsetNode, offset: pos.offset };
    }
    if (document.caretRangeFromPoint) {
      const range = document.caretRangeFromPoint(x, y);
      if (range) return { node: range.startContainer, offset: range.startOffset };
    }
    return null;
  }

  // The triple of a DOM point inside a paragraph element; x decides the side of an object.
  function tripleAt(paraEl, node, offset, clientX) {
    let index = 0;
    let skip = 0;
    for (const item of itemsOf(paraEl)) {
      const range = document.createRange();
      range.selectNode(item);
      const where = range.comparePoint(node, offset);
      const kind = item.dataset.k;
      if (where < 0) break;
      if (where > 0) {
        if (kind === "t" && textLength(item)) {
          index += textLength(item);
          skip = 0;
        } else if (kind === "o") {
          skip++;
        }
        continue;
      }
      if (kind === "t") {
        const inside = node.nodeType === Node.TEXT_NODE ? offset : offset > 0 ? textLength(item) : 0;
        if (inside > 0) {
          index += inside;
          skip = 0;
        }
      } else if (kind === "o") {
        const box = item.getBoundingClientRect();
        if (clientX > box.left + box.width / 2) skip++;
      }
      break;
    }
    return { para: Number(paraEl.dataset.pi), index, skip };
  }

  // The place of a triple: the item before which it lies (or the text node and offset inside one).
  function placeOf(paraEl, index, skip) {
    const items = itemsOf(paraEl);
    let remaining = Math.max(0, index);
    let i = 0;
    for (; i < items.length; i++) {
      const kind = items[i].dataset.k;
      if (kind === "a") continue;
      if (remaining === 0) break;
      if (kind === "t") {
        const len = textLength(items[i]);
        if (remaining < len) return { items, text: items[i].firstChild, offset: remaining };
        remaining -= len;
      }
    }
    while (i < items.length && items[i].dataset.k === "a") i++;
    for (let k = 0; k < skip && i < items.length; ) {
      const kind = items[i].dataset.k;
      if (kind === "t" && textLength(items[i])) break;
      if (kind === "o") k++;
      i++;
    }
    return { items, before: i };
  }

  // Client rectangle {x, top, height} of the caret at a triple.
  function caretRect(paraEl, index, skip) {
    const place = placeOf(paraEl, index, skip);
    if (place.text) {
      const range = document.createRange();
      range.setStart(place.text, place.offset);
      range.collapse(true);
      const rect = range.getClientRects()[0] || range.getBoundingClientRect();
      if (rect && rect.height) return { x: rect.left, top: rect.top, height: rect.height };
    }
    const { items, before } = place;
    const prev = items[before - 1];
    const next = items[before];
    const lineOf = (el, last) => {
      const rects = el.getClientRects();
      return rects.length ? rects[last ? rects.length - 1 : 0] : el.getBoundingClientRect();
    };
    if (prev && !(prev.dataset.k === "a" && next)) {
      const r = lineOf(prev, true);
      if (r.height) return { x: r.right, top: r.top, height: r.height };
    }
    if (next) {
      const r = lineOf(next, false);
      if (r.height) return { x: r.left, top: r.top, height: r.height };
    }
    const box = paraEl.getBoundingClientRect();
    const cs = getComputedStyle(paraEl);
    const line = parseFloat(cs.lineHeight) || parseFloat(cs.fontSize) * 1.4;
    return { x: box.left + parseFloat(cs.paddingLeft || "0") + parseFloat(cs.textIndent || "0"), top: box.top, height: Math.min(line, box.height || line) };
  }

  function drawMark(mark, place) {
    const el = place && paraEls.get(place.para);
    if (!el || el.classList.contains("is-absorbed")) {
      mark.hidden = true;
      return;
    }
    const rect = caretRect(el, place.index, place.skip);
    const base = els.paper.getBoundingClientRect();
    mark.style.left = `${rect.x - base.left - 1}px`;
    mark.style.top = `${rect.top - base.top}px`;
    mark.style.height = `${rect.height}px`;
    mark.hidden = false;
    // Restart the blink so a moved caret is seen at once.
    mark.classList.remove("blink");
    void mark.offsetWidth;
    mark.classList.add("blink");
  }

  function drawCarets() {
    drawMark(els.pcCaret, pcCaret);
    drawMark(els.tapCaret, target);
  }

  // The paragraph's own text around a place, with "|" at the place; equations as 〔公式〕.
  function previewOf(place) {
    const el = paraEls.get(place.para);
    if (!el) return "";
    let label = "";
    const units = [];
    for (const item of itemsOf(el)) {
      const kind = item.dataset.k;
      if (kind === "a") label += item.textContent.trim();
      else if (kind === "o") units.push({ ch: item.classList.contains("di") ? "〔图〕" : "〔公式〕", object: true });
      else for (const ch of item.textContent) units.push({ ch: /\s/.test(ch) ? " " : ch, object: false });
    }
    let seen = 0;
    let skipped = 0;
    let at = 0;
    for (; at < units.length; at++) {
      const u = units[at];
      if (seen < place.index) {
        if (!u.object) seen += u.ch.length;
        continue;
      }
      if (u.object && skipped < place.skip) {
        skipped++;
        continue;
      }
      break;
    }
    const before = units.slice(0, at).map((u) => u.ch).join("");
    const after = units.slice(at).map((u) => u.ch).join("");
    const head = before.length > PREVIEW_SIDE ? "…" + before.slice(-PREVIEW_SIDE) : (label ? label + " " : "") + before;
    const tail = after.length > PREVIEW_SIDE ? after.slice(0, PREVIEW_SIDE) + "…" : after;
    return `${head}|${tail}`;
  }

  // ---- the target line and the tools under the paper
  function setTargetLine(text, tone = "") {
    els.targetText.textContent = text;
    els.targetLine.classList.toggle("is-set", tone === "set");
    els.targetLine.classList.toggle("is-pending", tone === "pending");
  }

  function clearTarget(text) {
    target = null;
    els.tapCaret.hidden = true;
    setTargetLine(text || (pcCaret ? "点一下文字，选公式插在哪里；不点就插在电脑的光标处" : "点一下文字，选公式插在哪里"));
    updateTools();
    onTarget(null);
  }

  function showTarget(place, preview) {
    target = place;
    drawMark(els.tapCaret, target);
    setTargetLine(`插在这里：${preview || previewOf(place)}`, "set");
    updateTools();
    onTarget(target);
  }

  function updateTools() {
    els.backspace.disabled = busy || !(target || pcCaret) || !model;
    els.lastTools.hidden = !last;
    for (const b of [els.replace, els.undo]) b.disabled = busy;
  }

  // ---- polling
  // A write on the computer changes the document: the next poll starts at once, and the next write
  // waits for its answer so that it carries the new revision instead of being refused as stale.
  let kicks = 0;
  let settledKicks = 0;
  let settleWaiters = [];
  function kick(force = false) {
    if (force) forceNext = true;
    kicks++;
    if (pollAbort) pollAbort.abort();
  }

  function settled(upTo) {
    if (upTo > settledKicks) return;
    settledKicks = upTo;
    const waiting = settleWaiters;
    settleWaiters = [];
    for (const resolve of waiting) resolve();
  }

  function fresh() {
    if (settledKicks >= kicks || !active) return Promise.resolve();
    return new Promise((resolve) => {
      settleWaiters.push(resolve);
      setTimeout(resolve, 4000);
    });
  }

  function setEmpty(title, hint = "") {
    els.emptyTitle.textContent = title;
    els.emptyHint.textContent = hint;
    els.empty.hidden = false;
    els.paper.hidden = true;
  }

  // After an insertion at a known place the computer's caret is right behind the new formula; the
  // computer may keep answering the caret it worked out against the document from before the
  // insertion, so that answer is shown as the place the tablet counted until the caret moves.
  let caretAfterInsert = null;
  function applyHeaders(headers) {
    const caretText = headers.get("X-Caret");
    if (caretAfterInsert && caretText === caretAfterInsert.reported) {
      pcCaret = caretAfterInsert.counted;
    } else {
      caretAfterInsert = null;
      pcCaret = caretText ? parseCaret(caretText) : null;
    }
    const view = parseView(headers.get("X-View"));
    return view;
  }

  async function apply(reply, view) {
    const changed = reply.revision !== revision || !model;
    const nameChanged = model && reply.doc_name !== model.doc_name;
    model = reply;
    revision = reply.revision || "";
    els.docName.textContent = reply.doc_name || "WPS 文字";
    els.empty.hidden = true;
    els.paper.hidden = false;
    if (changed) {
      if (nameChanged) {
        rendered = [];
        els.body.replaceChildren();
        last = null;
        clearTarget("换了一份文档：请重新点一下位置");
      }
      renderHeaderFooter(els.header, reply.header);
      renderHeaderFooter(els.footer, reply.footer);
      fitScale();
      renderModel(reply);
      const known = new Set((reply.blocks || []).flatMap((b) => paragraphsOf(b)).map((p) => p.pi));
      if (target && !known.has(target.para)) clearTarget("文档变了：请重新点一下位置");
      else if (target && paraEls.has(target.para)) setTargetLine(`插在这里：${previewOf(target)}`, "set");
    }
    if (!pcCaret && reply.caret) pcCaret = reply.caret;
    drawCarets();
    updateTools();
    return view;
  }

  async function poll() {
    let firstView = true;
    while (true) {
      if (!active) await new Promise((resolve) => (wake = resolve));
      const started = Date.now();
      const startedAt = kicks;
      const ctrl = new AbortController();
      pollAbort = ctrl;
      const force = forceNext;
      forceNext = false;
      const query = new URLSearchParams({ revision: force ? "" : revision, vseq: String(viewSeq), wait: String(revision && !force ? POLL_WAIT_MS : 0) });
      if (force) query.set("force", "1");
      let view = null;
      try {
        const reply = await api.request(`/api/doc/model?${query}`, {
          signal: ctrl.signal,
          onHeaders: (h) => (view = applyHeaders(h)),
        });
        els.stale.hidden = !(reply && reply.stale);
        if (reply.stale) els.stale.textContent = "电脑端正忙，文档稍后更新";
        if (!reply.notModified) await apply(reply, view);
        else drawCarets();
        settled(startedAt);
        if (view) {
          const moved = view.seq !== viewSeq;
          viewSeq = view.seq;
          if ((moved || firstView) && view.state === "ok" && view.para > 0 && (firstView || view.src === "pc")) followComputer(view);
          if (view.state === "ok" && view.para > 0) firstView = false;
        }
        const spent = Date.now() - started;
        if (spent < MIN_POLL_GAP_MS) await sleep(MIN_POLL_GAP_MS - spent);
      } catch (e) {
        if (e.name === "AbortError") continue;
        if (e instanceof ApiError && e.status === 401) return;
        if (!model || ["no_doc", "no_window", "no_writer", "not_ready", "bad_xml"].includes(e.code)) {
          setEmpty(e.message, e.hint);
          if (model && e.code) {
            model = null;
            revision = "";
          }
        } else {
          els.stale.hidden = false;
          els.stale.textContent = e.code === "busy" ? "电脑端正忙，文档稍后更新" : e.message;
        }
        await sleep(RETRY_MS);
      } finally {
        if (pollAbort === ctrl) pollAbort = null;
      }
    }
  }

  // ---- scrolling in step
  let touching = false;
  let handsOffUntil = 0;
  let programmaticTop = null;
  let lastUserScroll = 0;

  // A move of the computer's view while the teacher has the tablet in hand waits until the hand
  // lifts; the teacher's own scroll in the meantime wins.
  let pendingView = null;
  let pendingTimer = null;
  function followComputer(view) {
    if (touching || Date.now() < handsOffUntil) {
      pendingView = { view, at: Date.now() };
      clearTimeout(pendingTimer);
      pendingTimer = setTimeout(() => {
        const waiting = pendingView;
        pendingView = null;
        if (waiting && lastUserScroll < waiting.at) followComputer(waiting.view);
      }, Math.max(100, handsOffUntil - Date.now() + 50));
      return;
    }
    const el = paraEls.get(view.para);
    if (!el || el.classList.contains("is-absorbed")) return;
    const stageBox = els.stage.getBoundingClientRect();
    let y;
    if (view.index > 0 || view.skip > 0) {
      y = caretRect(el, view.index, view.skip).top;
    } else {
      const box = el.getBoundingClientRect();
      y = box.top + Math.min(1, Math.max(0, view.frac)) * box.height;
    }
    const before = els.stage.scrollTop;
    els.stage.scrollTop += y - stageBox.top - 8;
    // The scroll event of this move is the computer's, not the teacher's: it is not sent back.
    if (els.stage.scrollTop !== before) programmaticTop = els.stage.scrollTop;
  }

  // The place at the top of the visible part of the paper.
  function topPlace() {
    const stageBox = els.stage.getBoundingClientRect();
    const bodyBox = els.body.getBoundingClientRect();
    const y = Math.max(stageBox.top, bodyBox.top) + 10;
    const x = bodyBox.left + 4;
    let paraEl = null;
    const point = pointFromClient(x, y);
    const hit = point && (point.node.nodeType === Node.ELEMENT_NODE ? point.node : point.node.parentElement);
    if (hit && hit.closest) paraEl = hit.closest(".dp");
    if (!paraEl || !els.body.contains(paraEl) || paraEl.dataset.pi === "-1") {
      for (const entry of rendered) {
        const box = entry.el.getBoundingClientRect();
        if (box.bottom > y) {
          paraEl = entry.paras.find((p) => p && p.getBoundingClientRect().bottom > y) || entry.paras.find(Boolean);
          break;
        }
      }
      if (!paraEl) return null;
      const box = paraEl.getBoundingClientRect();
      const frac = box.height ? Math.min(1, Math.max(0, (y - box.top) / box.height)) : 0;
      return { para: Number(paraEl.dataset.pi), index: -1, skip: 0, frac };
    }
    const box = paraEl.getBoundingClientRect();
    const frac = box.height ? Math.min(1, Math.max(0, (y - box.top) / box.height)) : 0;
    return { ...tripleAt(paraEl, point.node, point.offset, x), frac };
  }

  let frameTimer = null;
  let frameInFlight = false;
  let frameRetries = 0;
  let framePending = false;
  async function sendFrame() {
    frameTimer = null;
    if (frameInFlight) {
      framePending = true;
      return;
    }
    const place = model && topPlace();
    if (!place) return;
    frameInFlight = true;
    scrollSeq = Math.max(scrollSeq + 1, firstScrollSeq());
    let again = false;
    try {
      const reply = await api.request("/api/doc/scroll", {
        method: "POST",
        json: { para: place.para, index: place.index, skip: place.skip, frac: Number(place.frac.toFixed(3)), seq: scrollSeq, revision },
      });
      // The computer was busy: the place where the teacher stopped must still reach it.
      again = reply.applied === false && reply.reason === "busy";
    } catch (e) {
      // Scrolling never interrupts the teacher with an error; the place is sent again.
      again = !(e instanceof ApiError && e.status === 401);
    } finally {
      frameInFlight = false;
      if (framePending) {
        framePending = false;
        frameRetries = 0;
        frameTimer = setTimeout(sendFrame, SCROLL_FRAME_MS);
      } else if (again && frameRetries < FRAME_RETRIES && !frameTimer) {
        frameRetries++;
        frameTimer = setTimeout(sendFrame, FRAME_RETRY_MS);
      } else if (!again) {
        frameRetries = 0;
      }
    }
  }

  els.stage.addEventListener("scroll", () => {
    drawCarets();
    if (programmaticTop !== null && Math.abs(els.stage.scrollTop - programmaticTop) < 1) {
      programmaticTop = null;
      return;
    }
    programmaticTop = null;
    // Only a scroll under the teacher's hand (or its glide) goes to the computer; pictures that
    // load above the view shift it too, and those moves are the page's own.
    if (!touching && Date.now() >= handsOffUntil) return;
    lastUserScroll = Date.now();
    handsOffUntil = Date.now() + HANDS_OFF_MS;
    if (!frameTimer) frameTimer = setTimeout(sendFrame, SCROLL_FRAME_MS);
  }, { passive: true });
  const handsOn = () => {
    touching = true;
    handsOffUntil = Date.now() + HANDS_OFF_MS;
  };
  const handsOff = () => {
    touching = false;
    handsOffUntil = Date.now() + HANDS_OFF_MS;
  };
  els.stage.addEventListener("touchstart", handsOn, { passive: true });
  els.stage.addEventListener("touchend", handsOff, { passive: true });
  els.stage.addEventListener("touchcancel", handsOff, { passive: true });
  els.stage.addEventListener("wheel", () => (handsOffUntil = Date.now() + HANDS_OFF_MS), { passive: true });

  // ---- tap to place the insertion point
  async function locateAt(clientX, clientY) {
    if (!model || busy) return;
    await fresh();
    // On an equation or a picture the side of the finger decides: before or after it.
    const under = document.elementFromPoint(clientX, clientY);
    const object = under && under.closest && under.closest('.it[data-k="o"]');
    const point = object ? { node: object, offset: 0 } : pointFromClient(clientX, clientY);
    const hit = point && (point.node.nodeType === Node.ELEMENT_NODE ? point.node : point.node.parentElement);
    const paraEl = hit && hit.closest && hit.closest(".dp");
    if (!paraEl || !els.body.contains(paraEl)) {
      notice.note("请点在正文的文字上", "页眉、页脚和页面空白处放不了公式");
      return;
    }
    const place = tripleAt(paraEl, point.node, point.offset, clientX);
    target = place;
    drawMark(els.tapCaret, place);
    els.tapCaret.classList.add("is-pending");
    setTargetLine("正在把电脑的光标移到这里…", "pending");
    try {
      await api.request("/api/doc/locate", { method: "POST", json: { ...place, revision } });
      if (target !== place) return;
      els.tapCaret.classList.remove("is-pending");
      showTarget(place);
    } catch (e) {
      els.tapCaret.classList.remove("is-pending");
      refused(e);
    }
  }

  // A refusal from the computer: stale views re-read the document and say so plainly.
  function refused(e) {
    if (e.code === "stale") {
      clearTarget("文档刚变过：已重新读取，请再点一下位置");
      notice.error({ message: "文档刚变过，平板还没同步", hint: "已经重新读取文档，请再点一下要插入的位置" });
      kick(true);
      return;
    }
    clearTarget();
    notice.error(e);
  }

  let down = null;
  els.stage.addEventListener("pointerdown", (e) => {
    if (e.pointerType === "mouse" && e.button !== 0) return;
    down = { id: e.pointerId, x: e.clientX, y: e.clientY, top: els.stage.scrollTop };
  });
  els.stage.addEventListener("pointercancel", () => (down = null));
  els.stage.addEventListener("pointerup", (e) => {
    if (!down || down.id !== e.pointerId) return;
    const moved = Math.hypot(e.clientX - down.x, e.clientY - down.y) + Math.abs(els.stage.scrollTop - down.top);
    down = null;
    if (moved < TAP_SLOP_PX) locateAt(e.clientX, e.clientY);
  });

  // ---- writes at the place
  const placeFields = (place) => (place ? { para: place.para, index: place.index, skip: place.skip } : {});

  async function insert({ image, latex }) {
    await fresh();
    const place = target;
    let reply;
    if (image) {
      const form = new FormData();
      form.append("image", image, "handwriting.png");
      form.append("insert", "1");
      for (const [k, v] of Object.entries(placeFields(place))) form.append(k, String(v));
      form.append("revision", revision);
      reply = await api.request("/api/mirror/insert", { method: "POST", form });
    } else {
      reply = await api.request("/api/mirror/insert", { method: "POST", json: { latex, insert: true, ...placeFields(place), revision } });
    }
    last = { latex: reply.latex };
    if (place) {
      // The next formula follows this one, as the computer's caret does: one object further on.
      // (Counted here: the computer answers its caret against the model from before the insertion.)
      target = { para: place.para, index: place.index, skip: place.skip + 1 };
      pcCaret = { ...target };
      const reported = reply.caret && reply.caret.para > 0 ? `${reply.caret.para},${reply.caret.index},${reply.caret.skip}` : "";
      caretAfterInsert = reported ? { reported, counted: { ...target } } : null;
      els.tapCaret.hidden = true;
      setTargetLine("已插入。接着写的公式会跟在它后面；也可以再点别处", "set");
    } else {
      clearTarget("已插入到电脑的光标处。再点一下文字，可以换个位置");
    }
    updateTools();
    drawCarets();
    kick();
    return reply;
  }

  async function run(action, work) {
    if (busy) return;
    busy = true;
    updateTools();
    try {
      await work();
    } catch (e) {
      if (e.code === "stale") refused(e);
      else notice.error(e);
      if (action === "last" && ["no_last", "gone", "expired", "changed"].includes(e.code)) last = null;
    } finally {
      busy = false;
      updateTools();
    }
  }

  els.replace.addEventListener("click", () => run("last", async () => {
    const input = await takeInput();
    if (!input) {
      notice.note("先写好新的公式", "在右边手写或输入 LaTeX，再点「换成新写的」");
      return;
    }
    let latex = input.latex;
    if (input.image) {
      const form = new FormData();
      form.append("image", input.image, "handwriting.png");
      form.append("insert", "0");
      latex = (await api.request("/api/mirror/insert", { method: "POST", form })).latex;
    }
    const reply = await api.request("/api/mirror/replace", { method: "POST", json: { latex } });
    last = { latex };
    notice.note("已换成新的公式", reply.warning || "");
    kick();
  }));

  els.undo.addEventListener("click", () => run("last", async () => {
    const reply = await api.request("/api/mirror/undo", { method: "POST" });
    if (reply.ok === false) {
      notice.error({ message: reply.error || "没能撤销刚才的公式", hint: reply.hint || "可以在电脑上按 Ctrl+Z" });
      return;
    }
    last = null;
    notice.note("已撤销刚才插入的公式");
    kick();
  }));

  els.backspace.addEventListener("click", () => run("backspace", async () => {
    await fresh();
    const place = target || pcCaret;
    if (!place) return;
    const reply = await api.request("/api/doc/backspace", { method: "POST", json: { ...placeFields(place), revision } });
    if (reply.deleted === "none") notice.note("前面没有可删的内容", "在段首不会合并段落");
    // The formula just inserted may be what went: its replace and undo no longer apply.
    if (reply.deleted === "object") last = null;
    if (reply.caret && reply.caret.para > 0) {
      if (target) {
        target = reply.caret;
        setTargetLine(`插在这里：${previewOf(target)}`, "set");
      }
      pcCaret = reply.caret;
    }
    drawCarets();
    kick();
  }));

  els.refresh.addEventListener("click", () => {
    notice.note("正在重新读取文档…");
    kick(true);
  });

  setTargetLine("点一下文字，选公式插在哪里");
  updateTools();

  return {
    start() {
      if (api.throughRelay) {
        setEmpty("通过中继连接时看不到文档", "文档视图要在同一 WiFi 或 USB 连接时使用；写好公式仍可插到电脑的光标处");
        return;
      }
      poll();
    },
    setActive(on) {
      active = on;
      if (on) {
        fitScale();
        if (wake) {
          wake();
          wake = null;
        }
      } else if (pollAbort) {
        pollAbort.abort();
      }
    },
    target: () => target,
    insert,
    refused,
    clearTarget,
  };
}
