// The photo view: take or pick a photo, turn and crop it with the fingers, see it as a black-and-
// white scan or insert it as a picture; or let the computer find the formulas on it, correct the
// boxes, recognise them and insert the chosen ones into the slide or the writer document.
//
// Formulas are found on the working picture: the photo as the browser shows it (upright by its
// EXIF orientation), turned and cropped here and sent as a JPEG. Detection, recognition and the
// photo layout all see that same picture, so the boxes and the picture always agree. The picture
// insertion and the scan preview send the untouched photo with the turn and crop in the action,
// so the computer works from the full-quality original.
import { renderMathML } from "./math.js";
import { createPinchZoom } from "./photo_zoom.js";

const WORK_MAX_EDGE = 2400;
const WORK_JPEG_QUALITY = 0.9;
const MIN_CROP = 0.05;
const FULL_EPS = 0.001;
const MIN_BOX = 0.015;
const TAP_SLOP_PX = 10;
const STAGE_MARGIN = 16;
const PREVIEW_DELAY_MS = 300;
const THUMB_H = 56;
const THUMB_MAX_W = 180;
// The crop step's canvas is drawn anew for the zoom, up to this many pixels on its longer side.
const CANVAS_MAX_EDGE = 4096;
// A double tap's first tap may have deleted a box; the double tap brings it back.
const DOUBLE_TAP_UNDO_MS = 600;
const BOX_HINT = "点一下框可以删掉它；在照片空白处用手指拖，可以画一个新框；公式太小就用两根手指把照片放大。";
// Boxes go to recognition one per request, a few requests at a time (as many as the computer
// recognises at once for the online engines), so the progress line counts real results. Through
// the relay every request carries the photo across the internet: fewer, larger groups there.
const LAN_GROUP = { size: 1, inFlight: 4 };
const RELAY_GROUP = { size: 4, inFlight: 1 };

const STEPS = ["pick", "adjust", "boxes", "results"];

// The upright photo as a bitmap: the browser applies the EXIF orientation.
async function decodeUpright(file) {
  try {
    return await createImageBitmap(file, { imageOrientation: "from-image" });
  } catch (e) {
    const url = URL.createObjectURL(file);
    try {
      const img = new Image();
      img.src = url;
      await img.decode();
      return await createImageBitmap(img);
    } finally {
      URL.revokeObjectURL(url);
    }
  }
}

// Size of the picture after a clockwise turn of `rot` degrees.
function turnedSize(bitmap, rot) {
  return rot % 180 ? { w: bitmap.height, h: bitmap.width } : { w: bitmap.width, h: bitmap.height };
}

// Draws the turned picture's region `crop` (normalised) scaled by `scale` onto `ctx`.
function drawTurned(ctx, bitmap, rot, crop, scale) {
  const { w: rw, h: rh } = turnedSize(bitmap, rot);
  ctx.save();
  ctx.imageSmoothingQuality = "high";
  ctx.scale(scale, scale);
  ctx.translate(-crop.x0 * rw, -crop.y0 * rh);
  if (rot === 90) ctx.translate(rw, 0);
  else if (rot === 180) ctx.translate(rw, rh);
  else if (rot === 270) ctx.translate(0, rh);
  ctx.rotate((rot * Math.PI) / 180);
  ctx.drawImage(bitmap, 0, 0);
  ctx.restore();
}

// A crop rectangle turned with the picture: a quarter turn clockwise maps (x, y) to (1 − y, x).
function turnCrop(crop, clockwise) {
  return clockwise
    ? { x0: 1 - crop.y1, y0: crop.x0, x1: 1 - crop.y0, y1: crop.x1 }
    : { x0: crop.y0, y0: 1 - crop.x1, x1: crop.y1, y1: 1 - crop.x0 };
}

const FULL = Object.freeze({ x0: 0, y0: 0, x1: 1, y1: 1 });
const isFull = (c) => c.x0 < FULL_EPS && c.y0 < FULL_EPS && c.x1 > 1 - FULL_EPS && c.y1 > 1 - FULL_EPS;
const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));
const round4 = (v) => Math.round(v * 10000) / 10000;

// Reading order, as the computer sorts found boxes: bands of a twentieth of the height, then left to right.
function readingOrder(a, b) {
  return Math.round(a[1] * 20) - Math.round(b[1] * 20) || a[0] - b[0];
}

function canvasBlob(canvas, quality = WORK_JPEG_QUALITY) {
  return new Promise((resolve, reject) => {
    canvas.toBlob((blob) => (blob ? resolve(blob) : reject(new Error("照片处理失败"))), "image/jpeg", quality);
  });
}

// Places `wrap` centred in `stage`, as large as fits, with the aspect w:h.
function fitInto(stage, wrap, w, h) {
  const box = stage.getBoundingClientRect();
  const room = { width: Math.max(1, box.width - 2 * STAGE_MARGIN), height: Math.max(1, box.height - 2 * STAGE_MARGIN) };
  let width = room.width;
  let height = (width * h) / w;
  if (height > room.height) {
    height = room.height;
    width = (height * w) / h;
  }
  wrap.style.width = `${Math.floor(width)}px`;
  wrap.style.height = `${Math.floor(height)}px`;
  return { width: Math.floor(width), height: Math.floor(height) };
}

export function photoElements($) {
  const ids = [
    "photo-pane", "photo-steps", "photo-stage", "photo-pick", "photo-file", "photo-album", "photo-album-btn", "photo-adjust", "photo-canvas", "crop-frame",
    "photo-boxes", "work-img", "box-layer", "photo-busy", "photo-busy-text", "rotate-left", "rotate-right", "crop-reset",
    "scan-preview", "insert-picture", "photo-retake", "detect-btn", "box-lead", "box-undo", "box-clear", "box-back",
    "recognize-btn", "recognize-progress", "recognize-progress-text", "recognize-progress-bar", "result-list",
    "results-back", "photo-insert-btn", "where-desc", "scan-sheet", "scan-img", "scan-close", "scan-insert",
  ];
  const els = {};
  for (const id of ids) els[id.replace(/-([a-z])/g, (_, c) => c.toUpperCase())] = $(id);
  return els;
}

export function createPhotoView({ api, notice, els }) {
  let step = "pick";
  let file = null;
  let bitmap = null;
  let rot = 0;
  let crop = { ...FULL };
  let work = null; // { blob, url, w, h }
  let boxes = [];
  const undoStack = [];
  let items = [];
  const recognised = new Map(); // box → its item, for the current working picture
  let busy = false;
  let batch = 0;

  // ---- steps
  function show(next) {
    step = next;
    const at = STEPS.indexOf(step);
    for (const li of els.photoSteps.children) {
      const i = STEPS.indexOf(li.dataset.step);
      li.classList.toggle("is-current", i === at);
      li.classList.toggle("is-done", i < at);
    }
    for (const panel of els.photoPane.querySelectorAll("[data-panel]")) panel.hidden = panel.dataset.panel !== step;
    els.photoPane.dataset.step = step;
    els.photoPick.hidden = step !== "pick";
    els.photoAlbumBtn.hidden = step !== "pick";
    els.photoAdjust.hidden = step !== "adjust";
    els.photoBoxes.hidden = step !== "boxes" && step !== "results";
    layout();
  }

  // A step already done can be gone back to; the first one picks another photo.
  for (const li of els.photoSteps.children) {
    li.addEventListener("click", () => {
      if (busy || !li.classList.contains("is-done")) return;
      batch++;
      if (li.dataset.step === "pick") els.photoFile.click();
      else show(li.dataset.step);
      if (li.dataset.step === "boxes") drawBoxes();
    });
  }

  function setBusy(text) {
    busy = Boolean(text);
    els.photoBusy.hidden = !busy;
    els.photoBusyText.textContent = text || "";
    for (const b of [els.rotateLeft, els.rotateRight, els.cropReset, els.scanPreview, els.insertPicture, els.detectBtn,
      els.photoRetake, els.scanInsert]) b.disabled = busy;
    updateBoxTools();
  }

  function layout() {
    if (step === "adjust" && bitmap) {
      const { w, h } = turnedSize(bitmap, rot);
      const size = fitInto(els.photoStage, els.photoAdjust, w, h);
      const dpr = window.devicePixelRatio || 1;
      const canvas = els.photoCanvas;
      // Zoomed in, the photo is drawn with more of its own pixels, as far as it has them.
      const detail = Math.max(1, Math.min(adjustZoom.scale, w / (size.width * dpr), CANVAS_MAX_EDGE / (Math.max(size.width, size.height) * dpr)));
      const cw = Math.max(1, Math.round(size.width * dpr * detail));
      const ch = Math.max(1, Math.round(size.height * dpr * detail));
      if (canvas.width !== cw || canvas.height !== ch || canvas.dataset.rot !== String(rot)) {
        canvas.width = cw;
        canvas.height = ch;
        canvas.dataset.rot = String(rot);
        const ctx = canvas.getContext("2d");
        ctx.clearRect(0, 0, cw, ch);
        drawTurned(ctx, bitmap, rot, FULL, cw / w);
      }
      placeCrop();
    } else if ((step === "boxes" || step === "results") && work) {
      fitInto(els.photoStage, els.photoBoxes, work.w, work.h);
    }
    adjustZoom.relayout();
    boxesZoom.relayout();
  }
  // Two fingers zoom and pan the photo in the crop and box steps; a gesture that becomes a pinch
  // drops the one-finger drag it started as.
  const adjustZoom = createPinchZoom({
    stage: els.photoStage,
    wrap: els.photoAdjust,
    enabled: () => !busy && step === "adjust",
    onGestureStart: () => cancelCropDrag(),
    onSettle: () => layout(),
  });
  const boxesZoom = createPinchZoom({
    stage: els.photoStage,
    wrap: els.photoBoxes,
    enabled: () => !busy && (step === "boxes" || step === "results"),
    onGestureStart: () => cancelBoxDrag(),
    onDoubleTap: () => {
      if (step === "boxes" && performance.now() - lastTapDelete < DOUBLE_TAP_UNDO_MS) els.boxUndo.click();
    },
  });
  let lastTapDelete = -Infinity;
  new ResizeObserver(layout).observe(els.photoStage);

  // ---- picking
  // The camera input opens the camera on a phone; the album input picks a photo taken earlier.
  for (const input of [els.photoFile, els.photoAlbum]) input.addEventListener("change", () => picked(input));
  async function picked(input) {
    const chosen = input.files && input.files[0];
    input.value = "";
    if (!chosen) return;
    setBusy("正在打开照片…");
    try {
      const next = await decodeUpright(chosen);
      if (bitmap) bitmap.close();
      file = chosen;
      bitmap = next;
      els.photoCanvas.dataset.rot = ""; // drawn anew even when the new photo has the old one's size
      rot = 0;
      crop = { ...FULL };
      dropWork();
      adjustZoom.reset();
      show("adjust");
      notice.hide(); // an earlier photo's trouble is over
    } catch (e) {
      notice.error({ message: "这张照片打不开", hint: "换一张 JPG 或 PNG 照片再试" });
    } finally {
      setBusy("");
    }
  }
  els.photoRetake.addEventListener("click", () => els.photoFile.click());

  function dropWork() {
    if (work) URL.revokeObjectURL(work.url);
    work = null;
    boxes = [];
    undoStack.length = 0;
    items = [];
    recognised.clear();
    batch++;
    els.resultList.replaceChildren();
    els.recognizeProgress.hidden = true;
  }

  // ---- turning and cropping
  function placeCrop() {
    const f = els.cropFrame.style;
    f.left = `${crop.x0 * 100}%`;
    f.top = `${crop.y0 * 100}%`;
    f.width = `${(crop.x1 - crop.x0) * 100}%`;
    f.height = `${(crop.y1 - crop.y0) * 100}%`;
    els.cropFrame.classList.toggle("is-full", isFull(crop));
    els.cropReset.disabled = busy || isFull(crop);
  }

  function turn(clockwise) {
    rot = (rot + (clockwise ? 90 : 270)) % 360;
    crop = turnCrop(crop, clockwise);
    dropWork();
    adjustZoom.reset();
    layout();
  }
  els.rotateLeft.addEventListener("click", () => turn(false));
  els.rotateRight.addEventListener("click", () => turn(true));
  els.cropReset.addEventListener("click", () => {
    crop = { ...FULL };
    dropWork();
    placeCrop();
  });

  // A drag on a corner or an edge moves those sides; a drag inside the frame moves the frame.
  let cropDrag = null;
  els.photoAdjust.addEventListener("pointerdown", (e) => {
    if (busy || !e.isPrimary) return;
    const handle = e.target.closest(".crop-handle");
    const inside = e.target.closest(".crop-frame");
    if (!handle && !inside) return;
    e.preventDefault();
    els.photoAdjust.setPointerCapture(e.pointerId);
    const box = els.photoAdjust.getBoundingClientRect();
    cropDrag = { id: e.pointerId, edge: handle ? handle.dataset.edge : "move", x: e.clientX, y: e.clientY, box, start: { ...crop } };
    els.cropFrame.classList.add("is-dragging");
  });
  els.photoAdjust.addEventListener("pointermove", (e) => {
    if (!cropDrag || e.pointerId !== cropDrag.id) return;
    const dx = (e.clientX - cropDrag.x) / cropDrag.box.width;
    const dy = (e.clientY - cropDrag.y) / cropDrag.box.height;
    const s = cropDrag.start;
    const edge = cropDrag.edge;
    const next = { ...s };
    if (edge === "move") {
      const w = s.x1 - s.x0;
      const h = s.y1 - s.y0;
      next.x0 = clamp(s.x0 + dx, 0, 1 - w);
      next.y0 = clamp(s.y0 + dy, 0, 1 - h);
      next.x1 = next.x0 + w;
      next.y1 = next.y0 + h;
    } else {
      if (edge.includes("w")) next.x0 = clamp(s.x0 + dx, 0, s.x1 - MIN_CROP);
      if (edge.includes("e")) next.x1 = clamp(s.x1 + dx, s.x0 + MIN_CROP, 1);
      if (edge.includes("n")) next.y0 = clamp(s.y0 + dy, 0, s.y1 - MIN_CROP);
      if (edge.includes("s")) next.y1 = clamp(s.y1 + dy, s.y0 + MIN_CROP, 1);
    }
    crop = next;
    placeCrop();
  });
  const endCropDrag = (e) => {
    if (!cropDrag || e.pointerId !== cropDrag.id) return;
    const s = cropDrag.start;
    cropDrag = null;
    els.cropFrame.classList.remove("is-dragging");
    // A tap that moved nothing keeps the boxes found on this crop.
    if (s.x0 !== crop.x0 || s.y0 !== crop.y0 || s.x1 !== crop.x1 || s.y1 !== crop.y1) dropWork();
  };
  els.photoAdjust.addEventListener("pointerup", endCropDrag);
  els.photoAdjust.addEventListener("pointercancel", endCropDrag);
  function cancelCropDrag() {
    if (!cropDrag) return;
    crop = cropDrag.start;
    cropDrag = null;
    els.cropFrame.classList.remove("is-dragging");
    placeCrop();
  }

  // The turn and crop as the computer reads them in a photo action.
  function actionOf(head, { scan = false } = {}) {
    const params = new URLSearchParams();
    if (rot) params.set("rot", String(rot));
    if (!isFull(crop)) params.set("crop", [crop.x0, crop.y0, crop.x1, crop.y1].map(round4).join(","));
    if (scan) params.set("scan", "1");
    const query = params.toString().replace(/%2C/g, ",");
    return query ? `${head}?${query}` : head;
  }

  // The computer reads JPEG and PNG; a photo in another format (HEIC, WebP …) goes as the
  // browser shows it, upright, as a full-size JPEG. The turn and crop apply to either alike.
  async function originalPhoto() {
    const head = new Uint8Array(await file.slice(0, 8).arrayBuffer());
    const jpeg = head[0] === 0xff && head[1] === 0xd8;
    const png = head[0] === 0x89 && head[1] === 0x50 && head[2] === 0x4e && head[3] === 0x47;
    if (jpeg || png) return file;
    const canvas = document.createElement("canvas");
    canvas.width = bitmap.width;
    canvas.height = bitmap.height;
    canvas.getContext("2d").drawImage(bitmap, 0, 0);
    return canvasBlob(canvas, 0.92);
  }

  async function photoAction(action) {
    const form = new FormData();
    form.append("action", action);
    form.append("image", await originalPhoto(), "photo.jpg");
    return api.request("/api/mobile_action", { method: "POST", form });
  }

  els.scanPreview.addEventListener("click", async () => {
    setBusy("正在生成黑白扫描件…");
    try {
      const reply = await photoAction(actionOf("photo_scan_preview"));
      if (!/^data:image\/png;base64,/.test(reply.preview || "")) throw new Error("电脑端没有返回预览");
      els.scanImg.src = reply.preview;
      els.scanSheet.hidden = false;
    } catch (e) {
      notice.error(e);
    } finally {
      setBusy("");
    }
  });
  els.scanClose.addEventListener("click", () => {
    els.scanSheet.hidden = true;
    els.scanImg.removeAttribute("src");
  });

  async function insertPicture(scan) {
    setBusy(scan ? "正在插入扫描件…" : "正在插入照片…");
    const label = els.scanInsert.textContent;
    if (scan) els.scanInsert.textContent = "正在插入…";
    try {
      const reply = await photoAction(actionOf("ppt_picture", { scan }));
      els.scanSheet.hidden = true;
      notice.note(scan ? "扫描件已插入幻灯片" : "照片已插入幻灯片", reply.warning || "");
    } catch (e) {
      notice.error(e);
    } finally {
      els.scanInsert.textContent = label;
      setBusy("");
    }
  }
  els.insertPicture.addEventListener("click", () => insertPicture(false));
  els.scanInsert.addEventListener("click", () => insertPicture(true));

  // ---- the working picture and its boxes
  async function makeWork() {
    if (work) return work;
    const { w: rw, h: rh } = turnedSize(bitmap, rot);
    const cw = (crop.x1 - crop.x0) * rw;
    const ch = (crop.y1 - crop.y0) * rh;
    const scale = Math.min(1, WORK_MAX_EDGE / Math.max(cw, ch));
    const canvas = document.createElement("canvas");
    canvas.width = Math.max(8, Math.round(cw * scale));
    canvas.height = Math.max(8, Math.round(ch * scale));
    const ctx = canvas.getContext("2d");
    ctx.fillStyle = "#fff";
    ctx.fillRect(0, 0, canvas.width, canvas.height);
    drawTurned(ctx, bitmap, rot, crop, scale);
    const blob = await canvasBlob(canvas);
    work = { blob, url: URL.createObjectURL(blob), w: canvas.width, h: canvas.height };
    return work;
  }

  els.detectBtn.addEventListener("click", async () => {
    setBusy("正在找照片上的公式…");
    try {
      const picture = await makeWork();
      await showWork(picture);
      const form = new FormData();
      form.append("image", picture.blob, "photo.jpg");
      let found = [];
      try {
        const reply = await api.request("/api/photo/detect", { method: "POST", form });
        found = Array.isArray(reply.boxes) ? reply.boxes : [];
      } catch (e) {
        // Without automatic detection the boxes are drawn by hand.
        if (e.code !== "not_ready") throw e;
        notice.error(e);
      }
      boxes = found.filter((b) => Array.isArray(b) && b.length === 4).map((b) => b.map(Number));
      undoStack.length = 0;
      items = [];
      show("boxes");
      drawBoxes();
      els.boxLead.textContent = boxes.length
        ? `找到 ${boxes.length} 个公式。${BOX_HINT}`
        : "没有自动找到公式。请在照片上用手指拖出框，框住要识别的公式。";
    } catch (e) {
      notice.error(e);
    } finally {
      setBusy("");
    }
  });

  async function showWork(picture) {
    if (els.workImg.src === picture.url) return;
    boxesZoom.reset();
    await new Promise((resolve) => {
      els.workImg.onload = resolve;
      els.workImg.onerror = resolve;
      els.workImg.src = picture.url;
    });
  }

  function drawBoxes() {
    const layer = els.boxLayer;
    const drawing = layer.querySelector(".photo-box.is-new");
    layer.replaceChildren();
    boxes.forEach((b, i) => {
      const div = document.createElement("div");
      div.className = "photo-box";
      div.dataset.index = String(i);
      const item = items[i];
      if (item) div.classList.add(item.state === "failed" ? "is-failed" : item.checked ? "is-on" : "is-off");
      div.style.left = `${b[0] * 100}%`;
      div.style.top = `${b[1] * 100}%`;
      div.style.width = `${(b[2] - b[0]) * 100}%`;
      div.style.height = `${(b[3] - b[1]) * 100}%`;
      const no = document.createElement("span");
      no.className = "box-no";
      no.textContent = String(i + 1);
      div.append(no);
      layer.append(div);
    });
    if (drawing) layer.append(drawing);
    updateBoxTools();
  }

  function updateBoxTools() {
    els.boxUndo.disabled = busy || undoStack.length === 0;
    els.boxClear.disabled = busy || boxes.length === 0;
    els.recognizeBtn.disabled = busy || boxes.length === 0;
    els.recognizeBtn.textContent = boxes.length ? `识别这 ${boxes.length} 个公式 ›` : "先框出要识别的公式";
  }

  function editBoxes(next) {
    undoStack.push(boxes);
    boxes = next;
    items = [];
    drawBoxes();
    leadAfterEdit();
  }
  function leadAfterEdit() {
    els.boxLead.textContent = boxes.length
      ? `现在有 ${boxes.length} 个框。${BOX_HINT}`
      : "还没有框。请在照片上用手指拖出框，框住要识别的公式。";
  }
  els.boxUndo.addEventListener("click", () => {
    if (!undoStack.length) return;
    boxes = undoStack.pop();
    items = [];
    drawBoxes();
    leadAfterEdit();
  });
  els.boxClear.addEventListener("click", () => editBoxes([]));
  els.boxBack.addEventListener("click", () => show("adjust"));

  // A tap on a box deletes it; a drag draws a new one.
  let boxDrag = null;
  const layerPoint = (e, box) => ({ x: clamp((e.clientX - box.left) / box.width, 0, 1), y: clamp((e.clientY - box.top) / box.height, 0, 1) });
  els.boxLayer.addEventListener("pointerdown", (e) => {
    if (busy || step !== "boxes" || !e.isPrimary) return;
    e.preventDefault();
    els.boxLayer.setPointerCapture(e.pointerId);
    const rect = els.boxLayer.getBoundingClientRect();
    const hit = e.target.closest(".photo-box");
    boxDrag = { id: e.pointerId, rect, start: layerPoint(e, rect), x: e.clientX, y: e.clientY, hit: hit ? Number(hit.dataset.index) : -1, rubber: null };
  });
  els.boxLayer.addEventListener("pointermove", (e) => {
    if (!boxDrag || e.pointerId !== boxDrag.id) return;
    if (!boxDrag.rubber && Math.hypot(e.clientX - boxDrag.x, e.clientY - boxDrag.y) < TAP_SLOP_PX) return;
    if (!boxDrag.rubber) {
      boxDrag.rubber = document.createElement("div");
      boxDrag.rubber.className = "photo-box is-new";
      els.boxLayer.append(boxDrag.rubber);
    }
    const p = layerPoint(e, boxDrag.rect);
    const s = boxDrag.start;
    Object.assign(boxDrag.rubber.style, {
      left: `${Math.min(s.x, p.x) * 100}%`, top: `${Math.min(s.y, p.y) * 100}%`,
      width: `${Math.abs(p.x - s.x) * 100}%`, height: `${Math.abs(p.y - s.y) * 100}%`,
    });
    boxDrag.end = p;
  });
  const endBoxDrag = (e, cancelled) => {
    if (!boxDrag || e.pointerId !== boxDrag.id) return;
    const drag = boxDrag;
    boxDrag = null;
    if (drag.rubber) drag.rubber.remove();
    if (cancelled) return;
    if (drag.rubber && drag.end) {
      const s = drag.start;
      const p = drag.end;
      const box = [Math.min(s.x, p.x), Math.min(s.y, p.y), Math.max(s.x, p.x), Math.max(s.y, p.y)].map(round4);
      if (box[2] - box[0] < MIN_BOX || box[3] - box[1] < MIN_BOX) {
        notice.note("框太小了", "用手指拖得大一些，框住整个公式");
        return;
      }
      editBoxes([...boxes, box].sort(readingOrder));
    } else if (drag.hit >= 0) {
      editBoxes(boxes.filter((_, i) => i !== drag.hit));
      lastTapDelete = performance.now();
      els.boxLead.textContent = `删掉了第 ${drag.hit + 1} 个框，还有 ${boxes.length} 个。删错了点「撤销」可以找回来。`;
    }
  };
  els.boxLayer.addEventListener("pointerup", (e) => endBoxDrag(e, false));
  els.boxLayer.addEventListener("pointercancel", (e) => endBoxDrag(e, true));
  function cancelBoxDrag() {
    if (!boxDrag) return;
    if (boxDrag.rubber) boxDrag.rubber.remove();
    boxDrag = null;
  }

  // ---- recognition
  function setProgress(done, total, failed) {
    const running = done < total;
    els.recognizeProgress.hidden = false;
    els.recognizeProgress.classList.toggle("is-running", running);
    els.recognizeProgressText.textContent = running
      ? `正在识别 ${done} / ${total}`
      : failed
        ? `识别完成 ${total} / ${total}：${total - failed} 个成功，${failed} 个没认出来`
        : `识别完成 ${total} / ${total}`;
    els.recognizeProgressBar.style.width = `${total ? (done / total) * 100 : 0}%`;
  }

  els.recognizeBtn.addEventListener("click", () => recognizeAll());
  els.resultsBack.addEventListener("click", () => {
    batch++;
    show("boxes");
    drawBoxes();
  });

  async function recognizeAll() {
    const picture = work;
    if (!picture || !boxes.length) return;
    const run = ++batch;
    // Boxes recognised before on this picture keep their result (and the teacher's edits): going
    // back to add a forgotten box recognises only that one.
    items = boxes.map((box, i) => {
      const before = recognised.get(box.join(","));
      const item = before ? { ...before, index: i, el: null, timer: null } : { box, index: i, state: "pending", latex: "", checked: false };
      recognised.set(box.join(","), item);
      return item;
    });
    const waiting = items.filter((it) => it.state === "pending");
    show("results");
    drawBoxes();
    renderResults();
    updateInsertButton();
    let done = items.length - waiting.length;
    const failedCount = () => items.filter((it) => it.state === "failed").length;
    setProgress(done, items.length, failedCount());
    const { size, inFlight } = api.throughRelay ? RELAY_GROUP : LAN_GROUP;
    const groups = [];
    for (let i = 0; i < waiting.length; i += size) groups.push(waiting.slice(i, i + size));
    let next = 0;
    const worker = async () => {
      while (next < groups.length && run === batch) {
        const group = groups[next++];
        const form = new FormData();
        form.append("image", picture.blob, "photo.jpg");
        form.append("boxes", JSON.stringify(group.map((it) => it.box)));
        let answers;
        try {
          const reply = await api.request("/api/photo/recognize", { method: "POST", form });
          answers = Array.isArray(reply.items) ? reply.items : [];
        } catch (e) {
          answers = group.map(() => ({ ok: false, error: e.message, hint: e.hint || "" }));
          if (e.code === "unauthorized") batch++;
        }
        if (run !== batch) return;
        group.forEach((it, k) => {
          applyAnswer(it, answers[k]);
          done++;
        });
        setProgress(done, items.length, failedCount());
        drawBoxes();
        updateInsertButton();
      }
    };
    await Promise.all(Array.from({ length: Math.min(inFlight, groups.length) }, worker));
    if (!waiting.length) setProgress(items.length, items.length, failedCount());
  }

  // One box's result into its item; false when the box was not recognised.
  function applyAnswer(it, answer) {
    const a = answer || { ok: false, error: "电脑端没有返回这个框的结果" };
    it.state = a.ok ? "done" : "failed";
    it.latex = a.ok ? String(a.latex || "") : "";
    it.engine = a.engine || "";
    it.note = a.note || "";
    it.error = a.ok ? "" : a.error || "没有认出来";
    it.hint = a.hint || "";
    it.textLike = Boolean(a.text_like);
    it.checked = a.ok && it.latex.trim() !== "" && !it.textLike;
    it.touched = false;
    renderItem(it);
    return a.ok;
  }

  async function retry(it) {
    const run = batch;
    it.state = "pending";
    renderItem(it);
    updateInsertButton();
    const form = new FormData();
    form.append("image", work.blob, "photo.jpg");
    form.append("boxes", JSON.stringify([it.box]));
    let answer;
    try {
      answer = ((await api.request("/api/photo/recognize", { method: "POST", form })).items || [])[0];
    } catch (e) {
      answer = { ok: false, error: e.message, hint: e.hint || "" };
    }
    if (run !== batch) return;
    applyAnswer(it, answer);
    const failed = items.filter((x) => x.state === "failed").length;
    setProgress(items.length, items.length, failed);
    drawBoxes();
    updateInsertButton();
  }

  function renderResults() {
    els.resultList.replaceChildren(...items.map((it) => {
      const li = document.createElement("li");
      li.className = "result-item";
      li.dataset.index = String(it.index);
      li.innerHTML = `
        <label class="tick"><input type="checkbox" aria-label="插入第 ${it.index + 1} 个公式"><span class="box-no">${it.index + 1}</span></label>
        <div class="item-main">
          <div class="item-top"><canvas class="item-thumb" aria-hidden="true"></canvas><div class="item-math"></div></div>
          <textarea class="item-latex" rows="1" spellcheck="false" autocapitalize="off" autocomplete="off" placeholder="在这里改 LaTeX"></textarea>
          <div class="item-note"></div>
        </div>`;
      it.el = li;
      const tick = li.querySelector("input");
      tick.addEventListener("change", () => {
        it.checked = tick.checked;
        li.classList.toggle("is-off", !it.checked);
        drawBoxes();
        updateInsertButton();
      });
      const area = li.querySelector(".item-latex");
      area.addEventListener("input", () => {
        it.latex = area.value;
        autoGrow(area);
        clearTimeout(it.timer);
        it.timer = setTimeout(() => previewItem(it), PREVIEW_DELAY_MS);
        if (it.latex.trim() && !it.checked && it.state !== "pending" && !it.touched) {
          it.checked = true;
          tick.checked = true;
          li.classList.remove("is-off");
        }
        it.touched = true;
        updateInsertButton();
      });
      drawThumb(li.querySelector(".item-thumb"), it.box);
      renderItem(it);
      return li;
    }));
    for (const area of els.resultList.querySelectorAll(".item-latex")) autoGrow(area);
  }

  function autoGrow(area) {
    if (!area.isConnected || area.hidden) return;
    area.style.height = "auto";
    area.style.height = `${area.scrollHeight + area.offsetHeight - area.clientHeight}px`;
  }

  function drawThumb(canvas, box) {
    const img = els.workImg;
    if (!img.naturalWidth) return;
    const sx = box[0] * img.naturalWidth;
    const sy = box[1] * img.naturalHeight;
    const sw = Math.max(1, (box[2] - box[0]) * img.naturalWidth);
    const sh = Math.max(1, (box[3] - box[1]) * img.naturalHeight);
    const dpr = window.devicePixelRatio || 1;
    const w = Math.min(THUMB_MAX_W, Math.max(24, (sw / sh) * THUMB_H));
    const h = Math.min(THUMB_H, Math.max(16, w / (sw / sh)));
    canvas.style.width = `${w}px`;
    canvas.style.height = `${h}px`;
    canvas.width = Math.round(w * dpr);
    canvas.height = Math.round(h * dpr);
    const ctx = canvas.getContext("2d");
    const scale = Math.min(canvas.width / sw, canvas.height / sh);
    ctx.fillStyle = "#fff";
    ctx.fillRect(0, 0, canvas.width, canvas.height);
    ctx.drawImage(img, sx, sy, sw, sh, (canvas.width - sw * scale) / 2, (canvas.height - sh * scale) / 2, sw * scale, sh * scale);
  }

  function renderItem(it) {
    const li = it.el;
    if (!li) return;
    li.classList.toggle("is-pending", it.state === "pending");
    li.classList.toggle("is-failed", it.state === "failed");
    li.classList.toggle("is-off", !it.checked);
    li.classList.toggle("is-text", Boolean(it.textLike));
    const tick = li.querySelector("input");
    tick.checked = it.checked;
    tick.disabled = it.state === "pending";
    const area = li.querySelector(".item-latex");
    area.hidden = it.state === "pending";
    if (area.value !== it.latex) area.value = it.latex;
    autoGrow(area);
    const note = li.querySelector(".item-note");
    note.replaceChildren();
    if (it.state === "pending") {
      note.textContent = "等待识别…";
      li.querySelector(".item-math").replaceChildren();
      return;
    }
    if (it.state === "failed") {
      const message = document.createElement("b");
      message.textContent = it.error;
      note.append(message);
      note.append(document.createTextNode(it.hint ? `　${it.hint}` : "　可以重试，或在上面直接输入 LaTeX"));
      const again = document.createElement("button");
      again.type = "button";
      again.className = "tool retry";
      again.textContent = "重试";
      again.addEventListener("click", () => retry(it));
      note.append(again);
    } else if (it.textLike) {
      note.textContent = "看起来是一行普通文字（比如题目），默认不插入";
    } else if (it.engine) {
      note.textContent = `识别：${it.engine}${it.note ? "（" + it.note + "）" : ""}`;
    }
    previewItem(it);
  }

  async function previewItem(it) {
    const box = it.el && it.el.querySelector(".item-math");
    if (!box) return;
    const latex = it.latex.trim();
    const seq = (it.previewSeq = (it.previewSeq || 0) + 1);
    if (!latex) {
      box.replaceChildren();
      box.classList.remove("is-error");
      return;
    }
    try {
      const reply = await api.request("/api/preview", { method: "POST", json: { latex } });
      if (seq !== it.previewSeq) return;
      box.classList.remove("is-error");
      renderMathML(box, reply.mathml);
    } catch (e) {
      if (seq !== it.previewSeq) return;
      box.classList.add("is-error");
      box.textContent = e.hint ? `${e.message}（${e.hint}）` : e.message;
    }
  }

  // ---- insertion
  const chosen = () => items.filter((it) => it.checked && it.state !== "pending" && it.latex.trim() !== "");
  function where() {
    const picked = els.photoPane.querySelector('input[name="photo-where"]:checked');
    return picked ? picked.value : "stack";
  }
  function updateInsertButton() {
    const n = chosen().length;
    const pending = items.some((it) => it.state === "pending");
    els.photoInsertBtn.disabled = busy || pending || n === 0;
    const dest = where() === "word" ? "文档" : "幻灯片";
    const picked = els.photoPane.querySelector('input[name="photo-where"]:checked');
    els.whereDesc.textContent = picked ? picked.closest(".where").querySelector("small").textContent : "";
    els.photoInsertBtn.textContent = pending ? "识别中…" : n ? `插入 ${n} 个公式到${dest}` : "勾选要插入的公式";
  }
  for (const radio of els.photoPane.querySelectorAll('input[name="photo-where"]')) radio.addEventListener("change", updateInsertButton);

  els.photoInsertBtn.addEventListener("click", async () => {
    const list = chosen();
    if (!list.length || !work) return;
    const mode = where();
    busy = true;
    els.photoInsertBtn.disabled = true;
    els.photoInsertBtn.textContent = "正在插入…";
    try {
      const reply = await api.request("/api/photo/insert", {
        method: "POST",
        json: {
          target: mode === "word" ? "word" : "ppt",
          layout: mode === "photo" ? "photo" : "stack",
          items: list.map((it) => ({ latex: it.latex.trim(), box: it.box })),
          photo_aspect: work.w / work.h,
        },
      });
      const count = reply.count || list.length;
      let detail = reply.warning || "";
      if (!detail && mode === "photo" && reply.layout === "stack") detail = "有的框不能用，已改为自动排开";
      if (!detail && reply.crowded) detail = "当前页放不下了，有的公式叠放在右下角，可以在电脑上拖开";
      notice.note(mode === "word" ? `已把 ${count} 个公式插入文档` : `已把 ${count} 个公式插入幻灯片`, detail);
    } catch (e) {
      notice.error(e);
    } finally {
      busy = false;
      updateInsertButton();
    }
  });

  show("pick");
  return {
    // Shown again: the stage may have changed size while hidden.
    activate: () => layout(),
  };
}
