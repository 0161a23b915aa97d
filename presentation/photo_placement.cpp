#include "presentation/photo_placement.h"

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <numeric>

#include "foundation/text.h"

namespace mwk::presentation {
namespace {

constexpr double TOLERANCE = 0.000001;
constexpr double MIN_UNION_SIDE = 0.000001;

// The photo's boxes stretched to true proportions, their union and the scale and offset that
// centre the union in the slide's content area.
struct PhotoFrame {
  double aspect = 1.0;
  double union_x0 = 0, union_y0 = 0;
  double scale = 1.0;
  double offset_x = 0, offset_y = 0;

  double left_of(const PhotoBoxFraction& box) const { return offset_x + (box[0] * aspect - union_x0) * scale; }
  double top_of(const PhotoBoxFraction& box) const { return offset_y + (box[1] - union_y0) * scale; }
};

PhotoFrame frame_of(const std::vector<PhotoBoxFraction>& boxes, double photo_aspect, double slide_w, double slide_h) {
  PhotoFrame frame;
  frame.aspect = photo_aspect;
  double x0 = boxes.front()[0] * photo_aspect, y0 = boxes.front()[1];
  double x1 = boxes.front()[2] * photo_aspect, y1 = boxes.front()[3];
  for (const auto& box : boxes) {
    x0 = std::min(x0, box[0] * photo_aspect);
    y0 = std::min(y0, box[1]);
    x1 = std::max(x1, box[2] * photo_aspect);
    y1 = std::max(y1, box[3]);
  }
  double union_w = std::max(x1 - x0, MIN_UNION_SIDE);
  double union_h = std::max(y1 - y0, MIN_UNION_SIDE);
  double content_w = slide_w * (1 - 2 * MARGIN);
  double content_h = slide_h * (1 - 2 * MARGIN);
  frame.union_x0 = x0;
  frame.union_y0 = y0;
  frame.scale = std::min(content_w / union_w, content_h / union_h);
  frame.offset_x = slide_w * MARGIN + (content_w - union_w * frame.scale) / 2;
  frame.offset_y = slide_h * MARGIN + (content_h - union_h * frame.scale) / 2;
  return frame;
}

// Rounds to the nearest whole number, halves to even.
double round_half_even(double value) {
  const int saved = std::fegetround();
  std::fesetround(FE_TONEAREST);
  double rounded = std::nearbyint(value);
  std::fesetround(saved);
  return rounded;
}

}  // namespace

bool clashes(const Rect& a, const Rect& b) {
  return a.left < b.left + b.width + GAP && b.left < a.left + a.width + GAP && a.top < b.top + b.height + GAP &&
         b.top < a.top + a.height + GAP;
}

std::vector<Rect> obstacles(const std::vector<SlideShape>& shapes, double slide_w, double slide_h) {
  std::vector<Rect> occupied;
  const double background_area = FULL_COVER * slide_w * slide_h;
  for (const auto& shape : shapes) {
    if (shape.box.width * shape.box.height >= background_area) continue;
    // An empty placeholder does not show in the slide show.
    if (shape.placeholder && trim(shape.text).empty()) continue;
    occupied.push_back(shape.box);
  }
  return occupied;
}

std::optional<Corner> free_spot(double w, double h, double slide_w, double slide_h, const std::vector<Rect>& occupied) {
  const double mx = slide_w * MARGIN;
  const double my = slide_h * MARGIN;
  for (int row = 0;; ++row) {
    double y = my + row * STEP;
    if (y + h > slide_h - my + TOLERANCE) break;
    for (int column = 0;;) {
      double x = mx + column * STEP;
      if (x + w > slide_w - mx + TOLERANCE) break;
      Rect candidate{x, y, w, h};
      auto hit = std::find_if(occupied.begin(), occupied.end(), [&](const Rect& r) { return clashes(candidate, r); });
      if (hit == occupied.end()) return Corner{x, y};
      // Every grid position left of the clashing rectangle's right edge plus GAP clashes with it
      // too: go on from the first one that may not (erring towards an earlier one).
      double beyond = std::ceil((hit->left + hit->width + GAP - mx) / STEP - 1e-9);
      if (!(mx + beyond * STEP + w <= slide_w - mx + TOLERANCE)) break;
      column = std::max(column + 1, static_cast<int>(beyond));
    }
  }
  return std::nullopt;
}

Stacked stack(const std::vector<Size>& sizes, double slide_w, double slide_h, std::vector<Rect> occupied) {
  Stacked result;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const auto [w, h] = sizes[i];
    auto spot = free_spot(w, h, slide_w, slide_h, occupied);
    if (!spot) {
      result.crowded = true;
      double off = CROWDED_OFFSET * static_cast<double>(i % CROWDED_CYCLE);
      spot = Corner{std::max(0.0, slide_w - w - slide_w * MARGIN - off), std::max(0.0, slide_h - h - slide_h * MARGIN - off)};
    }
    result.corners.push_back(*spot);
    occupied.push_back({spot->left, spot->top, w, h});
  }
  return result;
}

std::vector<Corner> from_photo(const std::vector<PhotoBoxFraction>& boxes, double photo_aspect,
                               const std::vector<Size>& sizes, double slide_w, double slide_h) {
  if (boxes.empty()) return {};
  const auto frame = frame_of(boxes, photo_aspect, slide_w, slide_h);
  std::vector<std::size_t> reading(boxes.size());
  std::iota(reading.begin(), reading.end(), 0);
  std::stable_sort(reading.begin(), reading.end(), [&](std::size_t a, std::size_t b) {
    return std::pair(boxes[a][1], boxes[a][0]) < std::pair(boxes[b][1], boxes[b][0]);
  });

  std::vector<Corner> corners(boxes.size());
  std::vector<Rect> placed;
  for (std::size_t i : reading) {
    Size size = i < sizes.size() ? sizes[i] : Size{};
    Rect rect{std::clamp(frame.left_of(boxes[i]), 0.0, std::max(0.0, slide_w - size.width)),
              std::clamp(frame.top_of(boxes[i]), 0.0, std::max(0.0, slide_h - size.height)), size.width, size.height};
    for (int moves = 0; moves < PUSH_DOWN_LIMIT; ++moves) {
      std::optional<double> lowest;
      for (const auto& other : placed) {
        if (clashes(rect, other)) lowest = std::max(lowest.value_or(other.top + other.height), other.top + other.height);
      }
      if (!lowest) break;
      rect.top = *lowest + GAP;
    }
    corners[i] = {rect.left, rect.top};
    placed.push_back(rect);
  }
  return corners;
}

double photo_font_size(const std::vector<PhotoBoxFraction>& boxes, double photo_aspect, const std::vector<Size>& sizes,
                       double base_size, double slide_w, double slide_h) {
  if (boxes.empty()) return base_size;
  const auto frame = frame_of(boxes, photo_aspect, slide_w, slide_h);
  std::vector<double> ratios;
  for (std::size_t i = 0; i < boxes.size() && i < sizes.size(); ++i) {
    if (sizes[i].height > 0) ratios.push_back((boxes[i][3] - boxes[i][1]) * frame.scale / sizes[i].height);
  }
  if (ratios.empty()) return base_size;
  std::sort(ratios.begin(), ratios.end());
  double size = round_half_even(base_size * ratios[ratios.size() / 2]);
  return std::clamp(size, PHOTO_MIN_FONT, PHOTO_MAX_FONT);
}

}  // namespace mwk::presentation
