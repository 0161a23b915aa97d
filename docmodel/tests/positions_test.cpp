// Tablet positions (index, skip) inside a paragraph against host positions, on a paragraph
// described as text with objects: each object is one host position of no visible text; '#'
// stands for a position without text (a list number, a bookmark).
#include "docmodel/positions.h"

#include <gtest/gtest.h>

#include <string>

namespace mwk::docmodel {
namespace {

// "ab[E]cd" -> host positions from `base`: a b E c d and the paragraph mark.
class FakeParagraph : public ParagraphText {
 public:
  FakeParagraph(std::string layout, std::int64_t base) : layout_(std::move(layout)), base_(base) {}
  std::int64_t start() const { return base_; }
  std::int64_t end() const { return base_ + static_cast<std::int64_t>(layout_.size()) + 1; }

  std::optional<std::int64_t> text_length(std::int64_t a, std::int64_t b) override {
    ++reads;
    std::int64_t n = 0;
    for (std::int64_t p = a; p < b; ++p) {
      const std::int64_t i = p - base_;
      if (i < 0 || i >= static_cast<std::int64_t>(layout_.size())) {
        n += 1;  // the mark
      } else if (layout_[i] != '#' && layout_[i] != 'E') {
        n += 1;
      }
    }
    return n;
  }
  std::vector<Span> object_spans(std::int64_t, std::int64_t) override {
    std::vector<Span> spans;
    for (std::size_t i = 0; i < layout_.size(); ++i) {
      if (layout_[i] == 'E') spans.push_back({base_ + static_cast<std::int64_t>(i), base_ + static_cast<std::int64_t>(i) + 1});
    }
    return spans;
  }
  int reads = 0;

 private:
  std::string layout_;
  std::int64_t base_;
};

struct Case {
  const char* layout;
  std::int64_t index, skip;
  std::int64_t offset;  // expected host position - paragraph start
};

TEST(Positions, TabletPositionsMeetHostPositionsBothWays) {
  const Case cases[] = {
      {"abEcd", 2, 0, 2},    // before the equation
      {"abEcd", 2, 1, 3},    // after it
      {"abEcd", 3, 0, 4},    // after "c"
      {"Eab", 0, 0, 0},      // a paragraph starting with an equation: its start
      {"Eab", 0, 1, 1},      // just after the equation
      {"abEcd", 99, 0, 5},   // beyond the text: its end, never the paragraph mark
      {"#abc", 1, 0, 2},     // a position without text before the text
      {"ab#cd", 3, 0, 4},    // and inside it
      {"abEEcd", 2, 2, 4},   // two objects side by side
  };
  for (const auto& c : cases) {
    FakeParagraph p(c.layout, 100);
    const auto position = resolve_in_paragraph(p, p.start(), p.end(), c.index, c.skip);
    EXPECT_EQ(position - p.start(), c.offset) << c.layout << " " << c.index << "," << c.skip;
  }
}

TEST(Positions, TheCaretOfAPositionCountsTextAndTheObjectsDirectlyBeforeIt) {
  FakeParagraph p("abEcd", 40);
  EXPECT_EQ(text_index_of(p, p.start(), p.end(), 43), (TextIndex{2, 1}));  // right after the equation
  EXPECT_EQ(text_index_of(p, p.start(), p.end(), 42), (TextIndex{2, 0}));
  EXPECT_EQ(text_index_of(p, p.start(), p.end(), 44), (TextIndex{3, 0}));
  EXPECT_EQ(text_index_of(p, p.start(), p.end(), 999), (TextIndex{4, 0}));  // clamped before the mark
  FakeParagraph twice("EEa", 0);
  EXPECT_EQ(text_index_of(twice, 0, twice.end(), 2), (TextIndex{0, 2}));
  for (const char* layout : {"abEcd", "Eab", "ab#cd", "abEEcd"}) {
    FakeParagraph q(layout, 7);
    for (std::int64_t pos = q.start(); pos < q.end() - 1; ++pos) {
      const TextIndex at = text_index_of(q, q.start(), q.end(), pos);
      const std::int64_t back = resolve_in_paragraph(q, q.start(), q.end(), at.index, at.skip);
      // Positions without text are not addressable: they resolve to the next visible place.
      EXPECT_EQ(text_index_of(q, q.start(), q.end(), back), at) << layout << " " << pos;
    }
  }
}

TEST(Positions, OverlappingObjectsMergeIntoOne) {
  EXPECT_EQ(merge_spans({{10, 20}, {12, 13}, {25, 30}, {5, 6}}), (std::vector<Span>{{5, 6}, {10, 20}, {25, 30}}));
}

}  // namespace
}  // namespace mwk::docmodel
