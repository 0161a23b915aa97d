// The host's layout attached to a freshly parsed block list: every paragraph record gets its host
// Range (`start`, `end`), top-level paragraphs their continuous vertical position `wy` and the
// distance `wh` from the previous one, and the first paragraph of each later page `page_break`;
// runs of blank paragraphs pushing content to the next page are marked absorbed.
//
// Pure computation over the block list and the rows the host gave; no host calls.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include <nlohmann/json.hpp>

namespace mwk::docmodel {

using Json = nlohmann::ordered_json;

// One host paragraph (index = `ci` - 1): its Range, and with layout the top of its first line in
// points from the page's top edge and its page (1-based); (start, end, -1, 0) without.
struct ParagraphRow {
  std::int64_t start = 0;
  std::int64_t end = 0;
  double y = -1;
  int page = 0;
  bool operator==(const ParagraphRow&) const = default;
};

// The page of a position: 1 + the number of page starts at or before it.
int page_of(std::int64_t position, const std::vector<std::int64_t>& page_starts);

// Attaches the rows to `blocks` in place (see above). `top_margin` is the page's top margin and
// `text_height` its text height in points (700 when 0).
void attach_positions(Json& blocks, const std::vector<ParagraphRow>& rows, const std::vector<std::int64_t>& page_starts,
                      double top_margin, double text_height);

// Every paragraph record of a block in model order, with whether it is top level (table cells'
// paragraphs, nested ones included, are not).
void for_each_paragraph(Json& block, const std::function<void(Json& paragraph, bool top_level)>& visit);
void for_each_paragraph(const Json& block, const std::function<void(const Json& paragraph, bool top_level)>& visit);

}  // namespace mwk::docmodel
