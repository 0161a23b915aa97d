// The tablet web app opened from the relay's QR code: `mathwick-relay` serves it under
// /r/<room>, its calls go as relay tasks to the service's relay client, and the formula lands in
// the simulated presentation. Debian's Chromium with touch emulation.
"use strict";
const nodeTest = require("node:test");
const assert = require("node:assert/strict");
const fs = require("fs");
const path = require("path");
const { chromium } = require("playwright-core");
const { startLesson } = require("./lib/lesson");
const { waitFor } = require("./lib/addin-host");
const { startRelay } = require("./lib/relay");

const CHROMIUM = process.env.MWK_CHROMIUM || "/usr/bin/chromium";
// docs/tablet-relay.png is refreshed on request (MWK_UPDATE_SCREENSHOTS=1), else the picture goes
// to a temporary folder.
const DOCS = process.env.MWK_UPDATE_SCREENSHOTS === "1"
  ? path.resolve(__dirname, "../../docs")
  : fs.mkdtempSync(path.join(require("os").tmpdir(), "mwk-shots-"));
const ROOM = "class-7a-physics";
const KEY = "teacher_laptop_key_0001";

function test(name, body) {
  return nodeTest(name, { timeout: 120000 }, body);
}

const equationCount = (slide) =>
  slide.shapes.flatMap((s) => (s.paragraphs || []).flatMap((p) => p.runs || [])).filter((r) => r.omml).length;

test("the relay's tablet page sends handwriting and typed LaTeX as tasks onto the current slide", async (t) => {
  if (!fs.existsSync(CHROMIUM)) throw new Error(`Chromium is missing at ${CHROMIUM}: run scripts/setup.sh`);
  const relay = await startRelay(t);
  const lesson = await startLesson(t, {
    config: { relay_url: `${relay}/r/${ROOM}#pc=${KEY}` },
    env: { MWK_TEST_RELAY_HTTP: "1" },
  });
  await waitFor(async () => (await (await fetch(`${lesson.service.base}/api/relay_status`)).json()).state === "online",
    { timeout: 10000 });

  const browser = await chromium.launch({ executablePath: CHROMIUM, args: ["--no-sandbox", "--disable-gpu", "--no-first-run"] });
  t.after(() => browser.close());
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, hasTouch: true, isMobile: true, deviceScaleFactor: 1, locale: "zh-CN" });
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  const paths = [];
  page.on("request", (r) => paths.push(new URL(r.url()).pathname));
  await page.goto(`${relay}/r/${ROOM}`);

  // No token needed: the room is the pass. The slide picture does not travel through the relay.
  await page.waitForFunction(() => document.querySelector("#link-state").textContent === "已连接电脑");
  assert.ok(await page.locator("#rescan").isHidden());
  await page.locator("#empty-title", { hasText: "通过中继连接时用不了这项功能" }).waitFor();
  assert.ok(await page.locator("#prev-slide").isDisabled(), "no page turns through the relay");

  // Handwriting onto the current slide.
  const before = equationCount(lesson.slide());
  const cdp = await context.newCDPSession(page);
  const pad = await page.locator("#pad").boundingBox();
  const touch = (type, x, y) => cdp.send("Input.dispatchTouchEvent", { type, touchPoints: type === "touchEnd" ? [] : [{ x, y }] });
  await touch("touchStart", pad.x + 100, pad.y + 80);
  for (let i = 1; i <= 10; i++) await touch("touchMove", pad.x + 100 + i * 12, pad.y + 80 + i * 10);
  await touch("touchEnd");
  assert.equal(await page.locator("#insert-btn").textContent(), "插入到当前页");
  // A tap right after a stroke counts as part of the stroke's gesture; a hand lifts for longer.
  await page.waitForTimeout(500);
  await page.locator("#insert-btn").tap();
  await page.locator("#result-latex", { hasText: "x^{2}" }).waitFor();
  await waitFor(() => equationCount(lesson.slide()) === before + 1);
  assert.equal(await page.locator("#result-title").textContent(), "已插入");
  await page.screenshot({ path: path.join(DOCS, "tablet-relay.png") });
  assert.equal(lesson.standIn.requests.length, 1, "the handwriting was recognised on the computer");

  // Typed LaTeX: the preview shows the text itself (no converter at hand), the formula goes in.
  await page.locator('.mode-tab[data-mode="latex"]').tap();
  await page.locator("#latex-input").fill("\\frac{a}{b}");
  await page.locator("#latex-preview math mtext", { hasText: "\\frac{a}{b}" }).waitFor();
  await page.locator("#insert-btn").tap();
  await waitFor(() => equationCount(lesson.slide()) === before + 2);

  // A formula the converter refuses: its reason comes back through the relay.
  await page.locator("#latex-input").fill("\\frac{1}{");
  await page.waitForFunction(() => !document.querySelector("#insert-btn").disabled);
  await page.locator("#insert-btn").tap();
  await page.locator("#notice-title", { hasText: "LaTeX" }).waitFor();
  assert.equal(equationCount(lesson.slide()), before + 2);

  // Every call went to the relay, none to the service directly.
  assert.ok(paths.every((p) => !p.startsWith("/api/") || p.startsWith("/api/tablet/")), paths.join(" "));
  // A room no computer polls: the tablet says it cannot reach the computer.
  const empty = await context.newPage();
  await empty.goto(`${relay}/r/nobody-in-this-room`);
  await empty.waitForFunction(() => document.querySelector("#link-state").textContent === "连不上电脑，正在重试…");
  assert.deepEqual(errors, []);
});
