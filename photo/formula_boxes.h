// Formula boxes on a photographed sheet: automatic detection, the boxes the phone sends back,
// crops, and the batch recognition of all boxes of one photo.
//
// Boxes are normalised [x0, y0, x1, y1] of the upright photo. Recognition goes through a
// caller-given function (the recognition dispatch in the service), so this library does not
// depend on the engines.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>
#include <opencv2/core.hpp>

namespace mwk::photo {

using Box = std::array<double, 4>;  // x0, y0, x1, y1 in 0..1 of the upright photo

inline constexpr int DETECT_MAX_EDGE = 1600;
inline constexpr int CROP_MAX_EDGE = 1600;
inline constexpr double BOX_MARGIN = 0.012;
inline constexpr size_t MAX_BOXES = 40;
inline constexpr int CLOUD_PARALLEL = 4;
inline constexpr double ROW_GAP = 0.05;
inline constexpr double ROW_OVERLAP = 0.5;

// Boxes around the blocks of writing, sorted in bands of a twentieth of the height, then left
// to right; at most 40 (the largest).
std::vector<Box> detect(const cv::Mat& image);

// True when two boxes belong to one formula: they overlap, or sit on one line close together.
bool same_formula(const Box& a, const Box& b);

// Joins the boxes of one formula until no pair is left to join.
std::vector<Box> merge_boxes(std::vector<Box> boxes);

// Sorted by bands of a twentieth of the height, then left to right.
void sort_boxes(std::vector<Box>& boxes);

// The boxes the phone sent that make sense: four numbers each, pairs ordered, inside 0..1, not
// vanishingly small; at most the first 40. Anything else is skipped.
std::vector<Box> valid_boxes(const nlohmann::json& raw);

// The box's pixels (at least 2 a side) as BGR, shrunk to fit 1600 x 1600.
cv::Mat crop(const cv::Mat& image, const Box& box);

struct BoxRecognition {
  std::string latex, engine, note;
};
// Recognises one crop; may throw any failure.
using RecognizeCrop = std::function<BoxRecognition(const cv::Mat& crop)>;

struct BoxResult {
  bool ok = false;
  std::string latex, engine, note, error;
};

// One result per box, in box order. A failing box gets ok false and the user-facing message of
// its failure; the others are unaffected. With parallel > 1 and more than one box, a pool of
// min(parallel, boxes) named threads, living only for the call, does the work.
std::vector<BoxResult> recognize_boxes(const cv::Mat& image, const std::vector<Box>& boxes,
                                       const RecognizeCrop& recognize, int parallel);

// True when the LaTeX reads as a line of Chinese text rather than a formula.
bool looks_like_text(std::string_view latex);

}  // namespace mwk::photo
