// The real add-in against the simulated WPS, talking to the real service.
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("fs");
const http = require("http");
const os = require("os");
const path = require("path");
const WebSocket = require("ws");
const { startService } = require("./lib/service");
const { loadAddin, waitFor } = require("./lib/addin-host");
const { createSystem, makePptx } = require("./wps-sim");
const { shapeText } = require("./wps-sim/presentation");

const FRACTION = '<m:oMath xmlns:m="http://schemas.openxmlformats.org/officeDocument/2006/math"><m:f><m:num><m:r><m:t>a</m:t></m:r></m:num><m:den><m:r><m:t>b</m:t></m:r></m:den></m:f></m:oMath>';

function fixtures(dir) {
  const lesson = path.join(dir, "lesson.pptx");
  fs.writeFileSync(lesson, makePptx([
    [{ name: "标题", left: 40, top: 30, width: 600, height: 60, paragraphs: [["勾股定理"]] },
     { name: "正文", left: 40, top: 120, width: 600, height: 200, paragraphs: [["直角边 ", "a", " 和 b"], ["斜边 c"]] }],
    [{ name: "空白", left: 10, top: 10, width: 100, height: 40 }],
  ]));
  const equation = path.join(dir, "equation.pptx");
  fs.writeFileSync(equation, makePptx([[{ name: "公式", left: 200, top: 150, width: 120, height: 60, paragraphs: [[{ omml: FRACTION }]] }]]));
  return { lesson, equation };
}

async function setUp(t, { webSocket = "real", options = {} } = {}) {
  const service = await startService({ env: { MWK_DEV: "1" } });
  t.after(() => service.stop());
  const files = fixtures(service.root);
  const system = createSystem();
  system.presentation.open(files.lesson);
  const addin = await loadAddin({ base: service.base, program: system.presentation, webSocket, options });
  t.after(() => addin.stop());
  addin.load();
  await waitFor(async () => (await service.status()).powerpoint?.connected);
  return { service, system, addin, files };
}

const textPath = (shape) => ["ActivePresentation", "Slides", 1, "Shapes", shape, "TextFrame", "TextRange", "Text"];

test("the add-in's files are served from /wpsbridge/addin/ without caching", async (t) => {
  const service = await startService();
  t.after(() => service.stop());
  for (const [file, needle] of [["ribbon.xml", 'onLoad="OnAddinLoad"'], ["manifest.xml", "<JsPlugin>"], ["index.html", "OnAddinLoad"], ["bridge.js", "/wpsbridge/hello"]]) {
    const response = await fetch(`${service.base}/wpsbridge/addin/${file}`);
    assert.equal(response.status, 200, file);
    assert.equal(response.headers.get("cache-control"), "no-store");
    assert.match(await response.text(), new RegExp(needle.replace(/[/.]/g, "\\$&")));
  }
  assert.equal((await fetch(`${service.base}/wpsbridge/addin/..%2F..%2FCMakeLists.txt`)).status, 404);
  const hello = await (await fetch(`${service.base}/wpsbridge/hello`)).json();
  assert.ok(hello.ws > 0, "the WebSocket server runs");
  assert.deepEqual(Object.keys(hello), ["ws"]);
});

test("over the WebSocket, batches read the presentation and released handles travel in rel", async (t) => {
  const { service, addin } = await setUp(t);
  assert.equal(addin.status().transport, "ws");
  const first = await service.dev("read", { path: textPath(2) });
  assert.deepEqual(first.body.result, { value: "直角边 a 和 b\r斜边 c" });
  assert.ok(addin.batches.every((b) => b.ops.length === 1), "one operation per batch");
  const items = addin.batches.filter((b) => b.ops[0].op === "item").map((b) => b.ops[0].args);
  assert.deepEqual(items, [[1], [2]]);
  // The first read issued handles 1..7 (presentation, slides, slide, shapes, shape, text frame,
  // text range); each proxy released on the service side comes back in a later batch's rel.
  const second = await service.dev("read", { path: ["ActivePresentation", "Slides", "Count"] });
  assert.deepEqual(second.body.result, { value: 2 });
  const released = addin.batches.flatMap((b) => b.rel).sort((x, y) => x - y);
  assert.deepEqual(released.slice(0, 7), [1, 2, 3, 4, 5, 6, 7]);
  assert.ok(!released.includes(0), "the application object is never released");
  assert.equal(new Set(released).size, released.length, "each handle released once");
  // Released handles are gone from the add-in's table: it holds the application plus what the
  // second read still holds.
  assert.ok(addin.status().handles <= 3, `handle table: ${addin.status().handles}`);
});

test("an exception inside the add-in comes back as a failed result with its text", async (t) => {
  const { service } = await setUp(t);
  const cases = [
    [["ActivePresentation", "Slides", 9], "Slides.Item: index 9 out of range (1..2)"],
    [["ActivePresentation", "Slides", 2, "Shapes", 1, "TextFrame"], "Shape.TextFrame: this shape has no text frame"],
    [["NoSuchMember"], "对象没有成员 NoSuchMember"],
  ];
  for (const [where, text] of cases) {
    const reply = await service.dev("read", { path: where });
    assert.equal(reply.status, 200);
    assert.deepEqual(reply.body.result, { error: text }, JSON.stringify(where));
  }
});

test("the add-in falls back to long-polling when the WebSocket never opens, and a whole paste works over it", async (t) => {
  const started = Date.now();
  const { service, system, addin, files } = await setUp(t, { webSocket: "silent", options: { wsOpenTimeoutMs: 300 } });
  assert.equal(addin.status().transport, "poll");
  assert.ok(Date.now() - started >= 300, "waited for the socket first");
  const reply = await service.dev("paste_first_shape", { file: files.equation });
  assert.deepEqual(reply.body.result, { value: 3 });
  const pres = system.presentation.presentations;
  assert.equal(pres.length, 1, "the package was closed");
  const pasted = pres[0].slides[0].shapes[2];
  assert.equal(pasted.name, "公式");
  assert.equal(pasted.paragraphs[0].runs[0].omml, FRACTION);
  assert.equal(shapeText(pasted), "ab");
  const ops = addin.batches.map((b) => b.ops[0]);
  const open = ops.find((op) => op.op === "call" && op.name === "Open");
  assert.deepEqual(open.args, [files.equation, -1, 0, 0]);
});

test("a reload with a new instance fails the old instance's queued batch at once and voids its handles", async (t) => {
  const { service, system, addin } = await setUp(t);
  const firstInst = addin.status().inst;
  const read = () => service.dev("read", { path: ["ActivePresentation", "Name"] });
  assert.deepEqual((await read()).body.result, { value: "lesson.pptx" });
  // The service looks for hidden packages of earlier runs a second after the add-in attaches;
  // let that finish first, so the worker is idle when the page goes.
  await waitFor(() => addin.batches.some((b) => b.ops.some((op) => op.name === "FullName")), { timeout: 5000 });
  await new Promise((r) => setTimeout(r, 200));

  // WPS drops the old page; its connection ends within the server's idle tick.
  addin.stop();
  await new Promise((r) => setTimeout(r, 1300));
  const pending = read();
  await new Promise((r) => setTimeout(r, 300));
  const reloadedAt = Date.now();
  const fresh = await loadAddin({ base: service.base, program: system.presentation });
  t.after(() => fresh.stop());
  fresh.load();
  const failed = await pending;
  assert.deepEqual(failed.body.result, { error: "WPS 加载项已重新加载" });
  assert.ok(Date.now() - reloadedAt < 5000, "failed at once, not after the batch time-out");
  assert.notEqual(fresh.status().inst, firstInst);
  assert.equal((await service.status()).powerpoint.inst, fresh.status().inst);
  assert.deepEqual((await read()).body.result, { value: "lesson.pptx" });
  assert.equal(fresh.batches[0].rel.length, 0, "nothing of the old instance is released to the new one");
});

test("a WebSocket handshake from any other Origin is refused", async (t) => {
  const service = await startService();
  t.after(() => service.stop());
  // The WebSocket channel starts just after the service answers: wait for its port.
  let ws = 0;
  await waitFor(async () => (ws = (await (await fetch(`${service.base}/wpsbridge/hello`)).json()).ws) > 0);
  const attempt = (origin) => new Promise((resolve) => {
    const socket = new WebSocket(`ws://127.0.0.1:${ws}/`, origin === undefined ? {} : { origin });
    socket.on("open", () => { socket.close(); resolve("open"); });
    socket.on("unexpected-response", (req, res) => resolve(res.statusCode));
    socket.on("error", () => resolve("error"));
  });
  for (const origin of ["http://evil.example", `http://127.0.0.1:${service.port + 1}`, `https://127.0.0.1:${service.port}`, "null", undefined]) {
    assert.equal(await attempt(origin), 403, String(origin));
  }
  assert.equal(await attempt(`http://127.0.0.1:${service.port}`), "open");
  assert.equal(await attempt(`http://localhost:${service.port}`), "open");
});

test("callers that are not on the loopback address get 403 on every bridge route", async (t) => {
  const address = Object.values(os.networkInterfaces()).flat().find((a) => a && a.family === "IPv4" && !a.internal);
  // Without a network address this check cannot run: say so rather than pass unseen.
  assert.ok(address, "this test needs a non-loopback IPv4 address on the machine (a network interface that is up)");
  const service = await startService();
  t.after(() => service.stop());
  const config = JSON.parse(fs.readFileSync(path.join(service.root, "data/Mathwick/config.json"), "utf8"));
  const base = `http://${address.address}:${service.port}`;
  const routes = [
    ["GET", "/wpsbridge/hello"],
    ["GET", "/wpsbridge/next?app=powerpoint&inst=x"],
    ["POST", "/wpsbridge/result?next=1&app=powerpoint&inst=x"],
    ["GET", "/wpsbridge/addin/index.html"],
    ["GET", "/wpsbridge/status"],
  ];
  for (const [method, route] of routes) {
    // Paired or not: the bridge is local only.
    const response = await fetch(base + route, { method, headers: { "X-MWK-Token": config.pair_token }, body: method === "POST" ? "{}" : undefined });
    assert.equal(response.status, 403, route);
  }
  assert.equal((await service.status()).powerpoint, undefined, "no app was attached from the network");
});

test("the writer program's add-in connects as word and runs the batch functions", async (t) => {
  const service = await startService({ env: { MWK_DEV: "1" } });
  t.after(() => service.stop());
  const system = createSystem();
  system.writer.add(Array.from({ length: 40 }, (_, i) => ({ runs: [{ text: "第" + i + "段" }] })));
  const addin = await loadAddin({ base: service.base, program: system.writer });
  t.after(() => addin.stop());
  addin.load();
  await waitFor(async () => (await service.status()).word?.connected);
  assert.equal((await service.status()).powerpoint, undefined);
  const fn = async (pathTo, name, args = []) => (await service.dev("fn", { app: "word", path: pathTo, name, args })).body.result;

  const doc = system.writer.documents[0];
  const spans = system.writer.spans(doc);
  assert.deepEqual(await fn(["ActiveDocument"], "pageStarts"), { value: [spans[36].start] });
  const ranges = (await fn(["ActiveDocument"], "paraRanges", [true])).value;
  assert.equal(ranges.length, 40);
  assert.deepEqual(ranges[1], [spans[1].start, spans[1].end, 90]);
  assert.deepEqual((await fn(["ActiveDocument"], "paraRanges", [false])).value[1], [spans[1].start, spans[1].end, null]);
  // Scrolled down two lines: the first probe point lies in the top margin and misses; the second
  // (y = 0.12 x 600 = 72 pt, the first text line of the view) hits the third paragraph.
  system.writer.windows[0].scrollTop = 36;
  assert.deepEqual(await fn(["ActiveWindow"], "viewTop", [[[0.5, 0.01], [0.5, 0.12]]]), { value: spans[2].start });
  assert.deepEqual(await fn(["ActiveWindow"], "viewTop", [[[2, 0.5]]]), { value: null });
  assert.deepEqual(await fn(["ActiveDocument"], "noSuchFunction"), { error: "没有这个批处理函数：noSuchFunction" });
});

test("a reply larger than 16 MiB crosses the WebSocket", async (t) => {
  const { service, system, addin } = await setUp(t);
  assert.equal(addin.status().transport, "ws");
  const big = "公式".repeat(3 * 1024 * 1024); // 6 Mi characters, 18 MiB of UTF-8
  system.presentation.presentations[0].slides[0].shapes[0].paragraphs = [{ runs: [{ text: big }] }];
  const reply = await service.dev("read", { path: textPath(1) });
  assert.equal(reply.body.result.value.length, big.length);
  assert.equal(reply.body.result.value, big);
  assert.equal(addin.status().transport, "ws", "still on the socket");
});

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

test("after a reload on the poll path, the old page's held poll takes none of the new instance's work", async (t) => {
  const options = { wsOpenTimeoutMs: 300 };
  const { service, system, addin } = await setUp(t, { webSocket: "silent", options });
  assert.equal(addin.status().transport, "poll");
  await waitFor(() => addin.batches.some((b) => b.ops.some((op) => op.name === "FullName")), { timeout: 5000 });
  await sleep(200);

  // WPS drops the page; the poll it sent last is still held by the service.
  addin.stop();
  const ranBefore = addin.batches.length;
  const fresh = await loadAddin({ base: service.base, program: system.presentation, webSocket: "silent", options });
  t.after(() => fresh.stop());
  fresh.load();
  await waitFor(async () => (await service.status()).powerpoint?.inst === fresh.status().inst);
  const asked = Date.now();
  const reply = await service.dev("read", { path: ["ActivePresentation", "Name"] });
  assert.deepEqual(reply.body.result, { value: "lesson.pptx" });
  assert.ok(Date.now() - asked < 3000, `answered after ${Date.now() - asked} ms`);
  assert.equal(addin.batches.length, ranBefore, "the old page ran nothing of the new instance");
});

// Plays a service that is going away: the add-in's files and hello come from the real service,
// every poll is answered at once with `status` (204 as every waiter gets at shutdown, or 503).
async function startFadingService(target, status) {
  const requests = [];
  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url, "http://127.0.0.1");
    requests.push(url.pathname);
    req.resume();
    if (url.pathname === "/wpsbridge/next" || url.pathname === "/wpsbridge/result") {
      if (status === 204) {
        res.writeHead(204);
        res.end();
      } else {
        res.writeHead(status, { "Content-Type": "application/json" });
        res.end(JSON.stringify({ ok: false, error: "Mathwick 正在退出", hint: "", code: "shutting_down" }));
      }
      return;
    }
    const upstream = await fetch(target + req.url);
    res.writeHead(upstream.status, { "Content-Type": upstream.headers.get("content-type") || "application/octet-stream" });
    res.end(Buffer.from(await upstream.arrayBuffer()));
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return {
    base: `http://127.0.0.1:${server.address().port}`,
    requests,
    close: () => new Promise((r) => {
      server.closeAllConnections();
      server.close(r);
    }),
  };
}

test("polls answered at once (204 or 503) make the add-in back off and ask hello again", async (t) => {
  const service = await startService();
  t.after(() => service.stop());
  const { lesson } = fixtures(service.root);
  const seconds = 3;
  for (const status of [204, 503]) {
    const fading = await startFadingService(service.base, status);
    const system = createSystem();
    system.presentation.open(lesson);
    const addin = await loadAddin({ base: fading.base, program: system.presentation, webSocket: "silent", options: { wsOpenTimeoutMs: 300 } });
    fading.requests.length = 0;
    addin.load();
    await sleep(seconds * 1000);
    addin.stop();
    await fading.close();
    const sent = fading.requests.filter((p) => p.startsWith("/wpsbridge/") && !p.startsWith("/wpsbridge/addin/"));
    const hellos = sent.filter((p) => p === "/wpsbridge/hello").length;
    t.diagnostic(`${status}: ${sent.length} requests (${hellos} hello) in ${seconds} s`);
    assert.ok(sent.length <= 5 * seconds, `${status}: ${sent.length} requests in ${seconds} s`);
    assert.ok(hellos >= 3, `${status}: hello asked ${hellos} times`);
  }
});

for (const webSocket of ["real", "silent"]) {
  test(`after the service restarts on its port the add-in attaches again within 2 s (${webSocket} socket)`, async (t) => {
    const { service, addin } = await setUp(t, { webSocket, options: { wsOpenTimeoutMs: 300 } });
    const wsBefore = (await (await fetch(`${service.base}/wpsbridge/hello`)).json()).ws;
    const port = service.port;
    await service.restart();
    const readyAt = Date.now();
    assert.equal(service.port, port, "the service took its last port again");
    await waitFor(async () => (await service.status()).powerpoint?.connected, { timeout: 5000 });
    const took = Date.now() - readyAt;
    t.diagnostic(`attached ${took} ms after the service was ready`);
    assert.ok(took < 2000, `attached ${took} ms after the service was ready`);
    const reply = await service.dev("read", { path: ["ActivePresentation", "Name"] });
    assert.deepEqual(reply.body.result, { value: "lesson.pptx" });
    if (webSocket === "real") {
      const wsAfter = (await (await fetch(`${service.base}/wpsbridge/hello`)).json()).ws;
      assert.notEqual(wsAfter, wsBefore, "a new WebSocket port");
      assert.equal(addin.status().transport, "ws", "found the new port through hello");
    }
  });
}

test("the add-in takes its program from its address, and its Mathwick tab shows the connection and reconnects", async (t) => {
  const service = await startService({ env: { MWK_DEV: "1" } });
  t.after(() => service.stop());
  const manifest = await (await fetch(`${service.base}/wpsbridge/addin/wps/manifest.xml`)).text();
  assert.match(manifest, /<ApiVersion>[\d.]+<\/ApiVersion>/);
  const ribbon = await (await fetch(`${service.base}/wpsbridge/addin/wpp/ribbon.xml`)).text();
  assert.match(ribbon, /<tab id="mathwickTab" label="Mathwick">/);
  const callbacks = [...ribbon.matchAll(/(?:onLoad|getLabel|getScreentip|onAction)="(\w+)"/g)].map((m) => m[1]);
  assert.deepEqual([...new Set(callbacks)].sort(), ["OnAction", "OnAddinLoad", "OnGetLabel", "OnGetScreentip"]);

  // The suite's object in the writer also answers `Presentations`: only the address tells.
  const system = createSystem();
  system.writer.add([{ runs: [{ text: "正文" }] }]);
  const application = system.writer.application;
  Object.defineProperty(application, "Presentations", { get: () => system.presentation.application.Presentations });
  const program = { application, hasOpenDocument: () => true };
  const addin = await loadAddin({ base: service.base, program, folder: "wps" });
  t.after(() => addin.stop());
  for (const name of callbacks) assert.equal(typeof addin.context[name], "function", name);
  assert.equal(addin.label(), "未连接");
  addin.load();
  await waitFor(async () => (await service.status()).word?.connected);
  assert.equal((await service.status()).powerpoint, undefined, "not taken for the presentation program");
  await waitFor(() => addin.label() === "已连接 Mathwick");
  assert.ok(addin.ribbon.invalidated.includes("mathwickState"), "the tab was told to redraw");

  // The reconnect button starts over from hello with the same instance; work goes on.
  const inst = addin.status().inst;
  addin.press("mathwickReconnect");
  await waitFor(() => addin.label() === "已连接 Mathwick");
  assert.equal(addin.status().inst, inst);
  const reply = await service.dev("read", { app: "word", path: ["ActiveDocument", "Paragraphs", "Count"] });
  assert.deepEqual(reply.body.result, { value: 1 });

  // Loaded from an address that names no program, it does not guess.
  const stray = await loadAddin({ base: service.base, program: createSystem().presentation, folder: "" });
  t.after(() => stray.stop());
  stray.context.OnAddinLoad(stray.ribbon);
  assert.equal(stray.label(), "加载地址不对");
  assert.equal(stray.status().transport, null);
});

test("two instances of one program: the newer keeps the connection, the older waits without taking it back", async (t) => {
  const { service, system, addin: older } = await setUp(t, { webSocket: "silent" });
  await waitFor(() => older.batches.some((b) => b.ops.some((op) => op.name === "FullName")), { timeout: 5000 });
  const newer = await loadAddin({ base: service.base, program: system.presentation, options: { standbyMs: 500 } });
  t.after(() => newer.stop());
  newer.load();
  await waitFor(async () => (await service.status()).powerpoint?.inst === newer.status().inst);
  await waitFor(() => older.label() === "另一个窗口在用", { timeout: 5000 });
  const olderRan = older.batches.length;
  for (let i = 0; i < 10; i++) {
    const reply = await service.dev("read", { path: ["ActivePresentation", "Name"] });
    assert.deepEqual(reply.body.result, { value: "lesson.pptx" }, `read ${i}`);
    await sleep(150);
  }
  assert.equal((await service.status()).powerpoint.inst, newer.status().inst, "no swap back and forth");
  assert.equal(older.batches.length, olderRan, "the older instance ran nothing more");
  assert.equal(newer.label(), "已连接 Mathwick");

  // The newer window closes while its long poll is held: the older takes over within its
  // standby wait, not after the gone page's poll runs out.
  const closedAt = Date.now();
  newer.leave();
  await waitFor(async () => (await service.status()).powerpoint?.inst === older.status().inst, { timeout: 8000 });
  assert.ok(Date.now() - closedAt < 8000);
  await waitFor(() => older.label() === "已连接 Mathwick");
  const reply = await service.dev("read", { path: ["ActivePresentation", "Name"] });
  assert.deepEqual(reply.body.result, { value: "lesson.pptx" }, "the older window works again");
});
