// Photo actions: the action string the tablet sends with a photo, and the image work it asks
// for (upright by EXIF, quarter turns, a crop, the black-and-white scan).
//
// All functions are pure and run on the calling thread. Failures are BadInput with the codes
// "bad_photo_params" (an action string this service does not understand), "no_image" (no bytes)
// and "bad_image" (not a picture we can open, or larger than the pixel limit, refused before
// its pixels are decoded).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <opencv2/core.hpp>

namespace mwk::photo {

// Normalised rectangle of the rotated photo, 0 <= x0 < x1 <= 1, 0 <= y0 < y1 <= 1.
struct Crop {
  double x0, y0, x1, y1;
};

struct PhotoParams {
  int rot = 0;  // clockwise quarter turns in degrees: 0, 90, 180, 270
  std::optional<Crop> crop;
  bool scan = false;
  // True when the photo must be processed at all (a rotation, a crop, or the scan).
  bool any() const;
};

// The two heads that carry a photo.
inline constexpr std::string_view PPT_PICTURE = "ppt_picture";
inline constexpr std::string_view PHOTO_SCAN_PREVIEW = "photo_scan_preview";

inline constexpr int PREVIEW_MAX_EDGE = 1280;
inline constexpr double MIN_CROP_SIDE = 0.02;
inline constexpr int MIN_CROP_PIXELS = 8;
inline constexpr int SCAN_BLACK_LEVEL = 110;
inline constexpr int SCAN_WHITE_LEVEL = 215;
inline constexpr int PHOTO_JPEG_QUALITY = 92;

struct PhotoAction {
  std::string head;                   // trimmed, lower case
  std::optional<PhotoParams> params;  // present only for the photo heads
};

// Splits "head?query" and validates a photo head's parameters.
PhotoAction parse_action(std::string_view action);

// The photo upright by its EXIF orientation, 8-bit grey or BGR (alpha is laid over white).
cv::Mat load(std::string_view bytes);

// Turned clockwise by `rot` degrees, then cropped (a crop under 8 pixels a side is ignored).
cv::Mat rotate_crop(const cv::Mat& image, int rot, const std::optional<Crop>& crop);

// Black-and-white scan: the paper evenly white, strokes black, grey only at stroke edges.
cv::Mat scan_bw(const cv::Mat& image);

// Loaded, turned, cropped; then the scan as PNG, or the colour picture as JPEG quality 92.
std::string process(std::string_view bytes, const PhotoParams& params);

// "data:image/png;base64,..." of the scan of the turned and cropped photo, at most 1280 px a side.
std::string preview_data_url(std::string_view bytes, int rot, const std::optional<Crop>& crop);

}  // namespace mwk::photo
