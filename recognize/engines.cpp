#include "recognize/engines.h"

namespace mwk::recognize {

nlohmann::ordered_json to_json(const Recognition& recognition) {
  nlohmann::ordered_json out;
  out["latex"] = recognition.latex;
  out["engine"] = recognition.engine;
  out["note"] = recognition.note;
  return out;
}

const std::vector<EngineInfo>& engine_table() {
  static const std::vector<EngineInfo> engines = {
      {"official", "在线", "", true},
      {"qwen", "千问", "qwen_api_key", true},
      {"deepseek", "DeepSeek", "deepseek_api_key", true},
      {"local", "本地", "", false},
  };
  return engines;
}

const EngineInfo* find_engine(std::string_view name) {
  for (const auto& engine : engine_table()) {
    if (engine.name == name) return &engine;
  }
  return nullptr;
}

std::string engine_label(std::string_view name) {
  const EngineInfo* engine = find_engine(name);
  return engine ? engine->label : std::string(name);
}

}  // namespace mwk::recognize
