// Picture work of the mirror: the frame fingerprint, the "looks black" test of a failed
// capture, fitting a frame to the tablet's width and JPEG encoding. Frames are 8-bit BGRX.
#pragma once

#include <string>

#include <opencv2/core.hpp>

namespace mwk::mirror {

inline constexpr int HASH_SIDE = 48;
inline constexpr int BLACK_PROBE_SIDE = 16;
inline constexpr int BLACK_LEVEL = 12;

// MD5 hex of the frame reduced to 48 x 48 grey pixels. Each cell is the average of its area,
// so a typed character or a moved caret changes the fingerprint.
std::string frame_hash(const cv::Mat& frame);

// Reduced to 16 x 16 grey, no pixel reaches 12: what a capture of an undrawn window gives.
bool looks_black(const cv::Mat& frame);

// The frame at most `max_width` wide, the height scaled (rounded, at least 1).
cv::Mat fit_width(const cv::Mat& frame, int max_width);

// Baseline JPEG (no optimisation pass) at quality 1..100.
std::string encode_jpeg(const cv::Mat& frame, int quality);

}  // namespace mwk::mirror
