/*
 * Registers the document and mirror HTTP routes on top of the DocOperations, FormulaRoutes and
 * FormulaOperations callbacks. Request fields are read leniently by integer_member and
 * number_member, which accept numbers or their text, so the form and JSON bodies share one parser.
 * Each document call goes through require_operation with document_writer_not_connected as its
 * not-ready error, before the call is made. The model route long-polls try_model until something
 * changed or its wait runs out, and falls back to a cached model marked stale. Insertion runs
 * optional handwriting recognition, then formulas.push, then latex_to_omml, then doc.insert, and
 * wraps failures from the conversion and insert steps as an insertion-stage error.
 */
#include "service/doc_routes.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

#include "foundation/errors.h"
#include "foundation/log.h"
#include "foundation/text.h"
#include "recognize/engines.h"
#include "service/replies.h"
#include "service/slide_routes.h"

namespace mwk::service {
namespace {

using nlohmann::json;

// The document routes' own wording, with the writer-lookup code the tablet's document view checks.
NotReady document_writer_not_connected() {
  // "no_writer" is the machine-readable code; the first two strings are the message and the hint
  // shown to the user.
  return NotReady("没有连上 WPS 文字", "在 WPS 里打开要插公式的文档；刚装好 Mathwick 的话，把 WPS 完全退出再打开一次",
                  "no_writer");
}

// An integer member: a whole number or its text. Missing or null takes `fallback`; anything else
// that does not convert is nothing.
std::optional<std::int64_t> integer_member(const json& body, const char* name, std::int64_t fallback,
                                           bool zero_for_empty = false) {
  // A float counts only when it is finite, whole and below 9e15 in magnitude, which is still exact
  // in a double: 3.0 gives 3, 3.5 gives nothing. false gives 0 only with zero_for_empty; true
  // gives nothing. Blank text gives 0 with zero_for_empty, otherwise fallback. Text must convert
  // completely: "12abc" stops after 2 of 5 characters and gives nothing. An out-of-range stoll
  // throws and is caught, which also gives nothing.
  auto it = body.find(name);
  if (it == body.end() || it->is_null()) return fallback;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_number_float()) {
    const double value = it->get<double>();
    if (std::isfinite(value) && value == std::floor(value) && std::fabs(value) < 9e15) return static_cast<std::int64_t>(value);
    return std::nullopt;
  }
  if (it->is_boolean() && zero_for_empty && !it->get<bool>()) return 0;
  if (!it->is_string()) return std::nullopt;
  const std::string text = trim(it->get<std::string>());
  if (text.empty()) return zero_for_empty ? std::optional<std::int64_t>(0) : std::optional<std::int64_t>(fallback);
  try {
    std::size_t used = 0;
    const long long value = std::stoll(text, &used);
    if (used == text.size()) return value;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// Unlike integer_member, blank text and false always give 0.0 rather than fallback, and true gives
// nothing. NaN and infinities give nothing, and so does text stod cannot hold, such as "1e400",
// whose out_of_range is caught.
std::optional<double> number_member(const json& body, const char* name, double fallback) {
  auto it = body.find(name);
  if (it == body.end() || it->is_null()) return fallback;
  if (it->is_number()) {
    const double value = it->get<double>();
    return std::isfinite(value) ? std::optional<double>(value) : std::nullopt;
  }
  if (it->is_boolean() && !it->get<bool>()) return 0.0;
  if (!it->is_string()) return std::nullopt;
  const std::string text = trim(it->get<std::string>());
  if (text.empty()) return 0.0;
  try {
    std::size_t used = 0;
    const double value = std::stod(text, &used);
    if (used == text.size() && std::isfinite(value)) return value;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// Turns a non-converting value into BadInput naming the field; a missing or null field takes
// fallback.
std::int64_t required_integer(const json& body, const char* name, std::int64_t fallback) {
  auto value = integer_member(body, name, fallback);
  if (!value) throw BadInput(std::string("参数 ") + name + " 不是整数", "更新平板 App 到和电脑端匹配的版本");
  return *value;
}

// The revision as given: absent when missing or null; text as is; a number as its text.
std::optional<std::string> revision_member(const json& body) {
  // A non-string, non-null value is kept as its JSON text: 42 becomes "42" and true becomes
  // "true".
  auto it = body.find("revision");
  if (it == body.end() || it->is_null()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

// para takes the caller's default; index and skip default to 0. zero_for_empty is off here, so
// blank text also takes these defaults.
DocPosition position_of(const json& body, std::int64_t default_para) {
  return {required_integer(body, "para", default_para), required_integer(body, "index", 0),
          required_integer(body, "skip", 0)};
}

// The caret of an insertion request: absent when `para` is missing, empty or "-1", or when a
// value does not convert.
std::optional<DocPosition> insertion_caret(const std::function<std::optional<std::string>(const char*)>& field) {
  auto para_text = field("para");
  if (!para_text) return std::nullopt;
  const std::string para = trim(*para_text);
  if (para.empty() || para == "-1") return std::nullopt;
  json body = json::object();
  body["para"] = para;
  for (const char* name : {"index", "skip"}) {
    if (auto value = field(name)) body[name] = *value;
  }
  auto p = integer_member(body, "para", 1);
  auto index = integer_member(body, "index", 0, true);
  auto skip = integer_member(body, "skip", 0, true);
  if (!p || !index || !skip) return std::nullopt;
  return DocPosition{*p, *index, *skip};
}

// Record keys are copied over ok_reply's, so a record key with the same name replaces the reply's
// value. A non-object record gives the bare ok reply.
void send_merged(httplib::Response& response, const json& record) {
  json reply = ok_reply();
  if (record.is_object()) {
    for (auto& [key, value] : record.items()) reply[key] = value;
  }
  send_json(response, reply);
}

}  // namespace

// Seven comma-separated fields: seq, para, index, skip, frac to three decimals, src, state.
// Defaults are 0, -1, 0, 0, 0.000, "pc", "off". Example:
// {"seq":7,"para":2,"frac":0.25,"src":"pad"} gives "7,2,0,0,0.250,pad,off". A float para such as
// 2.9 is cut to 2 by get<long long>. A word containing anything but letters, digits, "_" or "-"
// takes its fallback, so no comma can enter the header.
std::string view_header(const nlohmann::ordered_json& view) {
  const auto integer = [&](const char* name, long long fallback) -> long long {
    auto it = view.is_object() ? view.find(name) : view.end();
    return it != view.end() && it->is_number() ? it->get<long long>() : fallback;
  };
  const auto word = [&](const char* name, const char* fallback) -> std::string {
    auto it = view.is_object() ? view.find(name) : view.end();
    if (it == view.end() || !it->is_string() || it->get<std::string>().empty()) return fallback;
    for (char c : it->get<std::string>()) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return fallback;
    }
    return it->get<std::string>();
  };
  double frac = 0;
  if (view.is_object()) {
    auto it = view.find("frac");
    if (it != view.end() && it->is_number()) frac = it->get<double>();
  }
  char frac_text[32];
  std::snprintf(frac_text, sizeof frac_text, "%.3f", frac);
  return std::to_string(integer("seq", 0)) + "," + std::to_string(integer("para", -1)) + "," +
         std::to_string(integer("index", 0)) + "," + std::to_string(integer("skip", 0)) + "," + frac_text + "," +
         word("src", "pc") + "," + word("state", "off");
}

// Needs all three members as integers, otherwise "" and the route sends no X-Caret. Example:
// {"para":3,"index":1,"skip":0} gives "3,1,0".
std::string caret_header(const nlohmann::ordered_json& caret) {
  if (!caret.is_object()) return "";
  for (const char* name : {"para", "index", "skip"}) {
    if (!caret.contains(name) || !caret[name].is_number_integer()) return "";
  }
  return std::to_string(caret["para"].get<long long>()) + "," + std::to_string(caret["index"].get<long long>()) + "," +
         std::to_string(caret["skip"].get<long long>());
}

void register_doc_routes(HttpService& http, DocOperations& doc, FormulaRoutes& formulas, FormulaOperations& formula_ops) {
  http.get("/api/doc/model", [&doc](const httplib::Request& request, httplib::Response& response) {
    // An absent revision leaves since empty, which makes the first model that arrives end the
    // loop.
    const std::string since = request.has_param("revision") ? request.get_param_value("revision") : "";
    const bool force = request.has_param("force") && request.get_param_value("force") == "1";
    const bool want_view = request.has_param("vseq");
    long long vseq = -1;
    // vseq is the view sequence the tablet already has. Unparsable text or trailing characters
    // leave -1, so any view with a real seq counts as moved.
    if (want_view) {
      try {
        std::size_t used = 0;
        const std::string text = request.get_param_value("vseq");
        vseq = std::stoll(text, &used);
        if (used != text.size()) vseq = -1;
      } catch (const std::exception&) {
        vseq = -1;
      }
    }
    const int wait = request.has_param("wait") ? wait_parameter(request.get_param_value("wait")) : 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait);
    // Checked before the loop so a missing try_model fails at once instead of after the wait.
    require_operation(doc.try_model, document_writer_not_connected);
    std::optional<DocModelAnswer> last;
    // Breaks when forced, when no revision was given, when the revision differs from since, or
    // when the view seq differs from vseq. Otherwise it sleeps DOC_LONGPOLL_STEP and retries until
    // the deadline; a failed try_model keeps the previous answer.
    for (;;) {
      if (auto model = doc.try_model(force, want_view)) {
        last = std::move(model);
        const bool view_moved = want_view && last->view.is_object() && last->view.value("seq", -1LL) != vseq;
        if (force || since.empty() || since != last->revision || view_moved) break;
      }
      if (std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(std::chrono::duration<double>(DOC_LONGPOLL_STEP));
    }
    bool stale = false;
    // Only when no try_model call succeeded: the cached model is served and marked stale, or Busy
    // is thrown when there is none.
    if (!last) {
      if (doc.cached_model) last = doc.cached_model();
      if (!last) throw Busy("电脑端正忙（WPS 可能在弹窗或存盘），稍等一下", "几秒后会自动恢复");
      stale = true;
    }
    // Both headers are set before the 304 check, so an unchanged revision still carries the
    // current caret and view.
    const std::string caret = caret_header(last->caret);
    if (!caret.empty()) response.set_header("X-Caret", caret);
    if (want_view) response.set_header("X-View", view_header(last->view));
    // A stale answer is never a 304, so the tablet receives the cached body even when its revision
    // matches since.
    if (!stale && since == last->revision) {
      response.status = 304;
      return;
    }
    response.status = 200;
    response.set_content(last->body(stale), "application/json");
  });

  http.get("/api/doc/image/<key>", [&doc](const httplib::Request& request, httplib::Response& response) {
    // The key is the path segment captured by <key>. An empty key, a missing image callback or no
    // picture all give the same 404 "not_found".
    const std::string key = request.matches.size() > 1 ? std::string(request.matches[1]) : "";
    std::optional<std::pair<std::string, std::string>> picture;
    if (!key.empty() && doc.image) picture = doc.image(key);
    if (!picture) throw UserFacingError("这个对象取不到图片", "", "not_found", 404);
    // picture holds the content type first and the bytes second; clients may cache the image for
    // 86400 seconds, one day.
    response.set_header("Cache-Control", "public, max-age=86400");
    response.set_content(picture->second, picture->first);
  });

  http.post("/api/doc/locate", [&doc](const httplib::Request& request, httplib::Response& response) {
    const json body = json_body(request);
    // para defaults to 1 here, unlike the scroll route's -1.
    send_merged(response, require_operation(doc.locate, document_writer_not_connected)(position_of(body, 1), revision_member(body)));
  });

  http.post("/api/doc/backspace", [&doc](const httplib::Request& request, httplib::Response& response) {
    const json body = json_body(request);
    send_merged(response, require_operation(doc.backspace, document_writer_not_connected)(position_of(body, 1), revision_member(body)));
  });

  // Never throws for bad input. Every refusal is an ok reply with applied false and a reason:
  // bad_input for an unreadable body or field, not_ready without try_scroll, busy when it returns
  // nothing, and unsupported for a non-object record.
  http.post("/api/doc/scroll", [&doc](const httplib::Request& request, httplib::Response& response) {
    const auto refused = [&response](const char* reason) {
      send_json(response, ok_reply({{"applied", false}, {"reason", reason}}));
    };
    json body;
    try {
      body = json_body(request);
    } catch (const std::exception&) {
      refused("bad_input");
      return;
    }
    const auto para = integer_member(body, "para", -1);
    const auto index = integer_member(body, "index", 0, true);
    const auto skip = integer_member(body, "skip", 0, true);
    const auto frac = number_member(body, "frac", 0.0);
    const auto seq = integer_member(body, "seq", 0, true);
    if (!para || !index || !skip || !frac || !seq) {
      refused("bad_input");
      return;
    }
    if (!doc.try_scroll) {
      refused("not_ready");
      return;
    }
    auto record = doc.try_scroll(DocPosition{*para, *index, *skip}, *frac, *seq, revision_member(body));
    if (!record) {
      refused("busy");
      return;
    }
    if (!record->is_object()) {
      refused("unsupported");
      return;
    }
    send_merged(response, *record);
  });

  http.post("/api/mirror/locate", [&doc](const httplib::Request& request, httplib::Response& response) {
    const json body = json_body(request);
    // The range named in the message is not checked here. Blank text and false both become 0.
    const auto nx = number_member(body, "nx", 0.0);
    const auto ny = number_member(body, "ny", 0.0);
    if (!nx || !ny) throw BadInput("参数 nx、ny 应是 0 到 1 之间的数", "更新平板 App 到和电脑端匹配的版本");
    send_merged(response, require_operation(doc.mirror_locate, document_writer_not_connected)(*nx, *ny));
  });

  http.post("/api/mirror/scroll", [&doc](const httplib::Request& request, httplib::Response& response) {
    const json body = json_body(request);
    send_merged(response, require_operation(doc.mirror_scroll, document_writer_not_connected)(required_integer(body, "lines", 0)));
  });

  http.post("/api/mirror/insert", [&doc, &formulas, &formula_ops](const httplib::Request& request,
                                                                   httplib::Response& response) {
    std::string latex;
    json engine = nullptr;
    std::string note;
    bool inserting = true;
    std::optional<DocPosition> caret;
    std::optional<std::string> revision;
    // A multipart request with an "image" file is recognised first; any other request is JSON
    // carrying the LaTeX itself.
    if (request.has_file("image")) {
      const auto form = [&request](const char* name) -> std::optional<std::string> {
        if (request.has_file(name)) return request.get_file_value(name).content;
        if (request.has_param(name)) return request.get_param_value(name);
        return std::nullopt;
      };
      // A missing insert field means insert; any value other than "1" means recognise only.
      inserting = form("insert").value_or("1") == "1";
      caret = insertion_caret(form);
      // An empty revision field is treated as no revision.
      if (auto r = form("revision"); r && !r->empty()) revision = *r;
      const std::string image = request.get_file_value("image").content;
      if (image.empty()) throw BadInput("没有收到手写内容", "先写一个公式再点插入", "no_image");
      auto result = formulas.recognition_stage(image);
      latex = result.latex;
      engine = recognize::engine_label(result.engine);
      note = result.note;
    } else {
      const json body = json_body(request);
      if (body.contains("insert")) inserting = insert_flag(body["insert"]);
      // JSON numbers are dumped to text so insertion_caret parses form and JSON values the same
      // way.
      caret = insertion_caret([&body](const char* name) -> std::optional<std::string> {
        auto it = body.find(name);
        if (it == body.end() || it->is_null()) return std::nullopt;
        return it->is_string() ? it->get<std::string>() : it->dump();
      });
      revision = revision_member(body);
      latex = required_latex(body);
    }
    const std::string engine_label = engine.is_string() ? engine.get<std::string>() : "";
    // The LaTeX is pushed before the insert flag is checked, so recognise-only requests push it
    // too.
    formulas.push(latex);
    json reply = {{"latex", latex}, {"engine", engine}, {"engine_note", note}};
    // Recognise only: the document is not touched, and the formula is remembered under
    // "mirror_recognize".
    if (!inserting) {
      reply["warning"] = formulas.remember(latex, "mirror_recognize", engine_label);
      send_json(response, ok_reply(reply));
      return;
    }
    json record;
    // Every exception here, including the not-ready errors from require_operation, is rethrown as
    // an insertion-stage StageError carrying the LaTeX and the engine label.
    try {
      require_operation(formula_ops.latex_to_omml, converter_not_ready);
      const std::string omml = formula_ops.latex_to_omml(latex);
      record = require_operation(doc.insert, document_writer_not_connected)(omml, caret, revision);
    } catch (...) {
      throw StageError(Stage::insertion, std::current_exception(), latex, engine_label);
    }
    // Missing record fields take defaults: an empty target detail, false for is_native and
    // used_anchor, and a null caret.
    reply["target"] = {{"kind", "word"}, {"label", "当前 WPS 文字文档"}, {"detail", record.value("target", "")}};
    reply["is_native"] = record.value("is_native", false);
    reply["used_anchor"] = record.value("used_anchor", false);
    reply["caret"] = record.contains("caret") ? record["caret"] : json(nullptr);
    reply["warning"] = formulas.remember(latex, "mirror_insert_word", engine_label);
    send_json(response, ok_reply(reply));
  });

  http.post("/api/mirror/replace", [&doc, &formulas, &formula_ops](const httplib::Request& request,
                                                                    httplib::Response& response) {
    const json body = json_body(request);
    auto l = body.find("latex");
    // The LaTeX is trimmed, so a whitespace-only value counts as empty. Unlike insert, conversion
    // and replace failures are not wrapped in StageError.
    const std::string latex = l != body.end() && l->is_string() ? trim(l->get<std::string>()) : "";
    if (latex.empty()) throw BadInput("没有收到 LaTeX", "先写一个公式再点替换", "empty_latex");
    require_operation(formula_ops.latex_to_omml, converter_not_ready);
    const std::string omml = formula_ops.latex_to_omml(latex);
    json reply = ok_reply(require_operation(doc.replace, document_writer_not_connected)(omml));
    // ok is set after the record is merged, so a record's own ok cannot make this reply fail.
    reply["ok"] = true;
    reply["warning"] = formulas.remember(latex, "mirror_replace");
    send_json(response, reply);
  });

  http.post("/api/mirror/undo", [&doc](const httplib::Request&, httplib::Response& response) {
    json record = require_operation(doc.undo, document_writer_not_connected)();
    // A non-object record becomes an empty object. ok is true only when the record's ok equals
    // true, so a missing ok gives false.
    if (!record.is_object()) record = json::object();
    record["ok"] = record.value("ok", false) == true;
    send_json(response, record);
  });
}

}  // namespace mwk::service
