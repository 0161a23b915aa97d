// The block list: paragraphs and tables in document order with their two numberings, number
// labels, table structure, and the passes over floating-picture rows.
#include <cmath>

#include "docview/docx_content.h"
#include "docview/floats.h"
#include "docview/ooxml.h"
#include "foundation/log.h"

namespace mwk::docview {

namespace {

using ooxml::W;

// Builds the viewer's block list from the document body: paragraphs and tables in document order,
// each paragraph numbered by two running counters, pi for paragraph records and ci for the host's
// count, which also takes one per table row. Number labels come from one NumberLabeler shared by
// body and table cells, so lists continue through tables. Tables keep grid widths, margins,
// borders, float side and per-cell properties, while paragraphs of tables nested in a cell are
// flattened into that cell. After the walk the list passes through merge_float_only,
// merge_side_by_side and absorb_blank_paragraphs in that order. header_footer points rels_ at a
// header or footer part's own relationships while walking it and restores the main ones
// afterwards.
auto logger() { return log::get("mwk.docview"); }

// True for w:sdt, w:sdtContent and w:customXml, whose children for_each_unwrapped treats as if
// they sat directly in the parent.
bool is_wrapper(const xmlNode* node) {
  if (!ooxml::in_ns(node, W)) return false;
  const std::string_view name = ooxml::local_name(node);
  return name == "sdt" || name == "sdtContent" || name == "customXml";
}

// Calls `visit` for each element child of `parent`, looking through content controls and custom
// XML wrappers.
template <typename Visit>
void for_each_unwrapped(const xmlNode* parent, Visit&& visit) {
  // Wrappers nested in wrappers are opened to any depth; text and other non-element nodes are
  // skipped.
  for (xmlNode* c = parent->children; c != nullptr; c = c->next) {
    if (!ooxml::is_element(c)) continue;
    if (is_wrapper(c)) {
      for_each_unwrapped(c, visit);
    } else {
      visit(c);
    }
  }
}

// One border side as {w, c}: a missing w:val counts as single, nil or none give width 0 with no
// colour, sz is in eighths of a point (sz 12 gives 1.5 pt, a missing or unreadable one 0.5), and
// an empty or auto colour becomes 000000.
Json border_side(const xmlNode* side) {
  const std::string value = ooxml::lowercase(ooxml::w_val(side).value_or("single"));
  if (value == "nil" || value == "none") return Json{{"w", 0}};
  double width = 0.5;
  if (auto sz = ooxml::attr(side, W, "sz")) {
    width = ooxml::number(*sz) ? *ooxml::number(*sz) / 8.0 : 0.5;
  }
  std::string color = ooxml::lowercase(ooxml::w_attr(side, "color"));
  if (color.empty() || color == "auto") color = "000000";
  return Json{{"w", width}, {"c", color}};
}

// Border sides present as direct children; nullopt when none is.
std::optional<Json> borders(const xmlNode* element) {
  if (element == nullptr) return std::nullopt;
  Json out = Json::object();
  // insideH and insideV are the lines between rows and between columns, kept under their own
  // names.
  for (const char* side : {"top", "left", "bottom", "right", "insideH", "insideV"}) {
    const xmlNode* node = ooxml::child(element, W, side);
    // Newer writers name the horizontal sides by reading direction.
    if (node == nullptr && std::string_view(side) == "left") node = ooxml::child(element, W, "start");
    if (node == nullptr && std::string_view(side) == "right") node = ooxml::child(element, W, "end");
    if (node != nullptr) out[side] = border_side(node);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace

// Running state of one walk: paragraphs counts paragraph records made (body, cells and nested
// tables alike), host_paragraphs also counts one end-of-row mark per table row, and labels holds
// the list counters so numbering carries on across the whole walk.
struct DocxContent::BlockCounters {
  explicit BlockCounters(const NumberingTable& table) : labels(table) {}
  int paragraphs = 0;
  int host_paragraphs = 0;
  NumberLabeler labels;
};

// Document-wide settings are read once here; rels_ starts at the main part's relationships.
DocxContent::DocxContent(Package package, OmmlConverter omml, DrawingParser drawings)
    : package_(std::move(package)), omml_(std::move(omml)), drawings_(std::move(drawings)) {
  default_sz_ = default_font_size(package_);
  styles_ = style_table(package_);
  numbering_ = numbering_table(package_);
  grid_pitch_ = grid_pitch_pt(package_);
  page_pt_ = page_text_width_pt(package_);
  page_left_pt_ = page_left_margin_pt(package_);
  rels_ = &package_.rels();
}

// Both counters are bumped before use, so the first body paragraph gets pi 1 and ci 1. nest is
// written only from 2, that is for cells of nested tables, since body paragraphs pass 0 and cells
// of a top table pass 1.
Json DocxContent::paragraph_block(const xmlNode* paragraph, BlockCounters& counters, int nest) {
  WalkedParagraph walked = walk_paragraph(paragraph);
  ++counters.paragraphs;
  ++counters.host_paragraphs;
  // Room for the walked fields, nest, and the marks the passes over the block list add.
  Json record = object_with_room(walked.record.size() + 6);
  add_new_field(record, "t", "para");
  add_new_field(record, "pi", counters.paragraphs);
  add_new_field(record, "ci", counters.host_paragraphs);
  if (nest >= 2) add_new_field(record, "nest", nest);
  for (auto it = walked.record.begin(); it != walked.record.end(); ++it) add_new_field(record, it.key(), std::move(it.value()));
  // The label becomes a text item marked auto, put first and taking bold, italic, size and colour
  // from the first text item so it matches the paragraph text; an empty label, as for bullets,
  // adds nothing.
  if (walked.numbering) {
    std::string label = counters.labels.label(walked.numbering->first, walked.numbering->second);
    if (!label.empty()) {
      Json item{{"t", "text"}, {"s", std::move(label)}, {"auto", true}};
      Json& items = record["items"];
      for (const auto& first : items) {
        if (first.value("t", "") != "text") continue;
        for (const char* field : {"b", "i", "sz", "c"}) {
          if (first.contains(field)) item[field] = first[field];
        }
        break;
      }
      items.insert(items.begin(), std::move(item));
    }
  }
  return record;
}

// Widths and heights come in twips and are divided by 20 to give points, e.g. a gridCol w of 2880
// gives 144 pt and an unreadable width 0. cell_mar defaults to 5.4 pt, and border stays null when
// tblBorders has no sides.
Json DocxContent::table_block(const xmlNode* table, int depth, BlockCounters& counters) {
  const xmlNode* tbl_pr = ooxml::child(table, W, "tblPr");
  Json block{{"t", "table"}, {"rows", Json::array()}, {"cols", Json::array()}, {"cell_mar", 5.4}, {"border", nullptr}};
  for (const xmlNode* col = ooxml::child(ooxml::child(table, W, "tblGrid"), W, "gridCol"); col != nullptr;
       col = col->next) {
    if (!ooxml::is(col, W, "gridCol")) continue;
    block["cols"].push_back(ooxml::number(ooxml::attr(col, W, "w")).value_or(0) / 20.0);
  }
  if (const xmlNode* margins = ooxml::child(tbl_pr, W, "tblCellMar")) {
    const xmlNode* left = ooxml::child(margins, W, "left");
    if (left == nullptr) left = ooxml::child(margins, W, "start");
    if (left != nullptr) {
      if (auto w = ooxml::number(ooxml::attr(left, W, "w"))) {
        block["cell_mar"] = *w / 20.0;
      } else {
        logger()->debug("tblCellMar 不是数字，用默认值");
      }
    }
  }
  if (auto border = borders(ooxml::child(tbl_pr, W, "tblBorders"))) block["border"] = std::move(*border);
  if (const xmlNode* position = ooxml::child(tbl_pr, W, "tblpPr")) {
    const std::string spec = ooxml::lowercase(ooxml::w_attr(position, "tblpXSpec"));
    // An explicit left or right spec wins; otherwise tblpX decides: past 160 pt (3200 twips) is
    // right, up to it left, a missing tblpX counts as 0 and so left, and an unreadable one gives
    // right.
    if (spec == "left" || spec == "right") {
      block["float"] = spec;
    } else {
      const auto x_text = ooxml::attr(position, W, "tblpX");
      const auto x = x_text ? ooxml::number(*x_text) : std::optional<double>(0);
      block["float"] = !x || *x / 20.0 > 160 ? "right" : "left";
    }
  }

  // Cell content: paragraphs, and the paragraphs of tables nested in the cell, flattened.
  std::function<void(const xmlNode*, int, Json&)> cell_content;
  // Both walkers are declared before either is assigned so each lambda can call the other through
  // its reference capture: cells hold tables and tables hold cells.
  std::function<void(const xmlNode*, int, Json*, Json&)> walk_rows;
  cell_content = [&](const xmlNode* cell, int cell_depth, Json& paras) {
    for_each_unwrapped(cell, [&](const xmlNode* node) {
      if (ooxml::is(node, W, "p")) {
        paras.push_back(paragraph_block(node, counters, cell_depth));
      } else if (ooxml::is(node, W, "tbl")) {
        // A table inside a cell is walked one level deeper with no row list, so its paragraphs
        // land in this cell's paras in reading order.
        walk_rows(node, cell_depth + 1, nullptr, paras);
      }
    });
  };
  // Rows of a table at `table_depth`; `rows` receives the row records of the table itself,
  // nullptr for a nested table whose paragraphs go to `flat`.
  walk_rows = [&](const xmlNode* tbl, int table_depth, Json* rows, Json& flat) {
    for_each_unwrapped(tbl, [&](const xmlNode* tr) {
      if (!ooxml::is(tr, W, "tr")) return;
      Json row{{"cells", Json::array()}};
      // Row height is in twips; with no hRule it is treated as atLeast.
      if (const xmlNode* height = ooxml::child(ooxml::child(tr, W, "trPr"), W, "trHeight")) {
        if (auto h = ooxml::number(ooxml::w_val(height))) {
          row["h"] = *h / 20.0;
          std::string rule = ooxml::w_attr(height, "hRule");
          row["hrule"] = rule.empty() ? "atLeast" : rule;
        } else {
          logger()->debug("trHeight 不是数字，忽略");
        }
      }
      for_each_unwrapped(tr, [&](const xmlNode* tc) {
        if (!ooxml::is(tc, W, "tc")) return;
        // Cells of a nested table produce no cell record, only their paragraphs.
        if (rows == nullptr) {
          cell_content(tc, table_depth, flat);
          return;
        }
        const xmlNode* tc_pr = ooxml::child(tc, W, "tcPr");
        Json cell{{"span", 1}};
        // gridSpan is how many grid columns the cell covers; missing or unreadable means 1.
        if (auto span_text = ooxml::w_val(ooxml::child(tc_pr, W, "gridSpan"))) {
          if (auto span = ooxml::integer(*span_text)) {
            cell["span"] = *span;
          } else {
            logger()->debug("gridSpan 不是数字，按 1 列");
          }
        }
        const std::string fill = ooxml::lowercase(ooxml::w_attr(ooxml::child(tc_pr, W, "shd"), "fill"));
        // White and auto fills are left out so only visible shading is sent.
        if (!fill.empty() && fill != "auto" && fill != "ffffff") cell["bg"] = fill;
        if (auto va = ooxml::w_val(ooxml::child(tc_pr, W, "vAlign"))) cell["va"] = *va;
        if (auto bd = borders(ooxml::child(tc_pr, W, "tcBorders"))) cell["bd"] = std::move(*bd);
        if (const xmlNode* merge = ooxml::child(tc_pr, W, "vMerge")) {
          const auto value = ooxml::w_val(merge);
          // A vMerge without a value, or with an empty one, continues the cell above; an explicit
          // value such as restart is passed through.
          cell["vm"] = value && !value->empty() ? *value : "continue";
        }
        Json paras = Json::array();
        cell_content(tc, table_depth, paras);
        cell["paras"] = std::move(paras);
        row["cells"].push_back(std::move(cell));
      });
      // The host counts the end-of-row mark as a paragraph.
      ++counters.host_paragraphs;
      if (rows != nullptr) rows->push_back(std::move(row));
    });
  };
  Json rows = Json::array();
  // The top table passes its own row list, so flat is never written here and only fills the
  // parameter.
  Json unused = Json::array();
  walk_rows(table, depth, &rows, unused);
  block["rows"] = std::move(rows);
  return block;
}

// rels_ is reset first so pictures resolve against the main relationships; com_paragraphs_ keeps
// the host count taken before the merge passes change the list.
Json DocxContent::blocks() {
  Json out = Json::array();
  BlockCounters counters(numbering_);
  rels_ = &package_.rels();
  const xmlNode* body = ooxml::child(package_.document(), W, "body");
  if (body != nullptr) {
    for_each_unwrapped(body, [&](const xmlNode* node) {
      if (ooxml::is(node, W, "p")) {
        out.push_back(paragraph_block(node, counters, 0));
      } else if (ooxml::is(node, W, "tbl")) {
        out.push_back(table_block(node, 1, counters));
      }
    });
  }
  com_paragraphs_ = counters.host_paragraphs;
  merge_float_only(out, page_pt_);
  merge_side_by_side(out, page_pt_, default_sz_);
  absorb_blank_paragraphs(out);
  return out;
}

Json DocxContent::header_footer() {
  Json out = Json::object();
  const xmlNode* sect_pr = last_section_properties(package_);
  if (sect_pr == nullptr) return out;
  // For each kind, the first reference in the last section with no type or type default is used;
  // references of other types are passed over.
  for (const auto& [kind, reference_name] : {std::pair{"header", "headerReference"}, std::pair{"footer", "footerReference"}}) {
    const xmlNode* reference = nullptr;
    for (const xmlNode* c = sect_pr->children; c != nullptr && reference == nullptr; c = c->next) {
      if (!ooxml::is(c, W, reference_name)) continue;
      const auto type = ooxml::attr(c, W, "type");
      if (!type || *type == "default") reference = c;
    }
    if (reference == nullptr) continue;
    const auto rid = ooxml::attr(reference, ooxml::R, "id");
    const auto target = rid ? package_.rels().find(*rid) : package_.rels().end();
    // A reference with no id, or an id missing from the main relationships, yields no entry for
    // that kind, as does an absent part.
    if (target == package_.rels().end()) continue;
    const std::string part_name = Package::part_name_of_target(target->second);
    const xmlNode* part = package_.part(part_name);
    if (part == nullptr) continue;
    // Pictures of a header name relationships of the header part; the main ones are the fallback.
    const auto own_rels = package_.rels_of(part_name);
    // own_rels lives only in this iteration, so rels_ is put back at its end, before own_rels goes
    // out of scope.
    rels_ = own_rels.empty() ? &package_.rels() : &own_rels;
    Json paragraphs = Json::array();
    for (const xmlNode* p = part->children; p != nullptr; p = p->next) {
      if (!ooxml::is(p, W, "p")) continue;
      WalkedParagraph walked = walk_paragraph(p);
      // A paragraph is kept when it has visible text, any non-text item, or a non-empty bands
      // field; all others are dropped.
      bool visible = has_visible_text(walked.record);
      for (const auto& item : walked.record["items"]) visible = visible || item.value("t", "") != "text";
      visible = visible || (walked.record.contains("bands") && !walked.record["bands"].empty());
      if (!visible) continue;
      // Header and footer paragraphs get pi -1 and touch no counters or number labels, so they
      // never shift the body numbering.
      Json record{{"t", "para"}, {"pi", -1}};
      for (auto it = walked.record.begin(); it != walked.record.end(); ++it) record[it.key()] = std::move(it.value());
      paragraphs.push_back(std::move(record));
    }
    rels_ = &package_.rels();
    if (!paragraphs.empty()) out[kind] = std::move(paragraphs);
  }
  return out;
}

// The block list is built once here; page text width and default size are those read by the
// constructor, while text height is read from the package directly.
ParseResult parse(std::string_view flat_opc, OmmlConverter omml, DrawingParser drawings) {
  ParseResult result;
  result.content = std::make_unique<DocxContent>(Package::from_flat_opc(flat_opc), std::move(omml), std::move(drawings));
  result.blocks = result.content->blocks();
  result.page_text_width_pt = result.content->page_pt();
  result.default_sz = result.content->default_sz();
  result.page_text_height_pt = page_text_height_pt(result.content->package());
  return result;
}

}  // namespace mwk::docview
