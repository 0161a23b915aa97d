/*
 * Serves the desktop window's settings endpoints on top of the stored configuration held in the
 * context. A write goes through settings_body, which bounds the size and parses the body. It then
 * goes through collect_updates, which checks every key and builds the partial object handed to
 * config.save, so nothing is saved until every key has passed. Reads go through text_setting,
 * which treats a missing, non-text or blank value as absent, so public_settings and test_key share
 * one rule for defaults. The consent route stores the answer and also clears the recognizer's wish
 * to show the dialog.
 */
#include "service/settings_routes.h"

#include "foundation/errors.h"
#include "foundation/http_client.h"
#include "foundation/log.h"
#include "foundation/text.h"
#include "recognize/engines.h"
#include "links/relay_url.h"

namespace mwk::service {
namespace {

// Returns the stored text unchanged, surrounding spaces included, when its trimmed form is
// non-empty; a value of "   ", a number or a missing key gives the fallback.
std::string text_setting(const nlohmann::ordered_json& settings, const std::string& key, const std::string& fallback) {
  auto it = settings.find(key);
  return it != settings.end() && it->is_string() && !trim(it->get<std::string>()).empty() ? it->get<std::string>()
                                                                                          : fallback;
}

std::string configured_engine(const nlohmann::ordered_json& settings) {
  return text_setting(settings, "engine", "qwen");
}

// The body of a settings write: a JSON object of modest size, or a clear refusal.
nlohmann::json settings_body(const httplib::Request& request) {
  // The size is checked before parsing, so a body over MAX_SETTINGS_BODY bytes is never read as
  // JSON.
  if (request.body.size() > MAX_SETTINGS_BODY) {
    throw UserFacingError("设置内容太大，没有保存", "只提交要改的几项设置", "too_large", 413);
  }
  // Parsing without exceptions yields a discarded value for unreadable text, which is not an
  // object and so reaches the BadInput below; a JSON array or number is refused the same way.
  auto parsed = nlohmann::json::parse(request.body, nullptr, false);
  if (!parsed.is_object()) throw BadInput("设置内容读不懂，没有保存", "刷新页面后再保存一次", "bad_input");
  return parsed;
}

BadInput wrong_type(const std::string& key, const char* expected) {
  return BadInput("设置项 " + key + " 应该是" + expected + "，没有保存", "刷新页面后再保存一次", "bad_input");
}

// Checks every submitted value and returns the updates to store; throws before anything is saved.
nlohmann::json collect_updates(const nlohmann::json& body) {
  // Updates collect in a separate object, so one bad key anywhere in the body throws before
  // config.save sees any of them.
  nlohmann::json updates = nlohmann::json::object();
  for (const auto& [key, value] : body.items()) {
    if (key == "engine") {
      if (!value.is_string()) throw wrong_type(key, "文字");
      std::string engine = trim(value.get<std::string>());
      if (!recognize::find_engine(engine)) {
        throw BadInput("不认识的识别方式：" + engine, "在设置里从列表中选一种识别方式", "bad_input");
      }
      updates["engine"] = engine;
    } else if (key == "qwen_model") {
      if (!value.is_string()) throw wrong_type(key, "文字");
      // A blank model is dropped rather than stored, so the saved model stays as it was.
      if (auto model = trim(value.get<std::string>()); !model.empty()) updates["qwen_model"] = model;
    } else if (key == "relay_url") {
      if (!value.is_string()) throw wrong_type(key, "文字");
      std::string url = trim(value.get<std::string>());
      // The trimmed address is stored only after validate_relay_url accepts it; its reason text
      // becomes the message shown.
      if (auto check = links::validate_relay_url(url); !check.valid) {
        throw BadInput(check.reason, "从中继服务商那里复制完整地址（含 #pc= 密钥）再粘贴", "bad_relay_url");
      }
      updates["relay_url"] = url;
    } else if (key == "official_base") {
      if (!value.is_string()) throw wrong_type(key, "文字");
      std::string base = trim(value.get<std::string>());
      // Images go there: only an encrypted address, or this computer (a local test server).
      bool secure = base.rfind("https://", 0) == 0 && base.size() > 8;
      bool local = base.rfind("http://127.0.0.1", 0) == 0 || base.rfind("http://localhost", 0) == 0;
      // An empty base passes and is stored empty, which clears the address.
      if (!base.empty() && !secure && !local) {
        throw BadInput("在线识别服务地址要以 https:// 开头", "从服务商那里复制完整地址再粘贴", "bad_input");
      }
      updates["official_base"] = base;
    } else if (key == "qwen_api_key" || key == "deepseek_api_key") {
      if (!value.is_string()) throw wrong_type(key, "文字");
      // A blank key is skipped, so submitting an empty key field keeps the saved key instead of
      // erasing it.
      if (auto secret = trim(value.get<std::string>()); !secret.empty()) updates[key] = secret;
    } else if (key == "mirror_enabled") {
      if (!value.is_boolean()) throw wrong_type(key, "开或关（true / false）");
      updates["mirror_enabled"] = value;
    } else {
      throw BadInput("不认识的设置项：" + key + "，没有保存", "更新电脑端后再试", "bad_input");
    }
  }
  return updates;
}

void test_key(const nlohmann::json& body, const nlohmann::ordered_json& settings, const EnvLookup& env) {
  // The engine named in the body is tried first, so the engine selected on the page can be tested;
  // an unknown or non-cloud name falls back to the configured engine.
  std::string engine = body.contains("engine") && body["engine"].is_string() ? body["engine"].get<std::string>() : "";
  auto cloud_engine = [](const std::string& name) {
    const auto* info = recognize::find_engine(name);
    return info && info->cloud ? info : nullptr;
  };
  if (!cloud_engine(engine)) engine = configured_engine(settings);
  const auto* info = cloud_engine(engine);
  // Reached when neither engine has a cloud API; the message speaks of online recognition only for
  // "official" and otherwise of local recognition.
  if (!info) {
    std::string what = engine == "official" ? "官方在线识别" : "本地识别";
    throw NotReady(what + "不需要 Key", "要测 Key，先在上面选「我自己的 DeepSeek Key」", "no_key");
  }
  const auto& api = *info->cloud;
  // The key is read from the stored settings, not from the body, which is why the hint asks to
  // save first.
  std::string key = trim(text_setting(settings, info->key_setting, ""));
  if (key.empty()) throw NotReady("还没有设置 API Key", "先在上面填入 Key 并保存，再点「测试」", "no_key");
  std::string base = api.base;
  // A non-blank MWK_CLOUD_BASE replaces the engine's base address; trailing slashes are then
  // removed so that joining with models_path does not double them.
  if (auto stand_in = env("MWK_CLOUD_BASE"); stand_in && !trim(*stand_in).empty()) base = trim(*stand_in);
  while (!base.empty() && base.back() == '/') base.pop_back();
  HttpRequestOptions options;
  options.headers = {{"Authorization", "Bearer " + key}};
  options.timeouts.read = std::chrono::seconds(20);
  options.timeouts.total = std::chrono::seconds(20);
  // A single GET of the model list with the key as a bearer token, limited to 20 seconds in total,
  // through any proxy set in the environment.
  auto reply = HttpClient(HttpClient::Proxy::from_environment).get(base + api.models_path, options);
  if (reply.status == 200) return;
  // Only 401 and 403 count as a refused key (reply 400); any other non-200 status becomes a 502
  // that carries the cloud's status number.
  if (reply.status == 401 || reply.status == 403) throw UserFacingError(api.key_refused, api.key_hint, "bad_key", 400);
  throw UserFacingError("云端服务返回 " + std::to_string(reply.status), "稍后再试", "cloud_error", 502);
}

}  // namespace

bool has_engine_key(const nlohmann::ordered_json& settings, const std::string& engine) {
  const auto* info = recognize::find_engine(engine);
  // Unknown engines and engines without a key setting report false.
  if (!info || info->key_setting.empty()) return false;
  return !trim(text_setting(settings, info->key_setting, "")).empty();
}

nlohmann::json public_settings(ServiceContext& context) {
  auto settings = context.config.load();
  std::string engine = configured_engine(settings);
  std::string relay = text_setting(settings, "relay_url", "");
  // Keys appear only as has_ flags, and the relay address passes through public_relay_url;
  // mirror_enabled defaults to true and online_consent to false when unset.
  return {{"engine", engine},
          {"model", text_setting(settings, "qwen_model", "qwen-vl-max-latest")},
          {"relay_url", links::public_relay_url(relay)},
          {"has_relay", !trim(relay).empty()},
          {"official_base", trim(text_setting(settings, "official_base", ""))},
          {"has_key", has_engine_key(settings, engine)},
          {"has_qwen_key", has_engine_key(settings, "qwen")},
          {"has_deepseek_key", has_engine_key(settings, "deepseek")},
          {"mirror_enabled", settings.value("mirror_enabled", true)},
          {"online_consent", settings.value("online_consent", false)},
          {"local_reason", context.local_reason ? context.local_reason() : ""},
          {"version", APP_VERSION},
          {"log_dir", context.folders.log_dir().string()}};
}

void register_settings_routes(HttpService& http, ServiceContext& context, SettingsOperations& operations,
                              EnvLookup env) {
  http.get("/config", [&context](const httplib::Request&, httplib::Response& response) {
    send_json(response, ok_reply(public_settings(context)));
  });

  http.post("/config", [&context](const httplib::Request& request, httplib::Response& response) {
    auto updates = collect_updates(settings_body(request));
    // An empty object, or one whose only values were blank keys or a blank model, saves nothing
    // but still answers ok.
    if (!updates.empty()) context.config.save(updates);
    send_json(response, ok_reply());
  });

  http.post("/test_key", [&context, env](const httplib::Request& request, httplib::Response& response) {
    test_key(json_body(request), context.config.load(), env);
    send_json(response, ok_reply());
  });

  http.post("/api/mirror_enabled", [&context](const httplib::Request& request, httplib::Response& response) {
    auto body = json_body(request);
    // Only a JSON boolean is accepted; the new value is logged and echoed back.
    if (!body.contains("enabled") || !body["enabled"].is_boolean()) throw BadInput("缺少 enabled 参数", "", "bad_input");
    bool enabled = body["enabled"].get<bool>();
    context.config.save({{"mirror_enabled", enabled}});
    log::get("mwk.app")->info("平板同屏已{}", enabled ? "打开" : "关闭");
    send_json(response, ok_reply({{"enabled", enabled}}));
  });

  http.post("/api/online_consent", [&context, &operations](const httplib::Request& request, httplib::Response& response) {
    auto body = json_body(request);
    // Only the JSON value true counts; the text "true" or the number 1 does not.
    auto is_true = [&body](const char* key) { return body.contains(key) && body[key] == true; };
    // When both agree and use_local are true, only agree is stored; when neither is, nothing is
    // saved.
    if (is_true("agree")) {
      context.config.save({{"online_consent", true}});
      log::get("mwk.app")->info("在线识别同意框：同意");
    } else if (is_true("use_local")) {
      context.config.save({{"engine", "local"}});
      log::get("mwk.app")->info("在线识别同意框：改用本地识别");
    }
    // The dialog flag is cleared whatever the answer was, and a failure there is only logged at
    // debug level, so the reply is still sent.
    try {
      operations.clear_consent_wanted();
    } catch (const std::exception& e) {
      log::get("mwk.app")->debug("清除同意框标记失败：{}", e.what());
    }
    // Reloaded after the saves so the reply shows what the store now holds.
    auto settings = context.config.load();
    send_json(response, ok_reply({{"online_consent", settings.value("online_consent", false)},
                                  {"engine", configured_engine(settings)}}));
  });
}

}  // namespace mwk::service
