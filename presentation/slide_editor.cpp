#include "presentation/slide_editor.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

#include <opencv2/imgproc.hpp>

#include "foundation/errors.h"
#include "foundation/log.h"
#include "photo/image.h"
#include "wps_bridge/host_step.h"

namespace mwk::presentation {
namespace {

using nlohmann::json;

constexpr std::int64_t PANE_SLIDE_VIEW_TYPE = 1;
constexpr double DEFAULT_BLANK_LEFT = 100.0;
constexpr double DEFAULT_BLANK_TOP = 100.0;
constexpr long E_FAIL = -2147467259L;

auto logger() { return log::get("mwk.ppt"); }

double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A host-call failure inside a labelled step becomes Busy "com" naming the step (NotReady
// "unsupported" when this WPS lacks the member).
template <class F>
auto step(const std::string& label, F&& body) {
  try {
    return body();
  } catch (const HostCallError& e) {
    if (wps_bridge::is_missing_member(e)) {
      logger()->warn("这个 WPS 不支持「{}」：{}", label, e.what());
      throw NotReady("这个 WPS 不支持「" + label + "」", "把 WPS 更新到最新版本再试", "unsupported");
    }
    logger()->warn("WPS 演示没有响应「{}」：{}", label, e.what());
    throw Busy("WPS 演示没有响应「" + label + "」这一步", "确认 WPS 演示没有弹出对话框，稍后再试", "com");
  }
}

// Invalidates the snapshot gate when the operation ends, however it ends.
struct GateGuard {
  SlideView& view;
  ~GateGuard() { view.invalidate_gate(); }
};

std::optional<double> number_of(const json& value) {
  if (value.is_number()) return value.get<double>();
  return std::nullopt;
}

// Pasting and selecting only work on the slide the editing view shows; after `Select` the focus
// stays in the thumbnails, where a paste would make a new slide, so it goes back to the slide pane.
void go_to_slide(const BoundPresentation& bound, HostValue& window, std::int64_t index, bool focus_slide_pane) {
  auto went = wps_bridge::call_fn(window, "goToSlide", {bound.presentation, index, focus_slide_pane}).to_plain();
  if (went.value("rejected", json()).is_string()) {
    logger()->debug("GotoSlide 被拒绝，改用 Slides(n).Select：{}", went["rejected"].get<std::string>());
  }
  if (went.value("focus", json()).is_string()) {
    logger()->debug("把焦点放回幻灯片窗格失败，按当前焦点粘贴：{}", went["focus"].get<std::string>());
  }
  auto now = went.value("now", std::int64_t{0});
  if (now != index) {
    throw HostCallError(E_FAIL, "翻页后页码没变（" + std::to_string(now) + " → " + std::to_string(index) + "）");
  }
}

}  // namespace

SlideEditor::SlideEditor(SlideView& view, WallClock clock, Sleep sleep)
    : view_(view),
      clock_(clock ? std::move(clock) : WallClock(wall_seconds)),
      sleep_(sleep ? std::move(sleep) : Sleep([](double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); })) {}

std::optional<LastInsert> SlideEditor::last() const {
  std::lock_guard lock(memory_lock_);
  return last_;
}

void SlideEditor::remember(LastInsert memory) {
  std::lock_guard lock(memory_lock_);
  last_ = std::move(memory);
}

void SlideEditor::forget() {
  std::lock_guard lock(memory_lock_);
  last_.reset();
}

void SlideEditor::reset() {
  forget();
  view_.invalidate_gate();
}

json SlideEditor::insert(const std::string& omml, const json& target, std::optional<double> size) {
  GateGuard gate{view_};
  auto shown = slides::bind_slide(view_.ppt());
  const auto& bound = shown.bound;
  HostValue window = slides::require_window(bound);
  HostValue slide = shown.slide;
  json slide_member = target.value("slide", json(0));
  std::int64_t wanted = slide_member.is_number_integer() ? slide_member.get<std::int64_t>() : 0;
  if (wanted != 0 && wanted != shown.index) {
    auto other = slides::slide_by_index(bound.presentation, wanted);
    if (!other) throw NotReady("平板上点的那一页已不存在", "重新点一下", "slide_gone");
    slide = *other;
  }

  return with_package(bound, omml, [&](const Formula& formula) {
    std::int64_t index = wanted ? wanted : shown.index;
    return target.value("kind", "") == "text" ? paste_into_text(shown, window, slide, index, formula, target, size)
                                              : paste_as_blank(shown, window, slide, index, formula, target, size);
  });
}

json SlideEditor::with_package(const BoundPresentation& bound, const std::string& omml,
                               const std::function<json(const Formula&)>& paste) {
  PptBridge& ppt = view_.ppt();
  auto path = ppt.build_equation_pptx(omml);
  std::optional<HostValue> package;
  auto close_package = [&] {
    auto failure = wps_bridge::call_fn(*package, "closeQuietly").to_plain();
    if (failure.is_string()) logger()->debug("关闭公式临时演示失败：{}", failure.get<std::string>());
    package.reset();
  };
  try {
    auto opened = slides::call_with_objects(bound.application, "openPackage", {path.string()});
    package = opened.objects.at("pres");
    Formula formula{opened.objects.at("shape"), opened.objects.at("range"), opened.facts.value("text", std::string()),
                    opened.facts.value("length", std::int64_t{0})};
    json result = paste(formula);
    close_package();
    if (!ppt.files().remove(path)) logger()->debug("公式临时演示删不掉，留给退出时清理");
    return result;
  } catch (...) {
    if (package) {
      try {
        close_package();
      } catch (const std::exception& e) {
        logger()->debug("关闭公式临时演示失败：{}", e.what());
      }
    }
    if (!ppt.files().remove(path)) logger()->debug("公式临时演示删不掉，留给退出时清理");
    throw;
  }
}

namespace {

void log_went(const json& went) {
  if (went.value("rejected", json()).is_string()) {
    logger()->debug("GotoSlide 被拒绝，改用 Slides(n).Select：{}", went["rejected"].get<std::string>());
  }
  if (went.value("focus", json()).is_string()) {
    logger()->debug("把焦点放回幻灯片窗格失败，按当前焦点粘贴：{}", went["focus"].get<std::string>());
  }
}

std::optional<std::string> text_at(const HostValue& shape, std::int64_t start, std::int64_t count) {
  auto text = wps_bridge::call_fn(shape, "textAt", {start, count}).to_plain();
  if (text.is_string()) return text.get<std::string>();
  return std::nullopt;
}

void delete_text(const HostValue& shape, std::int64_t start, std::int64_t count) {
  try {
    shape["TextFrame"]["TextRange"]["Characters"](start, count)["Delete"]();
  } catch (const std::exception&) {
  }
}

void set_text_size(const HostValue& shape, std::int64_t start, std::int64_t count, double size) {
  auto failure = wps_bridge::call_fn(shape, "setTextSize", {start, count, size}).to_plain();
  if (failure.is_string()) logger()->warn("设公式字号 {} 失败，公式已插入", size);
}

}  // namespace

json SlideEditor::paste_into_text(const slides::BoundSlide& shown, HostValue& window, const HostValue& slide,
                                  std::int64_t slide_index, const Formula& formula, const json& target,
                                  std::optional<double> size) {
  auto shape = slides::shape_by_key(slide, target.value("shape", json()));
  json facts = shape ? wps_bridge::call_fn(*shape, "textFacts").to_plain() : json();
  if (!shape || !facts.value("has_text", false) || !facts["length"].is_number()) {
    throw NotReady("平板上点的那个文本框找不到了（可能被删了）", "重新点一下要插入的位置", "shape_gone");
  }
  std::string formula_sig = slides::normalised_text(formula.text);
  std::int64_t formula_length = formula.length;
  std::int64_t before = facts["length"].get<std::int64_t>();
  json index_member = target.value("index", json(1));
  std::int64_t index = index_member.is_number() ? static_cast<std::int64_t>(index_member.get<double>()) : 1;
  index = std::clamp<std::int64_t>(index, 1, before + 1);

  json pasted_facts = step("粘贴公式", [&] {
    return wps_bridge::call_fn(window, "pasteText", {shown.bound.presentation, slide_index, *shape, formula.range, index})
        .to_plain();
  });
  log_went(pasted_facts);

  std::int64_t after = pasted_facts.value("length", json()).is_number() ? pasted_facts["length"].get<std::int64_t>() : before;
  for (double waited = 0; after < before + formula_length && waited < PASTE_WAIT; waited += PASTE_POLL) {
    sleep_(PASTE_POLL);
    auto length = wps_bridge::call_fn(*shape, "textLength").to_plain();
    if (length.is_number()) after = length.get<std::int64_t>();
  }
  std::int64_t extra = after - before;
  bool accepted = extra == formula_length;
  if (!accepted && extra == formula_length + 1) {
    auto next = text_at(*shape, index + formula_length, 1);
    accepted = !next || slides::normalised_text(*next).empty();
  }
  if (!accepted) {
    if (extra > 0) delete_text(*shape, index, extra);
    logger()->warn("PPT 粘贴后长度不符：期望 +{}，实际 +{}，已撤回", formula_length, extra);
    throw Busy("公式粘贴后长度不符，已撤回", "再试一次；仍不行就在 WPS 里检查这个文本框", "paste");
  }
  auto pasted_text = text_at(*shape, index, formula_length);
  if (pasted_text && slides::normalised_text(*pasted_text) != formula_sig) {
    delete_text(*shape, index, formula_length);
    logger()->warn("PPT 粘贴后内容不符（长 {}/{}），已撤回", pasted_text->size(), formula.text.size());
    throw Busy("公式粘贴后内容不符，已撤回", "再试一次；仍不行就在 WPS 里检查这个文本框", "paste");
  }
  std::optional<double> font_size = size ? size : number_of(target.value("font_size", json()));
  if (font_size) set_text_size(*shape, index, formula_length, *font_size);

  LastInsert memory;
  memory.kind = "text";
  memory.pres = shown.pres_key;
  memory.slide = slide_index;
  memory.shape = facts["key"];
  memory.shape_name = facts.value("name", std::string());
  memory.index = index;
  memory.length = formula_length;
  memory.size = font_size;
  memory.sig = pasted_text ? slides::normalised_text(*pasted_text) : formula_sig;
  memory.at = clock_();
  remember(memory);
  return {{"kind", "text"}, {"size", font_size ? json(*font_size) : json(nullptr)}, {"shape", memory.shape},
          {"index", index}, {"length", formula_length}, {"slide", slide_index}};
}

json SlideEditor::paste_as_blank(const slides::BoundSlide& shown, HostValue& window, const HostValue& slide,
                                 std::int64_t slide_index, const Formula& formula, const json& target,
                                 std::optional<double> size, BlankPaste* placed_out) {
  std::string formula_sig = slides::normalised_text(formula.text);
  json pasted_facts = step("粘贴公式", [&] {
    return wps_bridge::call_fn(window, "pasteShape", {shown.bound.presentation, slide, slide_index, formula.shape})
        .to_plain();
  });
  log_went(pasted_facts);
  std::int64_t before = pasted_facts.value("before", std::int64_t{0});
  std::int64_t now = pasted_facts.value("after", before);
  for (double waited = 0; now <= before && waited < PASTE_WAIT; waited += PASTE_POLL) {
    sleep_(PASTE_POLL);
    try {
      now = slide["Shapes"]["Count"].as_int();
    } catch (const HostCallError&) {
    }
  }
  if (now <= before) throw NotReady("粘贴没有产生新形状", "确认 WPS 演示在普通编辑视图", "paste");
  auto found = slides::call_with_objects(slide, "newShape", {now});
  HostValue shape = found.objects.at("shape");
  auto pasted = found.facts.value("text", json());
  if (!pasted.is_string()) {
    logger()->warn("读不到新形状的文字，无法核对粘贴内容（按成功处理）");
  } else if (slides::normalised_text(pasted.get<std::string>()) != formula_sig) {
    try {
      shape["Delete"]();
    } catch (const std::exception&) {
    }
    logger()->warn("PPT 粘贴出的形状内容不符，已删除");
    throw Busy("公式粘贴后内容不符，已撤回", "再试一次", "paste");
  }
  double left = number_of(target.value("left", json())).value_or(DEFAULT_BLANK_LEFT);
  double top = number_of(target.value("top", json())).value_or(DEFAULT_BLANK_TOP);
  std::optional<double> wanted_size = size && *size != 0 ? size : std::nullopt;
  json placed = step("粘贴公式", [&] {
    return wps_bridge::call_fn(shape, "placeBlank", {left, top, wanted_size ? HostValue(*wanted_size) : HostValue()})
        .to_plain();
  });
  if (placed.value("wrap_error", json()).is_string()) {
    logger()->debug("设公式框不换行、随文字调整失败：{}", placed["wrap_error"].get<std::string>());
  }
  if (placed.value("size_error", json()).is_string()) logger()->warn("设公式字号 {} 失败，公式已插入", *wanted_size);
  std::optional<double> read_size = size;
  if (placed.value("size", json()).is_number()) read_size = placed["size"].get<double>();

  LastInsert memory;
  memory.kind = "blank";
  memory.pres = shown.pres_key;
  memory.slide = slide_index;
  memory.shape = found.facts["key"];
  memory.shape_name = found.facts.value("name", std::string());
  memory.size = read_size;
  memory.sig = pasted.is_string() ? slides::normalised_text(pasted.get<std::string>()) : formula_sig;
  memory.at = clock_();
  remember(memory);
  if (placed_out) *placed_out = {shape, placed};
  return {{"kind", "blank"}, {"size", read_size ? json(*read_size) : json(nullptr)}, {"shape", memory.shape},
          {"left", left}, {"top", top}, {"slide", slide_index}};
}

SlideEditor::Checked SlideEditor::check_memory() {
  auto shown = slides::bind_slide(view_.ppt());
  const auto& bound = shown.bound;
  auto memory = last();
  if (!memory) throw NotReady("还没有插过公式", "先在平板上写一个公式插进去", "no_last");
  if (clock_() - memory->at > LAST_TTL) {
    forget();
    throw NotReady("刚插入的公式已经过了可修改的时间", "在电脑上直接改它", "expired");
  }
  if (shown.pres_key != memory->pres) {
    throw NotReady("刚插入的公式不在当前演示文稿里", "切回插入公式的那个文件再试", "other_pres");
  }
  auto slide = slides::slide_by_index(bound.presentation, memory->slide);
  if (!slide) throw NotReady("刚插入的公式所在的那一页已不存在", "", "slide_gone");
  auto shape = slides::shape_by_key(*slide, memory->shape);
  std::string name;
  if (shape) {
    try {
      name = (*shape)["Name"].as_string();
    } catch (const HostCallError&) {
    }
  }
  if (!shape || name != memory->shape_name) {
    throw NotReady("刚插入的公式已不在当前页", "它可能已被移动或删除；需要的话在电脑上处理", "gone");
  }
  if (memory->kind == "picture") return {*memory, *shape, std::nullopt};
  std::optional<HostValue> range;
  try {
    HostValue all = (*shape)["TextFrame"]["TextRange"];
    range = memory->kind == "text" ? all["Characters"](memory->index, memory->length) : all;
  } catch (const HostCallError&) {
  }
  auto text = range ? slides::text_of(*range) : std::nullopt;
  if (!text || slides::normalised_text(*text) != memory->sig) {
    throw NotReady("刚插入的公式已被改动，不能再自动修改", "在电脑上直接改它", "changed");
  }
  return {*memory, *shape, range};
}

json SlideEditor::resize(double size) {
  GateGuard gate{view_};
  auto checked = check_memory();
  if (checked.memory.kind == "picture") {
    throw NotReady("刚插的是照片，A\u2212/A+ 只调公式的大小", "要调照片大小，在电脑上拖它的角", "not_formula");
  }
  double clamped = std::clamp(size, MIN_FONT_SIZE, MAX_FONT_SIZE);
  step("改字号", [&] { (*checked.range)["Font"].set("Size", clamped); });
  checked.memory.size = clamped;
  remember(checked.memory);
  return {{"size", clamped}, {"kind", checked.memory.kind}};
}

json SlideEditor::undo_last() {
  GateGuard gate{view_};
  auto checked = check_memory();
  step("删除公式", [&] {
    if (checked.memory.kind == "text") {
      (*checked.range)["Delete"]();
    } else {
      checked.shape["Delete"]();
    }
  });
  forget();
  return {{"deleted", checked.memory.kind}};
}

namespace {

// The slide a move or delete acts on, with its index, after the revision check.
std::pair<HostValue, std::int64_t> edited_slide(SlideView& view, const slides::BoundSlide& shown, const json& slide,
                                                const json& revision) {
  if (revision.is_string() && !revision.get<std::string>().empty() && view.revision() != revision.get<std::string>()) {
    throw Busy("页面刚变过，平板还没同步", "等一下再试", "stale");
  }
  std::int64_t index = slide.is_number_integer() ? slide.get<std::int64_t>() : 0;
  if (index == 0 || index == shown.index) return {shown.slide, shown.index};
  auto found = slides::slide_by_index(shown.bound.presentation, index);
  if (!found) throw NotReady("平板上那一页已不存在", "刷新后再试", "slide_gone");
  return {*found, index};
}

}  // namespace

json SlideEditor::move(const json& ids, double dx, double dy, const json& slide_arg, const json& revision) {
  GateGuard gate{view_};
  auto [slide, index] = edited_slide(view_, slides::bind_slide(view_.ppt()), slide_arg, revision);
  int moved = 0;
  for (const auto& key : ids) {
    auto shape = slides::shape_by_key(slide, key);
    if (!shape) continue;
    step("移动形状", [&] {
      shape->set("Left", (*shape)["Left"].as_double() + dx);
      shape->set("Top", (*shape)["Top"].as_double() + dy);
    });
    ++moved;
  }
  return {{"moved", moved}, {"slide", index}};
}

json SlideEditor::remove(const json& ids, const json& slide_arg, const json& revision) {
  GateGuard gate{view_};
  auto [slide, index] = edited_slide(view_, slides::bind_slide(view_.ppt()), slide_arg, revision);
  int deleted = 0;
  std::vector<json> gone;
  for (const auto& key : ids) {
    auto shape = slides::shape_by_key(slide, key);
    if (!shape) continue;
    step("删除形状", [&] { (*shape)["Delete"](); });
    gone.push_back(key);
    ++deleted;
  }
  auto memory = last();
  if (memory && (memory->kind == "blank" || memory->kind == "picture") && memory->slide == index &&
      std::find(gone.begin(), gone.end(), memory->shape) != gone.end()) {
    forget();
  }
  return {{"deleted", deleted}, {"slide", index}};
}

json SlideEditor::go_to(std::int64_t delta) {
  GateGuard gate{view_};
  auto bound = slides::bind(view_.ppt());
  try {
    HostValue shows = bound.application["SlideShowWindows"];
    if (shows["Count"].as_int() > 0) {
      return step("放映翻页", [&] {
        HostValue show_view = shows(1)["View"];
        show_view[delta > 0 ? "Next" : "Previous"]();
        return json{{"slide", bound.application["SlideShowWindows"](1)["View"]["Slide"]["SlideIndex"].as_int()}};
      });
    }
  } catch (const HostCallError&) {
    logger()->debug("放映窗口不可用，按编辑视图翻页");
  } catch (const WrongForm&) {
    logger()->debug("放映窗口不可用，按编辑视图翻页");
  }
  HostValue window = slides::require_window(bound);
  return step("翻页", [&] {
    std::int64_t count = bound.presentation["Slides"]["Count"].as_int();
    std::int64_t now = window["View"]["Slide"]["SlideIndex"].as_int();
    std::int64_t wanted = std::clamp<std::int64_t>(now + delta, 1, std::max<std::int64_t>(1, count));
    go_to_slide(bound, window, wanted, false);
    return json{{"slide", wanted}};
  });
}

namespace {

// The shown slide's size and shapes as the add-in reads them in one exchange; shapes whose
// geometry cannot be read are left out there.
struct SlideContents {
  double width = 960, height = 540;
  std::vector<SlideShape> shapes;
};

SlideContents slide_contents(PptBridge& ppt) {
  auto listed = slides::app_function(ppt, "slideShapes");
  if (!listed.is_object()) throw slides::no_presentation();
  SlideContents contents;
  contents.width = listed.value("w", 960.0);
  contents.height = listed.value("h", 540.0);
  for (const auto& item : listed.value("shapes", json::array())) {
    if (!item.is_object() || !item.value("l", json()).is_number() || !item.value("t", json()).is_number() ||
        !item.value("w", json()).is_number() || !item.value("h", json()).is_number()) {
      continue;
    }
    auto text = item.value("text", json());
    contents.shapes.push_back({{item["l"].get<double>(), item["t"].get<double>(), item["w"].get<double>(), item["h"].get<double>()},
                               text.is_string() ? text.get<std::string>() : "",
                               item.value("placeholder", false)});
  }
  return contents;
}

// The box placing read back, or (for a value it could not read) the shape's own geometry.
json geometry(const HostValue& shape, const json& placed) {
  auto read = [&](const char* fact, const char* member) {
    auto value = placed.value(fact, json());
    return value.is_number() ? value.get<double>() : step("排列公式", [&] { return shape[member].as_double(); });
  };
  return {{"l", read("left", "Left")}, {"t", read("top", "Top")}, {"w", read("width", "Width")}, {"h", read("height", "Height")}};
}

std::optional<double> font_size_of(const HostValue& shape) {
  try {
    HostValue size = shape["TextFrame"]["TextRange"]["Font"]["Size"];
    if (size.is_number()) return size.as_double();
  } catch (const HostCallError&) {
  } catch (const WrongForm&) {
  }
  return std::nullopt;
}

}  // namespace

json SlideEditor::insert_ppt(const std::vector<std::string>& ommls, const std::string& layout,
                             const std::vector<PhotoBoxFraction>& boxes, double photo_aspect, std::optional<double> size) {
  GateGuard gate{view_};
  auto shown = slides::bind_slide(view_.ppt());
  HostValue window = slides::require_window(shown.bound);
  // What the slide holds before anything is pasted: the new formulas are no obstacles.
  auto contents = slide_contents(view_.ppt());
  auto occupied = obstacles(contents.shapes, contents.width, contents.height);

  struct NewFormula {
    BlankPaste paste;
    json key;
  };
  std::vector<NewFormula> added;
  const json at_origin = {{"left", 0.0}, {"top", 0.0}};
  for (const auto& omml : ommls) {
    BlankPaste paste;
    json record = with_package(shown.bound, omml, [&](const Formula& formula) {
      return paste_as_blank(shown, window, shown.slide, shown.index, formula, at_origin, size, &paste);
    });
    added.push_back({paste, record["shape"]});
  }

  std::vector<Size> sizes;
  for (const auto& formula : added) {
    auto box = geometry(formula.paste.shape, formula.paste.placed);
    sizes.push_back({box["w"].get<double>(), box["h"].get<double>()});
  }

  std::vector<Corner> corners;
  bool crowded = false;
  std::optional<double> used_size = size;
  bool photo_layout = layout == "photo" && !boxes.empty() && boxes.size() == added.size();
  if (photo_layout) {
    if (!used_size) {
      double base = DEFAULT_BASE_SIZE;
      if (!added.empty()) {
        auto first = added.front().paste.placed.value("size", json());
        base = first.is_number() ? first.get<double>() : font_size_of(added.front().paste.shape).value_or(base);
      }
      double fitted = photo_font_size(boxes, photo_aspect, sizes, base, contents.width, contents.height);
      used_size = fitted;
      if (std::abs(fitted - base) >= 1.0) {
        // Placed again where they are with the new size; the box comes back grown or shrunk.
        sizes.clear();
        for (auto& formula : added) {
          json facts = step("排列公式", [&] {
            return wps_bridge::call_fn(formula.paste.shape, "placeBlank", {0.0, 0.0, fitted}).to_plain();
          });
          if (facts.value("size_error", json()).is_string()) logger()->warn("设公式字号 {} 失败，公式已插入", fitted);
          auto box = geometry(formula.paste.shape, facts);
          sizes.push_back({box["w"].get<double>(), box["h"].get<double>()});
        }
        if (auto memory = last()) {
          memory->size = fitted;
          remember(*memory);
        }
      }
    }
    corners = from_photo(boxes, photo_aspect, sizes, contents.width, contents.height);
  } else {
    auto stacked = stack(sizes, contents.width, contents.height, occupied);
    corners = std::move(stacked.corners);
    crowded = stacked.crowded;
  }

  json placed = json::array();
  for (std::size_t i = 0; i < added.size(); ++i) {
    const HostValue& shape = added[i].paste.shape;
    json facts = step("排列公式", [&] {
      return wps_bridge::call_fn(shape, "placeBlank", {corners[i].left, corners[i].top, HostValue()}).to_plain();
    });
    json record = {{"id", added[i].key}};
    record.update(geometry(shape, facts));
    placed.push_back(std::move(record));
  }
  return {{"slide", shown.index}, {"count", added.size()}, {"shapes", placed}, {"crowded", crowded},
          {"size", used_size ? json(*used_size) : json(nullptr)}};
}

PhotoBox fit_photo(double img_w, double img_h, double slide_w, double slide_h, const json& target) {
  double scale = std::min(slide_w * PHOTO_FIT / img_w, slide_h * PHOTO_FIT / img_h);
  double width = img_w * scale;
  double height = img_h * scale;
  auto left = number_of(target.value("left", json()));
  auto top = number_of(target.value("top", json()));
  if (!left || !top) return {(slide_w - width) / 2, (slide_h - height) / 2, width, height};
  return {std::clamp(*left, 0.0, std::max(0.0, slide_w - width)), std::clamp(*top, 0.0, std::max(0.0, slide_h - height)),
          width, height};
}

namespace {

BadInput photo_refused(const std::string& text, const std::string& code) {
  return BadInput(text, "重新拍一张再试", code);
}

// The photo upright (EXIF orientation applied), three-channel unless grey, fitted into
// PHOTO_MAX_EDGE square, written as PNG (grey) or JPEG (colour) to `folder`. Its size in pixels.
std::pair<std::filesystem::path, cv::Size> normalised_photo(const std::string& data, const std::filesystem::path& folder) {
  if (data.empty()) throw photo_refused("没有收到照片", "no_image");
  if (data.size() > PHOTO_MAX_BYTES) throw photo_refused("照片太大了", "too_large");
  cv::Mat image;
  try {
    image = photo::decode_image(data);
  } catch (const std::exception&) {
    throw photo_refused("收到的不是能打开的图片", "bad_image");
  }
  if (image.empty()) throw photo_refused("收到的不是能打开的图片", "bad_image");
  bool grey = image.channels() == 1;
  if (!grey && image.channels() != 3) image = photo::to_bgr(image);
  double shrink = std::min(1.0, static_cast<double>(PHOTO_MAX_EDGE) / std::max(image.cols, image.rows));
  if (shrink < 1.0) {
    cv::Mat smaller;
    cv::resize(image, smaller,
               cv::Size(std::max(1, static_cast<int>(std::lround(image.cols * shrink))),
                        std::max(1, static_cast<int>(std::lround(image.rows * shrink)))),
               0, 0, cv::INTER_AREA);
    image = smaller;
  }
  auto stamp = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  auto path = folder / ("photo_" + std::to_string(stamp) + (grey ? ".png" : ".jpg"));
  std::string bytes = grey ? photo::encode_png(image) : photo::encode_jpeg(image, PHOTO_JPEG_QUALITY);
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw Busy("照片没能写进临时文件夹", "检查磁盘空间后再试", "disk");
  return {path, image.size()};
}

}  // namespace

json SlideEditor::insert_picture(const std::string& data, const json& target) {
  GateGuard gate{view_};
  auto shown = slides::bind_slide(view_.ppt());
  HostValue slide = shown.slide;
  std::int64_t index = shown.index;
  json slide_member = target.value("slide", json(0));
  std::int64_t wanted = slide_member.is_number_integer() ? slide_member.get<std::int64_t>() : 0;
  if (wanted != 0 && wanted != index) {
    auto other = slides::slide_by_index(shown.bound.presentation, wanted);
    if (!other) throw NotReady("平板上点的那一页已不存在", "重新点一下", "slide_gone");
    slide = *other;
    index = wanted;
  }
  auto [path, pixels] = normalised_photo(data, view_.temp_folder());
  json result;
  try {
    HostValue setup = shown.bound.presentation["PageSetup"];
    double slide_w = setup["SlideWidth"].as_double();
    double slide_h = setup["SlideHeight"].as_double();
    auto box = fit_photo(pixels.width, pixels.height, slide_w, slide_h, target);
    HostValue picture = step("插入照片", [&] {
      // Not linked, saved with the document: the temporary file goes right after.
      return slide["Shapes"]["AddPicture"](path.string(), 0, -1, box.left, box.top, box.width, box.height);
    });
    LastInsert memory;
    memory.kind = "picture";
    memory.pres = shown.pres_key;
    memory.slide = index;
    memory.shape = slides::shape_key(picture);
    try {
      memory.shape_name = picture["Name"].as_string();
    } catch (const HostCallError&) {
    }
    memory.at = clock_();
    remember(memory);
    result = {{"kind", "picture"}, {"shape", memory.shape}, {"slide", index}, {"left", box.left}, {"top", box.top},
              {"width", box.width}, {"height", box.height}};
  } catch (...) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    throw;
  }
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (ec) logger()->debug("照片临时文件删不掉，留给临时目录清理：{}", ec.message());
  std::string note = view_.refresh_show(shown.bound.application, index);
  if (!note.empty()) result["meta"] = {{"note", note}};
  return result;
}

}  // namespace mwk::presentation
