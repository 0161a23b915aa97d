#include "docview/render/vector_shape.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <opencv2/imgproc.hpp>

#include "docview/render/tests/pixel_probes.h"
#include "photo/image.h"

namespace mwk::docview {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr const char* NAMESPACES =
    R"( xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main")"
    R"( xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main")"
    R"( xmlns:wp="http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing")"
    R"( xmlns:wpg="http://schemas.microsoft.com/office/word/2010/wordprocessingGroup")"
    R"( xmlns:wps="http://schemas.microsoft.com/office/word/2010/wordprocessingShape")"
    R"( xmlns:mc="http://schemas.openxmlformats.org/markup-compatibility/2006")"
    R"( xmlns:v="urn:schemas-microsoft-com:vml")";

struct DocDeleter {
  void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};

class Parsed {
 public:
  // `body` is the element to describe; the namespaces are declared on it.
  explicit Parsed(const std::string& body) {
    std::string xml = body;
    auto first_space_or_close = xml.find_first_of(" >");
    xml.insert(first_space_or_close, NAMESPACES);
    doc_.reset(xmlReadMemory(xml.data(), static_cast<int>(xml.size()), nullptr, nullptr, XML_PARSE_NONET));
    EXPECT_TRUE(doc_) << xml;
  }
  std::optional<ordered_json> parse() { return vector_shape::parse(xmlDocGetRootElement(doc_.get())); }

 private:
  std::unique_ptr<xmlDoc, DocDeleter> doc_;
};

std::string shape(const std::string& prst, const std::string& xfrm_attrs, const std::string& off,
                  const std::string& ext, const std::string& extra = "", const std::string& text = "") {
  return "<wps:wsp><wps:spPr><a:xfrm" + xfrm_attrs + "><a:off " + off + "/><a:ext " + ext + "/></a:xfrm>" +
         "<a:prstGeom prst=\"" + prst + "\"/>" + extra + "</wps:spPr>" +
         (text.empty() ? "" : "<wps:txbx><w:txbxContent>" + text + "</w:txbxContent></wps:txbx>") + "</wps:wsp>";
}

// A 200 x 100 pt anchored group whose child space is 1000 x 500.
std::string drawingml_group(const std::string& shapes) {
  return "<w:drawing><wp:anchor><wp:extent cx=\"2540000\" cy=\"1270000\"/><a:graphic><a:graphicData>"
         "<wpg:wgp><wpg:grpSpPr><a:xfrm><a:off x=\"0\" y=\"0\"/><a:ext cx=\"2540000\" cy=\"1270000\"/>"
         "<a:chOff x=\"0\" y=\"0\"/><a:chExt cx=\"1000\" cy=\"500\"/></a:xfrm></wpg:grpSpPr>" +
         shapes + "</wpg:wgp></a:graphicData></a:graphic></wp:anchor></w:drawing>";
}

TEST(VectorShapeParse, DrawingmlGroupMapsChildSpaceToPointsInThePartsFieldOrder) {
  Parsed xml(drawingml_group(shape("rect", "", "x=\"500\" y=\"250\"", "cx=\"500\" cy=\"250\"",
                                   "<a:solidFill><a:srgbClr val=\"FF0000\"/></a:solidFill>"
                                   "<a:ln w=\"25400\"><a:solidFill><a:srgbClr val=\"0000FF\"/></a:solidFill>"
                                   "<a:prstDash val=\"dash\"/></a:ln>")));
  auto d = xml.parse();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->dump(),
            R"({"w":200.0,"h":100.0,"items":[{"t":"rect","x":100.0,"y":50.0,"w":100.0,"h":50.0,)"
            R"("c":"#0000FF","lw":2.0,"fill":"#FF0000","dash":"dash"}]})");
}

TEST(VectorShapeParse, PresetsLinesFlipsOutlinesAndText) {
  Parsed xml(drawingml_group(
      shape("straightConnector1", " flipV=\"1\"", "x=\"0\" y=\"0\"", "cx=\"1000\" cy=\"500\"",
            "<a:ln><a:noFill/></a:ln>") +
      shape("flowChartConnector", "", "x=\"0\" y=\"0\"", "cx=\"100\" cy=\"100\"",
            "<a:ln><a:solidFill><a:sysClr val=\"windowText\" lastClr=\"112233\"/></a:solidFill></a:ln>") +
      shape("wave", "", "x=\"0\" y=\"0\"", "cx=\"100\" cy=\"100\"",
            "<a:solidFill><a:schemeClr val=\"accent1\"/></a:solidFill>",
            "<w:p><w:r><w:rPr><w:b/><w:sz w:val=\"28\"/></w:rPr><w:t> 电源 </w:t></w:r></w:p>"
            "<w:p><w:r><w:t>  </w:t></w:r></w:p><w:p><w:r><w:rPr><w:sz w:val=\"21\"/></w:rPr><w:t>E</w:t></w:r></w:p>") +
      // No off/ext: skipped.
      "<wps:wsp><wps:spPr><a:prstGeom prst=\"rect\"/></wps:spPr></wps:wsp>"));
  auto d = xml.parse();
  ASSERT_TRUE(d);
  const auto& items = (*d)["items"];
  ASSERT_EQ(items.size(), 4u) << d->dump();
  // flipV: from bottom left to top right; a removed outline still draws the line in black.
  EXPECT_EQ(items[0].dump(), R"({"t":"line","x1":0.0,"y1":100.0,"x2":200.0,"y2":0.0,"c":"#000000","w":0.75,"dash":null})");
  EXPECT_EQ(items[1]["t"], "ellipse");
  EXPECT_EQ(items[1]["c"], "#112233");
  EXPECT_EQ(items[2]["t"], "rect");
  EXPECT_TRUE(items[2]["fill"].is_null());  // theme colour: no fill
  EXPECT_EQ(items[3].dump(), R"({"t":"text","x":0.0,"y":0.0,"w":20.0,"h":20.0,"s":"电源\nE","sz":14.0,"b":true})");
}

TEST(VectorShapeParse, InvisibleOrMissingDrawingsAreAbsent) {
  // Only shape has no outline, no fill and no text.
  EXPECT_FALSE(Parsed(drawingml_group(shape("rect", "", "x=\"0\" y=\"0\"", "cx=\"10\" cy=\"10\"",
                                            "<a:ln><a:noFill/></a:ln>")))
                   .parse());
  // No extent size.
  EXPECT_FALSE(Parsed("<w:drawing><wp:inline><wp:extent cx=\"0\" cy=\"100\"/><wps:wsp/></wp:inline></w:drawing>").parse());
  // A lone VML rectangle outside any group.
  EXPECT_FALSE(Parsed("<w:pict><v:rect style=\"width:100pt;height:50pt\" strokecolor=\"red\"/></w:pict>").parse());
  EXPECT_FALSE(Parsed("<w:pict></w:pict>").parse());
}

TEST(VectorShapeParse, UngroupedInlineShapeFillsTheCanvas) {
  Parsed xml("<w:drawing><wp:inline><wp:extent cx=\"635000\" cy=\"317500\"/><a:graphic><a:graphicData>" +
             shape("ellipse", "", "x=\"7\" y=\"7\"", "cx=\"1\" cy=\"1\"") +
             "</a:graphicData></a:graphic></wp:inline></w:drawing>");
  auto d = xml.parse();
  ASSERT_TRUE(d);
  EXPECT_EQ((*d)["items"][0].dump(),
            R"({"t":"ellipse","x":0.0,"y":0.0,"w":50.0,"h":25.0,"c":"#000000","lw":0.75,"fill":null,"dash":null})");
}

std::string vml_group(const std::string& children) {
  return "<w:pict><v:group style=\"position:absolute;margin-left:0;WIDTH:300pt;height:150pt\" "
         "coordorigin=\"100,100\" coordsize=\"600 300\">" + children + "</v:group></w:pict>";
}

TEST(VectorShapeParse, VmlGroupShapesColoursAndText) {
  Parsed xml(vml_group(
      "<v:line from=\"100,100\" to=\"700,400\" strokecolor=\"#f00\" strokeweight=\"2pt\"/>"
      "<v:rect style=\"left:100;top:100;width:200;height:100\" strokecolor=\"windowtext\" fillcolor=\"fuchsia\">"
      "<v:textbox><w:txbxContent><w:p><w:r><w:t>A</w:t></w:r></w:p></w:txbxContent></v:textbox></v:rect>"
      "<v:oval style=\"left:300;top:200;width:100;height:100\" stroked=\"f\" fillcolor=\"Navy\"/>"
      "<v:shape style=\"left:0;top:0;width:0;height:10\"/>"
      "<v:roundrect style=\"left:100;top:100;width:10;height:10\" strokecolor=\"mauve\" filled=\"f\" fillcolor=\"red\" strokeweight=\"x\"/>"));
  auto d = xml.parse();
  ASSERT_TRUE(d);
  EXPECT_EQ((*d)["w"], 300.0);
  const auto& items = (*d)["items"];
  ASSERT_EQ(items.size(), 5u) << d->dump();
  EXPECT_EQ(items[0].dump(), R"({"t":"line","x1":0.0,"y1":0.0,"x2":300.0,"y2":150.0,"c":"#f00","w":2.0,"dash":null})");
  EXPECT_EQ(items[1].dump(), R"({"t":"rect","x":0.0,"y":0.0,"w":100.0,"h":50.0,"c":"#000000","lw":0.75,"fill":null,"dash":null})");
  EXPECT_EQ(items[2]["s"], "A");
  EXPECT_EQ(items[3].dump(), R"({"t":"ellipse","x":100.0,"y":50.0,"w":50.0,"h":50.0,"c":null,"lw":0.75,"fill":"#000080","dash":null})");
  // Unknown outline colour: black; no fill when filled="f"; unreadable weight: 0.75.
  EXPECT_EQ(items[4]["c"], "#000000");
  EXPECT_TRUE(items[4]["fill"].is_null());
  EXPECT_EQ(items[4]["lw"], 0.75);
}

TEST(VectorShapeParse, AlternateContentFallsBackToVmlWhenTheChoiceIsInvisible) {
  Parsed xml("<mc:AlternateContent><mc:Choice Requires=\"wpg\">" +
             drawingml_group(shape("rect", "", "x=\"0\" y=\"0\"", "cx=\"10\" cy=\"10\"", "<a:ln><a:noFill/></a:ln>")) +
             "</mc:Choice><mc:Fallback>" + vml_group("<v:oval style=\"left:100;top:100;width:60;height:30\"/>") +
             "</mc:Fallback></mc:AlternateContent>");
  auto d = xml.parse();
  ASSERT_TRUE(d);
  EXPECT_EQ((*d)["items"][0]["t"], "ellipse");
}

TEST(VectorShapeParse, BadNumbersAndMissingCoordinateSizeAreAbsentNotThrown) {
  EXPECT_FALSE(Parsed("<w:pict><v:group style=\"width:abc;height:10pt\"><v:line/></v:group></w:pict>").parse());
  EXPECT_FALSE(Parsed("<w:pict><v:group style=\"width:10pt;height:10pt\" coordsize=\"1\"><v:line/></v:group></w:pict>").parse());
  EXPECT_FALSE(vector_shape::parse(nullptr));
}

// ---- rendering ----

json description(double w, double h, json items) { return json{{"w", w}, {"h", h}, {"items", std::move(items)}}; }

TEST(VectorShapeRender, DeliversTwoPixelsPerPointAndCapsTheCanvas) {
  json line = {{"t", "line"}, {"x1", 0}, {"y1", 0}, {"x2", 10}, {"y2", 10}, {"c", "#000000"}, {"w", 1}, {"dash", nullptr}};
  EXPECT_EQ(vector_shape::render(description(500, 300, {line})).size(), cv::Size(1000, 600));
  EXPECT_EQ(vector_shape::render(description(2000, 100, {line})).size(), cv::Size(4000, 200));
  // Absurd sizes stay within the canvas limit instead of asking for billions of pixels.
  cv::Mat huge = vector_shape::render(description(1.0e7, 10, {line}));
  EXPECT_LE(std::max(huge.cols, huge.rows), vector_shape::MAX_CANVAS_SIDE);
  EXPECT_THROW(vector_shape::render(json::array()), std::invalid_argument);
}

// Descriptions come back from the picture store; odd members are drawn around, never trusted.
TEST(VectorShapeRender, OddDescriptionsStillRender) {
  json odd_items = {
      {{"t", "text"}, {"x", 0}, {"y", 0}, {"w", 0.1}, {"h", 0.1}, {"s", "字"}, {"sz", 1e9}, {"b", "yes"}},
      {{"t", "line"}, {"x1", "a"}, {"y1", nullptr}, {"x2", 1e300}, {"y2", -1e300}, {"w", 1e300}},
      {{"t", "ellipse"}, {"x", 0}, {"y", 0}, {"w", -5}, {"h", 0}, {"c", "#000"}, {"lw", -1}},
      {{"t", "text"}, {"s", std::string("\xff\xfe bad")}},
      {{"t", "unknown"}},
      42,
  };
  EXPECT_EQ(vector_shape::render(description(0.1, 0.1, odd_items)).size(), cv::Size(1, 1));
  EXPECT_EQ(vector_shape::render(description(50, 50, odd_items)).size(), cv::Size(100, 100));
}

TEST(VectorShapeRender, InkLiesWhereTheShapesAre) {
  json items = {
      {{"t", "rect"}, {"x", 10}, {"y", 10}, {"w", 40}, {"h", 20}, {"c", "#000000"}, {"lw", 1}, {"fill", "#FF0000"}, {"dash", nullptr}},
      {{"t", "ellipse"}, {"x", 60}, {"y", 10}, {"w", 30}, {"h", 30}, {"c", "#0000FF"}, {"lw", 2}, {"fill", nullptr}, {"dash", nullptr}},
      {{"t", "line"}, {"x1", 0}, {"y1", 45}, {"x2", 100}, {"y2", 45}, {"c", "#00AA00"}, {"w", 1}, {"dash", "sysDash"}},
      {{"t", "rect"}, {"x", 0}, {"y", 0}, {"w", 5}, {"h", 5}, {"c", "not a colour"}, {"lw", 1}, {"fill", "bad"}, {"dash", nullptr}},
  };
  cv::Mat image = vector_shape::render(description(100, 50, items));
  ASSERT_EQ(image.size(), cv::Size(200, 100));
  ASSERT_EQ(image.channels(), 4);
  using probes::bgra_at;
  EXPECT_EQ(bgra_at(image, 60, 40), cv::Vec4b(0, 0, 255, 255));   // red fill inside the rectangle
  EXPECT_LT(bgra_at(image, 20, 20)[2], 60);                        // its black outline
  EXPECT_EQ(bgra_at(image, 150, 50)[3], 0);                        // inside the ellipse: transparent
  EXPECT_GT(bgra_at(image, 120, 50)[0], 150);                      // its blue outline at the left
  EXPECT_GT(bgra_at(image, 120, 50)[3], 150);
  EXPECT_EQ(bgra_at(image, 190, 5)[3], 0);                         // nothing drawn here
  // The dashed line: ink and gaps alternate along y = 90.
  int inked = 0, gaps = 0;
  for (int x = 0; x < 200; ++x) (bgra_at(image, x, 90)[3] > 128 ? inked : gaps)++;
  EXPECT_GT(inked, 60);
  EXPECT_GT(gaps, 40);
  // Unusable colours draw no outline and no fill, and the rest of the drawing still comes out.
  EXPECT_EQ(bgra_at(image, 0, 5)[3], 0);
}

TEST(VectorShapeRender, ChineseTextHasGlyphsCentredInItsBox) {
  json text = {{"t", "text"}, {"x", 0}, {"y", 0}, {"w", 120}, {"h", 40}, {"s", "电阻"}, {"sz", 20}, {"b", false}};
  cv::Mat image = vector_shape::render(description(120, 40, {text}));
  cv::Mat alpha;
  cv::extractChannel(image, alpha, 3);
  cv::Rect ink = probes::ink_box(alpha, 64);
  ASSERT_FALSE(ink.empty());
  // Centred: the ink box's middle is near the picture's middle.
  EXPECT_NEAR(ink.x + ink.width / 2.0, 120.0, 8);
  EXPECT_NEAR(ink.y + ink.height / 2.0, 40.0, 8);
  // Two 20 pt characters are about 80 pixels wide at 2 px/pt.
  EXPECT_GT(ink.width, 60);
  // Glyphs, not two empty boxes: strokes cross the middle of each character cell.
  EXPECT_TRUE(probes::has_strokes_inside(alpha, ink, 64));
  // The probe itself tells a missing-glyph box from a glyph.
  cv::Mat tofu(40, 40, CV_8U, cv::Scalar(0));
  cv::rectangle(tofu, cv::Rect(5, 5, 30, 30), cv::Scalar(255), 2);
  EXPECT_FALSE(probes::has_strokes_inside(tofu, probes::ink_box(tofu, 64), 64));
}

TEST(VectorShapeRender, PngOfTheStoredJson) {
  std::string png = vector_shape::render_png(
      R"({"w": 50, "h": 20, "items": [{"t": "rect", "x": 1, "y": 1, "w": 48, "h": 18, "c": "#000000", "lw": 1, "fill": null, "dash": null}]})");
  cv::Mat decoded = photo::decode_image(png);
  EXPECT_EQ(decoded.size(), cv::Size(100, 40));
  EXPECT_THROW(vector_shape::render_png("{not json"), std::exception);
}

// From the document's XML to the served PNG: the ink of each shape lies where the drawing puts it.
TEST(VectorShapeRender, DrawingmlAndVmlDrawingsEndToEnd) {
  // DrawingML: the 200 x 100 pt group with a filled box at (100, 50) of 100 x 50 pt labelled "电源",
  // and a connector along the top edge.
  Parsed drawingml(drawingml_group(
      shape("rect", "", "x=\"500\" y=\"250\"", "cx=\"500\" cy=\"250\"",
            "<a:solidFill><a:srgbClr val=\"FFFF00\"/></a:solidFill>", "<w:p><w:r><w:rPr><w:sz w:val=\"40\"/></w:rPr><w:t>电源</w:t></w:r></w:p>") +
      shape("straightConnector1", "", "x=\"0\" y=\"25\"", "cx=\"1000\" cy=\"0\"")));
  auto d = drawingml.parse();
  ASSERT_TRUE(d);
  cv::Mat a = photo::decode_image(vector_shape::render_png(d->dump()));
  ASSERT_EQ(a.size(), cv::Size(400, 200));
  EXPECT_EQ(probes::bgra_at(a, 215, 110), cv::Vec4b(0, 255, 255, 255));  // yellow fill, left of the label
  EXPECT_GT(probes::bgra_at(a, 50, 10)[3], 150);                          // the connector at y = 5 pt
  EXPECT_EQ(probes::bgra_at(a, 50, 100)[3], 0);                           // empty left half
  // Black label pixels are dark in every channel; the yellow fill has a high green channel.
  cv::Mat green;
  cv::extractChannel(a(cv::Rect(200, 100, 200, 100)), green, 1);
  cv::Mat text_mask = green < 100;
  cv::Rect text_box = probes::ink_box(text_mask, 0);
  ASSERT_FALSE(text_box.empty());
  EXPECT_NEAR(200 + text_box.x + text_box.width / 2.0, 300, 6);  // centred in the box
  EXPECT_NEAR(100 + text_box.y + text_box.height / 2.0, 150, 6);
  EXPECT_TRUE(probes::has_strokes_inside(text_mask, text_box, 0));

  // VML: a 300 x 150 pt group with an oval in its right half and a red line along its bottom.
  Parsed vml(vml_group("<v:oval style=\"left:400;top:100;width:300;height:300\" fillcolor=\"blue\"/>"
                       "<v:line from=\"100,390\" to=\"700,390\" strokecolor=\"red\" strokeweight=\"2pt\"/>"));
  auto v = vml.parse();
  ASSERT_TRUE(v);
  cv::Mat b = photo::decode_image(vector_shape::render_png(v->dump()));
  ASSERT_EQ(b.size(), cv::Size(600, 300));
  EXPECT_EQ(probes::bgra_at(b, 450, 150), cv::Vec4b(255, 0, 0, 255));  // oval centre, blue
  EXPECT_EQ(probes::bgra_at(b, 320, 20)[3], 0);                          // outside the oval's corner
  cv::Vec4b line = probes::bgra_at(b, 100, 290);                         // y = 145 pt
  EXPECT_GT(line[2], 200);
  EXPECT_LT(line[1], 60);
  EXPECT_GT(line[3], 200);
}

}  // namespace
}  // namespace mwk::docview
