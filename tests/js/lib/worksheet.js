// A worksheet photographed with a phone, made in the browser for the photo tests: the converter's
// formulas and lines of Chinese on paper, a figure, uneven light and a soft blur, stored on its side
// (with or without the EXIF orientation that puts it upright); and a recognition stand-in that
// answers by the shape of the picture it is sent.
"use strict";
const assert = require("node:assert/strict");
const http = require("http");

// The sheet as laid out on paper (CSS pixels of a 900×1200 sheet); `region` gives each block's
// rectangle so that the test can tell which found box is which.
const SHEET = { w: 900, h: 1200 };
const BLOCKS = {
  title: { text: "已知直角三角形的两条直角边", left: 90, top: 120, size: 40 },
  pythagoras: { latex: "a^{2}+b^{2}=c^{2}", left: 90, top: 300, size: 64 },
  area: { latex: "S=\\frac{1}{2}ab", left: 90, top: 520, size: 64 },
  question: { text: "求斜边上的高和三角形的周长", left: 90, top: 780, size: 40 },
  figure: { left: 560, top: 500, w: 220, h: 180 },
};

// The sheet's HTML: formulas as the converter's MathML, lines of Chinese, a triangle figure.
function sheetHtml(mathml) {
  const pos = (b) => `position:absolute;left:${b.left}px;top:${b.top}px;`;
  const parts = [];
  for (const [name, b] of Object.entries(BLOCKS)) {
    if (b.text) parts.push(`<div id="${name}" style="${pos(b)}font:${b.size}px 'Noto Sans CJK SC';color:#262a33">${b.text}</div>`);
    else if (b.latex) parts.push(`<div id="${name}" style="${pos(b)}font-size:${b.size}px;color:#1b2030">${mathml[name]}</div>`);
    else {
      parts.push(`<svg id="${name}" style="${pos(b)}" width="${b.w}" height="${b.h}" viewBox="0 0 ${b.w} ${b.h}">
        <path d="M10 ${b.h - 10} L${b.w - 10} ${b.h - 10} L10 10 Z" fill="none" stroke="#262a33" stroke-width="5"/>
        <path d="M10 ${b.h - 40} h30 v30" fill="none" stroke="#262a33" stroke-width="3"/></svg>`);
    }
  }
  return `<!doctype html><html><head><meta charset="utf-8"><style>
    body{margin:0;background:#777}
    #sheet{position:relative;width:${SHEET.w}px;height:${SHEET.h}px;background:#f3efe4}
  </style></head><body><div id="sheet">${parts.join("")}</div></body></html>`;
}

// An EXIF block (APP1) that carries only the orientation tag.
function exifOrientation(value) {
  const tiff = Buffer.from([0x4d, 0x4d, 0, 0x2a, 0, 0, 0, 8, 0, 1, 0x01, 0x12, 0, 3, 0, 0, 0, 1, 0, value, 0, 0, 0, 0, 0, 0]);
  const body = Buffer.concat([Buffer.from("Exif\0\0", "binary"), tiff]);
  const head = Buffer.from([0xff, 0xe1, (body.length + 2) >> 8, (body.length + 2) & 0xff]);
  return Buffer.concat([head, body]);
}

// A phone photo of the sheet: uneven light, a soft blur, stored turned a quarter to the left (as a
// phone held sideways stores it). With `exif` the file says so (orientation 6) and shows upright.
async function makePhoto(browser, service, { exif }) {
  const mathml = {};
  for (const [name, b] of Object.entries(BLOCKS)) {
    if (!b.latex) continue;
    const reply = await (await fetch(`${service.base}/api/preview`, {
      method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ latex: b.latex }),
    })).json();
    assert.ok(reply.ok, JSON.stringify(reply));
    mathml[name] = reply.mathml;
  }
  const page = await browser.newPage({ viewport: { width: 1000, height: 1300 }, deviceScaleFactor: 1 });
  await page.setContent(sheetHtml(mathml));
  const regions = await page.evaluate((names) => {
    const sheet = document.getElementById("sheet").getBoundingClientRect();
    const out = {};
    for (const name of names) {
      const r = document.getElementById(name).getBoundingClientRect();
      // The ink of a formula or a line, not its line box: MathML and text boxes carry blank space.
      out[name] = [(r.left - sheet.left) / sheet.width, (r.top - sheet.top) / sheet.height,
        (r.right - sheet.left) / sheet.width, (r.bottom - sheet.top) / sheet.height];
    }
    return out;
  }, Object.keys(BLOCKS));
  const png = await page.locator("#sheet").screenshot({ type: "png" });
  const jpeg = await page.evaluate(async (b64) => {
    const img = new Image();
    img.src = "data:image/png;base64," + b64;
    await img.decode();
    const canvas = document.createElement("canvas");
    canvas.width = img.height;
    canvas.height = img.width;
    const ctx = canvas.getContext("2d");
    ctx.translate(0, canvas.height);
    ctx.rotate(-Math.PI / 2);
    ctx.filter = "blur(1px)";
    ctx.drawImage(img, 0, 0);
    ctx.filter = "none";
    // A hand's shadow from one side, the lamp's hot spot on the other.
    const shade = ctx.createLinearGradient(0, 0, img.width, 0);
    shade.addColorStop(0, "rgba(40,30,20,.32)");
    shade.addColorStop(0.45, "rgba(40,30,20,0)");
    shade.addColorStop(1, "rgba(255,250,235,.10)");
    ctx.fillStyle = shade;
    ctx.fillRect(0, 0, img.width, img.height);
    const url = canvas.toDataURL("image/jpeg", 0.88);
    return url.slice(url.indexOf(",") + 1);
  }, png.toString("base64"));
  await page.close();
  let bytes = Buffer.from(jpeg, "base64");
  if (exif) {
    // After the JFIF block, where cameras put their EXIF block.
    const app0 = 4 + bytes.readUInt16BE(4);
    bytes = Buffer.concat([bytes.subarray(0, app0), exifOrientation(6), bytes.subarray(app0)]);
  }
  return { bytes, regions };
}


// An OpenAI-compatible stand-in that answers by the shape of the picture it is sent: a very wide
// strip is a line of Chinese, a wide one the sum of squares, a lower one the fraction, and the
// near-square figure cannot be read (the vendor fails). It records how many requests overlapped.
async function startShapeStandIn() {
  const standIn = { requests: 0, inFlight: 0, maxInFlight: 0, sizes: [] };
  const server = http.createServer((req, res) => {
    let body = "";
    req.on("data", (d) => (body += d));
    req.on("end", () => {
      standIn.requests++;
      standIn.inFlight++;
      standIn.maxInFlight = Math.max(standIn.maxInFlight, standIn.inFlight);
      const { w, h } = pictureSize(body);
      standIn.sizes.push([w, h]);
      const aspect = w / h;
      setTimeout(() => {
        standIn.inFlight--;
        if (aspect > 0.6 && aspect < 1.6) {
          res.statusCode = 500;
          res.end(JSON.stringify({ error: { message: "model failure" } }));
          return;
        }
        const latex = aspect >= 5.5 ? "\\text{已知直角三角形的两条直角边}" : aspect >= 2.9 ? BLOCKS.pythagoras.latex : BLOCKS.area.latex;
        res.setHeader("Content-Type", "application/json");
        res.end(JSON.stringify({ choices: [{ message: { role: "assistant", content: latex } }] }));
      }, 250);
    });
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  standIn.base = `http://127.0.0.1:${server.address().port}`;
  standIn.stop = () => new Promise((r) => server.close(r));
  return standIn;
}

// Width and height of the PNG or JPEG data URL in a chat request.
function pictureSize(requestBody) {
  const m = /data:image\/(png|jpeg);base64,([A-Za-z0-9+/=]+)/.exec(requestBody);
  if (!m) return { w: 1, h: 1 };
  const b = Buffer.from(m[2], "base64");
  if (m[1] === "png") return { w: b.readUInt32BE(16), h: b.readUInt32BE(20) };
  for (let i = 2; i < b.length;) {
    const marker = b[i + 1];
    if (marker >= 0xc0 && marker <= 0xc3) return { w: b.readUInt16BE(i + 7), h: b.readUInt16BE(i + 5) };
    i += 2 + b.readUInt16BE(i + 2);
  }
  return { w: 1, h: 1 };
}

module.exports = { SHEET, BLOCKS, makePhoto, startShapeStandIn, pictureSize };
