// The tablet web app in Debian's Chromium with touch emulation (1280×800) against the running
// service, the real add-in and the simulated presentation holding a real .pptx.
"use strict";
const nodeTest = require("node:test");
const assert = require("node:assert/strict");
const fs = require("fs");
const path = require("path");
const { chromium } = require("playwright-core");
const { startLesson } = require("./lib/lesson");
const { waitFor } = require("./lib/addin-host");
const { shapeText } = require("./wps-sim/presentation");

const CHROMIUM = process.env.MWK_CHROMIUM || "/usr/bin/chromium";
// The screenshots in docs/ are refreshed on request (MWK_UPDATE_SCREENSHOTS=1); otherwise they go
// to a temporary folder, so a test run leaves the working tree as it was.
const DOCS = process.env.MWK_UPDATE_SCREENSHOTS === "1"
  ? path.resolve(__dirname, "../../docs")
  : fs.mkdtempSync(path.join(require("os").tmpdir(), "mwk-shots-"));

function test(name, body) {
  return nodeTest(name, { timeout: 120000 }, body);
}

async function openTablet(t, lesson, { viewport = { width: 1280, height: 800 } } = {}) {
  if (!fs.existsSync(CHROMIUM)) throw new Error(`Chromium is missing at ${CHROMIUM}: run scripts/setup.sh`);
  const browser = await chromium.launch({
    executablePath: CHROMIUM,
    args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update", "--no-first-run"],
  });
  t.after(() => browser.close());
  const context = await browser.newContext({ viewport, hasTouch: true, isMobile: true, deviceScaleFactor: 1, locale: "zh-CN" });
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  t.after(() => assert.deepEqual(errors, [], "the page ran without script errors"));
  const tokens = [];
  page.on("request", (r) => {
    if (new URL(r.url()).pathname.startsWith("/api/")) tokens.push(r.headers()["x-mwk-token"]);
  });
  await page.goto(`${lesson.service.base}/tablet?token=${lesson.token}`);
  const cdp = await context.newCDPSession(page);
  return { page, cdp, tokens, context };
}

// A finger stroke through the given page points.
async function stroke(cdp, points) {
  const [first, ...rest] = points;
  await cdp.send("Input.dispatchTouchEvent", { type: "touchStart", touchPoints: [{ x: first[0], y: first[1] }] });
  for (const [x, y] of rest) await cdp.send("Input.dispatchTouchEvent", { type: "touchMove", touchPoints: [{ x, y }] });
  await cdp.send("Input.dispatchTouchEvent", { type: "touchEnd", touchPoints: [] });
}

function line(x0, y0, x1, y1, n = 12) {
  return Array.from({ length: n + 1 }, (_, i) => [x0 + ((x1 - x0) * i) / n, y0 + ((y1 - y0) * i) / n]);
}

// Writes "x²" on the pad.
async function writeXSquared(page, cdp) {
  const pad = await page.locator("#pad").boundingBox();
  const ox = pad.x + pad.width * 0.3;
  const oy = pad.y + pad.height * 0.35;
  await stroke(cdp, line(ox, oy, ox + 90, oy + 110));
  await stroke(cdp, line(ox + 90, oy, ox, oy + 110));
  await stroke(cdp, [[ox + 110, oy - 20], [ox + 125, oy - 38], [ox + 145, oy - 35], [ox + 148, oy - 15], [ox + 112, oy + 22], [ox + 152, oy + 22]]);
}

// Taps a point of the slide given in slide points.
async function tapSlide(page, x, y) {
  const frame = await page.locator("#slide-frame").boundingBox();
  await page.touchscreen.tap(frame.x + (x / 960) * frame.width, frame.y + (y / 540) * frame.height);
}

const revisionShown = (page) => page.locator("#slide-img").getAttribute("data-revision");
const bodyShape = (lesson) => lesson.slide().shapes.find((s) => s.name === "正文");
const equations = (shape) => shape.paragraphs.flatMap((p) => p.runs).filter((r) => r.omml);

test("handwriting inserted at the tapped character; last-formula tools; typed LaTeX with preview; page turns", async (t) => {
  const lesson = await startLesson(t, { recognised: "x^{2}" });
  const { page, cdp, tokens } = await openTablet(t, lesson);

  await page.waitForFunction(() => document.querySelector("#slide-img").dataset.revision);
  // The token is kept on the tablet and taken out of the address bar.
  assert.equal(new URL(page.url()).search, "");
  assert.equal(await page.evaluate(() => localStorage.getItem("mwk.pair_token")), lesson.token);
  const firstRevision = await revisionShown(page);
  assert.match(firstRevision, /-1$/);
  assert.equal(await page.locator("#slide-no").textContent(), "第 1 / 2 页");
  assert.equal(await page.locator("#link-state").textContent(), "已连接电脑");

  await writeXSquared(page, cdp);
  await tapSlide(page, 150, 155);
  await page.waitForFunction(() => document.querySelector("#target-text").textContent.includes("第 2 行"));
  assert.equal(await page.locator("#target-text").textContent(), "插在「正文」第 2 行：斜边 c 满足| = a+b");
  assert.equal(await page.locator("#insert-btn").textContent(), "插入到选中位置");
  await page.screenshot({ path: path.join(DOCS, "tablet.png") });

  await page.locator("#insert-btn").tap();
  await page.waitForFunction(() => document.querySelector("#result-title").textContent === "已插入");
  assert.equal(shapeText(bodyShape(lesson)), "直角三角形中\r斜边 c 满足x2 = a+b");
  assert.equal(equations(bodyShape(lesson)).length, 1);
  assert.equal(lesson.standIn.requests.length, 1, "the handwriting went to recognition");
  assert.equal(await page.locator("#result-latex").textContent(), "x^{2}");
  await page.locator("#result-math math msup").waitFor();
  await page.waitForFunction((before) => document.querySelector("#slide-img").dataset.revision !== before, firstRevision);

  // The formula just inserted: bigger, then taken back.
  await page.locator('[data-last="bigger"]').tap();
  await waitFor(() => equations(bodyShape(lesson))[0].size === 22);
  await page.locator('[data-last="undo"]').tap();
  await waitFor(() => shapeText(bodyShape(lesson)) === "直角三角形中\r斜边 c 满足 = a+b");
  await page.locator("#last-tools").waitFor({ state: "hidden" });

  // Typed LaTeX: the preview is the converter's MathML; a blank spot gets its own formula box.
  await page.locator('.mode-tab[data-mode="latex"]').tap();
  await page.locator("#latex-input").fill("\\frac{a}{b}");
  await page.locator("#latex-preview math mfrac").waitFor();
  await tapSlide(page, 820, 60);
  await page.waitForFunction(() => document.querySelector("#target-text").textContent.includes("空白处"));
  const shapesBefore = lesson.slide().shapes.length;
  await page.locator("#insert-btn").tap();
  await waitFor(() => lesson.slide().shapes.length === shapesBefore + 1);
  const box = lesson.slide().shapes[shapesBefore];
  // The box lands where the slide was tapped (the program places it after pasting).
  await waitFor(() => box.left === 820 && box.top === 60);
  await page.locator("#last-tools").waitFor();
  await page.locator('[data-last="right"]').tap();
  await waitFor(() => box.left === 830);
  await page.locator('[data-last="delete"]').tap();
  await waitFor(() => lesson.slide().shapes.length === shapesBefore);

  // A formula the converter refuses shows its reason and cannot be inserted.
  await page.locator("#latex-input").fill("\\frac{1}{");
  await page.locator("#latex-preview .preview-error").waitFor();
  assert.match(await page.locator("#latex-preview .preview-error").textContent(), /LaTeX 写法有误/);
  assert.ok(await page.locator("#insert-btn").isDisabled());
  assert.equal(lesson.slide().shapes.length, shapesBefore);

  // Page turns follow the presentation.
  const beforeTurn = await revisionShown(page);
  await page.locator("#next-slide").tap();
  await page.waitForFunction(() => document.querySelector("#slide-no").textContent === "第 2 / 2 页");
  assert.equal(lesson.system.presentation.activeWindow.slideIndex, 2);
  await page.waitForFunction((before) => document.querySelector("#slide-img").dataset.revision !== before, beforeTurn);
  assert.match(await revisionShown(page), /-2$/);

  assert.ok(tokens.length > 5 && tokens.every((x) => x === lesson.token), "every call carries the token");
});

test("a refused token asks to scan again (portrait)", async (t) => {
  const lesson = await startLesson(t);
  const { page } = await openTablet(t, lesson, { viewport: { width: 800, height: 1280 } });
  await page.waitForFunction(() => document.querySelector("#slide-img").dataset.revision);
  await page.screenshot({ path: path.join(DOCS, "tablet-portrait.png") });
  // The computer renewed its pairing code: every call now answers 401.
  await page.route("**/api/**", (route) => route.fulfill({
    status: 401, contentType: "application/json",
    body: JSON.stringify({ ok: false, error: "配对已失效", hint: "", code: "unauthorized" }),
  }));
  await page.locator("#rescan").waitFor();
  assert.match(await page.locator("#rescan h2").textContent(), /请重新扫码/);
  assert.equal(await page.locator("#link-state").textContent(), "请重新扫码");
});

test("lasso: a loop drawn on the slide chooses shapes, which move and go away in the presentation", async (t) => {
  const lesson = await startLesson(t);
  const { page, cdp } = await openTablet(t, lesson);
  await page.locator("#slide-img[data-revision]").waitFor();
  const title = () => lesson.slide().shapes.find((s) => s.name === "标题");
  const frame = await page.locator("#slide-frame").boundingBox();
  const at = (x, y) => [frame.x + (x / 960) * frame.width, frame.y + (y / 540) * frame.height];

  await page.locator("#lasso-toggle").tap();
  await page.locator("#lasso-tools").waitFor();
  // A loop around the title only (its centre is at 340, 60; the body's at 240, 220).
  const loop = [[20, 20], [660, 20], [660, 100], [20, 100], [20, 20]].flatMap(([x, y], i, all) =>
    i === 0 ? [at(x, y)] : line(...at(...all[i - 1]), ...at(x, y), 6).slice(1));
  await stroke(cdp, loop);
  await page.waitForFunction(() => document.querySelector("#lasso-count").textContent === "已选 1 个图形");
  assert.equal(await page.locator("#lasso-layer rect").count(), 1);
  assert.equal(lesson.slide().shapes.length, 3, "drawing the loop changed nothing and inserted nothing");
  assert.equal(await page.locator("#tap-marker").isHidden(), true, "the loop was not taken for a tap");

  // A tap within Chromium's double-tap interval after the emulated stroke gets no click.
  await page.waitForTimeout(400);
  await page.locator('[data-lasso="right"]').tap();
  await waitFor(() => title().left === 50);
  // The next change waits for the picture of this one (it carries its revision).
  await page.locator('[data-lasso="down"]:enabled').waitFor();
  await page.locator('[data-lasso="down"]').tap();
  await waitFor(() => title().top === 40);
  await page.locator('[data-lasso="delete"]:enabled').waitFor();
  await page.locator('[data-lasso="delete"]').tap();
  await waitFor(() => !title());
  assert.equal(lesson.slide().shapes.length, 2);
  await page.waitForFunction(() => document.querySelector("#lasso-count").textContent === "圈住要改的图形");

  await page.locator('[data-lasso="done"]').tap();
  await page.locator("#lasso-tools").waitFor({ state: "hidden" });
  // Taps choose a place again.
  await tapSlide(page, 150, 155);
  await page.waitForFunction(() => document.querySelector("#target-text").textContent.includes("第 2 行"));
});
