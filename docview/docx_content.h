// The content of one writer document for the tablet: paragraphs with their formatting, text
// spans, equations as LaTeX, pictures by key, floating pictures banded into rows, and tables.
//
// Built once per parse from a Package; `blocks` gives the block list in document order (paragraph
// records and table blocks, as JSON), `header_footer` the header and footer paragraphs. Pictures
// met on the way land in `images()` under their keys. Pure computation on the caller's thread;
// one object belongs to one build.
#pragma once

#include <libxml/tree.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "docview/doc_settings.h"
#include "docview/flat_opc.h"
#include "docview/picture_store.h"

namespace mwk::docview {

using Json = nlohmann::ordered_json;

// An empty object with room for `fields` members. An ordered_json object copies (not moves) its
// members when it grows, items arrays included, so records are made with their room up front.
inline Json object_with_room(std::size_t fields) {
  Json object = Json::object();
  object.get_ref<Json::object_t&>().reserve(fields);
  return object;
}

// Appends a member the object does not have yet, without looking for one first.
inline void add_new_field(Json& object, std::string key, Json value) {
  object.get_ref<Json::object_t&>().emplace_back(std::move(key), std::move(value));
}

// An `m:oMath` element -> LaTeX; throws on failure.
using OmmlConverter = std::function<std::string(const xmlNode* omath)>;
// A drawing element (`w:drawing`, `w:pict`, `w:object`, alternate content) -> its vector drawing
// description with `w` and `h` in points, or nullopt when it is not a visible drawing.
using DrawingParser = std::function<std::optional<Json>(xmlNode* element)>;

// The converter of convert/ (OMML -> MathML -> LaTeX).
OmmlConverter default_omml_converter();
// The shape drawing reader of render/.
DrawingParser default_drawing_parser();

class DocxContent {
 public:
  // `omml` may be empty (equations then carry empty LaTeX); an empty `drawings` reads no shape
  // drawings.
  DocxContent(Package package, OmmlConverter omml, DrawingParser drawings = default_drawing_parser());

  // The block list; sets com_paragraphs.
  Json blocks();
  // {"header": [...], "footer": [...]}, each kind only when it has visible paragraphs.
  Json header_footer();

  const Package& package() const { return package_; }
  const PictureStore& images() const { return images_; }
  int com_paragraphs() const { return com_paragraphs_; }
  double default_sz() const { return default_sz_; }
  double page_pt() const { return page_pt_; }
  double page_left_pt() const { return page_left_pt_; }
  double grid_pitch() const { return grid_pitch_; }
  const std::map<std::string, StyleInfo, std::less<>>& styles() const { return styles_; }
  const NumberingTable& numbering() const { return numbering_; }

  // One paragraph through the walk: the record without block-list fields, and its numbering
  // reference (numId, level) when it has one. Rows are grouped already.
  struct WalkedParagraph {
    Json record;
    std::optional<std::pair<std::string, long long>> numbering;
  };
  WalkedParagraph walk_paragraph(const xmlNode* paragraph);

 private:
  struct Walk;
  void walk_children(const xmlNode* parent, Walk& walk);
  void walk_run(const xmlNode* run, Walk& walk);
  void emit_equation(const xmlNode* math, Walk& walk);
  void emit_field(const std::string& code, Walk& walk, bool* was_equation);
  std::optional<Json> picture_item(xmlNode* element, bool float_allowed);
  void read_paragraph_properties(const xmlNode* ppr, const xmlNode* paragraph, Json& record,
                                 std::optional<std::pair<std::string, long long>>& numbering);
  double paragraph_size(const xmlNode* ppr, const xmlNode* paragraph, const std::string& style) const;

  struct BlockCounters;
  Json table_block(const xmlNode* table, int depth, BlockCounters& counters);
  Json paragraph_block(const xmlNode* paragraph, BlockCounters& counters, int nest);

  Package package_;
  OmmlConverter omml_;
  DrawingParser drawings_;
  PictureStore images_;
  int com_paragraphs_ = 0;
  double default_sz_ = 10.5;
  std::map<std::string, StyleInfo, std::less<>> styles_;
  NumberingTable numbering_;
  double grid_pitch_ = 0;
  double page_pt_ = 0;
  double page_left_pt_ = 0;
  const std::map<std::string, std::string, std::less<>>* rels_ = nullptr;  // of the part being walked
};

struct ParseResult {
  std::unique_ptr<DocxContent> content;
  Json blocks;
  double page_text_width_pt = 0;
  double default_sz = 10.5;
  double page_text_height_pt = 0;
};

// Flat OPC text -> content and block list. Throws NotReady (`bad_xml`) when the XML cannot be
// read at all.
ParseResult parse(std::string_view flat_opc, OmmlConverter omml, DrawingParser drawings = default_drawing_parser());

}  // namespace mwk::docview
