// The writer window's mirror end to end: a private X server with the Composite extension, a
// writer-like stand-in window half covered by another, the running service on that display,
// and the mirror view in Debian's Chromium (tablet viewport, touch) and on /mirror.
"use strict";
const nodeTest = require("node:test");
const assert = require("node:assert/strict");
const { spawn } = require("child_process");
const fs = require("fs");
const path = require("path");
const { chromium } = require("playwright-core");
const { startService, builtProgram } = require("./lib/service");
const { waitFor } = require("./lib/addin-host");

const CHROMIUM = process.env.MWK_CHROMIUM || "/usr/bin/chromium";
const DOCS = process.env.MWK_UPDATE_SCREENSHOTS === "1"
  ? path.resolve(__dirname, "../../docs")
  : fs.mkdtempSync(path.join(require("os").tmpdir(), "mwk-shots-"));
const TITLE = "第三单元练习.docx - WPS 文字";

function test(name, body) {
  return nodeTest(name, { timeout: 120000 }, body);
}

function stopChild(child) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    child.once("exit", resolve);
    child.kill("SIGTERM");
  });
}

// Xvfb with Composite on the first free display of :81-:89. A number is ours only once our server
// reports it ready on -displayfd; a socket on disk may be another test's server.
async function startXvfb(t) {
  for (let n = 81; n <= 89; n++) {
    if (fs.existsSync(`/tmp/.X11-unix/X${n}`) || fs.existsSync(`/tmp/.X${n}-lock`)) continue;
    const child = spawn("Xvfb", [`:${n}`, "-displayfd", "3", "-screen", "0", "1600x1000x24", "+extension", "Composite", "-nolisten", "tcp"], {
      stdio: ["ignore", "ignore", "ignore", "pipe"],
    });
    const reported = await new Promise((resolve) => {
      let text = "";
      const timer = setTimeout(() => resolve(""), 10000);
      child.stdio[3].on("data", (chunk) => {
        text += chunk;
        if (text.includes("\n")) {
          clearTimeout(timer);
          resolve(text.trim());
        }
      });
      child.once("exit", () => {
        clearTimeout(timer);
        resolve("");
      });
    });
    if (reported !== String(n)) {
      child.kill("SIGTERM");
      continue;
    }
    child.stdio[3].destroy();
    t.after(() => stopChild(child));
    return `:${n}`;
  }
  throw new Error("no Xvfb with Composite could start on :81-:89");
}

// The writer-like window (or, with a class of its own, a window that covers it).
async function startWindow(display, x, y, width, height, title = TITLE, windowClass = "wps") {
  const program = path.join(path.dirname(builtProgram()), "tests", "mirror_stand_in");
  const child = spawn(program, [display, String(x), String(y), String(width), String(height), title, windowClass], { stdio: ["ignore", "pipe", "inherit"] });
  await new Promise((resolve, reject) => {
    child.stdout.on("data", (d) => String(d).includes("ready") && resolve());
    child.once("exit", (code) => reject(new Error(`stand-in window exited (${code})`)));
  });
  return child;
}

async function openPage(t, url, before = async () => {}) {
  if (!fs.existsSync(CHROMIUM)) throw new Error(`Chromium is missing at ${CHROMIUM}: run scripts/setup.sh`);
  const browser = await chromium.launch({
    executablePath: CHROMIUM,
    args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update", "--no-first-run"],
  });
  t.after(() => browser.close());
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, hasTouch: true, isMobile: true, deviceScaleFactor: 1, locale: "zh-CN" });
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  t.after(() => assert.deepEqual(errors, [], "the page ran without script errors"));
  await before(page);
  await page.goto(url);
  return { page, cdp: await context.newCDPSession(page) };
}

async function drag(cdp, x, y0, y1, steps = 12) {
  await cdp.send("Input.dispatchTouchEvent", { type: "touchStart", touchPoints: [{ x, y: y0 }] });
  for (let i = 1; i <= steps; i++) {
    await cdp.send("Input.dispatchTouchEvent", { type: "touchMove", touchPoints: [{ x, y: y0 + ((y1 - y0) * i) / steps }] });
    await new Promise((r) => setTimeout(r, 20));
  }
  await cdp.send("Input.dispatchTouchEvent", { type: "touchEnd", touchPoints: [] });
}

test("frame route, the mirror view with tap and drag, and the page when the window goes away", async (t) => {
  const display = await startXvfb(t);
  const writer = await startWindow(display, 40, 30, 1400, 900);
  t.after(() => stopChild(writer));
  // A terminal-like window over the right half of the writer's window.
  const cover = await startWindow(display, 760, 0, 840, 1000, "终端", "xterm");
  t.after(() => stopChild(cover));
  const service = await startService({ env: { DISPLAY: display } });
  t.after(() => service.stop());

  // The route: a JPEG with its fingerprint and title, then 304 for the same fingerprint.
  let reply = await fetch(`${service.base}/api/mirror/frame?w=5000`);
  assert.equal(reply.status, 200);
  assert.equal(reply.headers.get("content-type"), "image/jpeg");
  assert.equal(reply.headers.get("cache-control"), "no-store");
  assert.equal(decodeURIComponent(reply.headers.get("x-doc-title")), TITLE);
  const hash = reply.headers.get("x-frame-hash");
  assert.match(hash, /^[0-9a-f]{32}$/);
  const jpeg = Buffer.from(await reply.arrayBuffer());
  assert.equal(jpeg.readUInt16BE(0), 0xffd8);
  // The first picture after the window was redirected may miss its covered half until it
  // repainted; from then on the same window gives the same fingerprint.
  await waitFor(async () => {
    const a = await fetch(`${service.base}/api/mirror/frame`);
    const h = a.headers.get("x-frame-hash");
    const b = await fetch(`${service.base}/api/mirror/frame?since=${h}`);
    return b.status === 304 && b.headers.get("x-frame-hash") === h;
  });
  const meta = await (await fetch(`${service.base}/api/mirror/meta`)).json();
  assert.equal(meta.capture.ok, true);
  assert.equal(meta.capture.state.title, TITLE);
  assert.equal(meta.warning, "");

  // The mirror view inside the tablet app.
  const { page, cdp } = await openPage(t, `${service.base}/tablet`);
  const located = [];
  const scrolled = [];
  // Placing the caret and scrolling belong to the writer binding; here the view's requests are
  // checked and answered as the binding would.
  await page.route("**/api/mirror/locate", async (route) => {
    located.push(route.request().postDataJSON());
    await route.fulfill({ json: { ok: true, start: 212, preview: "3. 已知关于 x 的方程 x² − 2mx + m² − 1 = 0，", doc_name: "第三单元练习.docx" } });
  });
  await page.route("**/api/mirror/scroll", async (route) => {
    scrolled.push(route.request().postDataJSON());
    await route.fulfill({ json: { ok: true } });
  });
  // The app is a module loaded after the page: tap once it has reached the computer.
  await page.waitForFunction(() => document.querySelector("#link-state").textContent === "已连接电脑");
  await page.locator('.view-tab[data-view="mirror"]').tap();
  await page.waitForFunction(() => document.querySelector("#mirror-img").dataset.hash);
  assert.equal(await page.locator("#mirror-doc-name").textContent(), TITLE);
  assert.ok(await page.locator(".slide-pane").isHidden());
  assert.equal(await page.locator("#insert-btn").textContent(), "插入到文档光标处");
  const size = await page.evaluate(() => [document.querySelector("#mirror-img").naturalWidth, document.querySelector("#mirror-img").naturalHeight]);
  // The view asks for the width it shows (at least 600 pixels), keeping the window's shape.
  assert.ok(size[0] >= 600 && size[0] <= 1400, String(size));
  assert.ok(Math.abs(size[0] / size[1] - 1400 / 900) < 0.01, String(size));

  // A tap after question 3: the point goes as fractions of the picture.
  const frame = await page.locator("#mirror-frame").boundingBox();
  await page.touchscreen.tap(frame.x + frame.width * 0.5, frame.y + frame.height * 0.4);
  await page.waitForFunction(() => document.querySelector("#mirror-target-line").classList.contains("is-set"));
  assert.equal(located.length, 1);
  assert.ok(Math.abs(located[0].nx - 0.5) < 0.01 && Math.abs(located[0].ny - 0.4) < 0.01, JSON.stringify(located[0]));
  assert.match(await page.locator("#mirror-target-text").textContent(), /公式会插在「3\. 已知关于 x 的方程/);
  assert.equal(await page.locator("#insert-btn").textContent(), "插入到点选位置");
  await page.screenshot({ path: path.join(DOCS, "mirror.png") });

  // Finger up by about five lines scrolls the computer's view down; no tap is sent.
  await drag(cdp, frame.x + frame.width * 0.3, frame.y + frame.height * 0.8, frame.y + frame.height * 0.8 - 150);
  await waitFor(() => scrolled.reduce((sum, s) => sum + s.lines, 0) === 5);
  assert.ok(scrolled.every((s) => Number.isInteger(s.lines) && s.lines > 0));
  assert.equal(located.length, 1);

  // The window closes: the view says so in Chinese, with what to do.
  await stopChild(writer);
  await page.waitForFunction(() => !document.querySelector("#mirror-empty").hidden);
  assert.equal(await page.locator("#mirror-empty-title").textContent(), "没有找到 WPS 文字窗口。请先打开 WPS 文字并打开一个文档。");
  assert.equal(await page.locator("#mirror-empty-hint").textContent(), "确认 WPS 文字打开着文档，窗口没有最小化");
  const gone = await fetch(`${service.base}/api/mirror/frame`);
  assert.equal(gone.status, 503);
  assert.equal((await gone.json()).code, "no_frame");

  // It comes back on its own on /mirror as well.
  const again = await startWindow(display, 100, 60, 1200, 860, "第四单元练习.docx - WPS 文字");
  t.after(() => stopChild(again));
  await page.waitForFunction(() => document.querySelector("#mirror-doc-name").textContent.startsWith("第四单元"));
  // The status says that formulas would go into another window than the one shown.
  const warning = "注意：平板上显示的是「第四单元练习.docx - WPS 文字」，但公式会插进「第三单元练习.docx」。请关掉多余的 WPS 窗口，只留要写公式的那一个。";
  const mirrorPage = (await openPage(t, `${service.base}/mirror`, (p) => p.route("**/api/mirror/meta", (route) => route.fulfill({
    json: { ok: true, capture: { ok: true }, capabilities: { ok: true, window_hwnd_match: false }, warning },
  })))).page;
  await mirrorPage.waitForFunction(() => document.querySelector("#mirror-img").dataset.hash);
  await mirrorPage.locator("#notice").waitFor();
  assert.equal(await mirrorPage.locator("#notice-title").textContent(), warning);
  assert.equal(await mirrorPage.locator("#mirror-target-text").textContent(), "点一下画面，选公式插在哪里；上下拖动可以滚动电脑上的文档");
  await mirrorPage.screenshot({ path: path.join(DOCS, "mirror-page.png") });
  await mirrorPage.locator("#notice-close").tap();
  assert.equal(await mirrorPage.locator("#mirror-doc-name").textContent(), "第四单元练习.docx - WPS 文字");
  assert.equal(await mirrorPage.locator("#link-state").textContent(), "已连接电脑");

  // Switched off on the computer (network callers are refused): the page says where to switch it on.
  await mirrorPage.route("**/api/mirror/frame*", (route) => route.fulfill({
    status: 403,
    json: { ok: false, error: "电脑上关闭了平板同屏", hint: "在电脑的 Mathwick 窗口里打开「平板同屏」", code: "mirror_off" },
  }));
  await mirrorPage.waitForFunction(() => !document.querySelector("#mirror-empty").hidden);
  assert.equal(await mirrorPage.locator("#mirror-empty-title").textContent(), "电脑上关闭了平板同屏");
  assert.match(await mirrorPage.locator("#mirror-empty-hint").textContent(), /允许平板同屏/);
});
