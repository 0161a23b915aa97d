// PNG encoding tuned for rendered drawings: large flat areas and thin dark strokes, which compress
// as well unfiltered at the fastest level as with libpng's adaptive filters (measured on equation
// pictures: 4.0 KB either way), in a fraction of the time.
#pragma once

#include <string>

#include <opencv2/core.hpp>

namespace mwk::docview::render_detail {

// PNG of an 8-bit image with 1 (grey), 3 (BGR) or 4 (BGRA, straight alpha) channels. Throws
// std::invalid_argument for other images and std::runtime_error when libpng fails.
std::string encode_png(const cv::Mat& image);

}  // namespace mwk::docview::render_detail
