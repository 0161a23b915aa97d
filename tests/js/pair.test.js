// The pairing page in headless Chromium against the running service: three QR codes a tablet
// camera can read (checked on the rendered page with zbarimg), the greyed relay road, the no-LAN
// hint, and token renewal with its confirmation.
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const { execFileSync } = require("child_process");
const fs = require("fs");
const os = require("os");
const path = require("path");
const { chromium } = require("playwright-core");
const { startService } = require("./lib/service");

const CHROMIUM = process.env.MWK_CHROMIUM || "/usr/bin/chromium";
const DOCS = path.resolve(__dirname, "../../docs");
const RELAY_KEY = "pc_KEY-0123456789abcdef";

// What a tablet camera reads from a PNG: zbarimg from Debian's zbar-tools.
function decodeQr(png, dir) {
  const file = path.join(dir, `qr-${process.hrtime.bigint()}.png`);
  fs.writeFileSync(file, png);
  return execFileSync("zbarimg", ["--raw", "-q", file], { stdio: ["ignore", "pipe", "ignore"] }).toString().replace(/\n$/, "");
}

function lanAddress() {
  const found = Object.values(os.networkInterfaces()).flat().find((a) => a && a.family === "IPv4" && !a.internal);
  assert.ok(found, "the pairing page test needs a non-loopback IPv4 address on this machine");
  return found.address;
}

async function launch(t) {
  assert.ok(fs.existsSync(CHROMIUM), `Chromium not found at ${CHROMIUM} (scripts/setup.sh installs it)`);
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "mwk-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    locale: "zh-CN",
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update",
      "--disable-sync", "--no-first-run"],
  });
  t.after(async () => {
    await context.close();
    fs.rmSync(profile, { recursive: true, force: true });
  });
  return context;
}

function configFile(service) {
  return path.join(service.root, "data/Mathwick/config.json");
}
function readConfig(service) {
  return JSON.parse(fs.readFileSync(configFile(service), "utf8"));
}
function updateConfig(service, changes) {
  fs.writeFileSync(configFile(service), JSON.stringify({ ...readConfig(service), ...changes }, null, 2));
}

async function qrOnScreen(page, kind, dir) {
  await page.waitForSelector(`#qr-${kind}[data-state="ready"] img`);
  return decodeQr(await page.locator(`#qr-${kind} img`).screenshot(), dir);
}

test("the pairing page shows readable codes for each road and renews the token", async (t) => {
  const service = await startService();
  t.after(() => service.stop());
  const ip = lanAddress();
  // The configured address wins over the automatic choice, whatever kind of adapter carries it.
  updateConfig(service, { lan_ip: ip });
  const context = await launch(t);
  const page = await context.newPage();
  await page.setViewportSize({ width: 1180, height: 760 });
  await page.goto(`${service.base}/pair`);

  const token = readConfig(service).pair_token;
  const base = `http://${ip}:${service.port}`;
  assert.equal(await qrOnScreen(page, "wifi", service.root), `mwk://pair?base=${base}&token=${token}&v=2`);
  assert.equal(await qrOnScreen(page, "usb", service.root), "mwk://pair?base=http://127.0.0.1:52700&v=2");
  assert.equal(await page.textContent("#lan-ip"), ip);
  assert.equal(await page.textContent("#pair-url"), `${base}/tablet?token=${token}`);
  assert.match(await page.textContent("#usb-state"), /\S/);

  // No relay configured: the road is greyed with a sentence, and its code says so to a tablet.
  assert.equal(await page.getAttribute("#road-relay", "class"), "road disabled");
  assert.ok(await page.isVisible("#relay-off"));
  assert.match(await page.textContent("#relay-off"), /还没有设置中继地址/);
  assert.equal(decodeQr(Buffer.from(await (await fetch(`${service.base}/pair_qr.png?kind=relay`)).arrayBuffer()), service.root),
    "mathwick://relay-not-configured");
  if (process.env.MWK_SAVE_SCREENSHOTS === "1") await page.screenshot({ path: path.join(DOCS, "pair.png"), fullPage: true });

  // Renewal asks first; cancelling changes nothing.
  await page.click("#renew");
  assert.ok(await page.isVisible("#renew-dialog"));
  assert.match(await page.textContent("#renew-text"), /重新扫/);
  await page.click("#renew-cancel");
  assert.ok(await page.isHidden("#renew-dialog"));
  assert.equal(readConfig(service).pair_token, token);

  await page.click("#renew");
  await Promise.all([page.waitForEvent("load"), page.click("#renew-confirm")]);
  await page.waitForSelector("#toast:not([hidden])");
  const renewed = readConfig(service).pair_token;
  assert.notEqual(renewed, token);
  assert.equal(await qrOnScreen(page, "wifi", service.root), `mwk://pair?base=${base}&token=${renewed}&v=2`);
  // From the network, the old token no longer opens anything.
  const asTablet = (presented) => fetch(`${base}/api/info`, { headers: { "X-MWK-Token": presented } });
  assert.equal((await asTablet(token)).status, 401);
  assert.equal((await asTablet(renewed)).status, 200);

  // With a relay address the road opens, and its code carries the room without the computer key.
  updateConfig(service, { relay_url: `https://relay.example/mathwick/r/Room2024abc#pc=${RELAY_KEY}` });
  await page.reload();
  assert.equal(await qrOnScreen(page, "relay", service.root), "https://relay.example/mathwick/r/Room2024abc");
  assert.equal(await page.getAttribute("#road-relay", "class"), "road");
  assert.equal((await page.content()).includes(RELAY_KEY), false);
});

test("the pairing page fits the small window and explains a missing LAN address", async (t) => {
  const service = await startService();
  t.after(() => service.stop());
  const context = await launch(t);
  const page = await context.newPage();
  await page.setViewportSize({ width: 600, height: 720 });
  // The service finds no LAN address between the page and its code.
  await page.route("**/pair_qr.png?kind=wifi", (route) => route.fulfill({
    status: 409,
    contentType: "application/json",
    body: JSON.stringify({ ok: false, error: "没找到局域网地址，生成不了 WiFi 配对码", hint: "检查电脑是否连上了 WiFi 或网线；多网卡时可在 config.json 的 lan_ip 里指定", code: "no_lan" }),
  }));
  await page.goto(`${service.base}/pair`);
  await page.waitForSelector('#qr-wifi[data-state="no-lan"]');
  assert.match(await page.textContent("#qr-wifi"), /检查电脑是否连上了 WiFi 或网线/);
  assert.ok(await page.isVisible("#lan-retry"));
  assert.equal(await page.textContent("#lan-ip"), "未找到");
  assert.equal(await qrOnScreen(page, "usb", service.root), "mwk://pair?base=http://127.0.0.1:52700&v=2");
  const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
  assert.equal(overflow, 0, "no sideways scrolling in the small window");
  if (process.env.MWK_SAVE_SCREENSHOTS === "1") await page.screenshot({ path: path.join(DOCS, "pair-small.png"), fullPage: true });
});
