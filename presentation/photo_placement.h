// Where several formulas go on a slide: one after another in the free space the slide leaves
// (never over each other, nor over what the slide already holds), or in the arrangement they had
// on the photographed page, with a font size matching their size there. Pure arithmetic in
// points; no office calls.
//
// Callers may rely on:
//  - Rectangles closer than GAP clash; exactly GAP apart they do not.
//  - `stack` always returns one corner per size; a formula without a free spot goes near the
//    bottom-right corner (it may overlap) and sets `crowded`.
//  - `from_photo` returns the corners in the order of the boxes; every corner keeps its formula
//    on the slide unless it was pushed down below a formula placed before it.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace mwk::presentation {

inline constexpr double MARGIN = 0.05;
inline constexpr double GAP = 8.0;
inline constexpr double STEP = 6.0;
inline constexpr double FULL_COVER = 0.8;
inline constexpr double CROWDED_OFFSET = 18.0;
inline constexpr int CROWDED_CYCLE = 6;
inline constexpr double PHOTO_MIN_FONT = 14.0;
inline constexpr double PHOTO_MAX_FONT = 54.0;
inline constexpr int PUSH_DOWN_LIMIT = 200;
inline constexpr double DEFAULT_BASE_SIZE = 28.0;
inline constexpr int PLACEHOLDER_SHAPE_TYPE = 14;

struct Rect {
  double left = 0, top = 0, width = 0, height = 0;
};
struct Corner {
  double left = 0, top = 0;
};
struct Size {
  double width = 0, height = 0;
};
// x0, y0, x1, y1 as fractions of the photo's width and height.
using PhotoBoxFraction = std::array<double, 4>;

// A shape already on the slide, as read before anything is pasted.
struct SlideShape {
  Rect box;
  std::string text;
  bool placeholder = false;
};

bool clashes(const Rect& a, const Rect& b);

// The shapes that count as occupied: all but full-slide backgrounds and empty placeholders.
std::vector<Rect> obstacles(const std::vector<SlideShape>& shapes, double slide_w, double slide_h);

// The first top-left corner, scanning rows from the top margin down and each row from the left
// margin right in STEP points, where a w × h rectangle inside the margins clashes with nothing.
std::optional<Corner> free_spot(double w, double h, double slide_w, double slide_h, const std::vector<Rect>& occupied);

struct Stacked {
  std::vector<Corner> corners;
  bool crowded = false;
};
Stacked stack(const std::vector<Size>& sizes, double slide_w, double slide_h, std::vector<Rect> occupied);

std::vector<Corner> from_photo(const std::vector<PhotoBoxFraction>& boxes, double photo_aspect,
                               const std::vector<Size>& sizes, double slide_w, double slide_h);

// The font size that makes the formulas (measured at `base_size`) as tall on the slide as their
// boxes are in the photo layout: the upper median of the ratios, clamped to 14 … 54.
double photo_font_size(const std::vector<PhotoBoxFraction>& boxes, double photo_aspect, const std::vector<Size>& sizes,
                       double base_size, double slide_w, double slide_h);

}  // namespace mwk::presentation
