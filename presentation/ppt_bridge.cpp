#include "presentation/ppt_bridge.h"

#include <cmath>

#include "foundation/errors.h"
#include "foundation/log.h"
#include "presentation/equation_package.h"
#include "presentation/slide_view.h"
#include "wps_bridge/host_step.h"

namespace mwk::presentation {
namespace {

using wps_bridge::com_step;
using wps_bridge::HostTimeout;

auto logger() { return log::get("mwk.ppt_bridge"); }

std::string failure_text(const std::exception& e) { return e.what(); }

const char* const NOT_NATIVE_MESSAGE = "公式贴进去了，但没有变成可编辑的原生公式";


}  // namespace

PptBridge::PptBridge(std::filesystem::path template_path, std::function<std::filesystem::path()> temp_folder)
    : template_path_(std::move(template_path)), temp_folder_(std::move(temp_folder)) {
  seams_.get_wpp = [] () -> HostValue {
    throw NotReady("没有打开 WPS 演示 / PowerPoint", "先打开 WPS 演示并打开一个 PPT，进入普通编辑视图", "no_ppt");
  };
  seams_.bound_presentation = [] () -> BoundPresentation {
    throw NotReady("没有打开的演示文稿", "先在 WPS 演示里打开一个 PPT", "no_pres");
  };
}

std::filesystem::path PptBridge::build_equation_pptx(const std::string& omml) {
  return presentation::build_equation_pptx(omml, template_path_, temp_folder_(), files_);
}

BoundPresentation PptBridge::bound_presentation() const { return seams_.bound_presentation(); }

std::optional<HostValue> PptBridge::capture_paste_target(const HostValue& app) {
  try {
    HostValue window = app["ActiveWindow"];
    window["View"];
    return window;
  } catch (const HostCallError&) {
  }
  try {
    HostValue windows = app["Windows"];
    auto count = windows["Count"].as_int();
    for (std::int64_t i = 1; i <= count; ++i) {
      try {
        HostValue window = windows(i);
        window["View"];
        return window;
      } catch (const HostCallError&) {
      }
    }
  } catch (const HostCallError&) {
  }
  return std::nullopt;
}

void PptBridge::omml_to_clipboard(const std::string& omml) {
  HostValue app = seams_.get_wpp();
  auto target = capture_paste_target(app);
  {
    std::lock_guard lock(state_lock_);
    paste_target_ = target;
    expected_text_.reset();
  }
  auto path = build_equation_pptx(omml);
  HostValue package;
  try {
    package = com_step("打开公式临时文件", [&] {
      return app["Presentations"]["Open"].invoke({path.string()}, {{"ReadOnly", 0}, {"Untitled", 0}, {"WithWindow", 0}});
    });
    if (!package.is_object()) {
      // The sandboxed program yields nothing for a path it may not read.
      logger()->warn("WPS 打开公式临时文件没有结果：{}", path.string());
      throw NotReady("WPS 演示没有打开公式临时文件", "确认 WPS 演示没有弹出对话框，再插入一次", "package_not_opened");
    }
  } catch (...) {
    files_.remove(path);
    throw;
  }
  // Some versions show the package in a window of its own despite WithWindow=0: the teacher must
  // not be left looking at it, so such a package is closed right after the copy.
  bool shown = false;
  try {
    shown = package["Windows"]["Count"].as_int() > 0;
  } catch (const std::exception& e) {
    logger()->debug("读不到公式临时演示的窗口数：{}", e.what());
  }
  std::optional<std::string> expected;
  try {
    HostValue shape = com_step("复制公式", [&] { return package["Slides"](1)["Shapes"](1); });
    try {
      expected = slides::text_of(shape["TextFrame"]["TextRange"]);
    } catch (const std::exception& e) {
      logger()->debug("读不到公式的文字，粘贴后只核对形状：{}", e.what());
    }
    com_step("复制公式", [&] { shape["Copy"](); });
  } catch (...) {
    try {
      package["Close"]();
    } catch (const std::exception& e) {
      logger()->debug("关闭公式临时演示失败：{}", e.what());
    }
    files_.remove(path);
    throw;
  }
  close_held();
  if (shown) {
    logger()->warn("WPS 打开公式临时演示时显示了窗口，复制后立即关掉");
    try {
      package["Close"]();
    } catch (const std::exception& e) {
      logger()->debug("关闭公式临时演示失败：{}", e.what());
    }
    files_.remove(path);
  }
  std::lock_guard lock(state_lock_);
  if (!shown) {
    held_ = package;
    held_path_ = path;
  }
  if (expected) expected_text_ = slides::normalised_text(*expected);
}

void PptBridge::close_held() {
  std::optional<HostValue> held;
  std::optional<std::filesystem::path> path;
  {
    std::lock_guard lock(state_lock_);
    held.swap(held_);
    path.swap(held_path_);
  }
  if (held) {
    try {
      (*held)["Close"]();
    } catch (const std::exception& e) {
      logger()->debug("关闭上一个公式临时演示失败：{}", e.what());
    }
  }
  // A file still open elsewhere stays in the set for the exit clean-up.
  if (path) files_.remove(*path);
}

PptBridge::SlideShapes PptBridge::slide_shapes(const HostValue& window) {
  HostValue slide = window["View"]["Slide"];
  return {slide["SlideID"], slide["Shapes"]["Count"].as_int()};
}

bool PptBridge::arrived_as_equation(const std::string& label, const HostValue& window, const SlideShapes& before,
                                    const std::optional<std::string>& expected) {
  // A paste in the thumbnails makes a new slide after the shown one and shows it.
  HostValue slide = com_step("核对粘贴结果", [&] { return window["View"]["Slide"]; });
  HostValue shapes = com_step("核对粘贴结果", [&] { return slide["Shapes"]; });
  std::int64_t first_new = 1;
  bool same_slide = false;
  try {
    same_slide = slide["SlideID"].to_plain() == before.slide_id.to_plain();
  } catch (const std::exception&) {
  }
  if (same_slide) first_new = before.count + 1;
  std::int64_t count = com_step("核对粘贴结果", [&] { return shapes["Count"].as_int(); });
  if (count < first_new) return false;

  HostValue pasted = shapes(count);
  std::optional<std::string> text;
  try {
    if (pasted["HasTextFrame"].as_int() != 0) text = slides::text_of(pasted["TextFrame"]["TextRange"]);
  } catch (const std::exception& e) {
    logger()->debug("读不到粘贴出的形状的文字：{}", e.what());
  }
  bool holds_equation = text && !slides::normalised_text(*text).empty() &&
                        (!expected || slides::normalised_text(*text) == *expected);
  if (holds_equation) return true;
  // A picture, or a shape without the formula's text: take back everything the paste added.
  for (std::int64_t i = count; i >= first_new; --i) {
    try {
      shapes(i)["Delete"]();
    } catch (const std::exception& e) {
      logger()->warn("撤回粘贴出的形状失败：{}", e.what());
    }
  }
  logger()->warn("{} 粘贴出的不是公式（{}），已撤回", label, text ? "文字不符" : "没有文字，可能是图片");
  throw NotReady(NOT_NATIVE_MESSAGE, "WPS 把公式贴成了图片或普通文字，已撤回；在 WPS 演示里换一种写法再试", "not_native");
}

void PptBridge::take_back_added(const HostValue& window, const SlideShapes& before) {
  try {
    HostValue slide = window["View"]["Slide"];
    if (slide["SlideID"].to_plain() != before.slide_id.to_plain()) return;
    HostValue shapes = slide["Shapes"];
    auto count = shapes["Count"].as_int();
    for (auto i = count; i > before.count; --i) shapes(i)["Delete"]();
    if (count > before.count) logger()->warn("粘贴报错但留下了 {} 个形状，已撤回", count - before.count);
  } catch (const std::exception& e) {
    logger()->warn("撤回失败粘贴留下的形状失败：{}", e.what());
  }
}

std::string PptBridge::paste_into_active_ppt() {
  HostValue app = seams_.get_wpp();
  std::vector<std::pair<std::string, HostValue>> candidates;
  std::vector<std::string> notes;
  std::optional<std::filesystem::path> skip_path;
  {
    std::lock_guard lock(state_lock_);
    if (paste_target_) candidates.emplace_back("remembered PPT window", *paste_target_);
    skip_path = held_path_;
  }
  try {
    candidates.emplace_back("active PPT window", app["ActiveWindow"]);
  } catch (const HostCallError& e) {
    notes.push_back("ActiveWindow: " + failure_text(e));
  }
  try {
    HostValue windows = app["Windows"];
    auto count = windows["Count"].as_int();
    for (std::int64_t i = 1; i <= count; ++i) {
      HostValue window = windows(i);
      if (skip_path) {
        try {
          if (window["Presentation"]["FullName"].as_string() == skip_path->string()) continue;
        } catch (const HostCallError&) {
        }
      }
      candidates.emplace_back("PPT window " + std::to_string(i), window);
    }
  } catch (const HostCallError& e) {
    notes.push_back("Windows: " + failure_text(e));
  }
  // Proxies carry no identity of the object behind them, so no candidate is dropped as a repeat.
  std::optional<std::string> expected;
  {
    std::lock_guard lock(state_lock_);
    expected = expected_text_;
  }
  bool ignored = false;
  bool unsupported = false;
  for (auto& [label, window] : candidates) {
    std::optional<SlideShapes> before;
    try {
      before = slide_shapes(window);
    } catch (const HostCallError& e) {
      notes.push_back(label + ": " + failure_text(e));
      continue;
    }
    try {
      window["View"]["Paste"]();
    } catch (const HostTimeout& e) {
      // WPS received the paste and may still carry it out: pasting again elsewhere could insert
      // the formula twice.
      if (e.taken()) com_step("粘贴公式", [&] { throw e; });
      notes.push_back(label + ": " + failure_text(e));
      continue;
    } catch (const HostCallError& e) {
      unsupported = unsupported || wps_bridge::is_missing_member(e);
      notes.push_back(label + ": " + failure_text(e));
      // A refused paste may still have left shapes behind; the next window must not add a second.
      take_back_added(window, *before);
      continue;
    }
    if (arrived_as_equation(label, window, *before, expected)) return label;
    ignored = true;
    notes.push_back(label + ": 粘贴后幻灯片上没有新内容");
  }
  if (seams_.foreground_is_presentation()) {
    notes.push_back("Ctrl+V fallback: 这台电脑上不能模拟按键粘贴");
  }
  std::string joined;
  std::size_t first = notes.size() > 4 ? notes.size() - 4 : 0;
  for (std::size_t i = first; i < notes.size(); ++i) joined += (i > first ? "; " : "") + notes[i];
  logger()->warn("PPT 粘贴失败：{}", joined.empty() ? "没有可用的编辑窗口" : joined);
  if (ignored) {
    throw NotReady("WPS 演示没有把公式粘贴到幻灯片上", "点一下要插入的幻灯片，让它停留在普通编辑视图，再插入一次", "paste_ignored");
  }
  if (unsupported) throw NotReady("这个 WPS 不支持「粘贴公式」", "把 WPS 更新到最新版本再试", "unsupported");
  throw NotReady("没有找到可插入的 PPT 编辑窗口", "让 WPS 演示 / PowerPoint 停留在普通编辑视图，再插入一次", "no_ppt_view");
}

void PptBridge::shutdown() {
  close_held();
  cleanup_files();
}

void PptBridge::abandon_cache() {
  std::lock_guard lock(state_lock_);
  if (held_) keep_alive_.push_back(*held_);
  if (paste_target_) keep_alive_.push_back(*paste_target_);
  held_.reset();
  held_path_.reset();
  paste_target_.reset();
  logger()->warn("已丢弃演示端的 COM 缓存（COM 线程换代）");
}

int PptBridge::close_stale_packages(const std::filesystem::path& temp_root, const std::filesystem::path& own_folder) {
  HostValue app = seams_.get_wpp();
  HostValue presentations = app["Presentations"];
  const std::string stale_prefix = (temp_root / "mwk_").string();
  const std::string own_prefix = own_folder.string() + "/";
  int closed = 0;
  for (auto i = presentations["Count"].as_int(); i >= 1; --i) {
    HostValue pres = presentations(i);
    std::string full_name = pres["FullName"].as_string();
    if (full_name.rfind(stale_prefix, 0) != 0 || full_name.rfind(own_prefix, 0) == 0) continue;
    pres.set("Saved", -1);
    pres["Close"]();
    ++closed;
  }
  if (closed > 0) logger()->info("关掉了 {} 个上次留下的隐藏临时演示文稿", closed);
  return closed;
}

std::optional<std::filesystem::path> PptBridge::held_path() const {
  std::lock_guard lock(state_lock_);
  return held_path_;
}

std::size_t PptBridge::kept_alive() const {
  std::lock_guard lock(state_lock_);
  return keep_alive_.size();
}

std::filesystem::path mac_temp_root(const std::filesystem::path& home) { return home / "Downloads" / ".mwk"; }

int export_width_for_scale(int width, double scale) {
  if (!(scale > 1.0)) return width;
  return static_cast<int>(std::trunc(width / scale));
}

}  // namespace mwk::presentation
