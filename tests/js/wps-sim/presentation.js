// The simulated presentation program: presentations read from .pptx packages, slides, shapes with
// their text and equations, windows with views, and the shared clipboard. Like the real object
// model, every member read hands out a new wrapper, collections have Count and 1-based Item(n)
// only, arguments are positional (undefined = omitted) and failures are thrown synchronously.
"use strict";
const fs = require("fs");
const path = require("path");
const { readZip } = require("./zip");
const xml = require("./xml");

const EMU_PER_POINT = 12700;
const MSO_TRUE = -1;
const MSO_FALSE = 0;
const MSO_TEXT_BOX = 17;
const MSO_AUTO_SHAPE = 1;

function truthy(value, omitted) {
  if (value === undefined) return omitted;
  return value === true || (typeof value === "number" && value !== 0);
}

function hostError(message) {
  return new Error(message);
}

function checkIndex(index, count, what) {
  if (typeof index !== "number" || !Number.isInteger(index) || index < 1 || index > count) {
    throw hostError(`${what}.Item: index ${index} out of range (1..${count})`);
  }
}

// ---- reading a package

function relsOf(members, partName) {
  const dir = path.posix.dirname(partName);
  const relsName = path.posix.join(dir, "_rels", path.posix.basename(partName) + ".rels");
  const out = new Map();
  if (!members.has(relsName)) return out;
  for (const rel of xml.findAll(xml.parse(members.get(relsName).toString("utf8")), ["Relationship"])) {
    out.set(rel.attrs.Id, path.posix.normalize(path.posix.join(dir, rel.attrs.Target)));
  }
  return out;
}

function pointsOf(value) {
  return Math.round((Number(value || 0) / EMU_PER_POINT) * 100) / 100;
}

// Paragraph texts and equations of a text body: runs give text, a14:m gives an equation whose
// text (its m:t runs) also shows in the paragraph text, as the program reports it.
function readTextBody(body) {
  const paragraphs = [];
  for (const p of xml.elements(body).filter((e) => e.name === "a:p")) {
    const para = { runs: [] };
    walk(p, para);
    paragraphs.push(para);
  }
  return paragraphs;

  function walk(node, para) {
    for (const child of xml.elements(node)) {
      if (child.name === "a:r" || child.name === "a:fld") {
        const t = xml.find(child, "a:t");
        para.runs.push({ text: t ? xml.textOf(t) : "" });
      } else if (child.name === "a:br") {
        para.runs.push({ text: "\v" });
      } else if (child.name === "mc:AlternateContent") {
        const choice = xml.elements(child).find((e) => e.name === "mc:Choice");
        const math = choice && xml.find(choice, "a14:m");
        if (math) {
          const omml = xml.elements(math)[0];
          para.runs.push({ text: xml.findAll(omml, ["m:t"]).map(xml.textOf).join(""), omml: xml.serialize(omml) });
        } else {
          const fallback = xml.elements(child).find((e) => e.name === "mc:Fallback");
          if (fallback) walk(fallback, para);
        }
      } else if (child.name === "a14:m") {
        const omml = xml.elements(child)[0];
        para.runs.push({ text: xml.findAll(omml, ["m:t"]).map(xml.textOf).join(""), omml: xml.serialize(omml) });
      }
    }
  }
}

function readShape(sp) {
  const cNvPr = xml.find(sp, "p:cNvPr") || { attrs: {} };
  const off = xml.find(sp, "a:off") || { attrs: {} };
  const ext = xml.find(sp, "a:ext") || { attrs: {} };
  const body = xml.find(sp, "p:txBody");
  const isTextBox = (xml.find(sp, "p:cNvSpPr") || { attrs: {} }).attrs.txBox === "1";
  return {
    id: Number(cNvPr.attrs.id || 0),
    name: cNvPr.attrs.name || "",
    left: pointsOf(off.attrs.x),
    top: pointsOf(off.attrs.y),
    width: pointsOf(ext.attrs.cx),
    height: pointsOf(ext.attrs.cy),
    type: isTextBox ? MSO_TEXT_BOX : MSO_AUTO_SHAPE,
    hasTextFrame: body !== null,
    paragraphs: body ? readTextBody(body) : [],
  };
}

function readPresentation(file) {
  const members = readZip(fs.readFileSync(file));
  const presentationPart = "ppt/presentation.xml";
  if (!members.has(presentationPart)) throw hostError("not a presentation: " + file);
  const root = xml.parse(members.get(presentationPart).toString("utf8"));
  const rels = relsOf(members, presentationPart);
  const size = xml.find(root, "p:sldSz") || { attrs: { cx: 12192000, cy: 6858000 } };
  const slides = [];
  for (const sldId of xml.findAll(root, ["p:sldId"])) {
    const part = rels.get(sldId.attrs["r:id"]);
    if (!part || !members.has(part)) throw hostError("missing slide part " + part);
    const slideRoot = xml.parse(members.get(part).toString("utf8"));
    slides.push({ id: Number(sldId.attrs.id), shapes: xml.findAll(slideRoot, ["p:sp"]).map(readShape) });
  }
  return { slideWidth: pointsOf(size.attrs.cx), slideHeight: pointsOf(size.attrs.cy), slides };
}

// ---- the program's state

class PresentationProgram {
  constructor(system) {
    this.system = system;
    this.presentations = [];
    this.windows = [];
    this.nextShapeId = 1000;
    this.nextSlideId = 5000;
    this.untitledCount = 0;
    this.calls = 0;
  }

  get application() {
    return new Application(this);
  }

  hasOpenDocument() {
    return this.presentations.length > 0;
  }

  open(fileName, readOnly, untitled, withWindow) {
    const full = path.resolve(String(fileName));
    if (!fs.existsSync(full)) throw hostError(`Presentations.Open: file not found: ${fileName}`);
    return this.openContent(full, readPresentation(full), readOnly, untitled, withWindow);
  }

  // Opens already-read package content (what readPresentation gives) as if from `full`.
  openContent(full, content, readOnly, untitled, withWindow) {
    const pres = {
      fullName: truthy(untitled, false) ? "" : full,
      name: truthy(untitled, false) ? `演示文稿${++this.untitledCount}` : path.basename(full),
      path: truthy(untitled, false) ? "" : path.dirname(full),
      readOnly: truthy(readOnly, false),
      saved: true,
      slideWidth: content.slideWidth,
      slideHeight: content.slideHeight,
      slides: content.slides.map((s) => ({ id: s.id, shapes: s.shapes })),
    };
    for (const slide of pres.slides) {
      for (const shape of slide.shapes) shape.id = shape.id || this.nextShapeId++;
    }
    this.presentations.push(pres);
    if (truthy(withWindow, true)) this.addWindow(pres);
    return pres;
  }

  addWindow(pres) {
    const win = { presentation: pres, slideIndex: pres.slides.length ? 1 : 0, width: 960, height: 600 };
    this.windows.push(win);
    this.activeWindow = win;
    return win;
  }

  close(pres) {
    const index = this.presentations.indexOf(pres);
    if (index < 0) throw hostError("Presentation.Close: the presentation is already closed");
    this.presentations.splice(index, 1);
    this.windows = this.windows.filter((w) => w.presentation !== pres);
    if (this.activeWindow && this.activeWindow.presentation === pres) this.activeWindow = this.windows[this.windows.length - 1];
    pres.closed = true;
  }

  alive(pres) {
    if (pres.closed) throw hostError("The presentation has been closed");
  }

  copyShape(shape) {
    return JSON.parse(JSON.stringify(shape));
  }

  // View.Paste: what the clipboard holds lands on the view's slide.
  paste(slide) {
    const clip = this.system.clipboard;
    if (!clip) throw hostError("View.Paste: the clipboard is empty");
    const added = [];
    if (clip.kind === "shapes") {
      for (const source of clip.shapes) {
        const shape = this.copyShape(source);
        shape.id = this.nextShapeId++;
        slide.shapes.push(shape);
        added.push(shape);
      }
    } else if (clip.kind === "text") {
      const shape = {
        id: this.nextShapeId++,
        name: "TextBox " + this.nextShapeId,
        left: 100, top: 100, width: 300, height: 40,
        type: MSO_TEXT_BOX,
        hasTextFrame: true,
        paragraphs: JSON.parse(JSON.stringify(clip.paragraphs)),
      };
      slide.shapes.push(shape);
      added.push(shape);
    }
    return added;
  }
}

// ---- wrappers: a new one for every read

class Application {
  constructor(program) {
    Object.defineProperty(this, "_p", { value: program });
  }
  get Name() { return "WPS Presentation"; }
  get Version() { return "12.1"; }
  get Presentations() { return new Presentations(this._p); }
  get Windows() { return new Windows(this._p, () => this._p.windows); }
  get ActivePresentation() {
    const win = this._p.activeWindow;
    if (!win) throw hostError("Application.ActivePresentation: no presentation is open");
    return new Presentation(this._p, win.presentation);
  }
  get ActiveWindow() {
    if (!this._p.activeWindow) throw hostError("Application.ActiveWindow: no window is open");
    return new DocumentWindow(this._p, this._p.activeWindow);
  }
}

class Presentations {
  constructor(program) { Object.defineProperty(this, "_p", { value: program }); }
  get Count() { return this._p.presentations.length; }
  Item(index) {
    checkIndex(index, this._p.presentations.length, "Presentations");
    return new Presentation(this._p, this._p.presentations[index - 1]);
  }
  Open(FileName, ReadOnly, Untitled, WithWindow) {
    if (typeof FileName !== "string") throw hostError("Presentations.Open: FileName must be text");
    return new Presentation(this._p, this._p.open(FileName, ReadOnly, Untitled, WithWindow));
  }
}

class Presentation {
  constructor(program, model) {
    Object.defineProperty(this, "_p", { value: program });
    Object.defineProperty(this, "_m", { value: model });
  }
  get Name() { this._p.alive(this._m); return this._m.name; }
  get FullName() { this._p.alive(this._m); return this._m.fullName || this._m.name; }
  get Path() { this._p.alive(this._m); return this._m.path; }
  get ReadOnly() { return this._m.readOnly ? MSO_TRUE : MSO_FALSE; }
  get Saved() { return this._m.saved ? MSO_TRUE : MSO_FALSE; }
  set Saved(value) { this._m.saved = truthy(value, true); }
  get Slides() { this._p.alive(this._m); return new Slides(this._p, this._m); }
  get PageSetup() { return { SlideWidth: this._m.slideWidth, SlideHeight: this._m.slideHeight }; }
  get Windows() {
    this._p.alive(this._m);
    return new Windows(this._p, () => this._p.windows.filter((w) => w.presentation === this._m));
  }
  Close() { this._p.close(this._m); }
}

class Slides {
  constructor(program, pres) {
    Object.defineProperty(this, "_p", { value: program });
    Object.defineProperty(this, "_m", { value: pres });
  }
  get Count() { return this._m.slides.length; }
  Item(index) {
    checkIndex(index, this._m.slides.length, "Slides");
    return new Slide(this._p, this._m, this._m.slides[index - 1]);
  }
  FindBySlideID(id) {
    const slide = this._m.slides.find((s) => s.id === id);
    if (!slide) throw hostError("Slides.FindBySlideID: no slide with id " + id);
    return new Slide(this._p, this._m, slide);
  }
}

class Slide {
  constructor(program, pres, model) {
    Object.defineProperty(this, "_p", { value: program });
    Object.defineProperty(this, "_pres", { value: pres });
    Object.defineProperty(this, "_m", { value: model });
  }
  alive() {
    this._p.alive(this._pres);
    if (!this._pres.slides.includes(this._m)) throw hostError("The slide has been deleted");
  }
  get SlideIndex() { this.alive(); return this._pres.slides.indexOf(this._m) + 1; }
  get SlideID() { this.alive(); return this._m.id; }
  get Shapes() { this.alive(); return new Shapes(this._p, this._pres, this._m); }
  get Parent() { return new Presentation(this._p, this._pres); }
}

class Shapes {
  constructor(program, pres, slide) {
    Object.defineProperty(this, "_p", { value: program });
    Object.defineProperty(this, "_pres", { value: pres });
    Object.defineProperty(this, "_s", { value: slide });
  }
  get Count() { return this._s.shapes.length; }
  Item(index) {
    if (typeof index === "string") {
      const shape = this._s.shapes.find((s) => s.name === index);
      if (!shape) throw hostError("Shapes.Item: no shape named " + index);
      return new Shape(this._p, this._pres, this._s, shape);
    }
    checkIndex(index, this._s.shapes.length, "Shapes");
    return new Shape(this._p, this._pres, this._s, this._s.shapes[index - 1]);
  }
  AddTextbox(Orientation, Left, Top, Width, Height) {
    for (const [name, v] of Object.entries({ Orientation, Left, Top, Width, Height })) {
      if (typeof v !== "number") throw hostError(`Shapes.AddTextbox: ${name} is required`);
    }
    const shape = {
      id: this._p.nextShapeId++, name: "", left: Left, top: Top, width: Width, height: Height,
      type: MSO_TEXT_BOX, hasTextFrame: true, paragraphs: [{ runs: [] }],
    };
    shape.name = "TextBox " + shape.id;
    this._s.shapes.push(shape);
    this._pres.saved = false;
    return new Shape(this._p, this._pres, this._s, shape);
  }
}

class Shape {
  constructor(program, pres, slide, model) {
    Object.defineProperty(this, "_p", { value: program });
    Object.defineProperty(this, "_pres", { value: pres });
    Object.defineProperty(this, "_s", { value: slide });
    Object.defineProperty(this, "_m", { value: model });
  }
  alive() {
    this._p.alive(this._pres);
    if (!this._s.shapes.includes(this._m)) throw hostError("The shape has been deleted");
  }
  get Name() { this.alive(); return this._m.name; }
  set Name(v) { this.alive(); this._m.name = String(v); }
  get Id() { this.alive(); return this._m.id; }
  get Type() { this.alive(); return this._m.type; }
  get Left() { this.alive(); return this._m.left; }
  set Left(v) { this.alive(); this._m.left = Number(v); this._pres.saved = false; }
  get Top() { this.alive(); return this._m.top; }
  set Top(v) { this.alive(); this._m.top = Number(v); this._pres.saved = false; }
  get Width() { this.alive(); return this._m.width; }
  set Width(v) { this.alive(); this._m.width = Number(v); this._pres.saved = false; }
  get Height() { this.alive(); return this._m.height; }
  set Height(v) { this.alive(); this._m.height = Number(v); this._pres.saved = false; }
  get HasTextFrame() { this.alive(); return this._m.hasTextFrame ? MSO_TRUE : MSO_FALSE; }
  get TextFrame() {
    this.alive();
    if (!this._m.hasTextFrame) throw hostError("Shape.TextFrame: this shape has no text frame");
    return new TextFrame(this._p, this._pres, this._s, this._m);
  }
  Copy() {
    this.alive();
    this._p.system.clipboard = { kind: "shapes", shapes: [this._p.copyShape(this._m)] };
  }
  Delete() {
    this.alive();
    this._s.shapes.splice(this._s.shapes.indexOf(this._m), 1);
    this._pres.saved = false;
  }
}

class TextFrame {
  constructor(program, pres, slide, shape) {
    Object.defineProperty(this, "_args", { value: [program, pres, slide, shape] });
  }
  get HasText() { return shapeText(this._args[3]).length > 0 ? MSO_TRUE : MSO_FALSE; }
  get TextRange() { return new TextRange(...this._args, 0, null); }
}

function shapeText(shape) {
  return shape.paragraphs.map((p) => p.runs.map((r) => r.text).join("")).join("\r");
}

// A character range of a shape's text; `length` null means "to the end".
class TextRange {
  constructor(program, pres, slide, shape, start, length) {
    Object.defineProperty(this, "_p", { value: program });
    Object.defineProperty(this, "_pres", { value: pres });
    Object.defineProperty(this, "_s", { value: slide });
    Object.defineProperty(this, "_m", { value: shape });
    Object.defineProperty(this, "_start", { value: start });
    Object.defineProperty(this, "_length", { value: length });
  }
  span() {
    if (!this._s.shapes.includes(this._m)) throw hostError("The shape has been deleted");
    const all = shapeText(this._m);
    const start = Math.min(this._start, all.length);
    const end = this._length === null ? all.length : Math.min(all.length, start + this._length);
    return { all, start, end };
  }
  get Text() { const { all, start, end } = this.span(); return all.slice(start, end); }
  set Text(value) {
    const { all, start, end } = this.span();
    const text = all.slice(0, start) + String(value) + all.slice(end);
    // Replacing text rebuilds the runs; equations inside the replaced span are gone.
    this._m.paragraphs = text.split("\r").map((t) => ({ runs: t ? [{ text: t }] : [] }));
    this._pres.saved = false;
  }
  get Start() { return this.span().start + 1; }
  get Length() { const { start, end } = this.span(); return end - start; }
  Characters(Start, Length) {
    const { start, end } = this.span();
    if (typeof Start !== "number" || Start < 1) throw hostError("TextRange.Characters: Start must be 1 or more");
    const from = start + Start - 1;
    const length = Length === undefined ? 1 : Number(Length);
    return new TextRange(this._p, this._pres, this._s, this._m, from, Math.max(0, Math.min(length, end - from)));
  }
  InsertAfter(text) {
    const { end } = this.span();
    const after = new TextRange(this._p, this._pres, this._s, this._m, end, 0);
    after.Text = String(text);
    return new TextRange(this._p, this._pres, this._s, this._m, end, String(text).length);
  }
  Copy() {
    const text = this.Text;
    this._p.system.clipboard = { kind: "text", paragraphs: text.split("\r").map((t) => ({ runs: [{ text: t }] })) };
  }
}

class Windows {
  constructor(program, list) {
    Object.defineProperty(this, "_p", { value: program });
    Object.defineProperty(this, "_list", { value: list });
  }
  get Count() { return this._list().length; }
  Item(index) {
    const list = this._list();
    checkIndex(index, list.length, "Windows");
    return new DocumentWindow(this._p, list[index - 1]);
  }
}

class DocumentWindow {
  constructor(program, model) {
    Object.defineProperty(this, "_p", { value: program });
    Object.defineProperty(this, "_m", { value: model });
  }
  alive() {
    if (!this._p.windows.includes(this._m)) throw hostError("The window has been closed");
  }
  get Presentation() { this.alive(); return new Presentation(this._p, this._m.presentation); }
  get View() { this.alive(); return new View(this._p, this._m); }
  get Active() { return this._p.activeWindow === this._m ? MSO_TRUE : MSO_FALSE; }
  get Width() { return this._m.width; }
  get Height() { return this._m.height; }
  get Caption() { return this._m.presentation.name; }
  Activate() { this.alive(); this._p.activeWindow = this._m; }
}

class View {
  constructor(program, win) {
    Object.defineProperty(this, "_p", { value: program });
    Object.defineProperty(this, "_w", { value: win });
  }
  slideModel() {
    const pres = this._w.presentation;
    const slide = pres.slides[this._w.slideIndex - 1];
    if (!slide) throw hostError("View.Slide: the presentation has no slides");
    return slide;
  }
  get Slide() { return new Slide(this._p, this._w.presentation, this.slideModel()); }
  GotoSlide(Index) {
    checkIndex(Index, this._w.presentation.slides.length, "View.GotoSlide");
    this._w.slideIndex = Index;
  }
  Paste() {
    this._p.paste(this.slideModel());
    this._w.presentation.saved = false;
  }
}

module.exports = { PresentationProgram, readPresentation, shapeText, MSO_TRUE, MSO_FALSE };
