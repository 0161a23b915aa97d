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
      {"official", "在线", "", true, std::nullopt},
      {"qwen", "千问", "qwen_api_key", true,
       CloudApi{"https://dashscope.aliyuncs.com", "/compatible-mode/v1/chat/completions", "/compatible-mode/v1/models",
                "qwen-vl-max-latest",
                "你是数学公式 OCR 引擎。请识别图片中的数学公式（可能是手写），只输出对应的 LaTeX 代码本体，"
                "不要输出 $、$$、\\[ \\]、markdown 代码块或任何解释说明。多行公式之间用 \\\\ 分隔。",
                nlohmann::json::object(), "Key 无效或未授权", "检查 Key 是否复制完整、百炼服务是否已开通"}},
      {"deepseek", "DeepSeek", "deepseek_api_key", true,
       CloudApi{"https://api.deepseek.com", "/chat/completions", "/models",
                // deepseek-v4-pro takes image requests without seeing the image (it refuses every
                // one and still bills), so it must never become the default.
                "deepseek-flash",
                "你是公式 OCR 引擎，只转写、不理解。识别图片里手写或截图的内容，只输出 LaTeX 代码本体，"
                "不要输出 $、$$、markdown 代码块或任何解释说明。只转写图中**实际画出来的**笔画：图里没有的符号"
                "一个都不许加，更不许根据物理或数学含义把公式补全。宁可少，不许编。图中可能含中文（常见于下标，"
                "如「合」「平均」「初」「吸」），中文照原字转写并放进 \\text{} 里，写法形如 X_{\\text{甲}}"
                "（这只是写法示例，绝不要把示例里的字符输出出来）。如果整张图没有数学符号、只是一句中文，"
                "就把整句放进 \\text{} 里输出。",
                nlohmann::json{{"thinking", {{"type", "disabled"}}}}, "DeepSeek Key 无效或未授权",
                "检查 Key 是否复制完整、DeepSeek 开放平台账户是否还有余额"}},
      {"local", "本地", "", false, std::nullopt},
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
