/*
 * Turns a drawing element from a word-processing document into a JSON description (width, height
 * and a list of line, rect, ellipse and text items, all in points) and paints such a description
 * into a BGRA image. parse tries the DrawingML reading (wp frame, wpg group, wps shapes) first and
 * falls back to the VML v:group reading; a reading counts only if at least one item would leave
 * ink. render paints the items in order with cairo on a supersampled canvas, which is capped by
 * MAX_CANVAS_SIDE. It then reduces the canvas by area averaging to the delivery size and converts
 * premultiplied alpha back to straight alpha. render_png chains JSON parsing, render and PNG
 * encoding, and it lets their exceptions propagate.
 */
#include "docview/render/vector_shape.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "docview/render/cairo_canvas.h"
#include "foundation/log.h"
#include "docview/render/png_writer.h"
#include "foundation/text.h"

namespace mwk::docview::vector_shape {
namespace {

using ordered_json = nlohmann::ordered_json;

// Elements are matched by namespace URI, never by prefix, so a document may bind these namespaces
// to any prefix.
constexpr const char* NS_W = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
constexpr const char* NS_A = "http://schemas.openxmlformats.org/drawingml/2006/main";
constexpr const char* NS_WP = "http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing";
constexpr const char* NS_WPG = "http://schemas.microsoft.com/office/word/2010/wordprocessingGroup";
constexpr const char* NS_WPS = "http://schemas.microsoft.com/office/word/2010/wordprocessingShape";
constexpr const char* NS_V = "urn:schemas-microsoft-com:vml";

// An extent is stored in EMU: cx 914400 gives 72 points. The default line width of 0.75 points
// equals the 9525 EMU that parse_drawingml assumes when an a:ln has no w.
constexpr double EMU_PER_POINT = 12700.0;
constexpr double DEFAULT_LINE_WIDTH = 0.75;

// This gives false for a null node, a non-element node or an element with no namespace. Otherwise
// both the namespace URI and the local name must match exactly.
bool is(const xmlNode* node, const char* ns, const char* name) {
  return node && node->type == XML_ELEMENT_NODE && node->ns && node->ns->href &&
         std::strcmp(reinterpret_cast<const char*>(node->ns->href), ns) == 0 &&
         std::strcmp(reinterpret_cast<const char*>(node->name), name) == 0;
}

bool in_namespace(const xmlNode* node, const char* ns) {
  return node && node->type == XML_ELEMENT_NODE && node->ns && node->ns->href &&
         std::strcmp(reinterpret_cast<const char*>(node->ns->href), ns) == 0;
}

// Only direct children are searched, and a null parent gives null. Callers therefore chain
// child(child(...)) and never need a null check in between.
xmlNode* child(xmlNode* parent, const char* ns, const char* name) {
  if (!parent) return nullptr;
  for (xmlNode* c = parent->children; c; c = c->next)
    if (is(c, ns, name)) return c;
  return nullptr;
}

// Elements below `root` in document order (root excluded), without recursion so that deeply
// nested documents cannot exhaust the stack.
template <typename Visit>
void for_each_descendant(xmlNode* root, Visit&& visit) {
  if (!root) return;
  xmlNode* node = root->children;
  while (node) {
    // Only element nodes are handed to visit and only their children are entered. Text and comment
    // nodes are stepped over through the sibling logic below. When visit returns false, the whole
    // walk ends.
    if (node->type == XML_ELEMENT_NODE) {
      if (!visit(node)) return;
      if (node->children) {
        node = node->children;
        continue;
      }
    }
    // When a node has no next sibling, the walk climbs to the nearest ancestor that has one.
    // Reaching root ends the walk, so root's own siblings and ancestors are never visited.
    while (node && !node->next) {
      node = node->parent;
      if (node == root) return;
    }
    if (node) node = node->next;
  }
}

// This stops at the first match in document order, so an outer element wins over one nested inside
// it.
xmlNode* first_descendant(xmlNode* root, const char* ns, const char* name) {
  xmlNode* found = nullptr;
  for_each_descendant(root, [&](xmlNode* n) {
    if (is(n, ns, name)) {
      found = n;
      return false;
    }
    return true;
  });
  return found;
}

// Every match is returned in document order, nested matches included. For paragraphs, this means
// that a text box inside a shape contributes its paragraphs as well.
std::vector<xmlNode*> all_descendants(xmlNode* root, const char* ns, const char* name) {
  std::vector<xmlNode*> found;
  for_each_descendant(root, [&](xmlNode* n) {
    if (is(n, ns, name)) found.push_back(n);
    return true;
  });
  return found;
}

// Attribute by local name, whatever its namespace (DrawingML and VML attributes are unprefixed,
// `w:val` is prefixed); absent gives nothing.
std::optional<std::string> attr(const xmlNode* node, const char* name) {
  if (!node) return std::nullopt;
  // The first attribute with the local name wins, whatever its namespace. Its text children are
  // joined with entity references substituted, and the libxml2 buffer is copied and then freed.
  for (xmlAttr* a = node->properties; a; a = a->next) {
    if (std::strcmp(reinterpret_cast<const char*>(a->name), name) != 0) continue;
    xmlChar* value = xmlNodeListGetString(node->doc, a->children, 1);
    std::string out = value ? reinterpret_cast<const char*>(value) : "";
    xmlFree(value);
    return out;
  }
  return std::nullopt;
}

// A number at the start of the text ("12.5pt" gives 12.5); nothing when there is none.
std::optional<double> leading_number(std::string_view text) {
  std::string s = trim(text);
  if (s.empty()) return std::nullopt;
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  if (end == s.c_str() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// The whole text as a number (surrounding blanks allowed).
std::optional<double> number(std::string_view text) {
  std::string s = trim(text);
  if (s.empty()) return std::nullopt;
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

double number_attr(const xmlNode* node, const char* name, double fallback) {
  auto text = attr(node, name);
  if (!text) return fallback;
  return number(*text).value_or(fallback);
}

std::string text_of(const xmlNode* node) {
  xmlChar* content = xmlNodeGetContent(node);
  std::string out = content ? reinterpret_cast<const char*>(content) : "";
  xmlFree(content);
  return out;
}

// A toggle with no val is on. Only "0", "false" and "none" turn it off, compared after trimming
// and lowercasing; every other value counts as on.
bool toggle_on(const xmlNode* toggle) {
  auto val = attr(toggle, "val");
  if (!val) return true;
  std::string v = to_lower(trim(*val));
  return !(v == "0" || v == "false" || v == "none");
}

bool blank(std::string_view s) { return trim_view(s).empty(); }

// Text of a shape's paragraphs: each paragraph's direct runs joined and trimmed, non-empty lines
// joined with line feeds; the size is the largest run size and bold any bold run.
struct ShapeText {
  std::string lines;
  double size = 9.0;
  bool bold = false;
};

// Only w:r elements directly under a paragraph contribute text, so runs wrapped in other elements
// are skipped. Paragraphs whose trimmed text is empty add no line. The size stays 9 unless some
// run carries w:sz.
ShapeText shape_text(xmlNode* shape) {
  ShapeText out;
  std::optional<double> largest;
  for (xmlNode* p : all_descendants(shape, NS_W, "p")) {
    std::string line;
    for (xmlNode* r = p->children; r; r = r->next) {
      if (!is(r, NS_W, "r")) continue;
      for (xmlNode* t = r->children; t; t = t->next)
        if (is(t, NS_W, "t")) line += text_of(t);
      if (xmlNode* rpr = child(r, NS_W, "rPr")) {
        // w:sz is stored in half-points: val 24 gives 12.
        if (auto sz = number(attr(child(rpr, NS_W, "sz"), "val").value_or("")))
          if (!largest || *sz / 2 > *largest) largest = *sz / 2;
        if (xmlNode* b = child(rpr, NS_W, "b"); b && toggle_on(b)) out.bold = true;
      }
    }
    line = trim(line);
    if (line.empty()) continue;
    if (!out.lines.empty()) out.lines += '\n';
    out.lines += line;
  }
  if (largest) out.size = *largest;
  return out;
}

// JSON null tells the renderer to skip the stroke or the fill. colour_member treats anything that
// is not a string as absent.
ordered_json colour_or_null(const std::optional<std::string>& colour) {
  return colour ? ordered_json(*colour) : ordered_json(nullptr);
}

ordered_json text_item(double x, double y, double w, double h, const ShapeText& text) {
  ordered_json item;
  item["t"] = "text";
  item["x"] = x;
  item["y"] = y;
  item["w"] = w;
  item["h"] = h;
  item["s"] = text.lines;
  item["sz"] = text.size;
  item["b"] = text.bold;
  return item;
}

ordered_json box_item(const char* kind, double x, double y, double w, double h,
                      const std::optional<std::string>& outline, double line_width,
                      const std::optional<std::string>& fill, const std::optional<std::string>& dash) {
  ordered_json item;
  item["t"] = kind;
  item["x"] = x;
  item["y"] = y;
  item["w"] = w;
  item["h"] = h;
  item["c"] = colour_or_null(outline);
  item["lw"] = line_width;
  item["fill"] = colour_or_null(fill);
  item["dash"] = colour_or_null(dash);
  return item;
}

ordered_json line_item(double x1, double y1, double x2, double y2, const std::string& colour,
                       double width, const std::optional<std::string>& dash) {
  ordered_json item;
  item["t"] = "line";
  item["x1"] = x1;
  item["y1"] = y1;
  item["x2"] = x2;
  item["y2"] = y2;
  item["c"] = colour;
  item["w"] = width;
  item["dash"] = colour_or_null(dash);
  return item;
}

// A line always counts and text counts when it is not blank. A rect or ellipse counts only with an
// outline or a fill; box items always carry both keys, so the lookups never miss.
bool visible(const ordered_json& items) {
  for (const auto& item : items) {
    const std::string& t = item["t"].get_ref<const std::string&>();
    if (t == "line") return true;
    if (t == "text" && !blank(item["s"].get_ref<const std::string&>())) return true;
    if (t != "text" && (!item["c"].is_null() || !item["fill"].is_null())) return true;
  }
  return false;
}

ordered_json drawing(double w, double h, ordered_json items) {
  ordered_json out;
  out["w"] = w;
  out["h"] = h;
  out["items"] = std::move(items);
  return out;
}

// ---- DrawingML ----

enum class Kind { rect, ellipse, line };

// Presets not listed here are drawn as their bounding rectangle. The line kinds become a straight
// line between the box corners, so bent connectors lose their bends.
Kind preset_kind(const std::string& preset) {
  static const char* const ellipses[] = {"ellipse", "circle", "flowChartConnector"};
  static const char* const lines[] = {"line", "straightConnector1", "bentConnector2", "bentConnector3"};
  for (const char* e : ellipses)
    if (preset == e) return Kind::ellipse;
  for (const char* l : lines)
    if (preset == l) return Kind::line;
  // rect, roundRect, snip1Rect, flowChartProcess, bracketPair and every other preset.
  return Kind::rect;
}

// The colour inside a DrawingML fill or outline: the first sRGB value, else a system colour's
// last computed value; theme colours are not resolved.
std::optional<std::string> drawingml_colour(xmlNode* holder) {
  // The search covers everything below holder, so a gradient's first stop would also be found. The
  // value is prefixed with '#' without any check, and parse_hex_colour in the renderer decides
  // whether it is usable.
  if (xmlNode* srgb = first_descendant(holder, NS_A, "srgbClr"))
    if (auto val = attr(srgb, "val")) return "#" + *val;
  if (xmlNode* sys = first_descendant(holder, NS_A, "sysClr"))
    if (auto last = attr(sys, "lastClr")) return "#" + *last;
  return std::nullopt;
}

bool flag_on(const std::optional<std::string>& value) { return value && (*value == "1" || *value == "true"); }

// The drawing size comes from the frame's wp:extent in EMU. A missing, zero, negative or
// non-numeric extent gives nothing, because !(x > 0) also catches NaN.
std::optional<ordered_json> parse_drawingml(xmlNode* element) {
  xmlNode* frame = first_descendant(element, NS_WP, "anchor");
  if (!frame) frame = first_descendant(element, NS_WP, "inline");
  if (!frame) return std::nullopt;
  xmlNode* extent = child(frame, NS_WP, "extent");
  if (!extent) return std::nullopt;
  double width = number_attr(extent, "cx", 0) / EMU_PER_POINT;
  double height = number_attr(extent, "cy", 0) / EMU_PER_POINT;
  if (!(width > 0) || !(height > 0)) return std::nullopt;

  // Child coordinate space of the group; without one every shape fills the canvas.
  bool grouped = false;
  double ch_x = 0, ch_y = 0, ch_w = 0, ch_h = 0;
  // The group's chOff/chExt define the child coordinate space. For example, chOff x 0, chExt cx
  // 1000 and a 200-point width map a shape with off x 250 and ext cx 500 to x0 = 50 and x1 = 150
  // points. A zero child extent leaves grouped false, which avoids a division by zero.
  if (xmlNode* group = first_descendant(element, NS_WPG, "wgp")) {
    xmlNode* xfrm = child(child(group, NS_WPG, "grpSpPr"), NS_A, "xfrm");
    xmlNode* ch_off = child(xfrm, NS_A, "chOff");
    xmlNode* ch_ext = child(xfrm, NS_A, "chExt");
    if (ch_off && ch_ext) {
      ch_x = number_attr(ch_off, "x", 0);
      ch_y = number_attr(ch_off, "y", 0);
      ch_w = number_attr(ch_ext, "cx", 0);
      ch_h = number_attr(ch_ext, "cy", 0);
      grouped = ch_w > 0 && ch_h > 0;
    }
  }

  std::vector<xmlNode*> shapes = all_descendants(element, NS_WPS, "wsp");
  if (shapes.empty()) return std::nullopt;
  ordered_json items = ordered_json::array();
  for (xmlNode* shape : shapes) {
    xmlNode* sp_pr = child(shape, NS_WPS, "spPr");
    if (!sp_pr) continue;
    xmlNode* xfrm = child(sp_pr, NS_A, "xfrm");
    xmlNode* off = child(xfrm, NS_A, "off");
    xmlNode* ext = child(xfrm, NS_A, "ext");
    // Every shape still needs an xfrm with off and ext, even when ungrouped. In that case their
    // values are ignored and the shape covers the whole drawing.
    if (!off || !ext) continue;
    double x0 = 0, y0 = 0, x1 = width, y1 = height;
    if (grouped) {
      x0 = (number_attr(off, "x", 0) - ch_x) / ch_w * width;
      y0 = (number_attr(off, "y", 0) - ch_y) / ch_h * height;
      x1 = x0 + number_attr(ext, "cx", 0) / ch_w * width;
      y1 = y0 + number_attr(ext, "cy", 0) / ch_h * height;
    }

    Kind kind = preset_kind(attr(child(sp_pr, NS_A, "prstGeom"), "prst").value_or(""));
    // Without a:ln, the outline is black at 0.75 points. An a:ln with no recognisable colour also
    // gives black. An a:noFill child removes the outline, but the width and dash are still
    // recorded.
    std::optional<std::string> outline = "#000000";
    double line_width = DEFAULT_LINE_WIDTH;
    std::optional<std::string> dash;
    if (xmlNode* ln = child(sp_pr, NS_A, "ln")) {
      outline = drawingml_colour(ln).value_or("#000000");
      line_width = number_attr(ln, "w", 9525) / EMU_PER_POINT;
      if (child(ln, NS_A, "noFill")) outline.reset();
      // Any preset other than "solid" is kept by name. The renderer only looks for "sm" in it to
      // choose the segment length.
      if (auto val = attr(child(ln, NS_A, "prstDash"), "val"); val && !val->empty() && *val != "solid")
        dash = *val;
    }
    std::optional<std::string> fill;
    // Only an a:solidFill directly under spPr gives a fill. Gradient, pattern and picture fills
    // leave the box unfilled.
    if (xmlNode* solid = child(sp_pr, NS_A, "solidFill")) fill = drawingml_colour(solid);

    if (kind == Kind::line) {
      double ax = x0, ay = y0, bx = x1, by = y1;
      // A line runs between opposite corners of its box. flipH swaps the x ends, so the line goes
      // from top-right to bottom-left instead of top-left to bottom-right.
      if (flag_on(attr(xfrm, "flipH"))) std::swap(ax, bx);
      if (flag_on(attr(xfrm, "flipV"))) std::swap(ay, by);
      items.push_back(line_item(ax, ay, bx, by, outline.value_or("#000000"), line_width, dash));
    } else {
      items.push_back(box_item(kind == Kind::ellipse ? "ellipse" : "rect", x0, y0, x1 - x0, y1 - y0,
                               outline, line_width, fill, dash));
    }
    // The shape's text is laid out in the same box as the shape, so the renderer centres it there.
    ShapeText text = shape_text(shape);
    if (!text.lines.empty()) items.push_back(text_item(x0, y0, x1 - x0, y1 - y0, text));
  }
  if (items.empty()) return std::nullopt;
  return drawing(width, height, std::move(items));
}

// ---- VML ----

// `style` entries with lowercased keys.
std::vector<std::pair<std::string, std::string>> style_entries(const xmlNode* node) {
  std::vector<std::pair<std::string, std::string>> out;
  std::string style = attr(node, "style").value_or("");
  std::size_t start = 0;
  // Using <= lets the part after the last ';' be read too. An empty tail or an entry without ':'
  // adds nothing. Keys are lowercased, but values keep their case.
  while (start <= style.size()) {
    std::size_t end = style.find(';', start);
    if (end == std::string::npos) end = style.size();
    std::string_view entry(style.data() + start, end - start);
    if (auto colon = entry.find(':'); colon != std::string_view::npos)
      out.emplace_back(to_lower(trim(entry.substr(0, colon))), trim(entry.substr(colon + 1)));
    start = end + 1;
  }
  return out;
}

// The first entry with the key wins. Only a "pt" suffix is stripped (case-insensitively), so "2in"
// or "50%" fails to parse and gives nothing.
std::optional<double> style_length(const std::vector<std::pair<std::string, std::string>>& style,
                                   const char* key) {
  for (const auto& [k, v] : style)
    if (k == key) {
      std::string value = v;
      if (value.size() >= 2 && to_lower(value.substr(value.size() - 2)) == "pt") value.resize(value.size() - 2);
      return number(value);
    }
  return std::nullopt;
}

// Two numbers from "a,b" or "a b".
std::optional<std::pair<double, double>> number_pair(std::string text) {
  for (char& c : text)
    if (c == ',') c = ' ';
  const char* p = text.c_str();
  char* end = nullptr;
  double a = std::strtod(p, &end);
  if (end == p) return std::nullopt;
  p = end;
  double b = std::strtod(p, &end);
  if (end == p || !std::isfinite(a) || !std::isfinite(b)) return std::nullopt;
  if (!blank(end)) return std::nullopt;
  return std::make_pair(a, b);
}

// A VML colour: a known name, or "#" with 3 or 6 hex digits as written; anything else nothing.
std::optional<std::string> vml_colour(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::string v = trim(*value);
  std::string lower = to_lower(v);
  static const std::pair<const char*, const char*> names[] = {
      {"windowtext", "#000000"}, {"black", "#000000"},  {"auto", "#000000"}, {"white", "#FFFFFF"},
      {"red", "#FF0000"},        {"blue", "#0000FF"},   {"green", "#008000"}, {"yellow", "#FFFF00"},
      {"gray", "#808080"},       {"grey", "#808080"},   {"silver", "#C0C0C0"}, {"navy", "#000080"}};
  for (const auto& [name, hex] : names)
    if (lower == name) return std::string(hex);
  if (v.size() == 4 || v.size() == 7) {
    if (v[0] != '#') return std::nullopt;
    for (std::size_t i = 1; i < v.size(); ++i)
      if (!std::isxdigit(static_cast<unsigned char>(v[i]))) return std::nullopt;
    return v;
  }
  return std::nullopt;
}

// A bare number is taken as points and a "pt" suffix is stripped. Any other unit, or an unparsable
// value, falls back to 0.75.
double vml_weight(const xmlNode* node) {
  auto text = attr(node, "strokeweight");
  if (!text) return DEFAULT_LINE_WIDTH;
  std::string v = trim(*text);
  if (v.size() >= 2 && to_lower(v.substr(v.size() - 2)) == "pt") v.resize(v.size() - 2);
  return number(v).value_or(DEFAULT_LINE_WIDTH);
}

bool vml_false(const std::optional<std::string>& value) {
  return value && (to_lower(trim(*value)) == "f" || to_lower(trim(*value)) == "false");
}

// The group's style width and height give the drawing size in points. coordorigin defaults to 0,0.
// A missing coordsize falls back to "0,0", which the > 0 check rejects, so a group without
// coordsize gives nothing.
std::optional<ordered_json> parse_vml(xmlNode* element) {
  xmlNode* group = first_descendant(element, NS_V, "group");
  if (!group) return std::nullopt;
  auto style = style_entries(group);
  double width = style_length(style, "width").value_or(0);
  double height = style_length(style, "height").value_or(0);
  auto origin = number_pair(attr(group, "coordorigin").value_or("0,0"));
  auto size = number_pair(attr(group, "coordsize").value_or("0,0"));
  if (!origin || !size) return std::nullopt;
  if (!(width > 0) || !(height > 0) || !(size->first > 0) || !(size->second > 0)) return std::nullopt;

  // Positions subtract the origin before scaling; lengths are only scaled. For example, with
  // coordorigin 0,0, coordsize 1000,1000 and a 200-point width, left 250 maps to 50 points and
  // width 500 to 100 points.
  auto map_x = [&](double x) { return (x - origin->first) / size->first * width; };
  auto map_y = [&](double y) { return (y - origin->second) / size->second * height; };
  auto length_x = [&](double l) { return l / size->first * width; };
  auto length_y = [&](double l) { return l / size->second * height; };

  ordered_json items = ordered_json::array();
  for_each_descendant(group, [&](xmlNode* node) {
    if (!in_namespace(node, NS_V)) return true;
    std::string name = reinterpret_cast<const char*>(node->name);
    if (name == "line") {
      auto end_point = [&](const char* which) {
        // The first part is x and the last y, whatever lies between.
        std::string text = attr(node, which).value_or("0,0");
        // When there is no comma, first and last are both the whole text, so from="5" gives the
        // point (5, 5). A missing attribute gives the point (0, 0).
        std::string first = text.substr(0, text.find(','));
        std::string last = text.substr(text.rfind(',') == std::string::npos ? 0 : text.rfind(',') + 1);
        return std::make_pair(leading_number(first).value_or(0), leading_number(last).value_or(0));
      };
      auto [fx, fy] = end_point("from");
      auto [tx, ty] = end_point("to");
      std::string colour = vml_colour(attr(node, "strokecolor")).value_or("#000000");
      items.push_back(line_item(map_x(fx), map_y(fy), map_x(tx), map_y(ty), colour, vml_weight(node), std::nullopt));
      return true;
    }
    // v:shape is drawn as its bounding rectangle. Other VML elements are not drawn, but the walk
    // still enters them, so shapes nested inside are found.
    if (name != "rect" && name != "oval" && name != "roundrect" && name != "shape") return true;
    auto shape_style = style_entries(node);
    double left = style_length(shape_style, "left").value_or(0);
    double top = style_length(shape_style, "top").value_or(0);
    double w = style_length(shape_style, "width").value_or(0);
    double h = style_length(shape_style, "height").value_or(0);
    if (!(w > 0) || !(h > 0)) return true;
    double x = map_x(left), y = map_y(top), bw = length_x(w), bh = length_y(h);
    std::optional<std::string> outline;
    // An outline is drawn unless stroked is "f" or "false". A missing or unrecognised strokecolor
    // gives black. A fill needs a recognisable fillcolor; without one the shape is unfilled even
    // when filled is not false.
    if (!vml_false(attr(node, "stroked"))) outline = vml_colour(attr(node, "strokecolor").value_or("black")).value_or("#000000");
    std::optional<std::string> fill;
    if (!vml_false(attr(node, "filled"))) fill = vml_colour(attr(node, "fillcolor"));
    items.push_back(box_item(name == "oval" ? "ellipse" : "rect", x, y, bw, bh, outline, vml_weight(node), fill, std::nullopt));
    ShapeText text = shape_text(node);
    if (!text.lines.empty()) items.push_back(text_item(x, y, bw, bh, text));
    return true;
  });
  if (items.empty()) return std::nullopt;
  return drawing(width, height, std::move(items));
}

}  // namespace

// The DrawingML reading wins whenever it has ink, and the VML reading is tried only otherwise. Any
// exception from either reading is logged at debug level and turns into nothing.
std::optional<nlohmann::ordered_json> parse(xmlNode* element) {
  try {
    if (!element) return std::nullopt;
    // An invisible DrawingML reading leaves room for the VML fallback of the same drawing.
    std::optional<ordered_json> found = parse_drawingml(element);
    if (found && visible((*found)["items"])) return found;
    found = parse_vml(element);
    if (found && visible((*found)["items"])) return found;
    return std::nullopt;
  } catch (const std::exception& e) {
    log::get("mwk.doc")->debug("形状清单解析失败，这张图跳过 ({})", e.what());
    return std::nullopt;
  }
}

namespace {

using namespace render_detail;

// The Song face the description's text boxes use on Windows (simsun.ttc, then simhei.ttf and
// msyh.ttc) is Noto Serif CJK SC here; Pango falls back by itself for characters it lacks.
constexpr const char* TEXT_FAMILY = "Noto Serif CJK SC, Noto Sans CJK SC, DejaVu Serif";
// This is the smallest font size in canvas pixels after scaling, so tiny or zero w:sz values still
// produce readable glyphs.
constexpr double MIN_TEXT_PIXELS = 6.0;
// Coordinates far outside the canvas only cost time; cairo's fixed-point range ends near 2^23.
constexpr double COORDINATE_LIMIT = 1.0e6;

// Both ends of every coordinate are clamped after scaling. A shape far off the canvas is therefore
// flattened onto the limit rather than dropped.
double clamp_coordinate(double v) { return std::clamp(v, -COORDINATE_LIMIT, COORDINATE_LIMIT); }

// A missing key, a non-number or a non-finite value reads as 0, so a damaged item is drawn
// degenerate rather than throwing.
double member(const nlohmann::json& item, const char* key) {
  auto it = item.find(key);
  if (it == item.end() || !it->is_number()) return 0.0;
  double v = it->get<double>();
  return std::isfinite(v) ? v : 0.0;
}

std::optional<Rgb> colour_member(const nlohmann::json& item, const char* key) {
  auto it = item.find(key);
  if (it == item.end() || !it->is_string()) return std::nullopt;
  return parse_hex_colour(it->get_ref<const std::string&>());
}

void set_colour(cairo_t* cairo, const Rgb& c) { cairo_set_source_rgb(cairo, c.r, c.g, c.b); }

// Lines of zero length are skipped. The width in points is capped at 1000 before scaling, rounded
// to whole pixels and kept at least 1: 0.75 points at scale 4 gives 3 pixels. When there is no
// usable colour, a default-constructed Rgb is used.
void draw_line(cairo_t* cairo, const nlohmann::json& item, double scale) {
  double x1 = clamp_coordinate(member(item, "x1") * scale), y1 = clamp_coordinate(member(item, "y1") * scale);
  double x2 = clamp_coordinate(member(item, "x2") * scale), y2 = clamp_coordinate(member(item, "y2") * scale);
  if (x1 == x2 && y1 == y2) return;
  double width = std::max(1.0, std::nearbyint(std::min(member(item, "w"), 1000.0) * scale));
  set_colour(cairo, colour_member(item, "c").value_or(Rgb{}));
  cairo_set_line_width(cairo, width);
  cairo_set_line_cap(cairo, CAIRO_LINE_CAP_BUTT);
  auto dash = item.find("dash");
  if (dash != item.end() && dash->is_string()) {
    // Short dash names ("sysDash"... "smDash") give 3-point segments, the others 6.
    bool small = to_lower(dash->get_ref<const std::string&>()).find("sm") != std::string::npos;
    // At scale 4, a plain dash is 24 pixels on and 14.4 off, and an "sm" dash is 12 on and 7.2
    // off.
    double segment = (small ? 3.0 : 6.0) * scale;
    double pattern[2] = {segment, segment * 0.6};
    cairo_set_dash(cairo, pattern, 2, 0);
  } else {
    cairo_set_dash(cairo, nullptr, 0, 0);
  }
  cairo_move_to(cairo, x1, y1);
  cairo_line_to(cairo, x2, y2);
  cairo_stroke(cairo);
  // The dash is cleared after stroking because draw_box never sets one. Without this, a later box
  // outline would inherit the line's dashes.
  cairo_set_dash(cairo, nullptr, 0, 0);
}

void draw_box(cairo_t* cairo, const nlohmann::json& item, double scale, bool ellipse) {
  double x0 = clamp_coordinate(member(item, "x") * scale), y0 = clamp_coordinate(member(item, "y") * scale);
  // A width or height below 0.2 points, including a negative one, is raised to 0.2 so that
  // hairline boxes still show. The check after it also rejects NaN.
  double x1 = clamp_coordinate((member(item, "x") + std::max(member(item, "w"), 0.2)) * scale);
  double y1 = clamp_coordinate((member(item, "y") + std::max(member(item, "h"), 0.2)) * scale);
  if (!(x1 - x0 > 1e-6) || !(y1 - y0 > 1e-6)) return;
  // cairo_fill and cairo_stroke consume the current path, so the path is rebuilt before each. The
  // ellipse is a unit circle under a temporary scale that is restored before stroking, so the
  // outline width stays even around the curve.
  auto path = [&] {
    cairo_new_path(cairo);
    if (ellipse) {
      cairo_save(cairo);
      cairo_translate(cairo, (x0 + x1) / 2, (y0 + y1) / 2);
      cairo_scale(cairo, (x1 - x0) / 2, (y1 - y0) / 2);
      cairo_arc(cairo, 0, 0, 1, 0, 2 * M_PI);
      cairo_restore(cairo);
    } else {
      cairo_rectangle(cairo, x0, y0, x1 - x0, y1 - y0);
    }
  };
  // The fill is painted before the outline, so the outline lies on top. A box's dash is never
  // applied; boxes are always outlined solid.
  if (auto fill = colour_member(item, "fill")) {
    path();
    set_colour(cairo, *fill);
    cairo_fill(cairo);
  }
  if (auto outline = colour_member(item, "c")) {
    path();
    set_colour(cairo, *outline);
    cairo_set_line_width(cairo, std::max(1.0, std::nearbyint(std::min(member(item, "lw"), 1000.0) * scale)));
    cairo_stroke(cairo);
  }
}

void draw_text(cairo_t* cairo, const nlohmann::json& item, double scale, int canvas_side) {
  auto s = item.find("s");
  if (s == item.end() || !s->is_string() || blank(s->get_ref<const std::string&>())) return;
  // The size in points is scaled to pixels and clamped between 6 and the canvas's longer side,
  // which keeps huge w:sz values from asking for giant glyphs.
  double pixels = cacheable_font_size(
      std::clamp(member(item, "sz") * scale, MIN_TEXT_PIXELS, std::max(MIN_TEXT_PIXELS, double(canvas_side))));
  auto b = item.find("b");
  bool bold = b != item.end() && b->is_boolean() && b->get<bool>();
  Layout layout = make_layout(cairo);
  FontDescription font(pango_font_description_from_string(TEXT_FAMILY));
  pango_font_description_set_absolute_size(font.get(), pixels * PANGO_SCALE);
  pango_font_description_set_weight(font.get(), bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
  pango_layout_set_font_description(layout.get(), font.get());
  pango_layout_set_alignment(layout.get(), PANGO_ALIGN_CENTER);
  // The text passes through valid_utf8 before reaching Pango, which expects valid UTF-8.
  std::string text = valid_utf8(s->get_ref<const std::string&>());
  pango_layout_set_text(layout.get(), text.data(), static_cast<int>(text.size()));
  PangoRectangle logical;
  pango_layout_get_extents(layout.get(), nullptr, &logical);
  double text_w = logical.width / double(PANGO_SCALE), text_h = logical.height / double(PANGO_SCALE);
  double box_x = member(item, "x") * scale, box_y = member(item, "y") * scale;
  double box_w = member(item, "w") * scale, box_h = member(item, "h") * scale;
  // The text is centred in its box on both axes using the logical extents; the logical x and y
  // offsets are subtracted so the ink lands centred. It is always black and is not clipped to the
  // box.
  double left = clamp_coordinate(box_x + (box_w - text_w) / 2 - logical.x / double(PANGO_SCALE));
  double top = clamp_coordinate(box_y + (box_h - text_h) / 2 - logical.y / double(PANGO_SCALE));
  cairo_set_source_rgb(cairo, 0, 0, 0);
  cairo_move_to(cairo, left, top);
  pango_cairo_show_layout(cairo, layout.get());
}

// Premultiplied BGRA to straight alpha; fully transparent pixels become transparent white.
void unpremultiply(cv::Mat& image) {
  for (int y = 0; y < image.rows; ++y) {
    auto* px = image.ptr<cv::Vec4b>(y);
    for (int x = 0; x < image.cols; ++x) {
      int a = px[x][3];
      if (a == 0) {
        px[x] = cv::Vec4b(255, 255, 255, 0);
      } else if (a < 255) {
        // Each channel is divided by alpha with rounding: a stored 64 at alpha 128 gives (64*255 +
        // 64) / 128 = 128. The min keeps a channel stored above its alpha within 255.
        for (int c = 0; c < 3; ++c) px[x][c] = static_cast<uchar>(std::min(255, (px[x][c] * 255 + a / 2) / a));
      }
    }
  }
}

// Lengths are floored, never less than 1 (NaN also gives 1), and capped at 1e9 so the conversion
// to int stays in range.
int pixels_for(double length, double scale) {
  double v = std::floor(length * scale);
  if (!(v >= 1)) return 1;
  return static_cast<int>(std::min(v, 1.0e9));
}

}  // namespace

cv::Mat render(const nlohmann::json& description, double scale) {
  if (!description.is_object() || !description.contains("items") || !description["items"].is_array())
    throw std::invalid_argument("not a drawing description");
  double w = member(description, "w"), h = member(description, "h");
  // A non-positive or non-finite scale falls back to 4. Width and height read through member, so a
  // missing size gives a 1 x 1 canvas.
  if (!(scale > 0) || !std::isfinite(scale)) scale = 4.0;
  int canvas_w = pixels_for(w, scale), canvas_h = pixels_for(h, scale);
  // When either side would exceed the limit, the scale is recomputed so that the longer side fits.
  // For example, 5000 points at scale 4 asks for 20000 pixels, so the scale becomes
  // MAX_CANVAS_SIDE / 5000. Sizes below 1 point count as 1 in the division.
  if (canvas_w > MAX_CANVAS_SIDE || canvas_h > MAX_CANVAS_SIDE) {
    scale = std::min(MAX_CANVAS_SIDE / std::max(w, 1.0), MAX_CANVAS_SIDE / std::max(h, 1.0));
    canvas_w = std::min(pixels_for(w, scale), MAX_CANVAS_SIDE);
    canvas_h = std::min(pixels_for(h, scale), MAX_CANVAS_SIDE);
  }
  Surface surface = make_surface(CAIRO_FORMAT_ARGB32, canvas_w, canvas_h);
  Context cairo = make_context(surface.get());
  int canvas_side = std::max(canvas_w, canvas_h);
  // Items are painted in list order, so later items cover earlier ones. Non-objects, items without
  // a string t and unknown kinds are skipped.
  for (const auto& item : description["items"]) {
    if (!item.is_object()) continue;
    auto t = item.find("t");
    if (t == item.end() || !t->is_string()) continue;
    const std::string& kind = t->get_ref<const std::string&>();
    if (kind == "line") draw_line(cairo.get(), item, scale);
    else if (kind == "rect") draw_box(cairo.get(), item, scale, false);
    else if (kind == "ellipse") draw_box(cairo.get(), item, scale, true);
    else if (kind == "text") draw_text(cairo.get(), item, scale, canvas_side);
  }
  // A cairo context keeps the first error it meets and ignores drawing afterwards, so one check
  // after all items catches a failure from any of them.
  if (cairo_status(cairo.get()) != CAIRO_STATUS_SUCCESS)
    throw std::runtime_error(std::string("cairo: ") + cairo_status_to_string(cairo_status(cairo.get())));
  cv::Mat image = view_of(surface.get());

  // Delivered at 2 pixels per point; the supersampled drawing reduced gives smooth edges. A
  // drawing wider than the canvas limit is delivered within it too.
  double out_w = std::max(1.0, std::round(std::max(w, 0.0) * OUTPUT_PIXELS_PER_POINT));
  double out_h = std::max(1.0, std::round(std::max(h, 0.0) * OUTPUT_PIXELS_PER_POINT));
  if (out_w > MAX_CANVAS_SIDE || out_h > MAX_CANVAS_SIDE) {
    double shrink = MAX_CANVAS_SIDE / std::max(out_w, out_h);
    out_w = std::max(1.0, std::round(out_w * shrink));
    out_h = std::max(1.0, std::round(out_h * shrink));
  }
  cv::Size size(static_cast<int>(out_w), static_cast<int>(out_h));
  if (image.size() == size) {
    // clone gives the returned image its own pixels when no resize is needed, the same as the
    // resized branch.
    image = image.clone();
  } else {
    cv::Mat resized;
    // Area averaging: OpenCV's Lanczos kernel keeps its width when shrinking, so it would alias
    // thin lines and cost far more; averaging the supersampled pixels is the proper reduction.
    cv::resize(image, resized, size, 0, 0, cv::INTER_AREA);
    image = resized;
  }
  // cairo's ARGB32 canvas holds premultiplied colour. The delivered BGRA image needs straight
  // alpha, so the conversion runs last, after the averaging that must work on premultiplied
  // values.
  unpremultiply(image);
  return image;
}

// Malformed JSON throws from nlohmann::json::parse, and a description without an items array
// throws from render. Neither is caught here.
std::string render_png(std::string_view description_json) {
  nlohmann::json description = nlohmann::json::parse(description_json);
  return render_detail::encode_png(render(description));
}

}  // namespace mwk::docview::vector_shape
