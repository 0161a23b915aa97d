// A formula's whole path: typed or recognised LaTeX becomes a native equation in the presentation
// or at the writer's caret, through the real service, the real add-in and the simulated WPS.
"use strict";
const nodeTest = require("node:test");
const assert = require("node:assert/strict");
const fs = require("fs");
const http = require("http");
const path = require("path");
const { execFileSync } = require("child_process");
const { startService, builtProgram } = require("./lib/service");
const { loadAddin, waitFor } = require("./lib/addin-host");
const { createSystem, makePptx } = require("./wps-sim");
const xml = require("./wps-sim/xml");
const { greyPng } = require("./lib/png");

// The equations of a simulated writer document with their character spans.
function writerEquations(doc) {
  const found = [];
  let at = 0;
  for (const p of doc.paragraphs) {
    for (const run of p.runs) {
      if (run.omml) {
        const font = run.font || {};
        found.push({ start: at, end: at + run.text.length, omml: run.omml, builtUp: !run.linear, fontName: font.name, fontSize: font.size });
      }
      at += run.text.length;
    }
    at += 1;
  }
  return found;
}

// ---- helpers

// The add-in's transport for this run: "poll" (the WebSocket never opens, as on WPS for Linux;
// the default) or "ws". The test command runs the file once for each.
const TRANSPORT = process.env.MWK_TRANSPORT || "poll";
if (!["poll", "ws"].includes(TRANSPORT)) throw new Error("MWK_TRANSPORT must be poll or ws, not " + TRANSPORT);
const SOCKET = TRANSPORT === "ws" ? "real" : "silent";

// Every test with a time limit, so a stuck step fails by name instead of stalling the run; a test
// that did not finish prints its service's log.
function test(name, body) {
  return nodeTest(`${name} (${TRANSPORT})`, { timeout: 60000 }, async (t) => {
    await body(t);
    t.finished = true;
  });
}

// The converter's own OMML for a formula, from the program's latex2omml command.
function converterOmml(latex) {
  return execFileSync(builtProgram(), ["latex2omml", "--", latex], { encoding: "utf8" }).trim();
}

// The serialised children of the (first) m:oMath of an OMML text.
function equationChildren(omml) {
  const find = (node) => node.name === "m:oMath" ? node : xml.elements(node).map(find).find(Boolean);
  const omath = find(xml.parse(omml));
  assert.ok(omath, "no m:oMath in " + omml);
  return xml.elements(omath).map(xml.serialize).join("");
}

// A small grey-scale PNG: white with a black bar, enough to be an image worth recognising.
function pngImage(width = 64, height = 32) {
  return greyPng(width, height, { blocks: [[8, 13, width - 9, 20]] });
}

// A stand-in for the cloud vision API: OpenAI-compatible chat completions answering `latex`.
async function startRecognitionStandIn(latex) {
  const requests = [];
  const server = http.createServer((req, res) => {
    let body = "";
    req.on("data", (d) => (body += d));
    req.on("end", () => {
      requests.push({ url: req.url, auth: req.headers.authorization });
      res.setHeader("Content-Type", "application/json");
      res.end(JSON.stringify({ choices: [{ message: { role: "assistant", content: latex } }] }));
    });
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return { base: `http://127.0.0.1:${server.address().port}`, requests, stop: () => new Promise((r) => server.close(r)) };
}

// The service with a desktop clipboard tool stand-in (wl-copy writes to $HOME/clipboard.txt)
// and, when asked, settings written before it starts.
async function startInsertService(t, { settings = null, env = {} } = {}) {
  const root = fs.mkdtempSync(path.join(require("os").tmpdir(), "mwk-insert-"));
  t.after(() => {
    if (process.env.MWK_KEEP_LOGS || !t.finished) {
      for (const f of fs.readdirSync(path.join(data, "Mathwick", "logs"))) {
        process.stderr.write(fs.readFileSync(path.join(data, "Mathwick", "logs", f), "utf8"));
      }
    }
    fs.rmSync(root, { recursive: true, force: true });
  });
  const bin = path.join(root, "bin");
  const home = path.join(root, "home");
  const data = path.join(root, "data");
  for (const dir of [bin, home, path.join(data, "Mathwick")]) fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(bin, "wl-copy"), '#!/bin/sh\ncat > "$HOME/clipboard.txt"\n', { mode: 0o755 });
  if (settings) fs.writeFileSync(path.join(data, "Mathwick", "config.json"), JSON.stringify(settings));
  const service = await startService({
    env: { HOME: home, XDG_DATA_HOME: data, WAYLAND_DISPLAY: "mwk-test", PATH: `${bin}:${process.env.PATH}`, ...env },
  });
  t.after(() => service.stop());
  service.clipboard = () => fs.readFileSync(path.join(home, "clipboard.txt"), "utf8");
  service.tempRoot = path.join(service.root, "tmp");
  service.dataDir = path.join(data, "Mathwick");
  return service;
}

async function connect(t, service, program) {
  const addin = await loadAddin({ base: service.base, program, webSocket: SOCKET });
  t.after(() => addin.stop());
  addin.load();
  const app = program === program.system.presentation ? "powerpoint" : "word";
  await waitFor(async () => (await service.status())[app]?.connected);
  assert.equal(addin.status().transport, TRANSPORT, "the add-in runs on the transport of this run");
  return addin;
}

// A lesson open in the presentation program and a document in the writer, both connected.
async function setUpOffice(t, service) {
  const system = createSystem();
  const lesson = path.join(service.root, "lesson.pptx");
  fs.writeFileSync(lesson, makePptx([
    [{ name: "标题", left: 40, top: 30, width: 600, height: 60, paragraphs: [["勾股定理"]] },
     { name: "正文", left: 40, top: 120, width: 600, height: 200, paragraphs: [["直角边 a 和 b"]] }],
    [{ name: "空白", left: 10, top: 10, width: 100, height: 40 }],
  ]));
  system.presentation.open(lesson);
  const doc = system.writer.add([{ runs: [{ text: "速度公式：", font: { name: "宋体", size: 12 } }] },
    { runs: [{ text: "第二段", font: { name: "宋体", size: 12 } }] }]);
  system.writer.selection = { doc, start: 5, end: 5 };
  await connect(t, service, system.presentation);
  await connect(t, service, system.writer);
  return { system, doc, slide: () => system.presentation.presentations[0].slides[0] };
}

async function post(service, route, body, headers = {}) {
  const response = await fetch(service.base + route, {
    method: "POST",
    headers: { "Content-Type": "application/json", ...headers },
    body: JSON.stringify(body),
  });
  return { status: response.status, headers: response.headers, body: await response.json() };
}

async function postImage(service, route, fields = {}) {
  const form = new FormData();
  form.append("image", new Blob([pngImage()], { type: "image/png" }), "formula.png");
  for (const [k, v] of Object.entries(fields)) form.append(k, v);
  const response = await fetch(service.base + route, { method: "POST", body: form });
  return { status: response.status, body: await response.json() };
}

const pastedOmml = (shape) => shape.paragraphs.flatMap((p) => p.runs).find((r) => r.omml).omml;
const packagesOf = (system) => system.presentation.presentations.filter((p) => /mwkdeck_eq_.*\.pptx$/.test(p.fullName));

// ---- presentation

test("/insert leaves the converter's equation on the current slide; the next one closes and deletes the first package", async (t) => {
  const service = await startInsertService(t);
  const { system, slide } = await setUpOffice(t, service);

  const first = await post(service, "/insert", { latex: "\\frac{a}{b}" });
  assert.equal(first.status, 200, JSON.stringify(first.body));
  assert.deepEqual(first.body.target.kind, "ppt");
  assert.equal(first.body.target.detail, "remembered PPT window");
  assert.equal(slide().shapes.length, 3);
  const pasted = slide().shapes[2];
  assert.equal(equationChildren(pastedOmml(pasted)), equationChildren(converterOmml("\\frac{a}{b}")));

  const held = packagesOf(system);
  assert.equal(held.length, 1, "the package stays open, hidden");
  assert.ok(held[0].fullName.startsWith(service.tempRoot + "/mwk_"), held[0].fullName);
  assert.equal(system.presentation.windows.length, 1, "the package was opened without a window");
  const firstPath = held[0].fullName;
  assert.ok(fs.existsSync(firstPath));

  const second = await post(service, "/insert", { latex: "\\sqrt{x}+速度" });
  assert.equal(second.status, 200, JSON.stringify(second.body));
  assert.equal(slide().shapes.length, 4);
  assert.equal(equationChildren(pastedOmml(slide().shapes[3])), equationChildren(converterOmml("\\sqrt{x}+速度")));
  const nowHeld = packagesOf(system);
  assert.equal(nowHeld.length, 1);
  assert.notEqual(nowHeld[0].fullName, firstPath);
  assert.ok(!fs.existsSync(firstPath), "the first package file was deleted");
  assert.equal(system.presentation.presentations[0].slides[1].shapes.length, 1, "other slides untouched");
});

test("with no add-in connected, /insert answers no_pres at once", async (t) => {
  const service = await startInsertService(t);
  const started = Date.now();
  const reply = await post(service, "/insert", { latex: "x^2" });
  assert.equal(reply.body.ok, false);
  assert.equal(reply.body.code, "no_pres");
  assert.equal(reply.body.error, "没有连上WPS 演示");
  assert.ok(Date.now() - started < 3000, `answered after ${Date.now() - started} ms`);
});

test("a paste that no window takes ends in no_ppt_view and changes no slide", async (t) => {
  const service = await startInsertService(t);
  const { system, slide } = await setUpOffice(t, service);
  system.presentation.paste = () => { throw new Error("View.Paste: the view is in slide sorter mode"); };
  const reply = await post(service, "/insert", { latex: "x" });
  assert.equal(reply.body.code, "no_ppt_view");
  assert.equal(reply.body.error, "没有找到可插入的 PPT 编辑窗口");
  assert.equal(slide().shapes.length, 2);
});

test("the same request id sent twice while the first runs inserts once; the second reply is the replay", async (t) => {
  const service = await startInsertService(t);
  const { slide } = await setUpOffice(t, service);
  const headers = { "X-MWK-Request-Id": "req-insert-1" };
  const [a, b] = await Promise.all([
    post(service, "/insert", { latex: "a+b" }, headers),
    new Promise((r) => setTimeout(r, 20)).then(() => post(service, "/insert", { latex: "a+b" }, headers)),
  ]);
  assert.equal(slide().shapes.length, 3, "inserted once");
  assert.deepEqual(a.body, b.body);
  assert.equal(a.body.ok, true);
  const replayed = [a, b].filter((r) => r.headers.get("x-mwk-replayed"));
  assert.equal(replayed.length, 1, "exactly one reply is marked replayed");
});

// ---- writer

test("/insert_word leaves one more equation at the caret, built up, caret after it, one undo record", async (t) => {
  const service = await startInsertService(t);
  const { system, doc } = await setUpOffice(t, service);
  const writer = system.writer;
  const before = writer.text(doc);

  const reply = await post(service, "/insert_word", { latex: "v=\\frac{s}{t}" });
  assert.equal(reply.status, 200, JSON.stringify(reply.body));
  assert.equal(reply.body.target.detail, "Word/WPS Writer");
  const equations = writerEquations(doc);
  assert.equal(equations.length, 1);
  const [eq] = equations;
  assert.equal(eq.start, 5, "at the caret");
  assert.equal(eq.builtUp, true);
  assert.equal(eq.fontName, "Cambria Math");
  assert.equal(eq.fontSize, 12);
  assert.equal(equationChildren(eq.omml), equationChildren(converterOmml("v=\\frac{s}{t}")));
  const eqText = writer.text(doc).slice(eq.start, eq.end);
  assert.equal(writer.text(doc), "速度公式：" + eqText + "\r第二段\r", "inline: no paragraph mark added");
  assert.deepEqual([writer.selection.start, writer.selection.end], [eq.end, eq.end], "caret right after the formula");
  assert.equal(doc.undo.length, 1, "one undo record");
  assert.equal(doc.undo[0].label, "插入公式");

  // The teacher's one Ctrl+Z takes the whole insertion back.
  system.writer.application.ActiveDocument.Undo();
  assert.equal(writer.text(doc), before);
  assert.equal(writerEquations(doc).length, 0);
});

test("/insert_word replaces the selected text and takes the size of the text at the caret", async (t) => {
  const service = await startInsertService(t);
  const { system, doc } = await setUpOffice(t, service);
  const writer = system.writer;
  for (const p of doc.paragraphs) for (const r of p.runs) r.font = { name: "宋体", size: 16 };
  writer.selection = { doc, start: 0, end: 2 };
  const reply = await post(service, "/insert_word", { latex: "\\alpha" });
  assert.equal(reply.status, 200, JSON.stringify(reply.body));
  const [eq] = writerEquations(doc);
  assert.equal(eq.start, 0);
  assert.equal(eq.fontSize, 16);
  assert.equal(writer.text(doc), writer.text(doc).slice(0, eq.end) + "公式：\r第二段\r");
  assert.equal(doc.undo.length, 2, "the deleted selection, then the insertion");
});

test("an insertion over selected text that fails gives the selected text back", async (t) => {
  const service = await startInsertService(t);
  const { system, doc } = await setUpOffice(t, service);
  const writer = system.writer;
  const originalParagraphs = JSON.parse(JSON.stringify(doc.paragraphs));
  for (const [call, mode, code] of [["BuildUp", "nothing", "build_up_ignored"], ["InsertXML", "nothing", "insert_ignored"],
    ["InsertXML", "degraded", "bad_input"], ["BuildUp", "throws", "com"]]) {
    writer.selection = { doc, start: 0, end: 2 };
    system.modes = { [call]: mode };
    const reply = await post(service, "/insert_word", { latex: "\\frac{a}{b}" });
    system.modes = {};
    assert.equal(reply.body.code, code, `${call} ${mode}: ${JSON.stringify(reply.body)}`);
    assert.deepEqual(doc.paragraphs, originalParagraphs, `${call} ${mode}: the selected text is back`);
  }
});

test("a package the writer does not turn into an equation is refused and the undo record still closes", async (t) => {
  const service = await startInsertService(t);
  const { system, doc } = await setUpOffice(t, service);
  // A writer that keeps only the text of inserted packages.
  const replace = system.writer.replace.bind(system.writer);
  system.writer.replace = (d, start, end, items, label) =>
    replace(d, start, end, label === "Insert XML" ? items.map((i) => (i.omml ? { text: i.text } : i)) : items, label);
  const reply = await post(service, "/insert_word", { latex: "x" });
  system.writer.replace = replace;
  assert.equal(reply.body.ok, false);
  assert.equal(reply.body.error, "WPS 没能把这段公式解析成原生公式");
  assert.equal(system.writer.customRecord, null, "the undo record was closed");
  assert.equal(doc.undo.length, 1);
});

test("without a writer add-in, /insert_word answers no_writer", async (t) => {
  const service = await startInsertService(t);
  const reply = await post(service, "/insert_word", { latex: "x" });
  assert.equal(reply.body.code, "no_writer");
  assert.equal(reply.body.error, "没有找到 WPS 文字窗口");
});

// ---- formula actions, recognition, history

test("/api/text_action runs each action: show, slide, writer, LaTeX and Markdown to the clipboard", async (t) => {
  const service = await startInsertService(t);
  const { system, doc, slide } = await setUpOffice(t, service);
  const latex = "\\text{速度} v=\\frac{\\Delta s}{\\Delta t}";
  const cases = [
    ["recognize", (r) => assert.equal(r.target.kind, "recognize")],
    ["ppt", (r) => { assert.equal(r.target.kind, "ppt"); assert.equal(slide().shapes.length, 3); }],
    ["word", (r) => { assert.equal(r.target.kind, "word"); assert.equal(writerEquations(doc).length, 1); }],
    ["latex", () => assert.equal(service.clipboard(), latex)],
    ["markdown", () => assert.equal(service.clipboard(), `$$\n${latex}\n$$`)],
  ];
  for (const [action, check] of cases) {
    const reply = await post(service, "/api/text_action", { latex, action });
    assert.equal(reply.status, 200, `${action}: ${JSON.stringify(reply.body)}`);
    assert.equal(reply.body.latex, latex);
    check(reply.body);
  }
  const history = (await (await fetch(service.base + "/history")).json()).items;
  assert.deepEqual(history.map((h) => h.action).sort(),
    ["mobile_copy_latex", "mobile_copy_markdown", "mobile_insert_ppt", "mobile_insert_word", "mobile_recognize"]);
});

test("recognised formulas through a stand-in recognition service: /recognize, /tablet_insert, /api/mobile_action", async (t) => {
  const recognised = "x^{2}+\\text{速度}";
  const standIn = await startRecognitionStandIn(recognised);
  t.after(() => standIn.stop());
  const service = await startInsertService(t, {
    settings: { engine: "qwen", qwen_api_key: "sk-test-0000", online_consent: true },
    env: { MWK_CLOUD_BASE: standIn.base },
  });
  const { system, doc, slide } = await setUpOffice(t, service);

  const shown = await postImage(service, "/recognize");
  assert.equal(shown.status, 200, JSON.stringify(shown.body));
  assert.equal(shown.body.latex, recognised);
  assert.equal(shown.body.engine, "千问");

  const tablet = await postImage(service, "/tablet_insert");
  assert.equal(tablet.status, 200, JSON.stringify(tablet.body));
  assert.equal(tablet.body.latex, recognised);
  assert.equal(slide().shapes.length, 3);
  assert.equal(equationChildren(pastedOmml(slide().shapes[2])), equationChildren(converterOmml(recognised)));

  const mobile = await postImage(service, "/api/mobile_action", { action: "word" });
  assert.equal(mobile.status, 200, JSON.stringify(mobile.body));
  assert.equal(writerEquations(doc).length, 1);
  assert.equal(standIn.requests.length, 3);
  assert.ok(standIn.requests.every((r) => r.url === "/compatible-mode/v1/chat/completions"));

  // An insertion that fails after recognition keeps the formula and the engine in the reply.
  system.presentation.open = () => { throw new Error("a dialog is open"); };
  const failed = await postImage(service, "/tablet_insert");
  assert.equal(failed.status, 503, JSON.stringify(failed.body));
  assert.equal(failed.body.ok, false);
  assert.equal(failed.body.latex, recognised);
  assert.equal(failed.body.engine, "千问");
  assert.equal(slide().shapes.length, 3);
});

test("history: concurrent inserts from two clients keep every entry; a failed history write only warns", async (t) => {
  const service = await startInsertService(t);
  const { slide } = await setUpOffice(t, service);
  const formulas = Array.from({ length: 6 }, (_, i) => `x_{${i}}`);
  const replies = await Promise.all(formulas.map((latex, i) =>
    post(service, i % 2 ? "/insert" : "/api/text_action", { latex, action: "ppt" }, { "X-MWK-Client": `client-${i % 2}` })));
  for (const r of replies) assert.equal(r.status, 200, JSON.stringify(r.body));
  assert.equal(slide().shapes.length, 2 + formulas.length);
  const items = (await (await fetch(service.base + "/history?limit=100")).json()).items;
  assert.deepEqual(items.map((h) => h.latex).sort(), [...formulas].sort());

  // The history file and its backup replaced by folders that cannot be moved aside: the write
  // fails, the insertion does not.
  const historyFile = path.join(service.dataDir, "history.json");
  for (const blocked of [historyFile, historyFile + ".bak"]) {
    fs.rmSync(blocked, { force: true });
    fs.mkdirSync(path.join(blocked, "blocked"), { recursive: true });
  }
  const reply = await post(service, "/insert", { latex: "y" });
  assert.equal(reply.status, 200, JSON.stringify(reply.body));
  assert.ok(reply.body.warning && reply.body.warning.length > 0, "the reply carries the warning");
  assert.equal(slide().shapes.length, 3 + formulas.length);
});

test("when the presentation add-in attaches, hidden packages of earlier runs are closed, the own ones kept", async (t) => {
  const service = await startInsertService(t);
  const system = createSystem();
  const lesson = path.join(service.root, "lesson.pptx");
  fs.writeFileSync(lesson, makePptx([[{ name: "标题", paragraphs: [["一"]] }]]));
  system.presentation.open(lesson);
  const place = (folder) => {
    fs.mkdirSync(folder, { recursive: true });
    const file = path.join(folder, "mwkdeck_eq_old.pptx");
    fs.copyFileSync(lesson, file);
    return system.presentation.open(file, 0, 0, 0);
  };
  const stale = place(path.join(service.tempRoot, "mwk_999999"));
  const ownFolder = fs.readdirSync(service.tempRoot).find((n) => /^mwk_\d+$/.test(n) && n !== "mwk_999999");
  assert.ok(ownFolder, "the service made its process folder");
  const own = place(path.join(service.tempRoot, ownFolder));
  const elsewhere = place(path.join(service.root, "mwk_elsewhere"));
  stale.saved = false;

  await connect(t, service, system.presentation);
  await waitFor(() => stale.closed, { timeout: 6000 });
  assert.equal(own.closed, undefined, "this run's package stays open");
  assert.equal(elsewhere.closed, undefined, "a presentation outside the temporary root stays open");
  assert.equal(stale.saved, true, "marked saved before closing, so no prompt appears");
  assert.equal(system.presentation.presentations.length, 3);
});

test("with every writer document closed, /insert_word starts a new document and inserts there", async (t) => {
  const service = await startInsertService(t);
  const { system } = await setUpOffice(t, service);
  system.writer.close(system.writer.documents[0]);
  assert.equal(system.writer.documents.length, 0);
  const reply = await post(service, "/insert_word", { latex: "E=mc^{2}" });
  assert.equal(reply.status, 200, JSON.stringify(reply.body));
  assert.equal(system.writer.documents.length, 1);
  const [eq] = writerEquations(system.writer.documents[0]);
  assert.equal(eq.start, 0, "at the end of the empty new document");
  assert.equal(equationChildren(eq.omml), equationChildren(converterOmml("E=mc^{2}")));
});

// ---- the simulator's modes: every insertion ends in a correct document or in a clear error that
// leaves the document as it was; never a wrong document reported as success.

test("insertions over the modes of the unverified calls: a correct document or a distinct error, never a silent failure", async (t) => {
  const service = await startInsertService(t);
  const { system, doc, slide } = await setUpOffice(t, service);
  const writer = system.writer;
  const originalParagraphs = JSON.parse(JSON.stringify(doc.paragraphs));
  const shapesBefore = slide().shapes.length;
  const slideOk = (reply) => {
    const added = slide().shapes.slice(shapesBefore);
    assert.equal(added.length, 1, "one new shape");
    assert.equal(equationChildren(pastedOmml(added[0])), equationChildren(converterOmml("\\frac{a}{b}")));
    assert.equal(system.presentation.windows.length, 1, "no package window left in front of the teacher");
    assert.ok(packagesOf(system).every((p) => !system.presentation.windows.some((w) => w.presentation === p)));
  };
  const writerOk = () => {
    const [eq] = writerEquations(doc);
    assert.ok(eq, "an equation");
    assert.equal(eq.builtUp, true);
    assert.equal(writer.text(doc), "速度公式：" + writer.text(doc).slice(eq.start, eq.end) + "\r第二段\r", "no stray text or paragraph");
  };
  const cases = [
    // [call, mode, route, expected code (null: inserted), check of the document]
    ["Paste", "works", "/insert", null, slideOk],
    ["Paste", "throws", "/insert", "no_ppt_view"],
    ["Paste", "nothing", "/insert", "paste_ignored"],
    ["Paste", "degraded", "/insert", "not_native"],
    ["Paste", "missing", "/insert", "unsupported"],
    ["Open", "throws", "/insert", "com"],
    ["Open", "nothing", "/insert", "package_not_opened"],
    ["Open", "degraded", "/insert", null, slideOk],
    ["Open", "missing", "/insert", "unsupported"],
    ["InsertXML", "works", "/insert_word", null, writerOk],
    ["InsertXML", "throws", "/insert_word", "com"],
    ["InsertXML", "nothing", "/insert_word", "insert_ignored"],
    ["InsertXML", "degraded", "/insert_word", "bad_input"],
    ["InsertXML", "paragraph", "/insert_word", null, writerOk],
    ["InsertXML", "missing", "/insert_word", "unsupported"],
    ["BuildUp", "throws", "/insert_word", "com"],
    // No error, but the equation stays linear: read back, taken back, refused.
    ["BuildUp", "nothing", "/insert_word", "build_up_ignored"],
    ["BuildUp", "missing", "/insert_word", "unsupported"],
    // A program that cannot write the equation back out leaves the read-back check undone; a
    // built-up equation is not refused for it.
    ["WordOpenXML", "missing", "/insert_word", null, writerOk],
    ["WordOpenXML", "degraded", "/insert_word", null, writerOk],
    ["WordOpenXML", "throws", "/insert_word", null, writerOk],
  ];
  for (const [call, mode, route, code, check] of cases) {
    const label = `${call} ${mode}`;
    system.modes = { [call]: mode };
    const reply = await post(service, route, { latex: "\\frac{a}{b}" });
    system.modes = {};
    if (code === null) {
      assert.equal(reply.status, 200, `${label}: ${JSON.stringify(reply.body)}`);
      check(reply);
    } else {
      assert.equal(reply.body.ok, false, `${label}: reported success`);
      assert.equal(reply.body.code, code, `${label}: ${JSON.stringify(reply.body)}`);
      assert.ok(reply.body.error && reply.body.hint, `${label}: a message and a next step`);
      assert.equal(slide().shapes.length, shapesBefore, `${label}: the slide is as it was`);
      assert.deepEqual(doc.paragraphs, originalParagraphs, `${label}: the document is as it was`);
      assert.ok(!writer.customRecord, `${label}: the undo record was closed`);
    }
    // Back to the starting point for the next case.
    slide().shapes.splice(shapesBefore);
    doc.paragraphs = JSON.parse(JSON.stringify(originalParagraphs));
    doc.undo = [];
    writer.selection = { doc, start: 5, end: 5 };
  }
});
