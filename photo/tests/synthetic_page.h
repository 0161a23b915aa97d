// Test photos of worksheets made on the spot: formulas typeset from our own converter's MathML,
// Chinese lines set with Pango, on paper, then photographed badly (turned a little, shaded,
// blurred, noisy) and saved as JPEG with an EXIF orientation.
#pragma once

#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "photo/formula_boxes.h"

namespace mwk::photo::testing {

struct Block {
  enum Kind { formula, text } kind;
  std::string content;  // LaTeX for a formula, plain text for a line
  double x, y;          // top left, normalised to the page
  double size = 0.035;  // font size as a fraction of the page height
};

struct Page {
  cv::Mat image;           // BGR, upright
  cv::Mat ink;             // 255 where a stroke is, 0 elsewhere
  std::vector<Box> boxes;  // tight box of each block's ink, normalised, in block order
};

// White paper with the blocks drawn in dark ink; `sheet_outline` puts the paper on a desk of
// `desk` colour (BGR) that shows as a frame around it.
inline const cv::Scalar DARK_DESK(60, 80, 95);
Page draw_page(const std::vector<Block>& blocks, cv::Size size, bool sheet_outline = false,
               cv::Scalar desk = DARK_DESK);

struct Shot {
  double turn_degrees = 1.5;  // counter-clockwise
  double shade = 0.45;        // how much darker the shaded corner gets (0..1)
  double blur_sigma = 1.1;
  int jpeg_quality = 88;
  int orientation = 1;  // EXIF orientation the camera writes; the pixels are stored accordingly
  // A hard shadow (the phone's, the teacher's hand) over this normalised rectangle of the photo,
  // letting through `hard_shadow_light` of the light; empty for none.
  cv::Rect2d hard_shadow;
  double hard_shadow_light = 0.45;
};

struct Photo {
  std::string jpeg;        // the camera's file
  cv::Mat upright;         // what the teacher saw (before JPEG)
  cv::Mat ink;             // 255 where a stroke is in the upright photo
  std::vector<Box> boxes;  // each block's box in the upright photo
};

Photo photograph(const Page& page, const Shot& shot);

// The benches' worksheet: a line of text and eight formulas on a 4000 x 3000 page (12
// megapixels), shot in portrait (EXIF orientation 6) as a JPEG of quality 90.
inline constexpr int BENCH_ORIENTATION = 6;
struct BenchWorksheet {
  std::vector<Block> blocks;
  Page page;
  Photo photo;
};
BenchWorksheet bench_worksheet();

// A JPEG with an Exif APP1 segment holding only the orientation tag.
std::string with_exif_orientation(const std::string& jpeg, int orientation);

// Share of `expected`'s area covered by `found`.
double coverage(const Box& expected, const Box& found);

}  // namespace mwk::photo::testing
