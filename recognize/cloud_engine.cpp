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

const CloudVendor& qwen_vendor() {
  static const CloudVendor vendor{
      "qwen",
      "https://dashscope.aliyuncs.com",
      "/compatible-mode/v1/chat/completions",
      "qwen-vl-max-latest",
      "你是数学公式 OCR 引擎。请识别图片中的数学公式（可能是手写），只输出对应的 LaTeX 代码本体，"
      "不要输出 $、$$、\\[ \\]、markdown 代码块或任何解释说明。多行公式之间用 \\\\ 分隔。",
      nlohmann::json::object()};
  return vendor;
}

const CloudVendor& deepseek_vendor() {
  static const CloudVendor vendor{
      "deepseek",
      "https://api.deepseek.com",
      "/chat/completions",
      // deepseek-v4-pro takes image requests without seeing the image (it refuses every one and
      // still bills), so it must never become the default.
      "deepseek-flash",
      "你是公式 OCR 引擎，只转写、不理解。识别图片里手写或截图的内容，只输出 LaTeX 代码本体，"
      "不要输出 $、$$、markdown 代码块或任何解释说明。只转写图中**实际画出来的**笔画：图里没有的符号"
      "一个都不许加，更不许根据物理或数学含义把公式补全。宁可少，不许编。图中可能含中文（常见于下标，"
      "如「合」「平均」「初」「吸」），中文照原字转写并放进 \\text{} 里，写法形如 X_{\\text{甲}}"
      "（这只是写法示例，绝不要把示例里的字符输出出来）。如果整张图没有数学符号、只是一句中文，"
      "就把整句放进 \\text{} 里输出。",
      nlohmann::json{{"thinking", {{"type", "disabled"}}}}};
  return vendor;
}

const CloudVendor* cloud_vendor(const std::string& engine) {
  if (engine == "qwen") return &qwen_vendor();
  if (engine == "deepseek") return &deepseek_vendor();
  return nullptr;
}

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
