// The photo flow of the tablet web app on a phone (390×844, touch) in Debian's Chromium, against
// the running service, the real add-in and the simulated WPS: a worksheet photo made here (the
// converter's formulas and Chinese lines on paper, shadowed, blurred, stored sideways with an EXIF
// orientation) is picked, its formulas found, one box deleted and one drawn by hand, recognised by a
// local stand-in, and the chosen formulas land in the presentation's shapes and the writer's text.
// Also: turning and cropping with the fingers, the black-and-white scan and the photo as a picture.
"use strict";
const nodeTest = require("node:test");
const assert = require("node:assert/strict");
const fs = require("fs");
const os = require("os");
const path = require("path");
const { chromium } = require("playwright-core");
const { startLesson } = require("./lib/lesson");
const { loadAddin, waitFor } = require("./lib/addin-host");
const { SHEET, BLOCKS, makePhoto, startShapeStandIn } = require("./lib/worksheet");
const { startRelay } = require("./lib/relay");

const CHROMIUM = process.env.MWK_CHROMIUM || "/usr/bin/chromium";
// The screenshots in docs/ are refreshed on request (MWK_UPDATE_SCREENSHOTS=1); otherwise they go
// to a temporary folder, so a test run leaves the working tree as it was.
const DOCS = process.env.MWK_UPDATE_SCREENSHOTS === "1"
  ? path.resolve(__dirname, "../../docs")
  : fs.mkdtempSync(path.join(os.tmpdir(), "mwk-shots-"));
const PHONE = { width: 390, height: 844 };
const TABLET = { width: 1280, height: 800 };

function test(name, body) {
  return nodeTest(name, { timeout: 180000 }, body);
}

// ---- the phone

async function openPhone(t, lesson, viewport = PHONE, address = `${lesson.service.base}/tablet?token=${lesson.token}`) {
  if (!fs.existsSync(CHROMIUM)) throw new Error(`Chromium is missing at ${CHROMIUM}: run scripts/setup.sh`);
  const browser = await chromium.launch({
    executablePath: CHROMIUM,
    args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update", "--no-first-run"],
  });
  t.after(() => browser.close());
  const context = await browser.newContext({ viewport, hasTouch: true, isMobile: true, deviceScaleFactor: 2, locale: "zh-CN" });
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  t.after(() => assert.deepEqual(errors, [], "the page ran without script errors"));
  const paths = [];
  page.on("request", (r) => paths.push(new URL(r.url()).pathname));
  await page.goto(address);
  await page.waitForFunction(() => document.querySelector("#link-state").textContent === "已连接电脑");
  const cdp = await context.newCDPSession(page);
  await page.locator('.view-tab[data-view="photo"]').tap();
  await page.locator("#photo-pick").waitFor();
  return { browser, page, cdp, paths };
}

async function finger(cdp, points) {
  const [first, ...rest] = points;
  await cdp.send("Input.dispatchTouchEvent", { type: "touchStart", touchPoints: [{ x: first[0], y: first[1] }] });
  for (const [x, y] of rest) await cdp.send("Input.dispatchTouchEvent", { type: "touchMove", touchPoints: [{ x, y }] });
  await cdp.send("Input.dispatchTouchEvent", { type: "touchEnd", touchPoints: [] });
}

// Two fingers spread from `from` to `to` pixels apart while their midpoint moves from `start` to
// `end` (a zoom and a pan in one). The first finger lands and starts a stroke of its own before
// the second one follows, as real fingers do.
async function pinch(cdp, start, end, from, to, n = 8) {
  const at = (k) => {
    const span = from + (to - from) * k;
    const [cx, cy] = [start[0] + (end[0] - start[0]) * k, start[1] + (end[1] - start[1]) * k];
    return [{ x: cx - span / 2, y: cy, id: 1 }, { x: cx + span / 2, y: cy, id: 2 }];
  };
  const send = (type, touchPoints) => cdp.send("Input.dispatchTouchEvent", { type, touchPoints });
  await send("touchStart", [at(0)[0]]);
  await send("touchMove", [{ ...at(0)[0], x: at(0)[0].x - 14, y: at(0)[0].y + 12 }]);
  await send("touchStart", at(0));
  for (let i = 1; i <= n; i++) await send("touchMove", at(i / n));
  await send("touchEnd", []);
}

async function doubleTap(cdp, [x, y]) {
  for (let i = 0; i < 2; i++) {
    await cdp.send("Input.dispatchTouchEvent", { type: "touchStart", touchPoints: [{ x, y }] });
    await cdp.send("Input.dispatchTouchEvent", { type: "touchEnd", touchPoints: [] });
  }
}

function drag(x0, y0, x1, y1, n = 10) {
  return Array.from({ length: n + 1 }, (_, i) => [x0 + ((x1 - x0) * i) / n, y0 + ((y1 - y0) * i) / n]);
}

// The page point of a normalised point of the element.
async function pointIn(page, selector, nx, ny) {
  const r = await page.locator(selector).boundingBox();
  return [r.x + nx * r.width, r.y + ny * r.height];
}

const overlap = (a, b) => Math.max(0, Math.min(a[2], b[2]) - Math.max(a[0], b[0])) * Math.max(0, Math.min(a[3], b[3]) - Math.max(a[1], b[1]));
const area = (a) => (a[2] - a[0]) * (a[3] - a[1]);
// Boxes drawn over the photo, as fractions of the picture.
const shownBoxes = (page) => page.evaluate(() => Array.from(document.querySelectorAll("#box-layer .photo-box:not(.is-new)"), (el) => {
  const s = el.style;
  const l = parseFloat(s.left) / 100;
  const t = parseFloat(s.top) / 100;
  return [l, t, l + parseFloat(s.width) / 100, t + parseFloat(s.height) / 100];
}));
// The index of the box that covers most of the block.
function boxOf(boxes, region) {
  let best = -1;
  let most = 0;
  boxes.forEach((b, i) => {
    const o = overlap(b, region) / area(region);
    if (o > most) [best, most] = [i, o];
  });
  return most >= 0.5 ? best : -1;
}

function rectsClash(a, b) {
  return a.left < b.left + b.width && b.left < a.left + a.width && a.top < b.top + b.height && b.top < a.top + a.height;
}
const equationShapes = (slide) => slide.shapes.filter((s) => (s.paragraphs || []).some((p) => p.runs.some((r) => r.omml)));

// ---- tests

test("a worksheet photo on a phone: formulas found, a box deleted and one drawn, recognised, inserted free and at their places", async (t) => {
  const standIn = await startShapeStandIn();
  t.after(() => standIn.stop());
  const lesson = await startLesson(t, { env: { MWK_CLOUD_BASE: standIn.base } });
  const { browser, page, cdp } = await openPhone(t, lesson);
  const photo = await makePhoto(browser, lesson.service, { exif: true });

  await page.locator("#photo-file").setInputFiles({ name: "IMG_0412.jpg", mimeType: "image/jpeg", buffer: photo.bytes });
  await page.locator("#photo-adjust").waitFor();
  // Shown upright: the file is stored on its side and says so in its EXIF block.
  const canvas = await page.locator("#photo-canvas").boundingBox();
  assert.ok(canvas.height > canvas.width, `the photo is shown upright (${canvas.width}×${canvas.height})`);

  await page.locator("#detect-btn").tap();
  await page.locator('#photo-pane[data-step="boxes"]').waitFor({ timeout: 30000 });
  let boxes = await shownBoxes(page);
  const figure = boxOf(boxes, photo.regions.figure);
  for (const name of ["title", "pythagoras", "area", "question", "figure"]) {
    assert.ok(boxOf(boxes, photo.regions[name]) >= 0, `a box over ${name}: ${JSON.stringify(boxes)} vs ${JSON.stringify(photo.regions[name])}`);
  }
  assert.ok(figure >= 0);
  assert.equal(await page.locator("#box-lead").textContent().then((s) => s.startsWith(`找到 ${boxes.length} 个公式`)), true);
  await page.screenshot({ path: path.join(DOCS, "photo-boxes.png") });

  // The question line is not wanted: a tap on its box deletes it.
  const question = boxes[boxOf(boxes, photo.regions.question)];
  await page.touchscreen.tap(...(await pointIn(page, "#box-layer", (question[0] + question[2]) / 2, (question[1] + question[3]) / 2)));
  await waitFor(async () => (await shownBoxes(page)).length === boxes.length - 1);
  assert.equal(boxOf(await shownBoxes(page), photo.regions.question), -1);
  assert.match(await page.locator("#box-lead").textContent(), new RegExp(`^删掉了第 \\d 个框，还有 ${boxes.length - 1} 个`));
  // The fraction's box is replaced by one drawn with a finger, a little larger than the formula.
  const fraction = (await shownBoxes(page))[boxOf(await shownBoxes(page), photo.regions.area)];
  await page.touchscreen.tap(...(await pointIn(page, "#box-layer", (fraction[0] + fraction[2]) / 2, (fraction[1] + fraction[3]) / 2)));
  await waitFor(async () => (await shownBoxes(page)).length === boxes.length - 2);
  await page.waitForTimeout(400);
  const r = photo.regions.area;
  // Small on a phone: two fingers spread over the fraction and move to the middle of the stage;
  // the photo zooms three times, the fraction following the fingers, and the first finger's
  // stroke draws no box.
  const fitted = await page.locator("#box-layer").boundingBox();
  const stage = await page.locator("#photo-stage").boundingBox();
  const centre = await pointIn(page, "#box-layer", (r[0] + r[2]) / 2, (r[1] + r[3]) / 2);
  const middle = [stage.x + stage.width / 2, centre[1]];
  await pinch(cdp, centre, middle, 50, 150);
  const zoomed = await page.locator("#box-layer").boundingBox();
  assert.ok(Math.abs(zoomed.width / fitted.width - 3) < 0.02, `zoomed three times (${fitted.width} → ${zoomed.width})`);
  const [fx, fy] = await pointIn(page, "#box-layer", (r[0] + r[2]) / 2, (r[1] + r[3]) / 2);
  assert.ok(Math.hypot(fx - middle[0], fy - middle[1]) < 2, `the fraction follows the fingers (${fx},${fy} vs ${middle})`);
  assert.ok(zoomed.x <= stage.x && zoomed.x + zoomed.width >= stage.x + stage.width, "the zoomed photo covers the stage's width");
  assert.equal((await shownBoxes(page)).length, boxes.length - 2, "the pinch drew no box");
  assert.equal(await page.locator(".photo-box.is-new").count(), 0);
  assert.equal(await page.locator("#photo-pane .zoom-badge:visible").textContent(), "3.0× · 看全图");
  // Drawn zoomed in, a little larger than the fraction: the box is in the photo's own coordinates.
  const [x0, y0] = await pointIn(page, "#box-layer", r[0] - 0.01, r[1] - 0.008);
  const [x1, y1] = await pointIn(page, "#box-layer", r[2] + 0.015, r[3] + 0.01);
  await finger(cdp, drag(x0, y0, x1, y1));
  await waitFor(async () => (await shownBoxes(page)).length === boxes.length - 1);
  boxes = await shownBoxes(page);
  const drawn = boxes[boxOf(boxes, photo.regions.area)];
  const wanted = [r[0] - 0.01, r[1] - 0.008, r[2] + 0.015, r[3] + 0.01];
  drawn.forEach((v, i) => assert.ok(Math.abs(v - wanted[i]) < 0.002, `box ${JSON.stringify(drawn)} vs ${JSON.stringify(wanted)}`));
  assert.ok(drawn[0] < r[0] && drawn[2] > r[2], "the drawn box encloses the fraction");
  await page.screenshot({ path: path.join(DOCS, "photo-zoom.png") });
  // A double tap shows the photo whole again; on a box, its first tap's deletion is taken back.
  await page.waitForTimeout(400);
  await doubleTap(cdp, await pointIn(page, "#box-layer", (drawn[0] + drawn[2]) / 2, (drawn[1] + drawn[3]) / 2));
  await page.waitForFunction(() => !document.querySelector("#photo-boxes").classList.contains("is-zoomed"));
  const whole = await page.locator("#box-layer").boundingBox();
  const stageNow = await page.locator("#photo-stage").boundingBox();
  assert.ok(whole.x >= stageNow.x && whole.x + whole.width <= stageNow.x + stageNow.width + 0.5, "the whole photo shows");
  assert.ok(Math.abs(whole.width / whole.height - fitted.width / fitted.height) < 0.01);
  assert.deepEqual(await shownBoxes(page), boxes);
  assert.equal(await page.locator("#photo-pane .zoom-badge:visible").count(), 0);

  // Recognition: one box per request, a few at a time; the progress line counts the results.
  await page.evaluate(() => {
    window.progressSeen = [];
    const el = document.querySelector("#recognize-progress-text");
    new MutationObserver(() => window.progressSeen.push(el.textContent)).observe(el, { childList: true, characterData: true, subtree: true });
  });
  assert.equal(await page.locator("#box-lead").textContent().then((s) => s.startsWith(`现在有 ${boxes.length} 个框`)), true);
  await page.locator("#box-undo").waitFor({ state: "visible" });
  assert.equal(await page.locator("#box-undo").isEnabled(), true, "the deletions can be undone");
  // A tap within Chromium's double-tap interval after the emulated stroke gets no click.
  await page.waitForTimeout(400);
  await page.locator("#recognize-btn").tap();
  await page.waitForFunction(() => /^识别完成/.test(document.querySelector("#recognize-progress-text").textContent), null, { timeout: 60000 });
  const n = boxes.length;
  const seen = await page.evaluate(() => window.progressSeen);
  assert.equal(seen[0], `正在识别 0 / ${n}`);
  assert.ok(seen.some((s) => new RegExp(`^正在识别 [1-9]\\d* / ${n}$`).test(s)), `progress counted up: ${seen}`);
  assert.equal(seen.at(-1), `识别完成 ${n} / ${n}：${n - 1} 个成功，1 个没认出来`);
  assert.equal(standIn.requests, n);
  assert.ok(standIn.maxInFlight > 1, "several boxes were recognised at once");

  // The results: the title is text and stays unticked, the figure failed with its reason, the two formulas are ticked.
  const rows = page.locator("#result-list .result-item");
  assert.equal(await rows.count(), n);
  const row = (name) => rows.nth(boxOf(boxes, photo.regions[name]));
  assert.equal(await row("title").locator("input[type=checkbox]").isChecked(), false);
  assert.match(await row("title").locator(".item-note").textContent(), /普通文字/);
  assert.equal(await row("figure").locator("input[type=checkbox]").isChecked(), false);
  assert.ok((await row("figure").locator(".item-note b").textContent()).length > 0, "the failed box shows its error");
  for (const name of ["pythagoras", "area"]) {
    assert.equal(await row(name).locator("input[type=checkbox]").isChecked(), true);
    assert.equal(await row(name).locator(".item-latex").inputValue(), BLOCKS[name].latex);
  }
  await row("area").locator(".item-math math mfrac").waitFor();
  await row("pythagoras").locator(".item-math math msup").first().waitFor();
  assert.equal(await page.locator("#photo-insert-btn").textContent(), "插入 2 个公式到幻灯片");
  await page.screenshot({ path: path.join(DOCS, "photo-results.png") });

  // Edited before inserting: the sum of squares becomes a sum of cubes.
  await row("pythagoras").locator(".item-latex").fill("a^{3}+b^{3}=c^{3}");
  await row("pythagoras").locator(".item-math math mn", { hasText: "3" }).first().waitFor();

  // Free placement on the slide: no overlap with each other or with the lesson's shapes.
  const before = lesson.slide().shapes.map((s) => ({ ...s }));
  await page.locator("#photo-insert-btn").tap();
  await page.waitForFunction(() => document.querySelector("#notice-title").textContent === "已把 2 个公式插入幻灯片", null, { timeout: 30000 });
  assert.equal(equationShapes(lesson.slide()).length, 2);
  const placed = equationShapes(lesson.slide());
  const omml = placed.map((s) => s.paragraphs.flatMap((p) => p.runs).find((run) => run.omml).omml);
  assert.match(omml.join(""), /<m:t>3<\/m:t>/, "the edited LaTeX went in");
  assert.ok(omml.some((o) => o.includes("m:f>") || o.includes("<m:f")), "the fraction went in");
  assert.ok(!rectsClash(placed[0], placed[1]), "the two formulas do not overlap");
  for (const shape of placed) {
    for (const old of before) assert.ok(!rectsClash(shape, old), `${shape.name} stays clear of ${old.name}`);
  }

  // At their places: the sum above the fraction, as on the sheet.
  await page.locator('input[name="photo-where"][value="photo"]').tap();
  await page.evaluate(() => (document.querySelector("#notice-title").textContent = ""));
  await page.locator("#photo-insert-btn").tap();
  // The reply comes once the formulas are pasted and then moved to their places.
  await page.waitForFunction(() => document.querySelector("#notice-title").textContent === "已把 2 个公式插入幻灯片", null, { timeout: 30000 });
  assert.equal(equationShapes(lesson.slide()).length, 4);
  const [sum, frac] = equationShapes(lesson.slide()).slice(2);
  assert.ok(sum.top + sum.height <= frac.top, `the first formula stays above the second: ${JSON.stringify([sum, frac].map(({ left, top, width, height }) => ({ left, top, width, height })))}`);
  // One scale for both directions: the horizontal offset between them is the photo's, in proportion.
  const bs = boxes[boxOf(boxes, photo.regions.pythagoras)];
  const scale = (frac.top - sum.top) / (drawn[1] - bs[1]);
  const aspect = SHEET.w / SHEET.h;
  assert.ok(Math.abs((frac.left - sum.left) - (drawn[0] - bs[0]) * aspect * scale) < 3,
    `the offsets keep the photo's proportions (${frac.left - sum.left} vs ${(drawn[0] - bs[0]) * aspect * scale})`);

  // No writer is open: the computer's refusal shows with its hint, and nothing is inserted.
  await page.locator('input[name="photo-where"][value="word"]').tap();
  await page.locator("#photo-insert-btn").tap();
  await page.locator('#notice[data-tone="error"]').waitFor();
  assert.match(await page.locator("#notice-title").textContent(), /WPS 文字/);
  assert.match(await page.locator("#notice-hint").textContent(), /打开要插公式的文档/);
  assert.equal(equationShapes(lesson.slide()).length, 4);
});

test("turning and cropping with the fingers, the black-and-white scan, the photo as a picture", async (t) => {
  const lesson = await startLesson(t);
  const { browser, page, cdp } = await openPhone(t, lesson);
  const photo = await makePhoto(browser, lesson.service, { exif: false });
  // A file that is no picture is refused on the phone, with what to do instead.
  await page.locator("#photo-album").setInputFiles({ name: "notes.jpg", mimeType: "image/jpeg", buffer: Buffer.from("not a photo") });
  await page.waitForFunction(() => document.querySelector("#notice-title").textContent === "这张照片打不开");
  assert.match(await page.locator("#notice-hint").textContent(), /JPG 或 PNG/);
  assert.equal(await page.locator("#photo-pick").isVisible(), true);

  await page.locator("#photo-file").setInputFiles({ name: "sideways.jpg", mimeType: "image/jpeg", buffer: photo.bytes });
  await page.locator("#photo-adjust").waitFor();
  let canvas = await page.locator("#photo-canvas").boundingBox();
  assert.ok(canvas.width > canvas.height, "without EXIF the photo shows as stored, on its side");

  await page.locator("#rotate-right").tap();
  await waitFor(async () => {
    canvas = await page.locator("#photo-canvas").boundingBox();
    return canvas.height > canvas.width;
  });
  // The bottom edge dragged up to just below the fraction, the left edge a little to the right.
  const bottom = await page.locator('.crop-handle[data-edge="s"]').boundingBox();
  const cutY = canvas.y + canvas.height * 0.62;
  await finger(cdp, drag(bottom.x + bottom.width / 2, bottom.y + bottom.height / 2, bottom.x + bottom.width / 2, cutY));
  const left = await page.locator('.crop-handle[data-edge="w"]').boundingBox();
  await page.waitForTimeout(400);
  await finger(cdp, drag(left.x + left.width / 2, left.y + left.height / 2, left.x + left.width / 2 + canvas.width * 0.05, left.y + left.height / 2));
  const frame = await page.locator("#crop-frame").boundingBox();
  assert.ok(Math.abs(frame.y + frame.height - cutY) < 3, "the frame's bottom follows the finger");
  assert.ok(frame.x > canvas.x + canvas.width * 0.04, "the frame's left follows the finger");
  await page.screenshot({ path: path.join(DOCS, "photo-crop.png") });
  // Zoomed in to crop closely, the photo is drawn anew with more of its pixels; a double tap
  // inside the frame shows it whole again and leaves the crop as it was.
  const backing = await page.evaluate(() => document.querySelector("#photo-canvas").width);
  const middle = [frame.x + frame.width / 2, frame.y + frame.height / 2];
  await page.waitForTimeout(400);
  await pinch(cdp, middle, middle, 60, 120);
  const zoomedCanvas = await page.locator("#photo-canvas").boundingBox();
  assert.ok(Math.abs(zoomedCanvas.width / canvas.width - 2) < 0.02, `zoomed twice (${canvas.width} → ${zoomedCanvas.width})`);
  await page.waitForFunction((w) => document.querySelector("#photo-canvas").width > 1.5 * w, backing);
  await page.screenshot({ path: path.join(DOCS, "photo-crop-zoom.png") });
  await page.waitForTimeout(400);
  await doubleTap(cdp, middle);
  await page.waitForFunction(() => !document.querySelector("#photo-adjust").classList.contains("is-zoomed"));
  assert.deepEqual(await page.locator("#crop-frame").boundingBox(), frame);

  // The scan preview: what is inside the frame, turned, in black and white.
  await page.locator("#scan-preview").tap();
  await page.locator("#scan-sheet").waitFor({ timeout: 30000 });
  await page.waitForFunction(() => document.querySelector("#scan-img").naturalWidth > 0);
  const scan = await page.evaluate(() => {
    const img = document.querySelector("#scan-img");
    const c = document.createElement("canvas");
    c.width = img.naturalWidth;
    c.height = img.naturalHeight;
    const ctx = c.getContext("2d");
    ctx.drawImage(img, 0, 0);
    const data = ctx.getImageData(0, 0, c.width, c.height).data;
    let white = 0;
    let black = 0;
    let colour = 0;
    for (let i = 0; i < data.length; i += 4) {
      const [r, g, b] = [data[i], data[i + 1], data[i + 2]];
      if (Math.max(r, g, b) - Math.min(r, g, b) > 8) colour++;
      if (r > 245) white++;
      else if (r < 60) black++;
    }
    const total = data.length / 4;
    return { w: c.width, h: c.height, white: white / total, black: black / total, colour: colour / total };
  });
  assert.equal(scan.colour, 0, "no colour left");
  assert.ok(scan.white > 0.85, `the paper is white (${scan.white})`);
  assert.ok(scan.black > 0.005, `the strokes are black (${scan.black})`);
  const cropAspect = (frame.width / frame.height);
  assert.ok(Math.abs(scan.w / scan.h - cropAspect) < 0.05, `the scan has the frame's shape (${scan.w}×${scan.h} vs ${cropAspect})`);
  await page.screenshot({ path: path.join(DOCS, "photo-scan.png") });

  // The scan inserted as a picture, then the colour photo as it is framed.
  const pictures = () => lesson.slide().shapes.filter((s) => s.picture);
  const before = pictures().length;
  await page.locator("#scan-insert").tap();
  await waitFor(() => pictures().length === before + 1, { timeout: 30000 });
  await page.locator("#scan-sheet").waitFor({ state: "hidden" });
  const scanned = pictures().at(-1).picture;
  assert.equal(scanned.format, "png", "the scan goes in as PNG");
  assert.ok(Math.abs(scanned.pixels[0] / scanned.pixels[1] - cropAspect) < 0.05);
  await page.waitForFunction(() => document.querySelector("#notice-title").textContent === "扫描件已插入幻灯片");
  await page.locator("#insert-picture").tap();
  await waitFor(() => pictures().length === before + 2, { timeout: 30000 });
  const colour = pictures().at(-1).picture;
  assert.equal(colour.format, "jpeg");
  assert.ok(Math.abs(colour.pixels[0] / colour.pixels[1] - cropAspect) < 0.05);

  // A WebP photo, which the computer does not read, goes as the phone shows it, as a JPEG.
  const webp = await page.evaluate(async (b64) => {
    const img = new Image();
    img.src = "data:image/jpeg;base64," + b64;
    await img.decode();
    const c = document.createElement("canvas");
    c.width = img.naturalWidth;
    c.height = img.naturalHeight;
    c.getContext("2d").drawImage(img, 0, 0);
    const url = c.toDataURL("image/webp", 0.9);
    return url.slice(url.indexOf(",") + 1);
  }, photo.bytes.toString("base64"));
  await page.locator("#photo-file").setInputFiles({ name: "shared.webp", mimeType: "image/webp", buffer: Buffer.from(webp, "base64") });
  await page.waitForFunction(() => document.querySelector("#crop-frame").classList.contains("is-full"));
  await page.waitForTimeout(400);
  await page.locator("#insert-picture").tap();
  await waitFor(() => pictures().length === before + 3, { timeout: 30000 });
  assert.deepEqual(pictures().at(-1).picture.pixels, [SHEET.h, SHEET.w], "the whole photo, as stored (on its side)");
  assert.equal(pictures().at(-1).picture.format, "jpeg");
});

test("on a 10-inch tablet: formulas from the photo into the writer document, one per line", async (t) => {
  const standIn = await startShapeStandIn();
  t.after(() => standIn.stop());
  const lesson = await startLesson(t, { env: { MWK_CLOUD_BASE: standIn.base } });
  const writer = lesson.system.writer;
  const doc = writer.add([{ runs: [{ text: "练习：", font: { name: "宋体", size: 12 } }] }]);
  writer.selection = { doc, start: 3, end: 3 };
  const addin = await loadAddin({ base: lesson.service.base, program: writer });
  t.after(() => addin.stop());
  addin.load();
  await waitFor(async () => (await lesson.service.status()).word?.connected, { timeout: 10000 });

  const { browser, page } = await openPhone(t, lesson, TABLET);
  const photo = await makePhoto(browser, lesson.service, { exif: true });
  await page.locator("#photo-file").setInputFiles({ name: "IMG_0413.jpg", mimeType: "image/jpeg", buffer: photo.bytes });
  await page.locator("#detect-btn").tap();
  await page.locator('#photo-pane[data-step="boxes"]').waitFor({ timeout: 30000 });
  await page.locator("#recognize-btn").tap();
  await page.waitForFunction(() => /^识别完成/.test(document.querySelector("#recognize-progress-text").textContent), null, { timeout: 60000 });
  const sent = standIn.requests;
  // Back to the boxes: the figure's box goes; recognising again asks nothing new of the engine.
  await page.locator("#results-back").tap();
  const boxes = await shownBoxes(page);
  const figure = boxes[boxOf(boxes, photo.regions.figure)];
  await page.touchscreen.tap(...(await pointIn(page, "#box-layer", (figure[0] + figure[2]) / 2, (figure[1] + figure[3]) / 2)));
  await waitFor(async () => (await shownBoxes(page)).length === boxes.length - 1);
  await page.waitForTimeout(400);
  await page.locator("#recognize-btn").tap();
  await page.waitForFunction((n) => document.querySelector("#recognize-progress-text").textContent === `识别完成 ${n} / ${n}`, boxes.length - 1);
  assert.equal(standIn.requests, sent);
  const heights = await page.$$eval("#result-list .item-latex", (areas) => areas.map((a) => a.offsetHeight));
  assert.ok(heights.every((h) => h >= 30), `each LaTeX field shows its line (${heights})`);
  await page.locator('input[name="photo-where"][value="word"]').tap();
  assert.equal(await page.locator("#photo-insert-btn").textContent(), "插入 2 个公式到文档");
  await page.screenshot({ path: path.join(DOCS, "photo-tablet.png") });
  await page.locator("#photo-insert-btn").tap();
  await page.waitForFunction(() => document.querySelector("#notice-title").textContent === "已把 2 个公式插入文档", null, { timeout: 30000 });
  const equations = doc.paragraphs.flatMap((p) => p.runs.filter((r) => r.omml));
  assert.equal(equations.length, 2);
  const holding = doc.paragraphs.filter((p) => p.runs.some((r) => r.omml));
  assert.equal(holding.length, 2, "one formula per line");
});

test("through the relay: the photo's formulas go as relay tasks, four boxes to a task, onto the current slide", async (t) => {
  const standIn = await startShapeStandIn();
  t.after(() => standIn.stop());
  const relay = await startRelay(t);
  const room = "class-8b-maths";
  const lesson = await startLesson(t, {
    config: { relay_url: `${relay}/r/${room}#pc=teacher_laptop_key_0002` },
    env: { MWK_TEST_RELAY_HTTP: "1", MWK_CLOUD_BASE: standIn.base },
  });
  await waitFor(async () => (await (await fetch(`${lesson.service.base}/api/relay_status`)).json()).state === "online",
    { timeout: 10000 });
  const { browser, page, paths } = await openPhone(t, lesson, PHONE, `${relay}/r/${room}`);
  const photo = await makePhoto(browser, lesson.service, { exif: true });
  await page.locator("#photo-file").setInputFiles({ name: "IMG_0414.jpg", mimeType: "image/jpeg", buffer: photo.bytes });

  await page.locator("#scan-preview").tap();
  await page.locator("#scan-sheet").waitFor({ timeout: 30000 });
  await page.locator("#scan-close").tap();

  await page.locator("#detect-btn").tap();
  await page.locator('#photo-pane[data-step="boxes"]').waitFor({ timeout: 30000 });
  const n = (await shownBoxes(page)).length;
  assert.equal(n, 5);
  await page.locator("#recognize-btn").tap();
  await page.waitForFunction((total) => document.querySelector("#recognize-progress-text").textContent.startsWith(`识别完成 ${total} / ${total}`),
    n, { timeout: 60000 });
  assert.equal(standIn.requests, n);
  assert.equal(await page.locator("#photo-insert-btn").textContent(), "插入 2 个公式到幻灯片");
  await page.locator("#photo-insert-btn").tap();
  await page.waitForFunction(() => document.querySelector("#notice-title").textContent === "已把 2 个公式插入幻灯片", null, { timeout: 30000 });
  assert.equal(equationShapes(lesson.slide()).length, 2);

  const tasks = paths.filter((p) => p === "/api/tablet/task").length;
  // One scan preview, one detection, two recognition tasks (four boxes and one), one insertion.
  assert.equal(tasks, 5);
  assert.ok(paths.every((p) => !p.startsWith("/api/") || p.startsWith("/api/tablet/")), paths.join(" "));
});
