#include "recognize/cloud_engine.h"

#include <gtest/gtest.h>

#include <mutex>

#include "photo/image.h"
#include "recognize/tests/stand_in.h"
#include "recognize/tests/test_keys.h"

namespace mwk::recognize {
namespace {

using nlohmann::json;

// A chat-completions stand-in answering with a fixed status and body, recording what it got.
struct ChatStandIn {
  testing::StandIn http;
  std::mutex mutex;
  int status = 200;
  std::string reply = R"({"choices":[{"message":{"content":"$$x^2$$"}}]})";
  std::string last_path, last_auth, last_body;
  int requests = 0;

  ChatStandIn() {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex);
      ++requests;
      last_path = req.path;
      last_auth = req.get_header_value("Authorization");
      last_body = req.body;
      res.status = status;
      res.set_content(reply, "application/json");
    };
    http.server().Post("/compatible-mode/v1/chat/completions", handler);
    http.server().Post("/chat/completions", handler);
    http.start();
  }
};

cv::Mat formula_image() {
  cv::Mat m(60, 2000, CV_8UC3, cv::Scalar::all(255));
  m(cv::Rect(100, 20, 300, 10)) = cv::Scalar::all(0);
  return m;
}

TEST(CloudEngine, SendsTheVendorsRequest) {
  ChatStandIn s;
  QwenVLRecognizer qwen(testing::QWEN_TEST_KEY, "", s.http.base() + "/");
  EXPECT_EQ(qwen.recognize(formula_image()), "x^2");
  EXPECT_EQ(s.last_path, "/compatible-mode/v1/chat/completions");
  EXPECT_EQ(s.last_auth, std::string("Bearer ") + testing::QWEN_TEST_KEY);
  auto body = json::parse(s.last_body);
  EXPECT_EQ(body["model"], "qwen-vl-max-latest");
  EXPECT_EQ(body["temperature"], 0);
  EXPECT_FALSE(body.contains("thinking"));
  const auto& content = body["messages"][0]["content"];
  EXPECT_EQ(body["messages"][0]["role"], "user");
  ASSERT_EQ(content.size(), 2u);
  EXPECT_EQ(content[0]["type"], "image_url");
  std::string url = content[0]["image_url"]["url"];
  ASSERT_TRUE(url.starts_with("data:image/png;base64,"));
  EXPECT_EQ(content[1]["type"], "text");
  EXPECT_EQ(content[1]["text"], qwen_vendor().instruction);
  EXPECT_TRUE(qwen_vendor().instruction.ends_with("多行公式之间用 \\\\ 分隔。"));

  DeepSeekRecognizer deepseek(testing::DEEPSEEK_TEST_KEY, "my-model", s.http.base());
  deepseek.recognize(formula_image());
  EXPECT_EQ(s.last_path, "/chat/completions");
  body = json::parse(s.last_body);
  EXPECT_EQ(body["model"], "my-model");
  EXPECT_EQ(body["thinking"], json({{"type", "disabled"}}));
  EXPECT_EQ(DeepSeekRecognizer("k", "").model(), "deepseek-flash");
}

// Each row: what the stand-in answers and what the caller gets.
struct StatusRow {
  std::string engine;
  int status;
  std::string reply;
  std::string code;     // friendly(e).code
  std::string message;  // friendly(e).error; empty: not checked
  int http_status;      // friendly(e).status
};

TEST(CloudEngine, StatusesBecomeTheRightErrors) {
  const StatusRow rows[] = {
      {"qwen", 401, "{}", "bad_key", "千问 API Key 无效或未授权", 500},
      {"deepseek", 401, "{}", "bad_key", "DeepSeek API Key 无效或未授权", 500},
      {"deepseek", 429, "{}", "quota", "DeepSeek额度用完或请求太频繁", 503},
      {"qwen", 429, "{}", "quota", "千问额度用完或请求太频繁", 503},
      {"qwen", 500, "oops", "network", "网络连接失败", 503},
      {"qwen", 403, "{}", "network", "网络连接失败", 503},
      {"qwen", 200, "{\"choices\":[]}", "bad_input", "", 400},
      {"qwen", 200, "not json", "bad_input", "", 400},
      {"deepseek", 200, "{\"choices\":[{\"message\":{}}]}", "bad_input", "", 400},
  };
  ChatStandIn s;
  for (const auto& row : rows) {
    s.status = row.status;
    s.reply = row.reply;
    const char* key = row.engine == "qwen" ? testing::QWEN_TEST_KEY : testing::DEEPSEEK_TEST_KEY;
    OpenAICompatRecognizer engine(*cloud_vendor(row.engine), key, "", s.http.base());
    try {
      engine.recognize(formula_image());
      ADD_FAILURE() << row.engine << " " << row.status << " did not fail";
    } catch (const std::exception& e) {
      auto f = friendly(e);
      EXPECT_EQ(f.code, row.code) << row.engine << " " << row.status << " " << row.reply;
      if (!row.message.empty()) {
        EXPECT_EQ(f.error, row.message);
      }
      EXPECT_EQ(f.status, row.http_status);
      if (row.code == "bad_key") {
        EXPECT_EQ(f.hint, "在设置里重新填写 Key 并点「测试」");
      }
      if (row.code == "quota") {
        EXPECT_EQ(f.hint, "稍后再试，或切换到本地引擎");
      }
      EXPECT_EQ(f.reply().dump().find(key), std::string::npos);
      EXPECT_EQ(std::string(e.what()).find(key), std::string::npos);
    }
  }
}

TEST(CloudEngine, ContentVariantsAreCleaned) {
  struct Row {
    std::string reply;
    std::string latex;
  };
  const Row rows[] = {
      {R"({"choices":[{"message":{"content":null}}]})", ""},
      {R"({"choices":[{"message":{"content":""}}]})", ""},
      {R"({"choices":[{"message":{"content":[{"type":"text","text":"\\[a"},{"type":"text","text":"+b\\]"}]}}]})", "a+b"},
      {R"({"choices":[{"message":{"content":"```latex\n\\frac{1}{2}\n```"}}]})", "\\frac{1}{2}"},
  };
  ChatStandIn s;
  for (const auto& row : rows) {
    s.reply = row.reply;
    EXPECT_EQ(QwenVLRecognizer("k", "", s.http.base()).recognize(formula_image()), row.latex) << row.reply;
  }
}

TEST(CloudEngine, UploadIsAtMost1600Wide) {
  ChatStandIn s;
  QwenVLRecognizer("k", "", s.http.base()).recognize(formula_image());
  std::string url = json::parse(s.last_body)["messages"][0]["content"][0]["image_url"]["url"];
  std::string b64 = url.substr(std::string("data:image/png;base64,").size());
  // Decode the Base64 back to check the picture really sent.
  std::string bytes;
  int val = 0, bits = -8;
  for (char c : b64) {
    auto p = std::string("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/").find(c);
    if (p == std::string::npos) break;
    val = (val << 6) + static_cast<int>(p);
    bits += 6;
    if (bits >= 0) {
      bytes += static_cast<char>((val >> bits) & 0xFF);
      bits -= 8;
    }
  }
  cv::Mat sent = photo::decode_image(bytes);
  EXPECT_EQ(sent.size(), cv::Size(1600, 48));
}

}  // namespace
}  // namespace mwk::recognize
