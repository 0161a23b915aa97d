// Tablet positions inside one paragraph and host character positions, both ways.
//
// The tablet points with (text index, skip): the number of visible characters before the point
// and the number of embedded objects (equations, inline pictures, fields) directly before it.
// Host positions cannot be found by adding offsets to the paragraph's start: a field takes dozens
// of positions but one character of text, list numbers and bookmarks take positions without any.
// So both directions walk the paragraph's own text segments and object spans as the host reports
// them, through `ParagraphText`.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace mwk::docmodel {

struct Span {
  std::int64_t start = 0;
  std::int64_t end = 0;
  bool operator==(const Span&) const = default;
};

// The host reads the conversion needs, for one document.
class ParagraphText {
 public:
  virtual ~ParagraphText() = default;
  // Length of the text of [a, b) (UTF-16 units, as the tablet counts); nothing on a host error.
  virtual std::optional<std::int64_t> text_length(std::int64_t a, std::int64_t b) = 0;
  // The objects of the paragraph [p_start, p_end), merged and sorted (see merge_spans).
  virtual std::vector<Span> object_spans(std::int64_t p_start, std::int64_t p_end) = 0;
};

// Sorted, with a span that starts before the end of the previous one joined to it (fields
// contain their objects).
std::vector<Span> merge_spans(std::vector<Span> spans);

// The position after `n` visible characters in the object-free segment [a, b).
std::int64_t position_after(ParagraphText& text, std::int64_t a, std::int64_t b, std::int64_t n);

// The host position of (index, skip) in the paragraph [p_start, p_end): never the paragraph mark.
std::int64_t resolve_in_paragraph(ParagraphText& text, std::int64_t p_start, std::int64_t p_end, std::int64_t index,
                                  std::int64_t skip);

struct TextIndex {
  std::int64_t index = 0;
  std::int64_t skip = 0;
  bool operator==(const TextIndex&) const = default;
};

// The inverse: (index, skip) of `position` in the paragraph [start, end).
TextIndex text_index_of(ParagraphText& text, std::int64_t start, std::int64_t end, std::int64_t position);

}  // namespace mwk::docmodel
