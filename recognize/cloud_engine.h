// The own-key cloud engines: a vision-language model behind an OpenAI-compatible chat-completions
// interface (Qwen-VL through DashScope, DeepSeek), asked with a fixed instruction to transcribe
// the formula. One class with a per-vendor table; engine objects are made per recognition and
// share nothing, so several may run at once.
//
// Failures: 401 -> UserFacingError `bad_key`, 429 -> `quota`, any other non-2xx status ->
// HttpStatusError, transfer failures -> HttpClientError, a reply without
// `choices[0].message.content` -> nlohmann::json's lookup/parse error (reported as bad input).
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "foundation/http_client.h"

namespace mwk::recognize {

struct CloudVendor {
  std::string engine;         // "qwen" / "deepseek": the engine value of the settings
  std::string base;           // scheme and host of the public API
  std::string path;           // request path appended to the base
  std::string default_model;
  std::string instruction;
  nlohmann::json extra_fields;  // merged into the request body
};

const CloudVendor& qwen_vendor();
const CloudVendor& deepseek_vendor();
// The vendor for an engine value, or nullptr when it is not a cloud engine.
const CloudVendor* cloud_vendor(const std::string& engine);

class OpenAICompatRecognizer {
 public:
  // `model` empty: the vendor's default. `base_override` empty: the vendor's public address.
  OpenAICompatRecognizer(const CloudVendor& vendor, std::string api_key, std::string model,
                         std::string base_override = "");
  virtual ~OpenAICompatRecognizer() = default;

  std::string recognize(const cv::Mat& image) const;

  const std::string& model() const { return model_; }
  std::string url() const;
  nlohmann::json request_body(const std::string& data_url) const;

 private:
  const CloudVendor& vendor_;
  std::string api_key_;
  std::string model_;
  std::string base_;
  HttpClient http_;
};

class QwenVLRecognizer : public OpenAICompatRecognizer {
 public:
  QwenVLRecognizer(std::string api_key, std::string model, std::string base_override = "")
      : OpenAICompatRecognizer(qwen_vendor(), std::move(api_key), std::move(model), std::move(base_override)) {}
};

class DeepSeekRecognizer : public OpenAICompatRecognizer {
 public:
  DeepSeekRecognizer(std::string api_key, std::string model, std::string base_override = "")
      : OpenAICompatRecognizer(deepseek_vendor(), std::move(api_key), std::move(model), std::move(base_override)) {}
};

}  // namespace mwk::recognize
