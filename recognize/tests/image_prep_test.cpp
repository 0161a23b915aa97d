#include "recognize/image_prep.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "photo/image.h"
#include "recognize/base64.h"

namespace mwk::recognize {
namespace {

TEST(UploadImage, LimitsWidthAndConvertsToColour) {
  struct Row {
    cv::Size in;
    int type;
    cv::Size out;
  };
  const Row rows[] = {
      {{3200, 1000}, CV_8UC3, {1600, 500}},
      {{1600, 900}, CV_8UC3, {1600, 900}},
      {{1601, 3}, CV_8UC1, {1600, 2}},   // rounded down
      {{4000, 1}, CV_8UC4, {1600, 1}},   // never below one pixel
  };
  for (const auto& r : rows) {
    cv::Mat img(r.in, r.type, cv::Scalar::all(255));
    cv::Mat decoded = photo::decode_image(upload_png(img));
    EXPECT_EQ(decoded.size(), r.out) << r.in;
    EXPECT_EQ(decoded.channels(), 3);
  }
}

TEST(CropToInk, CropsToTheFormulaWithMargin) {
  cv::Mat page(400, 600, CV_8UC3, cv::Scalar::all(255));
  cv::rectangle(page, cv::Rect(250, 180, 40, 20), cv::Scalar::all(0), cv::FILLED);
  cv::Mat cropped = crop_to_ink(page);
  EXPECT_EQ(cropped.size(), cv::Size(40 + 48, 20 + 48));
  EXPECT_EQ(cropped.at<cv::Vec3b>(24, 24), cv::Vec3b(0, 0, 0));
  EXPECT_EQ(cropped.at<cv::Vec3b>(23, 23), cv::Vec3b(255, 255, 255));

  // Near a corner the margin is clamped to the picture.
  cv::Mat corner(100, 100, CV_8UC1, cv::Scalar(255));
  corner.at<uchar>(5, 3) = 10;
  EXPECT_EQ(crop_to_ink(corner).size(), cv::Size(3 + 1 + 24, 5 + 1 + 24));

  // Grey 200 is not ink; 199 is.
  cv::Mat light(50, 50, CV_8UC1, cv::Scalar(255));
  light.at<uchar>(25, 25) = 200;
  EXPECT_EQ(crop_to_ink(light).size(), cv::Size(50, 50));
  light.at<uchar>(25, 25) = 199;
  EXPECT_EQ(crop_to_ink(light).size(), cv::Size(49, 49));

  // No ink, 2000 wide: only scaled down.
  cv::Mat blank(300, 2000, CV_8UC3, cv::Scalar::all(255));
  EXPECT_EQ(crop_to_ink(blank).size(), cv::Size(1600, 240));
}

TEST(Base64, MatchesTheStandardAlphabetAndPadding) {
  EXPECT_EQ(base64_encode(""), "");
  EXPECT_EQ(base64_encode("f"), "Zg==");
  EXPECT_EQ(base64_encode("fo"), "Zm8=");
  EXPECT_EQ(base64_encode("foo"), "Zm9v");
  EXPECT_EQ(base64_encode(std::string("\xfb\xff", 2)), "+/8=");
  EXPECT_EQ(png_data_url("foo"), "data:image/png;base64,Zm9v");
}

}  // namespace
}  // namespace mwk::recognize
