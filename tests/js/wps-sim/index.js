// The simulated WPS: one "system" with a shared clipboard and the programs that run on it.
"use strict";
const { PresentationProgram } = require("./presentation");
const { WriterProgram } = require("./writer");
const { writeZip } = require("./zip");
const xml = require("./xml");

function createSystem() {
  // modes: how the unverified calls answer (see modes.js); all "works" unless a test says otherwise.
  const system = { clipboard: null, modes: {} };
  system.presentation = new PresentationProgram(system);
  system.writer = new WriterProgram(system);
  return system;
}

const NS = {
  p: "http://schemas.openxmlformats.org/presentationml/2006/main",
  a: "http://schemas.openxmlformats.org/drawingml/2006/main",
  r: "http://schemas.openxmlformats.org/officeDocument/2006/relationships",
  mc: "http://schemas.openxmlformats.org/markup-compatibility/2006",
  a14: "http://schemas.microsoft.com/office/drawing/2010/main",
  m: "http://schemas.openxmlformats.org/officeDocument/2006/math",
};

const emu = (points) => Math.round(points * 12700);

// A shape's text body: each paragraph is a list of parts, text or {omml}.
function textBody(paragraphs) {
  const paras = paragraphs.map((parts) => {
    const runs = parts.map((part) => {
      if (typeof part === "string") return `<a:r><a:rPr lang="zh-CN"/><a:t>${xml.escapeText(part)}</a:t></a:r>`;
      return `<mc:AlternateContent><mc:Choice Requires="a14"><a14:m>${part.omml}</a14:m></mc:Choice>` +
        `<mc:Fallback><a:r><a:t>[公式]</a:t></a:r></mc:Fallback></mc:AlternateContent>`;
    });
    return `<a:p>${runs.join("")}</a:p>`;
  });
  return `<p:txBody><a:bodyPr/><a:lstStyle/>${paras.join("")}</p:txBody>`;
}

// A .pptx package: slides is a list of shape lists; a shape is
// {name, left, top, width, height, paragraphs: [[text | {omml}]], textBox, placeholder (its type,
// such as "title")}.
function makePptx(slides, { width = 960, height = 540 } = {}) {
  const entries = [];
  const slideRels = slides.map((_, i) => `<Relationship Id="rId${i + 2}" Type="${NS.r}/slide" Target="slides/slide${i + 1}.xml"/>`);
  entries.push(["[Content_Types].xml",
    `<?xml version="1.0" encoding="UTF-8" standalone="yes"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">` +
    `<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/>` +
    `<Override PartName="/ppt/presentation.xml" ContentType="application/vnd.openxmlformats-officedocument.presentationml.presentation.main+xml"/>` +
    slides.map((_, i) => `<Override PartName="/ppt/slides/slide${i + 1}.xml" ContentType="application/vnd.openxmlformats-officedocument.presentationml.slide+xml"/>`).join("") +
    `</Types>`]);
  entries.push(["_rels/.rels",
    `<?xml version="1.0" encoding="UTF-8" standalone="yes"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">` +
    `<Relationship Id="rId1" Type="${NS.r}/officeDocument" Target="ppt/presentation.xml"/></Relationships>`]);
  entries.push(["ppt/presentation.xml",
    `<?xml version="1.0" encoding="UTF-8" standalone="yes"?><p:presentation xmlns:p="${NS.p}" xmlns:a="${NS.a}" xmlns:r="${NS.r}">` +
    `<p:sldIdLst>${slides.map((_, i) => `<p:sldId id="${256 + i}" r:id="rId${i + 2}"/>`).join("")}</p:sldIdLst>` +
    `<p:sldSz cx="${emu(width)}" cy="${emu(height)}"/><p:notesSz cx="6858000" cy="9144000"/></p:presentation>`]);
  entries.push(["ppt/_rels/presentation.xml.rels",
    `<?xml version="1.0" encoding="UTF-8" standalone="yes"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">${slideRels.join("")}</Relationships>`]);
  slides.forEach((shapes, i) => {
    const sps = shapes.map((shape, j) =>
      `<p:sp><p:nvSpPr><p:cNvPr id="${j + 2}" name="${xml.escapeAttr(shape.name || "Shape " + (j + 1))}"/>` +
      `<p:cNvSpPr${shape.textBox === false ? "" : ' txBox="1"'}/>` +
      `${shape.placeholder ? `<p:nvPr><p:ph type="${xml.escapeAttr(shape.placeholder)}"/></p:nvPr>` : "<p:nvPr/>"}</p:nvSpPr>` +
      `<p:spPr><a:xfrm><a:off x="${emu(shape.left || 0)}" y="${emu(shape.top || 0)}"/><a:ext cx="${emu(shape.width || 100)}" cy="${emu(shape.height || 40)}"/></a:xfrm>` +
      `<a:prstGeom prst="rect"><a:avLst/></a:prstGeom></p:spPr>` +
      (shape.paragraphs ? textBody(shape.paragraphs) : "") + `</p:sp>`);
    entries.push([`ppt/slides/slide${i + 1}.xml`,
      `<?xml version="1.0" encoding="UTF-8" standalone="yes"?><p:sld xmlns:p="${NS.p}" xmlns:a="${NS.a}" xmlns:r="${NS.r}" xmlns:mc="${NS.mc}" xmlns:a14="${NS.a14}" xmlns:m="${NS.m}">` +
      `<p:cSld><p:spTree><p:nvGrpSpPr><p:cNvPr id="1" name=""/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr><p:grpSpPr/>${sps.join("")}</p:spTree></p:cSld></p:sld>`]);
  });
  return writeZip(entries);
}

// A .docx package: paragraphs are lists of parts, text or {omml}.
function makeDocx(paragraphs) {
  const body = paragraphs.map((parts) => "<w:p>" + parts.map((part) =>
    typeof part === "string" ? `<w:r><w:t xml:space="preserve">${xml.escapeText(part)}</w:t></w:r>` : part.omml).join("") + "</w:p>").join("");
  return writeZip([
    ["[Content_Types].xml", `<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>`],
    ["_rels/.rels", `<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="${NS.r}/officeDocument" Target="word/document.xml"/></Relationships>`],
    ["word/document.xml", `<?xml version="1.0" encoding="UTF-8"?><w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main" xmlns:m="${NS.m}"><w:body>${body}<w:sectPr/></w:body></w:document>`],
  ]);
}

module.exports = { createSystem, makePptx, makeDocx, NS, CALLS: require("./modes").CALLS };
