#include "presentation/slide_editor.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>

#include <opencv2/core.hpp>

#include "foundation/errors.h"
#include "photo/image.h"
#include "wps_bridge/bridge_channel.h"
#include "wps_bridge/tests/fake_addin.h"
#include "tests/support/temp_dir.h"

namespace mwk::presentation {
namespace {

using nlohmann::json;
using wps_bridge::testing::FakeAddin;

TEST(FitPhoto, FillsEightyPercentCentredOrAtTheTapKeptOnTheSlide) {
  struct Case {
    double img_w, img_h;
    json target;
    PhotoBox expected;
  };
  const Case cases[] = {
      {100, 50, json::object(), {96, 78, 768, 384}},
      {100, 50, {{"left", 900}, {"top", 500}}, {192, 156, 768, 384}},
      {100, 50, {{"left", 10}}, {96, 78, 768, 384}},  // a tap needs both coordinates
      {100, 50, {{"left", -40}, {"top", 20}}, {0, 20, 768, 384}},
      {50, 100, json::object(), {372, 54, 216, 432}},  // a portrait photo is limited by the height
      {4000, 3000, {{"left", 30}, {"top", 40}}, {30, 40, 576, 432}},
  };
  for (const auto& c : cases) {
    auto box = fit_photo(c.img_w, c.img_h, 960, 540, c.target);
    EXPECT_DOUBLE_EQ(box.left, c.expected.left) << c.target;
    EXPECT_DOUBLE_EQ(box.top, c.expected.top) << c.target;
    EXPECT_DOUBLE_EQ(box.width, c.expected.width) << c.target;
    EXPECT_DOUBLE_EQ(box.height, c.expected.height) << c.target;
  }
}

// Slide 2 of /x/lesson.pptx is shown without a show; AddPicture makes shape 77 and records its
// arguments and whether its file still existed.
struct PictureWorld {
  std::mutex lock;
  json add_picture_args;
  bool file_existed = false;

  FakeAddin::Answer answer() {
    return [this](const json& op) -> json {
      std::string kind = op["op"];
      std::string name = op.value("name", "");
      std::int64_t h = op.value("h", std::int64_t{-1});
      if (kind == "fn" && name == "bindSlide") {
        return FakeAddin::ok({{"pres", {{"$h", 10}}}, {"window", nullptr}, {"slide", {{"$h", 11}}}, {"index", 2},
                              {"show", false}, {"name", "lesson.pptx"}, {"full_name", "/x/lesson.pptx"}});
      }
      if (kind == "fn" && name == "shapeByKey") return FakeAddin::ok(op["args"][1] == 77 ? json{{"$h", 13}} : json());
      if (kind == "get" && name == "PageSetup") return FakeAddin::ok({{"$h", 15}});
      if (kind == "get" && name == "SlideWidth") return FakeAddin::ok(960);
      if (kind == "get" && name == "SlideHeight") return FakeAddin::ok(540);
      if (kind == "get" && name == "Shapes") return FakeAddin::ok({{"$h", 12}});
      if (kind == "get" && (name == "AddPicture" || name == "Delete")) return FakeAddin::ok({{"$m", 1}});
      if (kind == "call" && name == "AddPicture") {
        std::lock_guard guard(lock);
        add_picture_args = op["args"];
        file_existed = std::filesystem::exists(op["args"][0].get<std::string>());
        return FakeAddin::ok({{"$h", 13}});
      }
      if (kind == "call") return FakeAddin::ok(nullptr);
      if (kind == "get" && name == "Id" && h == 13) return FakeAddin::ok(77);
      if (kind == "get" && name == "Name" && h == 13) return FakeAddin::ok("Picture 77");
      if (kind == "get" && name == "SlideShowWindows") return FakeAddin::ok({{"$h", 20}});
      if (kind == "get" && name == "Slides") return FakeAddin::ok({{"$h", 14}});
      if (kind == "get" && name == "Count") return FakeAddin::ok(h == 20 ? 0 : 3);
      if (kind == "item" && h == 14) return FakeAddin::ok({{"$h", 11}});
      return {{"ok", false}, {"err", "对象没有成员 " + name}};
    };
  }
};

struct PictureInsertion : ::testing::Test {
  mwk::testing::TempDir dir;
  wps_bridge::Bridge bridge{"/nonexistent"};
  PictureWorld world;
  FakeAddin addin{bridge, "powerpoint", "i-1", world.answer()};
  PptBridge ppt{"resources/template.pptx", [this] { return dir.path(); }};
  double now = 1000.0;
  SlideView view{ppt, [this] { return dir.path(); }, 1280, [this] { return now; }};
  SlideEditor editor{view, [this] { return now; }, [](double) {}};

  void SetUp() override {
    ppt.seams().get_wpp = [this] { return bridge.application("powerpoint"); };
  }
  static std::string photo(int w, int h) { return photo::encode_png(cv::Mat(h, w, CV_8UC3, cv::Scalar(40, 120, 200))); }
  std::string refusal(const std::function<void()>& edit) {
    try {
      edit();
    } catch (const UserFacingError& e) {
      return e.code();
    }
    return "accepted";
  }
};

TEST_F(PictureInsertion, IsSavedInTheFileAndRefusesAResizeUntilItExpires) {
  auto record = editor.insert_picture(photo(100, 50), json::object());
  EXPECT_EQ(record, (json{{"kind", "picture"}, {"shape", 77}, {"slide", 2}, {"left", 96.0}, {"top", 78.0},
                          {"width", 768.0}, {"height", 384.0}}));
  {
    std::lock_guard guard(world.lock);
    // Not linked (0), saved with the document (-1), the box in points.
    EXPECT_EQ(world.add_picture_args.size(), 7u);
    EXPECT_EQ(std::vector<json>(world.add_picture_args.begin() + 1, world.add_picture_args.end()),
              (std::vector<json>{0, -1, 96.0, 78.0, 768.0, 384.0}));
    EXPECT_TRUE(world.file_existed);
    std::filesystem::path file = world.add_picture_args[0].get<std::string>();
    EXPECT_EQ(file.extension(), ".jpg");
    EXPECT_FALSE(std::filesystem::exists(file)) << "the temporary photo is deleted";
  }
  ASSERT_TRUE(editor.last());
  EXPECT_EQ(editor.last()->kind, "picture");

  EXPECT_EQ(refusal([&] { editor.resize(30); }), "not_formula");
  now += 599;
  EXPECT_EQ(refusal([&] { editor.resize(30); }), "not_formula") << "still remembered within 600 s";
  now += 2;
  EXPECT_EQ(refusal([&] { editor.resize(30); }), "expired");
  EXPECT_FALSE(editor.last()) << "an expired memory is forgotten";
  EXPECT_EQ(refusal([&] { editor.undo_last(); }), "no_last");
}

TEST_F(PictureInsertion, UndoDeletesThePictureAndBadPhotosChangeNothing) {
  editor.insert_picture(photo(40, 40), {{"left", 10}, {"top", 20}});
  EXPECT_EQ(editor.undo_last(), (json{{"deleted", "picture"}}));
  EXPECT_FALSE(editor.last());

  for (const auto& [bytes, code] : std::vector<std::pair<std::string, std::string>>{
           {"", "no_image"}, {std::string(PHOTO_MAX_BYTES + 1, 'x'), "too_large"}, {"GIF89a", "bad_image"}}) {
    EXPECT_EQ(refusal([&] { editor.insert_picture(bytes, json::object()); }), code);
  }
  std::lock_guard guard(world.lock);
  EXPECT_EQ(world.add_picture_args[3], 10.0) << "only the first photo reached the program";
}

}  // namespace
}  // namespace mwk::presentation
