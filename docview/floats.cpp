/*
 * Decides which pictures float beside or across paragraph text and groups them into horizontal
 * bands. drawing_float and vml_float turn a DrawingML anchor or a VML shape style into a
 * FloatPlacement, or nullopt when the picture stays in line. group_rows moves a paragraph's items
 * marked "float" into a "bands" array grouped by vertical position. The three block-list passes
 * then rework those bands across neighbouring paragraphs, marking paragraphs whose content moved
 * elsewhere "absorbed".
 */
#include "docview/floats.h"

#include <algorithm>
#include <cmath>

#include "docview/ooxml.h"

namespace mwk::docview {

namespace {

using ooxml::WP;

// DrawingML lengths are in English Metric Units, 12700 to a point.
constexpr double EMU_PER_PT = 12700.0;
// The column width estimated_text_height assumes when the page width is unknown (0).
constexpr double DEFAULT_COLUMN = 415.0;

double x_or_zero(const Json& picture) {
  const auto it = picture.find("x");
  return it == picture.end() || it->is_null() ? 0.0 : it->get<double>();
}

double num(const Json& object, const char* field, double fallback = 0) {
  const auto it = object.find(field);
  return it == object.end() || !it->is_number() ? fallback : it->get<double>();
}

std::size_t code_points(const std::string& text) {
  std::size_t count = 0;
  for (const char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

bool is_blank(const std::string& text) {
  for (const char c : text) {
    if (!(c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v')) {
      // U+3000 (ideographic space) counts as blank, like any Unicode space.
      return false;
    }
  }
  return true;
}

// The two listed multi-byte sequences are skipped whole, and every other byte must be ASCII
// whitespace, so any other non-ASCII byte makes the text visible. Empty text is blank.
bool is_blank_text(const std::string& text) {
  std::string_view rest = text;
  while (!rest.empty()) {
    if (rest.substr(0, 3) == "\xE3\x80\x80" || rest.substr(0, 2) == "\xC2\xA0") {
      rest.remove_prefix(rest[0] == '\xE3' ? 3 : 2);
      continue;
    }
    if (!is_blank(std::string(1, rest.front()))) return false;
    rest.remove_prefix(1);
  }
  return true;
}

bool is_paragraph(const Json& block) { return block.value("t", "") == "para"; }

const Json* rows_of(const Json& block) {
  const auto it = block.find("bands");
  return it == block.end() ? nullptr : &*it;
}

bool has_rows(const Json& block) {
  const Json* rows = rows_of(block);
  return rows != nullptr && !rows->empty();
}

double tallest(const Json& row) {
  double h = 0;
  for (const auto& picture : row["items"]) h = std::max(h, num(picture, "h"));
  return h;
}

// Characters per line is the column width over the font size; lines are rounded up to at least
// one. Worked: a 415 pt width and size 10.5 give about 39.5 per line, so 80 characters make
// floor(2.03 + 0.999) = 3 lines of 13.63 pt, about 40.9 pt.
double estimated_text_height(const Json& paragraph, double page_width, double default_size) {
  const double size = paragraph.contains("sz") ? num(paragraph, "sz", default_size) : default_size;
  double line = num(paragraph, "line_pt");
  if (line == 0) line = size * 1.298;
  std::size_t characters = 0;
  for (const auto& item : paragraph["items"]) {
    if (item.value("t", "") == "text") characters += code_points(item.value("s", ""));
  }
  const double per_line = std::max(1.0, (page_width > 0 ? page_width : DEFAULT_COLUMN) / std::max(size, 1.0));
  const double lines = std::max(1.0, std::floor(static_cast<double>(characters) / per_line + 0.999));
  return lines * line;
}

std::vector<Json> row_pictures(const Json& row) {
  std::vector<Json> out;
  for (const auto& picture : row["items"]) out.push_back(picture);
  return out;
}

}  // namespace

bool has_visible_text(const Json& paragraph) {
  const auto items = paragraph.find("items");
  if (items == paragraph.end()) return false;
  for (const auto& item : *items) {
    if (item.value("t", "") == "text" && !is_blank_text(item.value("s", ""))) return true;
  }
  return false;
}

// Only an anchored drawing can float. wrapTopAndBottom, no recognised wrap, or wrapNone drawn
// behind the text gives nullopt. A drawing wider than 72% of the page becomes "block".
std::optional<FloatPlacement> drawing_float(const xmlNode* element, double drawing_width, double page_width,
                                            double page_left) {
  const xmlNode* anchor = ooxml::child(element, WP, "anchor");
  if (anchor == nullptr || ooxml::child(anchor, WP, "wrapTopAndBottom") != nullptr) return std::nullopt;
  if (ooxml::child(anchor, WP, "wrapNone") != nullptr) {
    const auto behind = ooxml::attr(anchor, nullptr, "behindDoc");
    if (behind && (*behind == "1" || *behind == "true")) return std::nullopt;
  } else if (ooxml::child(anchor, WP, "wrapSquare") == nullptr && ooxml::child(anchor, WP, "wrapTight") == nullptr &&
             ooxml::child(anchor, WP, "wrapThrough") == nullptr) {
    return std::nullopt;
  }
  FloatPlacement placement;
  const bool wide = page_width > 0 && drawing_width > 0.72 * page_width;
  std::string side;
  // left and right keep their side without setting x; center centres x, clamped at 0. An offset in
  // EMU becomes points, made relative to the margin when measured from the page. Worked: 2540000
  // EMU from the page is 200 pt, minus a 90 pt margin gives 110, below 166 on a 415 pt page, so
  // "left".
  if (const xmlNode* horizontal = ooxml::child(anchor, WP, "positionH")) {
    const std::string align = std::string(ooxml::trim(ooxml::direct_text(ooxml::child(horizontal, WP, "align"))));
    if (align == "left" || align == "right") {
      side = align;
    } else if (align == "center") {
      side = "center";
      placement.x = std::max(0.0, (page_width - drawing_width) / 2);
    } else if (auto offset = ooxml::number(ooxml::direct_text(ooxml::child(horizontal, WP, "posOffset")))) {
      double x = *offset / EMU_PER_PT;
      if (ooxml::attr(horizontal, nullptr, "relativeFrom").value_or("") == "page") x -= page_left;
      x = std::max(0.0, x);
      placement.x = x;
      side = x > 0.4 * page_width ? "right" : "left";
    }
  }
  double y = 0;
  if (const xmlNode* vertical = ooxml::child(anchor, WP, "positionV")) {
    // A vertical offset measured from the page is ignored, so y stays 0.
    if (ooxml::attr(vertical, nullptr, "relativeFrom").value_or("") != "page") {
      y = ooxml::number(ooxml::direct_text(ooxml::child(vertical, WP, "posOffset"))).value_or(0) / EMU_PER_PT;
    }
  }
  // A missing distance counts as 0, while an unreadable one gives nullopt. In that case none of
  // the three is set and FloatPlacement keeps its own values.
  const auto distance = [&](const char* name) -> std::optional<double> {
    const auto text = ooxml::attr(anchor, nullptr, name);
    if (!text) return 0.0;
    const auto value = ooxml::number(*text);
    return value ? std::optional<double>(*value / EMU_PER_PT) : std::nullopt;
  };
  const auto dl = distance("distL"), dr = distance("distR"), db = distance("distB");
  if (dl && dr && db) {
    placement.dl = *dl;
    placement.dr = *dr;
    placement.db = *db;
  }
  placement.side = wide ? "block" : (side.empty() ? "right" : side);
  placement.y = std::max(0.0, y);
  return placement;
}

// Only a v:shape whose style, lowercased with spaces removed, holds an absolute position floats. A
// wrap element of any namespace whose type is not square, tight or through keeps the shape in
// line. margin-left gives an unclamped x and picks the side by the 40% line, and both side
// distances are fixed at 9.
std::optional<FloatPlacement> vml_float(const xmlNode* element, double page_width) {
  const xmlNode* shape = ooxml::descendant(element, ooxml::V, "shape");
  if (shape == nullptr) return std::nullopt;
  const std::string style_text = ooxml::attr(shape, nullptr, "style").value_or("");
  std::string compact = ooxml::lowercase(style_text);
  compact.erase(std::remove(compact.begin(), compact.end(), ' '), compact.end());
  if (compact.find("position:absolute") == std::string::npos) return std::nullopt;
  if (const xmlNode* wrap = ooxml::descendant_any_ns(shape, "wrap")) {
    const std::string type = ooxml::lowercase(ooxml::attr(wrap, nullptr, "type").value_or(""));
    if (!type.empty() && type != "square" && type != "tight" && type != "through") return std::nullopt;
  }
  const auto style = ooxml::css_style(style_text);
  const auto entry = [&](const char* key) {
    const auto it = style.find(key);
    return it == style.end() ? 0.0 : ooxml::points(it->second).value_or(0.0);
  };
  FloatPlacement placement;
  const double x = entry("margin-left");
  placement.x = x;
  placement.y = std::max(0.0, entry("margin-top"));
  placement.side = x > 0.4 * page_width ? "right" : "left";
  placement.dl = placement.dr = 9;
  return placement;
}

// A paragraph with no float items is left untouched and gets no bands member.
void group_rows(Json& paragraph, double page_width) {
  Json& items = paragraph["items"];
  if (std::none_of(items.begin(), items.end(), [](const Json& item) { return item.contains("float"); })) return;
  std::vector<Json> floating;
  Json kept = Json::array();
  for (auto& item : items) {
    if (item.contains("float")) {
      floating.push_back(std::move(item));
    } else {
      kept.push_back(std::move(item));
    }
  }
  items = std::move(kept);
  const auto fy = [](const Json& p) { return num(p, "fy"); };
  // Pictures are sorted by fy rounded to whole points, then by fx; the stable sort keeps document
  // order for ties.
  std::stable_sort(floating.begin(), floating.end(), [&](const Json& a, const Json& b) {
    const double ya = std::nearbyint(fy(a)), yb = std::nearbyint(fy(b));
    if (ya != yb) return ya < yb;
    return num(a, "fx") < num(b, "fx");
  });
  struct Row {
    double y, h;
    std::vector<Json> pictures;
  };
  std::vector<Row> rows;
  // A picture joins the first row whose top lies within max(12, half the smaller height) of its
  // own y, and the row widens to the least top and greatest height. Worked: row y 0, h 100 takes a
  // picture at y 30, h 80 (30 ≤ 40); a picture at y 60, h 20 allows only 12 and starts a new row.
  for (auto& picture : floating) {
    const double y = fy(picture), h = num(picture, "h");
    Row* home = nullptr;
    for (auto& row : rows) {
      if (std::abs(row.y - y) <= std::max(12.0, 0.5 * std::min(row.h, h))) {
        home = &row;
        break;
      }
    }
    if (home == nullptr) {
      rows.push_back({y, h, {}});
      home = &rows.back();
    } else {
      home->y = std::min(home->y, y);
      home->h = std::max(home->h, h);
    }
    home->pictures.push_back(std::move(picture));
  }
  Json bands = Json::array();
  for (auto& row : rows) {
    std::stable_sort(row.pictures.begin(), row.pictures.end(),
                     [](const Json& a, const Json& b) { return num(a, "fx") < num(b, "fx"); });
    std::optional<double> left;
    double right = 0, db = 0;
    bool full = false;
    bool first = true;
    for (const auto& p : row.pictures) {
      const double x = num(p, "fx");
      if (p.contains("fx") && !p["fx"].is_null()) left = left ? std::min(*left, x) : x;
      right = first ? x + num(p, "w") : std::max(right, x + num(p, "w"));
      first = false;
      db = std::max(db, num(p, "db"));
      const std::string side = p.value("float", "");
      full = full || side == "center" || side == "block";
    }
    const double row_left = left.value_or(0);
    const double width = std::max(0.0, right - row_left);
    // Pictures the host places only by alignment have no offset; their own side is all there is.
    const bool aligned_right = !left && std::all_of(row.pictures.begin(), row.pictures.end(), [](const Json& p) {
      return p.value("float", "") == "right";
    });
    std::string side = "left";
    // Worked: on a 415 pt page, a lone picture at fx 250 with w 120 gives width 120, and 250 > 166
    // makes it "right". A center or block picture, or a width over 298.8 pt, makes the band
    // "block".
    if (full || (page_width > 0 && width > 0.72 * page_width)) {
      side = "block";
    } else if (row_left > 0.4 * page_width || aligned_right) {
      side = "right";
    }
    Json pictures = Json::array();
    for (const auto& p : row.pictures) {
      pictures.push_back(Json{{"key", p["key"]}, {"w", p["w"]}, {"h", p["h"]}, {"x", p.contains("fx") ? p["fx"] : Json()}});
    }
    bands.push_back(Json{{"y", row.y}, {"x", row_left}, {"w", width}, {"h", row.h}, {"side", side}, {"db", db},
                         {"items", std::move(pictures)}});
  }
  paragraph["bands"] = std::move(bands);
}

// Lays pictures out from the leftmost x: each goes at its own x when that is past the cursor,
// otherwise right after the previous one. Returns nullopt for an empty list, for disallowed
// overlap, or for a row wider than a known page. Worked, overlap allowed: x 0 w 100 then x 50 w
// 100 places the second at 100, width 200.
std::optional<Json> layout_row(const std::vector<Json>& pictures, double y, bool allow_overlap, double page_width) {
  if (pictures.empty()) return std::nullopt;
  std::vector<Json> order = pictures;
  std::stable_sort(order.begin(), order.end(), [](const Json& a, const Json& b) { return x_or_zero(a) < x_or_zero(b); });
  bool overlap = false;
  for (std::size_t i = 1; i < order.size(); ++i) {
    if (x_or_zero(order[i]) < x_or_zero(order[i - 1]) + num(order[i - 1], "w") - 0.5) overlap = true;
  }
  if (overlap) {
    if (!allow_overlap) return std::nullopt;
    order = pictures;  // the host shows overlapping pictures one after the other, in document order
  }
  std::optional<double> left;
  for (const auto& p : order) {
    if (p.contains("x") && !p["x"].is_null()) left = left ? std::min(*left, p["x"].get<double>()) : p["x"].get<double>();
  }
  const double row_left = left.value_or(0);
  double cursor = row_left;
  double height = 0;
  for (const auto& p : order) {
    double at = cursor;
    if (p.contains("x") && !p["x"].is_null() && p["x"].get<double>() >= cursor) at = p["x"].get<double>();
    cursor = at + num(p, "w");
    height = std::max(height, num(p, "h"));
  }
  const double width = cursor - row_left;
  if (page_width > 0 && width > page_width) return std::nullopt;
  std::string side = "left";
  // More than two pictures make a block band whatever their position, and the band's db is always
  // 0.
  if (order.size() > 2) {
    side = "block";
  } else if (row_left > 0.4 * page_width) {
    side = "right";
  }
  Json items = Json::array();
  for (auto& p : order) items.push_back(std::move(p));
  return Json{{"y", y}, {"x", row_left}, {"w", width}, {"h", height}, {"side", side}, {"db", 0.0},
              {"items", std::move(items)}};
}

// A run of picture-only paragraphs folds into its first member: the base's first band plus every
// follower band are laid out as one row at the base's first y. The base's other bands stay as they
// are. When the combined row would be wider than the page, that follower starts a new run.
void merge_float_only(Json& blocks, double page_width) {
  const auto float_only = [](const Json& block) {
    return is_paragraph(block) && has_rows(block) && !has_visible_text(block);
  };
  std::size_t i = 0;
  while (i < blocks.size()) {
    if (!float_only(blocks[i])) {
      ++i;
      continue;
    }
    Json& base = blocks[i];
    std::size_t j = i + 1;
    for (; j < blocks.size() && float_only(blocks[j]); ++j) {
      Json& follower = blocks[j];
      std::vector<Json> pictures = row_pictures(base["bands"][0]);
      for (const auto& row : follower["bands"]) {
        for (const auto& p : row["items"]) pictures.push_back(p);
      }
      auto laid = layout_row(pictures, num(base["bands"][0], "y"), true, page_width);
      if (!laid) break;  // the follower becomes the next base
      base["bands"][0] = std::move(*laid);
      follower["bands"] = Json::array();
      follower["absorbed"] = true;
    }
    i = j;
  }
}

// Pairs neighbours that each have exactly one non-empty band with a tallest-height ratio of at
// most 1.6, when a's band y is at least 70% of a's estimated text height. The row moves to b at
// b's y, overlap refused, and a keeps its text but loses its bands. Worked: heights 100 and 150
// pass, while 100 and 170 do not.
void merge_side_by_side(Json& blocks, double page_width, double default_size) {
  for (std::size_t i = 0; i + 1 < blocks.size(); ++i) {
    Json& a = blocks[i];
    Json& b = blocks[i + 1];
    if (!is_paragraph(a) || !is_paragraph(b)) continue;
    const Json* rows_a = rows_of(a);
    const Json* rows_b = rows_of(b);
    if (rows_a == nullptr || rows_b == nullptr || rows_a->size() != 1 || rows_b->size() != 1) continue;
    if ((*rows_a)[0]["items"].empty() || (*rows_b)[0]["items"].empty()) continue;
    const double ha = tallest((*rows_a)[0]), hb = tallest((*rows_b)[0]);
    if (ha <= 0 || hb <= 0 || std::max(ha, hb) / std::min(ha, hb) > 1.6) continue;
    if (num((*rows_a)[0], "y") < 0.7 * estimated_text_height(a, page_width, default_size)) continue;
    std::vector<Json> pictures = row_pictures((*rows_a)[0]);
    for (const auto& p : (*rows_b)[0]["items"]) pictures.push_back(p);
    auto laid = layout_row(pictures, num((*rows_b)[0], "y"), false, page_width);
    if (!laid || (*laid)["items"].size() < 2) continue;
    b["bands"] = Json::array({std::move(*laid)});
    a["bands"] = Json::array();
    if (!has_visible_text(a)) a["absorbed"] = true;
  }
}

// Under an owner whose bands are all "block", following blank paragraphs are absorbed while they
// fit in the height the bands cover, counted from the owner's line when it has visible text.
// Already absorbed paragraphs are passed over. A table, a paragraph with bands, or one with
// visible text or non-text items stops the search.
void absorb_blank_paragraphs(Json& blocks) {
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const Json& owner = blocks[i];
    if (!is_paragraph(owner) || !has_rows(owner)) continue;
    double cover = 0;
    bool all_block = true;
    for (const auto& row : owner["bands"]) {
      all_block = all_block && row.value("side", "") == "block";
      cover = std::max(cover, num(row, "y") + num(row, "h"));
    }
    if (!all_block) continue;
    double used = has_visible_text(owner) ? num(owner, "line_pt") : 0;
    for (std::size_t j = i + 1; j < blocks.size(); ++j) {
      Json& next = blocks[j];
      if (!is_paragraph(next) || has_rows(next)) break;
      if (next.value("absorbed", false)) continue;
      bool blank = true;
      for (const auto& item : next["items"]) {
        if (item.value("t", "") != "text" || !is_blank_text(item.value("s", ""))) blank = false;
      }
      if (!blank) break;
      const double line = num(next, "line_pt");
      if (used + line > cover + 0.5 * line) break;
      next["absorbed"] = true;
      used += line;
    }
  }
}

}  // namespace mwk::docview
