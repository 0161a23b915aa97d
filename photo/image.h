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

namespace mwk::photo {

// Largest picture accepted, in pixels, and largest side.
inline constexpr std::int64_t MAX_IMAGE_PIXELS = 100'000'000;
inline constexpr int MAX_IMAGE_SIDE = 30'000;

cv::Mat decode_image(std::string_view bytes);
cv::Mat read_image_file(const std::filesystem::path& path);

// How hard the PNG encoder works: `best` is zlib's highest level (smaller files for pictures
// that are kept or sent, such as black-and-white scans).
enum class PngCompression { normal, best };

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

}  // namespace mwk::photo
