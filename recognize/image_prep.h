// Preparing a formula picture before it leaves the process: the upload image of the online
// engines (RGB, at most 1600 pixels wide, PNG) and the ink crop of the local engine.
#pragma once

#include <string>

#include <opencv2/core.hpp>

namespace mwk::recognize {

inline constexpr int MAX_UPLOAD_WIDTH = 1600;
inline constexpr int INK_MARGIN = 24;
// Grey values below this count as ink.
inline constexpr int INK_THRESHOLD = 200;

// Three-channel copy no wider than `max_width`; a wider one is scaled to that width, its height
// scaled alike and rounded down (never below one pixel).
cv::Mat limit_width(const cv::Mat& image, int max_width = MAX_UPLOAD_WIDTH);

// PNG bytes sent to the official service and the own-key cloud engines.
std::string upload_png(const cv::Mat& image);

// The image cropped to the bounding box of its ink widened by `margin` on every side (clamped to
// the image), then limited to 1600 pixels wide. An image without ink is only limited.
cv::Mat crop_to_ink(const cv::Mat& image, int margin = INK_MARGIN);

// "data:image/png;base64,..." of PNG bytes.
std::string png_data_url(const std::string& png);

}  // namespace mwk::recognize
