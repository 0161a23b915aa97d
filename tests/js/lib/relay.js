// Starts `mathwick-relay` for a test on a free port, serving the pages from the source tree;
// resolves to its base address once it says it is ready.
"use strict";
const path = require("path");
const { spawn } = require("child_process");

async function startRelay(t) {
  const dir = process.env.MWK_BINARY_DIR || path.resolve(__dirname, "../../../build");
  const child = spawn(path.join(dir, "mathwick-relay"), ["--port", "0", "--web", path.resolve(__dirname, "../../..")], {
    stdio: ["ignore", "pipe", "pipe"],
  });
  t.after(() => child.kill("SIGTERM"));
  const port = await new Promise((resolve, reject) => {
    let out = "";
    const timer = setTimeout(() => reject(new Error("mathwick-relay did not start")), 10000);
    child.stdout.on("data", (d) => {
      out += d;
      const m = /已就绪：http:\/\/127\.0\.0\.1:(\d+)/.exec(out);
      if (m) {
        clearTimeout(timer);
        resolve(Number(m[1]));
      }
    });
    child.on("exit", (code) => reject(new Error(`mathwick-relay exited (${code})`)));
  });
  return `http://127.0.0.1:${port}`;
}

module.exports = { startRelay };
