// The desktop page in headless Chromium at the window's size: total bytes transferred for one
// load (cache off), and the time from navigation start to the first rendered MathML preview of a
// formula typed as soon as the page's DOM is ready. Prints each figure beside its target.
//
// Usage (after scripts/build.sh, from the source root): node bench/desktop_page_bench.js [runs]
"use strict";
const fs = require("fs");
const os = require("os");
const path = require("path");
const { chromium } = require(path.join(__dirname, "../tests/js/node_modules/playwright-core"));
const { startService } = require(path.join(__dirname, "../tests/js/lib/service"));

const CHROMIUM = process.env.MWK_CHROMIUM || "/usr/bin/chromium";
const SIZE_TARGET_KB = 150;
const PREVIEW_TARGET_MS = 300;
const FORMULA = "x=\\frac{-b\\pm\\sqrt{b^2-4ac}}{2a}";

// Runs in the page: types the formula once the DOM is there and notes when its MathML shows.
function typeWhenReady(formula) {
  document.addEventListener("DOMContentLoaded", () => {
    const preview = document.getElementById("preview");
    new MutationObserver((_, observer) => {
      if (preview.querySelector("math")) {
        window.__previewAt = performance.now();
        observer.disconnect();
      }
    }).observe(preview, { childList: true, subtree: true });
    const box = document.getElementById("latex");
    box.value = formula;
    box.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

(async () => {
  const runs = Number(process.argv[2] || 15);
  process.env.MWK_BINARY_DIR = process.env.MWK_BINARY_DIR || path.join(__dirname, "../build");
  const service = await startService();
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "mwk-bench-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM, headless: true, viewport: { width: 600, height: 720 },
    args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking", "--no-first-run"],
  });
  try {
    const page = context.pages()[0] || (await context.newPage());
    await page.addInitScript(typeWhenReady, FORMULA);
    const cdp = await context.newCDPSession(page);
    await cdp.send("Network.enable");
    await cdp.send("Network.setCacheDisabled", { cacheDisabled: true });
    let bytes = 0;
    const files = new Map();
    const urls = new Map();
    cdp.on("Network.requestWillBeSent", (e) => urls.set(e.requestId, e.request.url));
    cdp.on("Network.loadingFinished", (e) => {
      bytes += e.encodedDataLength;
      const url = new URL(urls.get(e.requestId) || "about:blank");
      files.set(url.pathname, (files.get(url.pathname) || 0) + e.encodedDataLength);
    });

    const times = [];
    const ready = [];
    const html = [];
    for (let i = 0; i < runs; i++) {
      if (i === 0) bytes = 0;
      await page.goto(service.base + "/", { waitUntil: "domcontentloaded" });
      await page.waitForFunction(() => window.__previewAt !== undefined, null, { timeout: 10000 });
      times.push(await page.evaluate(() => window.__previewAt));
      const nav = await page.evaluate(() => performance.getEntriesByType("navigation")[0].toJSON());
      html.push(nav.responseEnd);
      ready.push(nav.domContentLoadedEventStart);
      if (i === 0) {
        await page.waitForTimeout(300);
        const firstLoad = bytes;
        console.log(`desktop page, first load with cache off (page, styles, scripts, preview, first state poll):`);
        for (const [name, size] of files) console.log(`  ${name.padEnd(28)} ${(size / 1024).toFixed(1).padStart(7)} KB`);
        console.log(`total transfer: ${(firstLoad / 1024).toFixed(1)} KB   target < ${SIZE_TARGET_KB} KB   ${firstLoad / 1024 < SIZE_TARGET_KB ? "met" : "MISSED"}`);
      }
    }
    console.log(`  page HTML received ${median(html).toFixed(0)} ms, scripts ready (DOMContentLoaded) ${median(ready).toFixed(0)} ms (medians)`);
    const m = median(times);
    console.log(`navigation -> rendered preview (median of ${runs}): ${m.toFixed(0)} ms` +
      `   min ${Math.min(...times).toFixed(0)} ms  max ${Math.max(...times).toFixed(0)} ms   target < ${PREVIEW_TARGET_MS} ms   ${m < PREVIEW_TARGET_MS ? "met" : "MISSED"}`);
  } finally {
    await context.close();
    fs.rmSync(profile, { recursive: true, force: true });
    await service.stop();
  }
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
