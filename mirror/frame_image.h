// Picture work of the mirror: the frame fingerprint, the "looks black" test of a failed
// capture, fitting a frame to the tablet's width and JPEG encoding. Frames are 8-bit BGRX.
#pragma once

#include <string>

#include <opencv2/core.hpp>

namespace mwk::mirror {

inline constexpr int HASH_SIDE = 48;
inline constexpr int BLACK_PROBE_SIDE = 16;
inline constexpr int BLACK_LEVEL = 12;

// The frame reduced to 48 x 48 grey cells, each the average of the pixels it covers, so that a
// typed character or a moved caret changes it. One pass over the frame serves the fingerprint
// and the black test.
cv::Mat grey_cells(const cv::Mat& frame);

// The frame's fingerprint: MD5 hex of its grey cells.
std::string frame_hash(const cv::Mat& frame);
std::string hash_of_cells(const cv::Mat& cells);

// Reduced to 16 x 16 grey, no pixel reaches 12: what a capture of an undrawn window gives.
bool looks_black(const cv::Mat& frame);
bool cells_look_black(const cv::Mat& cells);

// The frame at most `max_width` wide, the height scaled (rounded, at least 1).
cv::Mat fit_width(const cv::Mat& frame, int max_width);

// Baseline JPEG (no optimisation pass) at quality 1..100.
std::string encode_jpeg(const cv::Mat& frame, int quality);

}  // namespace mwk::mirror
