// Sizes `frame` to the largest box of aspect `ratio` (width over height) that fits inside `stage`
// less `margin` on each side: the slide picture and the mirrored window are shown whole.
export function fitInside(stage, frame, ratio, margin) {
  const box = stage.getBoundingClientRect();
  const room = { width: box.width - 2 * margin, height: box.height - 2 * margin };
  let width = room.width;
  let height = width / ratio;
  if (height > room.height) {
    height = room.height;
    width = height * ratio;
  }
  frame.style.width = `${Math.floor(width)}px`;
  frame.style.height = `${Math.floor(height)}px`;
}
