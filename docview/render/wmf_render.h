// Windows Metafile (WMF) pictures drawn without the Windows graphics device interface.
//
// Equations in exam papers are often equation-editor objects whose preview picture is a WMF. This
// interpreter covers the records those editors write: window origin and extent, pens, brushes,
// fonts, text (with per-character advances), lines, polygons, polylines, poly-polygons,
// rectangles, ellipses, rounded rectangles, and saving and restoring the drawing state. Bitmaps,
// regions and palettes are not drawn but take their object slot, as object numbers are slots.
//
// Input is untrusted: every size and count is checked before it is read, a malformed record is
// skipped, the canvas is at most 4000 pixels a side before the `max_px` shrink, and the drawing
// work per picture is bounded, so no input crashes, hangs or allocates without limit.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <opencv2/core.hpp>

namespace mwk::docview::wmf_render {

// Canvas side limits before the shrink to `max_px`.
inline constexpr int MIN_CANVAS_SIDE = 2;
inline constexpr int MAX_CANVAS_SIDE = 4000;

// The picture drawn at 96 × `scale` dots per inch on white, its longer side shrunk to `max_px`
// when larger: an 8-bit BGR image. Nothing for an enhanced metafile (EMF), unreadable headers, or
// a drawing with no pixel darker than 240 in grey.
std::optional<cv::Mat> render(std::string_view bytes, double scale = 3.0, int max_px = 2000);

// The same picture as PNG bytes.
std::optional<std::string> render_png(std::string_view bytes, double scale = 3.0);

// True for data of at least 44 bytes carrying " EMF" at offset 40.
bool is_emf(std::string_view bytes);

}  // namespace mwk::docview::wmf_render
