// Pixel checks for rendered pictures: where the ink is, and whether text came out as glyphs
// rather than empty boxes.
#pragma once

#include <opencv2/core.hpp>

namespace mwk::docview::probes {

inline cv::Vec4b bgra_at(const cv::Mat& image, int x, int y) { return image.at<cv::Vec4b>(y, x); }

// Bounding box of the pixels of a one-channel image above `threshold` (empty when none).
inline cv::Rect ink_box(const cv::Mat& mask, int threshold) {
  int x0 = mask.cols, y0 = mask.rows, x1 = -1, y1 = -1;
  for (int y = 0; y < mask.rows; ++y)
    for (int x = 0; x < mask.cols; ++x)
      if (mask.at<uchar>(y, x) > threshold) {
        x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
      }
  if (x1 < 0) return {};
  return {x0, y0, x1 - x0 + 1, y1 - y0 + 1};
}

// A missing-glyph box is an outline with nothing inside; real CJK glyphs cross their box's
// inner area. True when the middle third of the ink box holds ink on several rows and columns.
inline bool has_strokes_inside(const cv::Mat& mask, cv::Rect box, int threshold) {
  cv::Rect inner(box.x + box.width / 6, box.y + box.height / 3, box.width * 2 / 3, box.height / 3);
  int rows_with_ink = 0;
  for (int y = inner.y; y < inner.y + inner.height; ++y) {
    for (int x = inner.x; x < inner.x + inner.width; ++x)
      if (mask.at<uchar>(y, x) > threshold) {
        ++rows_with_ink;
        break;
      }
  }
  int inked = 0;
  for (int y = inner.y; y < inner.y + inner.height; ++y)
    for (int x = inner.x; x < inner.x + inner.width; ++x) inked += mask.at<uchar>(y, x) > threshold;
  return rows_with_ink >= inner.height / 2 && inked * 20 >= inner.area();
}

}  // namespace mwk::docview::probes
