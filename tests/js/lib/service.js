// Starts the built service for a test: a free port, empty data and home folders, headless.
"use strict";
const { spawn } = require("child_process");
const fs = require("fs");
const os = require("os");
const path = require("path");
const { stopAddinsOf } = require("./addin-host");

function builtProgram() {
  const dir = process.env.MWK_BINARY_DIR || path.resolve(__dirname, "../../../build");
  return path.join(dir, "mathwick");
}

// Runs the program on `root`'s folders until it says it is ready; {child, port, stderr()}.
async function launch(root, env) {
  const child = spawn(builtProgram(), ["--headless"], {
    env: {
      ...process.env,
      XDG_DATA_HOME: path.join(root, "data"),
      HOME: path.join(root, "home"),
      TMPDIR: path.join(root, "tmp"),
      ...env,
    },
    stdio: ["ignore", "pipe", "pipe"],
  });
  let stderr = "";
  child.stderr.on("data", (d) => (stderr += d));
  const port = await new Promise((resolve, reject) => {
    let out = "";
    const timer = setTimeout(() => reject(new Error("service did not start: " + stderr)), 15000);
    child.stdout.on("data", (d) => {
      out += d;
      const m = /已就绪：http:\/\/127\.0\.0\.1:(\d+)/.exec(out);
      if (m) {
        clearTimeout(timer);
        resolve(Number(m[1]));
      }
    });
    child.on("exit", (code) => reject(new Error(`service exited (${code}): ${stderr}`)));
  });
  return { child, port, stderr: () => stderr };
}

async function terminate(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const exited = new Promise((r) => child.once("exit", r));
  child.kill("SIGTERM");
  const timer = setTimeout(() => child.kill("SIGKILL"), 8000);
  await exited;
  clearTimeout(timer);
}

async function startService({ env = {} } = {}) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), "mwk-js-"));
  for (const sub of ["data", "home", "tmp"]) fs.mkdirSync(path.join(root, sub));
  let run = await launch(root, env);
  return {
    port: run.port,
    base: `http://127.0.0.1:${run.port}`,
    root,
    // How the service ended, when it ended before stop(): a crash must fail the test, not hang it.
    ended() {
      const child = run.child;
      return child.exitCode === null && child.signalCode === null
        ? null
        : { code: child.exitCode, signal: child.signalCode, stderr: run.stderr() };
    },
    // Stops the program as the teacher's logout would and starts it again on the same folders
    // (it takes its last port again); resolves once the new one is ready.
    async restart({ downMs = 0 } = {}) {
      await terminate(run.child);
      if (downMs) await new Promise((r) => setTimeout(r, downMs));
      run = await launch(root, env);
      this.port = run.port;
      this.base = `http://127.0.0.1:${run.port}`;
    },
    async stop() {
      const early = this.ended();
      stopAddinsOf(this.base);
      await terminate(run.child);
      fs.rmSync(root, { recursive: true, force: true });
      if (early) throw new Error(`the service ended on its own (${early.signal || "exit " + early.code}): ${early.stderr}`);
    },
    // Runs a development experiment on the service's office-call worker.
    async dev(name, args) {
      const response = await fetch(`${this.base}/wpsbridge/dev/${name}`, {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify(args),
      });
      return { status: response.status, body: await response.json() };
    },
    async status() {
      return (await (await fetch(`${this.base}/wpsbridge/status`)).json()).apps;
    },
  };
}

module.exports = { startService, builtProgram };
