// The paragraph walk: runs, text spans with their properties, equations, fields and pictures.
#include <algorithm>
#include <cmath>

#include "convert/eq_field.h"
#include "convert/omml_to_latex.h"
#include "convert/unicode_text.h"
#include "docview/docx_content.h"
#include "docview/floats.h"
#include "docview/ooxml.h"
#include "docview/render/vector_shape.h"
#include "foundation/log.h"

namespace mwk::docview {

namespace {

using ooxml::A;
using ooxml::M;
using ooxml::R;
using ooxml::V;
using ooxml::W;
using ooxml::WP;

auto logger() { return log::get("mwk.docview"); }

// The Adobe Symbol encoding of the codes word processors use with the Symbol font.
unsigned symbol_font_code(unsigned byte) {
  // Each table is indexed by the byte minus the first byte of its range. A zero entry means no
  // mapping, so the later checks run and may still return 0.
  static const unsigned upper[26] = {0x391, 0x392, 0x3A7, 0x394, 0x395, 0x3A6, 0x393, 0x397, 0x399,
                                     0x3D1, 0x39A, 0x39B, 0x39C, 0x39D, 0x39F, 0x3A0, 0x398, 0x3A1,
                                     0x3A3, 0x3A4, 0x3A5, 0x3C2, 0x3A9, 0x39E, 0x3A8, 0x396};
  static const unsigned lower[26] = {0x3B1, 0x3B2, 0x3C7, 0x3B4, 0x3B5, 0x3C6, 0x3B3, 0x3B7, 0x3B9,
                                     0x3D5, 0x3BA, 0x3BB, 0x3BC, 0x3BD, 0x3BF, 0x3C0, 0x3B8, 0x3C1,
                                     0x3C3, 0x3C4, 0x3C5, 0x3D6, 0x3C9, 0x3BE, 0x3C8, 0x3B6};
  if (byte >= 0x41 && byte <= 0x5A) return upper[byte - 0x41];
  if (byte >= 0x61 && byte <= 0x7A) return lower[byte - 0x61];
  static const unsigned a2_bc[] = {0x2032, 0x2264, 0x2044, 0x221E, 0, 0, 0, 0, 0, 0x2194, 0x2190, 0x2191,
                                   0x2192, 0x2193, 0x00B0, 0x00B1, 0x2033, 0x2265, 0x00D7, 0x221D, 0x2202,
                                   0x2022, 0x00F7, 0x2260, 0x2261, 0x2248, 0x2026};
  if (byte >= 0xA2 && byte <= 0xBC && a2_bc[byte - 0xA2] != 0) return a2_bc[byte - 0xA2];
  static const unsigned c5_df[] = {0x2295, 0x2205, 0x2229, 0x222A, 0x2283, 0x2287, 0x2284, 0x2282, 0x2286,
                                   0x2208, 0x2209, 0x2220, 0x2207, 0,      0,      0,      0x220F, 0x221A,
                                   0x22C5, 0x00AC, 0x2227, 0x2228, 0x21D4, 0x21D0, 0x21D1, 0x21D2, 0x21D3};
  if (byte >= 0xC5 && byte <= 0xDF && c5_df[byte - 0xC5] != 0) return c5_df[byte - 0xC5];
  switch (byte) {
    case 0x22: return 0x2200;
    case 0x24: return 0x2203;
    case 0x2A: return 0x2217;
    case 0x2D: return 0x2212;
    case 0x40: return 0x2245;
    case 0x5E: return 0x22A5;
    case 0x7E: return 0x223C;
    case 0xE5: return 0x2211;
    case 0xF2: return 0x222B;
    // 0 means the byte has no mapping; `symbol_text` then keeps the original code.
    default: return 0;
  }
}

// `w:char` must be 1 to 8 hex digits; anything else, a value above 0x10FFFF or a surrogate gives
// U+FFFD.
std::string symbol_text(const xmlNode* sym) {
  const std::string font = ooxml::lowercase(ooxml::trim(ooxml::w_attr(sym, "font")));
  const std::string hex(ooxml::trim(ooxml::w_attr(sym, "char")));
  unsigned long code = 0;
  bool readable = !hex.empty() && hex.size() <= 8;
  for (const char c : hex) {
    const int digit = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
    if (digit < 0) readable = false;
    // A bad digit only clears `readable` and counts as 0, so the loop still ends normally and the
    // result is then discarded.
    code = code * 16 + static_cast<unsigned long>(std::max(digit, 0));
  }
  std::string out;
  if (!readable || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
    text::append_utf8(out, 0xFFFD);
    return out;
  }
  if (font == "symbol") {
    // Codes from 0xF000 up are reduced to their low byte. Example: "F0B1" gives 0xF0B1, then byte
    // 0xB1, which falls in the 0xA2–0xBC table. Codes from 0x100 to 0xEFFF fail the check below
    // and are never mapped.
    const unsigned byte = code >= 0xF000 ? static_cast<unsigned>(code & 0xFF) : static_cast<unsigned>(code);
    if (byte <= 0xFF) {
      if (const unsigned mapped = symbol_font_code(byte)) {
        text::append_utf8(out, mapped);
        return out;
      }
    }
  }
  // Control codes below 0x20 become U+FFFD.
  text::append_utf8(out, code >= 0x20 ? static_cast<unsigned>(code) : 0xFFFD);
  return out;
}

// A toggle property (`w:b`, `w:i`, ...): present and not switched off.
bool toggle_on(const xmlNode* element) {
  if (element == nullptr) return false;
  const auto value = ooxml::w_val(element);
  // A toggle without `w:val` counts as on.
  return !value || (*value != "0" && *value != "false" && *value != "none");
}

Json run_properties(const xmlNode* rpr) {
  Json props = Json::object();
  if (rpr == nullptr) return props;
  if (toggle_on(ooxml::child(rpr, W, "b"))) props["b"] = true;
  if (toggle_on(ooxml::child(rpr, W, "i"))) props["i"] = true;
  if (toggle_on(ooxml::child(rpr, W, "u"))) props["u"] = true;
  if (toggle_on(ooxml::child(rpr, W, "strike"))) props["st"] = true;
  // `w:sz` is in half-points, so "24" gives 12.
  if (auto sz = ooxml::number(ooxml::w_val(ooxml::child(rpr, W, "sz")))) props["sz"] = *sz / 2.0;
  if (auto color = ooxml::w_val(ooxml::child(rpr, W, "color"))) {
    const std::string c = ooxml::lowercase(*color);
    // "auto" and "000000" are not recorded, so such a run carries no "c" property.
    if (!c.empty() && c != "auto" && c != "000000") props["c"] = c;
  }
  if (auto va = ooxml::w_val(ooxml::child(rpr, W, "vertAlign"))) {
    // Only the first three letters are compared: "superscript" gives "sup", "subscript" gives
    // "sub", and "baseline" sets nothing.
    const std::string head = va->substr(0, 3);
    if (head == "sup") props["va"] = "sup";
    if (head == "sub") props["va"] = "sub";
  }
  if (auto highlight = ooxml::w_val(ooxml::child(rpr, W, "highlight")); highlight && *highlight != "none") {
    props["hl"] = *highlight;
  }
  if (const xmlNode* fonts = ooxml::child(rpr, W, "rFonts")) {
    const std::string ascii = ooxml::w_attr(fonts, "ascii");
    if (ooxml::lowercase(ooxml::w_attr(fonts, "hint")) == "eastasia" ||
        (!ascii.empty() && ascii == ooxml::w_attr(fonts, "eastAsia"))) {
      props["ea"] = true;
    }
  }
  return props;
}

// Counts UTF-8 lead bytes and stops at the lead byte after `limit`, so no character is cut.
// Example: "αβγ" with limit 2 keeps 4 bytes.
std::string first_code_points(std::string_view text, std::size_t limit) {
  std::size_t count = 0, i = 0;
  for (; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (count == limit) break;
      ++count;
    }
  }
  return std::string(text.substr(0, i));
}

Json math_item(std::string latex) {
  Json item = object_with_room(2);
  add_new_field(item, "t", "math");
  add_new_field(item, "latex", std::move(latex));
  return item;
}

// A math item with empty latex, a fixed error message, and the source text trimmed and cut to 120
// characters.
Json failure_item(std::string_view text) {
  return Json{{"t", "math"}, {"latex", ""}, {"error", "公式无法解析"},
              {"text", first_code_points(ooxml::trim(text), 120)}};
}

// (w, h) in points of a DrawingML picture: `wp:extent` first (inside a group, `a:ext` is a child
// shape's size), then `a:ext`.
std::pair<double, double> drawing_size(const xmlNode* element) {
  // Sizes are in EMU, 12700 per point, so cx 914400 gives 72pt. A zero, negative or unreadable
  // size falls through to the next source; if neither works, the result is (0, 0).
  for (const auto& [ns, name] : {std::pair{WP, "extent"}, std::pair{A, "ext"}}) {
    const xmlNode* extent = ooxml::descendant(element, ns, name);
    if (extent == nullptr) continue;
    const auto cx = ooxml::number(ooxml::attr(extent, nullptr, "cx"));
    const auto cy = ooxml::number(ooxml::attr(extent, nullptr, "cy"));
    if (cx && cy && *cx / 12700 > 0 && *cy / 12700 > 0) return {*cx / 12700, *cy / 12700};
  }
  return {0, 0};
}

std::pair<double, double> vml_size(const xmlNode* element) {
  const xmlNode* shape = ooxml::descendant(element, V, "shape");
  // With no `v:shape`, `attr` on nullptr gives nullopt, the style map is empty, and both sizes are
  // 0.
  const auto style = ooxml::css_style(ooxml::attr(shape, nullptr, "style").value_or(""));
  const auto entry = [&](const char* key) {
    const auto it = style.find(key);
    return it == style.end() ? 0.0 : ooxml::points(it->second).value_or(0.0);
  };
  return {entry("width"), entry("height")};
}

Crop crop_of(const xmlNode* element) {
  Crop crop;
  const xmlNode* rect = ooxml::descendant(element, A, "srcRect");
  if (rect == nullptr) return crop;
  const auto side = [&](const char* name) {
    // A missing or unreadable side counts as 0, and negative values are clamped to 0.
    const auto value = ooxml::integer(ooxml::attr(rect, nullptr, name)).value_or(0);
    return std::max(0LL, value);
  };
  crop.left = side("l");
  crop.top = side("t");
  crop.right = side("r");
  crop.bottom = side("b");
  return crop;
}

// Wrapper elements whose children are walked as if they sat directly in the paragraph.
bool walked_through(std::string_view name) {
  return name == "hyperlink" || name == "smartTag" || name == "sdt" || name == "sdtContent" ||
         name == "customXml" || name == "ins" || name == "moveTo" || name == "bdo" || name == "dir";
}

// Joins neighbouring text items that differ only in their text.
void join_text_items(Json& items) {
  Json joined = Json::array();
  for (auto& item : items) {
    if (!joined.empty() && item.value("t", "") == "text" && joined.back().value("t", "") == "text" &&
        item.size() == joined.back().size()) {
      Json& previous = joined.back();
      bool same = true;
      for (auto it = item.begin(); it != item.end() && same; ++it) {
        if (it.key() == "t" || it.key() == "s") continue;
        const auto other = previous.find(it.key());
        same = other != previous.end() && *other == it.value();
      }
      if (same) {
        previous["s"] = previous["s"].get<std::string>() + item["s"].get<std::string>();
        continue;
      }
    }
    joined.push_back(std::move(item));
  }
  items = std::move(joined);
}

}  // namespace

DrawingParser default_drawing_parser() {
  return [](xmlNode* element) { return vector_shape::parse(element); };
}

OmmlConverter default_omml_converter() {
  return [](const xmlNode* omath) { return omml_element_to_latex(omath); };
}

// State shared by all runs of one paragraph. `pending` collects text under the current run's
// properties, `collecting` is true between a field's begin and its separate/end while `code`
// gathers instrText, and `skipping` hides the displayed result of a converted field.
struct DocxContent::Walk {
  Json items = Json::array();
  std::string pending;
  Json pending_props = Json::object();
  bool collecting = false;
  bool skipping = false;
  std::string code;

  // Does nothing when no text is pending, so runs without text add no items. `pending` is moved
  // out and then cleared so it is empty again.
  void emit_text() {
    if (pending.empty()) return;
    Json item = object_with_room(2 + pending_props.size());
    add_new_field(item, "t", "text");
    add_new_field(item, "s", std::move(pending));
    for (auto it = pending_props.begin(); it != pending_props.end(); ++it) add_new_field(item, it.key(), it.value());
    items.push_back(std::move(item));
    pending.clear();
  }
};

// With no converter, an empty-latex math item is added. If conversion throws, a failure item
// holding the equation's plain text is added instead.
void DocxContent::emit_equation(const xmlNode* math, Walk& walk) {
  if (!omml_) {
    walk.items.push_back(math_item(""));
    return;
  }
  try {
    walk.items.push_back(math_item(omml_(math)));
  } catch (const std::exception& e) {
    logger()->debug("公式转换失败：{}", e.what());
    std::string text;
    ooxml::append_all_text(math, text);
    walk.items.push_back(failure_item(text));
  }
}

// If `convert_field` throws, the trimmed code is treated as text. `was_equation` is true for the
// math and text kinds; the none kind adds no item.
void DocxContent::emit_field(const std::string& code, Walk& walk, bool* was_equation) {
  FieldConversion conversion;
  try {
    conversion = convert_field(code);
  } catch (const std::exception& e) {
    logger()->debug("域代码转换失败：{}", e.what());
    conversion = {FieldConversion::Kind::text, std::string(ooxml::trim(code))};
  }
  *was_equation = conversion.kind != FieldConversion::Kind::none;
  if (conversion.kind == FieldConversion::Kind::math) {
    walk.items.push_back(Json{{"t", "math"}, {"latex", conversion.text}});
  } else if (conversion.kind == FieldConversion::Kind::text) {
    walk.items.push_back(failure_item(conversion.text));
  }
}

// Sources are tried in order: a DrawingML blip, then VML `imagedata`, then the drawing parser.
// Media missing from the package gives nullopt, so the picture is dropped.
std::optional<Json> DocxContent::picture_item(xmlNode* element, bool float_allowed) {
  std::string key;
  double w = 0, h = 0;
  // The first blip that names its picture, embedded before linked.
  std::string rid;
  // The predicate stores the id in `rid` as it matches, so `rid` is valid whenever `named_blip` is
  // non-null.
  const xmlNode* named_blip = ooxml::find_descendant(element, [&](const xmlNode* node) {
    if (!ooxml::is(node, A, "blip")) return false;
    auto id = ooxml::attr(node, R, "embed");
    if (!id) id = ooxml::attr(node, R, "link");
    if (!id) return false;
    rid = *id;
    return true;
  });
  if (named_blip != nullptr) {
    auto found = package_.media_by_rid(rid, rels_);
    if (!found) return std::nullopt;
    key = images_.add_media(found->first, *found->second, crop_of(element));
    std::tie(w, h) = drawing_size(element);
  } else if (const xmlNode* image = ooxml::descendant(element, V, "imagedata");
             image != nullptr && ooxml::attr(image, R, "id")) {
    auto found = package_.media_by_rid(*ooxml::attr(image, R, "id"), rels_);
    if (!found) return std::nullopt;
    key = images_.add_media(found->first, *found->second, Crop{});
    std::tie(w, h) = vml_size(element);
  } else if (drawings_) {
    std::optional<Json> description;
    try {
      description = drawings_(element);
    } catch (const std::exception& e) {
      // A parser exception is logged and leaves `description` empty, so the picture is dropped.
      logger()->debug("形状清单解析失败，这张图跳过：{}", e.what());
    }
    if (!description) return std::nullopt;
    key = images_.add_vector(*description);
    w = description->value("w", 0.0);
    h = description->value("h", 0.0);
  } else {
    return std::nullopt;
  }
  Json item{{"t", "img"}, {"key", key}, {"w", w}, {"h", h}};
  if (float_allowed) {
    // DrawingML placement is tried first, then VML. `fx` is null when the placement is only
    // aligned and has no x offset.
    auto placement = drawing_float(element, w, page_pt_, page_left_pt_);
    if (!placement) placement = vml_float(element, page_pt_);
    if (placement) {
      item["float"] = placement->side;
      item["fx"] = placement->x ? Json(*placement->x) : Json();
      item["fy"] = placement->y;
      item["dl"] = placement->dl;
      item["dr"] = placement->dr;
      item["db"] = placement->db;
    }
  }
  return item;
}

void DocxContent::walk_run(const xmlNode* run, Walk& walk) {
  // Text of a run with other properties never joins the pending text of this one.
  walk.emit_text();
  walk.pending_props = run_properties(ooxml::child(run, W, "rPr"));
  const Json& props = walk.pending_props;
  const auto add = [&](std::string_view text) {
    // Text that is part of a field code, or the hidden result of a converted field, is not added.
    if (!walk.collecting && !walk.skipping) walk.pending += text;
  };
  for (xmlNode* c = run->children; c != nullptr; c = c->next) {
    if (!ooxml::is_element(c)) continue;
    const std::string_view name = ooxml::local_name(c);
    if (ooxml::in_ns(c, ooxml::MC)) {
      if (name == "AlternateContent") {
        walk.emit_text();
        // Pictures inside markup-compatibility content are added with `float_allowed` false, so
        // they never float.
        if (auto item = picture_item(c, false)) walk.items.push_back(std::move(*item));
      }
      continue;
    }
    if (!ooxml::in_ns(c, W)) continue;
    if (name == "t") {
      add(ooxml::direct_text(c));
    } else if (name == "fldChar") {
      const std::string type = ooxml::w_attr(c, "fldCharType");
      // Flushing at begin places the field's item after the text that came before it, and the new
      // field starts with an empty code.
      if (type == "begin") {
        walk.emit_text();
        walk.collecting = true;
        walk.code.clear();
        walk.skipping = false;
      } else if (type == "separate" || type == "end") {
        if (walk.collecting) {
          walk.collecting = false;
          walk.emit_text();
          bool equation = false;
          emit_field(walk.code, walk, &equation);
          if (equation && type == "separate") walk.skipping = true;
        }
        // `end` always clears `skipping`, even when no field was being collected.
        if (type == "end") walk.skipping = false;
      }
    } else if (name == "instrText") {
      if (walk.collecting) walk.code += ooxml::direct_text(c);
    } else if (name == "tab" || name == "ptab") {
      add("\t");
    } else if (name == "br" || name == "cr") {
      add("\n");
    } else if (name == "noBreakHyphen") {
      add("\u2011");
    } else if (name == "softHyphen") {
      add("\u00AD");
    } else if (name == "sym") {
      add(symbol_text(c));
    } else if (name == "footnoteReference" || name == "endnoteReference") {
      walk.emit_text();
      // The mark is the `w:id`, or "*" when it is absent. Its first UTF-8 character becomes one
      // superscript item, and the rest becomes a second item marked "auto". Example: id "12" gives
      // "1", then "2" with auto.
      std::string mark = ooxml::w_attr(c, "id");
      if (mark.empty()) mark = "*";
      Json sup = props;
      sup["va"] = "sup";
      std::size_t first = 1;
      while (first < mark.size() && (static_cast<unsigned char>(mark[first]) & 0xC0) == 0x80) ++first;
      Json head{{"t", "text"}, {"s", mark.substr(0, first)}};
      for (auto it = sup.begin(); it != sup.end(); ++it) head[it.key()] = it.value();
      walk.items.push_back(std::move(head));
      if (first < mark.size()) {
        Json rest{{"t", "text"}, {"s", mark.substr(first)}};
        for (auto it = sup.begin(); it != sup.end(); ++it) rest[it.key()] = it.value();
        rest["auto"] = true;
        walk.items.push_back(std::move(rest));
      }
    } else if (name == "drawing" || name == "object" || name == "pict") {
      walk.emit_text();
      if (auto item = picture_item(c, true)) walk.items.push_back(std::move(*item));
    }
  }
  // Flushes the run's remaining text so it keeps this run's properties.
  walk.emit_text();
}

void DocxContent::walk_children(const xmlNode* parent, Walk& walk) {
  for (xmlNode* c = parent->children; c != nullptr; c = c->next) {
    if (!ooxml::is_element(c)) continue;
    const std::string_view name = ooxml::local_name(c);
    if (ooxml::in_ns(c, W)) {
      if (name == "r") {
        walk_run(c, walk);
      } else if (name == "fldSimple") {
        bool equation = false;
        emit_field(ooxml::w_attr(c, "instr"), walk, &equation);
        // A `fldSimple` whose code did not convert has its displayed children walked; a converted
        // one shows only the converted item.
        if (!equation) walk_children(c, walk);
      } else if (walked_through(name)) {
        walk_children(c, walk);
      }
    } else if (ooxml::in_ns(c, M)) {
      if (name == "oMath") {
        emit_equation(c, walk);
      } else if (name == "oMathPara") {
        // Only the first `m:oMath` of an `m:oMathPara` is read.
        if (const xmlNode* math = ooxml::child(c, M, "oMath")) emit_equation(math, walk);
      }
    } else if (name == "AlternateContent" && ooxml::in_ns(c, ooxml::MC)) {
      if (auto item = picture_item(c, false)) walk.items.push_back(std::move(*item));
    }
  }
}

double DocxContent::paragraph_size(const xmlNode* ppr, const xmlNode* paragraph, const std::string& style) const {
  // A size on the paragraph mark wins outright; otherwise the style's size, or the default, is
  // what runs without their own size inherit.
  if (auto mark = ooxml::number(ooxml::w_val(ooxml::child(ooxml::child(ppr, W, "rPr"), W, "sz")))) return *mark / 2.0;
  double inherited = default_sz_;
  if (const auto it = styles_.find(style); it != styles_.end() && it->second.sz) inherited = *it->second.sz;
  // The size covering the most characters among the direct runs; the first met wins a tie.
  std::vector<std::pair<double, std::size_t>> counts;
  for (const xmlNode* run = paragraph->children; run != nullptr; run = run->next) {
    if (!ooxml::is(run, W, "r")) continue;
    std::size_t length = 0;
    for (const xmlNode* t = run->children; t != nullptr; t = t->next) {
      if (!ooxml::is(t, W, "t")) continue;
      for (const xmlNode* c = t->children; c != nullptr; c = c->next) {
        if ((c->type != XML_TEXT_NODE && c->type != XML_CDATA_SECTION_NODE) || c->content == nullptr) continue;
        // Counts characters by skipping UTF-8 continuation bytes.
        for (const xmlChar* ch = c->content; *ch != '\0'; ++ch) length += (*ch & 0xC0) != 0x80;
      }
    }
    if (length == 0) continue;
    const double size =
        ooxml::number(ooxml::w_val(ooxml::child(ooxml::child(run, W, "rPr"), W, "sz"))).value_or(inherited * 2) / 2.0;
    auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& entry) { return entry.first == size; });
    if (it == counts.end()) {
      counts.emplace_back(size, length);
    } else {
      it->second += length;
    }
  }
  if (counts.empty()) return inherited;
  auto best = counts.begin();
  for (auto it = counts.begin(); it != counts.end(); ++it) {
    // Strictly greater, so the first size met wins a tie.
    if (it->second > best->second) best = it;
  }
  return best->first;
}

void DocxContent::read_paragraph_properties(const xmlNode* ppr, const xmlNode* paragraph, Json& record,
                                            std::optional<std::pair<std::string, long long>>& numbering) {
  record = object_with_room(20);
  const std::string style = ooxml::w_val(ooxml::child(ppr, W, "pStyle")).value_or("");
  const double size = paragraph_size(ppr, paragraph, style);

  const xmlNode* ind = ooxml::child(ppr, W, "ind");
  // Attributes are in twips, 20 per point; a missing attribute or element gives 0.
  const auto twips = [&](const xmlNode* element, const char* name) {
    return ooxml::number(ooxml::attr(element, W, name)).value_or(0) / 20.0;
  };
  double left = twips(ind, "left");
  // `w:start` is used when `w:left` is missing or zero.
  if (left == 0) left = twips(ind, "start");
  double right = twips(ind, "right");
  // `w:end` is used only when `w:right` is missing entirely.
  if (!ooxml::attr(ind, W, "right")) right = twips(ind, "end");
  double first = twips(ind, "firstLine");
  if (const double hanging = twips(ind, "hanging"); hanging != 0) first = -hanging;
  // Chars values are hundredths of a character times the paragraph size, so firstLineChars 200 at
  // size 12 gives 24pt. They override the twip values read above.
  if (auto chars = ooxml::number(ooxml::attr(ind, W, "firstLineChars"))) first = *chars / 100.0 * size;
  if (auto chars = ooxml::number(ooxml::attr(ind, W, "leftChars"))) left = *chars / 100.0 * size;
  double indent = 0;
  // `indent` takes the raw firstLine value, or else left, and ignores hanging and the Chars forms.
  if (ooxml::attr(ind, W, "firstLine")) {
    indent = twips(ind, "firstLine");
  } else if (ooxml::attr(ind, W, "left")) {
    indent = twips(ind, "left");
  }

  const xmlNode* spacing = ooxml::child(ppr, W, "spacing");
  const double before = twips(spacing, "before"), after = twips(spacing, "after");
  const double line = ooxml::number(ooxml::attr(spacing, W, "line")).value_or(240);
  std::string rule = ooxml::attr(spacing, W, "lineRule").value_or("auto");
  const auto snap = ooxml::w_val(ooxml::child(ppr, W, "snapToGrid"));
  const bool snap_off = ooxml::child(ppr, W, "snapToGrid") != nullptr && snap && (*snap == "0" || *snap == "false");
  const bool grid = grid_pitch_ > 0 && !snap_off;
  double line_pt = 0;
  if (rule == "exact" || rule == "atLeast") {
    line_pt = line / 20.0;
  } else if (grid) {
    line_pt = line / 240.0 * grid_pitch_;
  } else {
    line_pt = line / 240.0 * 1.298 * size;
  }

  // 10 means the paragraph is not a heading.
  int heading = 10;
  const std::string lowered = ooxml::lowercase(style);
  for (int level = 1; level <= 9 && !lowered.empty(); ++level) {
    const std::string digit = std::to_string(level);
    const std::string tail = "heading " + digit;
    // For level 2, this matches "heading2", "2", or any name ending in "heading 2", after
    // lowercasing. The first level that matches wins.
    if (lowered == "heading" + digit || lowered == digit ||
        (lowered.size() >= tail.size() && lowered.compare(lowered.size() - tail.size(), tail.size(), tail) == 0)) {
      heading = level;
      break;
    }
  }
  // `w:outlineLvl` counts from 0 and overrides the style match.
  if (auto outline = ooxml::integer(ooxml::w_val(ooxml::child(ppr, W, "outlineLvl")))) {
    heading = static_cast<int>(*outline + 1);
  }

  // Alignment codes: 0 left, 1 center, 2 right, 3 justified, 4 distributed.
  int align = 0;
  const std::string jc = ooxml::w_val(ooxml::child(ppr, W, "jc")).value_or("");
  if (jc == "center") align = 1;
  else if (jc == "right" || jc == "end") align = 2;
  else if (jc == "both") align = 3;
  else if (jc == "distribute") align = 4;

  if (const xmlNode* num_pr = ooxml::child(ppr, W, "numPr")) {
    numbering = std::make_pair(ooxml::w_val(ooxml::child(num_pr, W, "numId")).value_or(""),
                               ooxml::integer(ooxml::w_val(ooxml::child(num_pr, W, "ilvl"))).value_or(0));
  }

  add_new_field(record, "align", align);
  add_new_field(record, "heading", heading);
  add_new_field(record, "style", style);
  add_new_field(record, "indent", indent);
  add_new_field(record, "ind_left", left);
  add_new_field(record, "ind_right", right);
  add_new_field(record, "ind_first", first);
  add_new_field(record, "sp_before", before);
  add_new_field(record, "sp_after", after);
  add_new_field(record, "line_pt", line_pt);
  add_new_field(record, "list", numbering.has_value());
  add_new_field(record, "items", Json::array());
  add_new_field(record, "sz", size);
  add_new_field(record, "line_exact", rule == "exact");
  if (const auto it = styles_.find(style); it != styles_.end() && it->second.bold) record["bold"] = true;
  for (const char* name : {"autoSpaceDE", "autoSpaceDN"}) {
    const auto value = ooxml::w_val(ooxml::child(ppr, W, name));
    // Either setting, when switched off, turns `auto_space` off.
    if (value && (*value == "0" || *value == "false")) record["auto_space"] = false;
  }
}

DocxContent::WalkedParagraph DocxContent::walk_paragraph(const xmlNode* paragraph) {
  WalkedParagraph out;
  Json& record = out.record;
  if (const xmlNode* ppr = ooxml::child(paragraph, W, "pPr")) {
    read_paragraph_properties(ppr, paragraph, record, out.numbering);
  } else {
    // Without `w:pPr`, the record gets defaults but no "sz" or "line_exact" keys.
    record = Json{{"align", 0},     {"heading", 10},  {"style", ""},      {"indent", 0.0},
                  {"ind_left", 0.0}, {"ind_right", 0.0}, {"ind_first", 0.0}, {"sp_before", 0.0},
                  {"sp_after", 0.0}, {"line_pt", 0.0},   {"list", false},    {"items", Json::array()}};
  }
  Walk walk;
  walk_children(paragraph, walk);
  walk.emit_text();
  join_text_items(walk.items);
  record["items"] = std::move(walk.items);
  // `group_rows` must run after the items are in place, since it moves floating picture items out
  // of them into `bands`.
  group_rows(record, page_pt_);
  return out;
}

}  // namespace mwk::docview
