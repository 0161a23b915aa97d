/*
 * Copies host layout rows onto a parsed block list in place and derives spacing and page structure
 * from them. walk_paragraphs visits each non-table block as top level and each table cell
 * paragraph as nested. attach_positions uses it to set ranges and flow positions, then runs three
 * passes in a fixed order: distances between positioned paragraphs, hand-back of distances from
 * paragraphs already marked absorbed, and page breaks that absorb blank runs. page_of is a lookup
 * over the same sorted page starts.
 */
#include "docmodel/model_layout.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "docview/floats.h"

namespace mwk::docmodel {
namespace {

double round1(double value) { return std::round(value * 10.0) / 10.0; }

bool is_table(const Json& block) { return block.value("t", "") == "table"; }

bool has_picture_rows(const Json& paragraph) {
  auto bands = paragraph.find("bands");
  return bands != paragraph.end() && bands->is_array() && !bands->empty();
}

// A blank paragraph: only text items, all of them blank.
bool is_blank_paragraph(const Json& paragraph) {
  // Picture rows make a paragraph non-blank; a paragraph with no items list at all counts as
  // blank.
  if (has_picture_rows(paragraph)) return false;
  auto items = paragraph.find("items");
  if (items == paragraph.end()) return true;
  for (const auto& item : *items) {
    if (item.value("t", "") != "text") return false;
  }
  return !docview::has_visible_text(paragraph);
}

template <class J, class Visit>
void walk_paragraphs(J& block, const Visit& visit) {
  if (!is_table(block)) {
    visit(block, true);
    return;
  }
  auto rows = block.find("rows");
  if (rows == block.end()) return;
  for (auto& row : *rows) {
    auto cells = row.find("cells");
    if (cells == row.end()) continue;
    for (auto& cell : *cells) {
      auto paras = cell.find("paras");
      if (paras == cell.end()) continue;
      for (auto& paragraph : *paras) visit(paragraph, false);
    }
  }
}

}  // namespace

// With starts {8, 20}, position 8 gives page 2 and position 7 gives page 1; the starts must be
// sorted ascending for upper_bound.
int page_of(std::int64_t position, const std::vector<std::int64_t>& page_starts) {
  return 1 + static_cast<int>(std::upper_bound(page_starts.begin(), page_starts.end(), position) - page_starts.begin());
}

void for_each_paragraph(Json& block, const std::function<void(Json&, bool)>& visit) { walk_paragraphs(block, visit); }

void for_each_paragraph(const Json& block, const std::function<void(const Json&, bool)>& visit) {
  walk_paragraphs(block, visit);
}

void attach_positions(Json& blocks, const std::vector<ParagraphRow>& rows, const std::vector<std::int64_t>& page_starts,
                      double top_margin, double text_height) {
  if (text_height <= 0) text_height = 700;
  // Top-level paragraphs in order: (block index, flow position or nothing).
  struct TopLevel {
    std::size_t block;
    std::optional<double> wy;
  };
  std::vector<TopLevel> sequence;
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    for_each_paragraph(blocks[b], [&](Json& paragraph, bool top_level) {
      // ci is 1-based into rows. When it is out of range, the range becomes -1, and a top-level
      // paragraph still enters the sequence, but without a position.
      const long long ci = paragraph.value("ci", 0LL);
      const long long cursor = ci - 1;
      if (cursor < 0 || cursor >= static_cast<long long>(rows.size())) {
        paragraph["start"] = -1;
        paragraph["end"] = -1;
        if (top_level) sequence.push_back({b, std::nullopt});
        return;
      }
      const ParagraphRow& row = rows[static_cast<std::size_t>(cursor)];
      paragraph["start"] = row.start;
      paragraph["end"] = row.end;
      if (!top_level) return;
      std::optional<double> flow;
      // Pages stack: with text height 600 and margin 72, y 72 on page 2 gives 600. Page 0 means
      // the row has no layout.
      if (row.page > 0) flow = (row.page - 1) * text_height + (row.y - top_margin);
      if (flow) paragraph["wy"] = round1(*flow);
      sequence.push_back({b, flow ? std::optional<double>(round1(*flow)) : std::nullopt});
    });
  }

  // Distances between consecutive top-level paragraphs that have a flow position.
  std::optional<double> previous;
  // Paragraphs without wy leave previous untouched, so distances span over them. The first
  // positioned paragraph takes its wy if positive, and later distances outside (0, 2000) are left
  // unset.
  for (const auto& entry : sequence) {
    if (!entry.wy) continue;
    Json& paragraph = blocks[entry.block];
    if (!previous) {
      if (*entry.wy > 0) paragraph["wh"] = *entry.wy;
    } else {
      const double distance = round1(*entry.wy - *previous);
      if (distance > 0 && distance < 2000) paragraph["wh"] = distance;
    }
    previous = entry.wy;
  }

  // Absorbed paragraphs hand their distance to the nearest earlier paragraph that stays.
  std::optional<std::size_t> keeper;
  // Only absorbed flags present on entry apply here; the page-break pass sets its own afterwards.
  // A wh of 28 followed by an absorbed 18 leaves 46 and 0; with no earlier keeper, the distance is
  // dropped.
  for (const auto& entry : sequence) {
    Json& paragraph = blocks[entry.block];
    if (!paragraph.value("absorbed", false)) {
      keeper = entry.block;
      continue;
    }
    const double own = paragraph.contains("wh") ? paragraph["wh"].get<double>() : 0.0;
    if (keeper) {
      Json& target = blocks[*keeper];
      const double base = target.contains("wh") ? target["wh"].get<double>() : 0.0;
      target["wh"] = round1(base + own);
    }
    paragraph["wh"] = 0;
  }

  // Page breaks: the first top-level paragraph at or after each page start; the blank paragraphs
  // directly before it fall into the page margin in print and are absorbed.
  std::size_t page_index = 0;
  std::vector<std::size_t> top_level;
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    if (!is_table(blocks[b])) top_level.push_back(b);
  }
  // page_index only advances, so each page start goes to the first top-level paragraph reaching
  // it. A paragraph passing several starts keeps the last page number.
  for (std::size_t k = 0; k < top_level.size() && page_index < page_starts.size(); ++k) {
    Json& paragraph = blocks[top_level[k]];
    const long long start = paragraph.value("start", -1LL);
    if (start < 0) continue;
    bool broke = false;
    while (page_index < page_starts.size() && start >= page_starts[page_index]) {
      paragraph["page_break"] = static_cast<int>(page_index) + 2;
      ++page_index;
      broke = true;
    }
    if (!broke) continue;
    // Stops at block 0, at a table or at a non-blank paragraph.
    for (std::size_t b = top_level[k]; b-- > 0;) {
      Json& before = blocks[b];
      if (is_table(before) || !is_blank_paragraph(before)) break;
      before["absorbed"] = true;
    }
  }
}

}  // namespace mwk::docmodel
