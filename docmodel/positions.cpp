/*
 * Converts between host positions and the tablet's (visible index, skip) pairs in one paragraph,
 * through ParagraphText reads only. resolve_in_paragraph walks the text gaps between object spans
 * toward a target count and lets position_after correct for hidden positions inside a gap.
 * text_index_of walks the same spans forward, counting text and trailing objects. Both directions
 * stay off the paragraph mark at p_end - 1.
 */
#include "docmodel/positions.h"

#include <algorithm>

namespace mwk::docmodel {

std::vector<Span> merge_spans(std::vector<Span> spans) {
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) {
    return a.start != b.start ? a.start < b.start : a.end < b.end;
  });
  std::vector<Span> merged;
  for (const Span& span : spans) {
    // Strict less-than: touching spans such as [5,6) and [6,7) stay separate.
    if (!merged.empty() && span.start < merged.back().end) {
      merged.back().end = std::max(merged.back().end, span.end);
    } else {
      merged.push_back(span);
    }
  }
  return merged;
}

std::int64_t position_after(ParagraphText& text, std::int64_t a, std::int64_t b, std::int64_t n) {
  // Starts from one position per character and shifts by the shortfall, clamped to the segment.
  // For example, in "#abc" from 100 with n 1, position 101 measures 0, so 102 is tried and
  // measures 1. On a host error, the current guess is returned.
  std::int64_t pos = std::clamp(a + n, a, std::max(a, b));
  // Hidden positions (list numbers, bookmarks) are few: one or two corrections settle it.
  for (int round = 0; round < 4; ++round) {
    auto length = text.text_length(a, pos);
    if (!length) return pos;
    if (*length == n) return pos;
    const std::int64_t next = std::clamp(pos + (n - *length), a, std::max(a, b));
    if (next == pos) break;
    pos = next;
  }
  return pos;
}

std::int64_t resolve_in_paragraph(ParagraphText& text, std::int64_t p_start, std::int64_t p_end, std::int64_t index,
                                  std::int64_t skip) {
  const std::int64_t text_end = std::max(p_start, p_end - 1);
  const std::vector<Span> spans = text.object_spans(p_start, p_end);
  const std::int64_t want = std::max<std::int64_t>(0, index);
  std::int64_t seen = 0;
  std::int64_t cursor = p_start;
  std::optional<std::int64_t> found;
  for (const Span& span : spans) {
    // Target already reached: the point sits right after the previous object, before this one.
    if (seen >= want) {
      found = cursor;
      break;
    }
    if (span.start > cursor) {
      const std::int64_t segment_end = std::min(span.start, text_end);
      const std::int64_t length = segment_end > cursor ? text.text_length(cursor, segment_end).value_or(0) : 0;
      // Reaching want exactly at the segment end places the point before the next object; skip
      // then moves past it.
      if (seen + length >= want) {
        found = position_after(text, cursor, segment_end, want - seen);
        break;
      }
      seen += length;
    }
    cursor = std::max(cursor, span.end);
  }
  std::int64_t position;
  if (found) {
    position = *found;
  } else if (cursor < text_end) {
    const std::int64_t rest = text.text_length(cursor, text_end).value_or(text_end - cursor);
    // Capped at the remaining count, so index 99 lands at the end of the text.
    position = position_after(text, cursor, text_end, std::min(rest, want - seen));
  } else {
    position = cursor;
  }
  position = std::clamp(position, p_start, text_end);
  // A skip step moves only if an object starts exactly here: "abEcd" with (2, 1) goes from 102 to
  // 103.
  for (std::int64_t k = 0; k < skip; ++k) {
    auto at = std::find_if(spans.begin(), spans.end(), [&](const Span& s) { return s.start == position; });
    if (at == spans.end()) break;
    position = std::min(at->end, text_end);
  }
  return position;
}

TextIndex text_index_of(ParagraphText& text, std::int64_t start, std::int64_t end, std::int64_t position) {
  position = std::clamp(position, start, std::max(start, end - 1));
  const auto visible = [&](std::int64_t a, std::int64_t b) -> std::int64_t {
    if (b <= a) return 0;
    return text.text_length(a, b).value_or(b - a);
  };
  TextIndex out;
  std::int64_t cursor = start;
  // Visible text resets skip, so skip counts only the objects after the last character.
  const auto add = [&](std::int64_t a, std::int64_t b) {
    const std::int64_t n = visible(a, b);
    if (n > 0) {
      out.index += n;
      out.skip = 0;
    }
  };
  for (const Span& span : text.object_spans(start, end)) {
    if (position <= span.start) {
      add(cursor, position);
      return out;
    }
    add(cursor, span.start);
    out.skip += 1;
    cursor = std::max(cursor, span.end);
  }
  add(cursor, position);
  return out;
}

}  // namespace mwk::docmodel
