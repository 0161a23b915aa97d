// The real add-in page in headless Chromium, loaded from the service's /wpsbridge/addin/ (so its
// Origin is the service's own), with the simulated WPS as its Application object.
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("fs");
const os = require("os");
const path = require("path");
const { chromium } = require("playwright-core");
const { startService } = require("./lib/service");
const { waitFor } = require("./lib/addin-host");
const { browserBundle } = require("./lib/browser-bundle");
const { makePptx } = require("./wps-sim");
const { readPresentation } = require("./wps-sim/presentation");

const CHROMIUM = process.env.MWK_CHROMIUM || "/usr/bin/chromium";

// Runs in the page before its scripts: WPS's globals, and on request a WebSocket that never
// opens (as reported for WPS for Linux).
function installWps({ bundle, content, silentSocket }) {
  // eslint-disable-next-line no-new-func
  new Function(bundle)();
  const system = window.WpsSim.createSystem();
  system.presentation.openContent("/home/teacher/lesson.pptx", content);
  window.__wps = system;
  window.Application = system.presentation.application;
  if (silentSocket) {
    window.WebSocket = function SilentWebSocket(url) {
      this.url = url;
      this.readyState = 0;
      this.close = function () { this.readyState = 3; };
      this.send = function () { throw new Error("not open"); };
    };
  }
}

test("the add-in page runs in headless Chromium over the WebSocket and over long-poll", async (t) => {
  assert.ok(fs.existsSync(CHROMIUM), `no Chromium at ${CHROMIUM}: run scripts/setup.sh`);
  const service = await startService({ env: { MWK_DEV: "1" } });
  t.after(() => service.stop());
  const file = path.join(service.root, "lesson.pptx");
  fs.writeFileSync(file, makePptx([[{ name: "正文", paragraphs: [["勾股定理"]] }]]));
  const content = readPresentation(file);
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "mwk-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update",
      "--disable-sync", "--no-first-run"],
  });
  t.after(async () => {
    await context.close();
    fs.rmSync(profile, { recursive: true, force: true });
  });
  const bundle = browserBundle();
  const read = async () => (await service.dev("read", { path: ["ActivePresentation", "Slides", 1, "Shapes", 1, "TextFrame", "TextRange", "Text"] })).body.result;

  for (const silentSocket of [false, true]) {
    const page = await context.newPage();
    await page.addInitScript(installWps, { bundle, content, silentSocket });
    await page.goto(`${service.base}/wpsbridge/addin/wpp/index.html`);
    assert.equal(await page.evaluate(() => location.origin), service.base);
    const previous = (await service.status()).powerpoint?.inst;
    await page.evaluate(() => {
      MathwickBridge.configure({ wsOpenTimeoutMs: 500 });
      OnAddinLoad({});
    });
    const inst = await page.evaluate(() => MathwickBridge.status().inst);
    assert.notEqual(inst, previous, "a new page is a new instance");
    await waitFor(async () => {
      const s = (await service.status()).powerpoint;
      return s && s.connected && s.inst === inst;
    });
    assert.equal(await page.evaluate(() => MathwickBridge.status().transport), silentSocket ? "poll" : "ws");
    assert.deepEqual(await read(), { value: "勾股定理" });
    // State changes made through the channel land in the page's simulated program.
    const count = (await service.dev("read", { path: ["ActivePresentation", "Slides", 1, "Shapes", "Count"] })).body.result;
    assert.deepEqual(count, { value: 1 });
    await page.close();
  }
});
