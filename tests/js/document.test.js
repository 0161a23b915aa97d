// The tablet's document view in Debian's Chromium with touch emulation (1280×800) against the
// running service, the real add-in and the simulated writer: the document model laid out natively,
// taps turned into exact places, insertion by typing and by hand, replace, undo and backspace at
// those places, stale views refused, and scrolling in step with the computer both ways.
"use strict";
const nodeTest = require("node:test");
const assert = require("node:assert/strict");
const fs = require("fs");
const os = require("os");
const path = require("path");
const { chromium } = require("playwright-core");
const { startLesson } = require("./lib/lesson");
const { loadAddin, waitFor } = require("./lib/addin-host");

const CHROMIUM = process.env.MWK_CHROMIUM || "/usr/bin/chromium";
const DOCS = process.env.MWK_UPDATE_SCREENSHOTS === "1"
  ? path.resolve(__dirname, "../../docs")
  : fs.mkdtempSync(path.join(os.tmpdir(), "mwk-shots-"));
const FIXTURES = path.resolve(__dirname, "../../docview/tests/fixtures");

function test(name, body, { timeout = 120000 } = {}) {
  return nodeTest(name, { timeout }, body);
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
  page.on("pageerror", (e) => { errors.push(String(e)); if (process.env.MWK_DEBUG) process.stderr.write(`[pageerror] ${e}\n`); });
  if (process.env.MWK_DEBUG) page.on("console", (m) => process.stderr.write(`[page] ${m.text()}\n`));
  if (process.env.MWK_DEBUG) {
    page.on("response", async (r) => {
      if (!/\/api\/(doc|mirror)\//.test(r.url()) || r.url().includes("/image/")) return;
      const body = r.request().method() === "POST" ? await r.text().catch(() => "") : "";
      process.stderr.write(`[reply] ${r.url().replace(/.*\/api/, "")} ${r.status()} ${r.headers()["x-view"] || ""} ${r.headers()["x-caret"] || ""} ${r.request().postData() || ""} → ${body.slice(0, 300)}\n`);
    });
  }
  t.after(() => assert.deepEqual(errors, [], "the page ran without script errors"));
  return { page, context, goto: () => page.goto(`${lesson.service.base}/tablet?token=${lesson.token}`) };
}

// The client rectangle of characters [from, to) of a paragraph's own text (labels not counted).
function charBox(page, pi, from, to = from + 1) {
  return page.evaluate(([pi, from, to]) => {
    const para = document.querySelector(`#doc-body .dp[data-pi="${pi}"]`);
    let seen = 0;
    for (const item of para.querySelectorAll(":scope > .it")) {
      if (item.dataset.k !== "t") continue;
      const len = item.textContent.length;
      if (from >= seen && to <= seen + len) {
        const range = document.createRange();
        range.setStart(item.firstChild, from - seen);
        range.setEnd(item.firstChild, to - seen);
        const r = range.getBoundingClientRect();
        return { x: r.left, y: r.top, w: r.width, h: r.height };
      }
      seen += len;
    }
    return null;
  }, [pi, from, to]);
}

// Taps the right edge of a character (the place after it) or the left edge (the place before it).
async function tapAt(page, pi, char, side) {
  await page.evaluate((pi) => {
    const el = document.querySelector(`#doc-body .dp[data-pi="${pi}"]`);
    const stage = document.querySelector("#doc-stage").getBoundingClientRect();
    const box = el.getBoundingClientRect();
    if (box.top < stage.top || box.bottom > stage.bottom) el.scrollIntoView({ block: "center" });
  }, pi);
  const box = await charBox(page, pi, char);
  const x = side === "after" ? box.x + box.w * 0.85 : box.x + box.w * 0.15;
  await page.touchscreen.tap(x, box.y + box.h / 2);
}

test("a hundred-page document: the first screen at once, the rest in slices; a change on the computer lays out only its paragraph", async (t) => {
  const lesson = await startLesson(t);
  const writer = lesson.system.writer;
  const font = { name: "宋体", size: 12 };
  // 1800 paragraphs of two lines each: a hundred pages in the simulated writer's layout.
  const sentence = "已知一次函数的图像经过两点，求它的解析式，并说明每一步的理由，最后画出图像检验。";
  const paragraphs = Array.from({ length: 1800 }, (_, i) => ({ runs: [{ text: `第 ${i + 1} 段：${sentence}`, font }] }));
  const doc = writer.add(paragraphs);
  const addin = await loadAddin({ base: lesson.service.base, program: writer, webSocket: "real" });
  t.after(() => addin.stop());
  addin.load();
  await waitFor(async () => (await lesson.service.status()).word?.connected, { timeout: 10000 });

  const { page, goto } = await openTablet(t, lesson);
  await goto();
  await page.waitForFunction(() => document.querySelector("#slide-img").dataset.revision);
  await page.locator('.view-tab[data-view="doc"]').tap();
  // The simulated writer takes its time over a hundred pages on a busy machine.
  await page.waitForFunction(() => document.querySelectorAll("#doc-body .dp").length > 0, null, { timeout: 120000 });
  // The first slice is on screen before the whole document is laid out.
  const early = await page.evaluate(() => document.querySelectorAll("#doc-body .dp").length);
  assert.ok(early < paragraphs.length, `the first screen came before the rest (${early} of ${paragraphs.length})`);
  await page.waitForFunction((n) => document.querySelector("#doc-paper").dataset.revision
    && document.querySelectorAll("#doc-body .dp").length === n, paragraphs.length, { timeout: 60000 });

  // The teacher types in paragraph 1500 on the computer: that paragraph is new, the others are kept.
  await page.evaluate(() => document.querySelectorAll("#doc-body .dp").forEach((el) => (el.keep = true)));
  const end = writer.text(doc).indexOf(`第 1500 段：${sentence}`) + `第 1500 段：${sentence}`.length;
  writer.application.ActiveDocument.Range(end, end).InsertAfter("（新打的字）");
  await page.waitForFunction(() => /（新打的字）$/.test(document.querySelector('#doc-body .dp[data-pi="1500"]').textContent), null, { timeout: 60000 });
  const fresh = await page.evaluate(() => Array.from(document.querySelectorAll("#doc-body .dp")).filter((el) => !el.keep).map((el) => el.dataset.pi));
  assert.deepEqual(fresh, ["1500"]);
  assert.ok(await page.evaluate(() => document.querySelectorAll(".dp[data-page]").length) >= 90, "about a hundred pages");
}, { timeout: 300000 });

// The worksheet open in the simulated writer, reached through the real add-in.
async function openWorksheet(t, lesson) {
  const file = path.join(lesson.service.root, "worksheet.docx");
  fs.copyFileSync(path.join(FIXTURES, "worksheet.docx"), file);
  const writer = lesson.system.writer;
  const doc = writer.open(file);
  const addin = await loadAddin({ base: lesson.service.base, program: writer, webSocket: "real" });
  t.after(() => addin.stop());
  addin.load();
  await waitFor(async () => (await lesson.service.status()).word?.connected, { timeout: 10000 });
  const app = writer.application;
  return { writer, doc, xml: () => app.ActiveDocument.WordOpenXML, win: () => writer.activeWindow };
}

// The own text of a paragraph the tablet shows (labels left out).
const ownText = (page, pi) => page.evaluate((pi) => Array.from(document.querySelectorAll(`#doc-body .dp[data-pi="${pi}"] > .it[data-k="t"]`)).map((e) => e.textContent).join(""), pi);

// The XML of the body paragraph whose text holds `needle`.
function paragraphXml(packageXml, needle) {
  const paragraphs = packageXml.match(/<w:p[ >][\s\S]*?<\/w:p>/g) || [];
  return paragraphs.find((p) => p.replace(/<[^>]+>/g, "").includes(needle)) || "";
}

// Writes "x²" on the pad.
async function writeXSquared(page) {
  const pad = await page.locator("#pad").boundingBox();
  const cdp = await page.context().newCDPSession(page);
  const stroke = async (points) => {
    const [first, ...rest] = points;
    await cdp.send("Input.dispatchTouchEvent", { type: "touchStart", touchPoints: [{ x: first[0], y: first[1] }] });
    for (const [x, y] of rest) await cdp.send("Input.dispatchTouchEvent", { type: "touchMove", touchPoints: [{ x, y }] });
    await cdp.send("Input.dispatchTouchEvent", { type: "touchEnd", touchPoints: [] });
  };
  const line = (x0, y0, x1, y1) => Array.from({ length: 13 }, (_, i) => [x0 + ((x1 - x0) * i) / 12, y0 + ((y1 - y0) * i) / 12]);
  const ox = pad.x + pad.width * 0.3;
  const oy = pad.y + pad.height * 0.35;
  await stroke(line(ox, oy, ox + 90, oy + 110));
  await stroke(line(ox + 90, oy, ox, oy + 110));
  await stroke([[ox + 110, oy - 20], [ox + 125, oy - 38], [ox + 145, oy - 35], [ox + 148, oy - 15], [ox + 112, oy + 22], [ox + 152, oy + 22]]);
}

// The host position of the first character of `needle` (a table's cell and row marks are one
// position each but two characters of the story's text).
function positionOf(writer, doc, needle) {
  const text = writer.text(doc);
  const at = text.indexOf(needle);
  assert.ok(at >= 0, `${needle} is in the document`);
  return at - (text.slice(0, at).match(/\x07/g) || []).length;
}

const shownRevision = (page) => page.locator("#doc-paper").getAttribute("data-revision");

// The controls a shown notice lies over (each by its text or id); none is the answer.
function controlsUnderNotice(page) {
  return page.evaluate(() => {
    const box = document.querySelector("#notice");
    if (box.hidden) return ["the notice is not shown"];
    const n = box.getBoundingClientRect();
    const covered = [];
    for (const el of document.querySelectorAll("button, input, textarea, select, a[href], [role=button]")) {
      if (box.contains(el) || !el.checkVisibility()) continue;
      const r = el.getBoundingClientRect();
      if (r.width === 0 || r.height === 0) continue;
      if (r.left < n.right && n.left < r.right && r.top < n.bottom && n.top < r.bottom) covered.push(el.id || el.textContent.trim());
    }
    return covered;
  });
}

test("a worksheet in the writer: shown, tapped, written into, replaced, undone, deleted and scrolled in step", async (t) => {
  const lesson = await startLesson(t, { recognised: "x^{2}" });
  const { writer, doc, xml, win } = await openWorksheet(t, lesson);
  const { page, goto } = await openTablet(t, lesson);
  await goto();
  await page.waitForFunction(() => document.querySelector("#slide-img").dataset.revision);
  await page.locator('.view-tab[data-view="doc"]').tap();
  await page.waitForFunction(() => document.querySelector("#doc-paper").dataset.revision);

  // Labels, the table and the equation of question 2.
  const labels = await page.locator("#doc-body .dp .auto").allTextContents();
  assert.deepEqual(labels.slice(0, 4), ["1. ", "2. ", "3. ", "4. "]);
  assert.equal(await page.locator("#doc-body table.dtbl td").count(), 6);
  assert.equal(await page.locator("#doc-body table.dtbl td").nth(4).textContent(), "78");
  await page.locator('#doc-body .dp[data-pi="12"] .dm math msup').waitFor();
  // The header above the first line and the footer below the last.
  assert.equal(await page.locator("#doc-header").innerText(), "七年级数学 · 第三单元 课堂练习");
  assert.equal(await page.locator("#doc-footer").innerText(), "数学组编印 · 做完请交给课代表");
  assert.ok(await page.evaluate(() => {
    const dps = document.querySelectorAll("#doc-body .dp");
    return document.querySelector("#doc-header").getBoundingClientRect().bottom <= dps[0].getBoundingClientRect().top
      && document.querySelector("#doc-footer").getBoundingClientRect().top >= dps[dps.length - 1].getBoundingClientRect().bottom;
  }), "the header and footer frame the body");
  await page.evaluate(() => document.querySelector("#doc-stage").scrollTo(0, 0));
  await page.waitForTimeout(300);
  await page.screenshot({ path: path.join(DOCS, "document-top.png") });
  await page.waitForFunction(() => Array.from(document.querySelectorAll("#doc-body img")).every((i) => i.complete && i.naturalWidth > 0));
  const original = xml();
  const selectionBefore = () => [writer.selection.start, writer.selection.end];

  // A tap just before the comma that follows the equation of question 2 is after the equation:
  // index 4 (解方程 and its space), skip 1; the computer's caret goes right behind the equation.
  await tapAt(page, 12, 4, "before");
  await page.waitForFunction(() => document.querySelector("#doc-target").classList.contains("is-set"));
  assert.match(await page.locator("#doc-target-text").textContent(), /解方程 〔公式〕\|，并写出两个根。$/);
  const afterEquation = positionOf(writer, doc, "，并写出两个根");
  await waitFor(() => writer.selection.start === afterEquation);
  // The computer's caret comes back with the next poll and is drawn where the tablet's point is.
  await page.waitForFunction(() => {
    const pc = document.querySelector("#pc-caret");
    const tap = document.querySelector("#tap-caret");
    return !pc.hidden && Math.abs(pc.getBoundingClientRect().left - tap.getBoundingClientRect().left) < 4
      && Math.abs(pc.getBoundingClientRect().top - tap.getBoundingClientRect().top) < 4;
  });

  // A tap right after 求斜边 in question 3 moves the computer's caret there.
  const q3 = await ownText(page, 21);
  const at = q3.indexOf("求斜边") + 3;
  await page.locator('#doc-body .dp[data-pi="21"]').scrollIntoViewIfNeeded();
  await tapAt(page, 21, at - 1, "after");
  await page.waitForFunction(() => document.querySelector("#doc-target").classList.contains("is-set"));
  assert.match(await page.locator("#doc-target-text").textContent(), /求斜边\|的长。$/);
  const hostAt = positionOf(writer, doc, "求斜边") + 3;
  await waitFor(() => writer.selection.start === hostAt);
  await page.locator("#pc-caret").waitFor();

  // Typed LaTeX lands exactly there.
  await page.locator('.mode-tab[data-mode="latex"]').tap();
  await page.locator("#latex-input").fill("c=\\sqrt{3^{2}+4^{2}}");
  await page.locator("#latex-preview math msqrt").waitFor();
  await page.locator("#insert-btn").tap();
  await page.waitForFunction(() => document.querySelector("#result-title").textContent === "已插入");
  await page.locator("#notice-title", { hasText: "公式已插入到文档" }).waitFor();
  assert.deepEqual(await controlsUnderNotice(page), [], "the note covers no control");
  let q3xml = paragraphXml(xml(), "已知直角三角形");
  assert.ok(q3xml.indexOf("求斜边") < q3xml.indexOf("<m:oMath") && q3xml.indexOf("</m:oMath>") < q3xml.indexOf("的长。"), "the equation sits between 求斜边 and 的长");
  assert.match(q3xml, /<m:rad>/);
  await page.locator('#doc-body .dp[data-pi="21"] .dm math msqrt').waitFor();
  // The computer's caret is shown right behind the new formula.
  await page.waitForFunction(() => {
    const pc = document.querySelector("#pc-caret").getBoundingClientRect();
    const math = document.querySelector('#doc-body .dp[data-pi="21"] .dm').getBoundingClientRect();
    return Math.abs(pc.left - math.right) < 4 && pc.top < math.bottom && pc.bottom > math.top;
  });
  await page.evaluate(() => document.querySelector('#doc-body .dp[data-pi="12"]').scrollIntoView({ block: "start" }));
  await page.waitForTimeout(300);
  await page.screenshot({ path: path.join(DOCS, "document.png") });

  // Replace swaps it; undo takes it back and leaves the document as it was, byte for byte.
  await page.locator("#latex-input").fill("c=5");
  await page.locator("#latex-preview math").waitFor();
  await page.waitForFunction(() => !document.querySelector("#latex-preview msqrt"));
  await page.locator("#doc-replace").tap();
  await waitFor(() => /求斜边c=5的长。/.test(paragraphXml(xml(), "已知直角三角形").replace(/<[^>]+>/g, "")), { timeout: 10000 });
  q3xml = paragraphXml(xml(), "已知直角三角形");
  assert.equal((q3xml.match(/<m:oMath[ >]/g) || []).length, 1);
  assert.doesNotMatch(q3xml, /<m:rad>/);
  await page.locator("#doc-undo").tap();
  await waitFor(() => xml() === original, { timeout: 10000 });
  await page.locator("#doc-last").waitFor({ state: "hidden" });

  // Handwriting after 的值 in question 1; backspace right after it deletes the whole equation.
  await page.locator('.mode-tab[data-mode="pad"]').tap();
  await writeXSquared(page);
  await page.locator('#doc-body .dp[data-pi="3"]').scrollIntoViewIfNeeded();
  const q1 = await ownText(page, 3);
  await tapAt(page, 3, q1.indexOf("的值") + 1, "after");
  await page.waitForFunction(() => /的值\|。/.test(document.querySelector("#doc-target-text").textContent));
  await page.locator("#insert-btn").tap();
  await waitFor(() => /的值x2。/.test(paragraphXml(xml(), "计算：").replace(/<[^>]+>/g, "")), { timeout: 10000 });
  assert.equal(lesson.standIn.requests.length, 1, "the handwriting went to recognition");
  await page.locator('#doc-body .dp[data-pi="3"] .dm math msup').waitFor();
  await page.locator("#doc-backspace").tap();
  await waitFor(() => xml() === original, { timeout: 10000 });
  await page.waitForFunction(() => !document.querySelector('#doc-body .dp[data-pi="3"] .dm'), null, { timeout: 5000 });

  // A tap on a view the computer has changed meanwhile is refused: the teacher is told, the tablet
  // reads the document again, and the next tap goes through.
  let hold = null;
  await page.route((url) => url.pathname === "/api/doc/model", async (route) => {
    if (hold) await hold.promise;
    route.continue().catch(() => {});
  });
  let release;
  hold = { promise: new Promise((r) => (release = r)) };
  const q2end = positionOf(writer, doc, "，并写出两个根。") + "，并写出两个根。".length;
  await page.waitForTimeout(2500);
  writer.application.ActiveDocument.Range(q2end, q2end).InsertAfter("（两种方法）");
  const changed = xml();
  // Another look at the document (the desktop's, say) has the computer build the new model while
  // the tablet's answer is held back.
  const seen = await shownRevision(page);
  await waitFor(async () => (await (await fetch(`${lesson.service.base}/api/doc/model`)).json()).revision !== seen, { timeout: 5000 });
  await tapAt(page, 21, 2, "after");
  await page.locator("#notice-title", { hasText: "文档刚变过" }).waitFor();
  assert.equal(await page.locator("#doc-target").getAttribute("class"), "target-line");
  assert.equal(xml(), changed, "the refused tap changed nothing");
  hold = null;
  release();
  await page.waitForFunction(() => /（两种方法）$/.test(document.querySelector('#doc-body .dp[data-pi="12"]').textContent));
  await page.unroute((url) => url.pathname === "/api/doc/model");
  await tapAt(page, 21, 2, "after");
  await page.waitForFunction(() => document.querySelector("#doc-target").classList.contains("is-set"));
  await waitFor(() => writer.selection.start === positionOf(writer, doc, "已知直角三角形") + 3);

  // A tap sent with an outdated revision is refused and changes nothing.
  const selection = selectionBefore();
  const stale = await fetch(`${lesson.service.base}/api/doc/locate`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ para: 21, index: 2, skip: 0, revision: "0123456789abcdef0123456789abcdef" }),
  });
  assert.equal(stale.status, 503);
  assert.equal((await stale.json()).code, "stale");
  assert.deepEqual(selectionBefore(), selection);
  assert.equal(xml(), changed);

  // An edit on the computer reaches the tablet within one poll.
  const revision = await shownRevision(page);
  const q6 = positionOf(writer, doc, "化简：3a+2b−a+4b。") + "化简：3a+2b−a+4b。".length;
  writer.application.ActiveDocument.Range(q6, q6).InsertAfter("（选做）");
  await page.waitForFunction(() => /（选做）$/.test(document.querySelector('#doc-body .dp[data-pi="54"]').textContent), null, { timeout: 5000 });
  assert.notEqual(await shownRevision(page), revision);

  // The computer scrolls to question 4: the tablet follows.
  const q4 = positionOf(writer, doc, "下表是某班");
  writer.scrollTo(win(), writer.viewY(doc, q4));
  await page.waitForFunction(() => {
    const top = document.querySelector("#doc-stage").getBoundingClientRect().top;
    return Math.abs(document.querySelector('#doc-body .dp[data-pi="30"]').getBoundingClientRect().top - top) < 30;
  }, null, { timeout: 8000 });

  // The tablet scrolls to question 5: the computer's view follows, its caret stays.
  const caretBefore = selectionBefore();
  const hostTop = win().scrollTop;
  const stage = await page.locator("#doc-stage").boundingBox();
  await page.mouse.move(stage.x + stage.width / 2, stage.y + stage.height / 2);
  const q5 = await page.evaluate(() => {
    const stage = document.querySelector("#doc-stage");
    return document.querySelector('#doc-body .dp[data-pi="43"]').getBoundingClientRect().top - stage.getBoundingClientRect().top;
  });
  await page.mouse.wheel(0, q5);
  await waitFor(() => win().scrollTop > hostTop + 100, { timeout: 8000 });
  const q5host = positionOf(writer, doc, "如图，求三角形的面积");
  await waitFor(() => Math.abs(win().scrollTop - writer.viewY(doc, q5host)) < 30, { timeout: 8000 });
  assert.deepEqual(selectionBefore(), caretBefore, "scrolling never moves the computer's caret");

  // Portrait: the document above, the pad below.
  if (await page.locator("#notice").isVisible()) await page.locator("#notice-close").tap();
  await page.setViewportSize({ width: 800, height: 1280 });
  await page.locator('#doc-body .dp[data-pi="30"]').scrollIntoViewIfNeeded();
  await page.waitForTimeout(300);
  await page.screenshot({ path: path.join(DOCS, "document-portrait.png") });

  // In portrait too, the note of an insertion leaves every control free; undo takes it back.
  const beforePortrait = xml();
  await tapAt(page, 30, 2, "after");
  await page.waitForFunction(() => document.querySelector("#doc-target").classList.contains("is-set"));
  await page.locator('.mode-tab[data-mode="latex"]').tap();
  await page.locator("#latex-input").fill("a^{2}");
  await page.locator("#latex-preview math msup").waitFor();
  await page.locator("#insert-btn").tap();
  await page.locator("#notice-title", { hasText: "公式已插入到文档" }).waitFor();
  assert.deepEqual(await controlsUnderNotice(page), [], "the note covers no control in portrait");
  await page.locator("#doc-undo").tap();
  await waitFor(() => xml() === beforePortrait, { timeout: 10000 });
});
