// Grey-scale PNG files written by the tests themselves (no image library needed).
"use strict";
const zlib = require("zlib");

function crc32(bytes) {
  let crc = ~0;
  for (const byte of bytes) {
    crc ^= byte;
    for (let k = 0; k < 8; k++) crc = (crc >>> 1) ^ (0xedb88320 & -(crc & 1));
  }
  return ~crc >>> 0;
}

function pngChunk(type, data) {
  const body = Buffer.concat([Buffer.from(type, "ascii"), data]);
  const length = Buffer.alloc(4);
  length.writeUInt32BE(data.length);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([length, body, crc]);
}

// The signature and header of an 8-bit grey PNG of that size.
function pngHeader(width, height) {
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8; // bit depth
  header[9] = 0; // grey
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), pngChunk("IHDR", header)]);
}

// An 8-bit grey PNG of `paper` grey with `ink`-grey blocks [x0, y0, x1, y1] (pixels).
function greyPng(width, height, { paper = 255, ink = 0, blocks = [] } = {}) {
  const rows = [];
  for (let y = 0; y < height; y++) {
    const row = Buffer.alloc(width + 1, paper);
    row[0] = 0;
    for (const [x0, y0, x1, y1] of blocks) if (y >= y0 && y < y1) row.fill(ink, 1 + x0, 1 + x1);
    rows.push(row);
  }
  return Buffer.concat([pngHeader(width, height), pngChunk("IDAT", zlib.deflateSync(Buffer.concat(rows))),
    pngChunk("IEND", Buffer.alloc(0))]);
}

module.exports = { pngChunk, pngHeader, greyPng };
