/*
 * Shared rendering helpers: parsing "#RGB"/"#RRGGBB" colours, checked creation of cairo surfaces
 * and contexts held in owning pointers, a Pango layout with fixed font options, a size rounding
 * that bounds the font cache, UTF-8 repair, and turning an image surface into an OpenCV matrix.
 * make_surface, make_context and make_layout chain naturally, each taking the object the previous
 * one returned. view_of shares the surface's memory, while to_mat copies out of it.
 */
#include "docview/render/cairo_canvas.h"

#include <cctype>
#include <cmath>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "foundation/text.h"

namespace mwk::docview::render_detail {

std::optional<Rgb> parse_hex_colour(std::string_view text) {
  std::string_view v = trim_view(text);
  // Only lengths 4 and 7 with a leading '#' pass, so "#RGB" and "#RRGGBB" are the only accepted
  // forms.
  if ((v.size() != 4 && v.size() != 7) || v[0] != '#') return std::nullopt;
  int digits[6] = {};
  for (std::size_t i = 1; i < v.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(v[i]);
    if (!std::isxdigit(c)) return std::nullopt;
    // Digits are stored in order as their hex values, e.g. 'C' becomes 'c' - 'a' + 10 = 12.
    digits[i - 1] = std::isdigit(c) ? c - '0' : std::tolower(c) - 'a' + 10;
  }
  // Multiplying by 17 repeats a short digit: "#f80" gives 15·17 = 255 → 1.0, 8·17 = 136 → 0.533,
  // and 0.
  if (v.size() == 4) return Rgb{digits[0] * 17 / 255.0, digits[1] * 17 / 255.0, digits[2] * 17 / 255.0};
  // "#FF8000" gives 255/255 = 1.0, 128/255 ≈ 0.502 and 0.
  return Rgb{(digits[0] * 16 + digits[1]) / 255.0, (digits[2] * 16 + digits[3]) / 255.0,
             (digits[4] * 16 + digits[5]) / 255.0};
}

Surface make_surface(cairo_format_t format, int width, int height) {
  Surface surface(cairo_image_surface_create(format, width, height));
  // Cairo hands back an error surface rather than null when creation fails, so the status is the
  // only sign; the owning pointer still destroys it during the throw.
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS)
    throw std::runtime_error(std::string("cairo surface: ") + cairo_status_to_string(cairo_surface_status(surface.get())));
  return surface;
}

Context make_context(cairo_surface_t* surface) {
  Context cairo(cairo_create(surface));
  if (cairo_status(cairo.get()) != CAIRO_STATUS_SUCCESS)
    throw std::runtime_error(std::string("cairo context: ") + cairo_status_to_string(cairo_status(cairo.get())));
  return cairo;
}

Layout make_layout(cairo_t* cairo) {
  Layout layout(pango_cairo_create_layout(cairo));
  cairo_font_options_t* options = cairo_font_options_create();
  cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
  cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
  cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
  PangoContext* context = pango_layout_get_context(layout.get());
  pango_cairo_context_set_font_options(context, options);
  cairo_font_options_destroy(options);
  // The layout has to be told its context changed, or it keeps measurements made before the new
  // font options.
  pango_layout_context_changed(layout.get());
  return layout;
}

double cacheable_font_size(double pixels) {
  constexpr double exact_up_to = 100.0;
  // Written as a negated comparison so that NaN and negative sizes also pass through unchanged.
  if (!(pixels > exact_up_to)) return pixels;
  const double step = std::log(1.02);
  // Rounds to a whole number of 2 % steps in log space: 250 px gives ln 2.5 / ln 1.02 ≈ 46.27 → 46
  // steps, and 100 · 1.02^46 ≈ 248.7 → 249.
  return std::round(exact_up_to * std::exp(std::round(std::log(pixels / exact_up_to) / step) * step));
}

std::string valid_utf8(std::string_view text) {
  if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return std::string(text);
  gchar* fixed = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  // A null result from glib becomes an empty string.
  std::string out = fixed ? fixed : "";
  g_free(fixed);
  return out;
}

cv::Mat view_of(cairo_surface_t* surface) {
  // Pending drawing must reach the pixel buffer before it is read.
  cairo_surface_flush(surface);
  int width = cairo_image_surface_get_width(surface);
  int height = cairo_image_surface_get_height(surface);
  int stride = cairo_image_surface_get_stride(surface);
  // Cairo keeps each pixel as a native-endian 32-bit word: B, G, R, A/X bytes on little-endian.
  static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "pixel byte order assumes little-endian");
  // The matrix wraps cairo's buffer with cairo's stride, so padded rows are stepped over and
  // nothing is copied.
  return cv::Mat(height, width, CV_8UC4, cairo_image_surface_get_data(surface), static_cast<std::size_t>(stride));
}

cv::Mat to_mat(cairo_surface_t* surface) {
  cv::Mat wrapped = view_of(surface);
  cv::Mat out;
  // RGB24 keeps an unused fourth byte, which is dropped here to give three channels; other formats
  // are copied whole.
  if (cairo_image_surface_get_format(surface) == CAIRO_FORMAT_RGB24)
    cv::cvtColor(wrapped, out, cv::COLOR_BGRA2BGR);
  else
    out = wrapped.clone();
  return out;
}

}  // namespace mwk::docview::render_detail
