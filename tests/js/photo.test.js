// Photo formulas end to end: boxes on a photo recognised in a batch through a cloud stand-in,
// the chosen formulas inserted into the simulated presentation (clear of each other and of the
// slide, or as on the photo) or at the simulated writer's caret, the photo as a picture, and bad
// input refused with nothing inserted. The real service and the real add-in throughout.
"use strict";
const nodeTest = require("node:test");
const assert = require("node:assert/strict");
const fs = require("fs");
const http = require("http");
const os = require("os");
const path = require("path");
const zlib = require("zlib");
const { startService } = require("./lib/service");
const { greyPng, pngChunk, pngHeader } = require("./lib/png");
const { loadAddin, waitFor } = require("./lib/addin-host");
const { createSystem, makePptx } = require("./wps-sim");
const { pictureSize } = require("./wps-sim/presentation");

// The add-in's transport for this run: "poll" (the default, as on WPS for Linux) or "ws".
const TRANSPORT = process.env.MWK_TRANSPORT || "poll";
if (!["poll", "ws"].includes(TRANSPORT)) throw new Error("MWK_TRANSPORT must be poll or ws, not " + TRANSPORT);

function test(name, body) {
  return nodeTest(`${name} (${TRANSPORT})`, { timeout: 90000 }, async (t) => {
    await body(t);
    t.finished = true;
  });
}

const W = 960;
const H = 540;
const GAP = 8;

// ---- pictures made here

// A grey paper-white PNG with black blocks [x0, y0, x1, y1] (pixels).
function photoPng(width, height, blocks = []) {
  return greyPng(width, height, { paper: 235, ink: 20, blocks });
}

// A PNG that claims 60000 × 60000 pixels (3.6 billion) behind a few bytes of data.
function pngBomb() {
  return Buffer.concat([pngHeader(60000, 60000), pngChunk("IDAT", zlib.deflateSync(Buffer.alloc(60001))),
    pngChunk("IEND", Buffer.alloc(0))]);
}

// JPEG markers followed by noise.
const CORRUPT_JPEG = Buffer.concat([Buffer.from([0xff, 0xd8, 0xff, 0xe0, 0x00, 0x10]), Buffer.from("JFIF\0 not really a picture")]);

// ---- the cloud stand-in

// An OpenAI-compatible chat completions stand-in that tells the crops apart by their width in
// pixels: `answers` maps a width to the LaTeX it answers (or "fail" for a refusal). It holds each
// request until `gather` requests are open at once (at most 3 s, so that a slow thread start
// cannot hide parallel work), then `delayMs` more, and records the most requests it saw at once.
async function startCloudStandIn(answers, { delayMs = 0, gather = 1 } = {}) {
  const standIn = { answers, delayMs, gather, seen: [], inFlight: 0, mostAtOnce: 0 };
  const server = http.createServer((req, res) => {
    let body = "";
    req.on("data", (d) => (body += d));
    req.on("end", async () => {
      standIn.inFlight += 1;
      standIn.mostAtOnce = Math.max(standIn.mostAtOnce, standIn.inFlight);
      const url = /data:image\/png;base64,([A-Za-z0-9+/=]+)/.exec(body);
      const width = url ? Buffer.from(url[1], "base64").readUInt32BE(16) : 0;
      standIn.seen.push(width);
      for (const until = Date.now() + 3000; standIn.inFlight < standIn.gather && Date.now() < until;) {
        await new Promise((r) => setTimeout(r, 10));
      }
      await new Promise((r) => setTimeout(r, standIn.delayMs));
      standIn.inFlight -= 1;
      const key = Object.keys(standIn.answers).map(Number).find((w) => Math.abs(w - width) <= 2);
      const answer = key === undefined ? "x" : standIn.answers[key];
      if (answer === "fail") {
        res.writeHead(401, { "Content-Type": "application/json" });
        res.end(JSON.stringify({ error: { message: "invalid api key" } }));
        return;
      }
      res.setHeader("Content-Type", "application/json");
      res.end(JSON.stringify({ choices: [{ message: { role: "assistant", content: answer } }] }));
    });
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  standIn.base = `http://127.0.0.1:${server.address().port}`;
  standIn.stop = () => new Promise((r) => server.close(r));
  return standIn;
}

// ---- the service with both office programs

// The lesson's slide 1: a full-slide background picture, an empty title placeholder across the
// top, and in the way of the first rows a body placeholder with text and a text box.
const LESSON = [
  [{ name: "背景", left: 0, top: 0, width: 960, height: 540, textBox: false },
   { name: "标题占位符", left: 40, top: 20, width: 880, height: 80, placeholder: "title", paragraphs: [[]] },
   { name: "例题", left: 40, top: 110, width: 300, height: 60, placeholder: "body", paragraphs: [["例题 1"]] },
   { name: "说明", left: 420, top: 40, width: 240, height: 150, paragraphs: [["把公式放在这里旁边"]] }],
  [{ name: "第二页", left: 40, top: 40, width: 400, height: 60, paragraphs: [["第二页"]] }],
];

async function startPhotoService(t, { answers = {}, delayMs = 0, gather = 1, engine = "qwen" } = {}) {
  const standIn = await startCloudStandIn(answers, { delayMs, gather });
  t.after(() => standIn.stop());
  const root = fs.mkdtempSync(path.join(os.tmpdir(), "mwk-photo-"));
  const data = path.join(root, "data");
  fs.mkdirSync(path.join(data, "Mathwick"), { recursive: true });
  fs.writeFileSync(path.join(data, "Mathwick", "config.json"),
    JSON.stringify({ engine, qwen_api_key: "sk-test-0000", online_consent: true }));
  const service = await startService({ env: { XDG_DATA_HOME: data, MWK_CLOUD_BASE: standIn.base } });
  t.after(async () => {
    if (process.env.MWK_KEEP_LOGS || !t.finished) {
      const logs = path.join(data, "Mathwick", "logs");
      for (const f of fs.readdirSync(logs)) process.stderr.write(fs.readFileSync(path.join(logs, f), "utf8"));
    }
    await service.stop();
    fs.rmSync(root, { recursive: true, force: true });
  });

  const system = createSystem();
  const file = path.join(service.root, "lesson.pptx");
  fs.writeFileSync(file, makePptx(LESSON));
  system.presentation.open(file);
  const doc = system.writer.add([{ runs: [{ text: "速度公式：", font: { name: "宋体", size: 12 } }] },
    { runs: [{ text: "第二段", font: { name: "宋体", size: 12 } }] }]);
  system.writer.selection = { doc, start: 5, end: 5 };
  for (const [program, app] of [[system.presentation, "powerpoint"], [system.writer, "word"]]) {
    const addin = await loadAddin({ base: service.base, program, webSocket: TRANSPORT === "ws" ? "real" : "silent" });
    t.after(() => addin.stop());
    addin.load();
    await waitFor(async () => (await service.status())[app]?.connected, { timeout: 10000 });
  }
  const pres = () => system.presentation.presentations.find((p) => p.fullName === file);
  return { service, standIn, system, doc, slide: () => pres().slides[0] };
}

async function postJson(service, route, body) {
  const response = await fetch(service.base + route, {
    method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body),
  });
  return { status: response.status, body: await response.json() };
}

async function postForm(service, route, fields) {
  const form = new FormData();
  for (const [k, v] of Object.entries(fields)) {
    if (Buffer.isBuffer(v)) form.append(k, new Blob([v]), "photo.jpg");
    else form.append(k, v);
  }
  const response = await fetch(service.base + route, { method: "POST", body: form });
  return { status: response.status, body: await response.json() };
}

const rectOf = (s) => ({ l: s.left, t: s.top, w: s.width, h: s.height });
const clash = (a, b) => a.l < b.l + b.w + GAP && b.l < a.l + a.w + GAP && a.t < b.t + b.h + GAP && b.t < a.t + a.h + GAP;
const isFormula = (s) => s.paragraphs.some((p) => p.runs.some((r) => r.omml));

// ---- the slide

test("eight formulas of different sizes land clear of each other and of the slide's shapes, on the slide", async (t) => {
  const { service, slide } = await startPhotoService(t);
  const before = slide().shapes.map((s) => ({ ...rectOf(s), name: s.name }));
  const latexes = ["x", "a^{2}+b^{2}=c^{2}", "\\frac{1}{2}mv^{2}", "E=mc^{2}",
    "\\sqrt{x^{2}+y^{2}}", "\\sum_{i=1}^{n} i=\\frac{n(n+1)}{2}", "F=ma", "\\int_{0}^{1} x\\,dx=\\frac{1}{2}"];
  const reply = await postJson(service, "/api/photo/insert", { target: "ppt", items: latexes.map((latex) => ({ latex, box: null })) });
  assert.equal(reply.status, 200, JSON.stringify(reply.body));
  assert.deepEqual([reply.body.target.kind, reply.body.layout, reply.body.count, reply.body.crowded, reply.body.size],
    ["ppt", "stack", 8, false, null]);

  const added = slide().shapes.slice(before.length);
  assert.equal(added.length, 8);
  assert.ok(added.every(isFormula), "every new shape is a native equation");
  assert.equal(new Set(added.map((s) => s.width)).size > 4, true, "the formulas differ in size");
  // The reply reads back what the slide holds, in the order of the formulas.
  assert.deepEqual(reply.body.shapes, added.map((s) => ({ id: s.id, l: s.left, t: s.top, w: s.width, h: s.height })));

  // The empty title placeholder and the background are no obstacles: the first formula starts at
  // the top-left margin. The placeholder with text and the text box are.
  assert.deepEqual([added[0].left, added[0].top], [48, 27]);
  const obstacles = before.filter((s) => s.name === "例题" || s.name === "说明");
  added.forEach((s, i) => {
    const r = rectOf(s);
    assert.ok(r.l >= 0 && r.t >= 0 && r.l + r.w <= W && r.t + r.h <= H, `formula ${i} is on the slide`);
    for (const o of obstacles) assert.ok(!clash(r, o), `formula ${i} clear of ${o.name}`);
    added.slice(0, i).forEach((other, j) => assert.ok(!clash(r, rectOf(other)), `formulas ${j} and ${i} apart`));
  });

  // Each formula is in the history under the photo action.
  const history = (await (await fetch(service.base + "/history?limit=20")).json()).items;
  assert.equal(history.filter((h) => h.action === "photo_insert_ppt").length, 8);
});

test("the photo layout keeps the formulas' places from the photo at a font size that matches them", async (t) => {
  const { service, slide } = await startPhotoService(t);
  const count = slide().shapes.length;
  // A 4:3 photo with three formulas far apart.
  const items = [
    { latex: "a+b", box: [0.1, 0.1, 0.3, 0.16] },
    { latex: "c=d", box: [0.6, 0.4, 0.8, 0.46] },
    { latex: "e^{2}", box: [0.2, 0.8, 0.35, 0.86] },
  ];
  const reply = await postJson(service, "/api/photo/insert", { target: "ppt", layout: "photo", photo_aspect: 4 / 3, items });
  assert.equal(reply.status, 200, JSON.stringify(reply.body));
  assert.equal(reply.body.layout, "photo");
  assert.equal(reply.body.crowded, false);
  const added = slide().shapes.slice(count);
  assert.equal(added.length, 3);
  // One scale for both directions: the photo's arrangement, stretched to its true proportions.
  const sx = (added[1].left - added[0].left) / ((0.6 - 0.1) * 4 / 3);
  const sy = (added[1].top - added[0].top) / (0.4 - 0.1);
  assert.ok(Math.abs(sx - sy) < 0.01, `scale ${sx} across, ${sy} down`);
  assert.ok(Math.abs((added[2].top - added[0].top) / (0.8 - 0.1) - sy) < 0.01);
  assert.ok(Math.abs((added[2].left - added[0].left) / ((0.2 - 0.1) * 4 / 3) - sx) < 0.01);
  // Every formula carries the size the reply names, and it is not the pasted one.
  const sizes = added.map((s) => s.paragraphs[0].runs.find((r) => r.omml).size);
  assert.deepEqual(sizes, [reply.body.size, reply.body.size, reply.body.size]);
  assert.ok(reply.body.size >= 14 && reply.body.size <= 54 && reply.body.size !== 18, `size ${reply.body.size}`);

  // A formula without a usable box: laid out one after another instead.
  const fallback = await postJson(service, "/api/photo/insert", {
    target: "ppt", layout: "photo", items: [{ latex: "x", box: [0.1, 0.1, 0.2, 0.2] }, { latex: "y" }],
  });
  assert.equal(fallback.status, 200, JSON.stringify(fallback.body));
  assert.deepEqual([fallback.body.layout, fallback.body.count], ["stack", 2]);
});

test("one request id sent twice inserts the batch once; a paste that fails ends the batch, those before it stay", async (t) => {
  const { service, system, slide } = await startPhotoService(t);
  const count = slide().shapes.length;
  const send = () => fetch(service.base + "/api/photo/insert", {
    method: "POST",
    headers: { "Content-Type": "application/json", "X-MWK-Request-Id": "photo-batch-1" },
    body: JSON.stringify({ items: [{ latex: "a" }, { latex: "b" }] }),
  }).then(async (r) => ({ replayed: r.headers.get("x-mwk-replayed"), body: await r.json() }));
  const first = await send();
  const again = await send();
  assert.equal(first.body.ok, true, JSON.stringify(first.body));
  assert.deepEqual(again.body, first.body);
  assert.ok(again.replayed, "the second reply is the replay");
  assert.equal(slide().shapes.length, count + 2, "inserted once");

  // The third paste of a batch fails: the reply says so and the two before it stay where they
  // were pasted, unplaced.
  const paste = system.presentation.paste.bind(system.presentation);
  let pastes = 0;
  system.presentation.paste = (target) => {
    if (++pastes === 3) throw new Error("View.Paste: the clipboard could not be read");
    return paste(target);
  };
  const failed = await postJson(service, "/api/photo/insert", { items: ["p", "q", "r", "s"].map((latex) => ({ latex })) });
  system.presentation.paste = paste;
  assert.deepEqual([failed.status, failed.body.code], [503, "com"], JSON.stringify(failed.body));
  const left = slide().shapes.slice(count + 2);
  assert.equal(left.length, 2);
  assert.deepEqual(left.map((s) => [s.left, s.top]), [[0, 0], [0, 0]]);
});

// ---- the writer
// ---- the writer

test("into the writer the formulas go one per line at the caret; empty ones are left out", async (t) => {
  const { service, system, doc, slide } = await startPhotoService(t);
  const shapes = slide().shapes.length;
  const reply = await postJson(service, "/api/photo/insert", {
    target: "word", layout: "photo", items: [{ latex: "", box: [0, 0, 1, 1] }, { latex: "x^{2}" }, { latex: " y " }],
  });
  assert.equal(reply.status, 200, JSON.stringify(reply.body));
  assert.deepEqual([reply.body.target.kind, reply.body.layout, reply.body.count], ["word", null, 2]);
  const paragraphs = doc.paragraphs.map((p) => p.runs);
  const equationsIn = (runs) => runs.filter((r) => r.omml).length;
  assert.equal(paragraphs.length, 3, system.writer.text(doc));
  assert.equal(equationsIn(paragraphs[0]), 1, "the first formula at the caret, after the text");
  assert.equal(paragraphs[0][0].text, "速度公式：");
  assert.equal(equationsIn(paragraphs[1]), 1, "the second on a line of its own");
  assert.equal(paragraphs[1].every((r) => r.omml), true);
  assert.equal(paragraphs[2].map((r) => r.text).join(""), "第二段");
  assert.equal(slide().shapes.length, shapes, "nothing went to the slide");
  const history = (await (await fetch(service.base + "/history?limit=5")).json()).items;
  assert.deepEqual(history.filter((h) => h.action === "photo_insert_word").map((h) => h.latex).sort(), ["x^{2}", "y"]);
});

// ---- recognition

test("a batch of boxes is recognised four at a time, answered in box order; a failing box fails alone", async (t) => {
  const widths = [100, 110, 120, 130, 140, 150, 160, 170];
  const answers = Object.fromEntries(widths.map((w) => [w, `x_{${w}}`]));
  answers[130] = "fail";
  answers[160] = "\\text{已知物体的质量}";
  const { service, standIn } = await startPhotoService(t, { answers, delayMs: 100, gather: 4 });
  // Two rows of four boxes on a 1000 × 500 photo, each box as many pixels wide as its answer says.
  const boxes = widths.map((w, i) => {
    const x0 = [0.02, 0.27, 0.52, 0.77][i % 4];
    const y0 = i < 4 ? 0.1 : 0.6;
    return [x0, y0, x0 + w / 1000, y0 + 0.2];
  });
  const reply = await postForm(service, "/api/photo/recognize", { image: photoPng(1000, 500), boxes: JSON.stringify(boxes) });
  assert.equal(reply.status, 200, JSON.stringify(reply.body));
  const items = reply.body.items;
  assert.equal(items.length, 8);
  widths.forEach((w, i) => {
    if (w === 130) return;
    assert.equal(items[i].ok, true, JSON.stringify(items[i]));
    assert.equal(items[i].latex, answers[w]);
    assert.equal(items[i].engine, "千问");
    assert.equal(items[i].error, "");
    assert.equal(items[i].text_like, w === 160, `text_like of box ${i}`);
  });
  assert.deepEqual([items[3].ok, items[3].latex, items[3].engine], [false, "", null]);
  assert.match(items[3].error, /识别/);
  assert.equal(standIn.mostAtOnce, 4, "the online engine is asked four at a time");
  assert.equal(standIn.seen.length, 8);

  // The engine is remembered: inserting a recognised formula names it in the history.
  await postJson(service, "/api/photo/insert", { target: "ppt", items: [{ latex: "x_{100}" }] });
  const history = (await (await fetch(service.base + "/history?limit=5")).json()).items;
  assert.equal(history.find((h) => h.latex === "x_{100}").engine, "千问");
});

test("41 boxes: the first 40 are recognised and the reply says so; an inverted box is put in order", async (t) => {
  const { service, standIn } = await startPhotoService(t, { answers: {} });
  const boxes = Array.from({ length: 41 }, (_, i) => [0.02 * (i % 40), 0.5, 0.02 * (i % 40) + 0.015, 0.6]);
  const reply = await postForm(service, "/api/photo/recognize", { image: photoPng(1000, 500), boxes: JSON.stringify(boxes) });
  assert.equal(reply.status, 200, JSON.stringify(reply.body));
  assert.equal(reply.body.items.length, 40);
  assert.match(reply.body.warning, /最多识别 40 个框/);
  assert.equal(standIn.seen.length, 40);

  const inverted = await postForm(service, "/api/photo/recognize", { image: photoPng(1000, 500), boxes: "[[0.8, 0.2, 0.1, 0.6]]" });
  assert.equal(inverted.status, 200, JSON.stringify(inverted.body));
  assert.equal(inverted.body.items.length, 1);
  assert.equal(standIn.seen.at(-1), 700, "the box from 0.1 to 0.8 of the width");
});

test("detection proposes one box per block of writing with the photo's size", async (t) => {
  const { service } = await startPhotoService(t);
  // A fraction-like block of two strokes close together, and a line further down.
  const photo = photoPng(800, 600, [[100, 100, 300, 110], [100, 116, 300, 126], [120, 360, 500, 372]]);
  const reply = await postForm(service, "/api/photo/detect", { image: photo });
  assert.equal(reply.status, 200, JSON.stringify(reply.body));
  assert.deepEqual([reply.body.w, reply.body.h], [800, 600]);
  assert.equal(reply.body.boxes.length, 2, JSON.stringify(reply.body.boxes));
  const [first, second] = reply.body.boxes;
  assert.ok(first[0] <= 100 / 800 && first[2] >= 300 / 800 && first[1] <= 100 / 600 && first[3] >= 126 / 600, JSON.stringify(first));
  assert.ok(second[1] > first[3], "top to bottom");
});

// ---- the photo as a picture

test("photo actions: a plain picture goes in as taken, a scan as a black-and-white PNG, the preview inserts nothing", async (t) => {
  const { service, slide } = await startPhotoService(t);
  const photo = photoPng(400, 300, [[50, 50, 350, 90]]);
  const count = slide().shapes.length;

  const plain = await postForm(service, "/api/mobile_action", { action: "ppt_picture", image: photo });
  assert.equal(plain.status, 200, JSON.stringify(plain.body));
  assert.deepEqual([plain.body.target.kind, plain.body.target.detail, plain.body.kind], ["ppt", "照片", "picture"]);
  let picture = slide().shapes.at(-1).picture;
  assert.deepEqual(picture.pixels, [400, 300]);

  const turned = await postForm(service, "/api/mobile_action", { action: "PPT_PICTURE?rot=90&scan=1", image: photo });
  assert.equal(turned.status, 200, JSON.stringify(turned.body));
  assert.equal(turned.body.target.detail, "扫描件");
  picture = slide().shapes.at(-1).picture;
  assert.deepEqual([picture.format, picture.pixels], ["png", [300, 400]]);
  assert.equal(slide().shapes.length, count + 2);

  const preview = await postForm(service, "/api/mobile_action", { action: "photo_scan_preview?crop=0.1,0.1,0.9,0.5", image: photo });
  assert.equal(preview.status, 200, JSON.stringify(preview.body));
  const png = Buffer.from(preview.body.preview.replace(/^data:image\/png;base64,/, ""), "base64");
  assert.deepEqual(pictureSize(png), { format: "png", w: 320, h: 120 });
  assert.equal(slide().shapes.length, count + 2, "the preview inserts nothing");
});

// ---- bad input

test("bad input gets a clear refusal and inserts nothing", async (t) => {
  const { service, system, doc, slide } = await startPhotoService(t);
  const shapes = slide().shapes.length;
  const text = system.writer.text(doc);
  const photo = photoPng(200, 100);
  const box = JSON.stringify([[0.1, 0.1, 0.5, 0.3]]);
  const cases = [
    ["detect: no photo", () => postForm(service, "/api/photo/detect", { boxes: "[]" }), 400, "no_image", "没有收到照片"],
    ["detect: corrupt JPEG", () => postForm(service, "/api/photo/detect", { image: CORRUPT_JPEG }), 400, "bad_image", "照片读不出来"],
    ["recognize: PNG bomb", () => postForm(service, "/api/photo/recognize", { image: pngBomb(), boxes: box }), 400, "bad_image"],
    ["recognize: zero boxes", () => postForm(service, "/api/photo/recognize", { image: photo, boxes: "[]" }), 400, "no_boxes", "照片上没有框"],
    ["recognize: no boxes field", () => postForm(service, "/api/photo/recognize", { image: photo }), 400, "no_boxes"],
    ["recognize: boxes not JSON", () => postForm(service, "/api/photo/recognize", { image: photo, boxes: "[[0.1," }), 400, "bad_boxes", "框的格式不对"],
    ["recognize: boxes outside the photo", () => postForm(service, "/api/photo/recognize",
      { image: photo, boxes: "[[1.2, 0.1, 1.5, 0.3], [-0.2, 0.1, 0.5, 0.3], [0.1, 0.2, 0.1, 0.6], [0.1, 0.2, 0.3]]" }), 400, "no_boxes"],
    ["action: unknown photo head", () => postForm(service, "/api/mobile_action", { action: "photo_rotate", image: photo }), 400, "bad_action"],
    ["action: bad rotation", () => postForm(service, "/api/mobile_action", { action: "ppt_picture?rot=45", image: photo }), 400, "bad_photo_params", "旋转角度不对"],
    ["action: no photo", () => postForm(service, "/api/mobile_action", { action: "ppt_picture" }), 400, "no_image"],
    ["action: corrupt JPEG", () => postForm(service, "/api/mobile_action", { action: "ppt_picture", image: CORRUPT_JPEG }), 400, "bad_image"],
    ["action: PNG bomb scanned", () => postForm(service, "/api/mobile_action", { action: "ppt_picture?scan=1", image: pngBomb() }), 400, "bad_image"],
    ["picture route: no photo", () => postForm(service, "/api/ppt/picture", { target: "{}" }), 400, "no_image"],
    ["insert: empty items", () => postJson(service, "/api/photo/insert", { items: [] }), 400, "empty_latex", "没有要插入的公式"],
    ["insert: only blank LaTeX", () => postJson(service, "/api/photo/insert", { items: [{ latex: "  " }, { latex: null }, 7] }), 400, "empty_latex"],
    ["insert: items not a list", () => postJson(service, "/api/photo/insert", { items: "x" }), 400, "empty_latex"],
    ["insert: bad LaTeX after a good one", () => postJson(service, "/api/photo/insert",
      { items: [{ latex: "x" }, { latex: "\\frac{1}{" + "2".repeat(60) }] }), 400, "bad_latex", "这个公式转换不了：\\frac{1}{" + "2".repeat(31)],
    ["insert: bad LaTeX into the writer", () => postJson(service, "/api/photo/insert", { target: "word", items: [{ latex: "x" }, { latex: "\\frac{" }] }), 400, "bad_latex"],
    ["insert: 41 formulas", () => postJson(service, "/api/photo/insert", { items: Array.from({ length: 41 }, () => ({ latex: "x" })) }), 400, "too_many"],
  ];
  for (const [name, send, status, code, error] of cases) {
    const reply = await send();
    assert.deepEqual([reply.status, reply.body.ok, reply.body.code], [status, false, code], `${name}: ${JSON.stringify(reply.body)}`);
    assert.ok(reply.body.hint, `${name} gives a hint`);
    if (error) assert.equal(reply.body.error, error, name);
  }
  assert.equal(slide().shapes.length, shapes, "nothing reached the slide");
  assert.equal(system.writer.text(doc), text, "nothing reached the writer");
});
