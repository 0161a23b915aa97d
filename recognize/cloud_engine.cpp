#include "recognize/cloud_engine.h"

#include "foundation/errors.h"
#include "foundation/log.h"
#include "recognize/clean.h"
#include "recognize/engines.h"
#include "recognize/image_prep.h"

namespace mwk::recognize {

namespace {

constexpr auto kCloudTimeout = std::chrono::seconds(60);

std::string without_trailing_slash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

const CloudVendor* cloud_vendor(const std::string& engine) {
  // Made once from the engine table, where each vendor's request details live.
  static const std::vector<CloudVendor> vendors = [] {
    std::vector<CloudVendor> out;
    for (const auto& info : engine_table()) {
      if (!info.cloud) continue;
      out.push_back({info.name, info.cloud->base, info.cloud->chat_path, info.cloud->default_model,
                     info.cloud->instruction, info.cloud->extra_fields});
    }
    return out;
  }();
  for (const auto& vendor : vendors) {
    if (vendor.engine == engine) return &vendor;
  }
  return nullptr;
}

const CloudVendor& qwen_vendor() { return *cloud_vendor("qwen"); }
const CloudVendor& deepseek_vendor() { return *cloud_vendor("deepseek"); }

OpenAICompatRecognizer::OpenAICompatRecognizer(const CloudVendor& vendor, std::string api_key,
                                               std::string model, std::string base_override)
    : vendor_(vendor),
      api_key_(std::move(api_key)),
      model_(model.empty() ? vendor.default_model : std::move(model)),
      base_(without_trailing_slash(base_override.empty() ? vendor.base : std::move(base_override))),
      http_(HttpClient::Proxy::from_environment) {}

std::string OpenAICompatRecognizer::url() const { return base_ + vendor_.path; }

nlohmann::json OpenAICompatRecognizer::request_body(const std::string& data_url) const {
  nlohmann::json body = {
      {"model", model_},
      {"messages",
       nlohmann::json::array({{{"role", "user"},
                               {"content", nlohmann::json::array({
                                               {{"type", "image_url"}, {"image_url", {{"url", data_url}}}},
                                               {{"type", "text"}, {"text", vendor_.instruction}},
                                           })}}})},
      {"temperature", 0},
  };
  for (const auto& [key, value] : vendor_.extra_fields.items()) body[key] = value;
  return body;
}

std::string OpenAICompatRecognizer::recognize(const cv::Mat& image) const {
  std::string data_url = png_data_url(upload_png(image));
  HttpRequestOptions options;
  options.headers = {{"Authorization", "Bearer " + api_key_}, {"Content-Type", "application/json"}};
  options.timeouts.connect = kCloudTimeout;
  options.timeouts.read = kCloudTimeout;
  std::string target = url();
  HttpResponse reply = http_.post_json(target, request_body(data_url), options);
  if (reply.status == 401) {
    throw UserFacingError(engine_label(vendor_.engine) + " API Key 无效或未授权", "在设置里重新填写 Key 并点「测试」",
                          "bad_key", 500);
  }
  if (reply.status == 429) {
    throw UserFacingError(engine_label(vendor_.engine) + "额度用完或请求太频繁", "稍后再试，或切换到本地引擎", "quota", 503);
  }
  if (!reply.success()) {
    log::get("mwk.recognizer")->info("{} 返回 HTTP {}", engine_label(vendor_.engine), reply.status);
    reply.raise_for_status(target);
  }
  auto parsed = nlohmann::json::parse(reply.body);
  return clean_cloud_text(parsed.at("choices").at(0).at("message").at("content"));
}

}  // namespace mwk::recognize
