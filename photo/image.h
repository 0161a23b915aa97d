// Decoding and encoding of the pictures the service receives and sends (PNG and JPEG).
//
// Decoded images are OpenCV matrices of 8-bit samples in OpenCV's channel order: 1 channel
// (grey), 3 (BGR) or 4 (BGRA). Decoding applies the EXIF orientation (JPEG APP1 and PNG eXIf),
// so callers always see the picture upright as its author saw it. Anything that is not a PNG or
// JPEG, is truncated, or is larger than the pixel limit throws `mwk::BadImage` before a large
// buffer is allocated.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <opencv2/core.hpp>

#include "foundation/errors.h"

namespace mwk::photo {

// Largest picture accepted, in pixels, and largest side.
inline constexpr std::int64_t MAX_IMAGE_PIXELS = 100'000'000;
inline constexpr int MAX_IMAGE_SIDE = 30'000;

// The refusal of a picture whose header claims more pixels than the limit (a decompression
// bomb, or a camera far beyond any formula photo); thrown before any pixel buffer exists.
class ImageTooLarge : public BadImage {
 public:
  using BadImage::BadImage;
};

cv::Mat decode_image(std::string_view bytes);
// The same picture as 8-bit grey (BT.601 luminance), upright. Cheaper than decoding in colour:
// a JPEG's luminance is taken as stored.
cv::Mat decode_image_grey(std::string_view bytes);
cv::Mat read_image_file(const std::filesystem::path& path);

// PNG encoder settings: `normal` (zlib's default level, adaptive row filters) suits any picture;
// `scan` (highest level, no row filters) gives black-and-white scans smaller files in less time.
enum class PngCompression { normal, scan };

// PNG of a 1-, 3- or 4-channel 8-bit image (channel order as above).
std::string encode_png(const cv::Mat& image, PngCompression compression = PngCompression::normal);
// JPEG (alpha dropped) at quality 1..100.
std::string encode_jpeg(const cv::Mat& image, int quality = 90);

// Three-channel BGR copy: grey is spread, transparency is laid over white (a transparent
// background would otherwise turn black and hide dark ink).
cv::Mat to_bgr(const cv::Mat& image);

// Orientation value (1..8) of the EXIF/TIFF block, or 1 when absent or unreadable.
int exif_orientation(std::string_view tiff_block);
// The image turned upright for an EXIF orientation value (1..8; others leave it as is).
cv::Mat apply_orientation(const cv::Mat& image, int orientation);
// The image turned clockwise by 0, 90, 180 or 270 degrees (other values leave it as is).
cv::Mat rotate_clockwise(const cv::Mat& image, int degrees);

}  // namespace mwk::photo
