// Drawings built from the word processor's shapes (boxes, lines, ellipses and text-box labels, as
// in circuit diagrams and axes of exam papers) carry no bitmap. `parse` reads them from a
// DrawingML group (`wpg:wgp` in a `w:drawing`) or a VML group (`v:group` in a `w:pict`) into a
// small description; `render` draws a description into a picture.
//
// The description is JSON with its members in a fixed order (its serialisation names the picture,
// so the same drawing always gives the same bytes). All lengths are points, origin top left:
//   drawing: {"w", "h", "items": [...]}            items are drawn in order
//   line:    {"t": "line", "x1", "y1", "x2", "y2", "c": "#RRGGBB", "w": width, "dash": name|null}
//   rect, ellipse: {"t": "rect"|"ellipse", "x", "y", "w", "h", "c": outline|null, "lw": width,
//                   "fill": colour|null, "dash": name|null}
//   text:    {"t": "text", "x", "y", "w", "h", "s": lines joined by "\n", "sz": points, "b": bold}
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <libxml/tree.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

namespace mwk::docview::vector_shape {

// Pixels per point of the delivered picture.
inline constexpr double OUTPUT_PIXELS_PER_POINT = 2.0;
// Largest side of the supersampled canvas, and of the delivered picture.
inline constexpr int MAX_CANVAS_SIDE = 6000;

// The description of the shapes in a `w:drawing`, `w:pict`, `w:object` or `mc:AlternateContent`
// element, or nothing when it holds no visible drawing (no text, no line, nothing outlined or
// filled) or cannot be read. Never throws; callers use it only for elements without a bitmap.
std::optional<nlohmann::ordered_json> parse(xmlNode* element);

// The description drawn at `scale` pixels per point and reduced to 2 pixels per point, on a
// transparent canvas: an 8-bit BGRA image (straight alpha). Throws std::invalid_argument for a
// description that is not a drawing.
cv::Mat render(const nlohmann::json& description, double scale = 4.0);

// The description (UTF-8 JSON) rendered and encoded as PNG. Throws on JSON that is not a drawing.
std::string render_png(std::string_view description_json);

}  // namespace mwk::docview::vector_shape
