#include "writer/view_tracking.h"

#include <algorithm>
#include <cmath>

#include "foundation/errors.h"
#include "foundation/log.h"
#include "writer/com_step.h"

namespace mwk::writer {
namespace {

auto logger() { return log::get("mwk.word"); }

}  // namespace

long long round_half_even(double value) { return static_cast<long long>(std::nearbyint(value)); }

ViewTracking::ViewTracking(WordBridge& word) : word_(word) {
  top_reader = [](const HostValue& window) -> std::optional<std::int64_t> {
    try {
      HostList ladder;
      for (const auto& [fx, fy] : TOP_PROBE_LADDER) ladder.push_back(HostList{fx, fy});
      HostValue result = wps_bridge::call_fn(window, "viewTop", {HostValue(std::move(ladder))}, TOP_PROBE_TIMEOUT);
      if (!result.is_number()) return std::nullopt;
      return static_cast<std::int64_t>(std::llround(result.as_double()));
    } catch (const std::exception&) {
      return std::nullopt;
    }
  };
}

std::optional<std::int64_t> ViewTracking::view_top_pos(const HostValue& window) {
  try {
    return top_reader(window);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

namespace {

void small_scroll_lines(const HostValue& window, std::int64_t lines) {
  if (lines > 0) {
    window["SmallScroll"].invoke({}, {{"Down", HostValue(static_cast<long long>(lines))}});
  } else if (lines < 0) {
    window["SmallScroll"].invoke({}, {{"Up", HostValue(static_cast<long long>(-lines))}});
  }
}

// The writer's own window and document.
class HostView : public ScrollableView {
 public:
  HostView(ViewTracking& tracking, const HostValue& window, const HostValue& doc)
      : tracking_(tracking), window_(window), doc_(doc) {}
  std::optional<std::int64_t> top() override { return tracking_.view_top_pos(window_); }
  void scroll_into_view(std::int64_t pos) override { window_["ScrollIntoView"](doc_["Range"](pos, pos), true); }
  bool small_scroll(std::int64_t lines) override {
    try {
      small_scroll_lines(window_, lines);
      return true;
    } catch (const std::exception& e) {
      logger()->debug("SmallScroll 失败：{}", e.what());
      return false;
    }
  }
  std::int64_t content_end() override { return doc_["Content"]["End"].as_int(); }
  void set_percent(long long percent) override { window_.set("VerticalPercentScrolled", HostValue(percent)); }

 private:
  ViewTracking& tracking_;
  HostValue window_;
  HostValue doc_;
};

}  // namespace

std::string ViewTracking::scroll_to_pos(const HostValue& window, const HostValue& doc, std::int64_t pos) {
  HostView view(*this, window, doc);
  return scroll_to_pos(view, pos);
}

std::string ViewTracking::scroll_to_pos(ScrollableView& view, std::int64_t pos) {
  pos = std::max<std::int64_t>(0, pos);
  const auto distance = [pos](std::int64_t at) { return std::llabs(pos - at); };

  // Level 1: ScrollIntoView.
  if (verdict_ != Verdict::not_usable) {
    std::optional<std::int64_t> before;
    if (verdict_ == Verdict::undecided) before = view.top();
    bool called = false;
    try {
      view.scroll_into_view(pos);
      called = true;
    } catch (const std::exception& e) {
      logger()->info("WPS 上没有可用的 ScrollIntoView，改走 SmallScroll 伺服环");
      verdict_ = Verdict::not_usable;
    }
    if (called) {
      if (verdict_ == Verdict::usable) return "scroll_into_view";
      if (!before) return "scroll_into_view";
      auto after = view.top();
      if (!after) return "scroll_into_view";
      const double servo_tolerance = std::max(8.0, 0.6 * estimate_);
      if (*after == *before && static_cast<double>(distance(*before)) > servo_tolerance) {
        logger()->info("WPS 的 ScrollIntoView 没报错但视口没动，改走 SmallScroll 伺服环");
        verdict_ = Verdict::not_usable;
      } else {
        verdict_ = distance(*after) <= distance(*before) ? Verdict::usable : Verdict::not_usable;
        if (verdict_ == Verdict::usable) return "scroll_into_view";
      }
    }
  }

  // Level 2: a servo of SmallScroll lines.
  if (auto start = view.top()) {
    std::int64_t cur = *start;
    double estimate = estimate_;
    bool measured = measured_;
    for (int round = 0; round < SERVO_ROUNDS; ++round) {
      const std::int64_t gap = pos - cur;
      if (static_cast<double>(std::llabs(gap)) <= std::max(8.0, 0.6 * estimate)) break;
      long long lines = round_half_even(static_cast<double>(gap) / std::max(1.0, estimate));
      lines = std::clamp<long long>(lines, -SCROLL_STEP_LIMIT, SCROLL_STEP_LIMIT);
      if (lines == 0) lines = gap > 0 ? 1 : -1;
      if (!view.small_scroll(lines)) break;
      auto next = view.top();
      if (!next || *next == cur) break;
      if ((*next - cur > 0) == (lines > 0)) {
        const double step = static_cast<double>(std::llabs(*next - cur)) / static_cast<double>(std::llabs(lines));
        estimate = measured ? (estimate + step) / 2.0 : step;
        estimate = std::clamp(estimate, 1.0, 2000.0);
        measured = true;
      }
      cur = *next;
    }
    estimate_ = estimate;
    measured_ = measured;
    if (static_cast<double>(std::llabs(pos - cur)) <= std::max(8.0, 1.5 * estimate_)) return "servo";
  }

  // Level 3: the scroll bar's percentage.
  try {
    const std::int64_t total = std::max<std::int64_t>(1, view.content_end() - 1);
    const long long percent =
        std::clamp<long long>(round_half_even(100.0 * static_cast<double>(pos) / static_cast<double>(total)), 0, 100);
    view.set_percent(percent);
    return "percent";
  } catch (const std::exception& e) {
    logger()->debug("按百分比滚动失败：{}", e.what());
  }
  return "";
}

nlohmann::json ViewTracking::scroll(std::int64_t lines) {
  if (lines == 0) return {{"ok", true}};
  ResolvedWindow target = word_.seams().resolve_window(std::nullopt);
  com_step("滚动", [&] {
    if (lines > 0) {
      target.window["SmallScroll"].invoke({}, {{"Down", HostValue(static_cast<long long>(lines))}});
    } else {
      target.window["SmallScroll"].invoke({}, {{"Up", HostValue(static_cast<long long>(-lines))}});
    }
  });
  return {{"ok", true}};
}

void ViewTracking::abandon_cache() {
  verdict_ = Verdict::undecided;
  estimate_ = INITIAL_CHARS_PER_LINE;
  measured_ = false;
}

}  // namespace mwk::writer
