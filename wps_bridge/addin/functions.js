// Batch functions: work that would cost hundreds of exchanges done inside the program in one.
// Each takes the object first; results are plain JSON values.
var MathwickFunctions = (function () {
  "use strict";

  var WD_ACTIVE_END_PAGE_NUMBER = 3;
  var WD_NUMBER_OF_PAGES_IN_DOCUMENT = 4;
  var WD_VERTICAL_POSITION_RELATIVE_TO_PAGE = 6;
  var WD_GO_TO_PAGE = 1;
  var WD_GO_TO_ABSOLUTE = 1;

  var WD_STATISTIC_PAGES = 2;
  var WD_STATISTIC_CHARACTERS = 3;
  // Shape.Type of a placeholder (ppPlaceholder).
  var PLACEHOLDER_TYPE = 14;

  // The character positions at which pages 2, 3, ... begin, ascending.
  function pageStarts(doc) {
    var pages;
    try {
      pages = Number(doc.ComputeStatistics(WD_STATISTIC_PAGES));
    } catch (e) {
      pages = Number(doc.Content.Information(WD_NUMBER_OF_PAGES_IN_DOCUMENT));
    }
    pages = pages || 1;
    var starts = [];
    for (var page = 2; page <= pages; page++) {
      var start = null;
      try {
        start = doc.GoTo(WD_GO_TO_PAGE, WD_GO_TO_ABSOLUTE, page).Start;
      } catch (e) {
        start = null;
      }
      if (typeof start === "number" && (starts.length === 0 || start > starts[starts.length - 1])) {
        starts.push(start);
      }
    }
    if (starts.length === 0 && pages > 1) starts = pageStartsByParagraph(doc);
    return starts;
  }

  // Fallback without GoTo: the first paragraph seen on each later page.
  function pageStartsByParagraph(doc) {
    var paragraphs = doc.Paragraphs;
    var count = paragraphs.Count;
    var starts = [];
    var lastPage = 1;
    for (var i = 1; i <= count; i++) {
      var range = paragraphs.Item(i).Range;
      var page = Number(range.Information(WD_ACTIVE_END_PAGE_NUMBER));
      if (page > lastPage) {
        starts.push(range.Start);
        lastPage = page;
      }
    }
    return starts;
  }

  // [start, end, top-on-page or null] for every paragraph; a paragraph that cannot be read ends
  // the walk with the rows read so far.
  function paraRanges(doc, withLayout) {
    var paragraphs = doc.Paragraphs;
    var count = paragraphs.Count;
    var out = [];
    for (var i = 1; i <= count; i++) {
      var range;
      var start;
      var end;
      try {
        range = paragraphs.Item(i).Range;
        start = range.Start;
        end = range.End;
      } catch (e) {
        break;
      }
      var top = null;
      if (withLayout) {
        try {
          top = Number(range.Information(WD_VERTICAL_POSITION_RELATIVE_TO_PAGE));
        } catch (e) {
          top = null;
        }
      }
      out.push([start, end, top]);
    }
    return out;
  }

  // What decides whether the document changed, in one call: [name, end position, paragraph
  // count, character count, the caret's position or null, the equation count or null].
  function docGate(doc) {
    var caret = null;
    try {
      caret = Number(doc.ActiveWindow.Selection.Start);
    } catch (e) {
      caret = null;
    }
    var equations = null;
    try {
      equations = Number(doc.OMaths.Count);
    } catch (e) {
      equations = null;
    }
    return [String(doc.Name), Number(doc.Content.End), Number(doc.Paragraphs.Count),
            Number(doc.ComputeStatistics(WD_STATISTIC_CHARACTERS)), caret, equations];
  }

  // The writer's active window and its document with their docGate, in one call, so that a poll
  // of an unchanged document is one exchange: {window, document, gate}; null when no document is
  // shown. A probe that fails gives gate null.
  function frontDocGate(app) {
    var win;
    var doc;
    try {
      win = app.ActiveWindow;
      doc = win.Document;
      String(doc.Name);
    } catch (e) {
      return null;
    }
    var gate = null;
    try {
      gate = docGate(doc);
    } catch (e) {
      gate = null;
    }
    return { window: this.keep(win), document: this.keep(doc), gate: gate };
  }

  // The Start of the first probe point of the ladder that hits text, or null.
  function viewTop(win, ladder) {
    var width = Number(win.Width);
    var height = Number(win.Height);
    for (var i = 0; i < ladder.length; i++) {
      try {
        var range = win.RangeFromPoint(Math.round(ladder[i][0] * width), Math.round(ladder[i][1] * height));
        if (range && typeof range.Start === "number") return range.Start;
      } catch (e) {
        // this point hits nothing; try the next one
      }
    }
    return null;
  }

  // A tap at (nx, ny), fractions of the window's view, hit-tested in one exchange and checked the
  // other way round: {x, y, hit (false: RangeFromPoint answered nothing), start (null: the answer
  // has no position, a picture or shape), box: where GetPoint shows the answer, [left, top,
  // width, height] in the coordinates RangeFromPoint takes, or null with `box_note` saying why}.
  function hitTest(win, nx, ny) {
    var x = Math.round(nx * Number(win.Width));
    var y = Math.round(ny * Number(win.Height));
    if (typeof win.RangeFromPoint !== "function") throw new Error("对象没有成员 RangeFromPoint");
    var range = win.RangeFromPoint(x, y);
    var out = { x: x, y: y, hit: range != null, start: null, box: null, box_note: null };
    if (range == null) return out;
    var start;
    try {
      start = range.Start;
    } catch (e) {
      start = null;
    }
    if (typeof start !== "number") return out;
    out.start = start;
    var shown = boxOf(win, range);
    out.box = shown.box;
    out.box_note = shown.note;
    return out;
  }

  // Where the window shows `range`. Word's GetPoint fills its first four arguments, which
  // JavaScript cannot pass by reference; the answer is taken as the host gives it: an object with
  // Left, Top, Width and Height, or a list of four numbers.
  function boxOf(win, range) {
    if (typeof win.GetPoint !== "function") return { box: null, note: "没有 GetPoint" };
    var answer;
    try {
      answer = win.GetPoint(0, 0, 0, 0, range);
    } catch (e) {
      return { box: null, note: "GetPoint 失败：" + message(e) };
    }
    var values = null;
    if (answer && typeof answer === "object" && typeof answer.length === "number" && answer.length === 4) {
      values = [answer[0], answer[1], answer[2], answer[3]];
    } else if (answer && typeof answer === "object") {
      values = [answer.Left, answer.Top, answer.Width, answer.Height];
    }
    if (!values) return { box: null, note: "GetPoint 没有给出坐标" };
    for (var i = 0; i < 4; i++) {
      values[i] = Number(values[i]);
      if (!isFinite(values[i])) return { box: null, note: "GetPoint 没有给出坐标" };
    }
    return { box: values, note: null };
  }

  // What decides whether a slide must be exported again, and its size:
  // {index, count, shapes, full_name, name, w, h}; full_name falls back to the name (unsaved).
  function slideGate(slide, pres) {
    var name = String(pres.Name);
    var fullName;
    try {
      fullName = String(pres.FullName);
    } catch (e) {
      fullName = name;
    }
    var setup = pres.PageSetup;
    return {
      index: Number(slide.SlideIndex), count: Number(pres.Slides.Count), shapes: Number(slide.Shapes.Count),
      full_name: fullName, name: name, w: Number(setup.SlideWidth), h: Number(setup.SlideHeight)
    };
  }

  // The full name, or null when it cannot be read (an unsaved presentation).
  function fullNameOf(pres) {
    try {
      return String(pres.FullName);
    } catch (e) {
      return null;
    }
  }

  // The presentation the teacher sees: the active window's, else the active presentation (then
  // without a window); null when none is open. A window whose View cannot be read (slide show,
  // protected view) counts as none.
  function boundPresentation(app) {
    var win = null;
    var pres = null;
    try {
      win = app.ActiveWindow;
      pres = win.Presentation;
      String(pres.Name);
    } catch (e) {
      win = null;
      pres = null;
    }
    if (!pres) {
      try {
        pres = app.ActivePresentation;
        String(pres.Name);
      } catch (e) {
        return null;
      }
    }
    if (win) {
      try {
        if (win.View == null) win = null;
      } catch (e) {
        win = null;
      }
    }
    return { app: app, pres: pres, win: win };
  }

  // The slide being shown: the running show's, else the editing window's, else slide 1.
  function shownSlide(bound) {
    try {
      var shows = bound.app.SlideShowWindows;
      if (Number(shows.Count) > 0) return { slide: shows.Item(1).View.Slide, show: true };
    } catch (e) {
      // no show, or the show cannot be reached: the editing view decides
    }
    if (bound.win) {
      try {
        return { slide: bound.win.View.Slide, show: false };
      } catch (e) {
        // fall through to slide 1
      }
    }
    return { slide: bound.pres.Slides.Item(1), show: false };
  }

  // The key of a shape: its Id, or its Name when the Id cannot be read.
  function shapeKey(shape) {
    try {
      var id = shape.Id;
      if (typeof id === "number" && Math.floor(id) === id) return id;
    } catch (e) {
      // fall back to the name
    }
    return String(shape.Name);
  }

  // The first shape of the slide whose key is `key`, as an object; null when there is none.
  function shapeByKey(slide, key) {
    var shapes = slide.Shapes;
    var count = Number(shapes.Count);
    for (var i = 1; i <= count; i++) {
      try {
        var shape = shapes.Item(i);
        if (shapeKey(shape) === key) return this.keep(shape);
      } catch (e) {
        // an unreadable shape is not the one
      }
    }
    return null;
  }

  // The state of the slide being shown in one exchange: slideGate's facts plus `window` (an
  // editing window is bound) and `show` (the slide comes from a running show); null without a
  // presentation.
  function slideState(app) {
    var bound = boundPresentation(app);
    if (!bound) return null;
    var shown = shownSlide(bound);
    var facts = slideGate(shown.slide, bound.pres);
    facts.window = bound.win !== null;
    facts.show = shown.show;
    return facts;
  }

  // Exports slide `index` of the bound presentation as a PNG picture; false without a presentation.
  function exportSlide(app, index, path, width, height) {
    var bound = boundPresentation(app);
    if (!bound) return false;
    bound.pres.Slides.Item(index).Export(path, "PNG", width, height);
    return true;
  }

  // The bound presentation, its editing window and the slide being shown, as objects, with the
  // slide's index and whether a show runs; null without a presentation.
  function bindSlide(app) {
    var bound = boundPresentation(app);
    if (!bound) return null;
    var shown = shownSlide(bound);
    return {
      pres: this.keep(bound.pres), window: bound.win ? this.keep(bound.win) : null, slide: this.keep(shown.slide),
      index: Number(shown.slide.SlideIndex), show: shown.show, name: String(bound.pres.Name),
      full_name: fullNameOf(bound.pres)
    };
  }

  // Shows slide `index` in the editing window (GotoSlide, else Slides(n).Select, which some
  // versions need) and, when asked, puts the focus back into the slide pane (view type 1): after
  // Select it stays in the thumbnails, where a paste makes a new slide. Returns the index shown
  // afterwards with what was refused on the way.
  function goToSlide(win, pres, index, focusPane) {
    var out = { now: index, rejected: null, focus: null };
    if (Number(win.View.Slide.SlideIndex) !== index) {
      try {
        win.View.GotoSlide(index);
      } catch (e) {
        out.rejected = String((e && e.message) || e);
        pres.Slides.Item(index).Select();
      }
      out.now = Number(win.View.Slide.SlideIndex);
    }
    if (focusPane && out.now === index) {
      try {
        var panes = win.Panes;
        var count = Number(panes.Count);
        for (var i = 1; i <= count; i++) {
          var pane = panes.Item(i);
          if (Number(pane.ViewType) !== 1) continue;
          if (Number(win.ActivePane.ViewType) !== 1) pane.Activate();
          break;
        }
      } catch (e) {
        out.focus = String((e && e.message) || e);
      }
    }
    return out;
  }

  function message(e) {
    return String((e && e.message) || e);
  }

  // Opens the equation package without a window and hands back it, its formula shape and the
  // shape's text range, with the formula's text and length. A package that opened but cannot be
  // read is closed again.
  function openPackage(app, path) {
    var pres = app.Presentations.Open(path, 0, 0, 0);
    try {
      var shape = pres.Slides.Item(1).Shapes.Item(1);
      var range = shape.TextFrame.TextRange;
      return {
        pres: this.keep(pres), shape: this.keep(shape), range: this.keep(range), text: String(range.Text),
        length: Number(range.Length)
      };
    } catch (e) {
      try { pres.Close(); } catch (ignored) { /* the failure to read is what matters */ }
      throw e;
    }
  }

  // Closes a presentation; the failure's text, or null.
  function closeQuietly(pres) {
    try {
      pres.Close();
      return null;
    } catch (e) {
      return message(e);
    }
  }

  function showForPaste(win, pres, index) {
    var went = goToSlide(win, pres, index, true);
    if (went.now !== index) throw new Error("翻页后页码没变（" + went.now + " → " + index + "）");
    return went;
  }

  // Copies `source` (a shape) and pastes it into the editing view on slide `index`; the slide's
  // shape count before and right after.
  function pasteShape(win, pres, slide, index, source) {
    var before = Number(slide.Shapes.Count);
    source.Copy();
    var went = showForPaste(win, pres, index);
    win.View.Paste();
    return { before: before, after: Number(slide.Shapes.Count), rejected: went.rejected, focus: went.focus };
  }

  // Shape `n` of the slide with its key, name and text (null when unreadable).
  function newShape(slide, n) {
    var shape = slide.Shapes.Item(n);
    var text = null;
    try {
      text = String(shape.TextFrame.TextRange.Text);
    } catch (e) {
      text = null;
    }
    return { shape: this.keep(shape), key: shapeKey(shape), name: String(shape.Name), text: text };
  }

  // A pasted formula box: no wrapping, sized to its text, the font size when given, its top-left
  // corner at (left, top). Returns the font size and the box read back (null when unreadable) and
  // what could not be set; a failure to place it is thrown.
  function placeBlank(shape, left, top, size) {
    var out = { size: null, wrap_error: null, size_error: null };
    try {
      shape.TextFrame.WordWrap = 0;
      shape.TextFrame.AutoSize = 1;
    } catch (e) {
      out.wrap_error = message(e);
    }
    if (size) {
      try {
        shape.TextFrame.TextRange.Font.Size = size;
      } catch (e) {
        out.size_error = message(e);
      }
    }
    shape.Left = left;
    shape.Top = top;
    out.size = readNumber(shape.TextFrame.TextRange.Font, "Size");
    out.left = readNumber(shape, "Left");
    out.top = readNumber(shape, "Top");
    out.width = readNumber(shape, "Width");
    out.height = readNumber(shape, "Height");
    return out;
  }

  // What a paste into a text shape needs to know of it.
  function textFacts(shape) {
    var out = { has_text: hasText(shape), key: shapeKey(shape), name: String(shape.Name), length: null };
    if (out.has_text) out.length = Number(shape.TextFrame.TextRange.Length);
    return out;
  }

  function textLength(shape) {
    return readNumber(shape.TextFrame.TextRange, "Length");
  }

  // The text of `n` characters from `start` of the shape's text; null when unreadable.
  function textAt(shape, start, n) {
    try {
      return String(shape.TextFrame.TextRange.Characters(start, n).Text);
    } catch (e) {
      return null;
    }
  }

  // Copies the formula's text range and pastes it into the shape's text before character `at`,
  // on slide `index`; the text's length right after (null when unreadable).
  function pasteText(win, pres, index, shape, formula, at) {
    formula.Copy();
    var went = showForPaste(win, pres, index);
    shape.TextFrame.TextRange.Characters(at, 0).Select();
    win.View.Paste();
    return { length: textLength(shape), rejected: went.rejected, focus: went.focus };
  }

  // Sets the font size of `n` characters from `start`; the failure's text, or null.
  function setTextSize(shape, start, n, size) {
    try {
      shape.TextFrame.TextRange.Characters(start, n).Font.Size = size;
      return null;
    } catch (e) {
      return message(e);
    }
  }

  function readNumber(object, member) {
    try {
      var value = Number(object[member]);
      return isFinite(value) ? value : null;
    } catch (e) {
      return null;
    }
  }

  function hasText(shape) {
    try {
      return Boolean(shape.HasTextFrame) && Boolean(shape.TextFrame.HasText);
    } catch (e) {
      return false;
    }
  }

  // A tap at (nx, ny), fractions of the slide, resolved on the slide being shown: the topmost shape
  // whose box holds the point (edges count), and for a shape with text the nearest line and the
  // character before which a formula goes. Null without a presentation.
  function locateAt(app, nx, ny) {
    var bound = boundPresentation(app);
    if (!bound) return null;
    var slide = shownSlide(bound).slide;
    var setup = bound.pres.PageSetup;
    var w = Number(setup.SlideWidth);
    var h = Number(setup.SlideHeight);
    var x = Math.min(Math.max(nx, 0), 1) * w;
    var y = Math.min(Math.max(ny, 0), 1) * h;
    var out = { index: Number(slide.SlideIndex), w: w, h: h, x: x, y: y, hit: null };
    var shapes = slide.Shapes;
    var count = Number(shapes.Count);
    var hit = null;
    var hitZ = 0;
    for (var i = 1; i <= count; i++) {
      var shape;
      try {
        shape = shapes.Item(i);
      } catch (e) {
        continue;
      }
      var left = readNumber(shape, "Left");
      var top = readNumber(shape, "Top");
      var width = readNumber(shape, "Width");
      var height = readNumber(shape, "Height");
      if (left === null || top === null || width === null || height === null) continue;
      if (x < left || x > left + width || y < top || y > top + height) continue;
      var z = readNumber(shape, "ZOrderPosition");
      if (z === null) z = i;
      if (!hit || z > hitZ) {
        hit = shape;
        hitZ = z;
      }
    }
    if (!hit) return out;
    if (!hasText(hit)) {
      out.hit = { text: false };
      return out;
    }
    var range = hit.TextFrame.TextRange;
    var bounds = lineBounds(range);
    var chosen = 1;
    var best = Infinity;
    for (var j = 0; j < bounds.length; j++) {
      var b = bounds[j];
      if (!b || !isFinite(b[0]) || !isFinite(b[1])) continue;
      if (b[0] <= y && y <= b[0] + b[1]) {
        chosen = j + 1;
        break;
      }
      var distance = y < b[0] ? b[0] - y : y - (b[0] + b[1]);
      if (distance < best) {
        best = distance;
        chosen = j + 1;
      }
    }
    var line = range.Lines(chosen, 1);
    var start = Number(line.Start);
    var length = Number(line.Length);
    var text = String(line.Text);
    var point = start + length;
    // The line's own terminator (paragraph mark, line feed, manual break) stays after the formula.
    if (/[\r\n\u000b]$/.test(text)) point = Math.max(start, start + length - 1);
    var rightOf = firstCharRightOf(range, start, length, x);
    if (rightOf !== null) point = rightOf;
    var fontSize = null;
    try {
      var size = Number(range.Characters(Math.max(1, point - 1), 1).Font.Size);
      if (size > 0 && size < 1000) fontSize = size;
    } catch (e) {
      fontSize = null;
    }
    var name = "";
    try {
      name = String(hit.Name);
    } catch (e) {
      name = "";
    }
    out.hit = {
      text: true, key: shapeKey(hit), name: name, line: chosen, start: start, length: length, line_text: text,
      point: point, font_size: fontSize
    };
    return out;
  }

  // Every shape of the slide being shown whose geometry can be read: key, name, box, whether it
  // holds text (and the text), whether it is a placeholder. Null without a presentation.
  function slideShapes(app) {
    var bound = boundPresentation(app);
    if (!bound) return null;
    var slide = shownSlide(bound).slide;
    var setup = bound.pres.PageSetup;
    var list = [];
    var shapes = slide.Shapes;
    var count = Number(shapes.Count);
    for (var i = 1; i <= count; i++) {
      try {
        var shape = shapes.Item(i);
        var l = readNumber(shape, "Left");
        var t = readNumber(shape, "Top");
        var w = readNumber(shape, "Width");
        var h = readNumber(shape, "Height");
        if (l === null || t === null || w === null || h === null) continue;
        var item = {
          id: shapeKey(shape), name: String(shape.Name), l: l, t: t, w: w, h: h, has_text: hasText(shape),
          placeholder: readNumber(shape, "Type") === PLACEHOLDER_TYPE
        };
        if (item.has_text) {
          try {
            item.text = String(shape.TextFrame.TextRange.Text);
          } catch (e) {
            // no text to show
          }
        }
        list.push(item);
      } catch (e) {
        // a shape that cannot be read is left out
      }
    }
    return { slide: Number(slide.SlideIndex), w: Number(setup.SlideWidth), h: Number(setup.SlideHeight), shapes: list };
  }

  // [BoundTop, BoundHeight] of every line of a slide text range; null for a line that cannot be
  // read. At least one line is reported.
  function lineBounds(range) {
    var count = 1;
    try {
      count = Math.max(1, Number(range.Lines().Count) || 1);
    } catch (e) {
      count = 1;
    }
    var out = [];
    for (var j = 1; j <= count; j++) {
      try {
        var line = range.Lines(j, 1);
        out.push([Number(line.BoundTop), Number(line.BoundHeight)]);
      } catch (e) {
        out.push(null);
      }
    }
    return out;
  }

  // The position of the first character from `start` (within `length`) whose middle lies right
  // of x; null when there is none or a character cannot be read (the scan stops there).
  function firstCharRightOf(range, start, length, x) {
    for (var k = 0; k < length; k++) {
      var left;
      var width;
      try {
        var ch = range.Characters(start + k, 1);
        left = Number(ch.BoundLeft);
        width = Number(ch.BoundWidth);
      } catch (e) {
        return null;
      }
      if (x < left + width / 2) return start + k;
    }
    return null;
  }

  return { pageStarts: pageStarts, paraRanges: paraRanges, docGate: docGate, frontDocGate: frontDocGate,
           viewTop: viewTop, hitTest: hitTest, lineBounds: lineBounds,
           firstCharRightOf: firstCharRightOf, slideGate: slideGate, slideState: slideState, exportSlide: exportSlide,
           bindSlide: bindSlide, goToSlide: goToSlide, shapeByKey: shapeByKey, openPackage: openPackage,
           closeQuietly: closeQuietly, pasteShape: pasteShape, newShape: newShape, placeBlank: placeBlank,
           textFacts: textFacts, textLength: textLength, textAt: textAt, pasteText: pasteText, setTextSize: setTextSize,
           locateAt: locateAt, slideShapes: slideShapes };
})();
