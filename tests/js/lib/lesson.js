// A lesson open in the simulated presentation program, connected through the real add-in to a
// running service whose cloud recognition is a local stand-in answering fixed LaTeX.
"use strict";
const fs = require("fs");
const http = require("http");
const os = require("os");
const path = require("path");
const { startService } = require("./service");
const { loadAddin, waitFor } = require("./addin-host");
const { createSystem, makePptx } = require("../wps-sim");

// Slide 1 holds a title and a two-paragraph text box; with the simulator's metric (18 pt, insets
// 7.2/3.6 pt) the body's second line spans y 145.2-166.8 pt and its characters start at x 47.2 pt.
const LESSON = [
  [{ name: "标题", left: 40, top: 30, width: 600, height: 60, paragraphs: [["勾股定理"]] },
   { name: "正文", left: 40, top: 120, width: 400, height: 200, paragraphs: [["直角三角形中"], ["斜边 c 满足 = a+b"]] },
   { name: "图片框", left: 600, top: 300, width: 200, height: 150, textBox: false }],
  [{ name: "第二页", left: 40, top: 40, width: 400, height: 60, paragraphs: [["第二页的内容"]] }],
];

// An OpenAI-compatible chat completions stand-in that answers `latex` to every request.
async function startRecognitionStandIn(latex) {
  const requests = [];
  const server = http.createServer((req, res) => {
    let body = "";
    req.on("data", (d) => (body += d));
    req.on("end", () => {
      requests.push({ url: req.url, bytes: body.length });
      res.setHeader("Content-Type", "application/json");
      res.end(JSON.stringify({ choices: [{ message: { role: "assistant", content: standIn.latex } }] }));
    });
  });
  const standIn = { latex, requests };
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  standIn.base = `http://127.0.0.1:${server.address().port}`;
  standIn.stop = () => new Promise((r) => server.close(r));
  return standIn;
}

// `config` adds settings to the stored ones and `env` variables to the service's environment.
async function startLesson(t, { recognised = "x^{2}", transport = "real", config = {}, env = {} } = {}) {
  const standIn = await startRecognitionStandIn(recognised);
  t.after(() => standIn.stop());
  const root = fs.mkdtempSync(path.join(os.tmpdir(), "mwk-lesson-"));
  const data = path.join(root, "data");
  fs.mkdirSync(path.join(data, "Mathwick"), { recursive: true });
  fs.writeFileSync(path.join(data, "Mathwick", "config.json"),
    JSON.stringify({ engine: "qwen", qwen_api_key: "sk-test-0000", online_consent: true, ...config }));
  const service = await startService({ env: { XDG_DATA_HOME: data, MWK_CLOUD_BASE: standIn.base, ...env } });
  t.after(async () => {
    if (process.env.MWK_KEEP_LOGS) {
      const logs = path.join(data, "Mathwick", "logs");
      for (const f of fs.readdirSync(logs)) process.stderr.write(fs.readFileSync(path.join(logs, f), "utf8"));
    }
    await service.stop();
    fs.rmSync(root, { recursive: true, force: true });
  });
  const token = JSON.parse(fs.readFileSync(path.join(data, "Mathwick", "config.json"), "utf8")).pair_token;

  const system = createSystem();
  const file = path.join(service.root, "lesson.pptx");
  fs.writeFileSync(file, makePptx(LESSON));
  system.presentation.open(file);
  const addin = await loadAddin({ base: service.base, program: system.presentation, webSocket: transport });
  t.after(() => addin.stop());
  addin.load();
  await waitFor(async () => (await service.status()).powerpoint?.connected, { timeout: 10000 });
  const pres = () => system.presentation.presentations.find((p) => p.fullName === file);
  return { service, system, standIn, token, addin, pres, slide: (n = 1) => pres().slides[n - 1], file };
}

async function call(service, method, route, body, headers = {}) {
  const response = await fetch(service.base + route, {
    method,
    headers: body === undefined ? headers : { "Content-Type": "application/json", ...headers },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await response.text();
  let json = null;
  try {
    json = text ? JSON.parse(text) : null;
  } catch (e) {
    json = null;
  }
  return { status: response.status, body: json, headers: response.headers, text };
}

module.exports = { startLesson, call, LESSON };
