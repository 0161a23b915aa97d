#include "writer/locator.h"

#include <algorithm>
#include <chrono>
#include <cmath>


#include "foundation/digest.h"
#include "foundation/errors.h"
#include "foundation/log.h"
#include "writer/com_step.h"
#include "writer/read_back.h"

namespace mwk::writer {
namespace {

auto logger() { return log::get("mwk.word"); }

double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

const char* const TAP_FALLBACK_HINT = "在电脑上点一下要插入的位置，再从平板插入（会插在光标处）";

bool host_failure(const std::exception& e) {
  return dynamic_cast<const HostCallError*>(&e) != nullptr || dynamic_cast<const WrongForm*>(&e) != nullptr;
}

// First 40 characters of the trimmed text, paragraph marks as spaces, cell marks dropped.
std::string preview_of(std::string text) {
  if (!text.empty() && text.back() == '\r') text.pop_back();
  std::string cleaned;
  for (char c : text) {
    if (c == '\x07') continue;
    cleaned.push_back(c == '\r' ? ' ' : c);
  }
  std::string_view view = cleaned;
  while (!view.empty() && std::isspace(static_cast<unsigned char>(view.front()))) view.remove_prefix(1);
  while (!view.empty() && std::isspace(static_cast<unsigned char>(view.back()))) view.remove_suffix(1);
  std::string out;
  int count = 0;
  for (std::size_t i = 0; i < view.size() && count < 40; ++count) {
    std::size_t len = 1;
    const unsigned char c = static_cast<unsigned char>(view[i]);
    if (c >= 0xF0) len = 4; else if (c >= 0xE0) len = 3; else if (c >= 0xC0) len = 2;
    out.append(view.substr(i, len));
    i += len;
  }
  return out;
}

std::int64_t equation_count(const HostValue& doc) { return doc["OMaths"]["Count"].as_int(); }

}  // namespace

std::string document_key(const HostValue& doc) {
  std::string name;
  try {
    name = doc["FullName"].as_string();
  } catch (const std::exception& e) {
    if (!host_failure(e)) throw;
    name = doc["Name"].as_string();
  }
  return md5_hex(name).substr(0, 16);
}

Locator::Locator(WordBridge& word, ViewTracking& view, WallClock clock)
    : word_(word), view_(view), clock_(clock ? std::move(clock) : WallClock(wall_seconds)) {}

ResolvedWindow Locator::resolve_window() { return word_.seams().resolve_window(std::nullopt); }

void Locator::clear_anchor(const HostValue& doc) {
  try {
    HostValue bookmarks = doc["Bookmarks"];
    if (bookmarks["Exists"](ANCHOR_BOOKMARK).as_bool()) bookmarks(ANCHOR_BOOKMARK)["Delete"]();
  } catch (const std::exception& e) {
    if (!host_failure(e)) throw;
    logger()->debug("清除锚点书签失败");
  }
}

void Locator::set_anchor(const HostValue& doc, std::int64_t position) {
  clear_anchor(doc);
  doc["Bookmarks"]["Add"](ANCHOR_BOOKMARK, doc["Range"](position, position));
}

nlohmann::json Locator::locate(double nx, double ny) {
  nx = std::clamp(std::isfinite(nx) ? nx : 0.0, 0.0, 1.0);
  ny = std::clamp(std::isfinite(ny) ? ny : 0.0, 0.0, 1.0);
  std::optional<MirroredWindow> mirrored;
  if (const MirrorLookup look = mirrored_ ? mirrored_() : MirrorLookup{}; look.watching) {
    if (!look.window) throw NotReady("没有找到 WPS 文字窗口", "先打开 WPS 文字", "no_writer");
    if (look.window->minimized) throw NotReady("WPS 文字窗口被最小化了", "先还原窗口", "minimized");
    mirrored = look.window;
  }
  ResolvedWindow target = resolve_window();
  const std::int64_t start = hit_test(target.window, nx, ny);
  const HostValue& doc = target.document;
  com_step("移动光标", [&] {
    doc["Range"](start, start)["Select"]();
    set_anchor(doc, start);
  });
  std::string preview;
  try {
    preview = preview_of(doc["Range"](start, start)["Paragraphs"](1)["Range"]["Text"].as_string());
  } catch (const std::exception& e) {
    if (!host_failure(e)) throw;
  }
  nlohmann::json screen = nlohmann::json::array({0, 0});
  if (mirrored) {
    screen = {static_cast<long long>(std::nearbyint(mirrored->left + nx * mirrored->width)),
              static_cast<long long>(std::nearbyint(mirrored->top + ny * mirrored->height))};
  }
  return {{"start", start}, {"preview", preview}, {"doc_name", doc["Name"].as_string()}, {"screen", screen}};
}

std::int64_t Locator::hit_test(const HostValue& window, double nx, double ny) {
  nlohmann::json answer;
  try {
    // One exchange: the view's size, RangeFromPoint, and GetPoint of its answer.
    answer = wps_bridge::call_fn(window, "hitTest", {nx, ny}).to_plain();
  } catch (const HostCallError& e) {
    if (wps_bridge::is_missing_member(e)) {
      logger()->warn("这个 WPS 没有 RangeFromPoint：{}", e.what());
      throw NotReady("这个 WPS 不支持在同屏画面上点选位置", TAP_FALLBACK_HINT, "unsupported");
    }
    logger()->debug("RangeFromPoint 失败：{}", e.what());
    throw BadInput("这个位置无法定位（可能点在了工具栏或页面外）", "点文档正文区域");
  }
  if (!answer.is_object() || !answer.value("hit", false)) {
    logger()->warn("RangeFromPoint 没有报错，也没有给出位置");
    throw BadInput("WPS 没有说出这个位置在文档的哪里", "点文档正文里的文字；仍不行的话，" + std::string(TAP_FALLBACK_HINT),
                   "no_position");
  }
  const auto& start = answer["start"];
  if (!start.is_number_integer()) throw BadInput("你点到的是图片或图形，不是正文", "点正文里的文字位置");
  const auto& box = answer["box"];
  const auto& tap_x = answer["x"];
  const auto& tap_y = answer["y"];
  const bool checkable = tap_x.is_number() && tap_y.is_number() && box.is_array() && box.size() == 4 &&
                         std::all_of(box.begin(), box.end(), [](const auto& v) { return v.is_number(); }) &&
                         box[3].get<double>() > 0;
  if (checkable) {
    const double x = tap_x.get<double>();
    const double y = tap_y.get<double>();
    const std::array<double, 4> shown{box[0].get<double>(), box[1].get<double>(), box[2].get<double>(), box[3].get<double>()};
    if (!answer_on_tapped_line(y, shown)) {
      logger()->warn("RangeFromPoint 给的位置 {} 显示在 ({:.0f}, {:.0f})，离点的地方 ({:.0f}, {:.0f}) 太远，不采用", start.get<std::int64_t>(),
                     shown[0], shown[1], x, y);
      throw NotReady("WPS 给出的位置和你点的地方对不上，这次没有移动光标", TAP_FALLBACK_HINT, "locate_mismatch");
    }
  } else if (!point_check_noted_) {
    point_check_noted_ = true;
    const auto& note = answer["box_note"];
    logger()->info("读不出点选结果的屏幕位置（{}），点选位置不再核对",
                   note.is_string() ? note.get<std::string>() : std::string("GetPoint 的回答用不上"));
  }
  return start.get<std::int64_t>();
}

std::pair<std::int64_t, bool> Locator::anchor_pos(const ResolvedWindow& target) {
  const HostValue& doc = target.document;
  try {
    HostValue bookmarks = doc["Bookmarks"];
    if (bookmarks["Exists"](ANCHOR_BOOKMARK).as_bool()) {
      return {bookmarks(ANCHOR_BOOKMARK)["Range"]["Start"].as_int(), true};
    }
  } catch (const std::exception& e) {
    if (!host_failure(e)) throw;
    logger()->debug("读锚点书签失败：{}", e.what());
  }
  for (auto window : {std::function<HostValue()>([&] { return target.window; }),
                      std::function<HostValue()>([&] { return doc["ActiveWindow"]; })}) {
    try {
      return {window()["Selection"]["Start"].as_int(), false};
    } catch (const std::exception& e) {
      if (!host_failure(e)) throw;
    }
  }
  throw NotReady("找不到插入位置", "先在平板上点一下要插入的位置", "no_anchor");
}

std::optional<double> Locator::font_size_at(const HostValue& doc, std::int64_t pos) {
  try {
    return valid_font_size(doc["Range"](pos, pos)["Font"]["Size"]);
  } catch (const std::exception& e) {
    if (!host_failure(e)) throw;
    return std::nullopt;
  }
}

void Locator::remember(const HostValue& doc, std::int64_t from, std::int64_t to, int pad, std::optional<double> size) {
  memory_.reset();
  try {
    HostValue maths = doc["Range"](from, std::max(from, to))["OMaths"];
    if (maths["Count"].as_int() < 1) {
      logger()->debug("插入范围里没有公式，不记忆");
      return;
    }
    HostValue range = maths(1)["Range"];
    memory_ = Memory{document_key(doc), range["Start"].as_int(), range["End"].as_int(), range["Text"].as_string(), pad, size,
                     clock_()};
  } catch (const std::exception& e) {
    if (!host_failure(e)) throw;
    logger()->debug("记忆刚插入的公式失败：{}", e.what());
    memory_.reset();
  }
}

nlohmann::json Locator::insert_omml_at_anchor(const std::string& omml) {
  ResolvedWindow target = resolve_window();
  const HostValue& doc = target.document;
  auto [pos, used_anchor] = anchor_pos(target);
  int pad = 0;
  if (pos != 0) {
    try {
      if (doc["Range"](pos - 1, pos)["OMaths"]["Count"].as_int() > 0) {
        // Two equations side by side would merge into one.
        doc["Range"](pos, pos)["InsertAfter"](" ");
        pos += 1;
        pad = 1;
      }
    } catch (const std::exception& e) {
      if (!host_failure(e)) throw;
      logger()->debug("检查前面是否紧挨公式失败：{}", e.what());
    }
  }
  const auto size = font_size_at(doc, pos);
  word_.remember_application(target.application);
  Insertion inserted;
  try {
    inserted = com_step("粘贴公式", [&] { return word_.insert_omml_into(target.application, doc, pos, omml, size); });
  } catch (...) {
    if (pad) {
      try {
        doc["Range"](pos - 1, pos)["Delete"]();
      } catch (const std::exception&) {
      }
    }
    throw;
  }
  try {
    doc["Range"](inserted.end, inserted.end)["Select"]();
  } catch (const std::exception& e) {
    if (!host_failure(e)) throw;
    logger()->debug("插入后移动光标失败");
  }
  clear_anchor(doc);
  if (inserted.after > inserted.before) {
    remember(doc, pos, inserted.end, pad, size);
  } else {
    memory_.reset();
  }
  return {{"target", TARGET_LABEL}, {"used_anchor", used_anchor}, {"omaths_before", inserted.before},
          {"omaths_after", inserted.after}, {"is_native", inserted.after > inserted.before}};
}

std::pair<std::int64_t, std::int64_t> Locator::find_remembered(const HostValue& doc, const Memory& memory) {
  if (clock_() - memory.at > LAST_TTL) {
    memory_.reset();
    throw NotReady("刚插入的公式已经过了可撤销的时间", "在电脑上用 Ctrl+Z，或直接删掉它", "expired");
  }
  if (document_key(doc) != memory.doc) {
    throw NotReady("刚插入的公式不在当前文档里", "切回插入公式的那个文档再试", "other_doc");
  }
  try {
    HostValue maths = doc["Range"](memory.start, memory.end)["OMaths"];
    if (maths["Count"].as_int() == 1) {
      HostValue range = maths(1)["Range"];
      if (range["Start"].as_int() == memory.start && range["End"].as_int() == memory.end &&
          range["Text"].as_string() == memory.text) {
        return {memory.start, memory.end};
      }
    }
  } catch (const std::exception& e) {
    if (!host_failure(e)) throw;
    logger()->debug("在原位置找公式失败：{}", e.what());
  }
  std::optional<std::pair<std::int64_t, std::int64_t>> best;
  try {
    for (HostValue math : doc["OMaths"]) {
      HostValue range = math["Range"];
      const std::int64_t s = range["Start"].as_int();
      const std::int64_t e = range["End"].as_int();
      if (e - s != memory.end - memory.start || range["Text"].as_string() != memory.text) continue;
      if (!best || std::llabs(s - memory.start) < std::llabs(best->first - memory.start)) best = {s, e};
    }
  } catch (const std::exception& e) {
    if (!host_failure(e)) throw;
    logger()->debug("在全文找公式失败：{}", e.what());
  }
  if (!best) throw NotReady("刚插入的公式已不在这个文档里", "它可能已被改动或删除；需要的话在电脑上处理", "gone");
  return *best;
}

void Locator::delete_formula(const ResolvedWindow& target, std::int64_t start, std::int64_t end) {
  const HostValue& doc = target.document;
  const std::int64_t before = equation_count(doc);
  com_step("删除公式", [&] { doc["Range"](start, end)["Delete"](); });
  if (equation_count(doc) < before) return;
  // The program sometimes ignores a range deletion: delete the selection instead.
  com_step("删除公式", [&] {
    HostValue window = doc["ActiveWindow"];
    window["Activate"]();
    doc["Activate"]();
    doc["Range"](start, end)["Select"]();
    target.application["Selection"]["Delete"]();
  });
  if (equation_count(doc) >= before) throw NotReady("WPS 没有删掉这个公式", "在电脑上手动删除它", "delete_failed");
}

nlohmann::json Locator::replace_last_with(const std::string& omml) {
  ResolvedWindow target = resolve_window();
  const HostValue& doc = target.document;
  if (!memory_) throw NotReady("还没有插过公式", "先在平板上写一个公式插进去", "no_last");
  const Memory memory = *memory_;
  auto [start, end] = find_remembered(doc, memory);
  const auto size = memory.size ? memory.size : font_size_at(doc, start);
  const std::int64_t equations_before = equation_count(doc);
  delete_formula(target, start, end);
  word_.remember_application(target.application);
  Insertion inserted;
  try {
    inserted = com_step("粘贴新公式", [&] { return word_.insert_omml_into(target.application, doc, start, omml, size); });
  } catch (...) {
    // The old formula comes back.
    undo_own_steps(doc, [&] { return equation_count(doc) >= equations_before; });
    throw;
  }
  if (inserted.after <= inserted.before) {
    memory_.reset();
    throw NotReady("新公式没能变成原生公式，旧公式已删除", "在电脑上按 Ctrl+Z 可以恢复旧公式", "not_native");
  }
  try {
    doc["Range"](inserted.end, inserted.end)["Select"]();
  } catch (const std::exception& e) {
    if (!host_failure(e)) throw;
    logger()->debug("替换后移动光标失败");
  }
  remember(doc, start, inserted.end, memory.pad, size);
  return {{"target", TARGET_LABEL}};
}

nlohmann::json Locator::undo() {
  ResolvedWindow target = resolve_window();
  const HostValue& doc = target.document;
  if (!memory_) throw NotReady("还没有插过公式", "先在平板上写一个公式插进去", "no_last");
  const Memory memory = *memory_;
  auto [start, end] = find_remembered(doc, memory);
  delete_formula(target, start, end);
  if (memory.pad == 1 && start > 0) {
    try {
      HostValue blank = doc["Range"](start - 1, start);
      if (blank["Text"].as_string() == " ") {
        blank["Delete"]();
        start -= 1;
      }
    } catch (const std::exception& e) {
      if (!host_failure(e)) throw;
      logger()->debug("撤销时删除补的空格失败");
    }
  }
  memory_.reset();
  try {
    doc["Range"](start, start)["Select"]();
  } catch (const std::exception& e) {
    if (!host_failure(e)) throw;
    logger()->debug("撤销后移动光标失败");
  }
  return {{"ok", true}, {"deleted", 1}};
}

nlohmann::json Locator::probe() {
  nlohmann::json record{{"ok", false},          {"range_from_point", false}, {"bookmarks", false},
                        {"small_scroll", false}, {"window_hwnd_match", false}, {"scroll_into_view", false},
                        {"top_probe", false},    {"mirrored_title", ""},      {"editing_title", ""},
                        {"reason", ""}};
  try {
    std::optional<MirroredWindow> mirrored;
    if (const MirrorLookup look = mirrored_ ? mirrored_() : MirrorLookup{}; look.watching) {
      if (!look.window) {
        record["reason"] = "未找到 WPS 文字窗口";
        return record;
      }
      mirrored = look.window;
      record["mirrored_title"] = mirrored->title;
    }
    ResolvedWindow target = resolve_window();
    record["bind_mode"] = "direct";
    const std::string editing = target.document["Name"].as_string();
    record["editing_title"] = editing;
    // The front window's document is the one edited; the mirrored window matches when its title
    // names that document.
    record["window_hwnd_match"] = !mirrored || mirrored->title.find(editing) != std::string::npos;
    try {
      const double width = target.window["Width"].as_double();
      const double height = target.window["Height"].as_double();
      HostValue hit = target.window["RangeFromPoint"](static_cast<long long>(width) / 2, static_cast<long long>(height) / 2);
      hit["Start"].as_int();
      record["range_from_point"] = true;
    } catch (const std::exception& e) {
      if (!host_failure(e)) throw;
      record["reason"] = std::string("RangeFromPoint 不可用：") + e.what();
    }
    try {
      target.document["Bookmarks"]["Exists"](ANCHOR_BOOKMARK);
      record["bookmarks"] = true;
    } catch (const std::exception& e) {
      if (!host_failure(e)) throw;
    }
    try {
      target.window["SmallScroll"].invoke({}, {{"Down", HostValue(0)}});
      record["small_scroll"] = true;
    } catch (const std::exception& e) {
      if (!host_failure(e)) throw;
    }
    try {
      record["scroll_into_view"] = target.window["ScrollIntoView"].is_method();
    } catch (const std::exception& e) {
      if (!host_failure(e)) throw;
    }
    record["top_probe"] = view_.view_top_pos(target.window).has_value();
    record["ok"] = record["range_from_point"];
  } catch (const UserFacingError& e) {
    record["reason"] = e.message();
  } catch (const std::exception& e) {
    record["reason"] = e.what();
  }
  return record;
}

void Locator::abandon_cache() { memory_.reset(); }

}  // namespace mwk::writer
