/*
 * Reads the shown slide through the host bridge and keeps a cached picture of it. The `slides`
 * helpers bind the presentation, window and slide, trying fallbacks in a set order.
 * `SlideView::snapshot` asks the add-in for the slide's facts in one exchange. It exports a PNG to
 * the temp folder only when the gate key changed or the last export is older than
 * `EXPORT_MIN_INTERVAL`, and names each picture by a revision. Gate key, revision, picture, recent
 * reply and the add-in's last report all live under `state_lock_`; `note_report` counts reported
 * changes and wakes `wait_for_reported_change`.
 */
#include "presentation/slide_view.h"


#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <sstream>

#include "foundation/digest.h"
#include "foundation/errors.h"
#include "foundation/log.h"
#include "foundation/text.h"
#include "presentation/utf16.h"
#include "wps_bridge/host_step.h"

namespace mwk::presentation {
namespace {

auto logger() { return log::get("mwk.ppt"); }

// Seconds since the epoch as a double; the constructor uses this clock when none is passed in.
double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Rounds to one decimal place, e.g. 12.34 becomes 12.3.
double round1(double v) { return std::round(v * 10.0) / 10.0; }

// A missing or unreadable file yields an empty string rather than an error. The braces close the
// stream before the remove runs, and the file is deleted either way. A failed delete is only
// logged.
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

// What decides whether the slide must be exported again: presentation, slide, slide count and
// shape count.
std::string gate_key_of(const nlohmann::json& facts) {
  // Missing fields fall back: full_name to name, and numbers to 0. A change in any of the four
  // values, such as one shape added, gives a different key.
  return nlohmann::json::array({facts.value("full_name", facts.value("name", std::string())),
                                facts.value("index", std::int64_t{0}), facts.value("count", std::int64_t{0}),
                                facts.value("shapes", std::int64_t{0})})
      .dump();
}

// Needs more than the 8 signature bytes, so a file holding only the signature is rejected.
bool is_png(const std::string& bytes) { return bytes.size() > 8 && bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0; }

}  // namespace

using wps_bridge::handed_back;

namespace slides {

// Prefers the bridge's own binding and drops its window when reading `View` fails. Only a NotReady
// from the bridge leads to the ActivePresentation fallback; other errors propagate.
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
  // In the fallback path the window starts empty and is filled only if ActiveWindow answers.
  HostValue app = ppt.seams().get_wpp();
  BoundPresentation bound{app, nullptr, std::nullopt};
  try {
    bound.presentation = app["ActivePresentation"];
    // The Name read only probes the presentation: it throws when nothing is open, which becomes
    // the no_pres refusal.
    bound.presentation["Name"];
  } catch (const HostCallError&) {
    throw NotReady("没有打开的演示文稿", "先在 WPS 演示里打开一个 PPT", "no_pres");
  }
  // A missing window is not an error here; `require_window` refuses later for callers that need
  // one.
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

// Order: slide 1's view of the first running show, then the editing window's slide, else slide 1
// of the presentation. Only that last read is unguarded, so its errors reach the caller.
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

// Index is 1-based; out of range, a host error or a non-integer Count all give nullopt.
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

// The integer Id when readable, else the Name string. A failing Name read propagates.
nlohmann::json shape_key(const HostValue& shape) {
  try {
    return shape["Id"].as_int();
  } catch (const HostCallError&) {
  } catch (const WrongForm&) {
  }
  return shape["Name"].as_string();
}

// Keys other than integers or strings are refused before any host call. The add-in may hand back a
// proxy directly or a map that is turned back into one; anything else means no such shape.
std::optional<HostValue> shape_by_key(const HostValue& slide, const nlohmann::json& key) {
  if (!key.is_number_integer() && !key.is_string()) return std::nullopt;
  // A lone handle comes back as a proxy already.
  HostValue found = wps_bridge::call_fn(slide, "shapeByKey", {HostValue::from_plain(key)});
  if (found.is_object()) return found;
  if (!found.is_map()) return std::nullopt;
  return handed_back(slide, found.to_plain());
}

// Both the frame flag and its HasText must be true; any read error counts as no text.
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

// Hashes FullName, or Name when FullName fails, and keeps 16 hex characters. `presentation_key_of`
// makes the same choice from add-in facts, so both paths give equal keys for the same names.
std::string presentation_key(const HostValue& presentation) {
  std::string name;
  try {
    name = presentation["FullName"].as_string();
  } catch (const HostCallError&) {
    name = presentation["Name"].as_string();
  }
  return md5_hex(valid_utf8(name)).substr(0, 16);
}

std::string presentation_key_of(const nlohmann::json& full_name, const std::string& name) {
  std::string key = full_name.is_string() ? full_name.get<std::string>() : name;
  return md5_hex(valid_utf8(key)).substr(0, 16);
}

// Drops only the ASCII whitespace bytes listed, leaving multibyte UTF-8 untouched, e.g. "a b\n"
// becomes "ab".
std::string normalised_text(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v') continue;
    out += c;
  }
  return out;
}

NotReady no_presentation() { return NotReady("没有打开的演示文稿", "先在 WPS 演示里打开一个 PPT", "no_pres"); }

nlohmann::json app_function(PptBridge& ppt, const std::string& name, wps_bridge::HostList args) {
  HostValue app = ppt.seams().get_wpp();
  return wps_bridge::call_fn(app, name, std::move(args)).to_plain();
}

// A non-object result throws with a generic failure code. Every top-level value that is an object
// carrying "$h" is also turned back into a host handle under the same key. The raw entry stays in
// `facts`.
FunctionResult call_with_objects(const HostValue& object, const std::string& name, wps_bridge::HostList args) {
  FunctionResult out;
  out.facts = wps_bridge::call_fn(object, name, std::move(args)).to_plain();
  if (!out.facts.is_object()) throw HostCallError(-2147467259L, "WPS 加载项的 " + name + " 没有交回结果");
  for (auto& [key, value] : out.facts.items()) {
    if (value.is_object() && value.contains("$h")) out.objects.emplace(key, handed_back(object, value));
  }
  return out;
}

// One add-in call binds everything. The window is optional, a missing index becomes 0, and
// `pres_key` is derived like `presentation_key`.
BoundSlide bind_slide(PptBridge& ppt) {
  HostValue app = ppt.seams().get_wpp();
  auto facts = wps_bridge::call_fn(app, "bindSlide").to_plain();
  if (!facts.is_object()) throw no_presentation();
  BoundSlide out;
  out.bound.application = app;
  out.bound.presentation = handed_back(app, facts["pres"]);
  if (facts["window"].is_object()) out.bound.window = handed_back(app, facts["window"]);
  out.slide = handed_back(app, facts["slide"]);
  out.index = facts.value("index", std::int64_t{0});
  out.show = facts.value("show", false);
  out.pres_key = presentation_key_of(facts.value("full_name", nlohmann::json(nullptr)), facts.value("name", std::string()));
  return out;
}

}  // namespace slides

// The caret counts UTF-16 units and is clamped to the line's length. The bar is inserted before
// trimming, so it survives edge whitespace. The result is cut to 40 units, e.g. "x+1" with caret 1
// gives "x|+1".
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

// Reads the stored fields without locking; each caller here holds `state_lock_`. Revision is null
// until the first export.
nlohmann::json SlideView::state_reply() const {
  return {{"ok", true}, {"revision", revision_ ? nlohmann::json(*revision_) : nlohmann::json(nullptr)},
          {"slide", slide_}, {"count", count_}, {"w", width_}, {"h", height_}, {"name", name_}};
}

nlohmann::json SlideView::snapshot() {
  // One exchange: an unchanged slide is answered from the gate, so polls stay cheap.
  auto facts = slides::app_function(ppt_, "slideState");
  if (!facts.is_object()) throw slides::no_presentation();
  double w = facts.value("w", 0.0);
  double h = facts.value("h", 0.0);
  std::int64_t index = facts.value("index", std::int64_t{0});
  std::int64_t count = facts.value("count", std::int64_t{0});
  std::string name = facts.value("name", std::string());
  // The key is computed before locking so the comparison below is the only work under the lock.
  std::string gate = gate_key_of(facts);
  double now = clock_();
  {
    std::lock_guard lock(state_lock_);
    // A gate hit answers with the stored revision, count and name. The freshly read index and size
    // replace the stored ones, and no picture is exported.
    if (revision_ && gate_key_ == gate && now - exported_at_ < EXPORT_MIN_INTERVAL) {
      auto reply = state_reply();
      reply["slide"] = index;
      reply["w"] = w;
      reply["h"] = h;
      recent_ = reply;
      recent_at_ = now;
      return reply;
    }
  }
  // Checked only after the gate, and NaN fails too because the test is written as !(w > 0).
  if (!(w > 0) || !(h > 0)) throw NotReady("读不到幻灯片的尺寸", "确认 WPS 演示里打开的是一个正常的 PPT", "no_pres");
  int picture_w = export_width_;
  // Keeps the slide's aspect, e.g. width 1280 for a 960 × 540 slide gives 720 (truncated).
  int picture_h = static_cast<int>(std::trunc(export_width_ * h / w));
  auto path = temp_folder_() / "slide.png";
  std::string png;
  try {
    // Any non-boolean answer means no presentation. A false answer passes here; the PNG test below
    // catches an export that wrote nothing.
    if (!slides::app_function(ppt_, "exportSlide", {index, path.string(), picture_w, picture_h}).is_boolean()) {
      throw slides::no_presentation();
    }
    png = read_file_and_delete(path);
  } catch (const HostCallError& e) {
    // The leftover file is removed on failure too. A missing add-in member means an unsupported
    // host; any other host error is a busy refusal.
    read_file_and_delete(path);
    if (wps_bridge::is_missing_member(e)) {
      logger()->warn("这个 WPS 不能导出页面图：{}", e.what());
      throw NotReady("这个 WPS 不支持「导出当前页」", "把 WPS 更新到最新版本再试；不更新也能在电脑上插公式", "unsupported");
    }
    logger()->warn("导出页面图失败：{}", e.what());
    throw Busy("WPS 演示没能把当前页导出成图片", "确认 WPS 演示没有弹出对话框；仍不行就更新 WPS 后再试", "export");
  }
  // An export that reports success but leaves no picture is a failure too.
  if (!is_png(png)) {
    logger()->warn("导出页面图后没有得到 PNG 文件（{} 字节）", png.size());
    throw Busy("WPS 演示没能把当前页导出成图片", "确认 WPS 演示没有弹出对话框；仍不行就更新 WPS 后再试", "export");
  }
  // Digest prefix plus slide index, so the same picture shown as another slide number still gets a
  // new revision.
  std::string revision = md5_hex(png).substr(0, 16) + "-" + std::to_string(index);
  std::lock_guard lock(state_lock_);
  // Gate and export time move on every export. The picture buffer and `changed_at_` are replaced
  // only for a new revision, so holders of the old pointer stay valid.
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
  recent_ = state_reply();
  recent_at_ = now;
  return *recent_;
}

// `now >= recent_at_` stops a clock that stepped back from making an old reply look fresh. The
// second branch needs a report with a gate that matches the last export, younger than
// `REPORT_VALID`.
std::optional<nlohmann::json> SlideView::recent_snapshot() const {
  double now = clock_();
  std::lock_guard lock(state_lock_);
  if (recent_ && now >= recent_at_ && now - recent_at_ < SHARED_SNAPSHOT_WINDOW) return recent_;
  // The add-in's own report says the slide is the one exported last, and the export is recent.
  if (report_ && report_->gate && now >= report_->at && now - report_->at < REPORT_VALID && revision_ &&
      gate_key_ == report_->gate && now - exported_at_ < EXPORT_MIN_INTERVAL) {
    auto reply = state_reply();
    reply["slide"] = report_->index;
    reply["w"] = report_->w;
    reply["h"] = report_->h;
    return reply;
  }
  return std::nullopt;
}

// Non-object facts give a report without a gate. A change is counted only against an earlier
// report, so the first report never wakes waiters. The notify runs after the lock is released.
void SlideView::note_report(const nlohmann::json& facts) {
  Report report;
  report.at = clock_();
  if (facts.is_object()) {
    report.gate = gate_key_of(facts);
    report.index = facts.value("index", std::int64_t{0});
    report.w = facts.value("w", 0.0);
    report.h = facts.value("h", 0.0);
  }
  {
    std::lock_guard lock(state_lock_);
    // A changed slide is not answered from the last check any more.
    if (report.gate != gate_key_) recent_.reset();
    bool changed = report_ && report_->gate != report.gate;
    report_ = report;
    if (!changed) return;
    ++changes_reported_;
  }
  change_reported_.notify_all();
}

// Only changes counted after the call begins satisfy the wait. Returns false on timeout.
bool SlideView::wait_for_reported_change(double seconds) {
  std::unique_lock lock(state_lock_);
  auto seen = changes_reported_;
  return change_reported_.wait_for(lock, std::chrono::duration<double>(seconds),
                                   [&] { return changes_reported_ != seen; });
}

// Null before the first export; the buffer is shared, not copied.
std::shared_ptr<const std::string> SlideView::image() const {
  std::lock_guard lock(state_lock_);
  return png_;
}

// Answers from stored facts marked stale, or nullopt when no export has ever succeeded.
std::optional<nlohmann::json> SlideView::cached_state() const {
  std::lock_guard lock(state_lock_);
  if (!revision_) return std::nullopt;
  auto reply = state_reply();
  reply["stale"] = true;
  return reply;
}

// An empty string means nothing needed doing or the show was nudged; otherwise it is a hint for
// the teacher. Slide 1 and slides with animations get a hint instead of the Previous/Next nudge.
std::string SlideView::refresh_show(const HostValue& application, std::int64_t slide_index) {
  try {
    // The show's view is read afresh every time: the teacher may end the show at any moment.
    auto show_view = [&]() -> std::optional<HostValue> {
      HostValue shows = application["SlideShowWindows"];
      if (shows["Count"].as_int() <= 0) return std::nullopt;
      return shows(1)["View"];
    };
    auto view = show_view();
    if (!view) return "";
    HostValue slide = (*view)["Slide"];
    if (slide["SlideIndex"].as_int() != slide_index) return "";
    if (slide_index == 1) return "第 1 页放映中不能自动刷新：按 Esc 退出放映、再从头放映就能看到";
    if (slide["TimeLine"]["MainSequence"]["Count"].as_int() > 0) {
      return "这一页有动画，放映画面没有自动刷新：翻到上一页再翻回来就能看到";
    }
    (*view)["Previous"]();
    if (auto again = show_view()) (*again)["Next"]();
    return "";
  } catch (const HostCallError& e) {
    logger()->warn("刷新放映画面失败：{}", e.what());
  } catch (const WrongForm& e) {
    logger()->warn("刷新放映画面失败：{}", e.what());
  }
  return "放映画面没能自动刷新：翻到上一页再翻回来就能看到";
}

std::optional<std::string> SlideView::revision() const {
  std::lock_guard lock(state_lock_);
  return revision_;
}

// Forces the next snapshot to export again. Revision and picture stay, so `cached_state` still
// answers.
void SlideView::invalidate_gate() {
  std::lock_guard lock(state_lock_);
  gate_key_.reset();
  recent_.reset();
}

// Taps outside the picture are clamped to its edges. A miss, or a hit on a shape without text,
// yields a blank target at the rounded slide point.
nlohmann::json SlideView::locate(double nx, double ny) {
  // The hit test, the line and the character scan run inside the program in one exchange.
  auto found = slides::app_function(ppt_, "locateAt", {std::clamp(nx, 0.0, 1.0), std::clamp(ny, 0.0, 1.0)});
  if (!found.is_object()) throw slides::no_presentation();
  double w = found.value("w", 0.0);
  double h = found.value("h", 0.0);
  std::int64_t index = found.value("index", std::int64_t{0});
  const auto& hit = found["hit"];
  if (!hit.is_object() || !hit.value("text", false)) {
    return {{"kind", "blank"}, {"left", round1(found.value("x", 0.0))}, {"top", round1(found.value("y", 0.0))},
            {"slide", index}, {"w", w}, {"h", h}, {"preview", hit.is_object() ? "图形上（会放一个独立公式框）" : "空白处"}};
  }
  // `point` defaults to the line's start, and the preview caret is their distance, never below 0.
  std::int64_t start = hit.value("start", std::int64_t{1});
  std::int64_t point = hit.value("point", start);
  nlohmann::json font_size = hit.value("font_size", nlohmann::json(nullptr));
  return {{"kind", "text"},
          {"shape", hit.value("key", nlohmann::json(nullptr))},
          {"shape_name", hit.value("name", std::string())},
          {"index", point},
          {"line", hit.value("line", std::int64_t{1})},
          {"slide", index},
          {"font_size", font_size.is_number() ? font_size : nlohmann::json(nullptr)},
          {"w", w},
          {"h", h},
          {"preview", locate_preview(hit.value("line_text", std::string()),
                                     static_cast<std::size_t>(std::max<std::int64_t>(0, point - start)))}};
}

// Non-object items are skipped and texts cut to 20 UTF-16 units. The revision is the stored one,
// so it can lag a slide changed since the last snapshot.
nlohmann::json SlideView::shapes() {
  auto listed = slides::app_function(ppt_, "slideShapes");
  if (!listed.is_object()) throw slides::no_presentation();
  nlohmann::json list = nlohmann::json::array();
  for (const auto& item : listed.value("shapes", nlohmann::json::array())) {
    if (!item.is_object()) continue;
    nlohmann::json shape = item;
    if (auto text = item.find("text"); text != item.end() && text->is_string()) {
      shape["text"] = utf16_to_utf8(utf8_to_utf16(text->get<std::string>()).substr(0, 20));
    }
    list.push_back(std::move(shape));
  }
  auto revision = this->revision();
  return {{"slide", listed.value("slide", std::int64_t{0})}, {"w", listed.value("w", 0.0)}, {"h", listed.value("h", 0.0)},
          {"revision", revision ? nlohmann::json(*revision) : nlohmann::json(nullptr)}, {"shapes", list}};
}

}  // namespace mwk::presentation
