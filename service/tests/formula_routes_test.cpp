#include "service/formula_routes.h"

#include <gtest/gtest.h>

#include "foundation/errors.h"
#include "service/lifecycle.h"
#include "service/tests/service_state_fixture.h"
#include "tests/support/temp_dir.h"

namespace mwk::service {
namespace {

using json = nlohmann::json;

struct FormulaRoutesFixture : ServiceStateFixture {
  FormulaOperations ops;
  double now = 5000;
  EngineMemo memo{[this] { return now; }};
  FormulaRoutes routes{context, ops, memo};
  std::unique_ptr<HttpService> http;

  // What the fake subsystems saw.
  std::vector<std::string> clipboard;
  std::vector<std::string> slides;
  std::vector<std::string> pushed;
  int recognitions = 0;

  void SetUp() override {
    ops.recognize = [this](const std::string& image) {
      ++recognitions;
      if (image == "offline") throw HttpClientError(HttpClientError::Kind::timeout, "timed out");
      return Recognition{"\\frac{a}{b}", "qwen", "note"};
    };
    ops.latex_to_omml = [](const std::string& latex) {
      if (latex.find("\\bad") != std::string::npos) throw ConversionError("未知命令 \\bad（第 1 个字符）");
      return "<m:oMath>" + latex + "</m:oMath>";
    };
    ops.latex_to_mathml = [](const std::string& latex) {
      if (latex.find("\\bad") != std::string::npos) throw ConversionError("未知命令 \\bad（第 1 个字符）");
      return "<math><mi>" + latex + "</mi></math>";
    };
    ops.latex_to_markdown = [](const std::string& latex, const std::string& mode) {
      return mode == "inline" ? "$" + latex + "$" : "$$\n" + latex + "\n$$";
    };
    ops.insert_into_presentation = [this](const std::string& omml) {
      slides.push_back(omml);
      return std::string("第 1 页");
    };
    ops.set_clipboard_text = [this](const std::string& text) { clipboard.push_back(text); };
    ops.push_to_window = [this](const std::string& latex) { pushed.push_back(latex); };
    http = std::make_unique<HttpService>(guard, dir / "static");
    routes.register_routes(*http);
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
  std::pair<int, json> post_form(const std::string& path, const std::string& image, const std::string& action = "") {
    httplib::Client client("127.0.0.1", context.port);
    httplib::MultipartFormDataItems items = {{"image", image, "ink.png", "image/png"}};
    if (!action.empty()) items.push_back({"action", action, "", ""});
    auto reply = client.Post(path, items);
    return {reply->status, json::parse(reply->body)};
  }
};

TEST_F(FormulaRoutesFixture, PreviewGivesTheConverterMathmlOrItsReasonAndRemembersNothing) {
  auto [status, body] = post_json("/api/preview", {{"latex", " x "}});
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body["mathml"], "<math><mi>x</mi></math>");
  std::tie(status, body) = post_json("/api/preview", {{"latex", "\\bad"}});
  EXPECT_EQ(status, 400);
  EXPECT_EQ(body["code"], "bad_latex");
  EXPECT_NE(body["error"].get<std::string>().find("未知命令"), std::string::npos);
  EXPECT_FALSE(body["hint"].get<std::string>().empty());
  std::tie(status, body) = post_json("/api/preview", {{"latex", "  "}});
  EXPECT_EQ(body["code"], "empty_latex");
  EXPECT_TRUE(history.list_recent(30).empty());
}

TEST_F(FormulaRoutesFixture, TextActionsRunTheirWorkAndRememberIt) {
  auto [status, body] = post_json("/api/text_action", {{"latex", " x^2 "}, {"action", " Markdown "}});
  EXPECT_EQ(status, 200);
  ASSERT_EQ(clipboard.size(), 1u);
  EXPECT_EQ(clipboard[0], "$$\nx^2\n$$");
  EXPECT_EQ(body["target"], (json{{"kind", "clipboard"}, {"label", "剪贴板"}, {"detail", "Markdown"}}));
  EXPECT_EQ(body["latex"], "x^2");
  EXPECT_FALSE(body.contains("warning"));
  EXPECT_EQ(pushed, std::vector<std::string>{"x^2"});

  auto ppt = post_json("/api/text_action", {{"latex", "y"}, {"action", "PPT"}}).second;
  EXPECT_EQ(ppt["target"]["detail"], "第 1 页");
  EXPECT_EQ(slides, std::vector<std::string>{"<m:oMath>y</m:oMath>"});

  auto recognize_only = post_json("/api/text_action", {{"latex", "z"}}).second;
  EXPECT_EQ(recognize_only["target"], (json{{"kind", "recognize"}, {"label", "仅识别"}}));

  auto [bad_status, bad] = post_json("/api/text_action", {{"latex", "z"}, {"action", "fax"}});
  EXPECT_EQ(bad_status, 400);
  EXPECT_EQ(bad["code"], "bad_action");
  EXPECT_NE(bad["error"].get<std::string>().find("fax"), std::string::npos);

  auto items = history.list_recent();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0]["action"], "mobile_recognize");
  EXPECT_EQ(items[1]["action"], "mobile_insert_ppt");
  EXPECT_EQ(items[2]["action"], "mobile_copy_markdown");
}

TEST_F(FormulaRoutesFixture, InputErrorsComeBeforeAnyWork) {
  struct Case {
    const char* path;
    json body;
    int status;
    const char* code;
  } cases[] = {
      {"/insert", {{"latex", "   "}}, 400, "empty_latex"},
      {"/insert", {{"latex", 5}}, 400, "empty_latex"},
      {"/insert_word", json::object(), 400, "empty_latex"},
      {"/insert", {{"latex", "\\bad"}}, 400, "bad_latex"},
      {"/insert_word", {{"latex", "x"}}, 409, "no_word"},  // no writer attached
      {"/clipboard", {{"latex", "x"}}, 409, "no_pres"},
      {"/history/delete", {{"id", "  "}}, 400, "bad_input"},
      {"/history/delete", {{"id", "nope"}}, 404, "not_found"},
  };
  for (const auto& c : cases) {
    auto [status, body] = post_json(c.path, c.body);
    EXPECT_EQ(status, c.status) << c.path << " " << c.body;
    EXPECT_EQ(body["code"], c.code) << c.path << " " << c.body;
  }
  EXPECT_TRUE(slides.empty());
}

TEST_F(FormulaRoutesFixture, RecognisedFormulaSurvivesAFailedInsertion) {
  ops.insert_into_presentation = [](const std::string&) -> std::string { throw DeadlineExceeded("worker gave up"); };
  auto [status, body] = post_form("/tablet_insert", "png");
  EXPECT_EQ(status, 503);
  EXPECT_EQ(body["code"], "timeout");
  EXPECT_EQ(body["error"].get<std::string>().rfind("已识别，但插入失败：", 0), 0u);
  EXPECT_EQ(body["latex"], "\\frac{a}{b}");
  EXPECT_EQ(body["engine"], "千问");

  auto [rec_status, rec] = post_form("/recognize", "offline");
  EXPECT_EQ(rec_status, 503);
  EXPECT_EQ(rec["error"], "识别失败：网络请求超时");

  auto [missing_status, missing] = post_json("/recognize", json::object());
  EXPECT_EQ(missing["code"], "no_image");
}

TEST_F(FormulaRoutesFixture, MobileActions) {
  auto [status, body] = post_form("/api/mobile_action", "png", "latex");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body["engine"], "千问");
  EXPECT_EQ(body["engine_note"], "note");
  EXPECT_EQ(clipboard, std::vector<std::string>{"\\frac{a}{b}"});
  EXPECT_EQ(history.list_recent()[0]["engine"], "千问");

  int before = recognitions;
  auto [photo_status, photo] = post_form("/api/mobile_action", "png", "photo_sharpen:3");
  EXPECT_EQ(photo_status, 400);
  EXPECT_EQ(photo["code"], "bad_action");
  EXPECT_EQ(recognitions, before);

  ops.set_clipboard_text = [](const std::string&) { throw Win32Error(5, "OpenClipboard", "held"); };
  auto [failed_status, failed] = post_form("/api/mobile_action", "png", "latex");
  EXPECT_EQ(failed_status, 503);
  EXPECT_EQ(failed["error"], "已识别，但操作失败：剪贴板正被其它程序占用");
  EXPECT_EQ(failed["latex"], "\\frac{a}{b}");
}

TEST_F(FormulaRoutesFixture, CopiesNameTheRecognisingEngineWhileTheMemoIsFresh) {
  post_form("/recognize", "png");
  now += 600;
  post_json("/copy_latex", {{"latex", "\\frac{a}{b}"}});
  EXPECT_EQ(history.list_recent()[0]["engine"], "千问");
  now += 7200;
  post_json("/copy_markdown", {{"latex", "\\frac{a}{b}"}, {"mode", "inline"}});
  auto item = history.list_recent()[0];
  EXPECT_EQ(item["engine"], "");
  EXPECT_EQ(item["source"], "inline");
  EXPECT_EQ(clipboard.back(), "$\\frac{a}{b}$");
}

TEST_F(FormulaRoutesFixture, FailedHistoryWriteIsOnlyAWarning) {
  std::filesystem::create_directories(dir / "history.json.tmp");
  auto [status, body] = post_json("/insert", {{"latex", "x+1"}});
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body["warning"], "公式已处理，但历史记录没有保存成功（查看日志了解原因）");
  EXPECT_EQ(slides.size(), 1u);
}

TEST_F(FormulaRoutesFixture, HistoryRoutes) {
  post_json("/copy_latex", {{"latex", "a"}});
  post_json("/copy_latex", {{"latex", "b"}});
  httplib::Client client("127.0.0.1", context.port);
  auto listed = json::parse(client.Get("/history?limit=1")->body);
  ASSERT_EQ(listed["items"].size(), 1u);
  EXPECT_EQ(listed["items"][0]["latex"], "b");
  auto id = listed["items"][0]["id"].get<std::string>();
  EXPECT_EQ(post_json("/history/delete", {{"id", id}}).first, 200);
  EXPECT_EQ(json::parse(client.Get("/history?limit=abc")->body)["items"].size(), 1u);
  post_json("/history/clear", json::object());
  EXPECT_TRUE(json::parse(client.Get("/history")->body)["items"].empty());
}

TEST(EngineMemoRules, KeepsTwoHundredNewestAndExpires) {
  double now = 0;
  EngineMemo memo([&] { return now; });
  for (int i = 0; i < 250; ++i) {
    now = i;
    memo.record("f" + std::to_string(i), "本地");
  }
  EXPECT_EQ(memo.size(), 200u);
  EXPECT_EQ(memo.lookup("f10"), "");
  EXPECT_EQ(memo.lookup(" f249 "), "本地");
  now = 249 + 7201;
  EXPECT_EQ(memo.lookup("f249"), "");
}

TEST(EngineLabels, KnownAndUnknown) {
  EXPECT_EQ(recognize::engine_label("official"), "在线");
  EXPECT_EQ(recognize::engine_label("deepseek"), "DeepSeek");
  EXPECT_EQ(recognize::engine_label("local"), "本地");
  EXPECT_EQ(recognize::engine_label("mystery"), "mystery");
}

}  // namespace
}  // namespace mwk::service
