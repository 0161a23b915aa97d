// Batch functions: work that would cost hundreds of exchanges done inside the program in one.
// Each takes the object first; results are plain JSON values.
var MathwickFunctions = (function () {
  "use strict";

  var WD_ACTIVE_END_PAGE_NUMBER = 3;
  var WD_NUMBER_OF_PAGES_IN_DOCUMENT = 4;
  var WD_VERTICAL_POSITION_RELATIVE_TO_PAGE = 6;
  var WD_GO_TO_PAGE = 1;
  var WD_GO_TO_ABSOLUTE = 1;

  // The character positions at which pages 2, 3, ... begin, ascending.
  function pageStarts(doc) {
    var pages = Number(doc.Content.Information(WD_NUMBER_OF_PAGES_IN_DOCUMENT)) || 1;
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

  // [start, end, top-on-page or null] for every paragraph.
  function paraRanges(doc, withLayout) {
    var paragraphs = doc.Paragraphs;
    var count = paragraphs.Count;
    var out = [];
    for (var i = 1; i <= count; i++) {
      var range = paragraphs.Item(i).Range;
      var top = null;
      if (withLayout) {
        try {
          top = Number(range.Information(WD_VERTICAL_POSITION_RELATIVE_TO_PAGE));
        } catch (e) {
          top = null;
        }
      }
      out.push([range.Start, range.End, top]);
    }
    return out;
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

  return { pageStarts: pageStarts, paraRanges: paraRanges, viewTop: viewTop };
})();
