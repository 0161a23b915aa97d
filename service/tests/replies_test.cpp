#include "service/replies.h"

#include <gtest/gtest.h>

#include "foundation/errors.h"

namespace mwk::service {
namespace {

TEST(HttpLayerReplies, StatusTable) {
  struct Case {
    int status;
    const char* error;
    const char* code;
    bool update_hint;
  } cases[] = {
      {400, "请求格式不对", "bad_request", true},
      {404, "没有这个接口", "not_found", true},
      {405, "这个接口不支持该请求方式", "method_not_allowed", true},
      {413, "上传的内容太大（超过 16 MB）", "too_large", false},
      {415, "请求内容类型不对", "unsupported_media_type", true},
      {418, "请求失败（HTTP 418）", "http_error", false},
  };
  for (const auto& c : cases) {
    auto reply = http_layer_reply(c.status);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body["error"], c.error);
    EXPECT_EQ(reply.body["code"], c.code);
    EXPECT_EQ(reply.body["hint"], c.update_hint ? "更新平板 App 到和电脑端匹配的版本" : "");
    EXPECT_EQ(reply.body["ok"], false);
  }
}

TEST(FailureReplies, StageFailuresKeepTheRecognisedFormula) {
  auto cause = std::make_exception_ptr(NotReady("没有连上WPS 演示", "", "no_pres"));
  auto reply = failure_reply(std::make_exception_ptr(StageError(Stage::insertion, cause, "x^2", "千问")), "POST", "/recognize");
  EXPECT_EQ(reply.status, 409);
  EXPECT_EQ(reply.body["error"], "已识别，但插入失败：没有连上WPS 演示");
  EXPECT_EQ(reply.body["latex"], "x^2");
  EXPECT_EQ(reply.body["engine"], "千问");
  EXPECT_EQ(reply.body["code"], "no_pres");

  auto recognition = failure_reply(
      std::make_exception_ptr(StageError(Stage::recognition, std::make_exception_ptr(BadImage("x")))), "POST", "/x");
  EXPECT_EQ(recognition.body["error"], "识别失败：收到的不是图片，或图片已损坏");
  EXPECT_FALSE(recognition.body.contains("latex"));

  auto action = failure_reply(
      std::make_exception_ptr(StageError(Stage::action, std::make_exception_ptr(std::runtime_error("boom")), "a", "本地")),
      "POST", "/api/mobile_action");
  EXPECT_EQ(action.status, 500);
  EXPECT_EQ(action.body["error"], "已识别，但操作失败：出了点问题（std::runtime_error）");

  auto layer = failure_reply(
      std::make_exception_ptr(StageError(Stage::recognition, std::make_exception_ptr(HttpLayerError(413)))), "POST", "/x");
  EXPECT_EQ(layer.body["code"], "too_large");
}

TEST(FailureReplies, LegacyEnglishTextsBecomeUserFacing) {
  struct Case {
    const char* text;
    const char* code;
    int status;
  } cases[] = {
      {"No module named 'unimernet'", "no_local_engine", 500},
      {"Cannot connect to WPS Presentation", "no_ppt", 409},
      {"PowerPoint is gone", "no_ppt", 409},
      {"Word: no active document", "no_word", 409},
      {"LaTeX is empty", "empty_latex", 400},
      {"Word count", "internal", 500},
  };
  for (const auto& c : cases) {
    auto reply = failure_reply(std::make_exception_ptr(std::runtime_error(c.text)), "POST", "/insert");
    EXPECT_EQ(reply.body["code"], c.code) << c.text;
    EXPECT_EQ(reply.status, c.status) << c.text;
  }
}

}  // namespace
}  // namespace mwk::service
