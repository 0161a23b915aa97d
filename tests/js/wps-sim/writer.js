// The simulated writer program: documents held as WordprocessingML paragraphs (runs of text and
// equations), ranges over Word's character positions (a paragraph mark counts one), the
// selection, bookmarks, InsertXML of flat OPC packages (equations built from their OMML),
// OMaths, WordOpenXML, a simple page layout and undo records. Same rules as the presentation
// program: a new wrapper per read, Count and 1-based Item(n), positional arguments, throwing.
"use strict";
const { modeOf, lacking } = require("./modes");
const fs = require("fs");
const path = require("path");
const { readZip } = require("./zip");
const xml = require("./xml");

const LINE_POINTS = 18;
const DEFAULT_FONT = { name: "宋体", size: 12 };
// What Font.Size answers for a range whose characters differ in size.
const UNDEFINED_SIZE = 9999999;
const TOP_MARGIN = 72;
const LINES_PER_PAGE = 36;
const W_NS = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
const M_NS = "http://schemas.openxmlformats.org/officeDocument/2006/math";

function hostError(message) {
  return new Error(message);
}

function mathText(omml) {
  return xml.findAll(omml, ["m:t"]).map(xml.textOf).join("");
}

// w:p elements -> [{runs: [{text} | {text, omml}]}]
function readParagraphs(body) {
  const paragraphs = [];
  for (const p of xml.elements(body).filter((e) => e.name === "w:p")) {
    const runs = [];
    for (const child of xml.elements(p)) {
      if (child.name === "w:r") {
        const text = xml.findAll(child, ["w:t"]).map(xml.textOf).join("");
        if (text) runs.push({ text });
      } else if (child.name === "m:oMath") {
        runs.push({ text: mathText(child), omml: xml.serialize(child) });
      } else if (child.name === "m:oMathPara") {
        for (const math of xml.elements(child).filter((e) => e.name === "m:oMath")) {
          runs.push({ text: mathText(math), omml: xml.serialize(math), display: true });
        }
      }
    }
    paragraphs.push({ runs });
  }
  return paragraphs;
}

function bodyOf(documentXml) {
  const root = xml.parse(documentXml);
  const body = xml.find(root, "w:body");
  if (!body) throw hostError("no w:body in the document");
  return body;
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

const paraLength = (p) => p.runs.reduce((n, r) => n + r.text.length, 0);
const clone = (value) => JSON.parse(JSON.stringify(value));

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
    return this.adopt({ fullName: full, name: path.basename(full), paragraphs: readParagraphs(bodyOf(part.toString("utf8"))) }, visible);
  }

  add(paragraphs) {
    this.untitled += 1;
    return this.adopt({ fullName: "", name: "文档" + this.untitled, paragraphs: paragraphs || [{ runs: [] }] }, true);
  }

  adopt(doc, visible) {
    doc.bookmarks = new Map();
    doc.undo = [];
    doc.saved = true;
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

  // Text of the whole story: paragraphs each followed by their mark.
  text(doc) {
    return doc.paragraphs.map((p) => p.runs.map((r) => r.text).join("") + "\r").join("");
  }

  length(doc) {
    return doc.paragraphs.reduce((n, p) => n + paraLength(p) + 1, 0);
  }

  // Paragraph spans [start, end) with the end after the mark.
  spans(doc) {
    let at = 0;
    return doc.paragraphs.map((p) => {
      const span = { start: at, end: at + paraLength(p) + 1 };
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
    doc.undo.push({ label, paragraphs: clone(doc.paragraphs), bookmarks: new Map(doc.bookmarks) });
  }

  // Splits the runs so that `position` falls between runs; equations are atomic and move the
  // split to their end.
  flatten(doc) {
    const items = [];
    doc.paragraphs.forEach((p, pi) => {
      for (const run of p.runs) {
        if (run.omml) items.push({ ...run, para: pi });
        else for (const ch of run.text) items.push({ text: ch, para: pi, font: run.font });
      }
      items.push({ mark: true, para: pi, text: "\r" });
    });
    return items;
  }

  rebuild(doc, items) {
    const paragraphs = [{ runs: [] }];
    for (const item of items) {
      if (item.mark) {
        paragraphs.push({ runs: [] });
        continue;
      }
      const runs = paragraphs[paragraphs.length - 1].runs;
      const last = runs[runs.length - 1];
      const sameFont = last && JSON.stringify(last.font) === JSON.stringify(item.font);
      if (!item.omml && last && !last.omml && sameFont) last.text += item.text;
      else if (item.omml) runs.push({ text: item.text, omml: item.omml, display: item.display, linear: item.linear, font: item.font });
      else runs.push({ text: item.text, font: item.font });
    }
    paragraphs.pop();
    doc.paragraphs = paragraphs.length ? paragraphs : [{ runs: [] }];
  }

  // Replaces [start, end) with `inserted` items (text characters, equations, marks). Equations
  // are atomic: one that overlaps the span goes whole. The last paragraph mark always stays.
  replace(doc, start, end, inserted, label) {
    this.record(doc, label);
    const items = this.flatten(doc);
    const before = [];
    const after = [];
    let at = 0;
    items.forEach((item, i) => {
      const size = item.text.length;
      if (at + size <= start && !(size === 0 && at === start)) before.push(item);
      else if (at >= end || i === items.length - 1) after.push(item);
      at += size;
    });
    this.rebuild(doc, [...before, ...inserted, ...after]);
  }

  page(doc, start) {
    const spans = this.spans(doc);
    const index = Math.max(0, spans.findIndex((s) => start < s.end));
    return Math.floor(index / LINES_PER_PAGE) + 1;
  }

  top(doc, start) {
    const spans = this.spans(doc);
    const index = Math.max(0, spans.findIndex((s) => start < s.end));
    return TOP_MARGIN + (index % LINES_PER_PAGE) * LINE_POINTS;
  }
}

function itemsOf(doc) {
  const items = [];
  const paragraphs = readParagraphs(xml.find(doc, "w:body"));
  paragraphs.forEach((p, i) => {
    for (const run of p.runs) {
      if (run.omml) items.push(run);
      else for (const ch of run.text) items.push({ text: ch });
    }
    if (i < paragraphs.length - 1) items.push({ mark: true, text: "\r" });
  });
  return items;
}

function flatOpc(program, doc) {
  const paras = doc.paragraphs.map((p) => "<w:p>" + p.runs.map((r) => {
    if (!r.omml) return `<w:r><w:t xml:space="preserve">${xml.escapeText(r.text)}</w:t></w:r>`;
    return r.display ? `<m:oMathPara>${r.omml}</m:oMathPara>` : r.omml;
  }).join("") + "</w:p>").join("");
  return `<?xml version="1.0" standalone="yes"?><pkg:package xmlns:pkg="http://schemas.microsoft.com/office/2006/xmlPackage">` +
    `<pkg:part pkg:name="/word/document.xml" pkg:contentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"><pkg:xmlData>` +
    `<w:document xmlns:w="${W_NS}" xmlns:m="${M_NS}"><w:body>${paras}</w:body></w:document></pkg:xmlData></pkg:part></pkg:package>`;
}

// WordOpenXML as the mode says: degraded drops the equations (their text stays as plain runs);
// nothing answers an empty text.
function wordOpenXml(program, doc) {
  const mode = modeOf(program.system, "WordOpenXML");
  if (mode === "throws") throw hostError("WordOpenXML: the document could not be written out");
  if (mode === "nothing") return "";
  if (mode === "degraded") {
    return flatOpc(program, { paragraphs: doc.paragraphs.map((p) => ({ runs: p.runs.map((r) => ({ text: r.text })) })) });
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
  get WordOpenXML() { this.alive(); return wordOpenXml(this._p, this._d); }
  get Windows() { return new Collection(() => this._p.windows.filter((w) => w.document === this._d), (w) => new Window(this._p, w), "Windows"); }
  GoTo(What, Which, Count) {
    if (What !== 1) throw hostError("Document.GoTo: only pages are supported");
    const spans = this._p.spans(this._d);
    const index = (Number(Count) - 1) * LINES_PER_PAGE;
    if (!(index >= 0 && index < spans.length)) throw hostError("Document.GoTo: no page " + Count);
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

function omaths(program, doc, start, end) {
  const found = [];
  let at = 0;
  for (const p of doc.paragraphs) {
    for (const run of p.runs) {
      if (run.omml && at >= start && at + run.text.length <= end) found.push({ start: at, end: at + run.text.length, run });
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
  value(key) {
    const values = new Set(this.chosen().map((i) => (i.font || DEFAULT_FONT)[key]));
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
      return inside ? { ...item, font: { ...(item.font || DEFAULT_FONT), [key]: value } } : item;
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
  get Text() { return this._p.text(this._d).slice(this._span.start, this._span.end); }
  set Text(value) {
    const items = [];
    for (const ch of String(value)) items.push(ch === "\r" ? { mark: true, text: "\r" } : { text: ch });
    this._p.replace(this._d, this._span.start, this._span.end, items, "Typing");
    this._span.end = this._span.start + String(value).length;
  }
  get OMaths() { return omaths(this._p, this._d, this._span.start, this._span.end); }
  get Font() { return new Font(this._p, this._d, { ...this._span }); }
  Delete() {
    const { start, end } = this._span;
    if (end <= start) return 0;
    this._p.replace(this._d, start, end, [], "Delete");
    this._span.end = start;
    return 1;
  }
  get WordOpenXML() { return wordOpenXml(this._p, { paragraphs: [{ runs: [{ text: this.Text.replace(/\r/g, "") }] }] }); }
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
  Information(Type) {
    if (Type === 3) return this._p.page(this._d, this._span.end);
    if (Type === 4) return this._p.page(this._d, Math.max(0, this._p.length(this._d) - 1));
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
  SetRange(Start, End) { this._p.selection.start = Start; this._p.selection.end = End; }
  get Font() { const s = this._p.selection; return new Font(this._p, s.doc, { start: s.start, end: s.end }); }
}

class Window {
  constructor(program, win) {
    define(this, { _p: program, _w: win });
    return lacking(this, program.system, "RangeFromPoint");
  }
  get Width() { return this._w.width; }
  get Height() { return this._w.height; }
  get Document() { return new Document(this._p, this._w.document); }
  get Selection() {
    if (!this._p.selection || this._p.selection.doc !== this._w.document) throw hostError("Window.Selection: the window is not active");
    return new Selection(this._p);
  }
  Activate() { this._p.activeWindow = this._w; }
  // The paragraph under a point of the view (y from the top of the viewport).
  RangeFromPoint(x, y) {
    const mode = modeOf(this._p.system, "RangeFromPoint");
    if (mode === "throws") throw hostError("RangeFromPoint: the view could not be probed");
    if (mode === "nothing") return null;
    // degraded: always the start of the document, wherever the point is.
    if (mode === "degraded") return new Range(this._p, this._w.document, 0, 0);
    const spans = this._p.spans(this._w.document);
    const line = Math.floor((y + this._w.scrollTop - TOP_MARGIN) / LINE_POINTS);
    if (x < 0 || x > this._w.width || line < 0 || line >= spans.length) throw hostError("RangeFromPoint: no text at this point");
    return new Range(this._p, this._w.document, spans[line].start, spans[line].start);
  }
  SmallScroll(Down, Up, ToRight, ToLeft) {
    const lines = (Number(Down) || 0) - (Number(Up) || 0);
    this._w.scrollTop = Math.max(0, this._w.scrollTop + lines * LINE_POINTS);
  }
  ScrollIntoView(Obj, Start) {
    const spans = this._p.spans(this._w.document);
    const index = spans.findIndex((s) => Obj.Start < s.end);
    this._w.scrollTop = Math.max(0, index * LINE_POINTS);
  }
}

module.exports = { WriterProgram, readParagraphs, flatOpc, documentOfFlatOpc, LINE_POINTS, TOP_MARGIN, UNDEFINED_SIZE };
