#include "service/formula_routes.h"

#include <algorithm>
#include <chrono>

#include "foundation/errors.h"
#include "foundation/log.h"
#include "foundation/text.h"
#include "service/replies.h"

namespace mwk::service {
namespace {

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string read_latex(const nlohmann::json& body) {
  auto value = body.find("latex");
  std::string latex = value != body.end() && value->is_string() ? trim(value->get<std::string>()) : "";
  if (latex.empty()) throw BadInput("公式内容为空", "先手写识别，或在 LaTeX 框里输入内容", "empty_latex");
  return latex;
}

std::string read_image(const httplib::Request& request) {
  if (!request.has_file("image")) throw BadInput("没有收到图片", "重新手写一次再发送", "no_image");
  return request.get_file_value("image").content;
}

std::string form_text(const httplib::Request& request, const std::string& name) {
  if (request.has_file(name)) return request.get_file_value(name).content;
  if (request.has_param(name)) return request.get_param_value(name);
  return "";
}

nlohmann::json target(const std::string& kind, const std::string& detail = "") { return target_record(kind, detail); }

}  // namespace

NotReady converter_not_ready() { return NotReady("公式转换还没有准备好", "", "not_ready"); }

NotReady presentation_not_connected() {
  return NotReady("没有连上WPS 演示", "在 WPS 里打开一个演示文稿；刚装好 Mathwick 的话，把 WPS 完全退出再打开一次",
                  "no_pres");
}

NotReady writer_not_connected() {
  return NotReady("没有连上WPS 文字", "在 WPS 里打开一个文档；刚装好 Mathwick 的话，把 WPS 完全退出再打开一次",
                  "no_word");
}

nlohmann::json target_record(const std::string& kind, const std::string& detail) {
  static const std::map<std::string, std::string> labels = {
      {"ppt", "当前 WPS 演示"}, {"word", "当前 WPS 文字文档"}, {"clipboard", "剪贴板"}, {"recognize", "仅识别"}};
  auto it = labels.find(kind);
  nlohmann::json record = {{"kind", kind}, {"label", it == labels.end() ? kind : it->second}};
  if (!detail.empty()) record["detail"] = detail;
  return record;
}

EngineMemo::EngineMemo(Clock clock) : clock_(clock ? std::move(clock) : Clock(steady_seconds)) {}

void EngineMemo::record(const std::string& latex, const std::string& label) {
  std::lock_guard lock(mutex_);
  double now = clock_();
  entries_[trim(latex)] = {label, now};
  if (entries_.size() <= MAX_ENTRIES) return;
  std::erase_if(entries_, [&](const auto& entry) { return now - entry.second.second > TTL_SECONDS; });
  while (entries_.size() > MAX_ENTRIES) {
    auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                   [](const auto& a, const auto& b) { return a.second.second < b.second.second; });
    entries_.erase(oldest);
  }
}

std::string EngineMemo::lookup(const std::string& latex) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(trim(latex));
  if (it == entries_.end() || clock_() - it->second.second > TTL_SECONDS) return "";
  return it->second.first;
}

std::size_t EngineMemo::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

FormulaRoutes::FormulaRoutes(ServiceContext& context, FormulaOperations& operations, EngineMemo& memo)
    : context_(context), ops_(operations), memo_(memo) {}

Recognition FormulaRoutes::recognition_stage(const std::string& image_bytes) {
  try {
    if (!ops_.recognize) throw NotReady("识别功能还没有准备好", "稍等几秒再试", "not_ready");
    auto result = ops_.recognize(image_bytes);
    memo_.record(result.latex, recognize::engine_label(result.engine));
    return result;
  } catch (...) {
    throw StageError(Stage::recognition, std::current_exception());
  }
}

std::string FormulaRoutes::remember(const std::string& latex, const std::string& action, const std::string& label,
                                    const std::string& source) {
  try {
    context_.history.add(latex, action, label.empty() ? memo_.lookup(latex) : label, source);
    return "";
  } catch (const std::exception& e) {
    log::get("mwk.app")->warn("历史记录写入失败（不影响本次操作）");
    log::get("mwk.app")->debug("{}", e.what());
    return "公式已处理，但历史记录没有保存成功（查看日志了解原因）";
  }
}

bool insert_flag(const nlohmann::json& value) {
  if (value.is_null() || value == false) return false;
  if (value.is_number()) return value.get<double>() != 0;
  if (value.is_string()) return !value.get<std::string>().empty();
  return true;
}

std::string required_latex(const nlohmann::json& body) {
  auto l = body.find("latex");
  std::string latex = l != body.end() && l->is_string() ? trim(l->get<std::string>()) : "";
  if (latex.empty()) throw BadInput("没有收到手写内容，也没有 LaTeX", "先写一个公式再点插入", "empty_latex");
  return latex;
}

void FormulaRoutes::push(const std::string& latex) {
  if (!ops_.push_to_window) return;
  try {
    ops_.push_to_window(latex);
  } catch (const std::exception& e) {
    log::get("mwk.app")->debug("同步到桌面窗口失败（不影响平板本身的结果）");
  }
}

std::string FormulaRoutes::insert_presentation(const std::string& latex) {
  require_operation(ops_.latex_to_omml, converter_not_ready);
  auto omml = ops_.latex_to_omml(latex);
  if (!ops_.insert_into_presentation) throw presentation_not_connected();
  return ops_.insert_into_presentation(omml);
}

std::string FormulaRoutes::insert_writer(const std::string& latex) {
  require_operation(ops_.latex_to_omml, converter_not_ready);
  auto omml = ops_.latex_to_omml(latex);
  if (!ops_.insert_into_writer) throw writer_not_connected();
  return ops_.insert_into_writer(omml);
}

namespace {
void set_clipboard(const FormulaOperations& ops, const std::string& text) {
  if (!ops.set_clipboard_text) throw NotReady("这台电脑上没有可用的剪贴板", "在有桌面的电脑上运行 Mathwick", "no_clipboard");
  ops.set_clipboard_text(text);
}
}  // namespace

nlohmann::json FormulaRoutes::run_action(const std::string& raw_action, const std::string& latex,
                                         const std::string& label, std::string& warning) {
  std::string action = to_lower(trim(raw_action));
  if (action.empty()) action = "recognize";
  if (action == "recognize") {
    warning = remember(latex, "mobile_recognize", label);
    return target("recognize");
  }
  if (action == "ppt") {
    auto where = insert_presentation(latex);
    warning = remember(latex, "mobile_insert_ppt", label);
    return target("ppt", where);
  }
  if (action == "word") {
    auto where = insert_writer(latex);
    warning = remember(latex, "mobile_insert_word", label);
    return target("word", where);
  }
  if (action == "latex") {
    set_clipboard(ops_, latex);
    warning = remember(latex, "mobile_copy_latex", label);
    return target("clipboard", "LaTeX");
  }
  if (action == "markdown") {
    require_operation(ops_.latex_to_markdown, converter_not_ready);
    set_clipboard(ops_, ops_.latex_to_markdown(latex, "block"));
    warning = remember(latex, "mobile_copy_markdown", label);
    return target("clipboard", "Markdown");
  }
  throw BadInput("不认识的动作：" + trim(raw_action), "更新平板 App 到和电脑端匹配的版本", "bad_action");
}

void FormulaRoutes::register_routes(HttpService& http) {
  http.post("/recognize", [this](const httplib::Request& request, httplib::Response& response) {
    auto result = recognition_stage(read_image(request));
    push(result.latex);
    send_json(response, ok_reply({{"latex", result.latex}, {"engine", recognize::engine_label(result.engine)}, {"engine_note", result.note}}));
  });

  http.post("/recognize_clipboard", [this](const httplib::Request&, httplib::Response& response) {
    auto image = ops_.clipboard_image ? ops_.clipboard_image() : std::nullopt;
    if (!image) throw NotReady("剪贴板里没有图片", "先用截图工具框选公式（复制到剪贴板），再点「识别剪贴板图片」", "no_image");
    std::string thumbnail = ops_.thumbnail ? ops_.thumbnail(*image) : "";
    auto result = recognition_stage(*image);
    send_json(response, ok_reply({{"latex", result.latex},
                                  {"image", thumbnail},
                                  {"engine", recognize::engine_label(result.engine)},
                                  {"engine_note", result.note}}));
  });

  http.post("/tablet_insert", [this](const httplib::Request& request, httplib::Response& response) {
    auto result = recognition_stage(read_image(request));
    auto label = recognize::engine_label(result.engine);
    push(result.latex);
    std::string where;
    try {
      where = insert_presentation(result.latex);
    } catch (...) {
      throw StageError(Stage::insertion, std::current_exception(), result.latex, label);
    }
    auto warning = remember(result.latex, "tablet_insert_ppt", label);
    send_json(response, ok_reply({{"latex", result.latex}, {"engine", label}, {"engine_note", result.note},
                                  {"target", target("ppt", where)}, {"warning", warning}}));
  });

  http.post("/api/mobile_action", [this](const httplib::Request& request, httplib::Response& response) {
    std::string action = form_text(request, "action");
    if (photo_actions_) {
      if (auto reply = photo_actions_(action, request)) {
        send_json(response, ok_reply(*reply));
        return;
      }
    }
    std::string head = to_lower(trim(action.substr(0, action.find_first_of(" :?"))));
    if (head.rfind("photo_", 0) == 0) {
      throw BadInput("这台电脑端不支持「" + head + "」", "把电脑端更新到和平板匹配的版本", "bad_action");
    }
    auto result = recognition_stage(read_image(request));
    auto label = recognize::engine_label(result.engine);
    push(result.latex);
    std::string warning;
    nlohmann::json where;
    try {
      where = run_action(action, result.latex, label, warning);
    } catch (...) {
      throw StageError(Stage::action, std::current_exception(), result.latex, label);
    }
    send_json(response, ok_reply({{"latex", result.latex}, {"engine", label}, {"engine_note", result.note},
                                  {"target", where}, {"warning", warning}}));
  });

  http.post("/api/text_action", [this](const httplib::Request& request, httplib::Response& response) {
    auto body = json_body(request);
    auto latex = read_latex(body);
    std::string action = body.value("action", nlohmann::json("recognize")).is_string()
                             ? body.value("action", std::string("recognize"))
                             : std::string("recognize");
    push(latex);
    std::string warning;
    auto where = run_action(action, latex, "", warning);
    send_json(response, ok_reply({{"latex", latex}, {"target", where}, {"warning", warning}}));
  });

  http.post("/insert", [this](const httplib::Request& request, httplib::Response& response) {
    auto latex = read_latex(json_body(request));
    auto where = insert_presentation(latex);
    auto warning = remember(latex, "insert_ppt");
    send_json(response, ok_reply({{"target", target("ppt", where)}, {"warning", warning}}));
  });

  http.post("/insert_word", [this](const httplib::Request& request, httplib::Response& response) {
    auto latex = read_latex(json_body(request));
    auto where = insert_writer(latex);
    auto warning = remember(latex, "insert_word");
    send_json(response, ok_reply({{"target", target("word", where)}, {"warning", warning}}));
  });

  http.post("/clipboard", [this](const httplib::Request& request, httplib::Response& response) {
    auto latex = read_latex(json_body(request));
    require_operation(ops_.latex_to_omml, converter_not_ready);
    auto omml = ops_.latex_to_omml(latex);
    if (!ops_.equation_to_clipboard) throw presentation_not_connected();
    ops_.equation_to_clipboard(omml);
    send_json(response, ok_reply({{"warning", remember(latex, "copy_ppt_clipboard")}}));
  });

  http.post("/copy_latex", [this](const httplib::Request& request, httplib::Response& response) {
    auto latex = read_latex(json_body(request));
    set_clipboard(ops_, latex);
    auto warning = remember(latex, "copy_latex");
    send_json(response, ok_reply({{"target", target("clipboard", "LaTeX")}, {"warning", warning}}));
  });

  http.post("/copy_markdown", [this](const httplib::Request& request, httplib::Response& response) {
    auto body = json_body(request);
    auto latex = read_latex(body);
    std::string mode = body.contains("mode") && body["mode"].is_string() ? body["mode"].get<std::string>() : "block";
    require_operation(ops_.latex_to_markdown, converter_not_ready);
    auto markdown = ops_.latex_to_markdown(latex, mode);
    set_clipboard(ops_, markdown);
    auto warning = remember(latex, "copy_markdown", "", mode);
    send_json(response, ok_reply({{"markdown", markdown}, {"target", target("clipboard", "Markdown")}, {"warning", warning}}));
  });

  // What a typed formula will look like, from the same converter the insertion uses.
  http.post("/api/preview", [this](const httplib::Request& request, httplib::Response& response) {
    auto latex = read_latex(json_body(request));
    require_operation(ops_.latex_to_mathml, converter_not_ready);
    send_json(response, ok_reply({{"mathml", ops_.latex_to_mathml(latex)}}));
  });

  http.get("/history", [this](const httplib::Request& request, httplib::Response& response) {
    nlohmann::json limit = request.has_param("limit") ? nlohmann::json(request.get_param_value("limit")) : nlohmann::json(30);
    send_json(response, ok_reply({{"items", context_.history.list_recent(limit)}}));
  });

  http.post("/history/delete", [this](const httplib::Request& request, httplib::Response& response) {
    auto body = json_body(request);
    std::string id = body.contains("id") && body["id"].is_string() ? trim(body["id"].get<std::string>()) : "";
    if (id.empty()) throw BadInput("缺少历史记录 ID");
    if (!context_.history.remove(id)) throw UserFacingError("这条历史记录已不存在", "刷新一下列表", "not_found", 404);
    send_json(response, ok_reply());
  });

  http.post("/history/clear", [this](const httplib::Request&, httplib::Response& response) {
    context_.history.clear();
    send_json(response, ok_reply());
  });
}

}  // namespace mwk::service
