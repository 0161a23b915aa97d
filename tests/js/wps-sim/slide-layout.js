// Text layout and slide pictures of the simulated presentation program.
//
// The font metric, in points, is deliberately simple so that tests can compute positions by hand:
//  - a character's advance is half its font size for printable ASCII (U+0020-U+007E) and its
//    full font size for every other character; the paragraph mark "\r" and the line break "\v"
//    have no width;
//  - a line is 1.2 times the largest font size on it high (the default size when it is empty);
//  - text starts at the shape's top-left corner plus the frame insets, 7.2 pt left and 3.6 pt top;
//  - with word wrap on, a line breaks before the character that would cross the shape's width
//    minus both side insets (character wrapping, no hyphenation); "\v" breaks the line, "\r" ends
//    the paragraph; the terminator belongs to the line it ends.
// A slide picture draws every shape as a light box with a grey border, in stacking order, and
// every visible character as a dark glyph block inside its advance (equations in blue).
"use strict";
const zlib = require("zlib");

const DEFAULT_FONT_SIZE = 18;
const INSET_LEFT = 7.2;
const INSET_RIGHT = 7.2;
const INSET_TOP = 3.6;
const INSET_BOTTOM = 3.6;
const LINE_FACTOR = 1.2;

function advance(ch, size) {
  if (ch === "\r" || ch === "\v") return 0;
  const code = ch.codePointAt(0);
  return code >= 0x20 && code <= 0x7e ? size / 2 : size;
}

// The characters of a shape's text with their font sizes and whether they belong to an equation;
// paragraphs are joined by "\r" (the mark takes the size of the text before it).
function charactersOf(shape) {
  const out = [];
  shape.paragraphs.forEach((p, i) => {
    let last = shape.fontSize || DEFAULT_FONT_SIZE;
    for (const run of p.runs) {
      const size = run.size || shape.fontSize || DEFAULT_FONT_SIZE;
      for (const ch of run.text.split("")) out.push({ ch, size, math: Boolean(run.omml) });
      last = size;
    }
    if (i < shape.paragraphs.length - 1) out.push({ ch: "\r", size: last, math: false });
  });
  return out;
}

// Lines of a shape: {start, end (0-based, end exclusive, terminator included), top, height, boxes}
// with one box {left, width, size, math, ch} per character.
function layout(shape) {
  const chars = charactersOf(shape);
  const wrap = shape.wordWrap !== false;
  const maxWidth = Math.max(1, shape.width - INSET_LEFT - INSET_RIGHT);
  const lines = [];
  let line = { start: 0, boxes: [], x: 0 };
  const finish = (end) => {
    line.end = end;
    lines.push(line);
  };
  chars.forEach((c, i) => {
    const w = advance(c.ch, c.size);
    if (wrap && line.boxes.length > 0 && line.x + w > maxWidth && w > 0) {
      finish(i);
      line = { start: i, boxes: [], x: 0 };
    }
    line.boxes.push({ left: shape.left + INSET_LEFT + line.x, width: w, size: c.size, math: c.math, ch: c.ch });
    line.x += w;
    if (c.ch === "\r" || c.ch === "\v") {
      finish(i + 1);
      line = { start: i + 1, boxes: [], x: 0 };
    }
  });
  finish(chars.length);
  let top = shape.top + INSET_TOP;
  for (const l of lines) {
    const largest = l.boxes.reduce((m, b) => Math.max(m, b.size), 0) || shape.fontSize || DEFAULT_FONT_SIZE;
    l.top = top;
    l.height = largest * LINE_FACTOR;
    l.width = l.x;
    top += l.height;
    delete l.x;
  }
  return lines;
}

// Bounds of the characters [start, end) of a shape; an empty span gives the caret's place.
function boundsOf(shape, start, end) {
  const lines = layout(shape);
  let box = null;
  for (const l of lines) {
    l.boxes.forEach((b, k) => {
      const at = l.start + k;
      if (at < start || at >= end) return;
      const r = { left: b.left, top: l.top, right: b.left + b.width, bottom: l.top + l.height };
      box = box ? { left: Math.min(box.left, r.left), top: Math.min(box.top, r.top),
        right: Math.max(box.right, r.right), bottom: Math.max(box.bottom, r.bottom) } : r;
    });
  }
  if (!box) {
    const l = lines.find((x) => start >= x.start && start < x.end) || lines[lines.length - 1];
    const k = Math.max(0, start - l.start);
    const left = k < l.boxes.length ? l.boxes[k].left : shape.left + INSET_LEFT + l.width;
    box = { left, top: l.top, right: left, bottom: l.top + l.height };
  }
  const round = (v) => Math.round(v * 1000) / 1000;
  return { left: round(box.left), top: round(box.top), width: round(box.right - box.left), height: round(box.bottom - box.top) };
}

// The size a shape takes when it fits its text.
function fittedSize(shape) {
  const lines = layout({ ...shape, wordWrap: false });
  const width = lines.reduce((m, l) => Math.max(m, l.width), 0) + INSET_LEFT + INSET_RIGHT;
  const height = lines.reduce((s, l) => s + l.height, 0) + INSET_TOP + INSET_BOTTOM;
  return { width: Math.round(width * 100) / 100, height: Math.round(height * 100) / 100 };
}

// ---- pictures

function crc32(bytes) {
  let crc = ~0;
  for (let i = 0; i < bytes.length; i++) {
    crc ^= bytes[i];
    for (let k = 0; k < 8; k++) crc = (crc >>> 1) ^ (0xedb88320 & -(crc & 1));
  }
  return ~crc >>> 0;
}

function encodePng(width, height, rgb) {
  const rows = Buffer.alloc((width * 3 + 1) * height);
  for (let y = 0; y < height; y++) {
    rows[y * (width * 3 + 1)] = 0;
    rgb.copy(rows, y * (width * 3 + 1) + 1, y * width * 3, (y + 1) * width * 3);
  }
  const chunk = (type, data) => {
    const body = Buffer.concat([Buffer.from(type, "ascii"), data]);
    const out = Buffer.alloc(8);
    out.writeUInt32BE(data.length, 0);
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(crc32(body));
    return Buffer.concat([out.subarray(0, 4), body, crc]);
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8;
  header[9] = 2;
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk("IHDR", header),
    chunk("IDAT", zlib.deflateSync(rows, { level: 1 })), chunk("IEND", Buffer.alloc(0))]);
}

// The PNG of a slide `width` × `height` pixels wide of a presentation `slideWidth` × `slideHeight` points.
function renderSlide(slide, slideWidth, slideHeight, width, height) {
  const rgb = Buffer.alloc(width * height * 3, 255);
  const sx = width / slideWidth;
  const sy = height / slideHeight;
  const fill = (l, t, r, b, color) => {
    const x0 = Math.max(0, Math.round(l * sx));
    const x1 = Math.min(width, Math.round(r * sx));
    const y0 = Math.max(0, Math.round(t * sy));
    const y1 = Math.min(height, Math.round(b * sy));
    for (let y = y0; y < y1; y++) {
      for (let x = x0; x < x1; x++) {
        const o = (y * width + x) * 3;
        rgb[o] = color[0];
        rgb[o + 1] = color[1];
        rgb[o + 2] = color[2];
      }
    }
  };
  const border = 1 / sx;
  for (const shape of slide.shapes) {
    const { left: l, top: t, width: w, height: h } = shape;
    fill(l, t, l + w, t + h, [154, 164, 178]);
    fill(l + border, t + border, l + w - border, t + h - border, shape.hasTextFrame ? [248, 250, 252] : [226, 232, 240]);
    if (!shape.hasTextFrame) continue;
    for (const line of layout(shape)) {
      for (const b of line.boxes) {
        if (b.width === 0 || b.ch === " ") continue;
        fill(b.left + b.width * 0.1, line.top + line.height * 0.2, b.left + b.width * 0.9, line.top + line.height * 0.9,
          b.math ? [37, 99, 235] : [51, 65, 85]);
      }
    }
  }
  return encodePng(width, height, rgb);
}

module.exports = { layout, boundsOf, fittedSize, charactersOf, renderSlide, DEFAULT_FONT_SIZE, INSET_LEFT, INSET_TOP, LINE_FACTOR };
