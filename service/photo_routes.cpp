#include "service/photo_routes.h"

#include <cmath>

#include "foundation/errors.h"
#include "foundation/log.h"
#include "foundation/text.h"
#include "photo/image.h"
#include "photo/photo_actions.h"
#include "recognize/engines.h"

namespace mwk::service {
namespace {

using nlohmann::json;

constexpr std::size_t LATEX_SHOWN_CHARS = 40;

auto logger() { return log::get("mwk.photo"); }


std::string read_photo(const httplib::Request& request) {
  if (!request.has_file("image") || request.get_file_value("image").content.empty()) {
    throw BadInput("没有收到照片", "重新拍一张再试", "no_image");
  }
  return request.get_file_value("image").content;
}

// The photo decoded, upright, for detection and recognition.
cv::Mat decoded_photo(const httplib::Request& request) {
  std::string bytes = read_photo(request);
  try {
    return photo::load(bytes);
  } catch (const BadInput& e) {
    if (e.code() != "bad_image") throw;
    throw BadInput("照片读不出来", "重新拍一张再试", "bad_image");
  }
}

std::optional<std::string> form_text(const httplib::Request& request, const std::string& name) {
  if (request.has_file(name)) return request.get_file_value(name).content;
  if (request.has_param(name)) return request.get_param_value(name);
  return std::nullopt;
}

// The first `count` characters of UTF-8 text.
std::string first_chars(const std::string& text, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool starts_char = (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
    if (starts_char && seen++ == count) return text.substr(0, i);
  }
  return text;
}

// A formula's LaTeX as the phone sent it: text trimmed; a number as written; anything else none.
std::string latex_of(const json& item) {
  auto latex = item.find("latex");
  if (latex == item.end()) return "";
  if (latex->is_string()) return trim(latex->get<std::string>());
  if (latex->is_number()) return latex->dump();
  return "";
}

// The photo's width over its height: a number, or text holding one; 1.0 otherwise, and for
// values that give no sensible layout (zero, negative, infinite).
double aspect_of(const json& value) {
  double aspect = 1.0;
  if (value.is_number()) {
    aspect = value.get<double>();
  } else if (value.is_string()) {
    std::string text = trim(value.get<std::string>());
    try {
      std::size_t used = 0;
      double parsed = std::stod(text, &used);
      if (used == text.size()) aspect = parsed;
    } catch (const std::exception&) {
    }
  }
  return std::isfinite(aspect) && aspect > 0 ? aspect : 1.0;
}

std::size_t count_valid(const json& raw) {
  if (!raw.is_array()) return 0;
  std::size_t count = 0;
  for (const auto& item : raw) count += photo::valid_boxes(json::array({item})).size();
  return count;
}

json boxes_json(const std::vector<photo::Box>& boxes) {
  json list = json::array();
  for (const auto& box : boxes) list.push_back({box[0], box[1], box[2], box[3]});
  return list;
}

}  // namespace

int recognition_parallelism(const std::string& engine) {
  return engine == "official" || engine == "qwen" || engine == "deepseek" ? PARALLEL_CLOUD : 1;
}

void register_photo_routes(HttpService& http, ServiceContext& context, PhotoOperations& photos,
                           FormulaRoutes& formulas, FormulaOperations& formula_ops, EngineMemo& memo) {
  formulas.set_photo_actions([&photos](const std::string& action, const httplib::Request& request) -> std::optional<json> {
    auto parsed = photo::parse_action(action);
    if (!parsed.params) return std::nullopt;
    const auto& params = *parsed.params;
    std::string bytes = read_photo(request);
    if (parsed.head == photo::PHOTO_SCAN_PREVIEW) {
      return json{{"preview", photo::preview_data_url(bytes, params.rot, params.crop)}};
    }
    // A plain picture goes in as received; only a turn, a crop or the scan makes a new one.
    if (params.any()) bytes = photo::process(bytes, params);
    auto record = require_operation(photos.insert_picture, presentation_not_connected)(bytes, json::object());
    json reply = {{"target", target_record("ppt", params.scan ? "扫描件" : "照片")}};
    for (auto& [key, value] : record.items()) reply[key] = value;
    return reply;
  });

  http.post("/api/photo/detect", [](const httplib::Request& request, httplib::Response& response) {
    auto image = decoded_photo(request);
    auto boxes = photo::detect(image);
    send_json(response, ok_reply({{"boxes", boxes_json(boxes)}, {"w", image.cols}, {"h", image.rows}}));
  });

  http.post("/api/photo/recognize", [&context, &formula_ops, &memo](const httplib::Request& request,
                                                                     httplib::Response& response) {
    auto image = decoded_photo(request);
    std::string text = trim(form_text(request, "boxes").value_or("[]"));
    json raw = json::parse(text.empty() ? "[]" : text, nullptr, false);
    if (raw.is_discarded()) throw BadInput("框的格式不对", "更新手机 App 到和电脑端匹配的版本", "bad_boxes");
    auto boxes = photo::valid_boxes(raw);
    if (boxes.empty()) throw BadInput("照片上没有框", "在照片上框出要识别的公式", "no_boxes");
    std::string warning;
    if (boxes.size() == photo::MAX_BOXES && count_valid(raw) > photo::MAX_BOXES) {
      warning = "一次最多识别 " + std::to_string(photo::MAX_BOXES) + " 个框，只识别了前 " +
                std::to_string(photo::MAX_BOXES) + " 个";
    }

    photo::RecognizeCrop recognize = [&formula_ops](const cv::Mat& crop) {
      if (!formula_ops.recognize) throw NotReady("识别功能还没有准备好", "稍等几秒再试", "not_ready");
      auto result = formula_ops.recognize(photo::encode_png(crop));
      return photo::BoxRecognition{result.latex, result.engine, result.note};
    };
    auto engine = context.config.load().value("engine", std::string());
    auto results = photo::recognize_boxes(image, boxes, recognize, recognition_parallelism(engine));

    json items = json::array();
    int recognised = 0;
    for (const auto& result : results) {
      std::string label = result.ok ? recognize::engine_label(result.engine) : "";
      if (result.ok) {
        memo.record(result.latex, label);
        ++recognised;
      }
      items.push_back({{"ok", result.ok},
                       {"latex", result.latex},
                       {"engine", result.ok ? json(label) : json(nullptr)},
                       {"note", result.note},
                       {"error", result.error},
                       {"text_like", result.ok && photo::looks_like_text(result.latex)}});
    }
    logger()->info("照片识别：{} 个框，{} 个识别成功", results.size(), recognised);
    send_json(response, ok_reply({{"items", items}, {"warning", warning}}));
  });

  http.post("/api/photo/insert", [&photos, &formulas, &formula_ops](const httplib::Request& request,
                                                                     httplib::Response& response) {
    auto body = json_body(request);
    bool to_word = body.value("target", json()) == "word";
    std::string layout = body.value("layout", json()) == "photo" ? "photo" : "stack";

    std::vector<std::string> latexes;
    json kept_boxes = json::array();
    auto items = body.value("items", json());
    if (items.is_array()) {
      for (const auto& item : items) {
        if (!item.is_object()) continue;
        auto latex = latex_of(item);
        if (latex.empty()) continue;
        latexes.push_back(latex);
        kept_boxes.push_back(item.value("box", json()));
      }
    }
    if (latexes.empty()) throw BadInput("没有要插入的公式", "至少勾选一个公式", "empty_latex");
    // A batch holds the office program for its whole length; a phone never sends more than it
    // can recognise at once.
    if (latexes.size() > photo::MAX_BOXES) {
      throw BadInput("一次最多插入 " + std::to_string(photo::MAX_BOXES) + " 个公式", "少勾选几个，分几次插入", "too_many");
    }

    // Every formula converts before anything is inserted.
    std::vector<std::string> ommls;
    for (const auto& latex : latexes) {
      try {
        require_operation(formula_ops.latex_to_omml, converter_not_ready);
        ommls.push_back(formula_ops.latex_to_omml(latex));
      } catch (const NotReady&) {
        throw;
      } catch (const std::exception& e) {
        logger()->info("照片公式转换失败：{}", e.what());
        throw BadInput("这个公式转换不了：" + first_chars(latex, LATEX_SHOWN_CHARS), "改一下 LaTeX 再插", "bad_latex");
      }
    }

    json reply;
    std::string action;
    if (to_word) {
      auto count = require_operation(photos.insert_word, writer_not_connected)(ommls);
      reply = {{"target", target_record("word")}, {"layout", nullptr}, {"count", count}};
      action = "photo_insert_word";
    } else {
      std::vector<photo::Box> boxes;
      if (layout == "photo") {
        boxes = photo::valid_boxes(kept_boxes);
        if (boxes.size() != ommls.size()) {
          logger()->info("照片排版：{} 个公式只有 {} 个有效的框，改为依次排开", ommls.size(), boxes.size());
          layout = "stack";
          boxes.clear();
        }
      }
      auto record = require_operation(photos.insert_ppt, presentation_not_connected)(ommls, layout, boxes, aspect_of(body.value("photo_aspect", json())));
      reply = {{"target", target_record("ppt")}, {"layout", layout}};
      for (auto& [key, value] : record.items()) reply[key] = value;
      action = "photo_insert_ppt";
    }

    std::string warning;
    for (const auto& latex : latexes) {
      auto written = formulas.remember(latex, action);
      if (!written.empty()) warning = written;
    }
    reply["warning"] = warning;
    send_json(response, ok_reply(reply));
  });
}

}  // namespace mwk::service
