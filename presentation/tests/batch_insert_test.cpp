// Several formulas from a photo onto one slide (SlideEditor::insert_ppt) against a scripted add-in
// that keeps the slide's shapes: pastes add shapes, placing moves and resizes them, a deletion
// removes one. What the test checks is the slide the add-in ends up with.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "convert/chain.h"
#include "foundation/errors.h"
#include "presentation/slide_editor.h"
#include "tests/support/temp_dir.h"
#include "wps_bridge/bridge_channel.h"
#include "wps_bridge/tests/fake_addin.h"

namespace mwk::presentation {
namespace {

using nlohmann::json;
using wps_bridge::testing::FakeAddin;

constexpr double SLIDE_W = 960, SLIDE_H = 540;
constexpr double PROGRAM_FONT_SIZE = 28;

struct Shape {
  std::int64_t id;
  double l, t, w, h;
  std::string text;
  bool placeholder = false;
  double size = PROGRAM_FONT_SIZE;
  bool formula = false;
};

// Slide 1 of /x/lesson.pptx in an editing window. The formula pasted n-th (from 0) comes out as
// `formula_sizes[n]` (width, height at the program's font size); a paste listed in `garbled` puts
// other text on the slide than the package held.
struct SlideWorld {
  std::mutex lock;
  std::vector<Shape> shapes;
  std::vector<Size> formula_sizes;
  std::vector<int> garbled;
  int opened = 0, closed = 0, pasted = 0, exports = 0;
  std::int64_t next_id = 100;

  Shape* find(std::int64_t id) {
    auto it = std::find_if(shapes.begin(), shapes.end(), [&](const Shape& s) { return s.id == id; });
    return it == shapes.end() ? nullptr : &*it;
  }
  static std::int64_t handle_of(const json& arg) { return arg.value("$h", std::int64_t{-1}); }

  json facts_of(const Shape& s) const {
    return {{"left", s.l}, {"top", s.t}, {"width", s.w}, {"height", s.h}, {"size", s.size}};
  }

  json answer(const json& op) {
    std::lock_guard guard(lock);
    std::string kind = op["op"];
    std::string name = op.value("name", "");
    const json args = op.value("args", json::array());
    std::int64_t h = op.value("h", std::int64_t{-1});
    if (kind == "fn" && name == "bindSlide") {
      return FakeAddin::ok({{"pres", {{"$h", 10}}}, {"window", {{"$h", 30}}}, {"slide", {{"$h", 11}}}, {"index", 1},
                            {"show", false}, {"name", "lesson.pptx"}, {"full_name", "/x/lesson.pptx"}});
    }
    if (kind == "fn" && name == "slideShapes") {
      json listed = json::array();
      for (const auto& s : shapes) {
        listed.push_back({{"l", s.l}, {"t", s.t}, {"w", s.w}, {"h", s.h}, {"text", s.text}, {"placeholder", s.placeholder}});
      }
      return FakeAddin::ok({{"w", SLIDE_W}, {"h", SLIDE_H}, {"shapes", listed}});
    }
    if (kind == "fn" && name == "slideState") {
      return FakeAddin::ok({{"w", SLIDE_W}, {"h", SLIDE_H}, {"index", 1}, {"count", 3}, {"name", "lesson.pptx"},
                            {"full_name", "/x/lesson.pptx"}, {"shapes", 4}});
    }
    if (kind == "fn" && name == "exportSlide") {
      ++exports;
      std::ofstream(args[2].get<std::string>(), std::ios::binary) << std::string("\x89PNG\r\n\x1a\n", 8) << exports;
      return FakeAddin::ok(true);
    }
    if (kind == "fn" && name == "openPackage") {
      if (!std::filesystem::exists(args[1].get<std::string>())) return {{"ok", false}, {"err", "文件不存在"}};
      int n = opened++;
      return FakeAddin::ok({{"pres", {{"$h", 500 + n}}}, {"shape", {{"$h", 600 + n}}}, {"range", {{"$h", 700 + n}}},
                            {"text", "formula " + std::to_string(n)}, {"length", 9}});
    }
    if (kind == "fn" && name == "closeQuietly") {
      ++closed;
      return FakeAddin::ok(nullptr);
    }
    if (kind == "fn" && name == "pasteShape") {
      int n = pasted++;
      auto before = static_cast<std::int64_t>(shapes.size());
      Size size = formula_sizes.at(static_cast<size_t>(n));
      bool wrong = std::find(garbled.begin(), garbled.end(), n) != garbled.end();
      // The package's formula n arrives as the last shape, where the program puts a paste.
      shapes.push_back({next_id++, 0, 0, size.width, size.height, wrong ? "something else" : "formula " + std::to_string(n),
                        false, PROGRAM_FONT_SIZE, true});
      return FakeAddin::ok({{"before", before}, {"after", before + 1}, {"now", 1}});
    }
    if (kind == "fn" && name == "newShape") {
      const Shape& s = shapes.at(static_cast<size_t>(args[1].get<std::int64_t>() - 1));
      return FakeAddin::ok({{"shape", {{"$h", s.id}}}, {"text", s.text}, {"key", s.id}, {"name", "Equation " + std::to_string(s.id)}});
    }
    if (kind == "fn" && name == "placeBlank") {
      Shape* s = find(handle_of(args[0]));
      if (!s) return {{"ok", false}, {"err", "形状不存在"}};
      s->l = args[1].get<double>();
      s->t = args[2].get<double>();
      if (args[3].is_number()) {
        // The box grows with the font.
        double factor = args[3].get<double>() / s->size;
        s->w *= factor;
        s->h *= factor;
        s->size = args[3].get<double>();
      }
      return FakeAddin::ok(facts_of(*s));
    }
    if (kind == "get" && name == "Delete") return FakeAddin::ok({{"$m", 1}});
    if (kind == "call" && name == "Delete") {
      shapes.erase(std::remove_if(shapes.begin(), shapes.end(), [&](const Shape& s) { return s.id == h; }), shapes.end());
      return FakeAddin::ok(nullptr);
    }
    return {{"ok", false}, {"err", "对象没有成员 " + name}};
  }

  std::vector<Shape> formulas() {
    std::lock_guard guard(lock);
    std::vector<Shape> out;
    std::copy_if(shapes.begin(), shapes.end(), std::back_inserter(out), [](const Shape& s) { return s.formula; });
    return out;
  }
};

struct BatchInsertion : ::testing::Test {
  mwk::testing::TempDir dir;
  wps_bridge::Bridge bridge{"/nonexistent"};
  SlideWorld world;
  FakeAddin addin{bridge, "powerpoint", "i-1", [this](const json& op) { return world.answer(op); }};
  PptBridge ppt{"resources/template.pptx", [this] { return dir.path(); }};
  double now = 1000.0;
  SlideView view{ppt, [this] { return dir.path(); }, 1280, [this] { return now; }};
  SlideEditor editor{view, [this] { return now; }, [](double) {}};

  void SetUp() override { ppt.seams().get_wpp = [this] { return bridge.application("powerpoint"); }; }

  static std::vector<std::string> formulas(int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back(latex_to_omml("x_{" + std::to_string(i) + "}"));
    return out;
  }
  // Equation packages left in the temporary folder.
  int packages_left() {
    int count = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path()))
      if (entry.path().extension() == ".pptx") ++count;
    return count;
  }
  // The snapshot exports the slide again only when the gate was invalidated: two snapshots in a
  // row export once.
  void snapshot_twice() {
    view.snapshot();
    view.snapshot();
  }
};

bool clash(const Shape& a, const Shape& b) {
  return a.l < b.l + b.w + GAP && b.l < a.l + a.w + GAP && a.t < b.t + b.h + GAP && b.t < a.t + a.h + GAP;
}

TEST_F(BatchInsertion, StackedFormulasStayClearOfEachOtherAndOfTheSlidesShapes) {
  world.shapes = {
      {1, 0, 0, 960, 540, ""},                      // the background picture: no obstacle
      {2, 48, 20, 864, 70, "勾股定理", true},        // the title
      {3, 48, 120, 400, 300, "", true},             // an empty placeholder: no obstacle
      {4, 600, 150, 300, 220, "直角三角形的图"},
  };
  const std::vector<Shape> before = world.shapes;
  world.formula_sizes = {{180, 60}, {90, 40}, {260, 80}, {120, 45}, {75, 30}, {210, 70}, {140, 50}, {100, 90}};
  snapshot_twice();
  ASSERT_EQ(world.exports, 1);

  json reply = editor.insert_ppt(formulas(8), "stack", {}, 1.0, std::nullopt);

  EXPECT_EQ(reply["slide"], 1);
  EXPECT_EQ(reply["count"], 8);
  EXPECT_EQ(reply["crowded"], false);
  EXPECT_TRUE(reply["size"].is_null());
  auto placed = world.formulas();
  ASSERT_EQ(placed.size(), 8u);
  ASSERT_EQ(reply["shapes"].size(), 8u);
  for (size_t i = 0; i < placed.size(); ++i) {
    const Shape& f = placed[i];
    SCOPED_TRACE(i);
    // The reply reads back what is on the slide.
    EXPECT_EQ(reply["shapes"][i], (json{{"id", f.id}, {"l", f.l}, {"t", f.t}, {"w", f.w}, {"h", f.h}}));
    EXPECT_EQ(f.w, world.formula_sizes[i].width) << "placed at the program's size";
    EXPECT_GE(f.l, SLIDE_W * MARGIN);
    EXPECT_GE(f.t, SLIDE_H * MARGIN);
    EXPECT_LE(f.l + f.w, SLIDE_W * (1 - MARGIN) + 1e-6);
    EXPECT_LE(f.t + f.h, SLIDE_H * (1 - MARGIN) + 1e-6);
    for (size_t j = 0; j < i; ++j) EXPECT_FALSE(clash(f, placed[j])) << "formula " << j;
    for (const Shape& old : {before[1], before[3]}) EXPECT_FALSE(clash(f, old)) << old.text;
  }
  // The empty placeholder is no obstacle: the first formula takes the top-left spot under the title.
  EXPECT_EQ(placed[0].l, 48);
  EXPECT_EQ(placed[0].t, 27 + 6 * 12);

  EXPECT_EQ(world.opened, 8);
  EXPECT_EQ(world.closed, 8);
  EXPECT_EQ(packages_left(), 0);
  snapshot_twice();
  EXPECT_EQ(world.exports, 2) << "the slide changed: the next snapshot exports it again";
}

TEST_F(BatchInsertion, PhotoLayoutKeepsThePhotosArrangementAtTheBoxesFontSize) {
  // Measured at 28 pt the formulas are 90, 100 and 110 points high; in the photo layout their
  // boxes are 0.1 of the photo high, which the scale makes 97.2 points: the upper median ratio
  // 0.972 gives 27 pt, a point off the program's 28, so all three are set to 27.
  world.formula_sizes = {{150, 90}, {120, 100}, {200, 110}};
  const std::vector<PhotoBoxFraction> boxes = {{0.1, 0.1, 0.3, 0.2}, {0.5, 0.1, 0.7, 0.2}, {0.1, 0.5, 0.4, 0.6}};

  json reply = editor.insert_ppt(formulas(3), "photo", boxes, 1.0, std::nullopt);

  EXPECT_EQ(reply["size"], 27.0);
  EXPECT_EQ(reply["crowded"], false);
  auto placed = world.formulas();
  ASSERT_EQ(placed.size(), 3u);
  // Union 0.6 × 0.5 scaled by min(864 / 0.6, 486 / 0.5) = 972 and centred in the content area:
  // the union's corner lands at (188.4, 27); each formula at its box's corner, 972 points per unit.
  const double expected[3][2] = {{188.4, 27}, {188.4 + 0.4 * 972, 27}, {188.4, 27 + 0.4 * 972}};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_NEAR(placed[i].l, expected[i][0], 1e-9);
    EXPECT_NEAR(placed[i].t, expected[i][1], 1e-9);
    EXPECT_EQ(placed[i].size, 27);
    EXPECT_NEAR(placed[i].h, world.formula_sizes[i].height * 27 / 28, 1e-9);
    EXPECT_EQ(reply["shapes"][i]["l"], placed[i].l);
    EXPECT_EQ(reply["shapes"][i]["h"], placed[i].h);
  }
  ASSERT_TRUE(editor.last());
  EXPECT_EQ(editor.last()->size, 27.0) << "the remembered formula knows its new size";

  // Boxes that do not match the formulas one to one are laid out as a stack.
  world.formula_sizes.insert(world.formula_sizes.end(), {{150, 90}, {120, 100}});
  reply = editor.insert_ppt(formulas(2), "photo", {boxes[0]}, 1.0, std::nullopt);
  EXPECT_TRUE(reply["size"].is_null());
  placed = world.formulas();
  ASSERT_EQ(placed.size(), 5u);
  EXPECT_FALSE(clash(placed[3], placed[4]));
  for (size_t j = 0; j < 3; ++j) EXPECT_FALSE(clash(placed[3], placed[j])) << "the stack avoids the earlier formulas";
}

TEST_F(BatchInsertion, AFailingPasteEndsTheBatchAndLeavesTheEarlierFormulasUnplaced) {
  world.formula_sizes = {{100, 40}, {100, 40}, {100, 40}};
  world.garbled = {1};
  snapshot_twice();

  std::string code;
  try {
    editor.insert_ppt(formulas(3), "stack", {}, 1.0, std::nullopt);
  } catch (const UserFacingError& e) {
    code = e.code();
  }
  EXPECT_EQ(code, "paste");
  auto left = world.formulas();
  ASSERT_EQ(left.size(), 1u) << "the wrong paste is withdrawn and the third never pasted";
  EXPECT_EQ(left[0].text, "formula 0");
  EXPECT_EQ(left[0].l, 0);
  EXPECT_EQ(left[0].t, 0);
  EXPECT_EQ(world.pasted, 2);
  EXPECT_EQ(world.opened, 2);
  EXPECT_EQ(world.closed, 2) << "the failing formula's package is closed too";
  EXPECT_EQ(packages_left(), 0);
  snapshot_twice();
  EXPECT_EQ(world.exports, 2) << "a failed batch invalidates the gate as well";
}

}  // namespace
}  // namespace mwk::presentation
