// Two-finger zoom and pan of the photo on its stage, so that small formulas can be boxed with a
// finger on a phone. One finger stays with the page's own tools (drawing boxes, moving the crop
// frame): the zoom only listens to gestures of two fingers, and a double tap (or the badge on the
// stage) shows the whole photo again.
//
// The zoom is a CSS transform of `wrap` inside `stage`; the tools read their positions from the
// wrap's on-screen rectangle (getBoundingClientRect includes the transform), so boxes and drags
// map to the same photo coordinates at every zoom. `--zoom-inv` on the wrap lets the styles keep
// lines and handles at their size on screen.
export const MAX_ZOOM = 4;
const SNAP_TO_FIT = 1.05;
const DOUBLE_TAP_MS = 320;
const DOUBLE_TAP_PX = 30;
const TAP_SLOP_PX = 10;
const MIN_SPAN_PX = 10;

const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));

export function createPinchZoom({ stage, wrap, enabled, onGestureStart = () => {}, onDoubleTap = () => {}, onSettle = () => {} }) {
  let scale = 1;
  let tx = 0;
  let ty = 0;
  let laidOut = ""; // the wrap's laid-out size the zoom was made for
  let focus = { x: 0.5, y: 0.5 }; // the photo point (normalised) at the middle of the stage
  const fingers = new Map(); // pointerId → { x, y, downAt, startX, startY }
  let pinch = null;
  let spent = false; // a pinch happened: the fingers left on the glass do nothing until all lift
  let lastTap = null;

  const badge = document.createElement("button");
  badge.type = "button";
  badge.className = "zoom-badge";
  badge.hidden = true;
  badge.addEventListener("click", () => reset());
  stage.append(badge);

  function apply() {
    const zoomed = scale > 1;
    wrap.style.transformOrigin = "0 0";
    wrap.style.transform = zoomed ? `translate(${tx}px, ${ty}px) scale(${scale})` : "";
    wrap.style.setProperty("--zoom-inv", String(1 / scale));
    wrap.classList.toggle("is-zoomed", zoomed);
    badge.hidden = !zoomed || wrap.hidden;
    badge.textContent = `${scale.toFixed(1)}× · 看全图`;
    const w = wrap.offsetWidth * scale;
    const h = wrap.offsetHeight * scale;
    if (w > 0 && h > 0) {
      focus = { x: (stage.clientWidth / 2 - wrap.offsetLeft - tx) / w, y: (stage.clientHeight / 2 - wrap.offsetTop - ty) / h };
    }
  }

  // Keeps the photo on the stage: smaller than the stage along an axis, it is centred on that
  // axis; larger, it covers the stage without a gap at either side.
  function settle() {
    const along = (size, offset, room, t) => {
      const scaled = size * scale;
      if (scaled <= room) return (room - scaled) / 2 - offset;
      return clamp(t, room - offset - scaled, -offset);
    };
    tx = along(wrap.offsetWidth, wrap.offsetLeft, stage.clientWidth, tx);
    ty = along(wrap.offsetHeight, wrap.offsetTop, stage.clientHeight, ty);
  }

  function reset() {
    const was = scale;
    scale = 1;
    tx = 0;
    ty = 0;
    pinch = null;
    apply();
    if (was !== 1) onSettle(1);
  }

  // The wrap's top left corner on screen before the transform.
  function origin() {
    const r = stage.getBoundingClientRect();
    return { x: r.left + stage.clientLeft + wrap.offsetLeft, y: r.top + stage.clientTop + wrap.offsetTop };
  }

  function pinchState() {
    const [a, b] = [...fingers.values()];
    return { mid: { x: (a.x + b.x) / 2, y: (a.y + b.y) / 2 }, span: Math.max(MIN_SPAN_PX, Math.hypot(a.x - b.x, a.y - b.y)) };
  }

  function startPinch() {
    const { mid, span } = pinchState();
    const o = origin();
    // The photo point under the fingers' midpoint, in the wrap's own pixels.
    pinch = { span, scale, at: { x: (mid.x - o.x - tx) / scale, y: (mid.y - o.y - ty) / scale } };
    spent = true;
    lastTap = null;
    onGestureStart();
  }

  function movePinch() {
    const { mid, span } = pinchState();
    const o = origin();
    scale = clamp(pinch.scale * (span / pinch.span), 1, MAX_ZOOM);
    tx = mid.x - o.x - pinch.at.x * scale;
    ty = mid.y - o.y - pinch.at.y * scale;
    settle();
    apply();
  }

  const ours = (e) => e.pointerType === "touch" && !wrap.hidden && enabled() && !badge.contains(e.target);

  stage.addEventListener("pointerdown", (e) => {
    if (!ours(e)) return;
    if (e.isPrimary) {
      // The first finger of a new touch: whatever an earlier gesture left behind is over.
      fingers.clear();
      pinch = null;
      spent = false;
    }
    fingers.set(e.pointerId, { x: e.clientX, y: e.clientY, downAt: e.timeStamp, startX: e.clientX, startY: e.clientY });
    if (fingers.size === 2) startPinch();
    if (fingers.size >= 2 || spent) {
      e.preventDefault();
      e.stopPropagation();
    }
  }, { capture: true });

  stage.addEventListener("pointermove", (e) => {
    const finger = fingers.get(e.pointerId);
    if (!finger) return;
    finger.x = e.clientX;
    finger.y = e.clientY;
    if (pinch && fingers.size === 2) movePinch();
    if (spent) e.stopPropagation();
  }, { capture: true });

  const lift = (e) => {
    const finger = fingers.get(e.pointerId);
    if (!finger) return;
    fingers.delete(e.pointerId);
    const gesture = spent;
    if (gesture) e.stopPropagation();
    if (pinch && fingers.size < 2) pinch = null;
    if (fingers.size === 0) {
      spent = false;
      if (gesture) {
        if (scale < SNAP_TO_FIT) reset();
        else onSettle(scale);
        return;
      }
    }
    if (gesture || e.type === "pointercancel") return;
    // A short tap that did not move: the second of two close together is a double tap.
    const still = Math.hypot(e.clientX - finger.startX, e.clientY - finger.startY) < TAP_SLOP_PX;
    if (!still || e.timeStamp - finger.downAt > DOUBLE_TAP_MS) {
      lastTap = null;
      return;
    }
    const tap = { at: e.timeStamp, x: e.clientX, y: e.clientY };
    if (lastTap && tap.at - lastTap.at < DOUBLE_TAP_MS && Math.hypot(tap.x - lastTap.x, tap.y - lastTap.y) < DOUBLE_TAP_PX && scale > 1) {
      lastTap = null;
      onDoubleTap();
      reset();
      return;
    }
    lastTap = tap;
  };
  stage.addEventListener("pointerup", lift, { capture: true });
  stage.addEventListener("pointercancel", lift, { capture: true });

  return {
    get scale() { return scale; },
    reset,
    // After the stage or the wrap was laid out again (a panel below grew, the phone turned): the
    // zoom stays, with the same point of the photo in the middle of the stage.
    relayout() {
      if (wrap.hidden || !wrap.offsetWidth || !wrap.offsetHeight) {
        badge.hidden = true;
        return;
      }
      const size = `${wrap.offsetWidth}x${wrap.offsetHeight}`;
      if (size !== laidOut && scale > 1) {
        tx = stage.clientWidth / 2 - wrap.offsetLeft - focus.x * wrap.offsetWidth * scale;
        ty = stage.clientHeight / 2 - wrap.offsetTop - focus.y * wrap.offsetHeight * scale;
      }
      laidOut = size;
      if (scale > 1) settle();
      apply();
    },
  };
}
