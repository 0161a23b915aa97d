// The simulated writer program: documents held as a sequence of characters (paragraph marks
// "\r" included, an equation's characters tagged with it), ranges over character positions,
// equations with their OMML, InsertXML of flat-OPC packages, fonts, the window's selection and an
// undo stack with custom records. As in the real object model, every member read hands out a new
// wrapper, collections have Count and 1-based Item(n), arguments are positional and failures are
// thrown synchronously.
"use strict";
const xml = require("./xml");

const PKG = "http://schemas.microsoft.com/office/2006/xmlPackage";
const UNDEFINED_SIZE = 9999999;
const DEFAULT_FONT = { name: "宋体", size: 12 };

function hostError(message) {
  return new Error(message);
}

function checkIndex(index, count, what) {
  if (typeof index !== "number" || !Number.isInteger(index) || index < 1 || index > count) {
    throw hostError(`${what}.Item: index ${index} out of range (1..${count})`);
  }
}

function textUnits(text, font) {
  return Array.from(text).map((ch) => ({ ch, eq: null, font: { ...font } }));
}

// The body paragraphs of a flat-OPC package: each a list of parts, {text} or {omml}.
function readPackage(source) {
  let root;
  try {
    root = xml.parse(source);
  } catch (e) {
    throw hostError("Range.InsertXML: the XML is not well-formed: " + e.message);
  }
  const pkg = root;
  if (xml.localName(pkg.name) !== "package" || pkg.attrs["xmlns:pkg"] !== PKG) throw hostError("Range.InsertXML: not a flat OPC package");
  const docPart = xml.elements(pkg).find((p) => p.attrs["pkg:name"] === "/word/document.xml");
  const document = docPart && xml.find(docPart, "w:document");
  const body = document && xml.find(document, "w:body");
  if (!body) throw hostError("Range.InsertXML: the package has no document body");
  return xml.elements(body).filter((e) => e.name === "w:p").map((p) => {
    const parts = [];
    const walk = (node) => {
      for (const child of xml.elements(node)) {
        if (child.name === "w:t") parts.push({ text: xml.textOf(child) });
        else if (child.name === "m:oMath") parts.push({ omml: xml.serialize(child), text: mathText(child) });
        else walk(child);
      }
    };
    walk(p);
    return parts;
  });
}

function mathText(omath) {
  const text = xml.findAll(omath, ["m:t"]).map(xml.textOf).join("");
  return text || " ";
}

class WriterProgram {
  constructor(system) {
    this.system = system;
    this.documents = [];
    this.windows = [];
    this.activeWindow = null;
    this.visible = true;
    this.record = null;
    this.nextEquation = 1;
    this.untitled = 0;
  }

  get application() {
    return new Application(this);
  }

  hasOpenDocument() {
    return this.documents.length > 0;
  }

  // A document with the given paragraphs of plain text, shown in a new active window.
  addDocument({ name, paragraphs = [""], font = DEFAULT_FONT } = {}) {
    const doc = {
      name: name || `文字文稿${++this.untitled}`,
      units: [],
      equations: new Map(),
      undo: [],
      closed: false,
    };
    paragraphs.forEach((text) => doc.units.push(...textUnits(text + "\r", font)));
    this.documents.push(doc);
    const win = { document: doc, selection: { start: 0, end: 0 } };
    this.windows.push(win);
    this.activeWindow = win;
    return doc;
  }

  alive(doc) {
    if (doc.closed) throw hostError("The document has been closed");
  }

  // Called before every change: outside a custom record each change is one undo step; inside,
  // the whole record is one.
  beginChange(doc) {
    if (this.record) {
      if (this.record.docs.has(doc)) return;
      this.record.docs.add(doc);
    }
    doc.undo.push({ units: JSON.parse(JSON.stringify(doc.units)), equations: new Map([...doc.equations].map(([k, v]) => [k, { ...v }])), name: this.record ? this.record.name : null });
  }

  // Equation ids in document order.
  equationIds(doc, start = 0, end = doc.units.length) {
    const ids = [];
    for (let i = 0; i < doc.units.length; i++) {
      const id = doc.units[i].eq;
      if (id === null || ids.includes(id)) continue;
      if (i >= start && i < end) ids.push(id);
    }
    return ids;
  }

  equationSpan(doc, id) {
    let first = -1;
    let last = -1;
    doc.units.forEach((u, i) => {
      if (u.eq === id) {
        if (first < 0) first = i;
        last = i;
      }
    });
    if (first < 0) throw hostError("The equation has been deleted");
    return { start: first, end: last + 1 };
  }

  // What tests look at: each equation with its OMML, state, font and place.
  equations(doc) {
    return this.equationIds(doc).map((id) => {
      const span = this.equationSpan(doc, id);
      const eq = doc.equations.get(id);
      const font = doc.units[span.start].font;
      return { ...span, omml: eq.omml, builtUp: eq.builtUp, fontName: font.name, fontSize: font.size };
    });
  }

  text(doc) {
    return doc.units.map((u) => u.ch).join("");
  }
}

// ---- wrappers: a new one for every read

class Application {
  constructor(program) { Object.defineProperty(this, "_p", { value: program }); }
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
  get Selection() { return this.ActiveWindow.Selection; }
  get Visible() { return this._p.visible; }
  set Visible(v) { this._p.visible = Boolean(v); }
  get UndoRecord() { return new UndoRecord(this._p); }
}

class UndoRecord {
  constructor(program) { Object.defineProperty(this, "_p", { value: program }); }
  get IsRecordingCustomRecord() { return Boolean(this._p.record); }
  get CustomRecordName() { return this._p.record ? this._p.record.name : ""; }
  StartCustomRecord(Name) {
    // Nested records join the outer one, as the program does.
    if (!this._p.record) this._p.record = { name: Name === undefined ? "" : String(Name), docs: new Set() };
  }
  EndCustomRecord() { this._p.record = null; }
}

class Documents {
  constructor(program) { Object.defineProperty(this, "_p", { value: program }); }
  get Count() { return this._p.documents.length; }
  Item(index) {
    checkIndex(index, this._p.documents.length, "Documents");
    return new Document(this._p, this._p.documents[index - 1]);
  }
  Add() { return new Document(this._p, this._p.addDocument()); }
}

class Document {
  constructor(program, model) {
    Object.defineProperty(this, "_p", { value: program });
    Object.defineProperty(this, "_m", { value: model });
  }
  get Name() { this._p.alive(this._m); return this._m.name; }
  get FullName() { this._p.alive(this._m); return this._m.name; }
  get Content() { this._p.alive(this._m); return new Range(this._p, this._m, 0, this._m.units.length); }
  Range(Start, End) {
    this._p.alive(this._m);
    const length = this._m.units.length;
    const start = Start === undefined ? 0 : Start;
    const end = End === undefined ? length : End;
    for (const [name, v] of [["Start", start], ["End", end]]) {
      if (typeof v !== "number" || !Number.isInteger(v) || v < 0 || v > length) {
        throw hostError(`Document.Range: ${name} ${v} is outside the document (0..${length})`);
      }
    }
    return new Range(this._p, this._m, Math.min(start, end), Math.max(start, end));
  }
  get OMaths() { this._p.alive(this._m); return new OMaths(this._p, this._m, 0, null); }
  get Paragraphs() {
    this._p.alive(this._m);
    const count = this._m.units.filter((u) => u.ch === "\r").length;
    return { Count: count };
  }
  get ActiveWindow() {
    const win = this._p.windows.find((w) => w.document === this._m);
    if (!win) throw hostError("Document.ActiveWindow: the document has no window");
    return new Window(this._p, win);
  }
  Undo(Times) {
    const times = Times === undefined ? 1 : Number(Times);
    let done = 0;
    for (; done < times && this._m.undo.length; done++) {
      const step = this._m.undo.pop();
      this._m.units = step.units;
      this._m.equations = step.equations;
    }
    return done > 0;
  }
  Close() {
    this._m.closed = true;
    this._p.documents = this._p.documents.filter((d) => d !== this._m);
    this._p.windows = this._p.windows.filter((w) => w.document !== this._m);
    if (this._p.activeWindow && this._p.activeWindow.document === this._m) this._p.activeWindow = this._p.windows[0] || null;
  }
}

class Range {
  constructor(program, doc, start, end) {
    Object.defineProperty(this, "_p", { value: program });
    Object.defineProperty(this, "_m", { value: doc });
    Object.defineProperty(this, "_span", { value: { start, end } });
  }
  clamp() {
    this._p.alive(this._m);
    const length = this._m.units.length;
    return { start: Math.min(this._span.start, length), end: Math.min(this._span.end, length) };
  }
  get Start() { return this.clamp().start; }
  get End() { return this.clamp().end; }
  get Text() {
    const { start, end } = this.clamp();
    return this._m.units.slice(start, end).map((u) => u.ch).join("");
  }
  get OMaths() { const { start, end } = this.clamp(); return new OMaths(this._p, this._m, start, end); }
  get Font() { return new Font(this._p, this._m, this.clamp()); }
  Delete() {
    const { start, end } = this.clamp();
    if (end === start) return 0;
    // The document's last paragraph mark cannot be deleted.
    const stop = Math.min(end, this._m.units.length - 1);
    if (stop <= start) return 0;
    this._p.beginChange(this._m);
    this._m.units.splice(start, stop - start);
    this._span.end = start;
    return 1;
  }
  Select() {
    const { start, end } = this.clamp();
    const win = this._p.windows.find((w) => w.document === this._m);
    if (!win) throw hostError("Range.Select: the document has no window");
    win.selection = { start, end };
    this._p.activeWindow = win;
  }
  InsertXML(XML) {
    if (typeof XML !== "string") throw hostError("Range.InsertXML: XML must be text");
    const paragraphs = readPackage(XML);
    const { start, end } = this.clamp();
    const font = (this._m.units[start] || this._m.units[start - 1] || { font: DEFAULT_FONT }).font;
    const units = [];
    const added = [];
    for (const parts of paragraphs) {
      for (const part of parts) {
        if (part.omml) {
          const id = this._p.nextEquation++;
          added.push([id, { omml: part.omml, builtUp: false }]);
          for (const u of textUnits(part.text, font)) units.push({ ...u, eq: id });
        } else {
          units.push(...textUnits(part.text, font));
        }
      }
      // Each inserted paragraph brings its paragraph mark.
      units.push(...textUnits("\r", font));
    }
    this._p.beginChange(this._m);
    for (const [id, eq] of added) this._m.equations.set(id, eq);
    this._m.units.splice(start, end - start, ...units);
    this._span.end = start + units.length;
  }
}

class Font {
  constructor(program, doc, span) {
    Object.defineProperty(this, "_p", { value: program });
    Object.defineProperty(this, "_m", { value: doc });
    Object.defineProperty(this, "_span", { value: span });
  }
  units() {
    const { start, end } = this._span;
    return this._m.units.slice(start, end === start ? start + 1 : end);
  }
  value(key) {
    const values = new Set(this.units().map((u) => u.font[key]));
    if (values.size === 1) return [...values][0];
    return key === "size" ? UNDEFINED_SIZE : "";
  }
  set(key, value) {
    if (this._span.end === this._span.start) return;
    this._p.beginChange(this._m);
    for (const u of this._m.units.slice(this._span.start, this._span.end)) u.font[key] = value;
  }
  get Name() { return this.value("name"); }
  set Name(v) { this.set("name", String(v)); }
  get NameAscii() { return this.value("name"); }
  get Size() { return this.value("size"); }
  set Size(v) {
    if (typeof v !== "number" || !(v > 0 && v < 1638)) throw hostError("Font.Size: out of range");
    this.set("size", v);
  }
}

class OMaths {
  constructor(program, doc, start, end) {
    Object.defineProperty(this, "_p", { value: program });
    Object.defineProperty(this, "_m", { value: doc });
    Object.defineProperty(this, "_span", { value: { start, end } });
  }
  ids() { return this._p.equationIds(this._m, this._span.start, this._span.end === null ? this._m.units.length : this._span.end); }
  get Count() { return this.ids().length; }
  Item(index) {
    const ids = this.ids();
    checkIndex(index, ids.length, "OMaths");
    return new OMath(this._p, this._m, ids[index - 1]);
  }
  BuildUp() {
    for (const id of this.ids()) this._m.equations.get(id).builtUp = true;
  }
}

class OMath {
  constructor(program, doc, id) {
    Object.defineProperty(this, "_p", { value: program });
    Object.defineProperty(this, "_m", { value: doc });
    Object.defineProperty(this, "_id", { value: id });
  }
  get Range() {
    const { start, end } = this._p.equationSpan(this._m, this._id);
    return new Range(this._p, this._m, start, end);
  }
  BuildUp() {
    this._p.equationSpan(this._m, this._id);
    this._m.equations.get(this._id).builtUp = true;
  }
}

class Window {
  constructor(program, model) {
    Object.defineProperty(this, "_p", { value: program });
    Object.defineProperty(this, "_m", { value: model });
  }
  alive() { if (!this._p.windows.includes(this._m)) throw hostError("The window has been closed"); }
  get Document() { this.alive(); return new Document(this._p, this._m.document); }
  get Selection() { this.alive(); return new Selection(this._p, this._m); }
  get Caption() { return this._m.document.name; }
  Activate() { this.alive(); this._p.activeWindow = this._m; }
}

class Selection {
  constructor(program, win) {
    Object.defineProperty(this, "_p", { value: program });
    Object.defineProperty(this, "_w", { value: win });
  }
  get Start() { return this._w.selection.start; }
  set Start(v) { this._w.selection.start = Number(v); }
  get End() { return this._w.selection.end; }
  set End(v) { this._w.selection.end = Number(v); }
  get Text() { return new Range(this._p, this._w.document, this._w.selection.start, this._w.selection.end).Text; }
  get Font() {
    const { start, end } = this._w.selection;
    // A caret takes the font of the character before it, as typing would.
    const at = end === start && start > 0 ? start - 1 : start;
    return new Font(this._p, this._w.document, { start: at, end: end === start ? at : end });
  }
  Delete() { return new Range(this._p, this._w.document, this._w.selection.start, this._w.selection.end).Delete(); }
}

module.exports = { WriterProgram, readPackage, UNDEFINED_SIZE };
