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
  // count, character count, the caret's position or null].
  function docGate(doc) {
    var caret = null;
    try {
      caret = Number(doc.ActiveWindow.Selection.Start);
    } catch (e) {
      caret = null;
    }
    return [String(doc.Name), Number(doc.Content.End), Number(doc.Paragraphs.Count),
            Number(doc.ComputeStatistics(WD_STATISTIC_CHARACTERS)), caret];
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

  return { pageStarts: pageStarts, paraRanges: paraRanges, docGate: docGate, viewTop: viewTop, lineBounds: lineBounds,
           firstCharRightOf: firstCharRightOf, slideGate: slideGate };
})();
