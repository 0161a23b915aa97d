#include "service/photo_routes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "foundation/errors.h"
#include "photo/image.h"
#include "service/lifecycle.h"
#include "service/tests/service_state_fixture.h"
#include "tests/support/temp_dir.h"

namespace mwk::service {
namespace {

using json = nlohmann::json;

// The photo routes over HTTP with the office work and the recognition faked: what reached them
// is recorded.
struct PhotoRoutesFixture : ServiceStateFixture {
  FormulaOperations formula_ops;
  EngineMemo memo;
  FormulaRoutes formulas{context, formula_ops, memo};
  PhotoOperations photos;
  std::unique_ptr<HttpService> http;

  std::mutex seen_lock;
  std::vector<std::string> pictures;
  std::vector<std::string> ommls;
  std::string layout;
  std::vector<photo::Box> boxes;
  double aspect = 0;
  std::atomic<int> in_flight{0}, most_at_once{0};

  void SetUp() override {
    formula_ops.latex_to_omml = [](const std::string& latex) {
      if (latex.find("\\bad") != std::string::npos) throw ConversionError("未知命令");
      return "<m:oMath>" + latex + "</m:oMath>";
    };
    formula_ops.recognize = [this](const std::string&) {
      int now = ++in_flight;
      int most = most_at_once.load();
      while (now > most && !most_at_once.compare_exchange_weak(most, now)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(60));
      --in_flight;
      return Recognition{"x", "deepseek", ""};
    };
    photos.insert_picture = [this](const std::string& photo, const json&) {
      std::lock_guard lock(seen_lock);
      pictures.push_back(photo);
      return json{{"kind", "picture"}, {"shape", 7}};
    };
    photos.insert_ppt = [this](const std::vector<std::string>& list, const std::string& how,
                               const std::vector<photo::Box>& given, double photo_aspect) {
      std::lock_guard lock(seen_lock);
      ommls = list;
      layout = how;
      boxes = given;
      aspect = photo_aspect;
      return json{{"count", list.size()}, {"crowded", false}};
    };
    photos.insert_word = [this](const std::vector<std::string>& list) {
      std::lock_guard lock(seen_lock);
      ommls = list;
      return static_cast<std::int64_t>(list.size());
    };
    http = std::make_unique<HttpService>(guard, dir / "static");
    formulas.register_routes(*http);
    register_photo_routes(*http, context, photos, formulas, formula_ops, memo);
    int port = system_chosen_port();
    ASSERT_FALSE(http->bind(port));
    context.port = port;
    http->start();
  }
  void TearDown() override { http->stop(); }

  std::pair<int, json> post_json(const std::string& path, const json& body) {
    httplib::Client client("127.0.0.1", context.port);
    auto reply = client.Post(path, body.dump(), "application/json");
    return {reply->status, json::parse(reply->body)};
  }
  std::pair<int, json> post_form(const std::string& path, const httplib::MultipartFormDataItems& items) {
    httplib::Client client("127.0.0.1", context.port);
    client.set_read_timeout(20, 0);
    auto reply = client.Post(path, items);
    return {reply->status, json::parse(reply->body)};
  }
  static std::string photo_bytes() { return photo::encode_png(cv::Mat(60, 80, CV_8UC1, cv::Scalar(230))); }
};

TEST_F(PhotoRoutesFixture, APlainPictureGoesInByteForByteAScanAsAProcessedPng) {
  auto photo = photo_bytes();
  auto [status, body] = post_form("/api/mobile_action", {{"image", photo, "p.png", "image/png"}, {"action", "ppt_picture", "", ""}});
  ASSERT_EQ(status, 200) << body;
  EXPECT_EQ(body["target"], (json{{"kind", "ppt"}, {"label", "当前 WPS 演示"}, {"detail", "照片"}}));
  EXPECT_EQ(body["shape"], 7);
  std::tie(status, body) =
      post_form("/api/mobile_action", {{"image", photo, "p.png", "image/png"}, {"action", " ppt_picture?scan=1 ", "", ""}});
  ASSERT_EQ(status, 200) << body;
  EXPECT_EQ(body["target"]["detail"], "扫描件");
  ASSERT_EQ(pictures.size(), 2u);
  EXPECT_EQ(pictures[0], photo);
  EXPECT_NE(pictures[1], photo);
  EXPECT_EQ(photo::decode_image(pictures[1]).size(), cv::Size(80, 60));
}

TEST_F(PhotoRoutesFixture, InsertKeepsTheFormulasWithLatexAndFallsBackToStackWithoutABoxEach) {
  struct Case {
    json body;
    std::size_t formulas;
    json reply_layout;
    std::string passed_layout;
    std::size_t passed_boxes;
    double passed_aspect;
  };
  const json three = json::array({{{"latex", ""}, {"box", {0, 0, 1, 1}}},
                                  {{"latex", "x"}, {"box", {0.1, 0.1, 0.5, 0.3}}},
                                  {{"latex", " y "}, {"box", {0.5, 0.5, 0.9, 0.7}}}});
  const json one_box_missing = json::array({{{"latex", "x"}, {"box", {0.1, 0.1, 0.5, 0.3}}}, {{"latex", "y"}}});
  const Case cases[] = {
      {{{"items", three}}, 2, "stack", "stack", 0, 1.0},
      {{{"items", three}, {"layout", "photo"}, {"photo_aspect", "1.5"}}, 2, "photo", "photo", 2, 1.5},
      {{{"items", one_box_missing}, {"layout", "photo"}, {"photo_aspect", -2}}, 2, "stack", "stack", 0, 1.0},
      {{{"items", three}, {"layout", "photo"}, {"photo_aspect", "wide"}}, 2, "photo", "photo", 2, 1.0},
      {{{"items", three}, {"layout", "photo"}, {"target", "word"}}, 2, nullptr, "", 0, 0},
  };
  for (const auto& c : cases) {
    layout.clear();
    boxes.clear();
    aspect = 0;
    auto [status, body] = post_json("/api/photo/insert", c.body);
    ASSERT_EQ(status, 200) << body;
    EXPECT_EQ(body["layout"], c.reply_layout) << c.body;
    EXPECT_EQ(body["count"], c.formulas) << c.body;
    EXPECT_EQ(ommls, (std::vector<std::string>{"<m:oMath>x</m:oMath>", "<m:oMath>y</m:oMath>"}));
    EXPECT_EQ(layout, c.passed_layout) << c.body;
    EXPECT_EQ(boxes.size(), c.passed_boxes) << c.body;
    EXPECT_DOUBLE_EQ(aspect, c.passed_aspect) << c.body;
    EXPECT_EQ(body["target"]["kind"], c.reply_layout.is_null() ? "word" : "ppt");
  }
  auto items = history.list_recent(json(10));
  EXPECT_EQ(std::count_if(items.begin(), items.end(), [](const json& i) { return i["action"] == "photo_insert_word"; }), 2);
}

TEST_F(PhotoRoutesFixture, OnlineEnginesRecogniseFourAtATimeTheLocalOneAlone) {
  std::string six = json::array({{0, 0, 0.3, 0.3}, {0.3, 0, 0.6, 0.3}, {0.6, 0, 0.9, 0.3},
                                 {0, 0.5, 0.3, 0.8}, {0.3, 0.5, 0.6, 0.8}, {0.6, 0.5, 0.9, 0.8}})
                        .dump();
  for (const auto& [engine, expected] : std::vector<std::pair<std::string, int>>{{"deepseek", 4}, {"local", 1}}) {
    config.save({{"engine", engine}});
    most_at_once = 0;
    auto [status, body] = post_form("/api/photo/recognize", {{"image", photo_bytes(), "p.png", "image/png"}, {"boxes", six, "", ""}});
    ASSERT_EQ(status, 200) << body;
    EXPECT_EQ(body["items"].size(), 6u);
    EXPECT_EQ(body["items"][0]["engine"], "DeepSeek");
    EXPECT_EQ(most_at_once.load(), expected) << engine;
  }
  EXPECT_EQ(memo.lookup("x"), "DeepSeek");
}

}  // namespace
}  // namespace mwk::service
