// Windows metafile pictures (WMF, EMF) of the writer document as pictures the tablet can show.
//
// On this platform a WMF is drawn by the program's own interpreter (wmf_render.h) and cut to its
// ink; an EMF is not drawn. A picture that comes out all white is never returned: the caller
// keeps successes for the life of the process, and a blank equation would show with no error.
// The functions keep no state between calls, apart from remembering that the one-time note about
// undrawable metafiles was logged.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <opencv2/core.hpp>

namespace mwk::docview::metafile {

// True for part names ending .wmf or .emf (any case), or non-empty bytes that start with the
// placeable WMF key or carry " EMF" at offset 40 (with more than 44 bytes).
bool looks_like_metafile(std::string_view part_name, std::string_view bytes);

// The image cut to its ink (grey value 245 or darker) plus `margin` pixels on each side, clamped
// to the image; uncropped when that box would be narrower or lower than 2 pixels. Nothing when
// the image has no ink.
std::optional<cv::Mat> autocrop(const cv::Mat& image, int margin = 6);

// The metafile drawn at `scale` (96 × scale dots per inch), no side above `max_px`, on white and
// cut to its ink: an 8-bit BGR image, or nothing. Up to `tries` attempts (at least one); an
// attempt counts only when it has a pixel darker than 240 in grey.
std::optional<cv::Mat> render(std::string_view bytes, double scale = 3.0, int max_px = 2000, int tries = 4);

// The same picture as PNG bytes, or nothing. The first metafile that cannot be drawn (an EMF, or a
// WMF that gives no picture) is noted once in the log.
std::optional<std::string> render_png(std::string_view bytes, double scale = 3.0, int max_px = 2000,
                                      int tries = 4);

}  // namespace mwk::docview::metafile
