// Runs the real add-in against the simulated presentation program for the exchange bench:
//   node bench_addin.js <service base url> ws|poll [lesson]
// "poll" gives the add-in a WebSocket that never opens, so it falls back to long-polling;
// "lesson" opens the slide tests' lesson (a title, a two-line text box, a picture frame).
"use strict";
const fs = require("fs");
const os = require("os");
const path = require("path");
const { loadAddin } = require("./lib/addin-host");
const { createSystem, makePptx } = require("./wps-sim");
const { LESSON } = require("./lib/lesson");

async function main() {
  const [base, mode, deck] = process.argv.slice(2);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "mwk-bench-"));
  const file = path.join(dir, "bench.pptx");
  fs.writeFileSync(file, makePptx(deck === "lesson" ? LESSON : [[{ name: "t", paragraphs: [["x"]] }]]));
  const system = createSystem();
  system.presentation.open(file);
  const addin = await loadAddin({
    base,
    program: system.presentation,
    webSocket: mode === "poll" ? "silent" : "real",
    options: { wsOpenTimeoutMs: 200 },
  });
  addin.load();
  console.log("add-in loaded");
  process.on("SIGTERM", () => {
    addin.stop();
    fs.rmSync(dir, { recursive: true, force: true });
    process.exit(0);
  });
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
