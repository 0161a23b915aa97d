// The slide routes end to end: the service, the real add-in and the simulated presentation.
"use strict";
const nodeTest = require("node:test");
const assert = require("node:assert/strict");
const { startLesson, call } = require("./lib/lesson");
const { shapeText } = require("./wps-sim/presentation");

function test(name, body) {
  return nodeTest(name, { timeout: 90000 }, body);
}

const W = 960;
const H = 540;
const at = (x, y) => ({ x: x / W, y: y / H });
const body = (slide) => slide.shapes.find((s) => s.name === "正文");
const equations = (shape) => shape.paragraphs.flatMap((p) => p.runs).filter((r) => r.omml);

test("state, picture, locate and insertion into the tapped line; the revision follows the slide", async (t) => {
  const { service, slide } = await startLesson(t);

  const image404 = await call(service, "GET", "/api/ppt/image");
  assert.equal(image404.status, 404);
  assert.equal(image404.body.code, "not_found");

  const state = await call(service, "GET", "/api/ppt/state");
  assert.equal(state.status, 200, state.text);
  assert.match(state.body.revision, /^[0-9a-f]{16}-1$/);
  assert.deepEqual([state.body.slide, state.body.count, state.body.w, state.body.h, state.body.name],
    [1, 2, W, H, "lesson.pptx"]);
  const png = Buffer.from(await (await fetch(service.base + "/api/ppt/image")).arrayBuffer());
  assert.equal(png.readUInt32BE(16), 1280);
  assert.equal(png.readUInt32BE(20), 720);

  // An unchanged slide answers 304 after the wait.
  const started = Date.now();
  const same = await call(service, "GET", `/api/ppt/state?revision=${state.body.revision}&wait=600`);
  assert.equal(same.status, 304);
  assert.ok(Date.now() - started >= 550, "waited for a change");

  // Taps: the second line, between 足 (128.2-146.2) and the space (146.2-155.2).
  const cases = [
    [at(150, 155), { kind: "text", index: 15, line: 2, preview: "斜边 c 满足| = a+b", font_size: 18 }],
    [at(40 + 7.2 + 2, 130), { kind: "text", index: 1, line: 1, preview: "|直角三角形中" }],
    // Right of a line that ends with a paragraph mark: before the mark.
    [at(430, 130), { kind: "text", index: 7, line: 1, preview: "直角三角形中|" }],
    // Below the last line: the last line.
    [at(50, 300), { kind: "text", line: 2, index: 8 }],
    [at(700, 350), { kind: "blank", preview: "图形上（会放一个独立公式框）" }],
    [at(900, 20), { kind: "blank", left: 900, top: 20, preview: "空白处" }],
    // Outside the slide: clamped to its edge.
    [{ x: 1.5, y: -2 }, { kind: "blank", left: 960, top: 0 }],
  ];
  for (const [point, expected] of cases) {
    const located = await call(service, "POST", "/api/ppt/locate", point);
    assert.equal(located.status, 200, located.text);
    for (const [k, v] of Object.entries(expected)) assert.deepEqual(located.body[k], v, `${JSON.stringify(point)} ${k}`);
  }
  assert.equal((await call(service, "POST", "/api/ppt/locate", { x: "left" })).body.code, "bad_input");

  const target = (await call(service, "POST", "/api/ppt/locate", at(150, 155))).body;
  const inserted = await call(service, "POST", "/api/ppt/insert", { latex: "x^{2}", target });
  assert.equal(inserted.status, 200, inserted.text);
  assert.deepEqual([inserted.body.kind, inserted.body.index, inserted.body.length, inserted.body.slide, inserted.body.latex],
    ["text", 15, 2, 1, "x^{2}"]);
  assert.equal(inserted.body.engine, null);
  assert.equal(shapeText(body(slide())), "直角三角形中\r斜边 c 满足x2 = a+b");
  assert.equal(equations(body(slide())).length, 1);
  assert.match(equations(body(slide()))[0].omml, /<m:sSup>/);

  const changed = await call(service, "GET", `/api/ppt/state?revision=${state.body.revision}&wait=2000`);
  assert.equal(changed.status, 200);
  assert.notEqual(changed.body.revision, state.body.revision);

  // The last formula: bigger, then taken back.
  const resized = await call(service, "POST", "/api/ppt/resize", { size: 300 });
  assert.deepEqual([resized.status, resized.body.size, resized.body.kind], [200, 200, "text"]);
  assert.equal(equations(body(slide()))[0].size, 200);
  const undone = await call(service, "POST", "/api/ppt/undo");
  assert.deepEqual([undone.status, undone.body.deleted], [200, "text"]);
  assert.equal(shapeText(body(slide())), "直角三角形中\r斜边 c 满足 = a+b");
  assert.equal((await call(service, "POST", "/api/ppt/undo")).body.code, "no_last");
});

test("a blank spot gets its own formula box; move, delete, page turns and stale revisions", async (t) => {
  const { service, slide, pres } = await startLesson(t);
  const state = (await call(service, "GET", "/api/ppt/state")).body;
  const target = (await call(service, "POST", "/api/ppt/locate", at(700, 120))).body;
  const inserted = await call(service, "POST", "/api/ppt/insert", { latex: "\\frac{a}{b}", target, size: 32 });
  assert.equal(inserted.status, 200, inserted.text);
  assert.deepEqual([inserted.body.kind, inserted.body.left, inserted.body.top, inserted.body.size], ["blank", 700, 120, 32]);
  const box = slide().shapes[slide().shapes.length - 1];
  assert.deepEqual([box.left, box.top, box.wordWrap, box.autoSize], [700, 120, false, 1]);
  assert.match(equations(box)[0].omml, /<m:f>/);
  assert.equal(slide().shapes.length, 4);
  assert.equal(pres().slides.length, 2, "no slide was made by a paste in the thumbnails");

  // The tablet's poll sees the new revision; a move sent with the older one changes nothing.
  assert.notEqual((await call(service, "GET", "/api/ppt/state")).body.revision, state.revision);
  const stale = await call(service, "POST", "/api/ppt/move", { ids: [inserted.body.shape], dx: 10, dy: 5, revision: state.revision });
  assert.deepEqual([stale.status, stale.body.code], [503, "stale"]);
  assert.deepEqual([box.left, box.top], [700, 120]);
  const fresh = (await call(service, "GET", "/api/ppt/state")).body;
  const moved = await call(service, "POST", "/api/ppt/move", { ids: [inserted.body.shape, 99999], dx: 10, dy: 5, revision: fresh.revision, slide: 1 });
  assert.deepEqual([moved.status, moved.body.moved], [200, 1]);
  assert.deepEqual([box.left, box.top], [710, 125]);

  const shapes = await call(service, "GET", "/api/ppt/shapes");
  assert.equal(shapes.body.shapes.length, 4);
  assert.deepEqual(shapes.body.shapes[1], { id: shapes.body.shapes[1].id, name: "正文", l: 40, t: 120, w: 400, h: 200, has_text: true, placeholder: false, text: "直角三角形中\r斜边 c 满足 = a+b" });

  const deleted = await call(service, "POST", "/api/ppt/delete", { ids: [inserted.body.shape] });
  assert.deepEqual([deleted.status, deleted.body.deleted], [200, 1]);
  assert.equal(slide().shapes.length, 3);
  assert.equal((await call(service, "POST", "/api/ppt/resize", {})).body.code, "no_last", "deleting the formula forgot it");

  const next = await call(service, "POST", "/api/ppt/goto", { delta: 1 });
  assert.deepEqual([next.status, next.body.slide], [200, 2]);
  assert.equal((await call(service, "GET", "/api/ppt/state")).body.slide, 2);
  assert.equal((await call(service, "POST", "/api/ppt/goto", { delta: 5 })).body.slide, 2);
  assert.equal((await call(service, "POST", "/api/ppt/goto", { delta: -9 })).body.slide, 1);

  // Insertion aimed at slide 2 while slide 1 is shown turns the page first.
  const onSecond = await call(service, "POST", "/api/ppt/insert", { latex: "y", target: { kind: "blank", slide: 2, left: 10, top: 10 } });
  assert.equal(onSecond.status, 200, onSecond.text);
  assert.equal(slide(2).shapes.length, 2);
  const gone = await call(service, "POST", "/api/ppt/insert", { latex: "y", target: { kind: "blank", slide: 7 } });
  assert.match(gone.body.error, /平板上点的那一页已不存在/);
  assert.equal(gone.body.code, "slide_gone");
});

test("bad input: each a clear reply and nothing changed in the presentation", async (t) => {
  const { service, slide, standIn, system } = await startLesson(t);
  const before = JSON.stringify(slide());
  const form = (fields, image = Buffer.from("not much")) => {
    const f = new FormData();
    if (image) f.append("image", new Blob([image], { type: "image/png" }), "pad.png");
    for (const [k, v] of Object.entries(fields)) f.append(k, v);
    return f;
  };
  const post = async (f) => {
    const r = await fetch(service.base + "/api/ppt/insert", { method: "POST", body: f });
    return { status: r.status, body: await r.json() };
  };
  const cases = [
    ["array target", () => post(form({ target: "[1]" })), 400, "bad_target"],
    ["unparsable target", () => post(form({ target: "{" })), 400, "bad_target"],
    ["empty image", () => post(form({}, Buffer.alloc(0))), 400, "no_image"],
    ["blank latex", () => call(service, "POST", "/api/ppt/insert", { latex: "   " }), 400, "empty_latex"],
    ["bad latex", () => call(service, "POST", "/api/ppt/insert", { latex: "\\frac{1}{", target: { kind: "blank" } }), 400, "bad_latex"],
    ["json target not an object", () => call(service, "POST", "/api/ppt/insert", { latex: "x", target: [1] }), 400, "bad_target"],
    ["gone shape", () => call(service, "POST", "/api/ppt/insert", { latex: "x", target: { kind: "text", shape: 4242, index: 1 } }), 409, "shape_gone"],
    ["move ids not a list", () => call(service, "POST", "/api/ppt/move", { ids: 3 }), 400, "bad_input"],
  ];
  for (const [name, run, status, code] of cases) {
    const reply = await run();
    assert.equal(reply.status, status, `${name}: ${JSON.stringify(reply.body)}`);
    assert.equal(reply.body.code, code, name);
    assert.equal(reply.body.ok, false);
    assert.ok(reply.body.error && reply.body.hint !== undefined, name);
  }
  const big = await fetch(service.base + "/api/ppt/insert", { method: "POST", body: form({}, Buffer.alloc(17 * 1024 * 1024)) });
  assert.equal(big.status, 413);
  assert.equal(JSON.stringify(slide()), before);
  assert.equal(standIn.requests.length, 0, "nothing reached recognition");

  // A handwritten formula recognised but not inserted.
  const onlyRecognised = await post(form({ insert: "0" }, require("fs").readFileSync(require("path").join(__dirname, "fixtures", "pad.png"))));
  assert.equal(onlyRecognised.status, 200, JSON.stringify(onlyRecognised.body));
  assert.deepEqual([onlyRecognised.body.latex, onlyRecognised.body.engine], ["x^{2}", "千问"]);
  assert.equal(JSON.stringify(slide()), before);

  // No presentation open: every slide route says so.
  system.presentation.close(system.presentation.presentations[0]);
  for (const [method, route, payload] of [["GET", "/api/ppt/state"], ["POST", "/api/ppt/locate", { x: 0.5, y: 0.5 }],
    ["POST", "/api/ppt/insert", { latex: "x" }], ["POST", "/api/ppt/goto", { delta: 1 }]]) {
    const reply = await call(service, method, route, payload);
    assert.equal(reply.status, 409, route);
    assert.equal(reply.body.code, "no_pres", route);
    assert.match(reply.body.error, /没有打开的演示文稿/, route);
  }
});

test("the state poll never queues behind office work: a busy worker answers the cached state", async (t) => {
  const { service, addin } = await startLesson(t);
  const first = (await call(service, "GET", "/api/ppt/state")).body;
  // Hold the office thread: the add-in's answers reach the service only after a delay.
  const proto = addin.context.WebSocket.prototype;
  const send = proto.send;
  proto.send = function (data) {
    setTimeout(() => send.call(this, data), 400);
  };
  const insertion = call(service, "POST", "/api/ppt/insert", { latex: "z", target: { kind: "blank" } });
  await new Promise((r) => setTimeout(r, 300));
  const started = Date.now();
  const busy = await call(service, "GET", "/api/ppt/state?wait=0");
  // Behind the insertion (several exchanges of 400 ms each) it would take seconds.
  assert.ok(Date.now() - started < 1000, `answered after ${Date.now() - started} ms, not at once`);
  assert.equal(busy.status, 200);
  assert.equal(busy.body.stale, true);
  assert.equal(busy.body.revision, first.revision);
  proto.send = send;
  assert.equal((await insertion).status, 200);
});

test("calls unverified in the real program fail into clear replies: an export or a paste that does nothing", async (t) => {
  const { service, system, slide } = await startLesson(t);
  // An export that fails, reports success without a picture, writes an empty file, or is not
  // there at all: each a clear reply, never an empty picture.
  const seen = {};
  for (const mode of ["throws", "nothing", "degraded", "missing"]) {
    system.modes = { Export: mode };
    const reply = await call(service, "GET", "/api/ppt/state");
    seen[mode] = [reply.status, reply.body.code];
    assert.ok(reply.body.error && reply.body.hint, mode);
  }
  system.modes = {};
  assert.deepEqual(seen, { throws: [503, "export"], nothing: [503, "export"], degraded: [503, "export"], missing: [409, "unsupported"] });
  assert.equal((await call(service, "GET", "/api/ppt/state")).status, 200);

  // A paste that lands nothing: the insertion gives up after its wait and changes nothing.
  const { View } = require("./wps-sim/presentation");
  const pasteOriginal = View.prototype.Paste;
  View.prototype.Paste = function () {};
  t.after(() => { View.prototype.Paste = pasteOriginal; });
  const before = JSON.stringify(slide());
  const target = (await call(service, "POST", "/api/ppt/locate", at(150, 155))).body;
  const text = await call(service, "POST", "/api/ppt/insert", { latex: "x", target });
  assert.deepEqual([text.status, text.body.code, text.body.latex], [503, "paste", "x"]);
  assert.match(text.body.error, /^已识别，但插入失败：公式粘贴后长度不符，已撤回/);
  const blank = await call(service, "POST", "/api/ppt/insert", { latex: "x", target: { kind: "blank" } });
  assert.deepEqual([blank.status, blank.body.code], [409, "paste"]);
  assert.equal(JSON.stringify(slide()), before);
  assert.equal(system.presentation.presentations.length, 1, "the equation packages were closed");
});

test("a paste that adds one blank after the formula is accepted; resize clamps and defaults", async (t) => {
  const { service, system, slide } = await startLesson(t);
  const { View } = require("./wps-sim/presentation");
  const pasteOriginal = View.prototype.Paste;
  const app = system.presentation.application;
  // Some program versions add a break after pasted text.
  View.prototype.Paste = function () {
    pasteOriginal.call(this);
    const sel = this._w.selection;
    if (sel) app.ActivePresentation.Slides.Item(1).Shapes.Item("正文").TextFrame.TextRange.Characters(sel.start + 1, 0).Text = " ";
  };
  t.after(() => { View.prototype.Paste = pasteOriginal; });
  const target = (await call(service, "POST", "/api/ppt/locate", at(150, 155))).body;
  const inserted = await call(service, "POST", "/api/ppt/insert", { latex: "x^{2}", target });
  assert.equal(inserted.status, 200, inserted.text);
  assert.equal(inserted.body.length, 2);
  assert.equal(shapeText(body(slide())), "直角三角形中\r斜边 c 满足x2  = a+b");
  View.prototype.Paste = pasteOriginal;

  for (const [sent, size] of [[{ size: 2 }, 8], [{}, 24], [{ size: "30" }, 30]]) {
    const reply = await call(service, "POST", "/api/ppt/resize", sent);
    assert.deepEqual([reply.status, reply.body.size], [200, size], JSON.stringify(sent));
    assert.equal(equations(body(slide()))[0].size, size);
  }
  // Text typed into the formula's place: the memory no longer matches and nothing is touched.
  app.ActivePresentation.Slides.Item(1).Shapes.Item("正文").TextFrame.TextRange.Characters(15, 2).Text = "yy";
  const changed = await call(service, "POST", "/api/ppt/undo");
  assert.deepEqual([changed.status, changed.body.code], [409, "changed"]);
  assert.equal(shapeText(body(slide())), "直角三角形中\r斜边 c 满足yy  = a+b");
});

test("while the add-in reports the slide, an unchanged slide's poll asks nothing; a change on the computer shows at once", async (t) => {
  const { service, addin, system } = await startLesson(t);
  const first = (await call(service, "GET", "/api/ppt/state")).body;
  // Spaced beyond the window in which polls share one check, within the export interval.
  const before = addin.batches.length;
  for (let i = 0; i < 3; i++) {
    await new Promise((r) => setTimeout(r, 150));
    assert.equal((await call(service, "GET", `/api/ppt/state?revision=${first.revision}`)).status, 304);
  }
  assert.deepEqual(addin.batches.slice(before).map((b) => b.ops.map((o) => o.name)), [], "no batch for an unchanged slide");

  // The teacher turns the page in WPS: the held poll answers with the new slide.
  const started = Date.now();
  const polled = call(service, "GET", `/api/ppt/state?revision=${first.revision}&wait=2000`);
  await new Promise((r) => setTimeout(r, 300));
  const turnedAt = Date.now();
  system.presentation.application.ActiveWindow.View.GotoSlide(2);
  const changed = await polled;
  assert.deepEqual([changed.status, changed.body.slide], [200, 2]);
  // Answered with the change, not at the end of the 2 s hold (how soon is the bench's business).
  assert.ok(Date.now() - turnedAt < 1000, `answered ${Date.now() - turnedAt} ms after the turn`);
  assert.ok(turnedAt - started >= 250, "the poll was held until the change");

  // Reports stop (the program is held by a dialog): polls ask the add-in again.
  const fetchOriginal = addin.context.fetch;
  addin.context.fetch = (url, ...rest) =>
    String(url).includes("/wpsbridge/event") ? Promise.reject(new Error("held")) : fetchOriginal(url, ...rest);
  await new Promise((r) => setTimeout(r, 1200));
  const asked = addin.batches.length;
  await call(service, "GET", `/api/ppt/state?revision=${changed.body.revision}`);
  assert.equal(addin.batches[asked]?.ops[0].name, "slideState", "the poll asked the add-in once reports stopped");
});

test("a photo goes where the tablet was tapped, saved in the file; a running show repaints it", async (t) => {
  const { service, slide, system, pres } = await startLesson(t);
  const fs = require("fs");
  const pad = fs.readFileSync(require("path").join(__dirname, "fixtures", "pad.png"));  // 64 × 32, grey
  const picture = async (image, target) => {
    const f = new FormData();
    if (image) f.append("image", new Blob([image], { type: "image/png" }), "photo.png");
    if (target !== undefined) f.append("target", target);
    const r = await fetch(service.base + "/api/ppt/picture", { method: "POST", body: f });
    return { status: r.status, body: await r.json() };
  };

  const before = JSON.stringify(slide());
  for (const [name, image, target, code] of [
    ["no file", null, "{}", "no_image"], ["empty file", Buffer.alloc(0), "{}", "no_image"],
    ["not a picture", Buffer.from("GIF89a not really"), "{}", "bad_image"], ["bad target", pad, "[1]", "bad_target"],
    ["unparsable target", pad, "{", "bad_target"]]) {
    const reply = await picture(image, target);
    assert.deepEqual([reply.status, reply.body.code], [400, code], name);
  }
  assert.equal(JSON.stringify(slide()), before);

  // Without a tap: centred, as large as 80% of the slide allows.
  const centred = await picture(pad);
  assert.equal(centred.status, 200, JSON.stringify(centred.body));
  assert.deepEqual(centred.body.target, { kind: "ppt", detail: "照片" });
  assert.deepEqual([centred.body.kind, centred.body.left, centred.body.top, centred.body.width, centred.body.height, centred.body.slide],
    ["picture", 96, 78, 768, 384, 1]);
  const shape = slide().shapes[slide().shapes.length - 1];
  assert.deepEqual([shape.id, shape.left, shape.top, shape.width, shape.height], [centred.body.shape, 96, 78, 768, 384]);
  assert.equal(shape.picture.linkedTo, null, "not linked to the temporary file");
  assert.ok(shape.picture.bytes > 0, "saved with the document");
  assert.deepEqual([shape.picture.format, shape.picture.pixels], ["png", [64, 32]], "a grey photo goes as PNG");
  assert.match(require("path").basename(shape.picture.source), /^photo_\d+\.png$/);
  assert.equal(fs.existsSync(shape.picture.source), false, "the temporary photo was deleted");

  // A picture is not a formula: A−/A+ refuse it, undo takes it back.
  const resized = await call(service, "POST", "/api/ppt/resize", { size: 30 });
  assert.deepEqual([resized.status, resized.body.code], [409, "not_formula"]);
  const undone = await call(service, "POST", "/api/ppt/undo");
  assert.deepEqual([undone.status, undone.body.deleted], [200, "picture"]);
  assert.equal(JSON.stringify(slide()), before);

  // Tapped near the corner: pulled back onto the slide. A colour picture goes as JPEG.
  assert.equal((await call(service, "GET", "/api/ppt/state")).status, 200);
  const colour = Buffer.from(await (await fetch(service.base + "/api/ppt/image")).arrayBuffer());
  const cornered = await picture(colour, JSON.stringify({ left: 900, top: 500 }));
  assert.equal(cornered.status, 200, JSON.stringify(cornered.body));
  assert.deepEqual([cornered.body.left, cornered.body.top, cornered.body.width, cornered.body.height], [192, 108, 768, 432]);
  assert.equal(slide().shapes[slide().shapes.length - 1].picture.format, "jpeg");

  // A running show on slide 2: the picture lands there and the show displays it.
  system.presentation.startShow(pres(), 2);
  const state = (await call(service, "GET", "/api/ppt/state")).body;
  assert.equal(state.slide, 2, "the tablet sees the show's slide");
  const shown = await picture(pad, JSON.stringify({ left: 10, top: 10 }));
  assert.deepEqual([shown.status, shown.body.slide, shown.body.meta], [200, 2, undefined]);
  assert.equal(slide(2).shapes.length, 2);
  assert.equal(system.presentation.show.slideIndex, 2);
  assert.ok(system.presentation.showIsCurrent(), "the show repainted the slide");

  // On slide 1 a show cannot be refreshed by going back: the teacher is told how.
  system.presentation.startShow(pres(), 1);
  const first = await picture(pad);
  assert.match(first.body.meta.note, /^第 1 页放映中不能自动刷新/);
  assert.equal(system.presentation.show.slideIndex, 1, "no page was turned");
  assert.equal(system.presentation.showIsCurrent(), false);
  // An animated slide is not stepped back either.
  slide(2).animations = 1;
  system.presentation.startShow(pres(), 2);
  assert.match((await picture(pad)).body.meta.note, /有动画/);
  assert.equal(system.presentation.show.slideIndex, 2);

  // Page turns follow the show.
  assert.deepEqual((await call(service, "POST", "/api/ppt/goto", { delta: -1 })).body.slide, 1);
  assert.equal(system.presentation.show.slideIndex, 1);
});
