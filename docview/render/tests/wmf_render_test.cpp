#include "docview/render/wmf_render.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "docview/render/tests/wmf_writer.h"
#include "docview/render/wmf_text.h"

namespace mwk::docview {
namespace {

using testing::WmfWriter;

// A 1 x 1 inch placeable picture whose window is 1440 units each way: 288 pixels at scale 3, so
// one pixel is 5 logical units.
WmfWriter square_inch() {
  WmfWriter wmf;
  wmf.placeable(0, 0, 1440, 1440, 1440).window(0, 0, 1440, 1440);
  return wmf;
}

cv::Vec3b at(const cv::Mat& image, int x, int y) { return image.at<cv::Vec3b>(y, x); }
bool dark(const cv::Mat& image, int x, int y) {
  cv::Vec3b p = at(image, x, y);
  return p[0] < 100 && p[1] < 100 && p[2] < 100;
}
bool white(const cv::Mat& image, int x, int y) { return at(image, x, y) == cv::Vec3b(255, 255, 255); }

int ink_in(const cv::Mat& image, cv::Rect area) {
  cv::Mat grey;
  cv::cvtColor(image(area), grey, cv::COLOR_BGR2GRAY);
  return cv::countNonZero(grey < 160);
}

TEST(WmfRender, PlaceableHeaderSetsTheCanvasSize) {
  WmfWriter wmf;
  wmf.placeable(0, 0, 1440, 720, 1440).line(0, 0, 1440, 720);
  auto image = wmf_render::render(wmf.bytes(), 3.0);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->size(), cv::Size(288, 144));
  EXPECT_EQ(image->type(), CV_8UC3);
  // Without the window extent the bounding box maps the picture: the diagonal crosses the middle.
  EXPECT_TRUE(dark(*image, 144, 72));
}

TEST(WmfRender, TextLinesAndPolygonsLandWhereTheRecordsPutThem) {
  WmfWriter wmf = square_inch();
  wmf.create_pen(0, 10, 0x000000)              // slot 0
      .create_brush(0, 0x000000)               // slot 1
      .create_pen(0, 20, 0xFF0000)             // slot 2
      .create_font(-300, 400, false, 0, "Times New Roman")  // slot 3
      .select(0).select(1)
      .polygon({{100, 100}, {500, 100}, {300, 500}})
      .select(2)
      .line(100, 1300, 1300, 1300)
      .polyline({{1300, 100}, {1300, 500}, {1000, 500}})
      .select(3).text_color(0x000000).text_align(24)  // baseline
      .text_out(700, 1000, "HH");
  auto image = wmf_render::render(wmf.bytes());
  ASSERT_TRUE(image);
  ASSERT_EQ(image->size(), cv::Size(288, 288));
  EXPECT_TRUE(dark(*image, 60, 40));                    // inside the filled triangle
  EXPECT_TRUE(white(*image, 20, 90));                   // beside it
  cv::Vec3b red = at(*image, 140, 260);                 // the red line at y = 1300 / 5
  EXPECT_GT(red[2], 200);
  EXPECT_LT(red[1], 80);
  EXPECT_GT(at(*image, 260, 60)[2], 200);               // the polyline's vertical part
  EXPECT_TRUE(white(*image, 230, 60));                  // an open figure is not filled
  // Baseline-anchored text: ink above y = 200 px and right of x = 140 px, about 60 px tall.
  EXPECT_GT(ink_in(*image, cv::Rect(140, 140, 120, 60)), 200);
  EXPECT_EQ(ink_in(*image, cv::Rect(140, 205, 120, 40)), 0);
  EXPECT_TRUE(white(*image, 144, 120));
}

TEST(WmfRender, ObjectSlotsFollowTheFormatsNumbering) {
  // A pen created and deleted frees slot 0; the blue brush made next takes it.
  WmfWriter freed = square_inch();
  freed.create_pen(0, 1, 0x000000).remove(0).create_brush(0, 0x0000FF).select(0).rectangle(100, 100, 1300, 1300);
  auto a = wmf_render::render(freed.bytes());
  ASSERT_TRUE(a);
  EXPECT_EQ(at(*a, 144, 144), cv::Vec3b(255, 0, 0));

  // A pattern brush takes a slot even though it is not drawn: the blue brush is slot 1.
  WmfWriter placeholder = square_inch();
  placeholder.create_pattern_brush().create_brush(0, 0x0000FF).select(1).rectangle(100, 100, 1300, 1300);
  auto b = wmf_render::render(placeholder.bytes());
  ASSERT_TRUE(b);
  EXPECT_EQ(at(*b, 144, 144), cv::Vec3b(255, 0, 0));

  // Selecting an empty or unknown slot changes nothing: the white default brush stays.
  WmfWriter empty = square_inch();
  empty.select(7).rectangle(100, 100, 1300, 1300);
  auto c = wmf_render::render(empty.bytes());
  ASSERT_TRUE(c);
  EXPECT_TRUE(white(*c, 144, 144));
  EXPECT_TRUE(dark(*c, 20, 144));  // its black outline
}

TEST(WmfRender, RestoreDcPopsTheSavedStatesItReturnsTo) {
  WmfWriter wmf = square_inch();
  wmf.create_pen(0, 20, 0xFF0000).create_pen(0, 20, 0x00FF00)
      .save_dc()      // first saved: black pen
      .select(0)
      .save_dc()      // second saved: red pen
      .select(1)
      .restore_dc(-1) // the red pen again; one saved state left
      .line(100, 300, 1300, 300)
      .restore_dc(-1) // the first: black
      .line(100, 900, 1300, 900);
  auto image = wmf_render::render(wmf.bytes());
  ASSERT_TRUE(image);
  cv::Vec3b first = at(*image, 144, 60), second = at(*image, 144, 180);
  EXPECT_GT(first[2], 200);
  EXPECT_LT(first[1], 80);
  EXPECT_TRUE(dark(*image, 144, 180)) << second;
}

TEST(WmfRender, ExtTextOutAdvancesPlaceEachCharacter) {
  WmfWriter wmf = square_inch();
  wmf.create_font(-200, 400, false, 0, "Times New Roman").select(0).text_align(0)
      .ext_text_out(100, 600, "III", {300, 400, 300});
  auto image = wmf_render::render(wmf.bytes());
  ASSERT_TRUE(image);
  // Ink columns in the text's band, grouped into runs.
  cv::Mat grey;
  cv::cvtColor((*image)(cv::Rect(0, 110, 288, 60)), grey, cv::COLOR_BGR2GRAY);
  std::vector<int> starts;
  bool in_run = false;
  for (int x = 0; x < grey.cols; ++x) {
    bool ink = cv::countNonZero(grey.col(x) < 128) > 0;
    if (ink && !in_run) starts.push_back(x);
    in_run = ink;
  }
  ASSERT_EQ(starts.size(), 3u);
  // x, x + a1 * scale, x + (a1 + a2) * scale, with scale 0.2 pixels per unit.
  EXPECT_NEAR(starts[1] - starts[0], 60, 3);
  EXPECT_NEAR(starts[2] - starts[1], 80, 3);
  EXPECT_NEAR(starts[0], 20, 6);
}

TEST(WmfRender, ChineseTextComesOutAsGlyphs) {
  WmfWriter wmf = square_inch();
  // "中文" in GB2312 with a font of character set 134.
  wmf.create_font(-400, 400, false, 134, "\xCB\xCE\xCC\xE5").select(0).text_align(0)
      .text_out(200, 400, "\xD6\xD0\xCE\xC4");
  auto image = wmf_render::render(wmf.bytes());
  ASSERT_TRUE(image);
  cv::Mat grey;
  cv::cvtColor(*image, grey, cv::COLOR_BGR2GRAY);
  // Each 80-pixel character cell holds strokes through its middle, not an empty box.
  for (int cell = 0; cell < 2; ++cell) {
    cv::Rect middle(40 + cell * 80 + 20, 80 + 20, 40, 40);
    EXPECT_GT(cv::countNonZero(grey(middle) < 128), 60) << "cell " << cell;
  }
}

TEST(WmfRender, TextDecodingFollowsTheFontsCharacterSet) {
  auto text = [](std::string_view bytes, int charset, std::string_view face) {
    std::string out;
    for (const auto& c : wmf_text::decode(bytes, charset, face)) wmf_text::append_utf8(out, c.code);
    return out;
  };
  EXPECT_EQ(text("\x70\xB4", 2, ""), "π×");
  EXPECT_EQ(text("\x70", 0, "SYMBOL"), "π");
  EXPECT_EQ(text("\xE6\xF4\x60\xE1", 2, ""), "\u239B\u23AE\u203E\u3008");
  EXPECT_EQ(text("\xA0\xFF", 2, ""), "\u00A0\u00FF");
  EXPECT_EQ(text("\xD6\xD0\xCE\xC4", 134, ""), "中文");
  EXPECT_EQ(text("\xD6\xD0", 0, "宋体"), "中");
  EXPECT_EQ(text("\x82\xA0", 128, ""), "あ");
  EXPECT_EQ(text("caf\xE9 \x80\x81", 0, "Arial"), "café €\uFFFD");
  // A lone lead byte at the end is one replacement character, and every byte is counted once.
  auto chars = wmf_text::decode("a\xD6", 134, "");
  ASSERT_EQ(chars.size(), 2u);
  EXPECT_EQ(chars[1].code, wmf_text::REPLACEMENT);
  EXPECT_EQ(wmf_text::decode_face("\xCB\xCE\xCC\xE5", 134), "宋体");
}

TEST(WmfRender, EnhancedMetafilesAndPalePicturesGiveNothing) {
  std::string emf(120, '\0');
  emf.replace(40, 4, " EMF");
  EXPECT_FALSE(wmf_render::render(emf));
  EXPECT_TRUE(wmf_render::is_emf(emf));

  WmfWriter pale = square_inch();
  pale.create_pen(0, 1, 0xF5F5F5).create_brush(0, 0xF0F0F0).select(0).select(1).rectangle(100, 100, 1300, 1300);
  EXPECT_FALSE(wmf_render::render(pale.bytes()));
  WmfWriter nothing = square_inch();
  EXPECT_FALSE(wmf_render::render(nothing.bytes()));
}

TEST(WmfRender, HugeRequestsAreCappedToTheCanvasLimits) {
  // 25000 units at 72 per inch ask for about 100,000 x 100,000 pixels at scale 3.
  WmfWriter wmf;
  wmf.placeable(0, 0, 25000, 25000, 72).create_brush(0, 0).select(0).ellipse(0, 0, 25000, 25000);
  auto capped = wmf_render::render(wmf.bytes(), 3.0, 4000);
  ASSERT_TRUE(capped);
  EXPECT_EQ(capped->size(), cv::Size(4000, 4000));
  auto shrunk = wmf_render::render(wmf.bytes(), 3.0, 2000);
  ASSERT_TRUE(shrunk);
  EXPECT_EQ(shrunk->size(), cv::Size(2000, 2000));
  EXPECT_TRUE(dark(*shrunk, 1000, 1000));
  // A wide picture keeps its aspect ratio in the shrink.
  WmfWriter wide;
  wide.placeable(0, 0, 1440 * 20, 1440, 1440).line(0, 720, 1440 * 20, 720);
  auto w = wmf_render::render(wide.bytes(), 3.0, 2000);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->size(), cv::Size(2000, 100));
}

// Drawing work is bounded: a file that fills the whole canvas over and over stops being drawn
// (after a couple of hundred canvas fills here) instead of keeping the caller busy.
TEST(WmfRender, RepeatedFullCanvasFillsStopAtTheWorkBound) {
  WmfWriter wmf = square_inch();
  wmf.create_brush(0, 0xFF0000).create_brush(0, 0x0000FF).select(0);
  for (int i = 0; i < 2000; ++i) wmf.rectangle(0, 0, 1440, 1440);
  wmf.select(1).rectangle(0, 0, 1440, 1440);
  auto image = wmf_render::render(wmf.bytes());
  ASSERT_TRUE(image);
  EXPECT_EQ(at(*image, 144, 144), cv::Vec3b(0, 0, 255));  // the last, blue fill was never reached

  WmfWriter few = square_inch();
  few.create_brush(0, 0xFF0000).create_brush(0, 0x0000FF).select(0);
  for (int i = 0; i < 50; ++i) few.rectangle(0, 0, 1440, 1440);
  few.select(1).rectangle(0, 0, 1440, 1440);
  auto drawn = wmf_render::render(few.bytes());
  ASSERT_TRUE(drawn);
  EXPECT_EQ(at(*drawn, 144, 144), cv::Vec3b(255, 0, 0));  // an ordinary amount is drawn in full
}

// Whatever the damage, rendering returns (a picture or nothing) without crashing; a metafile cut
// inside its headers or made of noise gives nothing.
TEST(WmfRender, TruncatedAndMalformedMetafilesAreSurvived) {
  WmfWriter good = square_inch();
  good.create_pen(0, 10, 0).select(0).polygon({{100, 100}, {900, 100}, {500, 900}})
      .create_font(-200, 700, true, 134, "SimSun").select(1).ext_text_out(100, 1000, "\xD6\xD0x", {200, 0, 200})
      .poly_polygon({{{0, 0}, {10, 0}, {10, 10}}, {{2, 2}, {5, 2}, {5, 5}}});
  std::string bytes = good.bytes();
  for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
    auto image = wmf_render::render(std::string_view(bytes).substr(0, cut));
    if (cut < 22 + 12) {
      EXPECT_FALSE(image) << cut;
    }
  }

  struct Case {
    const char* name;
    WmfWriter wmf;
  };
  std::vector<Case> cases;
  auto add = [&](const char* name, auto&& build) {
    WmfWriter w = square_inch();
    w.rectangle(100, 100, 200, 200);  // ink before the damage
    build(w);
    cases.push_back({name, w});
  };
  add("polygon count beyond the record", [](WmfWriter& w) { w.record(0x0324, {30000, 1, 2}); });
  add("negative polygon count", [](WmfWriter& w) { w.record(0x0324, {WmfWriter::w(-5)}); });
  add("poly-polygon counts beyond the record", [](WmfWriter& w) { w.record(0x0538, {2, 60000, 60000, 1, 1}); });
  add("text longer than its record", [](WmfWriter& w) { w.record(0x0521, {5000, 0x4141}); });
  add("ext text with clip flag and no rectangle", [](WmfWriter& w) { w.record(0x0A32, {0, 0, 3, 6}); });
  add("font record of two words", [](WmfWriter& w) { w.record(0x02FB, {1, 2}).select(0).text_out(0, 0, "abc"); });
  add("empty parameter records", [](WmfWriter& w) {
    for (std::uint16_t f : {0x020B, 0x020C, 0x0209, 0x02FA, 0x02FC, 0x0127, 0x012D, 0x0418, 0x061C, 0x0A32})
      w.record(f, {});
  });
  add("zero window extent and restore without save", [](WmfWriter& w) {
    w.window_ext(0, 0).restore_dc(5).restore_dc(-9).line(0, 0, 30000, -30000);
  });
  add("huge pen and font", [](WmfWriter& w) {
    w.window_ext(1, 1).create_pen(0, 32767, 0).select(0).line(-32768, -32768, 32767, 32767)
        .create_font(-32768, 400, false, 0, "Arial").select(1).text_out(0, 0, "W");
  });
  add("record claiming four gigawords", [](WmfWriter& w) { w.raw(std::string("\xFF\xFF\xFF\xFF\x24\x03", 6)); });
  add("record of size zero", [](WmfWriter& w) { w.raw(std::string("\x00\x00\x00\x00\x24\x03", 6)); });
  for (const auto& c : cases) {
    auto image = wmf_render::render(c.wmf.bytes());
    EXPECT_TRUE(image) << c.name;  // the damage is skipped, the earlier ink stays
  }

  std::string noise;
  for (int i = 0; i < 4000; ++i) noise += static_cast<char>((i * 7919) % 251);
  EXPECT_FALSE(wmf_render::render(noise.substr(0, 10)));
  EXPECT_FALSE(wmf_render::render(""));
}

}  // namespace
}  // namespace mwk::docview
