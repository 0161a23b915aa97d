/*
 * Tests rank_writer_windows on hand-built window lists, with nothing marked unreachable except in
 * the last test. It checks that documents come before windows without a document, that windows
 * stay front-most first within each group, and which titles, flags and classes keep a window out.
 */
#include "mirror/writer_windows.h"

#include <gtest/gtest.h>

#include "mirror/tests/fake_windows.h"

namespace mwk::mirror {
namespace {

using testing::window;

std::vector<WindowId> ranked(const std::vector<TopWindow>& windows) {
  // The unreachable check always answers no, so only title, class, program, size and flags decide.
  return rank_writer_windows(windows, [](WindowId) { return false; });
}

TEST(WriterWindows, DocumentWindowBeatsALargerStartPageInFront) {
  auto start_page = window(1, "WPS Office", 1900, 1000);
  auto document = window(2, "第三单元练习.docx - WPS 文字", 900, 700);
  // Window 2's title names a .docx, so it precedes the front-most, larger start page.
  EXPECT_EQ(ranked({start_page, document}), (std::vector<WindowId>{2, 1}));
}

TEST(WriterWindows, FrontMostDocumentFirst) {
  EXPECT_EQ(ranked({window(7, "b.docx - WPS 文字"), window(3, "a.wps - WPS 文字"), window(9, "WPS Office")}),
            (std::vector<WindowId>{7, 3, 9}));
}

TEST(WriterWindows, WindowsThatAreNeverCandidates) {
  struct Case {
    const char* why;
    TopWindow w;
  };
  auto hidden = window(1, "a.docx - WPS 文字");
  hidden.visible = false;
  auto tool = window(1, "a.docx - WPS 文字");
  tool.tool = true;
  std::vector<Case> cases = {
      {"invisible", hidden},
      {"tool window", tool},
      {"empty title", window(1, "")},
      {"scratch document", window(1, "MWKDESK_SCRATCH_12.docx - WPS 文字")},
      {"other program", window(1, "a.docx - LibreOffice Writer", 1200, 800, "libreoffice-writer libreoffice-writer")},
      {"presentation tab of the integrated program", window(1, "课件.pptx - WPS Office", 1200, 800, "wpsoffice wpsoffice")},
      {"sheet tab", window(1, "成绩.xlsx - WPS Office", 1200, 800, "wpsoffice wpsoffice")},
      {"small and without brand", window(1, "提示", 150, 100)},
  };
  // Each case must be rejected on its own; the message names the case that failed.
  for (const auto& c : cases) EXPECT_TRUE(ranked({c.w}).empty()) << c.why;
}

TEST(WriterWindows, WhatStillCounts) {
  // The class is empty, so only the program name "wps" makes this a writer window.
  auto by_program = window(1, "a.docx", 1200, 800, "");
  by_program.process = "wps";
  auto minimized = window(2, "b.docx - WPS 文字");
  minimized.state.minimized = true;
  auto small_with_brand = window(3, "WPS 文字", 150, 100);
  // The title contains "pptx" but also a writer extension, which is checked first, so it stays a
  // candidate.
  auto writer_named_like_slides = window(4, "pptx-notes.docx - WPS 文字");
  // Windows 1, 2 and 4 name a document file and keep their stacking order. Window 3 has none and
  // comes last; it is kept only by its brand word, since 150 x 100 = 15000 is below
  // MIN_UNBRANDED_AREA.
  EXPECT_EQ(ranked({by_program, minimized, small_with_brand, writer_named_like_slides}),
            (std::vector<WindowId>{1, 2, 4, 3}));
}

TEST(WriterWindows, UnreachableWindowsAreSkipped) {
  auto list = rank_writer_windows({window(1, "a.docx - WPS"), window(2, "b.docx - WPS")},
                                  [](WindowId id) { return id == 1; });
  EXPECT_EQ(list, (std::vector<WindowId>{2}));
}

}  // namespace
}  // namespace mwk::mirror
