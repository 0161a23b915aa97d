// The desktop page in Debian's Chromium at the window's size, against the running service, the
// real add-in and the simulated WPS: typing with the converter's preview, inserting, copying,
// the history, the settings with a key test and the consent question, the local model download,
// and errors shown with their hints. MWK_DOCS_SCREENSHOTS=1 also writes docs/desktop*.png.
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("fs");
const http = require("http");
const os = require("os");
const path = require("path");
const { chromium } = require("playwright-core");
const { startService } = require("./lib/service");
const { loadAddin, waitFor } = require("./lib/addin-host");
const { createSystem, makePptx } = require("./wps-sim");

const CHROMIUM = process.env.MWK_CHROMIUM || "/usr/bin/chromium";
const WINDOW = { width: 600, height: 720 };
const GOOD_KEY = "sk-0123456789abcdef0123456789abcdef";
const DOCS = path.resolve(__dirname, "../../docs");

// Stand-ins: the cloud engines' model list (accepts only GOOD_KEY), and a model mirror that
// sends its bytes slowly so a download can be watched and cancelled.
async function listen(handler) {
  const server = http.createServer(handler);
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return { server, base: `http://127.0.0.1:${server.address().port}`, stop: () => new Promise((r) => { server.closeAllConnections(); server.close(r); }) };
}

function cloudStandIn() {
  return listen((req, res) => {
    res.setHeader("Content-Type", "application/json");
    if (req.headers.authorization !== `Bearer ${GOOD_KEY}`) {
      res.statusCode = 401;
      res.end(JSON.stringify({ error: { message: "invalid api key" } }));
      return;
    }
    res.end(JSON.stringify({ data: [{ id: "model" }] }));
  });
}

// The maker's version manifest: a newer release for this platform.
function updateManifest() {
  return listen((req, res) => {
    res.setHeader("Content-Type", "application/json");
    res.end(JSON.stringify({ channels: { other: { latest: "9.9.0", notes: "拍照识别更准了。", published: "2026-12-01" } } }));
  });
}

function slowMirror() {
  return listen((req, res) => {
    res.writeHead(200, { "Content-Type": "application/octet-stream", "Content-Length": String(900 * 1024 * 1024) });
    const chunk = Buffer.alloc(256 * 1024, 7);
    const timer = setInterval(() => res.write(chunk), 40);
    res.on("close", () => clearInterval(timer));
  });
}

async function startDesktop(t) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), "mwk-desktop-"));
  const bin = path.join(root, "bin");
  const home = path.join(root, "home");
  const data = path.join(root, "data");
  for (const dir of [bin, home, data]) fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(bin, "wl-copy"), '#!/bin/sh\ncat > "$HOME/clipboard.txt"\n', { mode: 0o755 });
  fs.writeFileSync(path.join(bin, "xdg-open"), '#!/bin/sh\nprintf "%s\\n" "$1" >> "$HOME/opened.txt"\n', { mode: 0o755 });
  fs.writeFileSync(path.join(bin, "llama-server"), "#!/bin/sh\nexit 1\n", { mode: 0o755 });
  const cloud = await cloudStandIn();
  const mirror = await slowMirror();
  const manifest = await updateManifest();
  const service = await startService({
    env: {
      // A Wayland desktop without XWayland: the window picture of the writer cannot be captured.
      HOME: home, XDG_DATA_HOME: data, WAYLAND_DISPLAY: "mwk-test", DISPLAY: "", PATH: `${bin}:${process.env.PATH}`,
      MWK_CLOUD_BASE: cloud.base, MWK_MODEL_BASE: mirror.base, MWK_LLAMA_SERVER: path.join(bin, "llama-server"),
      MWK_UPDATE_URL: `${manifest.base}/mwk/update.json`, MWK_DOWNLOAD_PAGE: "https://mathwick.example/#download",
      no_proxy: "*", NO_PROXY: "*",
    },
  });
  t.after(async () => {
    await service.stop();
    await cloud.stop();
    await mirror.stop();
    await manifest.stop();
    fs.rmSync(root, { recursive: true, force: true });
  });
  service.opened = () => (fs.existsSync(path.join(home, "opened.txt")) ? fs.readFileSync(path.join(home, "opened.txt"), "utf8") : "");
  service.clipboard = () => fs.readFileSync(path.join(home, "clipboard.txt"), "utf8");
  service.settings = () => JSON.parse(fs.readFileSync(path.join(data, "Mathwick", "config.json"), "utf8"));
  service.history = () => JSON.parse(fs.readFileSync(path.join(data, "Mathwick", "history.json"), "utf8"));

  const system = createSystem();
  const lesson = path.join(root, "lesson.pptx");
  fs.writeFileSync(lesson, makePptx([[{ name: "标题", left: 40, top: 30, width: 600, height: 60, paragraphs: [["勾股定理"]] }]]));
  system.presentation.open(lesson);
  const addin = await loadAddin({ base: service.base, program: system.presentation });
  t.after(() => addin.stop());
  addin.load();
  await waitFor(async () => (await service.status()).powerpoint?.connected);
  service.slide = () => system.presentation.presentations[0].slides[0];

  if (!fs.existsSync(CHROMIUM)) throw new Error(`Chromium not found at ${CHROMIUM} (scripts/setup.sh installs it)`);
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "mwk-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    viewport: WINDOW,
    locale: "zh-CN",
    args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update", "--disable-sync", "--no-first-run"],
  });
  t.after(async () => {
    await context.close();
    fs.rmSync(profile, { recursive: true, force: true });
  });
  const page = context.pages()[0] || (await context.newPage());
  const pageErrors = [];
  page.on("pageerror", (e) => pageErrors.push(String(e)));
  t.after(() => assert.deepEqual(pageErrors, [], "the page threw"));
  await page.goto(service.base + "/");
  await page.waitForSelector("#service-state.pill-ok");
  return { service, page };
}

async function shot(page, name, { toasts = false } = {}) {
  if (process.env.MWK_DOCS_SCREENSHOTS !== "1") return;
  if (!toasts) await page.evaluate(() => document.querySelectorAll(".toast").forEach((t) => t.remove()));
  await page.waitForTimeout(250);
  await page.screenshot({ path: path.join(DOCS, name) });
}

async function toastText(page, text) {
  const toast = page.locator(".toast", { hasText: text }).last();
  await toast.waitFor();
  return (await toast.innerText()).replace(/×\s*$/, "").trim();
}

test("the desktop page: preview, insert, copy, history, settings, consent, key test, download, errors", { timeout: 120000 }, async (t) => {
  const { service, page } = await startDesktop(t);
  const editor = page.locator("#latex");

  // The page says which WPS program the add-in connects from.
  await page.locator("#wps-text", { hasText: "WPS 演示已连接" }).waitFor();

  // Typing shows the converter's MathML.
  await editor.fill("\\frac{-b\\pm\\sqrt{b^2-4ac}}{2a}");
  await page.locator("#preview math mfrac msqrt").waitFor();
  assert.equal(await page.locator("#latex-error").isHidden(), true);
  await shot(page, "desktop.png");
  if (process.env.MWK_DOCS_SCREENSHOTS === "1") {
    await page.setViewportSize({ width: 1190, height: 669 });  // the large window on a 1920×1080 screen
    await shot(page, "desktop-large.png");
    await page.setViewportSize(WINDOW);
  }

  // Ctrl+Enter inserts into the slide.
  await editor.press("Control+Enter");
  assert.match(await toastText(page, "已插入"), /已插入到当前幻灯片/);
  assert.equal(service.slide().shapes.length, 2);

  await page.click("#copy-latex");
  await toastText(page, "LaTeX 已复制");
  assert.equal(service.clipboard(), "\\frac{-b\\pm\\sqrt{b^2-4ac}}{2a}");

  // A malformed formula: the converter's reason under the box, and the insert refused with hint.
  await editor.fill("\\frac{a}{");
  const reason = page.locator("#latex-error");
  await reason.waitFor();
  assert.match(await reason.innerText(), /缺少右花括号[\s\S]*检查括号/);
  await page.click("#insert-ppt");
  const refused = await toastText(page, "LaTeX 写法有误");
  assert.match(refused, /检查括号、花括号和命令是否配对/);
  assert.equal(service.slide().shapes.length, 2, "nothing was inserted");
  await shot(page, "desktop-error.png", { toasts: true });

  // The writer is not open: the failure comes with its hint.
  await editor.fill("E=mc^2");
  await page.locator("#preview math msup").waitFor();
  await page.click("#insert-word");
  assert.match(await toastText(page, "没有找到 WPS 文字窗口"), /在 WPS 里打开要插公式的文档/);

  // A formula sent from the tablet lands in the box with its preview; the dialog interface is there
  // for scripts added to the page.
  await page.evaluate(() => window.setLatexFromTablet("a^2+b^2=c^2"));
  await page.locator("#preview math msup").first().waitFor();
  assert.equal(await editor.inputValue(), "a^2+b^2=c^2");
  assert.deepEqual(await page.evaluate(() => ["banner", "removeBanner", "confirm", "toast"].map((f) => typeof window.UI[f])),
    ["function", "function", "function", "function"]);

  await shot(page, "desktop-recent.png");

  // Esc clears the box.
  await editor.press("Escape");
  assert.equal(await editor.inputValue(), "");

  // The history: reuse, delete one.
  await page.click('.tab[data-tab="history"]');
  const items = page.locator(".history-item");
  await items.first().waitFor();
  assert.equal(await items.count(), 2);
  await shot(page, "desktop-history.png");
  await items.nth(1).locator(".history-body").click();
  assert.equal(await editor.inputValue(), "\\frac{-b\\pm\\sqrt{b^2-4ac}}{2a}");
  assert.equal(await page.locator('.panel[data-panel="formula"]').isVisible(), true);
  await page.click('.tab[data-tab="history"]');
  await items.first().locator(".history-delete").click();
  await waitFor(async () => (await items.count()) === 1);
  assert.equal(service.history().length, 1);

  await page.click('.tab[data-tab="tablet"]');
  assert.equal(await page.locator("#pair-link").getAttribute("href"), `http://127.0.0.1:${service.port}/pair`);
  await shot(page, "desktop-tablet.png");
  await page.click("#pair-link");
  await page.frameLocator("#pair-frame").locator("body").waitFor();
  assert.equal(page.frames().some((f) => f.url().endsWith("/pair")), true);
  await page.click("#pair-close");
  assert.equal(await page.locator("#pair-dialog[open]").count(), 0);

  // Settings: DeepSeek with a refused key, then the good one; the consent is asked once.
  await page.click('.tab[data-tab="settings"]');
  // Without X11 the window picture is greyed out with the reason; the tablet mirror switch itself
  // (slides and the document) stays usable.
  await page.locator("#window-mirror-row").waitFor();
  assert.equal(await page.locator("#window-mirror").isDisabled(), true);
  assert.equal(await page.locator("#window-mirror").isChecked(), false);
  assert.match(await page.locator("#window-mirror-reason").innerText(), /Wayland.*没有 X11.*幻灯片和文档视图照常可用/);
  assert.equal(await page.locator("#mirror-enabled").isDisabled(), false);
  await page.locator('input[name="engine"][value="deepseek"]').check();
  await page.fill("#deepseek-key", "sk-ffffffffffffffffffffffffffffffff");
  await page.locator('.test-key[data-engine="deepseek"]').click();
  assert.match(await toastText(page, "DeepSeek Key 无效或未授权"), /账户是否还有余额/);
  await page.fill("#deepseek-key", GOOD_KEY);
  await page.click("#save-settings");
  const dialog = page.locator("dialog#confirm[open]");
  await dialog.waitFor();
  assert.match(await dialog.innerText(), /只发送要识别的那张图片/);
  await shot(page, "desktop-consent.png");
  await dialog.locator("button.primary").click();
  await toastText(page, "已同意在线识别");
  assert.equal(service.settings().engine, "deepseek");
  assert.equal(service.settings().deepseek_api_key, GOOD_KEY);
  assert.equal(service.settings().online_consent, true);
  assert.equal(await page.locator("#deepseek-key-state").innerText(), "已设置");
  await page.locator('.test-key[data-engine="deepseek"]').click();
  await toastText(page, "Key 可以用");
  await page.click("#save-settings");
  await toastText(page, "设置已保存");
  await page.waitForTimeout(300);
  assert.equal(await page.locator("dialog#confirm[open]").count(), 0, "the consent is asked only once");
  const config = await (await fetch(service.base + "/config")).text();
  assert.ok(!config.includes(GOOD_KEY), "the key never comes back");

  // A relay address without its computer key is refused with its hint; nothing is saved.
  await page.fill("#relay-url", "https://relay.example.cn/mathwick/r/Room_12345");
  await page.click("#save-settings");
  assert.match(await toastText(page, "中继地址缺少电脑端密钥"), /含 #pc= 密钥/);
  assert.equal(service.settings().relay_url, "");
  await page.fill("#relay-url", "");

  // The local model: progress moves, then the download is cancelled.
  await page.click("#download-start");
  await page.locator("#download-text", { hasText: "正在下载" }).waitFor();
  const done = async () => (await (await fetch(service.base + "/api/local_model/status")).json()).download.done;
  const first = await done();
  await waitFor(async () => (await done()) > first + 1024 * 1024);
  await page.locator("#download-text", { hasText: /[1-9][\d.]* MB/ }).waitFor();
  await shot(page, "desktop-settings.png");
  await page.click("#download-cancel");
  await page.locator("#download-text", { hasText: "已取消" }).waitFor({ timeout: 10000 });
  const state = (await (await fetch(service.base + "/api/local_model/status")).json()).download.state;
  assert.equal(state, "cancelled");

  // The About box's update check shows the banner at once; its download button opens the
  // program's own download page; closing it keeps it closed.
  await page.click("#update-check");
  await toastText(page, "有新版本 9.9.0");
  const banner = page.locator(".banner", { hasText: "Mathwick 9.9.0 已发布" });
  await banner.waitFor();
  assert.match(await banner.innerText(), /拍照识别更准了/);
  await shot(page, "desktop-update.png");
  await banner.locator('[data-act="download"]').click();
  await waitFor(async () => service.opened().includes("#download"));
  assert.equal(service.opened().trim().split("\n").pop(), "https://mathwick.example/#download");
  await banner.locator('[data-act="dismiss"]').click();
  await banner.waitFor({ state: "detached" });
  await page.waitForTimeout(1500);
  assert.equal(await banner.count(), 0, "a closed banner stays closed through polls");
  const status = await (await fetch(service.base + "/api/update/status")).json();
  assert.equal(status.show, false);
  assert.equal(service.settings().update_last_prompt.version, "9.9.0");

  // The font offer: when the service says the suite's fonts could be installed (stood in for here:
  // this machine has no WPS), the page asks once and passes the answer on.
  await page.route("**/api/mac/fonts", (route) =>
    route.request().method() === "GET"
      ? route.fulfill({ json: { ok: true, missing: ["Cambria.ttc"], can_enable: ["Cambria.ttc"], should_ask: true } })
      : route.continue());
  await page.reload();
  const offer = page.locator("dialog#confirm[open]");
  await offer.waitFor();
  assert.match(await offer.innerText(), /让公式显示得和 Windows 一样/);
  await shot(page, "desktop-fonts.png");
  await offer.locator("button.primary").click();
  await toastText(page, "好了");
  assert.equal(service.settings().mac_font_prompt, "enabled");
  await page.unroute("**/api/mac/fonts");
  const fonts = await (await fetch(service.base + "/api/mac/fonts")).json();
  assert.equal(fonts.should_ask, false);
});
