// The simulated writer program: documents held as WordprocessingML (paragraphs with their
// properties, runs of text, equations and inline pictures, tables kept cell by cell, the other
// package parts as they came), ranges over Word's character positions, the selection, bookmarks,
// InsertXML of flat OPC packages (equations built from their OMML), OMaths, InlineShapes,
// WordOpenXML (the whole package as one flat OPC text), a page layout, a scrolled view and undo
// records. Same rules as the presentation program: a new wrapper per read, Count and 1-based
// Item(n), positional arguments, throwing.
//
// Equations: InsertXML brings an equation in its linear form; OMath.BuildUp turns it into the
// professional form its OMML describes. WordOpenXML writes a linear equation as the program keeps
// one: an m:oMath holding a single run of linear text (`(a+b)/c`, `x^2`, `√(x)`, see
// `linearText`), without the structures of its OMML. Its positions and Range.Text stay those of
// the built form (the text of its OMML's runs), so that building up moves nothing.
//
// Positions: every character, equation character and paragraph mark is one position; an inline
// picture is one position whose text is "/"; the mark that ends the last paragraph of a table cell
// and the end-of-row mark (a paragraph of its own) are one position each, shown as "\r\x07".
// List numbers take no position and no text.
//
// Layout (documented so that tests can compute what the host answers):
//  - A line is 1.5 x the largest font size on it; CJK characters are as wide as the font size,
//    others half of it, an equation 0.6 x size per character, a picture its drawn extent.
//  - Lines fill the page's text width (a table cell: the width divided by the grid's columns);
//    a paragraph that does not fit on the rest of a page starts the next one; a table row too.
//  - The page is the section's size and margins (US Letter with 72 pt top and bottom and 90 pt
//    side margins when the document has none).
//  - The view shows the pages one below the other with PAGE_GAP points between them, at 100 %:
//    one view unit is one point. The window's view is `width` x `height` units; `scrollTop` is the
//    view position at its top line. SmallScroll moves it SCROLL_LINE_POINTS per line.
//  - RangeFromPoint answers the start of the line under a view point; GetPoint is its inverse and
//    answers where a position's character is shown (`pointOf`).
"use strict";
const { modeOf, lacking } = require("./modes");
const fs = require("fs");
const path = require("path");
const { readZip } = require("./zip");
const xml = require("./xml");

const LINE_FACTOR = 1.5;
const LINE_POINTS = 18;
const SCROLL_LINE_POINTS = 18;
const PAGE_GAP = 12;
const DEFAULT_FONT = { name: "宋体", size: 12 };
const DEFAULT_PAGE = { width: 612, height: 792, top: 72, bottom: 72, left: 90, right: 90 };
const TOP_MARGIN = DEFAULT_PAGE.top;
// What Font.Size answers for a range whose characters differ in size.
const UNDEFINED_SIZE = 9999999;
const CELL_MARK_TEXT = "\r\x07";
const W_NS = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
const M_NS = "http://schemas.openxmlformats.org/officeDocument/2006/math";
const PKG_NS = "http://schemas.microsoft.com/office/2006/xmlPackage";

function hostError(message) {
  return new Error(message);
}

function mathText(omml) {
  return xml.findAll(omml, ["m:t"]).map(xml.textOf).join("");
}

// The linear form of an equation (OMML text or node): fractions a/b, scripts x^2 and x_i, roots
// √x, delimiters with their characters, n-ary operators ∑_(i=1)^n▒x, accents and bars after
// their base; an argument longer than one character is put in parentheses. Other structures show
// their parts in order.
function linearText(omml) {
  const root = typeof omml === "string" ? xml.parse(omml) : omml;
  const part = (node, name) => (node ? xml.elements(node).find((e) => e.name === name) || null : null);
  const val = (props, name, fallback) => {
    const found = part(props, name);
    return found && found.attrs["m:val"] !== undefined ? found.attrs["m:val"] : fallback;
  };
  const group = (node) => {
    const text = lin(node);
    return [...text].length > 1 ? `(${text})` : text;
  };
  const script = (mark, node) => (node && lin(node) ? mark + group(node) : "");
  function lin(node) {
    if (!node) return "";
    switch (node.name) {
      case "m:r": return xml.findAll(node, ["m:t"]).map(xml.textOf).join("");
      case "m:f": return `${group(part(node, "m:num"))}/${group(part(node, "m:den"))}`;
      case "m:sSup": return group(part(node, "m:e")) + script("^", part(node, "m:sup"));
      case "m:sSub": return group(part(node, "m:e")) + script("_", part(node, "m:sub"));
      case "m:sSubSup": return group(part(node, "m:e")) + script("_", part(node, "m:sub")) + script("^", part(node, "m:sup"));
      case "m:sPre": return script("_", part(node, "m:sub")) + script("^", part(node, "m:sup")) + group(part(node, "m:e"));
      case "m:rad": {
        const degree = lin(part(node, "m:deg"));
        return degree ? `√(${degree}&${lin(part(node, "m:e"))})` : "√" + group(part(node, "m:e"));
      }
      case "m:d": {
        const props = part(node, "m:dPr");
        const parts = xml.elements(node).filter((e) => e.name === "m:e").map(lin);
        return val(props, "m:begChr", "(") + parts.join(val(props, "m:sepChr", "|")) + val(props, "m:endChr", ")");
      }
      case "m:nary": {
        const props = part(node, "m:naryPr");
        return val(props, "m:chr", "∫") + script("_", part(node, "m:sub")) + script("^", part(node, "m:sup")) + "▒" + group(part(node, "m:e"));
      }
      case "m:acc": return group(part(node, "m:e")) + val(part(node, "m:accPr"), "m:chr", "\u0302");
      case "m:bar": return group(part(node, "m:e")) + "¯";
      default: return xml.elements(node).map(lin).join("");
    }
  }
  return lin(root);
}

const attr = (node, name) => (node && node.attrs[name] !== undefined ? node.attrs[name] : undefined);
const child = (node, name) => (node ? xml.elements(node).find((e) => e.name === name) || null : null);

// The runs of one w:p: text runs keep their w:rPr, pictures their whole w:r.
function readRuns(p) {
  const runs = [];
  const walk = (parent) => {
    for (const node of xml.elements(parent)) {
      if (node.name === "w:r") {
        if (xml.findAll(node, ["w:drawing", "w:pict", "w:object"]).length) {
          runs.push({ text: "/", raw: xml.serialize(node) });
          continue;
        }
        const text = xml.elements(node).map((e) => (e.name === "w:t" ? xml.textOf(e) : e.name === "w:tab" ? "\t" : "")).join("");
        const rPr = child(node, "w:rPr");
        if (text) runs.push(rPr ? { text, rpr: xml.serialize(rPr) } : { text });
      } else if (node.name === "m:oMath") {
        runs.push({ text: mathText(node), omml: xml.serialize(node) });
      } else if (node.name === "m:oMathPara") {
        for (const math of xml.elements(node).filter((e) => e.name === "m:oMath")) {
          runs.push({ text: mathText(math), omml: xml.serialize(math), display: true });
        }
      } else if (["w:hyperlink", "w:ins", "w:smartTag", "w:customXml", "w:sdt", "w:sdtContent", "w:fldSimple"].includes(node.name)) {
        walk(node);
      }
    }
  };
  walk(p);
  return runs;
}

function readParagraph(p, cell) {
  const paragraph = { runs: readRuns(p) };
  const pPr = child(p, "w:pPr");
  if (pPr) paragraph.ppr = xml.serialize(pPr);
  if (cell) paragraph.cell = cell;
  return paragraph;
}

// w:body -> {paragraphs, tables, sectPr}. Tables nested in a cell keep their paragraphs in the cell.
function readBody(body) {
  const paragraphs = [];
  const tables = [];
  let sectPr = "";
  for (const node of xml.elements(body)) {
    if (node.name === "w:p") {
      paragraphs.push(readParagraph(node, null));
    } else if (node.name === "w:tbl") {
      const t = tables.length;
      const table = { tblPr: xml.serialize(child(node, "w:tblPr") || { name: "w:tblPr", attrs: {}, children: [] }),
        tblGrid: child(node, "w:tblGrid") ? xml.serialize(child(node, "w:tblGrid")) : "", rows: [] };
      tables.push(table);
      xml.elements(node).filter((e) => e.name === "w:tr").forEach((tr, r) => {
        const row = { trPr: child(tr, "w:trPr") ? xml.serialize(child(tr, "w:trPr")) : "", cells: [] };
        table.rows.push(row);
        xml.elements(tr).filter((e) => e.name === "w:tc").forEach((tc, c) => {
          row.cells.push({ tcPr: child(tc, "w:tcPr") ? xml.serialize(child(tc, "w:tcPr")) : "" });
          const inner = xml.findAll(tc, ["w:p"]);
          if (!inner.length) paragraphs.push({ runs: [], cell: { t, r, c } });
          for (const p of inner) paragraphs.push(readParagraph(p, { t, r, c }));
        });
        paragraphs.push({ runs: [], cell: { t, r }, rowEnd: true });
      });
    } else if (node.name === "w:sectPr") {
      sectPr = xml.serialize(node);
    }
  }
  return { paragraphs, tables, sectPr };
}

// w:p elements -> [{runs: [{text} | {text, omml}]}] (what InsertXML brings in).
function readParagraphs(body) {
  return xml.elements(body).filter((e) => e.name === "w:p").map((p) => ({ runs: readRuns(p) }));
}

function bodyOf(documentXml) {
  const root = xml.parse(documentXml);
  const body = xml.find(root, "w:body");
  if (!body) throw hostError("no w:body in the document");
  return { root, body };
}

// The w:document of a flat OPC package (pkg:package with a /word/document.xml part).
function documentOfFlatOpc(text) {
  let root;
  try {
    root = xml.parse(text);
  } catch (e) {
    throw hostError("InsertXML: the XML is not well formed: " + e.message);
  }
  if (root.name === "w:document") return root;
  if (root.name !== "pkg:package") throw hostError("InsertXML: not a flat OPC package");
  const part = xml.findAll(root, ["pkg:part"]).find((p) => p.attrs["pkg:name"] === "/word/document.xml");
  if (!part) throw hostError("InsertXML: the package has no /word/document.xml part");
  const data = xml.find(part, "pkg:xmlData");
  const doc = data && xml.elements(data)[0];
  if (!doc || doc.name !== "w:document") throw hostError("InsertXML: the document part holds no w:document");
  return doc;
}

// The package's parts other than the main document, in order, with their content types.
function packageParts(members) {
  const types = { defaults: {}, overrides: {} };
  const typesPart = members.get("[Content_Types].xml");
  if (typesPart) {
    for (const e of xml.elements(xml.parse(typesPart.toString("utf8")))) {
      if (e.name === "Default") types.defaults[String(e.attrs.Extension).toLowerCase()] = e.attrs.ContentType;
      if (e.name === "Override") types.overrides[e.attrs.PartName] = e.attrs.ContentType;
    }
  }
  const parts = [];
  for (const [name, bytes] of members) {
    if (name === "[Content_Types].xml" || name === "word/document.xml" || name.endsWith("/")) continue;
    const partName = "/" + name;
    const ext = name.slice(name.lastIndexOf(".") + 1).toLowerCase();
    const type = types.overrides[partName] || types.defaults[ext] || "application/octet-stream";
    const isXml = ext === "xml" || ext === "rels";
    parts.push(isXml ? { name: partName, type, xml: bytes.toString("utf8").replace(/^\uFEFF?<\?xml[^>]*\?>\s*/, "") } : { name: partName, type, binary: bytes });
  }
  return parts;
}

function pageGeometry(sectPr) {
  const page = { ...DEFAULT_PAGE };
  if (!sectPr) return page;
  const root = xml.parse(sectPr);
  const pgSz = child(root, "w:pgSz");
  const pgMar = child(root, "w:pgMar");
  const twips = (node, name, fallback) => {
    const v = Number(attr(node, name));
    return Number.isFinite(v) && attr(node, name) !== undefined ? v / 20 : fallback;
  };
  page.width = twips(pgSz, "w:w", page.width);
  page.height = twips(pgSz, "w:h", page.height);
  page.top = twips(pgMar, "w:top", page.top);
  page.bottom = twips(pgMar, "w:bottom", page.bottom);
  page.left = twips(pgMar, "w:left", page.left);
  page.right = twips(pgMar, "w:right", page.right);
  return page;
}

// Document default size and the sizes of paragraph styles, in points, from styles.xml.
function styleSizes(parts) {
  const out = { defaultSize: DEFAULT_FONT.size, styles: {} };
  const styles = parts.find((p) => p.name === "/word/styles.xml");
  if (!styles) return out;
  const root = xml.parse(styles.xml);
  const sz = (rPr) => {
    const v = Number(attr(child(rPr, "w:sz"), "w:val"));
    return Number.isFinite(v) && v > 0 ? v / 2 : undefined;
  };
  const defaults = xml.find(root, "w:rPrDefault");
  out.defaultSize = sz(defaults && child(defaults, "w:rPr")) || 10.5;
  for (const style of xml.elements(root).filter((e) => e.name === "w:style")) {
    const size = sz(child(style, "w:rPr"));
    if (size) out.styles[style.attrs["w:styleId"]] = size;
  }
  return out;
}

const positionsOf = (item) => (item.mark ? 1 : item.text.length);
const clone = (value) => JSON.parse(JSON.stringify(value));
const isCjk = (ch) => ch.codePointAt(0) >= 0x2e80;
const sameCell = (a, b) => a && b && a.t === b.t && a.r === b.r && a.c === b.c;

// Layout and spans are kept per state of a document: edits replace `doc.paragraphs`, so its
// identity names the state. A test that changes runs in place calls `touch(doc)`.
function memo(doc, name, compute) {
  if (!doc.memo || doc.memo.paragraphs !== doc.paragraphs) {
    Object.defineProperty(doc, "memo", { value: { paragraphs: doc.paragraphs, values: {} }, writable: true, configurable: true, enumerable: false });
  }
  if (!(name in doc.memo.values)) doc.memo.values[name] = compute();
  return doc.memo.values[name];
}

class WriterProgram {
  constructor(system) {
    this.system = system;
    this.documents = [];
    this.windows = [];
    this.untitled = 0;
  }

  get application() {
    return new WordApplication(this);
  }

  hasOpenDocument() {
    return this.documents.length > 0;
  }

  open(fileName, visible) {
    const full = path.resolve(String(fileName));
    if (!fs.existsSync(full)) throw hostError("Documents.Open: file not found: " + fileName);
    const members = readZip(fs.readFileSync(full));
    const part = members.get("word/document.xml");
    if (!part) throw hostError("not a document: " + fileName);
    const { root, body } = bodyOf(part.toString("utf8"));
    const { paragraphs, tables, sectPr } = readBody(body);
    const parts = packageParts(members);
    const rootAttrs = Object.entries(root.attrs).map(([k, v]) => ` ${k}="${xml.escapeAttr(v)}"`).join("");
    return this.adopt({ fullName: full, name: path.basename(full), paragraphs, tables, sectPr, parts, rootAttrs, ...styleSizes(parts) }, visible);
  }

  add(paragraphs) {
    this.untitled += 1;
    return this.adopt({ fullName: "", name: "文档" + this.untitled, paragraphs: paragraphs || [{ runs: [] }] }, true);
  }

  adopt(doc, visible) {
    doc.tables = doc.tables || [];
    doc.parts = doc.parts || [];
    doc.sectPr = doc.sectPr || "";
    doc.defaultSize = doc.defaultSize || DEFAULT_FONT.size;
    doc.styles = doc.styles || {};
    doc.bookmarks = new Map();
    doc.undo = [];
    doc.saved = true;
    // Adjacent runs of the same formatting are one run, as the program keeps them.
    this.rebuild(doc, this.flatten(doc));
    this.documents.push(doc);
    if (visible === undefined || visible === true || visible === -1 || visible === 1) {
      const win = { document: doc, width: 800, height: 600, scrollTop: 0 };
      this.windows.push(win);
      this.activeWindow = win;
      this.selection = { doc, start: 0, end: 0 };
    }
    return doc;
  }

  close(doc) {
    const i = this.documents.indexOf(doc);
    if (i < 0) throw hostError("Document.Close: the document is already closed");
    this.documents.splice(i, 1);
    this.windows = this.windows.filter((w) => w.document !== doc);
    if (this.activeWindow && this.activeWindow.document === doc) this.activeWindow = this.windows[this.windows.length - 1];
    doc.closed = true;
  }

  // Text of the whole story: what Content.Text answers.
  text(doc) {
    return memo(doc, "text", () => this.flatten(doc).map((i) => i.text).join(""));
  }

  // Text of the positions [start, end).
  rangeText(doc, start, end) {
    let at = 0;
    let out = "";
    for (const item of this.flatten(doc)) {
      const size = positionsOf(item);
      if (item.mark || item.raw) {
        if (at >= start && at < end) out += item.text;
      } else {
        const from = Math.max(start, at) - at;
        const to = Math.min(end, at + size) - at;
        if (to > from) out += item.text.slice(from, to);
      }
      at += size;
      if (at >= end) break;
    }
    return out;
  }

  length(doc) {
    return memo(doc, "length", () => this.flatten(doc).reduce((n, i) => n + positionsOf(i), 0));
  }

  touch(doc) {
    doc.memo = null;
  }

  // Paragraph spans [start, end) with the end after the mark.
  spans(doc) {
    return memo(doc, "spans", () => this.computeSpans(doc));
  }

  computeSpans(doc) {
    let at = 0;
    return doc.paragraphs.map((p) => {
      const size = p.runs.reduce((n, r) => n + r.text.length, 0) + 1;
      const span = { start: at, end: at + size };
      at = span.end;
      return span;
    });
  }

  record(doc, label) {
    doc.saved = false;
    // Inside a custom undo record every change up to its end is one step, named by the record.
    if (this.customRecord) {
      if (this.customRecord.docs.has(doc)) return;
      this.customRecord.docs.add(doc);
      label = this.customRecord.name;
    }
    doc.undo.push({ label, paragraphs: clone(doc.paragraphs), bookmarks: new Map([...doc.bookmarks].map(([k, v]) => [k, { ...v }])) });
  }

  // One item per position: characters, whole equations (atomic), pictures and paragraph marks;
  // a mark carries its paragraph's properties. Callers never change the items.
  flatten(doc) {
    return memo(doc, "items", () => this.computeItems(doc));
  }

  computeItems(doc) {
    const items = [];
    doc.paragraphs.forEach((p, pi) => {
      for (const run of p.runs) {
        if (run.omml || run.raw) items.push({ ...run, para: pi });
        else for (const ch of run.text) items.push(run.rpr ? { text: ch, para: pi, font: run.font, rpr: run.rpr } : { text: ch, para: pi, font: run.font });
      }
      const props = {};
      if (p.ppr) props.ppr = p.ppr;
      if (p.cell) props.cell = p.cell;
      if (p.rowEnd) props.rowEnd = true;
      const next = doc.paragraphs[pi + 1];
      const cellEnd = p.rowEnd || (p.cell && !(next && !next.rowEnd && sameCell(next.cell, p.cell)));
      items.push({ mark: true, para: pi, text: cellEnd ? CELL_MARK_TEXT : "\r", props });
    });
    return items;
  }

  rebuild(doc, items) {
    const paragraphs = [{ runs: [] }];
    for (const item of items) {
      if (item.mark) {
        Object.assign(paragraphs[paragraphs.length - 1], clone(item.props || {}));
        paragraphs.push({ runs: [] });
        continue;
      }
      const runs = paragraphs[paragraphs.length - 1].runs;
      const last = runs[runs.length - 1];
      const sameFormat = last && JSON.stringify(last.font) === JSON.stringify(item.font) && last.rpr === item.rpr;
      if (!item.omml && !item.raw && last && !last.omml && !last.raw && sameFormat) last.text += item.text;
      else if (item.omml) runs.push({ text: item.text, omml: item.omml, display: item.display, linear: item.linear, font: item.font });
      else if (item.raw) runs.push(item.font ? { text: item.text, raw: item.raw, font: item.font } : { text: item.text, raw: item.raw });
      else if (item.rpr) runs.push({ text: item.text, font: item.font, rpr: item.rpr });
      else runs.push({ text: item.text, font: item.font });
    }
    paragraphs.pop();
    doc.paragraphs = paragraphs.length ? paragraphs : [{ runs: [] }];
  }

  // Replaces [start, end) with `inserted` items (text characters, equations, marks). Equations
  // are atomic: one that overlaps the span goes whole. The last paragraph mark always stays, and
  // so do the marks of table cells and rows (a table keeps its shape). Bookmarks move with the text.
  replace(doc, start, end, inserted, label) {
    this.record(doc, label);
    const items = this.flatten(doc);
    const before = [];
    const kept = [];
    const after = [];
    let at = 0;
    items.forEach((item, i) => {
      const size = positionsOf(item);
      if (at + size <= start && !(size === 0 && at === start)) before.push(item);
      else if (at >= end || i === items.length - 1) after.push(item);
      else if (item.mark && item.props && item.props.cell) kept.push(item);
      at += size;
    });
    const removed = at - [...before, ...kept, ...after].reduce((n, i) => n + positionsOf(i), 0);
    const delta = inserted.reduce((n, i) => n + positionsOf(i), 0) - removed;
    for (const span of doc.bookmarks.values()) {
      for (const key of ["start", "end"]) {
        if (span[key] >= end) span[key] += delta;
        else if (span[key] > start) span[key] = start;
      }
    }
    this.rebuild(doc, [...before, ...inserted, ...kept, ...after]);
  }

  fontSizeOf(doc, paragraph, run) {
    if (run && run.font && run.font.size) return run.font.size;
    if (run && run.rpr) {
      const m = /<w:sz w:val="(\d+)"/.exec(run.rpr);
      if (m) return Number(m[1]) / 2;
    }
    const style = paragraph.ppr && /<w:pStyle w:val="([^"]+)"/.exec(paragraph.ppr);
    if (style && doc.styles[style[1]]) return doc.styles[style[1]];
    return doc.defaultSize;
  }

  // The layout: for every paragraph its page, its top on the page (points from the page's top
  // edge), its lines [{at: position offset, h}] and its horizontal extent; and the page count.
  layout(doc) {
    return memo(doc, "layout", () => this.computeLayout(doc));
  }

  computeLayout(doc) {
    const page = pageGeometry(doc.sectPr);
    const textWidth = page.width - page.left - page.right;
    const textHeight = page.height - page.top - page.bottom;
    const columns = (t) => {
      const grid = doc.tables[t] && doc.tables[t].tblGrid;
      const n = grid ? (grid.match(/<w:gridCol\b/g) || []).length : 0;
      return Math.max(1, n || (doc.tables[t] ? Math.max(...doc.tables[t].rows.map((r) => r.cells.length)) : 1));
    };
    const measure = (p, width) => {
      const lines = [];
      // `xs`: where each position of the line starts, from the line's left edge.
      let line = { at: 0, w: 0, h: 0, xs: [] };
      let offset = 0;
      const place = (w, h, size) => {
        if (line.w + w > width && line.w > 0) {
          lines.push(line);
          line = { at: offset, w: 0, h: 0, xs: [] };
        }
        for (let k = 0; k < size; k++) line.xs.push(line.w + (w * k) / size);
        line.w += w;
        line.h = Math.max(line.h, h);
        offset += size;
      };
      for (const run of p.runs) {
        const size = this.fontSizeOf(doc, p, run);
        if (run.raw) {
          const ext = /cx="(\d+)" cy="(\d+)"/.exec(run.raw);
          place(ext ? Number(ext[1]) / 12700 : size, Math.max(size * LINE_FACTOR, ext ? Number(ext[2]) / 12700 : 0), 1);
        } else if (run.omml) {
          place(run.text.length * size * 0.6, size * LINE_FACTOR, run.text.length);
        } else {
          for (const ch of run.text) place(isCjk(ch) ? size : size / 2, size * LINE_FACTOR, 1);
        }
      }
      if (line.h === 0) line.h = this.fontSizeOf(doc, p, null) * LINE_FACTOR;
      lines.push(line);
      return lines;
    };
    const boxes = new Array(doc.paragraphs.length);
    let pageNo = 1;
    let y = 0;
    let i = 0;
    while (i < doc.paragraphs.length) {
      const p = doc.paragraphs[i];
      if (!p.cell) {
        const lines = measure(p, textWidth);
        const h = lines.reduce((n, l) => n + l.h, 0);
        if (y + h > textHeight && y > 0) {
          pageNo += 1;
          y = 0;
        }
        boxes[i] = { page: pageNo, top: page.top + y, lines, h, x0: page.left, x1: page.left + textWidth };
        y += h;
        i += 1;
        continue;
      }
      // One table row: its cells side by side, then the end-of-row mark.
      const { t, r } = p.cell;
      const colWidth = textWidth / columns(t);
      const row = [];
      while (i < doc.paragraphs.length && doc.paragraphs[i].cell && doc.paragraphs[i].cell.t === t && doc.paragraphs[i].cell.r === r) {
        row.push(i);
        i += 1;
        if (doc.paragraphs[i - 1].rowEnd) break;
      }
      const heights = {};
      const measured = {};
      for (const k of row) {
        const q = doc.paragraphs[k];
        if (q.rowEnd) continue;
        measured[k] = measure(q, colWidth);
        heights[q.cell.c] = (heights[q.cell.c] || 0) + measured[k].reduce((n, l) => n + l.h, 0);
      }
      const rowHeight = Math.max(1, ...Object.values(heights));
      if (y + rowHeight > textHeight && y > 0) {
        pageNo += 1;
        y = 0;
      }
      const stacked = {};
      for (const k of row) {
        const q = doc.paragraphs[k];
        if (q.rowEnd) {
          boxes[k] = { page: pageNo, top: page.top + y, lines: [{ at: 0, h: 0 }], h: 0, x0: page.left + textWidth, x1: page.left + textWidth };
          continue;
        }
        const c = q.cell.c;
        const h = measured[k].reduce((n, l) => n + l.h, 0);
        boxes[k] = { page: pageNo, top: page.top + y + (stacked[c] || 0), lines: measured[k], h, x0: page.left + c * colWidth, x1: page.left + (c + 1) * colWidth };
        stacked[c] = (stacked[c] || 0) + h;
      }
      y += rowHeight;
    }
    return { page, boxes, pages: pageNo };
  }

  // Index of the paragraph holding `position` (the last one for the end of the story).
  paragraphAt(doc, position) {
    const spans = this.spans(doc);
    const index = spans.findIndex((s) => position < s.end);
    return index < 0 ? spans.length - 1 : index;
  }

  page(doc, position) {
    return this.layout(doc).boxes[this.paragraphAt(doc, position)].page;
  }

  // The top of the line holding `position`, in points from its page's top edge.
  top(doc, position) {
    const index = this.paragraphAt(doc, position);
    const box = this.layout(doc).boxes[index];
    const offset = position - this.spans(doc)[index].start;
    let y = box.top;
    for (let k = 0; k < box.lines.length - 1 && box.lines[k + 1].at <= offset; k++) y += box.lines[k].h;
    return y;
  }

  // The view: where page `n` begins, and the view's whole height.
  pageTop(layout, n) {
    return (n - 1) * (layout.page.height + PAGE_GAP);
  }

  viewHeight(layout) {
    return layout.pages * layout.page.height + (layout.pages - 1) * PAGE_GAP;
  }

  maxScroll(win) {
    return Math.max(0, this.viewHeight(this.layout(win.document)) - win.height);
  }

  scrollTo(win, top) {
    win.scrollTop = Math.min(this.maxScroll(win), Math.max(0, top));
  }

  // The view position of the line holding `position`.
  viewY(doc, position) {
    const layout = this.layout(doc);
    const index = this.paragraphAt(doc, position);
    return this.pageTop(layout, layout.boxes[index].page) + this.top(doc, position);
  }

  // The position at the start of the line under view point (x, y), or null.
  hit(win, x, y) {
    const doc = win.document;
    const layout = this.layout(doc);
    const spans = this.spans(doc);
    const viewY = win.scrollTop + y;
    const pageLeft = (win.width - layout.page.width) / 2;
    for (let i = 0; i < layout.boxes.length; i++) {
      const box = layout.boxes[i];
      const top = this.pageTop(layout, box.page) + box.top;
      if (box.h <= 0 || viewY < top || viewY >= top + box.h) continue;
      if (x < pageLeft + box.x0 || x >= pageLeft + box.x1) continue;
      let lineTop = top;
      for (const line of box.lines) {
        if (viewY < lineTop + line.h) return spans[i].start + line.at;
        lineTop += line.h;
      }
    }
    return null;
  }

  // The inverse of `hit`: the box of the character at `position` in view coordinates of the
  // window (from the viewport's top left corner): [left, top, width, height], the height being
  // its line's. A position after the last character of its line (its paragraph mark) is a box of
  // no width at the line's end.
  pointOf(win, position) {
    const doc = win.document;
    const layout = this.layout(doc);
    const index = this.paragraphAt(doc, position);
    const box = layout.boxes[index];
    const offset = position - this.spans(doc)[index].start;
    let k = 0;
    while (k < box.lines.length - 1 && box.lines[k + 1].at <= offset) k += 1;
    const line = box.lines[k];
    const xs = line.xs || [];
    const at = offset - line.at;
    const left = at < xs.length ? xs[at] : line.w || 0;
    const right = at + 1 < xs.length ? xs[at + 1] : line.w || 0;
    const pageLeft = (win.width - layout.page.width) / 2;
    return [pageLeft + box.x0 + left, this.viewY(doc, position) - win.scrollTop, right - left, line.h];
  }

  statistics(doc, kind) {
    return memo(doc, "statistic" + kind, () => this.computeStatistics(doc, kind));
  }

  computeStatistics(doc, kind) {
    const items = this.flatten(doc).filter((i) => !i.mark);
    const chars = items.flatMap((i) => (i.raw ? [] : [...i.text]));
    if (kind === 2) return this.layout(doc).pages;
    if (kind === 3) return chars.filter((ch) => !/\s/.test(ch)).length;
    if (kind === 5) return chars.length;
    if (kind === 4) return doc.paragraphs.filter((p) => !p.rowEnd && p.runs.length).length;
    if (kind === 1) return this.layout(doc).boxes.reduce((n, b) => n + (b.h > 0 ? b.lines.length : 0), 0);
    if (kind === 0) return (this.text(doc).match(/[\u2e80-\uffff]|[A-Za-z0-9]+/g) || []).length;
    throw hostError("Document.ComputeStatistics: unsupported statistic " + kind);
  }
}

function itemsOf(doc) {
  const items = [];
  const paragraphs = readParagraphs(xml.find(doc, "w:body"));
  paragraphs.forEach((p, i) => {
    for (const run of p.runs) {
      if (run.omml || run.raw) items.push(run);
      else for (const ch of run.text) items.push({ text: ch });
    }
    if (i < paragraphs.length - 1) items.push({ mark: true, text: "\r", props: {} });
  });
  return items;
}

function runXml(run) {
  if (run.omml) {
    const omml = run.linear ? `<m:oMath><m:r><m:t xml:space="preserve">${xml.escapeText(linearText(run.omml))}</m:t></m:r></m:oMath>` : run.omml;
    return run.display ? `<m:oMathPara>${omml}</m:oMathPara>` : omml;
  }
  if (run.raw) return run.raw;
  let rpr = run.rpr || "";
  if (run.font) {
    const kept = run.rpr ? xml.elements(xml.parse(run.rpr)).filter((e) => !["w:rFonts", "w:sz", "w:szCs"].includes(e.name)).map(xml.serialize).join("") : "";
    const name = xml.escapeAttr(run.font.name || "");
    const size = run.font.size ? `<w:sz w:val="${Math.round(run.font.size * 2)}"/><w:szCs w:val="${Math.round(run.font.size * 2)}"/>` : "";
    rpr = `<w:rPr>${name ? `<w:rFonts w:ascii="${name}" w:eastAsia="${name}" w:hAnsi="${name}"/>` : ""}${kept}${size}</w:rPr>`;
  }
  return `<w:r>${rpr}<w:t xml:space="preserve">${xml.escapeText(run.text)}</w:t></w:r>`;
}

const paragraphXml = (p) => `<w:p>${p.ppr || ""}${p.runs.map(runXml).join("")}</w:p>`;

// The body: paragraphs, and each table rebuilt row by row from its cells' paragraphs.
function bodyXml(doc) {
  const out = [];
  const paragraphs = doc.paragraphs;
  let i = 0;
  while (i < paragraphs.length) {
    const p = paragraphs[i];
    if (!p.cell) {
      out.push(paragraphXml(p));
      i += 1;
      continue;
    }
    const t = p.cell.t;
    const table = (doc.tables || [])[t] || { tblPr: "<w:tblPr/>", tblGrid: "", rows: [] };
    const rows = [];
    while (i < paragraphs.length && paragraphs[i].cell && paragraphs[i].cell.t === t) {
      const q = paragraphs[i];
      rows[q.cell.r] = rows[q.cell.r] || [];
      if (!q.rowEnd) (rows[q.cell.r][q.cell.c] = rows[q.cell.r][q.cell.c] || []).push(q);
      i += 1;
    }
    out.push(`<w:tbl>${table.tblPr}${table.tblGrid}` + rows.map((cells, r) => {
      const row = table.rows[r] || { trPr: "", cells: [] };
      return `<w:tr>${row.trPr}` + (cells || []).map((paras, c) =>
        `<w:tc>${(row.cells[c] || {}).tcPr || ""}${(paras || []).map(paragraphXml).join("") || "<w:p/>"}</w:tc>`).join("") + `</w:tr>`;
    }).join("") + `</w:tbl>`);
  }
  return out.join("") + (doc.sectPr || "");
}

function base64Lines(bytes) {
  return bytes.toString("base64").replace(/.{76}/g, "$&\n");
}

// The whole document as one flat OPC text: the main part rebuilt from the document's state, the
// other parts as the package brought them.
function flatOpc(program, doc) {
  const rootAttrs = doc.rootAttrs || ` xmlns:w="${W_NS}" xmlns:m="${M_NS}"`;
  const documentPart = `<pkg:part pkg:name="/word/document.xml" pkg:contentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"><pkg:xmlData>` +
    `<w:document${rootAttrs}><w:body>${bodyXml(doc)}</w:body></w:document></pkg:xmlData></pkg:part>`;
  const partXml = (part) => part.binary
    ? `<pkg:part pkg:name="${xml.escapeAttr(part.name)}" pkg:contentType="${xml.escapeAttr(part.type)}" pkg:compression="store"><pkg:binaryData>${base64Lines(part.binary)}</pkg:binaryData></pkg:part>`
    : `<pkg:part pkg:name="${xml.escapeAttr(part.name)}" pkg:contentType="${xml.escapeAttr(part.type)}"${part.name.endsWith(".rels") ? ' pkg:padding="512"' : ""}><pkg:xmlData>${part.xml}</pkg:xmlData></pkg:part>`;
  const parts = doc.parts || [];
  const first = parts.filter((p) => p.name === "/_rels/.rels");
  const rest = parts.filter((p) => p.name !== "/_rels/.rels");
  return `<?xml version="1.0" standalone="yes"?><?mso-application progid="Word.Document"?><pkg:package xmlns:pkg="${PKG_NS}">` +
    first.map(partXml).join("") + documentPart + rest.map(partXml).join("") + `</pkg:package>`;
}

// WordOpenXML as the mode says: degraded drops the equations (their text stays as plain runs);
// nothing answers an empty text.
function wordOpenXml(program, doc) {
  const mode = modeOf(program.system, "WordOpenXML");
  if (mode === "throws") throw hostError("WordOpenXML: the document could not be written out");
  if (mode === "nothing") return "";
  if (mode === "works") return memo(doc, "flatOpc", () => flatOpc(program, doc));
  if (mode === "degraded") {
    return flatOpc(program, { ...doc, paragraphs: doc.paragraphs.map((p) => ({ ...p, runs: p.runs.map((r) => (r.omml ? { text: r.text } : r)) })) });
  }
  return flatOpc(program, doc);
}

// ---- wrappers

function define(target, values) {
  for (const [k, v] of Object.entries(values)) Object.defineProperty(target, k, { value: v });
}

class WordApplication {
  constructor(program) { define(this, { _p: program }); }
  get Name() { return "WPS Writer"; }
  get Documents() { return new Documents(this._p); }
  get ActiveDocument() {
    if (!this._p.activeWindow) throw hostError("Application.ActiveDocument: no document is open");
    return new Document(this._p, this._p.activeWindow.document);
  }
  get ActiveWindow() {
    if (!this._p.activeWindow) throw hostError("Application.ActiveWindow: no window is open");
    return new Window(this._p, this._p.activeWindow);
  }
  get Selection() {
    if (!this._p.selection) throw hostError("Application.Selection: no document is open");
    return new Selection(this._p);
  }
  get Windows() { return new Collection(() => this._p.windows, (w) => new Window(this._p, w), "Windows"); }
  get UndoRecord() { return new UndoRecord(this._p); }
  get Visible() { return true; }
  set Visible(v) {}
}

class UndoRecord {
  constructor(program) { define(this, { _p: program }); }
  get IsRecordingCustomRecord() { return this._p.customRecord ? -1 : 0; }
  StartCustomRecord(Name) {
    // A record started inside another joins it, as the program does.
    if (!this._p.customRecord) this._p.customRecord = { name: Name === undefined ? "" : String(Name), docs: new Set() };
  }
  EndCustomRecord() { this._p.customRecord = null; }
}

class Collection {
  constructor(list, wrap, what) { define(this, { _list: list, _wrap: wrap, _what: what }); }
  get Count() { return this._list().length; }
  Item(index) {
    const list = this._list();
    if (typeof index !== "number" || !Number.isInteger(index) || index < 1 || index > list.length) {
      throw hostError(`${this._what}.Item: index ${index} out of range (1..${list.length})`);
    }
    return this._wrap(list[index - 1]);
  }
}

class Documents extends Collection {
  constructor(program) {
    super(() => program.documents, (d) => new Document(program, d), "Documents");
    define(this, { _p: program });
  }
  Open(FileName, ConfirmConversions, ReadOnly, AddToRecentFiles, PasswordDocument, PasswordTemplate, Revert,
       WritePasswordDocument, WritePasswordTemplate, Format, Encoding, Visible) {
    if (typeof FileName !== "string") throw hostError("Documents.Open: FileName must be text");
    return new Document(this._p, this._p.open(FileName, Visible));
  }
  Add() { return new Document(this._p, this._p.add()); }
}

class Document {
  constructor(program, doc) {
    define(this, { _p: program, _d: doc });
    return lacking(this, program.system, "WordOpenXML");
  }
  alive() { if (this._d.closed) throw hostError("The document has been closed"); }
  get Name() { this.alive(); return this._d.name; }
  get FullName() { this.alive(); return this._d.fullName || this._d.name; }
  get Saved() { return this._d.saved ? -1 : 0; }
  get Content() { this.alive(); return new Range(this._p, this._d, 0, this._p.length(this._d)); }
  Range(Start, End) {
    this.alive();
    const length = this._p.length(this._d);
    const start = Start === undefined ? 0 : Start;
    const end = End === undefined ? length : End;
    if (start < 0 || end > length || start > end) throw hostError(`Document.Range: ${start}..${end} is outside 0..${length}`);
    return new Range(this._p, this._d, start, end);
  }
  get Bookmarks() { this.alive(); return new Bookmarks(this._p, this._d); }
  get OMaths() { this.alive(); return omaths(this._p, this._d, 0, this._p.length(this._d)); }
  get InlineShapes() { this.alive(); return inlineShapes(this._p, this._d, 0, this._p.length(this._d)); }
  get WordOpenXML() { this.alive(); return wordOpenXml(this._p, this._d); }
  get ActiveWindow() {
    const win = this._p.windows.find((w) => w.document === this._d);
    if (!win) throw hostError("Document.ActiveWindow: the document has no window");
    return new Window(this._p, win);
  }
  Activate() {
    const win = this._p.windows.find((w) => w.document === this._d);
    if (win) this._p.activeWindow = win;
  }
  // 0 words, 1 lines, 2 pages, 3 characters without spaces, 4 paragraphs, 5 characters.
  ComputeStatistics(Statistic, IncludeFootnotesAndEndnotes) { this.alive(); return this._p.statistics(this._d, Statistic); }
  get Windows() { return new Collection(() => this._p.windows.filter((w) => w.document === this._d), (w) => new Window(this._p, w), "Windows"); }
  // Pages only (What 1, Which 1 = absolute): the start of the page's first line; a page beyond
  // the last gives the last page, as the program does.
  GoTo(What, Which, Count) {
    this.alive();
    if (What !== 1) throw hostError("Document.GoTo: only pages are supported");
    if (Which !== 1) throw hostError("Document.GoTo: only absolute page numbers are supported");
    const layout = this._p.layout(this._d);
    const page = Math.min(layout.pages, Math.max(1, Math.floor(Number(Count) || 1)));
    const spans = this._p.spans(this._d);
    const index = layout.boxes.findIndex((b) => b.page === page);
    return new Range(this._p, this._d, spans[index].start, spans[index].start);
  }
  Undo(Times) {
    const times = Times === undefined ? 1 : Number(Times);
    let done = 0;
    while (done < times && this._d.undo.length) {
      const state = this._d.undo.pop();
      this._d.paragraphs = state.paragraphs;
      this._d.bookmarks = state.bookmarks;
      done += 1;
    }
    return done === times;
  }
  Close(SaveChanges) { this._p.close(this._d); }
}
// Paragraphs needs the program and document in its item wrapper.
Object.defineProperty(Document.prototype, "Paragraphs", {
  get() {
    this.alive();
    const program = this._p;
    const doc = this._d;
    return new Collection(() => program.spans(doc), (s) => new Paragraph(program, doc, s), "Paragraphs");
  },
});

class Paragraph {
  constructor(program, doc, span) { define(this, { _p: program, _d: doc, _s: span }); }
  get Range() { return new Range(this._p, this._d, this._s.start, this._s.end); }
}

function inlineShapes(program, doc, start, end) {
  const found = [];
  let at = 0;
  for (const p of doc.paragraphs) {
    for (const run of p.runs) {
      if (run.raw && at >= start && at + 1 <= end) found.push({ start: at, end: at + 1 });
      at += run.text.length;
    }
    at += 1;
  }
  return new Collection(() => found, (m) => ({ Range: new Range(program, doc, m.start, m.end), Type: 3 }), "InlineShapes");
}

// The equations a range touches: those overlapping it, or holding an empty range's position.
function omaths(program, doc, start, end) {
  const found = [];
  let at = 0;
  for (const p of doc.paragraphs) {
    for (const run of p.runs) {
      const stop = at + run.text.length;
      const touches = end > start ? at < end && stop > start : at <= start && start < stop;
      if (run.omml && touches) found.push({ start: at, end: stop, run });
      at += run.text.length;
    }
    at += 1;
  }
  return new Collection(() => found, (m) => new OMath(program, doc, m), "OMaths");
}

class OMath {
  constructor(program, doc, math) {
    define(this, { _p: program, _d: doc, _m: math });
    return lacking(this, program.system, "BuildUp");
  }
  get Range() { return new Range(this._p, this._d, this._m.start, this._m.end); }
  // Professional form; the equation's text is what the OMML shows.
  BuildUp() {
    if (!this._d.paragraphs.some((p) => p.runs.includes(this._m.run))) throw hostError("OMath.BuildUp: the equation is gone");
    const mode = modeOf(this._p.system, "BuildUp");
    if (mode === "throws") throw hostError("OMath.BuildUp: the equation could not be built up");
    if (mode === "nothing") return;
    this._m.run.linear = false;
    this._p.touch(this._d);
  }
}

// The font of the character at `start` (a caret takes the one before it), if it has one.
function fontAt(program, doc, start) {
  const items = program.flatten(doc);
  let at = 0;
  let previous = null;
  for (const item of items) {
    if (at + item.text.length > start) return (at === start && previous ? previous : item).font || null;
    previous = item.mark ? null : item;
    at += item.text.length;
  }
  return null;
}

class Font {
  constructor(program, doc, span) { define(this, { _p: program, _d: doc, _span: span }); }
  chosen() {
    const { start, end } = this._span;
    const out = [];
    let at = 0;
    for (const item of this._p.flatten(this._d)) {
      const size = item.text.length;
      if (end > start ? at < end && at + size > start : at + size === start && !item.mark) out.push(item);
      at += size;
    }
    return out;
  }
  effective(item) {
    return item.font || { name: DEFAULT_FONT.name, size: this._p.fontSizeOf(this._d, this._d.paragraphs[item.para] || {}, item) };
  }
  value(key) {
    const values = new Set(this.chosen().map((i) => this.effective(i)[key]));
    if (values.size === 1) return [...values][0];
    return key === "size" ? UNDEFINED_SIZE : "";
  }
  assign(key, value) {
    const { start, end } = this._span;
    if (end <= start) return;
    this._p.record(this._d, "Font");
    let at = 0;
    const items = this._p.flatten(this._d).map((item) => {
      const size = item.text.length;
      const inside = at < end && at + size > start && !item.mark;
      at += size;
      return inside ? { ...item, font: { ...this.effective(item), [key]: value } } : item;
    });
    this._p.rebuild(this._d, items);
  }
  get Name() { return this.value("name"); }
  set Name(v) { this.assign("name", String(v)); }
  get Size() { return this.value("size"); }
  set Size(v) {
    if (typeof v !== "number" || !(v >= 1 && v <= 1638)) throw hostError("Font.Size: " + v + " is out of range");
    this.assign("size", v);
  }
}

class Range {
  constructor(program, doc, start, end) {
    define(this, { _p: program, _d: doc, _span: { start, end } });
    return lacking(lacking(this, program.system, "InsertXML"), program.system, "WordOpenXML");
  }
  get Start() { return this._span.start; }
  set Start(v) { this._span.start = Number(v); }
  get End() { return this._span.end; }
  set End(v) { this._span.end = Number(v); }
  get Text() { return this._p.rangeText(this._d, this._span.start, this._span.end); }
  set Text(value) {
    const items = [];
    for (const ch of String(value)) items.push(ch === "\r" ? { mark: true, text: "\r" } : { text: ch });
    this._p.replace(this._d, this._span.start, this._span.end, items, "Typing");
    this._span.end = this._span.start + String(value).length;
  }
  get OMaths() { return omaths(this._p, this._d, this._span.start, this._span.end); }
  get InlineShapes() { return inlineShapes(this._p, this._d, this._span.start, this._span.end); }
  // This document holds no fields.
  get Fields() { return new Collection(() => [], () => null, "Fields"); }
  get Paragraphs() {
    const spans = this._p.spans(this._d).filter((s) => s.end > this._span.start && (s.start < this._span.end || s.start === this._span.start));
    return new Collection(() => spans, (s) => new Paragraph(this._p, this._d, s), "Paragraphs");
  }
  get Duplicate() { return new Range(this._p, this._d, this._span.start, this._span.end); }
  get Document() { return new Document(this._p, this._d); }
  get Font() { return new Font(this._p, this._d, { ...this._span }); }
  Delete() {
    const { start, end } = this._span;
    if (end <= start) return 0;
    this._p.replace(this._d, start, end, [], "Delete");
    this._span.end = start;
    return 1;
  }
  // The whole story gives the whole package; a part of it the paragraphs it covers, cut to the
  // range (an equation it touches comes whole), without the document's other parts.
  get WordOpenXML() {
    if (this._span.start === 0 && this._span.end >= this._p.length(this._d)) return wordOpenXml(this._p, this._d);
    const { start, end } = this._span;
    const inside = [];
    let at = 0;
    for (const item of this._p.flatten(this._d)) {
      const size = positionsOf(item);
      if (end > start ? at < end && at + size > start : at <= start && start < at + size && item.omml) inside.push(item);
      at += size;
    }
    const part = {};
    this._p.rebuild(part, inside.length && inside[inside.length - 1].mark ? inside : [...inside, { mark: true, text: "\r" }]);
    return wordOpenXml(this._p, part);
  }
  InsertXML(XML, Transform) {
    if (typeof XML !== "string") throw hostError("Range.InsertXML: XML must be text");
    const mode = modeOf(this._p.system, "InsertXML");
    if (mode === "nothing") return;
    let items = itemsOf(documentOfFlatOpc(XML));
    // throws: the formula's text is left behind, then the call fails; degraded: plain text and a
    // paragraph mark arrive instead of the equation; paragraph: the equation arrives with a
    // paragraph mark of its own after it.
    if (mode === "throws" || mode === "degraded") items = items.flatMap((i) => (i.omml ? [...i.text].map((ch) => ({ text: ch })) : [i]));
    if (mode === "degraded" || mode === "paragraph") items.push({ mark: true, text: "\r" });
    const font = fontAt(this._p, this._d, this._span.start);
    for (const item of items) {
      if (item.omml) item.linear = true;
      if (font) item.font = { ...font };
    }
    const length = items.reduce((n, i) => n + i.text.length, 0);
    this._p.replace(this._d, this._span.start, this._span.end, items, "Insert XML");
    this._span.end = this._span.start + length;
    if (mode === "throws") throw hostError("Range.InsertXML: the XML could not be inserted");
  }
  InsertAfter(text) {
    const at = this._span.end;
    new Range(this._p, this._d, at, at).Text = String(text);
    this._span.end = at + String(text).length;
  }
  Collapse(Direction) {
    // 1 = start, 0 = end (wdCollapseStart / wdCollapseEnd)
    if (Direction === 0) this._span.start = this._span.end;
    else this._span.end = this._span.start;
  }
  Select() { this._p.selection = { doc: this._d, start: this._span.start, end: this._span.end }; }
  // 3: page of the range's last character; 4: pages in the document; 6: top of the range's first
  // line in points from its page's top edge.
  Information(Type) {
    if (Type === 3) return this._p.page(this._d, Math.max(this._span.start, this._span.end - 1));
    if (Type === 4) return this._p.layout(this._d).pages;
    if (Type === 6) return this._p.top(this._d, this._span.start);
    throw hostError("Range.Information: unsupported type " + Type);
  }
}

class Bookmarks {
  constructor(program, doc) { define(this, { _p: program, _d: doc }); }
  get Count() { return this._d.bookmarks.size; }
  Exists(Name) { return this._d.bookmarks.has(Name); }
  Item(Index) {
    const names = [...this._d.bookmarks.keys()].sort();
    const name = typeof Index === "number" ? names[Index - 1] : Index;
    if (!this._d.bookmarks.has(name)) throw hostError("Bookmarks.Item: no bookmark " + Index);
    const span = this._d.bookmarks.get(name);
    const program = this._p;
    const doc = this._d;
    return { Name: name, get Range() { return new Range(program, doc, span.start, span.end); }, Delete() { doc.bookmarks.delete(name); } };
  }
  Add(Name, Range) {
    if (!/^[A-Za-z_][\w]*$/.test(String(Name))) throw hostError("Bookmarks.Add: bad bookmark name " + Name);
    const span = Range ? { start: Range.Start, end: Range.End } : { start: this._p.selection.start, end: this._p.selection.end };
    this._d.bookmarks.set(String(Name), span);
    return this.Item(String(Name));
  }
}

class Selection {
  constructor(program) { define(this, { _p: program }); }
  get Start() { return this._p.selection.start; }
  get End() { return this._p.selection.end; }
  get Range() { const s = this._p.selection; return new Range(this._p, s.doc, s.start, s.end); }
  get Text() { const s = this._p.selection; return this._p.text(s.doc).slice(s.start, s.end); }
  TypeText(Text) {
    const s = this._p.selection;
    new Range(this._p, s.doc, s.start, s.end).Text = String(Text);
    s.start = s.end = s.start + String(Text).length;
  }
  // A paragraph break in place of the selection; the caret goes after it.
  TypeParagraph() { this.TypeText("\r"); }
  SetRange(Start, End) { this._p.selection.start = Start; this._p.selection.end = End; }
  get Font() { const s = this._p.selection; return new Font(this._p, s.doc, { start: s.start, end: s.end }); }
}

class Window {
  constructor(program, win) {
    define(this, { _p: program, _w: win });
    return lacking(lacking(lacking(this, program.system, "RangeFromPoint"), program.system, "ScrollIntoView"), program.system, "GetPoint");
  }
  get Width() { return this._w.width; }
  get Height() { return this._w.height; }
  get Document() { return new Document(this._p, this._w.document); }
  get Selection() {
    if (!this._p.selection || this._p.selection.doc !== this._w.document) throw hostError("Window.Selection: the window is not active");
    return new Selection(this._p);
  }
  Activate() { this._p.activeWindow = this._w; }
  // The start of the line under a point of the view (x, y from the viewport's top left corner).
  RangeFromPoint(x, y) {
    const mode = modeOf(this._p.system, "RangeFromPoint");
    if (mode === "throws") throw hostError("RangeFromPoint: the view could not be probed");
    if (mode === "nothing") return null;
    // degraded: always the start of the document, wherever the point is.
    if (mode === "degraded") return new Range(this._p, this._w.document, 0, 0);
    const at = x >= 0 && x <= this._w.width && y >= 0 && y <= this._w.height ? this._p.hit(this._w, Number(x), Number(y)) : null;
    if (at === null) throw hostError("RangeFromPoint: no text at this point");
    return new Range(this._p, this._w.document, at, at);
  }
  // Where the window shows a range's first character, the inverse of RangeFromPoint, in the
  // coordinates RangeFromPoint takes. Word fills its first four arguments; JavaScript cannot, so
  // this program answers {Left, Top, Width, Height} and leaves the arguments alone.
  GetPoint(ScreenPixelsLeft, ScreenPixelsTop, ScreenPixelsWidth, ScreenPixelsHeight, obj) {
    if (!obj || typeof obj.Start !== "number") throw hostError("GetPoint: not a range");
    if (obj._d !== this._w.document) throw hostError("GetPoint: the range is in another document");
    const [Left, Top, Width, Height] = this._p.pointOf(this._w, obj.Start);
    return { Left, Top, Width, Height };
  }
  SmallScroll(Down, Up, ToRight, ToLeft) {
    const lines = (Number(Down) || 0) - (Number(Up) || 0);
    this._p.scrollTo(this._w, this._w.scrollTop + lines * SCROLL_LINE_POINTS);
  }
  // Brings the range's first line to the top of the view (Start true) or as near as the end of
  // the document allows.
  ScrollIntoView(Obj, Start) {
    const mode = modeOf(this._p.system, "ScrollIntoView");
    if (mode === "throws") throw hostError("ScrollIntoView: the view could not be scrolled");
    if (mode === "nothing") return;
    if (!Obj || typeof Obj.Start !== "number") throw hostError("ScrollIntoView: not a range");
    this._p.scrollTo(this._w, this._p.viewY(this._w.document, Obj.Start));
  }
  get VerticalPercentScrolled() {
    const max = this._p.maxScroll(this._w);
    return max > 0 ? Math.round((100 * this._w.scrollTop) / max) : 0;
  }
  set VerticalPercentScrolled(value) {
    const percent = Number(value);
    if (!Number.isFinite(percent) || percent < 0 || percent > 100) throw hostError("VerticalPercentScrolled: " + value + " is out of range");
    this._p.scrollTo(this._w, (percent / 100) * this._p.maxScroll(this._w));
  }
}

module.exports = { WriterProgram, linearText, readParagraphs, flatOpc, documentOfFlatOpc, LINE_POINTS, TOP_MARGIN, UNDEFINED_SIZE, SCROLL_LINE_POINTS, PAGE_GAP };
