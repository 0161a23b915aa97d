// The handwriting pad: pointer events from a pen, a finger or a mouse; smooth strokes; undo of
// the last stroke; the ink handed over as a PNG cropped to what was written, on white.
const INK = "#1f2937";
const EXPORT_MARGIN = 24;
const EXPORT_MAX_EDGE = 1600;

export function createPad(canvas, { onChange = () => {} } = {}) {
  const ctx = canvas.getContext("2d");
  const strokes = [];
  let current = null;
  let scale = 1;

  function width(point) {
    // A pen's pressure thickens the line a little; fingers and mice draw at the base width.
    return 3.2 * (point.pressure > 0 && point.pen ? 0.6 + point.pressure * 0.9 : 1);
  }

  function drawStroke(target, stroke, factor = 1, dx = 0, dy = 0) {
    const pts = stroke.points;
    target.strokeStyle = INK;
    target.fillStyle = INK;
    target.lineCap = "round";
    target.lineJoin = "round";
    if (pts.length === 1) {
      target.beginPath();
      target.arc((pts[0].x - dx) * factor, (pts[0].y - dy) * factor, (width(pts[0]) / 2) * factor, 0, Math.PI * 2);
      target.fill();
      return;
    }
    for (let i = 1; i < pts.length; i++) {
      const a = pts[i - 1];
      const b = pts[i];
      const prev = pts[i - 2] || a;
      target.lineWidth = width(b) * factor;
      target.beginPath();
      // Through the midpoints, with the points as control points: no corners at sample points.
      target.moveTo(((prev.x + a.x) / 2 - dx) * factor, ((prev.y + a.y) / 2 - dy) * factor);
      target.quadraticCurveTo((a.x - dx) * factor, (a.y - dy) * factor, ((a.x + b.x) / 2 - dx) * factor, ((a.y + b.y) / 2 - dy) * factor);
      target.stroke();
    }
    const last = pts[pts.length - 1];
    const before = pts[pts.length - 2];
    target.beginPath();
    target.moveTo(((before.x + last.x) / 2 - dx) * factor, ((before.y + last.y) / 2 - dy) * factor);
    target.lineTo((last.x - dx) * factor, (last.y - dy) * factor);
    target.stroke();
  }

  function redraw() {
    ctx.setTransform(scale, 0, 0, scale, 0, 0);
    ctx.clearRect(0, 0, canvas.width, canvas.height);
    for (const s of strokes) drawStroke(ctx, s);
    if (current) drawStroke(ctx, current);
  }

  function resize() {
    const rect = canvas.getBoundingClientRect();
    scale = window.devicePixelRatio || 1;
    canvas.width = Math.max(1, Math.round(rect.width * scale));
    canvas.height = Math.max(1, Math.round(rect.height * scale));
    redraw();
  }

  function pointOf(e) {
    const rect = canvas.getBoundingClientRect();
    return { x: e.clientX - rect.left, y: e.clientY - rect.top, pressure: e.pressure, pen: e.pointerType === "pen" };
  }

  canvas.addEventListener("pointerdown", (e) => {
    if (current || (e.pointerType === "mouse" && e.button !== 0)) return;
    e.preventDefault();
    canvas.setPointerCapture(e.pointerId);
    current = { id: e.pointerId, points: [pointOf(e)] };
    redraw();
  });
  canvas.addEventListener("pointermove", (e) => {
    if (!current || e.pointerId !== current.id) return;
    e.preventDefault();
    const events = e.getCoalescedEvents ? e.getCoalescedEvents() : [e];
    for (const ev of events.length ? events : [e]) current.points.push(pointOf(ev));
    redraw();
  });
  const finish = (e) => {
    if (!current || e.pointerId !== current.id) return;
    strokes.push(current);
    current = null;
    redraw();
    onChange();
  };
  canvas.addEventListener("pointerup", finish);
  canvas.addEventListener("pointercancel", finish);
  new ResizeObserver(resize).observe(canvas);

  return {
    isEmpty: () => strokes.length === 0,
    undo() {
      strokes.pop();
      redraw();
      onChange();
    },
    clear() {
      strokes.length = 0;
      redraw();
      onChange();
    },
    // PNG of the ink, black on white, cropped with a margin.
    toBlob() {
      const all = strokes.flatMap((s) => s.points);
      if (!all.length) return Promise.resolve(null);
      const minX = Math.min(...all.map((p) => p.x)) - EXPORT_MARGIN;
      const minY = Math.min(...all.map((p) => p.y)) - EXPORT_MARGIN;
      const maxX = Math.max(...all.map((p) => p.x)) + EXPORT_MARGIN;
      const maxY = Math.max(...all.map((p) => p.y)) + EXPORT_MARGIN;
      const factor = Math.min(2, EXPORT_MAX_EDGE / Math.max(maxX - minX, maxY - minY));
      const out = document.createElement("canvas");
      out.width = Math.round((maxX - minX) * factor);
      out.height = Math.round((maxY - minY) * factor);
      const octx = out.getContext("2d");
      octx.fillStyle = "#ffffff";
      octx.fillRect(0, 0, out.width, out.height);
      for (const s of strokes) drawStroke(octx, s, factor, minX, minY);
      return new Promise((resolve) => out.toBlob(resolve, "image/png"));
    },
  };
}
