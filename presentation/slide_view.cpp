#include "presentation/slide_view.h"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <sstream>

#include "foundation/errors.h"
#include "foundation/log.h"
#include "foundation/text.h"
#include "presentation/utf16.h"

namespace mwk::presentation {
namespace {

auto logger() { return log::get("mwk.ppt"); }

double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

double round1(double v) { return std::round(v * 10.0) / 10.0; }

std::optional<double> read_number(const HostValue& object, const char* member) {
  try {
    return object[member].as_double();
  } catch (const HostCallError&) {
  } catch (const WrongForm&) {
  }
  return std::nullopt;
}

struct Box {
  double left, top, width, height;
};

std::optional<Box> geometry(const HostValue& shape) {
  auto l = read_number(shape, "Left");
  auto t = read_number(shape, "Top");
  auto w = read_number(shape, "Width");
  auto h = read_number(shape, "Height");
  if (!l || !t || !w || !h) return std::nullopt;
  return Box{*l, *t, *w, *h};
}

std::string read_file_and_delete(const std::filesystem::path& path) {
  std::string bytes;
  {
    std::ifstream in(path, std::ios::binary);
    if (in) {
      std::ostringstream buffer;
      buffer << in.rdbuf();
      bytes = buffer.str();
    }
  }
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (ec) logger()->debug("删不掉导出的页面图，留给临时目录清理：{}", ec.message());
  return bytes;
}

bool is_png(const std::string& bytes) { return bytes.size() > 8 && bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0; }

}  // namespace

namespace slides {

BoundPresentation bind(PptBridge& ppt) {
  try {
    auto bound = ppt.bound_presentation();
    if (bound.window) {
      try {
        (*bound.window)["View"];
      } catch (const HostCallError&) {
        bound.window.reset();
      }
    }
    return bound;
  } catch (const NotReady&) {
    logger()->debug("没有可绑定的演示窗口，退回 ActivePresentation");
  }
  HostValue app = ppt.seams().get_wpp();
  BoundPresentation bound{app, nullptr, std::nullopt};
  try {
    bound.presentation = app["ActivePresentation"];
    bound.presentation["Name"];
  } catch (const HostCallError&) {
    throw NotReady("没有打开的演示文稿", "先在 WPS 演示里打开一个 PPT", "no_pres");
  }
  try {
    HostValue window = app["ActiveWindow"];
    window["View"];
    bound.window = window;
  } catch (const HostCallError&) {
  }
  return bound;
}

HostValue require_window(const BoundPresentation& bound) {
  if (!bound.window) {
    throw NotReady("WPS 演示没有打开的编辑窗口", "把 WPS 演示切到普通视图（不是放映或阅读视图）", "no_window");
  }
  return *bound.window;
}

HostValue current_slide(const BoundPresentation& bound) {
  try {
    HostValue shows = bound.application["SlideShowWindows"];
    if (shows["Count"].as_int() > 0) return shows(1)["View"]["Slide"];
  } catch (const HostCallError&) {
  } catch (const WrongForm&) {
  }
  if (bound.window) {
    try {
      return (*bound.window)["View"]["Slide"];
    } catch (const HostCallError&) {
    }
  }
  return bound.presentation["Slides"](1);
}

std::optional<HostValue> slide_by_index(const HostValue& presentation, std::int64_t index) {
  try {
    HostValue all = presentation["Slides"];
    if (index < 1 || index > all["Count"].as_int()) return std::nullopt;
    return all(index);
  } catch (const HostCallError&) {
  } catch (const WrongForm&) {
  }
  return std::nullopt;
}

nlohmann::json shape_key(const HostValue& shape) {
  try {
    return shape["Id"].as_int();
  } catch (const HostCallError&) {
  } catch (const WrongForm&) {
  }
  return shape["Name"].as_string();
}

std::optional<HostValue> shape_by_key(const HostValue& slide, const nlohmann::json& key) {
  if (!key.is_number_integer() && !key.is_string()) return std::nullopt;
  HostValue all = slide["Shapes"];
  auto count = all["Count"].as_int();
  for (std::int64_t i = 1; i <= count; ++i) {
    try {
      HostValue shape = all(i);
      if (shape_key(shape) == key) return shape;
    } catch (const HostCallError&) {
    } catch (const WrongForm&) {
    }
  }
  return std::nullopt;
}

bool has_text(const HostValue& shape) {
  try {
    return shape["HasTextFrame"].as_bool() && shape["TextFrame"]["HasText"].as_bool();
  } catch (const HostCallError&) {
  } catch (const WrongForm&) {
  }
  return false;
}

std::optional<std::string> text_of(const HostValue& range) {
  try {
    return range["Text"].as_string();
  } catch (const HostCallError&) {
  } catch (const WrongForm&) {
  }
  return std::nullopt;
}

std::string md5_hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_md5(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < size; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

std::string presentation_key(const HostValue& presentation) {
  std::string name;
  try {
    name = presentation["FullName"].as_string();
  } catch (const HostCallError&) {
    name = presentation["Name"].as_string();
  }
  return md5_hex(valid_utf8(name)).substr(0, 16);
}

std::string normalised_text(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v') continue;
    out += c;
  }
  return out;
}

}  // namespace slides

std::string locate_preview(const std::string& line_text, std::size_t caret) {
  std::u16string line = utf8_to_utf16(line_text);
  caret = std::min(caret, line.size());
  std::u16string marked = line.substr(0, caret) + u"|" + line.substr(caret);
  std::string text = trim(utf16_to_utf8(marked));
  std::u16string units = utf8_to_utf16(text);
  if (units.size() > 40) text = utf16_to_utf8(units.substr(0, 40));
  return text;
}

SlideView::SlideView(PptBridge& ppt, std::function<std::filesystem::path()> temp_folder, int export_width,
                     WallClock clock)
    : ppt_(ppt), temp_folder_(std::move(temp_folder)), export_width_(export_width),
      clock_(clock ? std::move(clock) : WallClock(wall_seconds)) {}

nlohmann::json SlideView::state_reply() const {
  return {{"ok", true}, {"revision", revision_ ? nlohmann::json(*revision_) : nlohmann::json(nullptr)},
          {"slide", slide_}, {"count", count_}, {"w", width_}, {"h", height_}, {"name", name_}};
}

nlohmann::json SlideView::snapshot() {
  auto bound = slides::bind(ppt_);
  HostValue slide = slides::current_slide(bound);
  // One exchange: an unchanged slide is answered from the gate, so polls stay cheap.
  auto facts = wps_bridge::call_fn(slide, "slideGate", {bound.presentation}).to_plain();
  double w = facts.value("w", 0.0);
  double h = facts.value("h", 0.0);
  std::int64_t index = facts.value("index", std::int64_t{0});
  std::int64_t count = facts.value("count", std::int64_t{0});
  std::string name = facts.value("name", std::string());
  std::string gate = nlohmann::json::array({facts.value("full_name", name), index, count, facts.value("shapes", 0)}).dump();
  double now = clock_();
  {
    std::lock_guard lock(state_lock_);
    if (revision_ && gate_key_ == gate && now - exported_at_ < EXPORT_MIN_INTERVAL) {
      auto reply = state_reply();
      reply["slide"] = index;
      reply["w"] = w;
      reply["h"] = h;
      return reply;
    }
  }
  if (!(w > 0) || !(h > 0)) throw NotReady("读不到幻灯片的尺寸", "确认 WPS 演示里打开的是一个正常的 PPT", "no_pres");
  int picture_w = export_width_;
  int picture_h = static_cast<int>(std::trunc(export_width_ * h / w));
  auto path = temp_folder_() / "slide.png";
  std::string png;
  try {
    slide["Export"](path.string(), "PNG", picture_w, picture_h);
    png = read_file_and_delete(path);
  } catch (const HostCallError& e) {
    read_file_and_delete(path);
    logger()->warn("导出页面图失败：{}", e.what());
    throw Busy("WPS 演示没能把当前页导出成图片", "确认 WPS 演示没有弹出对话框；仍不行就更新 WPS 后再试", "export");
  }
  // An export that reports success but leaves no picture is a failure too.
  if (!is_png(png)) {
    logger()->warn("导出页面图后没有得到 PNG 文件（{} 字节）", png.size());
    throw Busy("WPS 演示没能把当前页导出成图片", "确认 WPS 演示没有弹出对话框；仍不行就更新 WPS 后再试", "export");
  }
  std::string revision = slides::md5_hex(png).substr(0, 16) + "-" + std::to_string(index);
  std::lock_guard lock(state_lock_);
  gate_key_ = gate;
  exported_at_ = now;
  if (revision_ != revision) {
    revision_ = revision;
    png_ = std::make_shared<const std::string>(std::move(png));
    changed_at_ = now;
  }
  slide_ = index;
  count_ = count;
  width_ = w;
  height_ = h;
  name_ = name;
  return state_reply();
}

std::shared_ptr<const std::string> SlideView::image() const {
  std::lock_guard lock(state_lock_);
  return png_;
}

std::optional<nlohmann::json> SlideView::cached_state() const {
  std::lock_guard lock(state_lock_);
  if (!revision_) return std::nullopt;
  auto reply = state_reply();
  reply["stale"] = true;
  return reply;
}

std::optional<std::string> SlideView::revision() const {
  std::lock_guard lock(state_lock_);
  return revision_;
}

void SlideView::invalidate_gate() {
  std::lock_guard lock(state_lock_);
  gate_key_.reset();
}

nlohmann::json SlideView::locate(double nx, double ny) {
  auto bound = slides::bind(ppt_);
  HostValue slide = slides::current_slide(bound);
  HostValue setup = bound.presentation["PageSetup"];
  double w = setup["SlideWidth"].as_double();
  double h = setup["SlideHeight"].as_double();
  std::int64_t index = slide["SlideIndex"].as_int();
  double x = std::clamp(nx, 0.0, 1.0) * w;
  double y = std::clamp(ny, 0.0, 1.0) * h;

  std::optional<HostValue> hit;
  std::int64_t hit_z = 0;
  HostValue all = slide["Shapes"];
  auto count = all["Count"].as_int();
  for (std::int64_t i = 1; i <= count; ++i) {
    try {
      HostValue shape = all(i);
      auto box = geometry(shape);
      if (!box) continue;
      if (x < box->left || x > box->left + box->width || y < box->top || y > box->top + box->height) continue;
      std::int64_t z = i;
      try {
        z = shape["ZOrderPosition"].as_int();
      } catch (const HostCallError&) {
      } catch (const WrongForm&) {
      }
      if (!hit || z > hit_z) {
        hit = shape;
        hit_z = z;
      }
    } catch (const HostCallError&) {
    }
  }

  if (!hit || !slides::has_text(*hit)) {
    return {{"kind", "blank"}, {"left", round1(x)}, {"top", round1(y)}, {"slide", index}, {"w", w}, {"h", h},
            {"preview", hit ? "图形上（会放一个独立公式框）" : "空白处"}};
  }

  // The lines' bounds and the character scan run inside the program, one exchange each.
  HostValue text = (*hit)["TextFrame"]["TextRange"];
  std::int64_t chosen = 1;
  double best = INFINITY;
  auto bounds = wps_bridge::call_fn(text, "lineBounds").to_plain();
  for (std::size_t j = 0; bounds.is_array() && j < bounds.size(); ++j) {
    const auto& b = bounds[j];
    if (!b.is_array() || b.size() != 2 || !b[0].is_number() || !b[1].is_number()) continue;
    double top = b[0].get<double>();
    double height = b[1].get<double>();
    if (top <= y && y <= top + height) {
      chosen = static_cast<std::int64_t>(j) + 1;
      break;
    }
    double distance = y < top ? top - y : y - (top + height);
    if (distance < best) {
      best = distance;
      chosen = static_cast<std::int64_t>(j) + 1;
    }
  }

  HostValue line = text["Lines"](chosen, 1);
  std::int64_t start = line["Start"].as_int();
  std::int64_t length = line["Length"].as_int();
  std::string line_text = line["Text"].as_string();
  std::int64_t point = start + length;
  // The line's own terminator (paragraph mark, line feed or manual line break) stays after the formula.
  if (!line_text.empty() && (line_text.back() == '\r' || line_text.back() == '\n' || line_text.back() == '\v')) {
    point = std::max(start, start + length - 1);
  }
  auto right_of = wps_bridge::call_fn(text, "firstCharRightOf", {start, length, x}).to_plain();
  if (right_of.is_number_integer()) point = right_of.get<std::int64_t>();

  nlohmann::json font_size = nullptr;
  try {
    double size = text["Characters"](std::max<std::int64_t>(1, point - 1), 1)["Font"]["Size"].as_double();
    if (size > 0 && size < 1000) font_size = size;
  } catch (const HostCallError&) {
  } catch (const WrongForm&) {
  }

  std::string shape_name;
  try {
    shape_name = (*hit)["Name"].as_string();
  } catch (const HostCallError&) {
  }
  return {{"kind", "text"},
          {"shape", slides::shape_key(*hit)},
          {"shape_name", shape_name},
          {"index", point},
          {"line", chosen},
          {"slide", index},
          {"font_size", font_size},
          {"w", w},
          {"h", h},
          {"preview", locate_preview(line_text, static_cast<std::size_t>(point - start))}};
}

nlohmann::json SlideView::shapes() {
  auto bound = slides::bind(ppt_);
  HostValue slide = slides::current_slide(bound);
  HostValue setup = bound.presentation["PageSetup"];
  nlohmann::json list = nlohmann::json::array();
  HostValue all = slide["Shapes"];
  auto count = all["Count"].as_int();
  for (std::int64_t i = 1; i <= count; ++i) {
    try {
      HostValue shape = all(i);
      auto box = geometry(shape);
      if (!box) continue;
      nlohmann::json item = {{"id", slides::shape_key(shape)}, {"name", shape["Name"].as_string()},
                             {"l", box->left}, {"t", box->top}, {"w", box->width}, {"h", box->height}};
      bool text = slides::has_text(shape);
      item["has_text"] = text;
      if (text) {
        auto content = slides::text_of(shape["TextFrame"]["TextRange"]);
        if (content) item["text"] = utf16_to_utf8(utf8_to_utf16(*content).substr(0, 20));
      }
      list.push_back(std::move(item));
    } catch (const HostCallError&) {
    } catch (const WrongForm&) {
    }
  }
  auto revision = this->revision();
  return {{"slide", slide["SlideIndex"].as_int()}, {"w", setup["SlideWidth"].as_double()},
          {"h", setup["SlideHeight"].as_double()},
          {"revision", revision ? nlohmann::json(*revision) : nlohmann::json(nullptr)}, {"shapes", list}};
}

}  // namespace mwk::presentation
