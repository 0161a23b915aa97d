/*
 * Tests metafile recognition by name and bytes, autocrop's margins and edge cases, rendering of a
 * WMF built record by record with WmfWriter, and the empty results for blank and enhanced
 * metafiles, including the retry delays.
 */
#include "docview/render/metafile.h"

#include <chrono>

#include <gtest/gtest.h>

#include "docview/render/tests/wmf_writer.h"
#include "photo/image.h"

namespace mwk::docview {
namespace {

using testing::WmfWriter;

TEST(Metafile, RecognisedByNameOrBytes) {
  // Sixty bytes with " EMF" at offset 40 pass the size check of more than 44 bytes; the 44-byte
  // prefix in the cases does not.
  std::string emf(60, '\0');
  emf.replace(40, 4, " EMF");
  // The length is given explicitly so that the string holds exactly the key followed by " rest".
  std::string placeable("\xD7\xCD\xC6\x9A rest", 9);
  struct Case {
    const char* name;
    std::string bytes;
    bool metafile;
  } cases[] = {
      {"/word/media/image7.EMF", "", true},
      {"/word/media/image1.wmf", "\x89PNG\r\n", true},
      {"/word/media/image2.png", placeable, true},
      {"/word/media/image3.bin", emf, true},
      {"/word/media/image3.bin", emf.substr(0, 44), false},
      {"/word/media/image4.png", "\x89PNG\r\n", false},
      {"/word/media/image5.png", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(metafile::looks_like_metafile(c.name, c.bytes), c.metafile) << c.name;
}

TEST(Metafile, AutocropCutsToTheInkPlusTheMargin) {
  cv::Mat image(300, 400, CV_8UC3, cv::Scalar(255, 255, 255));
  image(cv::Rect(100, 50, 100, 10)).setTo(cv::Scalar(0, 0, 0));
  auto cropped = metafile::autocrop(image);
  ASSERT_TRUE(cropped);
  EXPECT_EQ(cropped->size(), cv::Size(112, 22));  // columns 94..205, rows 44..65

  // Ink at the edge: the margin is clamped to the picture.
  cv::Mat edge(20, 20, CV_8UC3, cv::Scalar(255, 255, 255));
  edge.at<cv::Vec3b>(0, 0) = cv::Vec3b(0, 0, 0);
  // Ink at (0, 0) with margin 6: x0 = 0 and x1 = min(20, 0 + 1 + 6) = 7, so 7 × 7.
  EXPECT_EQ(metafile::autocrop(edge)->size(), cv::Size(7, 7));
  // A box under 2 pixels leaves the picture whole.
  EXPECT_EQ(metafile::autocrop(edge, 0)->size(), cv::Size(20, 20));

  // A grey of 246 is lighter than the ink level of 245, so there is no ink.
  cv::Mat blank(10, 10, CV_8UC3, cv::Scalar(246, 246, 246));
  EXPECT_FALSE(metafile::autocrop(blank));
}

TEST(Metafile, RendersAWmfCutToItsInk) {
  WmfWriter wmf;
  wmf.placeable(0, 0, 2880, 1440, 1440).window(0, 0, 2880, 1440)  // 576 x 288 at scale 3
      .create_brush(0, 0).select(0).rectangle(1000, 500, 1500, 700);
  // Default scale 3, side limit 2000 and four tries; the rectangle spans 500 × 200 units, which is
  // 100 × 40 px at 576 px per 2880 units.
  auto image = metafile::render(wmf.bytes());
  ASSERT_TRUE(image);
  // The 100 x 40 pixel rectangle (a 1-pixel outline included) plus 6 pixels each side.
  EXPECT_NEAR(image->cols, 100 + 12, 2);
  EXPECT_NEAR(image->rows, 40 + 12, 2);
  auto png = metafile::render_png(wmf.bytes());
  ASSERT_TRUE(png);
  cv::Mat decoded = photo::decode_image(*png);
  EXPECT_EQ(decoded.size(), image->size());
  // Black on white has no colour, so encode stores a single grey channel.
  EXPECT_EQ(decoded.channels(), 1);  // black on white is stored as grey
}

TEST(Metafile, BlankAndEnhancedMetafilesGiveNothing) {
  WmfWriter white;
  white.placeable(0, 0, 1440, 1440).create_pen(5, 1, 0).select(0).rectangle(0, 0, 100, 100);
  auto start = std::chrono::steady_clock::now();
  // Every attempt comes out blank, so render uses all four tries and their waits.
  EXPECT_FALSE(metafile::render(white.bytes()));
  // Four attempts with 20, 40 and 60 ms between them.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(120));
  // With a single try there is no wait, and the result is still nothing.
  EXPECT_FALSE(metafile::render_png(white.bytes(), 3.0, 2000, 1));

  std::string emf(200, '\x01');
  emf.replace(40, 4, " EMF");
  // Bytes carrying the EMF signature give nothing, as do bytes that are no metafile at all.
  EXPECT_FALSE(metafile::render_png(emf));
  EXPECT_FALSE(metafile::render_png("not a metafile at all"));
}

}  // namespace
}  // namespace mwk::docview
