// The writer document on the tablet, end to end: the service, the real add-in and the simulated
// writer holding a two-page worksheet. The model the tablet lays out, taps that place a formula
// at a character of a question, replace and undo of that formula, outdated taps, and the view
// followed both ways.
"use strict";
const nodeTest = require("node:test");
const assert = require("node:assert/strict");
const path = require("path");
const { startService } = require("./lib/service");
const { loadAddin, waitFor } = require("./lib/addin-host");
const { createSystem } = require("./wps-sim");

const WORKSHEET = path.join(__dirname, "../../docview/tests/fixtures/worksheet.docx");
const TRANSPORT = process.env.MWK_TRANSPORT || "poll";
if (!["poll", "ws"].includes(TRANSPORT)) throw new Error("MWK_TRANSPORT must be poll or ws, not " + TRANSPORT);

function test(name, body) {
  return nodeTest(`${name} (${TRANSPORT})`, { timeout: 90000 }, async (t) => {
    await body(t);
    t.finished = true;
  });
}

// The service with the worksheet open in the simulated writer and the add-in connected.
async function setUp(t) {
  const service = await startService();
  t.after(() => {
    if (!t.finished) process.stderr.write(service.log ? service.log() : "");
    return service.stop();
  });
  const system = createSystem();
  system.writer.open(WORKSHEET);
  const addin = await loadAddin({ base: service.base, program: system.writer, webSocket: TRANSPORT === "ws" ? "real" : "silent" });
  t.after(() => addin.stop());
  addin.load();
  await waitFor(async () => (await service.status()).word?.connected);
  const writer = system.writer;
  const doc = writer.documents[0];
  const word = writer.application;
  return { service, system, writer, doc, word, win: writer.windows[0], addin };
}

async function get(service, route) {
  const response = await fetch(service.base + route);
  const text = await response.text();
  return { status: response.status, headers: response.headers, body: text ? safeJson(text) : null, raw: text };
}

function safeJson(text) {
  try {
    return JSON.parse(text);
  } catch {
    return text;
  }
}

async function post(service, route, body) {
  const response = await fetch(service.base + route, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(body),
  });
  return { status: response.status, body: await response.json() };
}

// Every paragraph record of the model in order (tables' cells included).
function paragraphsOf(model) {
  const out = [];
  for (const block of model.blocks) {
    if (block.t === "table") for (const row of block.rows) for (const cell of row.cells) out.push(...cell.paras);
    else out.push(block);
  }
  return out;
}

const textOf = (para) => (para.items || []).filter((i) => i.t === "text").map((i) => i.s).join("");
const question = (model, n) => paragraphsOf(model).find((p) => p.items && p.items[0] && p.items[0].auto && p.items[0].s.trim() === `${n}.`);

// The host paragraph (1-based) of the first text line from the top of the simulated view.
function viewTopParagraph(writer, win) {
  for (let y = 0; y < win.height; y += 3) {
    const at = writer.hit(win, 300, y);
    if (at !== null) return writer.paragraphAt(win.document, at) + 1;
  }
  throw new Error("no text in the view");
}

// The main document part of the writer's flat OPC text.
function documentXml(doc) {
  const m = /<pkg:part pkg:name="\/word\/document.xml"[^>]*><pkg:xmlData>([\s\S]*?)<\/pkg:xmlData>/.exec(doc.WordOpenXML);
  assert.ok(m, "a main document part");
  return m[1];
}

test("the model shows the numbered questions, the table, the equation and the picture; an unchanged poll answers 304", async (t) => {
  const { service, word, addin } = await setUp(t);
  const first = await get(service, "/api/doc/model");
  assert.equal(first.status, 200, first.raw);
  const model = first.body;
  assert.equal(model.ok, true);
  assert.equal(model.cached, false);
  assert.match(model.revision, /^[0-9a-f]{32}$/);
  assert.equal(model.doc_name, "worksheet.docx");
  assert.equal(model.aligned, true);
  for (let n = 1; n <= 7; n++) assert.ok(question(model, n), `question ${n} carries its number`);
  assert.match(textOf(question(model, 3)), /^3\. 已知直角三角形/);
  const table = model.blocks.find((b) => b.t === "table");
  assert.deepEqual(table.rows.map((r) => r.cells.map((c) => textOf(c.paras[0]))), [["测验", "第一次", "第二次"], ["平均分", "78", "85"]]);
  const math = paragraphsOf(model).flatMap((p) => p.items || []).filter((i) => i.t === "math");
  assert.equal(math.length, 1);
  assert.match(math[0].latex, /x\^\{?2\}?\s*-\s*5\s*x\s*\+\s*6\s*=\s*0/);
  assert.deepEqual(model.header.map(textOf), ["七年级数学 · 第三单元 课堂练习"]);
  assert.deepEqual(model.footer.map(textOf), ["数学组编印 · 做完请交给课代表"]);
  // Host positions and the layout: the second page starts with a page-break rule.
  const q3 = question(model, 3);
  const range = word.ActiveDocument.Paragraphs.Item(q3.ci).Range;
  assert.deepEqual([q3.start, q3.end], [range.Start, range.End]);
  const broken = model.blocks.filter((b) => b.page_break);
  assert.deepEqual(broken.map((b) => b.page_break), [2]);
  assert.equal(broken[0].start, word.ActiveDocument.GoTo(1, 1, 2).Start);
  assert.ok(model.blocks.filter((b) => b.t === "para").every((b) => typeof b.wy === "number"));
  assert.equal(first.headers.get("x-caret"), "1,0,0", "the caret at the start of the title");
  // The picture, byte for byte, with a day's cache lifetime; an unknown key is 404.
  const picture = paragraphsOf(model).flatMap((p) => p.items || []).find((i) => i.t === "img" || i.key);
  assert.ok(picture, "a picture item");
  const image = await fetch(`${service.base}/api/doc/image/${picture.key}`);
  assert.equal(image.status, 200);
  assert.equal(image.headers.get("content-type"), "image/png");
  assert.equal(image.headers.get("cache-control"), "public, max-age=86400");
  const bytes = Buffer.from(await image.arrayBuffer());
  assert.deepEqual(bytes, require("fs").readFileSync(path.join(__dirname, "../../docview/tests/fixtures/sources/worksheet/word/media/image1.png")));
  const missing = await get(service, "/api/doc/image/m0000000000000000");
  assert.equal(missing.status, 404);
  assert.equal(missing.body.code, "not_found");
  // Unchanged: 304 with the caret; the view when asked.
  const again = await get(service, `/api/doc/model?revision=${model.revision}&vseq=0`);
  assert.equal(again.status, 304);
  assert.equal(again.headers.get("x-caret"), "1,0,0");
  assert.match(again.headers.get("x-view"), /^\d+,\d+,\d+,\d+,\d\.\d{3},(pc|tablet),ok$/);
  // An unchanged poll is one exchange with the add-in (the full-text check every 0.6 s aside).
  const exchangesOfPoll = async () => {
    const before = addin.batches.length;
    const reply = await get(service, `/api/doc/model?revision=${model.revision}`);
    assert.equal(reply.status, 304);
    assert.equal(reply.headers.get("x-caret"), "1,0,0");
    return addin.batches.slice(before).map((b) => b.ops.map((o) => o.name).join("+")).filter((names) => names !== "Content" && names !== "Text");
  };
  assert.deepEqual(await exchangesOfPoll(), ["frontDocGate"]);
  // An add-in page loaded before that batch function existed (WPS keeps it until it restarts) is
  // still answered, member by member.
  delete addin.context.MathwickFunctions.frontDocGate;
  assert.deepEqual(await exchangesOfPoll(), ["frontDocGate", "ActiveWindow", "Document", "Name", "docGate"]);
});

test("a tap after a character of question 3 and a typed formula put the equation there; replace swaps it; undo leaves the document byte-identical", async (t) => {
  const { service, writer, doc, word } = await setUp(t);
  const model = (await get(service, "/api/doc/model")).body;
  const q3 = question(model, 3);
  const before = word.ActiveDocument.WordOpenXML;
  // After "已知直角三角形的两条直角边" (13 characters; the number label is not text of the host).
  const located = await post(service, "/api/doc/locate", { para: q3.pi, index: 13, skip: 0, revision: model.revision });
  assert.equal(located.status, 200, JSON.stringify(located.body));
  assert.equal(located.body.start, q3.start + 13);
  assert.equal(located.body.preview, "已知直角三角形的两条直角边分别为 3 和 4，求斜边的长。");
  assert.equal(writer.selection.start, q3.start + 13);
  assert.ok(doc.bookmarks.has("_MWK_Anchor"));

  const inserted = await post(service, "/api/mirror/insert", { latex: "\\sqrt{a^2+b^2}", para: q3.pi, index: 13, skip: 0, revision: model.revision });
  assert.equal(inserted.status, 200, JSON.stringify(inserted.body));
  assert.equal(inserted.body.is_native, true);
  assert.equal(inserted.body.target.kind, "word");
  assert.deepEqual(inserted.body.caret, { para: q3.pi, index: 13, skip: 1 }, "the caret right after the new equation");
  assert.ok(!doc.bookmarks.has("_MWK_Anchor"), "the anchor is gone after the insertion");
  const rebuilt = await get(service, "/api/doc/model");
  assert.equal(rebuilt.headers.get("x-caret"), `${q3.pi},13,1`, "the next model puts the computer's caret behind the new equation");
  let xmlText = documentXml(word.ActiveDocument);
  assert.match(xmlText, /已知直角三角形的两条直角边<\/w:t><\/w:r><m:oMath[^>]*>.*?<m:rad>.*?<\/m:oMath><w:r><w:t xml:space="preserve">分别为 3 和 4/);

  const replaced = await post(service, "/api/mirror/replace", { latex: "c^2" });
  assert.equal(replaced.status, 200, JSON.stringify(replaced.body));
  xmlText = documentXml(word.ActiveDocument);
  assert.doesNotMatch(xmlText, /<m:rad>/);
  assert.match(xmlText, /两条直角边<\/w:t><\/w:r><m:oMath[^>]*><m:sSup>.*?<\/m:oMath><w:r><w:t xml:space="preserve">分别为/);
  assert.equal(word.ActiveDocument.OMaths.Count, 2);

  const undone = await post(service, "/api/mirror/undo", {});
  assert.equal(undone.status, 200);
  assert.deepEqual(undone.body, { ok: true, deleted: 1 });
  assert.equal(word.ActiveDocument.WordOpenXML, before, "the document is as it was, byte for byte");
  const again = await post(service, "/api/mirror/undo", {});
  assert.equal(again.body.ok, false);
  assert.equal(again.body.code, "no_last");
  assert.equal(word.ActiveDocument.WordOpenXML, before);
});

test("an outdated revision is refused with stale and changes nothing; an edit on the computer gives a new revision within one poll", async (t) => {
  const { service, writer, doc, word } = await setUp(t);
  const model = (await get(service, "/api/doc/model")).body;
  const q3 = question(model, 3);
  // The teacher types on the computer: the next poll sees it.
  word.Selection.SetRange(q3.start, q3.start);
  word.Selection.TypeText("（5分）");
  const next = await get(service, `/api/doc/model?revision=${model.revision}&wait=2000`);
  assert.equal(next.status, 200);
  assert.notEqual(next.body.revision, model.revision);
  assert.match(textOf(question(next.body, 3)), /^3\. （5分）已知/);
  // A same-length replacement is seen too (after the digest interval).
  const replacedAt = q3.start;
  word.ActiveDocument.Range(replacedAt, replacedAt + 1).Text = "〔";
  const seen = await get(service, `/api/doc/model?revision=${next.body.revision}&wait=2000`);
  assert.equal(seen.status, 200, "a one-character replacement is noticed");
  // A tap with the first revision is refused and moves nothing.
  const xmlBefore = word.ActiveDocument.WordOpenXML;
  const selection = { ...writer.selection };
  for (const route of ["/api/doc/locate", "/api/doc/backspace"]) {
    const stale = await post(service, route, { para: q3.pi, index: 2, revision: model.revision });
    assert.equal(stale.status, 503, route);
    assert.equal(stale.body.code, "stale");
    assert.equal(stale.body.error, "文档刚变过，平板还没同步");
  }
  const staleInsert = await post(service, "/api/mirror/insert", { latex: "x", para: q3.pi, index: 2, revision: model.revision });
  assert.equal(staleInsert.status, 503);
  assert.equal(staleInsert.body.code, "stale");
  assert.equal(word.ActiveDocument.WordOpenXML, xmlBefore);
  assert.deepEqual(writer.selection, selection);
  assert.ok(!doc.bookmarks.has("_MWK_Anchor"));
  // The current revision works.
  const current = await post(service, "/api/doc/locate", { para: q3.pi, index: 2, revision: seen.body.revision });
  assert.equal(current.status, 200, JSON.stringify(current.body));
});

test("scrolling on the computer moves the tablet's view; scrolling the tablet moves the computer's view and never its selection", async (t) => {
  const { service, writer, win, word } = await setUp(t);
  const model = (await get(service, "/api/doc/model?vseq=0")).body;
  const view0 = model.view;
  assert.equal(view0.state, "ok");
  // The top probe's ladder reaches below the page's top margin: the title or the lines under it.
  assert.ok(view0.para >= 1 && view0.para <= 3, `view at paragraph ${view0.para}`);
  // The teacher scrolls on the computer.
  win.scrollTop = 0;
  word.ActiveWindow.SmallScroll(20);
  const moved = await get(service, `/api/doc/model?revision=${model.revision}&vseq=${view0.seq}&wait=2000`);
  assert.equal(moved.status, 304, "same content, new view");
  const [seq, para, , , , src, state] = moved.headers.get("x-view").split(",");
  assert.ok(Number(seq) > view0.seq);
  assert.ok(Number(para) > view0.para);
  assert.equal(src, "pc");
  assert.equal(state, "ok");
  // The tablet scrolls to question 6 (on page 2): only the view moves.
  const q6 = question(model, 6);
  word.Selection.SetRange(5, 5);
  const selection = { ...writer.selection };
  const xmlBefore = word.ActiveDocument.WordOpenXML;
  const frames = [];
  for (const seqNo of [1, 2]) frames.push(await post(service, "/api/doc/scroll", { para: q6.pi, index: 0, skip: 0, frac: 0, seq: seqNo, revision: model.revision }));
  for (const frame of frames) assert.equal(frame.body.applied, true, JSON.stringify(frame.body));
  assert.equal(viewTopParagraph(writer, win), q6.ci, "question 6 at the top of the computer's view");
  assert.deepEqual(writer.selection, selection);
  assert.equal(word.ActiveDocument.WordOpenXML, xmlBefore);
  const late = await post(service, "/api/doc/scroll", { para: 1, seq: 2, revision: model.revision });
  assert.deepEqual([late.body.applied, late.body.reason], [false, "old_seq"]);
  // The tablet's own scroll is not reported back as a move of the computer.
  const echo = await get(service, `/api/doc/model?revision=${model.revision}&vseq=${seq}`);
  const echoed = echo.headers.get("x-view").split(",");
  assert.equal(echoed[0], seq);
  assert.equal(echoed[5], "tablet");
});

test("bad input: wait clamped or ignored, parameters that are not numbers, an empty formula", async (t) => {
  const { service } = await setUp(t);
  const model = (await get(service, "/api/doc/model")).body;
  let started = Date.now();
  const long = await get(service, `/api/doc/model?revision=${model.revision}&wait=99999`);
  const waited = Date.now() - started;
  assert.equal(long.status, 304);
  assert.ok(waited >= 1900 && waited < 4000, `waited ${waited} ms`);
  started = Date.now();
  const none = await get(service, `/api/doc/model?revision=${model.revision}&wait=abc`);
  assert.equal(none.status, 304);
  assert.ok(Date.now() - started < 1000);
  const scroll = await post(service, "/api/doc/scroll", { para: "x", seq: 1 });
  assert.deepEqual([scroll.status, scroll.body.ok, scroll.body.applied, scroll.body.reason], [200, true, false, "bad_input"]);
  const locate = await post(service, "/api/doc/locate", { para: "x" });
  assert.equal(locate.status, 400);
  assert.equal(locate.body.code, "bad_input");
  const empty = await post(service, "/api/mirror/insert", { latex: "  " });
  assert.deepEqual([empty.status, empty.body.code], [400, "empty_latex"]);
  const gone = await post(service, "/api/doc/locate", { para: 999, index: 0 });
  assert.deepEqual([gone.status, gone.body.code], [503, "stale"]);
  assert.match(gone.body.error, /^第 999 段不存在/);
});

test("without a working ScrollIntoView the tablet's scroll still lands, by whole lines measured at run time", async (t) => {
  const { service, system, writer, win, word } = await setUp(t);
  const model = (await get(service, "/api/doc/model?vseq=0")).body;
  let seq = 0;
  for (const mode of ["nothing", "throws"]) {
    system.modes = { ScrollIntoView: mode };
    win.scrollTop = 0;
    const q6 = question(model, 6);
    // The tablet sends a frame every 90 ms while the teacher drags: the first ones teach the
    // servo how many characters a line holds here (blank answer lines hold one).
    let frame;
    for (let k = 0; k < 4; k++) {
      frame = await post(service, "/api/doc/scroll", { para: q6.pi, index: 0, seq: ++seq, revision: model.revision });
      assert.equal(frame.body.applied, true, JSON.stringify(frame.body));
      assert.ok(["servo", "percent"].includes(frame.body.how), `${mode}: ${frame.body.how}`);
    }
    assert.equal(frame.body.how, "servo", mode);
    // The servo stops within one and a half measured lines of the target: here a few blank lines.
    const topPara = viewTopParagraph(writer, win);
    const top = writer.spans(win.document)[topPara - 1].start;
    assert.ok(Math.abs(top - q6.start) <= 60, `${mode}: paragraph ${topPara} (at ${top}) at the top, question 6 is ${q6.ci} (at ${q6.start})`);
  }
  assert.equal(word.Selection.Start, 0, "the selection never moved");
});

test("a tap on the mirrored window places the anchor at the line under it; a point that hits no text is refused clearly", async (t) => {
  const { service, system, writer, doc, word } = await setUp(t);
  const located = await post(service, "/api/mirror/locate", { nx: 0.375, ny: 0.13 });
  assert.equal(located.status, 200, JSON.stringify(located.body));
  const expected = writer.hit(writer.windows[0], 300, 78);
  assert.equal(located.body.start, expected);
  assert.equal(located.body.preview, "七年级数学练习卷");
  assert.equal(writer.selection.start, expected);
  assert.ok(doc.bookmarks.has("_MWK_Anchor"));
  const margin = await post(service, "/api/mirror/locate", { nx: 0.01, ny: 0.5 });
  assert.deepEqual([margin.status, margin.body.error], [400, "这个位置无法定位（可能点在了工具栏或页面外）"]);
  const inserted = await post(service, "/api/mirror/insert", { latex: "E=mc^2" });
  assert.equal(inserted.status, 200, JSON.stringify(inserted.body));
  assert.equal(inserted.body.used_anchor, true);
  assert.equal(word.ActiveDocument.OMaths.Item(1).Range.Start, expected, "the formula went to the tapped line");
  const bad = await post(service, "/api/mirror/locate", { nx: "left" });
  assert.equal(bad.status, 400);
});

test("a replacement WPS does not build up, or refuses, gives the old formula back", async (t) => {
  const { service, system, word } = await setUp(t);
  const model = (await get(service, "/api/doc/model")).body;
  const q3 = question(model, 3);
  const inserted = await post(service, "/api/mirror/insert", { latex: "\\sqrt{a^2+b^2}", para: q3.pi, index: 13, skip: 0, revision: model.revision });
  assert.equal(inserted.status, 200, JSON.stringify(inserted.body));
  const withFormula = word.ActiveDocument.WordOpenXML;
  for (const [modes, code] of [[{ BuildUp: "nothing" }, "build_up_ignored"], [{ InsertXML: "nothing" }, "insert_ignored"], [{ BuildUp: "throws" }, "com"]]) {
    system.modes = modes;
    const replaced = await post(service, "/api/mirror/replace", { latex: "\\frac{c}{2}" });
    system.modes = {};
    assert.equal(replaced.body.code, code, JSON.stringify(replaced.body));
    assert.equal(word.ActiveDocument.WordOpenXML, withFormula, `${code}: the old formula is back, the document as it was`);
  }
});

test("a mirror tap over the modes of RangeFromPoint and GetPoint: the tapped line, or a distinct error that moves nothing", async (t) => {
  const { service, system, writer, doc } = await setUp(t);
  const win = writer.windows[0];
  // Half-way down the view: a line well below the document's start.
  const tap = { nx: 0.375, ny: 0.5 };
  const expected = writer.hit(win, 300, 300);
  assert.ok(expected > 0, "the tap hits text below the first line");
  const cases = [
    // [modes, expected status and code (null: placed at the tapped line)]
    [{}, null],
    [{ RangeFromPoint: "throws" }, [400, "bad_input"]],
    [{ RangeFromPoint: "nothing" }, [400, "no_position"]],
    [{ RangeFromPoint: "missing" }, [409, "unsupported"]],
    // Always the document's start: GetPoint shows it far from the tap.
    [{ RangeFromPoint: "degraded" }, [409, "locate_mismatch"]],
    // Without GetPoint the answer cannot be checked and is taken as it is.
    [{ GetPoint: "missing" }, null],
  ];
  const before = writer.text(doc);
  for (const [modes, failure] of cases) {
    const label = JSON.stringify(modes);
    writer.selection = { doc, start: 3, end: 3 };
    doc.bookmarks.delete("_MWK_Anchor");
    system.modes = modes;
    const reply = await post(service, "/api/mirror/locate", tap);
    system.modes = {};
    if (failure === null) {
      assert.equal(reply.status, 200, `${label}: ${JSON.stringify(reply.body)}`);
      assert.equal(reply.body.start, expected, label);
      assert.equal(writer.selection.start, expected, label);
      assert.deepEqual(doc.bookmarks.get("_MWK_Anchor"), { start: expected, end: expected }, label);
    } else {
      assert.deepEqual([reply.status, reply.body.code], failure, `${label}: ${JSON.stringify(reply.body)}`);
      assert.ok(reply.body.error && reply.body.hint, `${label}: a message and a next step`);
      assert.ok(!doc.bookmarks.has("_MWK_Anchor"), `${label}: no anchor placed`);
      assert.deepEqual([writer.selection.start, writer.selection.end], [3, 3], `${label}: the caret did not move`);
    }
    assert.equal(writer.text(doc), before, `${label}: nothing inserted`);
  }
});

test("backspace deletes the equation right before the point whole, a character otherwise, nothing at a paragraph start; typing keeps both revisions of one change valid", async (t) => {
  const { service, word } = await setUp(t);
  let model = (await get(service, "/api/doc/model")).body;
  const q2 = question(model, 2);
  // "解方程 " then the equation: index 4 skip 1 is right after it.
  const equation = word.ActiveDocument.OMaths.Item(1).Range;
  const after = await post(service, "/api/doc/backspace", { para: q2.pi, index: 4, skip: 1, revision: model.revision });
  assert.equal(after.status, 200, JSON.stringify(after.body));
  assert.equal(after.body.deleted, "object");
  assert.equal(word.ActiveDocument.OMaths.Count, 0);
  assert.equal(word.Selection.Start, equation.Start);
  model = (await get(service, `/api/doc/model?revision=${model.revision}&wait=2000`)).body;
  const char = await post(service, "/api/doc/backspace", { para: q2.pi, index: 4, revision: model.revision });
  assert.deepEqual([char.body.deleted, char.body.caret], ["char", { para: q2.pi, index: 3, skip: 0 }]);
  assert.match(word.ActiveDocument.Paragraphs.Item(q2.ci).Range.Text, /^解方程，并写出/);
  const start = await post(service, "/api/doc/backspace", { para: q2.pi, index: 0, revision: model.revision });
  assert.equal(start.body.deleted, "none");
  assert.equal(word.ActiveDocument.Paragraphs.Count, 69, "paragraphs are never joined");

  // The teacher types one character: the first poll reuses the positions, the next refreshes
  // them; a tap carrying either revision is accepted.
  const base = (await get(service, "/api/doc/model?force=1")).body;
  word.Selection.SetRange(base.blocks[0].start + 1, base.blocks[0].start + 1);
  word.Selection.TypeText("字");
  const first = await get(service, `/api/doc/model?revision=${base.revision}&wait=2000`);
  assert.equal(first.status, 200);
  const second = await get(service, `/api/doc/model?revision=${first.body.revision}&wait=2000`);
  assert.equal(second.status, 200, "the quiet poll after a reuse refreshes the positions");
  assert.notEqual(second.body.revision, first.body.revision);
  for (const revision of [first.body.revision, second.body.revision]) {
    const tap = await post(service, "/api/doc/locate", { para: 1, index: 1, revision });
    assert.equal(tap.status, 200, JSON.stringify(tap.body));
  }
  const old = await post(service, "/api/doc/locate", { para: 1, index: 1, revision: base.revision });
  assert.equal(old.body.code, "stale");
});

test("a formula tapped in right after an existing equation gets a blank before it; undo takes both back", async (t) => {
  const { service, word } = await setUp(t);
  const model = (await get(service, "/api/doc/model")).body;
  const q2 = question(model, 2);
  const before = word.ActiveDocument.WordOpenXML;
  const existing = word.ActiveDocument.OMaths.Item(1).Range;
  const inserted = await post(service, "/api/mirror/insert", { latex: "x_1=2", para: q2.pi, index: 4, skip: 1, revision: model.revision });
  assert.equal(inserted.status, 200, JSON.stringify(inserted.body));
  assert.equal(word.ActiveDocument.OMaths.Count, 2);
  assert.equal(word.ActiveDocument.Range(existing.End, existing.End + 1).Text, " ", "a blank keeps the two equations apart");
  assert.equal(word.ActiveDocument.OMaths.Item(2).Range.Start, existing.End + 1);
  // The teacher types before it: undo still finds it by its text and length.
  word.Selection.SetRange(q2.start, q2.start);
  word.Selection.TypeText("（8分）");
  const typed = word.ActiveDocument.WordOpenXML;
  const undone = await post(service, "/api/mirror/undo", {});
  assert.deepEqual(undone.body, { ok: true, deleted: 1 });
  word.ActiveDocument.Range(q2.start, q2.start + 4).Delete();
  assert.notEqual(typed, before);
  assert.equal(word.ActiveDocument.WordOpenXML, before, "the formula and its blank are gone; the rest is as it was");
});

test("a document WPS cannot write out, or writes out without its equations, gives a clear reply, never a wrong model", async (t) => {
  const { service, system, word } = await setUp(t);
  const first = (await get(service, "/api/doc/model")).body;
  const expected = { throws: [503, "com"], nothing: [409, "bad_xml"], degraded: [409, "bad_xml"], missing: [409, "unsupported"] };
  for (const [mode, [status, code]] of Object.entries(expected)) {
    system.modes = { WordOpenXML: mode };
    // An edit on the computer makes the next poll build the model again.
    word.Selection.SetRange(0, 0);
    word.Selection.TypeText("甲");
    const reply = await get(service, "/api/doc/model?wait=0");
    assert.deepEqual([reply.status, reply.body.code], [status, code], `${mode}: ${JSON.stringify(reply.body)}`);
    assert.ok(reply.body.error && reply.body.hint, mode);
  }
  system.modes = {};
  const back = await get(service, "/api/doc/model?wait=0");
  assert.equal(back.status, 200);
  assert.notEqual(back.body.revision, first.revision);
  const math = paragraphsOf(back.body).flatMap((p) => p.items || []).filter((i) => i.t === "math");
  assert.match(math[0].latex, /x\^\{?2\}?\s*-\s*5\s*x/, "the equation is back as LaTeX");
});
