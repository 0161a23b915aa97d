// The recognition engines the settings can name, in one table that the recogniser, the formula
// endpoints and the settings page read, and the one result record every engine returns.
// Light on purpose: the program reaches it without loading the recognition module.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace mwk::recognize {

// What an engine made of an image.
struct Recognition {
  std::string latex;
  std::string engine;  // the engine's settings name ("official", "qwen", "deepseek", "local")
  std::string note;    // why another engine than the chosen one answered; empty when nothing to say
};

nlohmann::ordered_json to_json(const Recognition& recognition);

// How an OpenAI-compatible cloud vendor is asked: for a recognition and for a key test.
struct CloudApi {
  std::string base;           // scheme and host of the public API
  std::string chat_path;      // the recognition request, appended to the base
  std::string models_path;    // the free model list, asked to test a key
  std::string default_model;
  std::string instruction;    // the text sent beside the image
  nlohmann::json extra_fields = nlohmann::json::object();  // merged into the request body
  std::string key_refused;    // the key test's message when the vendor refuses the key
  std::string key_hint;
};

struct EngineInfo {
  std::string name;         // the `engine` value of the settings
  std::string label;        // what the teacher sees ("千问")
  std::string key_setting;  // the settings key holding its API key; empty when it takes none
  bool uploads_images;      // sends the image off the computer, so it waits for the teacher's consent
  std::optional<CloudApi> cloud;  // the vendor's API for the own-key cloud engines
};

// Every engine, in the order the settings page lists them.
const std::vector<EngineInfo>& engine_table();

// The engine of that settings name, or nullptr.
const EngineInfo* find_engine(std::string_view name);

// The label the teacher sees for an engine name; an unknown name is shown as it is.
std::string engine_label(std::string_view name);

}  // namespace mwk::recognize
