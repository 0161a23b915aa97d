// The simulated presentation program: presentations read from .pptx packages, slides, shapes with
// their text and equations, windows with views, and the shared clipboard. Like the real object
// model, every member read hands out a new wrapper, collections have Count and 1-based Item(n)
// only, arguments are positional (undefined = omitted) and failures are thrown synchronously.
"use strict";
const { modeOf, lacking } = require("./modes");
const fs = require("fs");
const path = require("path");
const { readZip } = require("./zip");
const xml = require("./xml");
const slideLayout = require("./slide-layout");

const EMU_PER_POINT = 12700;
const MSO_TRUE = -1;
const MSO_FALSE = 0;
const MSO_TEXT_BOX = 17;
const MSO_AUTO_SHAPE = 1;
const MSO_PICTURE = 13;
const MSO_PLACEHOLDER = 14;
// Pane view types of a normal-view window: the thumbnails, the slide being edited, the notes.
const PANE_VIEW_TYPES = [11, 1, 3];
const PANE_THUMBNAILS = 1;
const PANE_SLIDE = 2;
const AUTO_SIZE_NONE = 0;
const AUTO_SIZE_SHAPE_TO_FIT_TEXT = 1;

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
        const rPr = xml.find(child, "a:rPr");
        const run = { text: t ? xml.textOf(t) : "" };
        if (rPr && rPr.attrs.sz) run.size = Number(rPr.attrs.sz) / 100;
        para.runs.push(run);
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
  const isPlaceholder = xml.find(xml.find(sp, "p:nvSpPr") || sp, "p:ph") !== null;
  return {
    id: Number(cNvPr.attrs.id || 0),
    name: cNvPr.attrs.name || "",
    left: pointsOf(off.attrs.x),
    top: pointsOf(off.attrs.y),
    width: pointsOf(ext.attrs.cx),
    height: pointsOf(ext.attrs.cy),
    type: isPlaceholder ? MSO_PLACEHOLDER : isTextBox ? MSO_TEXT_BOX : MSO_AUTO_SHAPE,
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
    const win = { presentation: pres, slideIndex: pres.slides.length ? 1 : 0, width: 960, height: 600, pane: PANE_SLIDE, selection: null };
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

  // The window showing a presentation: the active one when it shows it.
  windowOf(pres) {
    if (this.activeWindow && this.activeWindow.presentation === pres) return this.activeWindow;
    return this.windows.find((w) => w.presentation === pres);
  }

  alive(pres) {
    if (pres.closed) throw hostError("The presentation has been closed");
  }

  // A slide show of `pres` from slide `index`. What it displays of a slide is painted when the
  // slide is entered forwards (or first shown); later changes stay unseen until then.
  startShow(pres, index = 1) {
    checkIndex(index, pres.slides.length, "SlideShowSettings.Run");
    this.show = { presentation: pres, slideIndex: index, painted: new Map() };
    this.paintShow();
  }

  endShow() {
    this.show = null;
  }

  paintShow() {
    const slide = this.show.presentation.slides[this.show.slideIndex - 1];
    this.show.painted.set(slide, JSON.stringify(slide.shapes));
  }

  // Whether the running show displays the current content of the slide it shows.
  showIsCurrent() {
    const slide = this.show.presentation.slides[this.show.slideIndex - 1];
    return this.show.painted.get(slide) === JSON.stringify(slide.shapes);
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
        paragraphs: [],
      };
      rebuild(shape, JSON.parse(JSON.stringify(clip.items)));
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
  // At most one slide show runs (PresentationProgram.startShow).
  get SlideShowWindows() {
    const program = this._p;
    const count = program.show ? 1 : 0;
    return {
      Count: count,
      Item(index) {
        checkIndex(index, count, "SlideShowWindows");
        return { View: new SlideShowView(program, program.show) };
      },
    };
  }
}

class Presentations {
  constructor(program) {
    Object.defineProperty(this, "_p", { value: program });
    return lacking(this, program.system, "Open");
  }
  get Count() { return this._p.presentations.length; }
  Item(index) {
    checkIndex(index, this._p.presentations.length, "Presentations");
    return new Presentation(this._p, this._p.presentations[index - 1]);
  }
  Open(FileName, ReadOnly, Untitled, WithWindow) {
    if (typeof FileName !== "string") throw hostError("Presentations.Open: FileName must be text");
    const mode = modeOf(this._p.system, "Open");
    if (mode === "throws") throw hostError("Presentations.Open: the file could not be opened");
    if (mode === "nothing") return null;
    // degraded: the presentation gets a window whatever WithWindow says.
    return new Presentation(this._p, this._p.open(FileName, ReadOnly, Untitled, mode === "degraded" ? -1 : WithWindow));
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
    return lacking(this, program.system, "Export");
  }
  alive() {
    this._p.alive(this._pres);
    if (!this._pres.slides.includes(this._m)) throw hostError("The slide has been deleted");
  }
  get SlideIndex() { this.alive(); return this._pres.slides.indexOf(this._m) + 1; }
  get SlideID() { this.alive(); return this._m.id; }
  get Shapes() { this.alive(); return new Shapes(this._p, this._pres, this._m); }
  get Parent() { return new Presentation(this._p, this._pres); }
  // Animations are counted only (`animations` of the slide model).
  get TimeLine() {
    this.alive();
    const count = this._m.animations || 0;
    return { MainSequence: { Count: count } };
  }
  // Renders the slide as the program shows it; only PNG is offered.
  Export(FileName, FilterName, ScaleWidth, ScaleHeight) {
    this.alive();
    if (typeof FileName !== "string" || !FileName) throw hostError("Slide.Export: FileName must be text");
    if (String(FilterName).toUpperCase() !== "PNG") throw hostError("Slide.Export: unsupported filter " + FilterName);
    for (const v of [ScaleWidth, ScaleHeight]) {
      if (!Number.isInteger(v) || v < 1 || v > 8000) throw hostError("Slide.Export: bad picture size " + v);
    }
    const mode = modeOf(this._p.system, "Export");
    if (mode === "throws") throw hostError("Slide.Export: the picture could not be written");
    if (mode === "nothing") return;
    // degraded: a file is written, but it holds no picture.
    const png = mode === "degraded" ? Buffer.alloc(0)
      : slideLayout.renderSlide(this._m, this._pres.slideWidth, this._pres.slideHeight, ScaleWidth, ScaleHeight);
    fs.writeFileSync(FileName, png);
  }
  // Selecting a slide shows it in the window and leaves the focus in the thumbnails.
  Select() {
    this.alive();
    const win = this._p.windowOf(this._pres);
    if (!win) throw hostError("Slide.Select: the presentation has no window");
    win.slideIndex = this._pres.slides.indexOf(this._m) + 1;
    win.selection = null;
    win.pane = PANE_THUMBNAILS;
  }
}

class SlideShowView {
  constructor(program, show) {
    Object.defineProperty(this, "_p", { value: program });
    Object.defineProperty(this, "_s", { value: show });
  }
  alive() {
    if (this._p.show !== this._s) throw hostError("SlideShowView: the slide show has ended");
  }
  get Slide() {
    this.alive();
    const pres = this._s.presentation;
    return new Slide(this._p, pres, pres.slides[this._s.slideIndex - 1]);
  }
  get CurrentShowPosition() { this.alive(); return this._s.slideIndex; }
  // Past the last slide the show stays on it (the black end screen is not simulated).
  Next() {
    this.alive();
    this._s.slideIndex = Math.min(this._s.slideIndex + 1, this._s.presentation.slides.length);
    this._p.paintShow();
  }
  // Entering a slide backwards shows it as it was painted last (painted now if it never was).
  Previous() {
    this.alive();
    this._s.slideIndex = Math.max(1, this._s.slideIndex - 1);
    const slide = this._s.presentation.slides[this._s.slideIndex - 1];
    if (!this._s.painted.has(slide)) this._p.paintShow();
  }
}

// Pixel size of PNG or JPEG bytes; null for anything else.
function pictureSize(bytes) {
  if (bytes.length > 24 && bytes.readUInt32BE(0) === 0x89504e47) {
    return { format: "png", w: bytes.readUInt32BE(16), h: bytes.readUInt32BE(20) };
  }
  if (bytes.length > 4 && bytes[0] === 0xff && bytes[1] === 0xd8) {
    for (let i = 2; i + 9 < bytes.length;) {
      if (bytes[i] !== 0xff) return null;
      const marker = bytes[i + 1];
      const length = bytes.readUInt16BE(i + 2);
      if (marker >= 0xc0 && marker <= 0xcf && marker !== 0xc4 && marker !== 0xc8 && marker !== 0xcc) {
        return { format: "jpeg", h: bytes.readUInt16BE(i + 5), w: bytes.readUInt16BE(i + 7) };
      }
      i += 2 + length;
    }
  }
  return null;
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
  // A picture from a file: linked (LinkToFile true) it keeps only the path and breaks when the file
  // goes; saved with the document (SaveWithDocument true) it holds the bytes. Width and Height -1
  // take the picture's own size (a pixel is 0.75 pt).
  AddPicture(FileName, LinkToFile, SaveWithDocument, Left, Top, Width = -1, Height = -1) {
    if (typeof FileName !== "string" || !fs.existsSync(FileName)) throw hostError("Shapes.AddPicture: file not found: " + FileName);
    const linked = truthy(LinkToFile, false);
    const saved = truthy(SaveWithDocument, false);
    if (!linked && !saved) throw hostError("Shapes.AddPicture: a picture must be linked or saved with the document");
    for (const [name, v] of Object.entries({ Left, Top, Width, Height })) {
      if (typeof v !== "number" || !Number.isFinite(v)) throw hostError(`Shapes.AddPicture: ${name} must be a number`);
    }
    const bytes = fs.readFileSync(FileName);
    const size = pictureSize(bytes);
    if (!size) throw hostError("Shapes.AddPicture: the file is not a picture this program can read");
    const shape = {
      id: this._p.nextShapeId++, name: "", left: Left, top: Top,
      width: Width === -1 ? size.w * 0.75 : Width, height: Height === -1 ? size.h * 0.75 : Height,
      type: MSO_PICTURE, hasTextFrame: false, paragraphs: [],
      picture: { format: size.format, pixels: [size.w, size.h], source: FileName, linkedTo: linked ? FileName : null, bytes: saved ? bytes.length : 0 },
    };
    shape.name = "Picture " + shape.id;
    this._s.shapes.push(shape);
    this._pres.saved = false;
    return new Shape(this._p, this._pres, this._s, shape);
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
  get ZOrderPosition() { this.alive(); return this._s.shapes.indexOf(this._m) + 1; }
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
  get WordWrap() { return this._args[3].wordWrap === false ? MSO_FALSE : MSO_TRUE; }
  set WordWrap(value) { this._args[3].wordWrap = truthy(value, true); refit(this._args[3]); }
  get AutoSize() { return this._args[3].autoSize || AUTO_SIZE_NONE; }
  set AutoSize(value) {
    if (value !== AUTO_SIZE_NONE && value !== AUTO_SIZE_SHAPE_TO_FIT_TEXT) throw hostError("TextFrame.AutoSize: bad value " + value);
    this._args[3].autoSize = value;
    refit(this._args[3]);
  }
}

function shapeText(shape) {
  return shape.paragraphs.map((p) => p.runs.map((r) => r.text).join("")).join("\r");
}

// ---- editing a shape's text: a flat list of items (one per character, one per equation, one
// per paragraph mark), changed and turned back into paragraphs of runs.

function flatten(shape) {
  const items = [];
  shape.paragraphs.forEach((p, i) => {
    if (i > 0) items.push({ br: true });
    for (const run of p.runs) {
      if (run.omml) items.push({ run: { ...run } });
      else for (const ch of run.text.split("")) items.push(run.size ? { ch, size: run.size } : { ch });
    }
  });
  return items;
}

const itemLength = (item) => (item.run ? item.run.text.length : 1);

function rebuild(shape, items) {
  const paragraphs = [{ runs: [] }];
  for (const item of items) {
    const runs = paragraphs[paragraphs.length - 1].runs;
    if (item.br) paragraphs.push({ runs: [] });
    else if (item.run) runs.push({ ...item.run });
    else {
      const last = runs[runs.length - 1];
      if (last && !last.omml && last.size === item.size) last.text += item.ch;
      else runs.push(item.size ? { text: item.ch, size: item.size } : { text: item.ch });
    }
  }
  shape.paragraphs = paragraphs;
  refit(shape);
}

// Items overlapping [start, end); an equation is touched as a whole.
function itemsIn(items, start, end) {
  const out = [];
  let at = 0;
  for (const item of items) {
    const len = itemLength(item);
    if (at < end && at + len > start) out.push(item);
    at += len;
  }
  return out;
}

// Replaces [start, end) with `inserted`; an insertion point inside an equation moves after it.
function spliceText(shape, start, end, inserted) {
  const items = flatten(shape);
  const touched = new Set(itemsIn(items, start, end));
  const out = [];
  let at = 0;
  let placed = false;
  for (const item of items) {
    if (!placed && at >= start && (touched.size === 0 || touched.has(item))) {
      out.push(...inserted);
      placed = true;
    }
    if (!touched.has(item)) out.push(item);
    at += itemLength(item);
  }
  if (!placed) out.push(...inserted);
  rebuild(shape, out);
}

function refit(shape) {
  if (shape.autoSize !== AUTO_SIZE_SHAPE_TO_FIT_TEXT) return;
  const size = slideLayout.fittedSize(shape);
  if (shape.wordWrap === false) shape.width = size.width;
  shape.height = size.height;
}

// A character range of a shape's text; `length` null means "to the end". `unit` is what the
// range was made of ("lines" from Lines(), "characters" from Characters()), for Count.
class TextRange {
  constructor(program, pres, slide, shape, start, length, unit) {
    Object.defineProperty(this, "_p", { value: program });
    Object.defineProperty(this, "_pres", { value: pres });
    Object.defineProperty(this, "_s", { value: slide });
    Object.defineProperty(this, "_m", { value: shape });
    Object.defineProperty(this, "_start", { value: start });
    Object.defineProperty(this, "_length", { value: length });
    Object.defineProperty(this, "_unit", { value: unit || "" });
  }
  span() {
    if (!this._s.shapes.includes(this._m)) throw hostError("The shape has been deleted");
    const all = shapeText(this._m);
    const start = Math.min(this._start, all.length);
    const end = this._length === null ? all.length : Math.min(all.length, start + this._length);
    return { all, start, end };
  }
  sub(start, length, unit) { return new TextRange(this._p, this._pres, this._s, this._m, start, length, unit); }
  get Text() { const { all, start, end } = this.span(); return all.slice(start, end); }
  set Text(value) {
    const { start, end } = this.span();
    spliceText(this._m, start, end, String(value).split("").map((ch) => (ch === "\r" ? { br: true } : { ch })));
    this._pres.saved = false;
  }
  get Start() { return this.span().start + 1; }
  get Length() { const { start, end } = this.span(); return end - start; }
  get Count() {
    const { start, end } = this.span();
    if (this._unit === "lines") return this.linesIn(start, end).length;
    if (this._unit === "characters") return end - start;
    return 1;
  }
  linesIn(start, end) {
    return slideLayout.layout(this._m).filter((l) => (l.start < end && l.end > start) || (start === end && start >= l.start && start < l.end));
  }
  Characters(Start, Length) {
    const { start, end } = this.span();
    if (typeof Start !== "number" || Start < 1) throw hostError("TextRange.Characters: Start must be 1 or more");
    const from = start + Start - 1;
    const length = Length === undefined ? 1 : Number(Length);
    return this.sub(from, Math.max(0, Math.min(length, end - from)), "characters");
  }
  Lines(Start, Length) {
    const { start, end } = this.span();
    const lines = this.linesIn(start, end);
    if (Start === undefined) return this.sub(start, end - start, "lines");
    if (typeof Start !== "number" || Start < 1) throw hostError("TextRange.Lines: Start must be 1 or more");
    const first = lines[Start - 1];
    if (!first) return this.sub(end, 0, "lines");
    const last = lines[Math.min(lines.length, Start - 1 + (Length === undefined ? 1 : Math.max(1, Number(Length)))) - 1];
    return this.sub(first.start, last.end - first.start, "lines");
  }
  bounds() { const { start, end } = this.span(); return slideLayout.boundsOf(this._m, start, end); }
  get BoundLeft() { return this.bounds().left; }
  get BoundTop() { return this.bounds().top; }
  get BoundWidth() { return this.bounds().width; }
  get BoundHeight() { return this.bounds().height; }
  get Font() { return new Font(this); }
  InsertAfter(text) {
    const { end } = this.span();
    this.sub(end, 0).Text = String(text);
    return this.sub(end, String(text).length);
  }
  Delete() {
    const { start, end } = this.span();
    spliceText(this._m, start, end, []);
    this._pres.saved = false;
  }
  // Selecting text works only on the slide the editing window shows; it puts the focus there.
  Select() {
    const { start, end } = this.span();
    const win = this._p.windowOf(this._pres);
    if (!win || this._pres.slides[win.slideIndex - 1] !== this._s) {
      throw hostError("TextRange.Select: the slide is not shown in the editing window");
    }
    win.selection = { shape: this._m, start, length: end - start };
    win.pane = PANE_SLIDE;
  }
  Copy() {
    const { start, end } = this.span();
    this._p.system.clipboard = { kind: "text", items: JSON.parse(JSON.stringify(itemsIn(flatten(this._m), start, end))) };
  }
}

class Font {
  constructor(range) { Object.defineProperty(this, "_r", { value: range }); }
  get Size() {
    const r = this._r;
    const { start, end } = r.span();
    const chars = slideLayout.charactersOf(r._m);
    const c = chars[start < end ? start : Math.max(0, start - 1)];
    return c ? c.size : r._m.fontSize || slideLayout.DEFAULT_FONT_SIZE;
  }
  set Size(value) {
    const size = Number(value);
    if (!(size >= 1 && size <= 4000)) throw hostError("Font.Size: bad size " + value);
    const r = this._r;
    const { start, end } = r.span();
    const items = flatten(r._m);
    for (const item of itemsIn(items, start, end)) {
      if (item.run) item.run.size = size;
      else if (!item.br) item.size = size;
    }
    rebuild(r._m, items);
    r._pres.saved = false;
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
  get Panes() {
    this.alive();
    const win = this._m;
    return {
      Count: PANE_VIEW_TYPES.length,
      Item: (index) => {
        checkIndex(index, PANE_VIEW_TYPES.length, "Panes");
        return new Pane(win, index);
      },
    };
  }
  get ActivePane() { this.alive(); return new Pane(this._m, this._m.pane); }
  get Active() { return this._p.activeWindow === this._m ? MSO_TRUE : MSO_FALSE; }
  get Width() { return this._m.width; }
  get Height() { return this._m.height; }
  get Caption() { return this._m.presentation.name; }
  Activate() { this.alive(); this._p.activeWindow = this._m; }
}

class Pane {
  constructor(win, index) {
    Object.defineProperty(this, "_w", { value: win });
    Object.defineProperty(this, "_i", { value: index });
  }
  get ViewType() { return PANE_VIEW_TYPES[this._i - 1]; }
  Activate() { this._w.pane = this._i; }
}

class View {
  constructor(program, win) {
    Object.defineProperty(this, "_p", { value: program });
    Object.defineProperty(this, "_w", { value: win });
    return lacking(this, program.system, "Paste");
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
    this._w.selection = null;
  }
  // A paste lands where the focus is: in the thumbnails it makes a new slide after the shown one;
  // with text selected on the slide, copied text replaces the selection; otherwise what the
  // clipboard holds lands on the slide as new shapes.
  Paste() {
    const win = this._w;
    const pres = win.presentation;
    const clip = this._p.system.clipboard;
    if (!clip) throw hostError("View.Paste: the clipboard is empty");
    const slide = this.slideModel();
    const mode = modeOf(this._p.system, "Paste");
    if (mode === "throws") {
      // The shape arrives, and the call still fails.
      this._p.paste(slide);
      throw hostError("View.Paste: the paste was refused");
    }
    if (mode === "nothing") return;
    if (mode === "degraded") {
      // A picture of what the clipboard holds, not an editable shape.
      const id = this._p.nextShapeId++;
      slide.shapes.push({ id, name: "Picture " + id, left: 100, top: 100, width: 120, height: 60, type: MSO_PICTURE, hasTextFrame: false, paragraphs: [] });
      pres.saved = false;
      return;
    }
    if (win.pane === PANE_THUMBNAILS) {
      const added = { id: this._p.nextSlideId++, shapes: [] };
      pres.slides.splice(win.slideIndex, 0, added);
      win.slideIndex += 1;
      this._p.paste(added);
    } else if (clip.kind === "text" && win.selection && slide.shapes.includes(win.selection.shape)) {
      const sel = win.selection;
      const items = JSON.parse(JSON.stringify(clip.items));
      spliceText(sel.shape, sel.start, sel.start + sel.length, items);
      win.selection = { shape: sel.shape, start: sel.start + items.reduce((n, it) => n + itemLength(it), 0), length: 0 };
    } else {
      this._p.paste(slide);
    }
    pres.saved = false;
  }
}

module.exports = { PresentationProgram, readPresentation, shapeText, pictureSize, Slide, View, MSO_TRUE, MSO_FALSE, PANE_THUMBNAILS, PANE_SLIDE };
