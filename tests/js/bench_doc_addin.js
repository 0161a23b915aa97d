// Runs the real add-in against the simulated writer for the document bench:
//   node bench_doc_addin.js <service base url> ws|poll
// The writer holds a 100-page document: paragraphs of two lines, an equation in every tenth.
"use strict";
const fs = require("fs");
const os = require("os");
const path = require("path");
const { loadAddin } = require("./lib/addin-host");
const { createSystem, makeDocx } = require("./wps-sim");

const M = 'xmlns:m="http://schemas.openxmlformats.org/officeDocument/2006/math"';
const EQUATION = { omml: `<m:oMath ${M}><m:f><m:num><m:r><m:t>a</m:t></m:r></m:num><m:den><m:r><m:t>b</m:t></m:r></m:den></m:f></m:oMath>` };
const LINE = "已知函数在区间上单调递增，求实数的取值范围并说明理由。";

function hundredPages() {
  const paragraphs = [];
  for (let i = 0; i < 1800; i++) {
    paragraphs.push(i % 10 === 0 ? [`${i + 1}. ${LINE}`, EQUATION, LINE] : [`${i + 1}. ${LINE}${LINE}`]);
  }
  return makeDocx(paragraphs);
}

async function main() {
  const [base, mode] = process.argv.slice(2);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "mwk-bench-doc-"));
  const file = path.join(dir, "hundred.docx");
  fs.writeFileSync(file, hundredPages());
  const system = createSystem();
  system.writer.open(file);
  const pages = system.writer.layout(system.writer.documents[0]).pages;
  const addin = await loadAddin({
    base,
    program: system.writer,
    webSocket: mode === "poll" ? "silent" : "real",
    options: { wsOpenTimeoutMs: 200 },
  });
  addin.load();
  console.log(`add-in loaded (${pages} pages)`);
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
