#include "service/replies.h"

#include <algorithm>

#include "foundation/errors.h"
#include "foundation/log.h"
#include "foundation/text.h"

namespace mwk::service {
namespace {

bool contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

}  // namespace

StageError::StageError(Stage stage, std::exception_ptr cause, std::string latex, std::string engine)
    : cause_(std::move(cause)) {
  switch (stage) {
    case Stage::recognition:
      prefix_ = "识别失败：";
      extras_ = nlohmann::json::object();
      return;
    case Stage::insertion:
      prefix_ = "已识别，但插入失败：";
      break;
    case Stage::action:
      prefix_ = "已识别，但操作失败：";
      break;
  }
  extras_ = {{"latex", std::move(latex)}, {"engine", std::move(engine)}};
}

JsonReply http_layer_reply(int status) {
  std::string error;
  std::string code;
  switch (status) {
    case 400:
      error = "请求格式不对", code = "bad_request";
      break;
    case 404:
      error = "没有这个接口", code = "not_found";
      break;
    case 405:
      error = "这个接口不支持该请求方式", code = "method_not_allowed";
      break;
    case 413:
      error = "上传的内容太大（超过 16 MB）", code = "too_large";
      break;
    case 415:
      error = "请求内容类型不对", code = "unsupported_media_type";
      break;
    default:
      error = "请求失败（HTTP " + std::to_string(status) + "）", code = "http_error";
  }
  bool update_hint = status == 400 || status == 404 || status == 405 || status == 415;
  return {status,
          {{"ok", false}, {"error", error}, {"hint", update_hint ? "更新平板 App 到和电脑端匹配的版本" : ""}, {"code", code}}};
}

std::exception_ptr legacy_translation(std::exception_ptr failure) {
  std::string text;
  try {
    if (failure) std::rethrow_exception(failure);
    return failure;
  } catch (const std::exception& e) {
    text = to_lower(e.what());
  } catch (...) {
    return failure;
  }
  if (contains(text, "no module named 'unimernet'") || contains(text, "no module named unimernet")) {
    return std::make_exception_ptr(UserFacingError("本地识别引擎没有安装",
                                                   "在设置里配置千问 API Key 走云端识别，或重新安装本软件",
                                                   "no_local_engine", 500));
  }
  if (contains(text, "cannot connect to wps presentation") || contains(text, "ppt paste failed") ||
      contains(text, "powerpoint")) {
    return std::make_exception_ptr(
        NotReady("没有找到可插入的 PPT", "先打开 WPS 演示并进入普通编辑页面，再重试", "no_ppt"));
  }
  if (contains(text, "word") && (contains(text, "connect") || contains(text, "active") || contains(text, "insert"))) {
    return std::make_exception_ptr(
        NotReady("没有找到可插入的 Word 文档", "先打开 WPS 文字并把光标放到目标位置，再重试", "no_word"));
  }
  if (contains(text, "latex is empty") || contains(text, "latex 为空")) {
    return std::make_exception_ptr(
        BadInput("公式内容为空", "先手写识别，或在 LaTeX 框里输入内容", "empty_latex"));
  }
  return failure;
}

bool is_expected_code(const std::string& code) {
  static const char* const expected[] = {
      "busy",         "quota",          "stale",           "timeout",          "not_ready",      "not_found",
      "forbidden",    "unauthorized",   "loopback_only",   "cross_site",       "mirror_off",     "duplicate_in_flight",
      "bad_input",    "bad_image",      "bad_latex",       "bad_target",       "empty_latex",    "no_image",
      "no_frame",     "no_ppt",         "no_word",         "no_key",           "bad_key",        "clipboard_busy",
      "need_consent", "rate_limited",   "client_too_old",  "not_configured",   "no_relay_status", "upstream_failed",
      "official_offline", "official_timeout", "official_bad_reply", "bad_host"};
  return std::any_of(std::begin(expected), std::end(expected), [&](const char* c) { return code == c; });
}

JsonReply failure_reply(std::exception_ptr failure, const std::string& method, const std::string& path) {
  std::string prefix;
  nlohmann::json extras = nlohmann::json::object();
  std::exception_ptr cause = failure;
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const StageError& stage) {
    prefix = stage.prefix();
    extras = stage.extras();
    cause = stage.cause();
  } catch (...) {
  }
  try {
    if (cause) std::rethrow_exception(cause);
  } catch (const HttpLayerError& layer) {
    return http_layer_reply(layer.status());
  } catch (...) {
  }

  auto record = friendly(legacy_translation(cause));
  auto body = record.reply();
  body["error"] = prefix + record.error;
  for (const auto& [key, value] : extras.items()) body[key] = value;

  auto app = log::get("mwk.app");
  if (is_expected_code(record.code)) {
    app->debug("{} {} → {}：{}", method, path, record.code, body["error"].get<std::string>());
  } else if (record.status < 500) {
    app->info("{} {} → {} {}：{}", method, path, record.status, record.code, body["error"].get<std::string>());
  } else {
    app->error("{} {} 失败：{}\n{}", method, path, body["error"].get<std::string>(), describe_failure(cause));
  }
  return {record.status, body};
}

}  // namespace mwk::service
