// Floating pictures: which pictures float beside or above the text, their rows ("bands") within
// one paragraph, and the passes over the top-level block list that merge rows the host spread
// over several anchor paragraphs and hide blank paragraphs that the host draws under pictures.
#pragma once

#include <libxml/tree.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace mwk::docview {

using Json = nlohmann::ordered_json;

struct FloatPlacement {
  std::string side;             // left, right, center or block
  std::optional<double> x;      // within the text column; nullopt when only aligned
  double y = 0;                 // below the anchor paragraph's top
  double dl = 0, dr = 0, db = 0;
};

// DrawingML (`wp:anchor` child of the element); nullopt when the picture is inline.
std::optional<FloatPlacement> drawing_float(const xmlNode* element, double drawing_width, double page_width,
                                            double page_left);
// Older VML pictures (`v:shape` with absolute position).
std::optional<FloatPlacement> vml_float(const xmlNode* element, double page_width);

// Moves a paragraph record's floating picture items into its `bands`.
void group_rows(Json& paragraph, double page_width);

// Pictures ({key, w, h, x}) laid out side by side in one row at `y`, or nullopt when they do
// not fit the text column (or overlap when overlaps are not allowed).
std::optional<Json> layout_row(const std::vector<Json>& pictures, double y, bool allow_overlap, double page_width);

// The three passes over the top-level block list, in this order.
void merge_float_only(Json& blocks, double page_width);
void merge_side_by_side(Json& blocks, double page_width, double default_size);
void absorb_blank_paragraphs(Json& blocks);

// True when the paragraph record has a text item with non-blank text.
bool has_visible_text(const Json& paragraph);

}  // namespace mwk::docview
