// The simulated WPS itself: it must keep real state, so wrong call sequences give wrong documents.
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("fs");
const os = require("os");
const path = require("path");
const { createSystem, makePptx, makeDocx } = require("./wps-sim");
const { shapeText } = require("./wps-sim/presentation");
const { flatOpc } = require("./wps-sim/writer");

const M = 'xmlns:m="http://schemas.openxmlformats.org/officeDocument/2006/math"';
const SQRT = `<m:oMath ${M}><m:rad><m:deg/><m:e><m:r><m:t>x</m:t></m:r></m:e></m:rad></m:oMath>`;

function tmp(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "mwk-sim-"));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

test("presentation: objects are new wrappers per read, collections are 1-based, failures throw", (t) => {
  const dir = tmp(t);
  const file = path.join(dir, "a.pptx");
  fs.writeFileSync(file, makePptx([[{ name: "s1", paragraphs: [["一"]] }], [{ name: "s2", paragraphs: [["二"]] }]]));
  const system = createSystem();
  const app = system.presentation.application;
  assert.throws(() => app.ActivePresentation, /no presentation is open/);
  system.presentation.open(file);
  assert.notEqual(app.ActivePresentation, app.ActivePresentation);
  const slides = app.ActivePresentation.Slides;
  assert.equal(slides.Count, 2);
  assert.equal(slides.Item(2).Shapes.Item(1).TextFrame.TextRange.Text, "二");
  assert.throws(() => slides.Item(0), /out of range/);
  assert.throws(() => slides.Item(3), /out of range/);
  assert.equal(typeof slides, "object");
  assert.throws(() => slides(1), TypeError, "collections cannot be called");
});

test("presentation: copy and View.Paste carry the equation to the slide in view; no copy, no paste", (t) => {
  const dir = tmp(t);
  const lesson = path.join(dir, "lesson.pptx");
  const pkg = path.join(dir, "eq.pptx");
  fs.writeFileSync(lesson, makePptx([[{ name: "t", paragraphs: [["题目"]] }], []]));
  fs.writeFileSync(pkg, makePptx([[{ name: "eq", left: 5, top: 6, paragraphs: [[{ omml: SQRT }]] }]]));
  const system = createSystem();
  system.presentation.open(lesson);
  const app = system.presentation.application;
  const view = app.ActiveWindow.View;
  assert.throws(() => view.Paste(), /clipboard is empty/);
  const hidden = app.Presentations.Open(pkg, -1, 0, 0);
  assert.equal(app.Windows.Count, 1, "opened without a window");
  view.GotoSlide(2);
  hidden.Slides.Item(1).Shapes.Item(1).Copy();
  view.Paste();
  hidden.Close();
  const slides = system.presentation.presentations[0].slides;
  assert.equal(slides[0].shapes.length, 1, "the first slide is untouched");
  assert.equal(slides[1].shapes.length, 1);
  assert.equal(slides[1].shapes[0].paragraphs[0].runs[0].omml, SQRT);
  assert.equal(shapeText(slides[1].shapes[0]), "x");
  assert.throws(() => hidden.Slides, /closed/);
  // Copied text with nothing selected lands as a new text box of its own, not where the shape was.
  const shape = app.ActivePresentation.Slides.Item(2).Shapes.Item(1);
  shape.TextFrame.TextRange.Copy();
  view.Paste();
  assert.equal(slides[1].shapes[1].paragraphs[0].runs[0].omml, SQRT);
  assert.deepEqual([slides[1].shapes[1].left, slides[1].shapes[1].top], [100, 100]);
});

test("presentation: lines and characters follow the documented metric; pictures show the slide", (t) => {
  const dir = tmp(t);
  const file = path.join(dir, "a.pptx");
  // 18 pt text in a box 100 pt wide: 85.6 pt for text, so five CJK characters (90 pt) wrap after four.
  fs.writeFileSync(file, makePptx([[{ name: "框", left: 10, top: 20, width: 100, height: 80, paragraphs: [["一二三四五", "ab"], ["x"]] }]]));
  const system = createSystem();
  const app = system.presentation.application;
  system.presentation.open(file);
  const range = app.ActivePresentation.Slides.Item(1).Shapes.Item(1).TextFrame.TextRange;
  assert.equal(range.Text, "一二三四五ab\rx");
  assert.equal(range.Lines().Count, 3);
  const second = range.Lines(2, 1);
  assert.deepEqual([second.Start, second.Length, second.Text], [5, 4, "五ab\r"]);
  assert.deepEqual([second.BoundTop, second.BoundHeight], [20 + 3.6 + 21.6, 21.6]);
  const b = range.Characters(6, 1);
  assert.deepEqual([b.Text, b.BoundLeft, b.BoundWidth], ["a", 10 + 7.2 + 18, 9]);
  assert.equal(range.Lines(9, 1).Length, 0, "a line past the end is empty");
  range.Characters(6, 2).Font.Size = 36;
  assert.equal(range.Characters(7, 1).Font.Size, 36);
  assert.equal(range.Lines(2, 1).BoundHeight, 43.2);

  const png = path.join(dir, "s.png");
  app.ActivePresentation.Slides.Item(1).Export(png, "PNG", 320, 180);
  const bytes = fs.readFileSync(png);
  assert.equal(bytes.readUInt32BE(16), 320);
  assert.equal(bytes.readUInt32BE(20), 180);
  assert.throws(() => app.ActivePresentation.Slides.Item(1).Export(png, "PNG", 0, 180), /bad picture size/);
});

test("presentation: a paste goes where the focus is: selected text, the slide, or a new slide from the thumbnails", (t) => {
  const dir = tmp(t);
  const file = path.join(dir, "a.pptx");
  fs.writeFileSync(file, makePptx([[{ name: "正文", width: 400, paragraphs: [["ab", { omml: SQRT }, "cd"]] }], [{ name: "二", paragraphs: [["二"]] }]]));
  const system = createSystem();
  const app = system.presentation.application;
  system.presentation.open(file);
  const slides = system.presentation.presentations[0].slides;
  const text = () => app.ActivePresentation.Slides.Item(1).Shapes.Item(1).TextFrame.TextRange;
  text().Characters(3, 1).Copy();
  // Selecting text on a slide the window does not show fails.
  app.ActiveWindow.View.GotoSlide(2);
  assert.throws(() => text().Characters(2, 0).Select(), /not shown/);
  app.ActiveWindow.View.GotoSlide(1);
  text().Characters(2, 0).Select();
  app.ActiveWindow.View.Paste();
  assert.equal(text().Text, "axbxcd");
  assert.equal(slides[0].shapes[0].paragraphs[0].runs.filter((r) => r.omml === SQRT).length, 2, "the equation stays native");
  text().Characters(2, 1).Delete();
  assert.equal(text().Text, "abxcd");
  // Selecting the slide leaves the focus in the thumbnails, where a paste makes a new slide.
  app.ActivePresentation.Slides.Item(1).Select();
  assert.equal(app.ActiveWindow.ActivePane.ViewType, 11);
  app.ActiveWindow.View.Paste();
  assert.equal(slides.length, 3);
  assert.equal(app.ActiveWindow.View.Slide.SlideIndex, 2);
  app.ActiveWindow.Panes.Item(2).Activate();
  assert.equal(app.ActiveWindow.ActivePane.ViewType, 1);
});

test("writer: ranges, InsertXML with an equation, OMaths, WordOpenXML and undo", (t) => {
  const dir = tmp(t);
  const file = path.join(dir, "a.docx");
  fs.writeFileSync(file, makeDocx([["第一段"], ["求 ", "的值"]]));
  const system = createSystem();
  system.writer.open(file);
  const app = system.writer.application;
  const doc = app.ActiveDocument;
  assert.equal(doc.Content.Text, "第一段\r求 的值\r");
  assert.equal(doc.Paragraphs.Count, 2);
  assert.deepEqual([doc.Paragraphs.Item(2).Range.Start, doc.Paragraphs.Item(2).Range.End], [4, 9]);
  const at = doc.Range(6, 6);
  const inserted = `<pkg:package xmlns:pkg="http://schemas.microsoft.com/office/2006/xmlPackage"><pkg:part pkg:name="/word/document.xml"><pkg:xmlData><w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main" ${M}><w:body><w:p>${SQRT}</w:p></w:body></w:document></pkg:xmlData></pkg:part></pkg:package>`;
  at.InsertXML(inserted);
  assert.equal(doc.Content.Text, "第一段\r求 x的值\r");
  assert.equal(doc.OMaths.Count, 1);
  const math = doc.OMaths.Item(1).Range;
  assert.deepEqual([math.Start, math.End], [6, 7]);
  // In its linear form until it is built up; the range's package holds the equation too.
  assert.match(doc.WordOpenXML, /<m:oMath><m:r><m:t xml:space="preserve">√x<\/m:t><\/m:r><\/m:oMath>/);
  assert.doesNotMatch(math.WordOpenXML, /<m:rad>/);
  doc.OMaths.Item(1).BuildUp();
  assert.match(doc.WordOpenXML, /<m:rad>/);
  assert.match(math.WordOpenXML, /<w:body><w:p><m:oMath[^>]*><m:rad>.*<\/m:rad><\/m:oMath><\/w:p><\/w:body>/);
  assert.deepEqual([doc.OMaths.Item(1).Range.Start, doc.OMaths.Item(1).Range.End], [6, 7], "building up moves nothing");
  assert.match(doc.Range(4, 7).WordOpenXML, /<w:t xml:space="preserve">求 <\/w:t><\/w:r><m:oMath[^>]*><m:rad>/);
  assert.equal(doc.Range(0, 3).OMaths.Count, 0);
  // The wrong place gives a different document.
  doc.Undo();
  assert.equal(doc.OMaths.Count, 0);
  doc.Range(0, 0).InsertXML(inserted);
  assert.equal(doc.Content.Text, "x第一段\r求 的值\r");
  assert.throws(() => doc.Range(0, 0).InsertXML("<w:p>broken"), /not well formed/);
  assert.throws(() => doc.Range(0, 99), /outside/);
});

test("writer: bookmarks, selection, layout, hit-testing and scrolling", (t) => {
  const system = createSystem();
  system.writer.add(Array.from({ length: 80 }, (_, i) => ({ runs: [{ text: "段" + i }] })));
  const app = system.writer.application;
  const doc = app.ActiveDocument;
  doc.Bookmarks.Add("_MWK_Anchor", doc.Range(3, 5));
  assert.equal(doc.Bookmarks.Exists("_MWK_Anchor"), true);
  assert.equal(doc.Bookmarks.Item("_MWK_Anchor").Range.Text, "段1");
  assert.throws(() => doc.Bookmarks.Add("has space", doc.Range(0, 1)), /bad bookmark name/);
  app.Selection.SetRange(0, 0);
  app.Selection.TypeText("前");
  assert.equal(doc.Paragraphs.Item(1).Range.Text, "前段0\r");
  assert.equal(doc.Content.Information(4), 3, "80 paragraphs at 36 a page");
  assert.equal(doc.Paragraphs.Item(37).Range.Information(3), 2);
  assert.equal(doc.Paragraphs.Item(2).Range.Information(6), 90);
  const win = app.ActiveWindow;
  // The page is centred in the 800-point view; its text starts 90 points in.
  assert.equal(win.RangeFromPoint(300, 72).Start, 0);
  assert.throws(() => win.RangeFromPoint(10, 72), /no text/, "left of the page's text");
  win.SmallScroll(5, undefined);
  assert.equal(win.RangeFromPoint(300, 72).Start, doc.Paragraphs.Item(6).Range.Start);
  assert.equal(app.Selection.Start, 1, "scrolling leaves the selection alone");
  win.SmallScroll(undefined, 5);
  assert.equal(win.RangeFromPoint(300, 72).Start, 0);
  assert.throws(() => win.RangeFromPoint(300, 5), /no text/);
  // GetPoint is its inverse: where the view shows a position, in the same coordinates.
  const second = doc.Paragraphs.Item(2).Range;
  const shown = win.GetPoint(0, 0, 0, 0, doc.Range(second.Start + 1, second.Start + 1));
  assert.deepEqual(shown, { Left: 184 + 12, Top: 90, Width: 6, Height: 18 }, "the 1 of 段1, after a 12-point 段, on the line 90 down");
  assert.equal(win.RangeFromPoint(shown.Left, shown.Top + 1).Start, second.Start);
  win.SmallScroll(1, undefined);
  assert.equal(win.GetPoint(0, 0, 0, 0, second).Top, 72, "scrolled one line");
  assert.throws(() => win.GetPoint(0, 0, 0, 0, null), /not a range/);
  assert.match(flatOpc(null, { paragraphs: [{ runs: [{ text: "<&>" }] }] }), /&lt;&amp;&gt;/);
});

test("modes of the unverified calls: each mode does what it says, and a missing member is missing", (t) => {
  const dir = tmp(t);
  const pptx = path.join(dir, "a.pptx");
  fs.writeFileSync(pptx, makePptx([[{ name: "公式", paragraphs: [[{ omml: SQRT }]] }]]));
  const png = path.join(dir, "slide.png");
  const fresh = () => {
    const system = createSystem();
    system.presentation.open(pptx);
    const doc = system.writer.add([{ runs: [{ text: "ab" }] }]);
    system.writer.selection = { doc, start: 1, end: 1 };
    return { system, doc, ppt: system.presentation.application, word: system.writer.application };
  };
  const flat = (omml) => `<pkg:package xmlns:pkg="http://schemas.microsoft.com/office/2006/xmlPackage"><pkg:part pkg:name="/word/document.xml"><pkg:xmlData>` +
    `<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main" ${M}><w:body><w:p>${omml}</w:p></w:body></w:document></pkg:xmlData></pkg:part></pkg:package>`;
  const cases = [
    ["Paste", "throws", ({ system, ppt }) => {
      ppt.ActivePresentation.Slides.Item(1).Shapes.Item(1).Copy();
      assert.throws(() => ppt.ActiveWindow.View.Paste(), /refused/);
      assert.equal(system.presentation.presentations[0].slides[0].shapes.length, 2, "the shape is left behind");
    }],
    ["Paste", "nothing", ({ system, ppt }) => {
      ppt.ActivePresentation.Slides.Item(1).Shapes.Item(1).Copy();
      ppt.ActiveWindow.View.Paste();
      assert.equal(system.presentation.presentations[0].slides[0].shapes.length, 1);
    }],
    ["Paste", "degraded", ({ ppt }) => {
      ppt.ActivePresentation.Slides.Item(1).Shapes.Item(1).Copy();
      ppt.ActiveWindow.View.Paste();
      const pasted = ppt.ActivePresentation.Slides.Item(1).Shapes.Item(2);
      assert.equal(pasted.Type, 13, "a picture");
      assert.equal(pasted.HasTextFrame, 0);
    }],
    ["Open", "nothing", ({ system, ppt }) => { assert.equal(ppt.Presentations.Open(pptx, 0, 0, 0), null); assert.equal(system.presentation.presentations.length, 1); }],
    ["Open", "degraded", ({ system, ppt }) => { ppt.Presentations.Open(pptx, 0, 0, 0); assert.equal(system.presentation.windows.length, 2, "a window despite WithWindow=0"); }],
    ["Export", "nothing", ({ ppt }) => { ppt.ActivePresentation.Slides.Item(1).Export(png, "PNG", 64, 36); assert.ok(!fs.existsSync(png)); }],
    ["Export", "degraded", ({ ppt }) => { ppt.ActivePresentation.Slides.Item(1).Export(png, "PNG", 64, 36); assert.equal(fs.statSync(png).size, 0); fs.rmSync(png); }],
    ["InsertXML", "throws", ({ system, doc, word }) => {
      assert.throws(() => word.ActiveDocument.Range(1, 1).InsertXML(flat(SQRT)), /could not be inserted/);
      assert.equal(system.writer.text(doc), "axb\r", "the formula's text is left behind");
    }],
    ["InsertXML", "nothing", ({ system, doc, word }) => { word.ActiveDocument.Range(1, 1).InsertXML(flat(SQRT)); assert.equal(system.writer.text(doc), "ab\r"); }],
    ["InsertXML", "degraded", ({ system, doc, word }) => {
      word.ActiveDocument.Range(1, 1).InsertXML(flat(SQRT));
      assert.equal(system.writer.text(doc), "ax\rb\r");
      assert.equal(word.ActiveDocument.OMaths.Count, 0);
    }],
    ["InsertXML", "paragraph", ({ system, doc, word }) => {
      word.ActiveDocument.Range(1, 1).InsertXML(flat(SQRT));
      assert.equal(system.writer.text(doc), "ax\rb\r");
      assert.equal(word.ActiveDocument.OMaths.Count, 1);
    }],
    ["BuildUp", "nothing", ({ word }) => {
      word.ActiveDocument.Range(1, 1).InsertXML(flat(SQRT));
      const math = word.ActiveDocument.OMaths.Item(1);
      math.BuildUp();
      assert.doesNotMatch(math.Range.WordOpenXML, /<m:rad>/, "still linear");
      assert.match(math.Range.WordOpenXML, /<m:oMath><m:r><m:t xml:space="preserve">√x</);
    }],
    ["BuildUp", "throws", ({ word }) => { word.ActiveDocument.Range(1, 1).InsertXML(flat(SQRT)); assert.throws(() => word.ActiveDocument.OMaths.Item(1).BuildUp(), /built up/); }],
    ["WordOpenXML", "degraded", ({ word }) => { word.ActiveDocument.Range(1, 1).InsertXML(flat(SQRT)); assert.doesNotMatch(word.ActiveDocument.WordOpenXML, /m:oMath/); }],
    ["WordOpenXML", "nothing", ({ word }) => assert.equal(word.ActiveDocument.WordOpenXML, "")],
    ["RangeFromPoint", "nothing", ({ word }) => assert.equal(word.ActiveWindow.RangeFromPoint(10, 80), null)],
    ["RangeFromPoint", "throws", ({ word }) => assert.throws(() => word.ActiveWindow.RangeFromPoint(10, 80), /could not be probed/)],
  ];
  for (const [call, mode, check] of cases) {
    const setup = fresh();
    setup.system.modes = { [call]: mode };
    check(setup);
  }
  // "missing": the member is gone from the object, as the add-in's member check sees it.
  const owners = {
    Paste: ({ ppt }) => ppt.ActiveWindow.View, Open: ({ ppt }) => ppt.Presentations,
    Export: ({ ppt }) => ppt.ActivePresentation.Slides.Item(1), InsertXML: ({ word }) => word.ActiveDocument.Range(0, 0),
    BuildUp: ({ word }) => { word.ActiveDocument.Range(1, 1).InsertXML(flat(SQRT)); return word.ActiveDocument.OMaths.Item(1); },
    WordOpenXML: ({ word }) => word.ActiveDocument, RangeFromPoint: ({ word }) => word.ActiveWindow,
    GetPoint: ({ word }) => word.ActiveWindow,
  };
  for (const [call, owner] of Object.entries(owners)) {
    const setup = fresh();
    assert.ok(call in owner(setup), `${call} exists by default`);
    setup.system.modes = { [call]: "missing" };
    const object = owner(setup);
    assert.ok(!(call in object), `${call} is missing`);
    assert.equal(object[call], undefined);
  }
  const setup = fresh();
  setup.system.modes = { Paste: "sideways" };
  assert.throws(() => setup.ppt.ActiveWindow.View, /no mode sideways for Paste/);
});

test("writer: a worksheet keeps its package, table, numbering and picture; layout, statistics and the view follow it", (t) => {
  const worksheet = path.join(__dirname, "../../docview/tests/fixtures/worksheet.docx");
  const system = createSystem();
  system.writer.open(worksheet);
  const app = system.writer.application;
  const doc = app.ActiveDocument;
  const before = doc.WordOpenXML;
  // The whole package: styles, numbering and the picture travel with the rebuilt main part.
  for (const part of ["/_rels/.rels", "/word/document.xml", "/word/styles.xml", "/word/numbering.xml", "/word/media/image1.png"]) {
    assert.ok(before.includes(`pkg:name="${part}"`), part);
  }
  assert.match(before, /<w:numPr><w:ilvl w:val="0"\/><w:numId w:val="1"\/><\/w:numPr>/);
  assert.match(before, /<w:tbl><w:tblPr>.*<w:tc><w:tcPr><w:tcW w:w="2000" w:type="dxa"\/><\/w:tcPr><w:p><w:pPr><w:jc w:val="center"\/><\/w:pPr><w:r><w:t xml:space="preserve">测验<\/w:t><\/w:r><\/w:p><\/w:tc>/);
  // Host paragraphs: each cell's paragraph and each end-of-row mark; list numbers have no text.
  const paras = doc.Paragraphs;
  const texts = [];
  for (let i = 1; i <= paras.Count; i++) texts.push(paras.Item(i).Range.Text);
  assert.equal(texts.length, 69);
  const tableAt = texts.indexOf("测验\r\x07");
  assert.deepEqual(texts.slice(tableAt, tableAt + 8), ["测验\r\x07", "第一次\r\x07", "第二次\r\x07", "\r\x07", "平均分\r\x07", "78\r\x07", "85\r\x07", "\r\x07"]);
  const q3 = texts.findIndex((s) => s.startsWith("已知直角三角形"));
  const q3Range = paras.Item(q3 + 1).Range;
  assert.equal(q3Range.End - q3Range.Start, q3Range.Text.length, "one position per character");
  // Two pages: the page starts agree with GoTo, Information(3) and the statistics.
  assert.equal(doc.ComputeStatistics(2), 2);
  const page2 = doc.GoTo(1, 1, 2).Start;
  const first2 = texts.findIndex((_, i) => paras.Item(i + 1).Range.Start === page2);
  assert.equal(paras.Item(first2 + 1).Range.Information(3), 2);
  assert.equal(paras.Item(first2).Range.Information(3), 1);
  assert.equal(paras.Item(first2 + 1).Range.Information(6), 72, "the first line of page 2 sits at the top margin");
  assert.equal(paras.Item(2).Range.Information(6), 72 + 24, "below the 16-point title line");
  assert.equal(doc.InlineShapes.Count, 1);
  assert.equal(doc.OMaths.Count, 1);
  const chars = doc.ComputeStatistics(3);
  // The view: scrolling moves only the view; ScrollIntoView brings a line to the top.
  const win = app.ActiveWindow;
  app.Selection.SetRange(q3Range.Start + 3, q3Range.Start + 3);
  win.ScrollIntoView(doc.Range(page2, page2), true);
  assert.equal(win.RangeFromPoint(300, 1).Start, page2);
  win.VerticalPercentScrolled = 0;
  assert.equal(win.RangeFromPoint(300, 73).Start, 0);
  win.SmallScroll(3);
  assert.equal(win.VerticalPercentScrolled > 0, true);
  assert.equal(app.Selection.Start, q3Range.Start + 3);
  // An equation inserted and taken back leaves the package as it was, byte for byte.
  const at = q3Range.Start + 4;
  doc.Range(at, at).InsertXML(`<pkg:package xmlns:pkg="http://schemas.microsoft.com/office/2006/xmlPackage"><pkg:part pkg:name="/word/document.xml"><pkg:xmlData><w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main" ${M}><w:body><w:p>${SQRT}</w:p></w:body></w:document></pkg:xmlData></pkg:part></pkg:package>`);
  assert.equal(doc.OMaths.Count, 2);
  assert.equal(doc.ComputeStatistics(3), chars + 1);
  assert.notEqual(doc.WordOpenXML, before);
  doc.Range(at, at + 1).Delete();
  assert.equal(doc.WordOpenXML, before);
  // Table marks survive a deletion across them.
  doc.Range(paras.Item(tableAt + 1).Range.Start, paras.Item(tableAt + 3).Range.End).Delete();
  assert.equal(doc.Paragraphs.Count, 69);
  assert.match(doc.WordOpenXML, /<w:tr>(<w:tc>.*?<\/w:tc>){3}<\/w:tr>/);
  doc.Undo();
  assert.equal(doc.WordOpenXML, before);
});
