/*
 * Checks the picture codecs end to end: PNG round trips must be exact, JPEG ones close, and an
 * EXIF orientation tag in either format must turn the decoded picture upright. The helpers build
 * the needed bytes by hand, splicing a TIFF block into a JPEG as an APP1 segment or into a PNG as
 * an eXIf chunk, so each test controls exactly which tag value the decoder sees. Malformed or
 * oversized input must raise BadImage, which friendly() maps to the bad_image code, and the turn
 * helpers are checked against OpenCV's own rotate, transpose and flip.
 */
#include "photo/image.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include <opencv2/imgproc.hpp>

#include "foundation/errors.h"

namespace mwk::photo {
namespace {

// 3 wide, 2 high, every pixel distinct: top row red, green, blue; bottom row grey levels.
cv::Mat sample_bgr() {
  // Pixels are in OpenCV's BGR order, so {0, 0, 255} is red; all six differ, so any misplaced
  // pixel shows.
  cv::Mat m(2, 3, CV_8UC3);
  m.at<cv::Vec3b>(0, 0) = {0, 0, 255};
  m.at<cv::Vec3b>(0, 1) = {0, 255, 0};
  m.at<cv::Vec3b>(0, 2) = {255, 0, 0};
  m.at<cv::Vec3b>(1, 0) = {10, 10, 10};
  m.at<cv::Vec3b>(1, 1) = {120, 120, 120};
  m.at<cv::Vec3b>(1, 2) = {240, 240, 240};
  return m;
}

// Bitwise CRC-32 with the reflected polynomial 0xEDB88320 that PNG chunks use; 0u - (crc & 1u) is
// all ones when the low bit is set and zero otherwise, so the polynomial is XORed in only then.
std::uint32_t crc32(const std::string& data) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : data) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return crc ^ 0xFFFFFFFFu;
}

// Four bytes, most significant first, as PNG stores chunk lengths, sizes and CRCs.
std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// A little-endian TIFF block holding only the orientation tag.
std::string tiff_orientation(int value) {
  // II marks little-endian, then the magic 42 and offset 8 for the only IFD, which follows the
  // header at once.
  std::string t = std::string("II*\0", 4) + std::string("\x08\0\0\0", 4);
  t += std::string("\x01\0", 2);                              // one entry
  t += std::string("\x12\x01\x03\0\x01\0\0\0", 8);             // tag 0x0112, SHORT, count 1
  // The SHORT value sits low byte first in the four-byte value field; only the low byte of value
  // is written.
  t += std::string(1, static_cast<char>(value)) + std::string("\0\0\0", 3);
  t += std::string("\0\0\0\0", 4);                             // no next IFD
  return t;
}

std::string jpeg_with_orientation(const std::string& jpeg, int value) {
  // The Exif identifier and two zero bytes precede the TIFF block inside APP1.
  std::string payload = std::string("Exif\0\0", 6) + tiff_orientation(value);
  std::string app1 = "\xFF\xE1";
  // The segment length is big-endian and counts its own two bytes but not the FF E1 marker.
  std::size_t len = payload.size() + 2;
  app1 += static_cast<char>(len >> 8);
  app1 += static_cast<char>(len & 0xFF);
  // Inserted right after the two-byte SOI marker, ahead of every other segment.
  return jpeg.substr(0, 2) + app1 + payload + jpeg.substr(2);
}

std::string png_with_chunk_after_ihdr(const std::string& png, const std::string& type, const std::string& data) {
  std::string chunk = be32(static_cast<std::uint32_t>(data.size())) + type + data + be32(crc32(type + data));
  // 8 signature bytes, then IHDR's 12 bytes of length, type and CRC around its 13 data bytes: at
  // 33 bytes the new chunk follows IHDR directly.
  const std::size_t after_ihdr = 8 + 12 + 13;
  return png.substr(0, after_ihdr) + chunk + png.substr(after_ihdr);
}

TEST(ImageCodecs, PngRoundTripKeepsEveryPixelAndChannelCount) {
  cv::Mat bgr = sample_bgr();
  cv::Mat grey(4, 5, CV_8UC1, cv::Scalar(77));
  grey.at<uchar>(3, 4) = 200;
  cv::Mat bgra(2, 2, CV_8UC4, cv::Scalar(1, 2, 3, 128));
  // Three, one and four channels: decode_image must neither expand grey nor drop alpha.
  for (const cv::Mat& m : {bgr, grey, bgra}) {
    cv::Mat back = decode_image(encode_png(m));
    ASSERT_EQ(back.channels(), m.channels());
    ASSERT_EQ(back.size(), m.size());
    // NORM_INF is the largest per-pixel difference, so 0 means identical.
    EXPECT_EQ(cv::norm(back, m, cv::NORM_INF), 0.0);
  }
}

TEST(ImageCodecs, JpegRoundTripIsCloseAndKeepsGrey) {
  cv::Mat big(64, 48, CV_8UC3, cv::Scalar(30, 160, 220));
  cv::Mat back = decode_image(encode_jpeg(big, 95));
  ASSERT_EQ(back.size(), big.size());
  // At quality 95 a flat colour may drift by at most 4 levels in any channel.
  EXPECT_LE(cv::norm(back, big, cv::NORM_INF), 4.0);
  cv::Mat grey(16, 16, CV_8UC1, cv::Scalar(90));
  EXPECT_EQ(decode_image(encode_jpeg(grey)).channels(), 1);
}

// Where the top-left source pixel lands after turning upright, per EXIF orientation.
struct OrientationCase {
  int orientation;
  // Orientations 5 to 8 swap width and height, so their decoded size is 2 × 3.
  cv::Size size;
  cv::Point red_at;  // the source's top-left (red) pixel
};

class ExifOrientation : public ::testing::TestWithParam<OrientationCase> {};

TEST_P(ExifOrientation, PngAndJpegAreTurnedUpright) {
  const auto& c = GetParam();
  cv::Mat src = sample_bgr();
  // The eXIf chunk carries the bare TIFF block, without the Exif prefix the JPEG segment needs.
  cv::Mat from_png = decode_image(png_with_chunk_after_ihdr(encode_png(src), "eXIf", tiff_orientation(c.orientation)));
  ASSERT_EQ(from_png.size(), c.size);
  EXPECT_EQ(from_png.at<cv::Vec3b>(c.red_at), cv::Vec3b(0, 0, 255));

  // JPEG blurs colours, so scale the picture up and probe the middle of the red block.
  cv::Mat big;
  // Nearest-neighbour scaling by 16 makes each source pixel a flat 16 × 16 block, 48 × 32 in all.
  cv::resize(src, big, cv::Size(), 16, 16, cv::INTER_NEAREST);
  cv::Mat from_jpeg = decode_image(jpeg_with_orientation(encode_jpeg(big, 95), c.orientation));
  ASSERT_EQ(from_jpeg.size(), cv::Size(c.size.width * 16, c.size.height * 16));
  // Row first; the +8 probes the middle of the block, away from the blur at its edges.
  cv::Vec3b probe = from_jpeg.at<cv::Vec3b>(c.red_at.y * 16 + 8, c.red_at.x * 16 + 8);
  EXPECT_GT(probe[2], 200);
  EXPECT_LT(probe[1], 60);
}

// Traced for orientation 6: the upright picture is the source turned a quarter clockwise, so it is
// 2 × 3 and the top-left red pixel moves to the top right, x 1, y 0.
INSTANTIATE_TEST_SUITE_P(AllEight, ExifOrientation,
                         ::testing::Values(OrientationCase{1, {3, 2}, {0, 0}}, OrientationCase{2, {3, 2}, {2, 0}},
                                           OrientationCase{3, {3, 2}, {2, 1}}, OrientationCase{4, {3, 2}, {0, 1}},
                                           OrientationCase{5, {2, 3}, {0, 0}}, OrientationCase{6, {2, 3}, {1, 0}},
                                           OrientationCase{7, {2, 3}, {1, 2}}, OrientationCase{8, {2, 3}, {0, 2}}));

TEST(ImageCodecs, ExifReaderToleratesGarbage) {
  // Every unreadable block falls back to 1, the upright orientation.
  EXPECT_EQ(exif_orientation(""), 1);
  EXPECT_EQ(exif_orientation("II*\0\xff\xff\xff\x7f"), 1);  // IFD offset far beyond the block
  std::string t = tiff_orientation(6);
  EXPECT_EQ(exif_orientation(t), 6);
  // Twelve bytes keep the header and entry count but cut the entry after its tag.
  EXPECT_EQ(exif_orientation(t.substr(0, 12)), 1);  // entry cut off
  // Offset 18 is the low byte of the value: 8 header bytes, 2 count bytes, then 8 bytes of tag,
  // type and count.
  t[2 + 8 + 8] = 9;                                 // not a valid orientation
  EXPECT_EQ(exif_orientation(t), 1);
}

TEST(ImageCodecs, WhatIsNotAGoodImageIsBadImage) {
  std::string png = encode_png(sample_bgr());
  std::string jpeg = encode_jpeg(cv::Mat(32, 32, CV_8UC3, cv::Scalar(9, 99, 199)));
  // A PNG header claiming 40000 x 40000 pixels must be refused before any pixel buffer exists.
  std::string huge = png;
  // Width and height are IHDR's first data bytes at offset 16; the CRC at 29 is recomputed over
  // the 17 bytes of type and data, so only the size can make the file fail.
  huge.replace(16, 8, be32(40000) + be32(40000));
  huge.replace(29, 4, be32(crc32(huge.substr(12, 17))));
  std::string huge_jpeg = jpeg;
  auto sof = huge_jpeg.find("\xFF\xC0");
  ASSERT_NE(sof, std::string::npos);
  // After FF C0 come a 2-byte length and a precision byte, so height is at +5 and +6 and width at
  // +7 and +8; both end as 0x7530, 30000.
  huge_jpeg[sof + 5] = '\x75';  // height 0x75xx
  huge_jpeg[sof + 7] = '\x75';  // width 0x75xx: both near 30000
  huge_jpeg[sof + 6] = '\x30';
  huge_jpeg[sof + 8] = '\x30';
  const std::string cases[] = {
      "",
      "hello, not a picture",
      "GIF89a....",
      png.substr(0, png.size() / 2),
      jpeg.substr(0, jpeg.size() / 2),
      huge,
      huge_jpeg,
  };
  for (const auto& bytes : cases) {
    // Streaming the size names the failing case in the message.
    EXPECT_THROW(decode_image(bytes), BadImage) << bytes.size();
    try {
      decode_image(bytes);
    } catch (const std::exception& e) {
      // friendly() must map the thrown BadImage to the bad_image code.
      EXPECT_EQ(friendly(e).code, "bad_image");
    }
  }
}

TEST(ImageCodecs, TransparencyIsLaidOverWhite) {
  cv::Mat bgra(1, 3, CV_8UC4);
  bgra.at<cv::Vec4b>(0, 0) = {0, 0, 0, 0};      // transparent black: background
  bgra.at<cv::Vec4b>(0, 1) = {0, 0, 0, 255};    // opaque black: ink
  bgra.at<cv::Vec4b>(0, 2) = {0, 0, 0, 128};    // half
  // to_bgr lays the colour over white: 0 × a/255 + 255 × (1 − a/255), so alpha 0 gives 255 and
  // alpha 128 gives about 127.
  cv::Mat bgr = to_bgr(bgra);
  EXPECT_EQ(bgr.at<cv::Vec3b>(0, 0), cv::Vec3b(255, 255, 255));
  EXPECT_EQ(bgr.at<cv::Vec3b>(0, 1), cv::Vec3b(0, 0, 0));
  EXPECT_NEAR(bgr.at<cv::Vec3b>(0, 2)[0], 127, 1);
}

}  // namespace
}  // namespace mwk::photo

namespace mwk::photo {
namespace {

// The turns against OpenCV's own, on sizes that are not multiples of the 8 x 8 blocks.
TEST(ImageTurns, MatchOpenCvForEveryOrientationAndChannelCount) {
  // A fixed seed makes any failure repeat.
  cv::RNG rng(3);
  for (int type : {CV_8UC1, CV_8UC3, CV_8UC4}) {
    // 5 × 3 is smaller than one block, and 803 × 611 leaves partial blocks on both edges.
    for (cv::Size size : {cv::Size(37, 45), cv::Size(64, 16), cv::Size(5, 3), cv::Size(803, 611)}) {
      cv::Mat m(size, type);
      rng.fill(m, cv::RNG::UNIFORM, 0, 256);
      cv::Mat expected, t;
      cv::rotate(m, expected, cv::ROTATE_90_CLOCKWISE);
      EXPECT_EQ(cv::norm(rotate_clockwise(m, 90), expected, cv::NORM_INF), 0);
      // Orientation 6 must equal a quarter turn clockwise, and 8 a quarter turn counter-clockwise.
      EXPECT_EQ(cv::norm(apply_orientation(m, 6), expected, cv::NORM_INF), 0);
      cv::rotate(m, expected, cv::ROTATE_90_COUNTERCLOCKWISE);
      EXPECT_EQ(cv::norm(rotate_clockwise(m, 270), expected, cv::NORM_INF), 0);
      EXPECT_EQ(cv::norm(apply_orientation(m, 8), expected, cv::NORM_INF), 0);
      cv::rotate(m, expected, cv::ROTATE_180);
      EXPECT_EQ(cv::norm(rotate_clockwise(m, 180), expected, cv::NORM_INF), 0);
      cv::transpose(m, expected);
      // Orientation 5 is a plain transpose; 7 is a transpose followed by flipping both axes.
      EXPECT_EQ(cv::norm(apply_orientation(m, 5), expected, cv::NORM_INF), 0);
      cv::flip(expected, t, -1);
      EXPECT_EQ(cv::norm(apply_orientation(m, 7), t, cv::NORM_INF), 0);
      EXPECT_EQ(cv::norm(rotate_clockwise(m, 0), m, cv::NORM_INF), 0);
    }
  }
}

}  // namespace
}  // namespace mwk::photo
