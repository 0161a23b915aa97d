// The fixtures a teacher's documents look like (made with LibreOffice, pandoc and by hand; see
// scripts/make-docview-fixtures.sh), checked through `mathwick docmodel` for what the tablet
// would show: labels, equation LaTeX, table shapes and picture keys.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "docview/docmodel_cli.h"
#include "docview/docx_content.h"
#include "docview/picture_store.h"
#include "docview/render/tests/wmf_writer.h"
#include "foundation/digest.h"

namespace mwk::docview {
namespace {

namespace fs = std::filesystem;
// The path is relative, so these tests only find their fixtures when run from the directory that
// contains docview/tests/fixtures.
const fs::path FIXTURES = "docview/tests/fixtures";

// Binary mode keeps every byte as stored, so digests taken of the result (media_key) match those
// of the same file read elsewhere.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Runs the docmodel command in-process with the input and, when given, "--pictures <folder>", and
// returns its stdout parsed as JSON. A nonzero status is reported with both streams but does not
// stop the test.
Json docmodel(const fs::path& input, const std::optional<fs::path>& pictures = std::nullopt) {
  std::vector<std::string> args{input.string()};
  if (pictures) {
    args.push_back("--pictures");
    args.push_back(pictures->string());
  }
  std::ostringstream out, err;
  const int status = run_docmodel(args, out, err);
  // EXPECT rather than ASSERT: ASSERT_* returns from the function, which only compiles in
  // functions returning void.
  EXPECT_EQ(status, 0) << out.str() << err.str();
  return Json::parse(out.str());
}

// A paragraph as the tablet reads it: texts, $LaTeX$ and [key] for pictures.
std::string shown(const Json& paragraph) {
  // Items of other kinds add nothing. For example, a text "1. " followed by a math "x^{2}" gives
  // "1. $x^{2}$".
  std::string out;
  for (const auto& item : paragraph["items"]) {
    if (item["t"] == "text") out += item["s"].get<std::string>();
    if (item["t"] == "math") out += "$" + item["latex"].get<std::string>() + "$";
    if (item["t"] == "img") out += "[" + item["key"].get<std::string>() + "]";
  }
  return out;
}

// Only top-level "para" blocks are kept. Tables are skipped and their cell paragraphs are not
// included, so an index into this list is not a block index.
std::vector<std::string> paragraphs(const Json& model) {
  std::vector<std::string> out;
  for (const auto& block : model["blocks"]) {
    if (block["t"] == "para") out.push_back(shown(block));
  }
  return out;
}

std::vector<Json> tables(const Json& model) {
  std::vector<Json> out;
  for (const auto& block : model["blocks"]) {
    if (block["t"] == "table") out.push_back(block);
  }
  return out;
}

// Returns the first entry whose key matches, or nullptr. The pointer points into model and lives
// only as long as it does.
const Json* picture_entry(const Json& model, const std::string& key) {
  for (const auto& entry : model["pictures"]) {
    if (entry["key"] == key) return &entry;
  }
  return nullptr;
}

// "m" plus the first 16 hex digits of the MD5 of the bytes; the tests compare keys in the model
// against this value computed from the source file.
std::string media_key(const std::string& bytes) { return "m" + md5_hex(bytes).substr(0, 16); }

// rfind with position 0 only tests whether the 8-byte PNG signature is a prefix of the file.
bool is_png_file(const fs::path& path) { return read_file(path).rfind("\x89PNG\r\n\x1a\n", 0) == 0; }

// The pid keeps concurrent test processes apart. rand is never seeded here, so within one process
// it only varies between calls. The destructor deletes the folder, so anything drawn into it must
// be checked before the test ends.
struct TempDir {
  fs::path path = fs::temp_directory_path() / ("docview_fixture_" + std::to_string(::getpid()) + "_" +
                                               std::to_string(std::rand()));
  TempDir() { fs::create_directories(path); }
  ~TempDir() { fs::remove_all(path); }
};

TEST(Fixtures, ExamPaperFromLibreOffice) {
  TempDir out;
  const Json model = docmodel(FIXTURES / "exam_paper.docx", out.path);
  const auto p = paragraphs(model);
  const std::string triangle = media_key(read_file(FIXTURES / "sources/triangle.png"));
  // At least 12 paragraphs, so the indexes up to p[10] below are in range.
  ASSERT_GE(p.size(), 12u);
  EXPECT_EQ(p[0], "2026 学年第一学期期末考试 数学");
  EXPECT_EQ(p[2], "一、选择题（每小题 5 分）");
  EXPECT_EQ(p[3], "1. 已知 $x^{2}=4$，且 x 大于 0，则 x 等于（　　）");
  // The inline picture comes out as its media key in brackets, ahead of the text that follows it
  // in the run order.
  EXPECT_EQ(p[4], "2. [" + triangle + "]如图，在直角三角形 ABC 中，∠C = 90°，AC = 3，BC = 4，则斜边 AB 的长为（　　）");
  EXPECT_EQ(p[5], "二、解答题");
  EXPECT_EQ(p[6], "1. 计算 $\\frac{1}{2}+\\sqrt{9}$。");
  EXPECT_EQ(p[7], "(1)写出计算过程；");
  EXPECT_EQ(p[8], "(2)说明每一步的依据。");
  EXPECT_EQ(p[9], "2. 下图是一个简单电路，请指出电源和灯泡。");
  // The choice options: one row of four cells.
  const auto t = tables(model);
  ASSERT_EQ(t.size(), 1u);
  ASSERT_EQ(t[0]["rows"].size(), 1u);
  std::vector<std::string> options;
  // Only the first paragraph of each cell is compared.
  for (const auto& cell : t[0]["rows"][0]["cells"]) options.push_back(shown(cell["paras"][0]));
  EXPECT_EQ(options, (std::vector<std::string>{"A．1", "B．2", "C．3", "D．4"}));
  EXPECT_EQ(t[0]["cols"].size(), 4u);
  // The circuit drawing made of shapes: a drawing key, drawn into the folder.
  const std::string circuit = p[10];
  // A drawing paragraph must consist only of "[key]". substr(1, size - 2) strips the two brackets
  // to get the key that is looked up in the pictures list.
  ASSERT_EQ(circuit.substr(0, 2), "[v") << circuit;
  const Json* drawing = picture_entry(model, circuit.substr(1, circuit.size() - 2));
  ASSERT_NE(drawing, nullptr);
  EXPECT_EQ((*drawing)["kind"], "drawing");
  EXPECT_TRUE(is_png_file(out.path / (*drawing)["file"].get<std::string>()));
  // 415.3 pt is 8306 twips / 20, for example an 11906-twip page less two 1800-twip margins.
  EXPECT_NEAR(model["page_pt"].get<double>(), 415.3, 0.1);
  // Host paragraphs: 4 before the table, its 4 cells and the row end.
  EXPECT_EQ(model["blocks"][5]["ci"].get<int>(), model["blocks"][5]["pi"].get<int>() + 1);
}

TEST(Fixtures, AnswerSheetTableAndFloatingPictureFromHtml) {
  // No pictures folder is passed, so only the model is checked, not any drawn files.
  const Json model = docmodel(FIXTURES / "answer_sheet.docx");
  const auto t = tables(model);
  ASSERT_EQ(t.size(), 1u);
  const Json& rows = t[0]["rows"];
  ASSERT_EQ(rows.size(), 3u);
  // "span" is the horizontal merge of the cell, "vm" the vertical one: "restart" opens a merged
  // column and "continue" joins the cell above.
  EXPECT_EQ(rows[0]["cells"][0]["span"], 2);
  EXPECT_EQ(rows[0]["cells"][0]["bg"], "d9d9d9");
  EXPECT_EQ(shown(rows[0]["cells"][0]["paras"][0]), "题号与答案");
  EXPECT_EQ(rows[0]["cells"][1]["vm"], "restart");
  EXPECT_EQ(rows[1]["cells"][2]["vm"], "continue");
  EXPECT_EQ(shown(rows[2]["cells"][1]["paras"][0]), "y = −1");
  EXPECT_TRUE(rows[0]["cells"][0].contains("bd"));
  // The picture floats at the right of its paragraph's text.
  const std::string triangle = media_key(read_file(FIXTURES / "sources/triangle.png"));
  bool found = false;
  for (const auto& block : model["blocks"]) {
    // Only paragraphs that have floating rows are checked; found makes sure at least one exists.
    if (block["t"] != "para" || !block.contains("bands")) continue;
    found = true;
    EXPECT_EQ(shown(block), "如右图，三角形的面积为 6。");
    EXPECT_EQ(block["bands"][0]["side"], "right");
    EXPECT_EQ(block["bands"][0]["items"][0]["key"], triangle);
    EXPECT_EQ(block["bands"][0]["items"][0]["w"], 90.0);
  }
  EXPECT_TRUE(found);
}

TEST(Fixtures, EquationsAndListsFromPandoc) {
  const Json model = docmodel(FIXTURES / "equations.docx");
  const auto p = paragraphs(model);
  ASSERT_GE(p.size(), 8u);
  EXPECT_EQ(p[1], "1.\t解方程 $x^{2}-5x+6=0$。");
  EXPECT_EQ(p[2], "1.\t用因式分解法；");
  EXPECT_EQ(p[3], "2.\t用求根公式 $x=\\frac{-b\\pm \\sqrt{b^{2}-4ac}}{2a}$。");
  // pandoc writes sin as a plain upright run, not as a function: braced, it reads back the same.
  EXPECT_EQ(p[4], "2.\t已知函数 $f(x)={\\sin}x+{\\cos}x$，求 $f(\\frac{\\pi}{4})$ 的值。");
  EXPECT_EQ(p[5], "3.\t计算定积分：");
  // The thin space pandoc leaves inside a run stays the character it is.
  EXPECT_EQ(p[6], "$\\int_{0}^{1}x^{2}\u2009dx=\\frac{1}{3}$");
  const auto t = tables(model);
  ASSERT_EQ(t.size(), 1u);
  ASSERT_EQ(t[0]["rows"].size(), 3u);
  EXPECT_EQ(shown(t[0]["rows"][1]["cells"][1]["paras"][0]), "$\\sqrt{2}$");
  EXPECT_TRUE(model["pictures"].empty());
}

TEST(Fixtures, HandWrittenCircuitFieldsAndMetafile) {
  // The equation picture is a WMF made here: a fraction bar, text and a polygon.
  testing::WmfWriter wmf;
  // The placeable header and window both use 1440 x 720 units at 1440 per inch. Each select refers
  // to the object created just before it: pen 0, brush 1, font 2.
  wmf.placeable(0, 0, 1440, 720, 1440).window(0, 0, 1440, 720);
  wmf.create_pen(0, 20, 0x000000).select(0).line(100, 360, 1300, 360);
  wmf.create_brush(0, 0x000000).select(1).polygon({{100, 600}, {300, 600}, {200, 700}});
  wmf.create_font(-240, 400, false, 0, "Times New Roman").select(2).text_out(200, 100, "P=UI");
  const std::string wmf_bytes = wmf.bytes();
  std::string xml = read_file(FIXTURES / "circuit_fields.xml");
  const std::string placeholder = "@EQUATION_WMF@";
  ASSERT_NE(xml.find(placeholder), std::string::npos);
  // Base64 is written by hand with the standard alphabet, so the WMF bytes can be spliced into the
  // XML template as a binary part.
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string base64;
  // Each 3 input bytes give 4 characters. Missing trailing bytes are read as 0 and their
  // characters become '='. For example, 4 bytes give "xxxx" + "xx==".
  for (std::size_t i = 0; i < wmf_bytes.size(); i += 3) {
    const unsigned char b0 = wmf_bytes[i];
    const unsigned char b1 = i + 1 < wmf_bytes.size() ? wmf_bytes[i + 1] : 0;
    const unsigned char b2 = i + 2 < wmf_bytes.size() ? wmf_bytes[i + 2] : 0;
    base64 += alphabet[b0 >> 2];
    base64 += alphabet[((b0 & 3) << 4) | (b1 >> 4)];
    base64 += i + 1 < wmf_bytes.size() ? alphabet[((b1 & 15) << 2) | (b2 >> 6)] : '=';
    base64 += i + 2 < wmf_bytes.size() ? alphabet[b2 & 63] : '=';
  }
  // The placeholder was asserted present above, so find cannot return npos here.
  xml.replace(xml.find(placeholder), placeholder.size(), base64);
  TempDir out;
  const fs::path input = out.path / "circuit_fields.xml";
  // The temporary stream is flushed and closed at the end of this statement, before docmodel reads
  // the file.
  std::ofstream(input, std::ios::binary) << xml;
  const Json model = docmodel(input, out.path / "pictures");

  const Json& blocks = model["blocks"];
  ASSERT_EQ(blocks.size(), 5u);
  EXPECT_EQ(blocks[0]["heading"], 1);
  EXPECT_EQ(blocks[0]["bold"], true);
  EXPECT_EQ(blocks[0]["sz"], 16.0);
  EXPECT_EQ(shown(blocks[1]), "1. 如图所示电路，电源电压为 6 V，灯泡电阻 R = $\\frac{U}{I}$，求电流 $I=\\frac{U}{R}$。");
  // 1.5 × 15.6 = 23.4.
  EXPECT_NEAR(blocks[1]["line_pt"].get<double>(), 23.4, 1e-9);  // 1.5 lines on a 15.6 pt grid
  EXPECT_NEAR(blocks[1]["ind_first"].get<double>(), 21.0, 1e-9);

  // The circuit: a VML group becomes a drawing of 200 x 100 pt.
  const Json& circuit = blocks[2]["items"][0];
  EXPECT_EQ(circuit["t"], "img");
  EXPECT_EQ(circuit["w"], 200.0);
  EXPECT_EQ(circuit["h"], 100.0);
  // A key starting with 'v' marks a picture drawn from shapes, as in "[v" in the exam paper test.
  EXPECT_EQ(circuit["key"].get<std::string>()[0], 'v');
  const Json* drawing = picture_entry(model, circuit["key"]);
  ASSERT_NE(drawing, nullptr);
  EXPECT_TRUE(is_png_file(out.path / "pictures" / (*drawing)["file"].get<std::string>()));

  // The EQ field of a simple field and the equation picture (a metafile, drawn as PNG).
  const Json& items = blocks[3]["items"];
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items[1]["t"], "math");
  EXPECT_NE(items[1]["latex"].get<std::string>().find("R"), std::string::npos);
  // The key is computed from the raw WMF bytes, so it only matches if the base64 above decodes
  // back byte for byte.
  EXPECT_EQ(items[3]["key"], media_key(wmf_bytes));
  EXPECT_EQ(items[3]["w"], 60.0);
  const Json* equation_picture = picture_entry(model, items[3]["key"]);
  ASSERT_NE(equation_picture, nullptr);
  EXPECT_EQ((*equation_picture)["kind"], "metafile");
  // ASSERT here so a metafile that failed to draw stops the test with the entry dumped, instead of
  // reading a file name that is not there.
  ASSERT_TRUE(equation_picture->contains("file")) << equation_picture->dump();
  EXPECT_TRUE(is_png_file(out.path / "pictures" / (*equation_picture)["file"].get<std::string>()));

  // The floating, cropped picture at 300 pt sits at the right.
  const Json& row = blocks[4]["bands"][0];
  EXPECT_EQ(row["side"], "right");
  EXPECT_EQ(row["x"], 300.0);
  // The crop is appended to the media key, so a cropped and an uncropped use of one image get
  // different keys.
  EXPECT_EQ(row["items"][0]["key"], media_key(read_file(FIXTURES / "sources/triangle.png")) + "_c0_0_10000_0");
  EXPECT_EQ(shown(blocks[4]), "3. 如右图，直角三角形的两条直角边分别为 3 cm 和 4 cm，求斜边上的高。");

  EXPECT_EQ(model["header"].size(), 1u);
  EXPECT_EQ(shown(model["header"][0]), "九年级物理 期末复习");
  EXPECT_NEAR(model["page_pt"].get<double>(), 415.3, 1e-9);
  EXPECT_EQ(model["default_sz"], 10.5);
}

// Unreadable or missing input exits with 1 and still prints a JSON reply with ok false. Usage
// errors (no arguments, an unknown flag) exit with 2. Only the status is checked for those.
TEST(Fixtures, DocmodelReportsUnreadableInputInTheReplyShape) {
  TempDir dir;
  const fs::path broken = dir.path / "broken.xml";
  // The text is not XML, which the reply reports as "bad_xml".
  std::ofstream(broken) << "这不是文档";
  std::ostringstream out, err;
  EXPECT_EQ(run_docmodel({broken.string()}, out, err), 1);
  const Json reply = Json::parse(out.str());
  EXPECT_EQ(reply["ok"], false);
  EXPECT_EQ(reply["code"], "bad_xml");
  std::ostringstream out2, err2;
  EXPECT_EQ(run_docmodel({(dir.path / "missing.docx").string()}, out2, err2), 1);
  EXPECT_EQ(Json::parse(out2.str())["ok"], false);
  EXPECT_EQ(run_docmodel({}, out2, err2), 2);
  EXPECT_EQ(run_docmodel({"a.docx", "--bogus"}, out2, err2), 2);
}

}  // namespace
}  // namespace mwk::docview
