/*
 * Registers the tablet's slide endpoints. Each endpoint decodes its request, calls one of the
 * SlideOperations through require_operation with presentation_not_connected as the refusal, and
 * wraps the result in an ok reply. The helpers turn loosely typed input into numbers, lists and
 * optional sizes; they accept numeric text alongside numbers and refuse anything else with
 * BadInput. The state route is a long poll bounded by wait_parameter. The insert route takes
 * either a multipart upload with a handwritten image, recognized through FormulaRoutes, or a JSON
 * body with LaTeX; in both cases the formula is pushed before it is converted and inserted.
 */
#include "service/slide_routes.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "foundation/errors.h"
#include "foundation/log.h"
#include "foundation/text.h"
#include "service/replies.h"

namespace mwk::service {
namespace {

using nlohmann::json;


// Shared refusal for a target that is present but is not a JSON object.
BadInput bad_target() { return BadInput("目标位置格式不对", "更新平板 App 到和电脑端匹配的版本", "bad_target"); }

// A missing or null member gives the fallback and numbers pass; text must parse as a number in
// full, so "12" gives 12 but "12px" or "" is refused, as are booleans and objects.
double number_member(const json& body, const char* name, double fallback) {
  auto it = body.find(name);
  if (it == body.end() || it->is_null()) return fallback;
  if (it->is_number()) return it->get<double>();
  if (it->is_string()) {
    try {
      std::size_t used = 0;
      double value = std::stod(it->get<std::string>(), &used);
      if (used == it->get<std::string>().size()) return value;
    } catch (const std::exception&) {
    }
  }
  throw BadInput(std::string("参数 ") + name + " 不是数字");
}

// Hands a member on unchecked, or null when it is absent, for the operation to interpret.
json passed_on(const json& body, const char* name) {
  auto it = body.find(name);
  return it == body.end() ? json(nullptr) : *it;
}

json id_list(const json& body) {
  auto it = body.find("ids");
  // Absent or null ids mean an empty list; the elements themselves are not checked here.
  if (it == body.end() || it->is_null()) return json::array();
  if (!it->is_array()) throw BadInput("参数 ids 应是列表");
  return *it;
}

// A size given as a number or as text; absent when missing, empty or "null".
std::optional<double> size_value(const json& value) {
  if (value.is_number()) return value.get<double>();
  if (!value.is_string()) {
    if (value.is_null()) return std::nullopt;
    throw BadInput("参数 size 不是数字");
  }
  // Text is trimmed first, so " 18 " gives 18 while "18pt" is refused.
  std::string text = trim(value.get<std::string>());
  if (text.empty() || text == "null") return std::nullopt;
  try {
    std::size_t used = 0;
    double size = std::stod(text, &used);
    if (used == text.size()) return size;
  } catch (const std::exception&) {
  }
  throw BadInput("参数 size 不是数字");
}

}  // namespace

int wait_parameter(const std::string& text) {
  try {
    std::size_t used = 0;
    // For example, "500" gives 500, "5000" gives 2000, "-3" gives 0, and "5s" and "" give 0; a
    // number too large for long long is caught as out_of_range and also gives 0.
    long long value = std::stoll(text, &used);
    if (used != text.size()) return 0;
    return static_cast<int>(std::clamp<long long>(value, 0, LONGPOLL_MAX_MS));
  } catch (const std::exception&) {
    return 0;
  }
}

void register_slide_routes(HttpService& http, SlideOperations& slides, FormulaRoutes& formulas,
                           FormulaOperations& formula_ops) {
  http.get("/api/ppt/state", [&slides](const httplib::Request& request, httplib::Response& response) {
    // revision is the last revision the client saw; without it, the first snapshot obtained ends
    // the loop.
    std::string since = request.has_param("revision") ? request.get_param_value("revision") : "";
    int wait = request.has_param("wait") ? wait_parameter(request.get_param_value("wait")) : 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait);
    std::optional<json> last;
    // Checked before the loop, so a missing snapshot operation is refused at once instead of after
    // the wait.
    require_operation(slides.try_snapshot, presentation_not_connected);
    for (;;) {
      // try_snapshot may answer nothing while the office worker is busy; the loop then keeps any
      // earlier snapshot and waits.
      if (auto state = slides.try_snapshot()) {
        last = std::move(state);
        // The snapshot's revision is compared with the query text as a JSON string; a different
        // revision ends the poll early.
        if (since.empty() || last->value("revision", json()) != json(since)) break;
      }
      if (std::chrono::steady_clock::now() >= deadline) break;
      if (slides.wait_for_change) {
        // Each pause is PPT_LONGPOLL_STEP, 0.15 s, so wait=2000 allows about 14 tries before the
        // deadline, while wait=0 tries once.
        slides.wait_for_change(PPT_LONGPOLL_STEP);
      } else {
        std::this_thread::sleep_for(std::chrono::duration<double>(PPT_LONGPOLL_STEP));
      }
    }
    // With no snapshot at all, the cached state stands in; only when that is also empty does the
    // client get Busy.
    if (!last && slides.cached_state) last = slides.cached_state();
    if (!last) throw Busy("电脑端正忙，稍等一下", "几秒后会自动恢复");
    // An unchanged revision answers 304 with no body.
    if (!since.empty() && last->value("revision", json()) == json(since)) {
      response.status = 304;
      return;
    }
    send_json(response, *last);
  });

  http.get("/api/ppt/image", [&slides](const httplib::Request&, httplib::Response& response) {
    // A null or empty picture is a 404; no-store keeps clients from reusing an older slide image.
    auto png = slides.image ? slides.image() : nullptr;
    if (!png || png->empty()) throw UserFacingError("还没有页面图", "先打开 WPS 演示并选中一页", "not_found", 404);
    response.set_header("Cache-Control", "no-store");
    response.set_content(*png, "image/png");
  });

  http.post("/api/ppt/locate", [&slides](const httplib::Request& request, httplib::Response& response) {
    auto body = json_body(request);
    double x = number_member(body, "x", 0);
    double y = number_member(body, "y", 0);
    send_json(response, ok_reply(require_operation(slides.locate, presentation_not_connected)(x, y)));
  });

  http.get("/api/ppt/shapes", [&slides](const httplib::Request&, httplib::Response& response) {
    send_json(response, ok_reply(require_operation(slides.shapes, presentation_not_connected)()));
  });

  http.post("/api/ppt/insert", [&slides, &formulas, &formula_ops](const httplib::Request& request,
                                                                  httplib::Response& response) {
    std::string latex;
    json engine = nullptr;
    std::string note;
    json target = json::object();
    std::optional<double> size;
    bool inserting = true;
    // A file part named image selects the upload form; the other fields may then come as file
    // parts or as plain parameters.
    if (request.has_file("image")) {
      std::string target_text = request.get_file_value("target").content;
      if (!request.has_file("target") && request.has_param("target")) target_text = request.get_param_value("target");
      if (!trim(target_text).empty()) {
        target = json::parse(target_text, nullptr, false);
        if (target.is_discarded() || !target.is_object()) throw bad_target();
      }
      std::string size_text = request.has_file("size") ? request.get_file_value("size").content
                                                        : request.get_param_value("size");
      size = size_value(json(size_text));
      // The insert flag defaults to "1", and anything other than exactly "1" means recognize only.
      std::string flag = request.has_file("insert") ? request.get_file_value("insert").content
                         : request.has_param("insert") ? request.get_param_value("insert")
                                                       : "1";
      inserting = flag == "1";
      std::string image = request.get_file_value("image").content;
      if (image.empty()) throw BadInput("没有收到手写内容", "先写一个公式再点插入", "no_image");
      // Recognition runs before any office call; its latex, engine label and note fill the reply.
      auto result = formulas.recognition_stage(image);
      latex = result.latex;
      engine = recognize::engine_label(result.engine);
      note = result.note;
    } else {
      auto body = json_body(request);
      auto t = body.find("target");
      // A null target or an empty string means no target; anything else must be an object.
      if (t != body.end() && !t->is_null() && !(t->is_string() && t->get<std::string>().empty())) {
        if (!t->is_object()) throw bad_target();
        target = *t;
      }
      size = size_value(passed_on(body, "size"));
      if (body.contains("insert")) inserting = insert_flag(body["insert"]);
      latex = required_latex(body);
    }
    std::string engine_label = engine.is_string() ? engine.get<std::string>() : "";
    // The formula is pushed in both modes, before any insertion is attempted.
    formulas.push(latex);
    json reply = {{"latex", latex}, {"engine", engine}, {"engine_note", note}};
    // Recognize-only requests are remembered under "ppt_recognize" and answered without touching
    // the slide.
    if (!inserting) {
      reply["warning"] = formulas.remember(latex, "ppt_recognize", engine_label);
      send_json(response, ok_reply(reply));
      return;
    }
    json record;
    // Any failure in conversion or insertion, including an unassigned operation, is rethrown as a
    // StageError for the insertion stage that carries the latex and the engine label.
    try {
      require_operation(formula_ops.latex_to_omml, converter_not_ready);
      auto omml = formula_ops.latex_to_omml(latex);
      record = require_operation(slides.insert, presentation_not_connected)(omml, target, size);
    } catch (...) {
      throw StageError(Stage::insertion, std::current_exception(), latex, engine_label);
    }
    // Fields of the insertion record overwrite reply fields with the same name.
    for (auto& [key, value] : record.items()) reply[key] = value;
    reply["warning"] = formulas.remember(latex, "ppt_insert_at", engine_label);
    send_json(response, ok_reply(reply));
  });

  http.post("/api/ppt/resize", [&slides](const httplib::Request& request, httplib::Response& response) {
    // A missing size defaults to 24.
    send_json(response, ok_reply(require_operation(slides.resize, presentation_not_connected)(number_member(json_body(request), "size", 24))));
  });

  http.post("/api/ppt/undo", [&slides](const httplib::Request&, httplib::Response& response) {
    send_json(response, ok_reply(require_operation(slides.undo, presentation_not_connected)()));
  });

  http.post("/api/ppt/move", [&slides](const httplib::Request& request, httplib::Response& response) {
    auto body = json_body(request);
    auto ids = id_list(body);
    double dx = number_member(body, "dx", 0);
    double dy = number_member(body, "dy", 0);
    // slide and revision are handed to the move operation unchecked, as the body gave them.
    send_json(response, ok_reply(require_operation(slides.move, presentation_not_connected)(ids, dx, dy, passed_on(body, "slide"), passed_on(body, "revision"))));
  });

  http.post("/api/ppt/delete", [&slides](const httplib::Request& request, httplib::Response& response) {
    auto body = json_body(request);
    auto ids = id_list(body);
    send_json(response, ok_reply(require_operation(slides.remove, presentation_not_connected)(ids, passed_on(body, "slide"), passed_on(body, "revision"))));
  });

  // A photo (or any picture the tablet made, such as a crop) placed at the tapped point.
  http.post("/api/ppt/picture", [&slides](const httplib::Request& request, httplib::Response& response) {
    json target = json::object();
    std::string target_text = request.has_file("target") ? request.get_file_value("target").content
                              : request.has_param("target") ? request.get_param_value("target")
                                                            : "";
    if (!trim(target_text).empty()) {
      target = json::parse(target_text, nullptr, false);
      if (target.is_discarded() || !target.is_object()) throw bad_target();
    }
    // Checked after the target, so a malformed target is reported first; the picture bytes reach
    // insert_picture as received.
    if (!request.has_file("image")) throw BadInput("没有收到照片", "重新拍一张再试", "no_image");
    auto record = require_operation(slides.insert_picture, presentation_not_connected)(request.get_file_value("image").content, target);
    json reply = {{"target", {{"kind", "ppt"}, {"detail", "照片"}}}};
    for (auto& [key, value] : record.items()) reply[key] = value;
    send_json(response, ok_reply(reply));
  });

  http.post("/api/ppt/goto", [&slides](const httplib::Request& request, httplib::Response& response) {
    double delta = number_member(json_body(request), "delta", 1);
    // Only whole numbers pass: 1.5 is refused, while -2 is passed on as -2; with no delta the
    // value is 1.
    if (delta != static_cast<double>(static_cast<std::int64_t>(delta))) throw BadInput("参数 delta 应是整数");
    send_json(response, ok_reply(require_operation(slides.go_to, presentation_not_connected)(static_cast<std::int64_t>(delta))));
  });
}

}  // namespace mwk::service
