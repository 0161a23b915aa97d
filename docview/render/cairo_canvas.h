// What the shape and metafile renderers share: owned cairo and Pango objects, colours written as
// "#RGB" or "#RRGGBB", and the step from a cairo surface to an OpenCV image.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <cairo.h>
#include <opencv2/core.hpp>
#include <pango/pangocairo.h>

namespace mwk::docview::render_detail {

struct SurfaceDeleter {
  void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct ContextDeleter {
  void operator()(cairo_t* c) const { cairo_destroy(c); }
};
struct GObjectDeleter {
  void operator()(void* o) const { g_object_unref(o); }
};
struct FontDescriptionDeleter {
  void operator()(PangoFontDescription* d) const { pango_font_description_free(d); }
};
using Surface = std::unique_ptr<cairo_surface_t, SurfaceDeleter>;
using Context = std::unique_ptr<cairo_t, ContextDeleter>;
using Layout = std::unique_ptr<PangoLayout, GObjectDeleter>;
using FontDescription = std::unique_ptr<PangoFontDescription, FontDescriptionDeleter>;

struct Rgb {
  double r = 0, g = 0, b = 0;  // 0..1
};

// "#RRGGBB" or "#RGB" (case-insensitive, surrounding blanks allowed); nothing for anything else.
std::optional<Rgb> parse_hex_colour(std::string_view text);

// A surface of the given format and size, checked: throws std::runtime_error when cairo could not
// make it (out of memory, size beyond cairo's limits).
Surface make_surface(cairo_format_t format, int width, int height);
Context make_context(cairo_surface_t* surface);

// A Pango layout on the context, with grey anti-aliasing and unhinted metrics so that measured
// widths scale with the font size.
Layout make_layout(cairo_t* cairo);

// A font pixel size as drawn: exact up to 100 pixels, above that the nearest step of 2 %. The
// font libraries keep every size they have loaded for the life of the process, and a crafted
// metafile could otherwise ask for thousands of large sizes.
double cacheable_font_size(double pixels);

// The text made valid UTF-8 (invalid bytes become U+FFFD), as Pango draws nothing otherwise.
std::string valid_utf8(std::string_view text);

// A copy of an image surface as an 8-bit OpenCV image: ARGB32 (premultiplied) gives BGRA with
// premultiplied samples, RGB24 gives BGR.
cv::Mat to_mat(cairo_surface_t* surface);
// The surface's pixels seen as BGRA (or BGRX) without a copy; valid while the surface lives.
cv::Mat view_of(cairo_surface_t* surface);

}  // namespace mwk::docview::render_detail
