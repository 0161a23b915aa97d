// Reading which character sits at the top of the computer's view of the document, and scrolling
// the view so that a position comes to its top, without ever moving the teacher's cursor or
// selection (the tablet scrolls continuously; a moved cursor would make the teacher's next
// keystrokes land elsewhere without any error).
//
// Scrolling tries three levels, best first: ScrollIntoView (judged once per office process: a call
// that answers but leaves the view where it was counts as unusable), a servo of SmallScroll lines
// whose size in characters is measured at run time, and the coarse percentage of the scroll bar.
// Nothing is assumed about the units of the program's scroll call. Everything runs on the
// office-call worker; the state is reset with the worker.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "wps_bridge/host_object.h"
#include "writer/word_bridge.h"

namespace mwk::writer {

// Probe points as fractions (x, y) of the view, tried in order.
inline const std::vector<std::pair<double, double>> TOP_PROBE_LADDER = {
    {0.25, 0.02}, {0.55, 0.05}, {0.25, 0.11}, {0.55, 0.19}, {0.25, 0.3}};
inline constexpr int SERVO_ROUNDS = 3;
inline constexpr int SCROLL_STEP_LIMIT = 400;
inline constexpr double TOP_PROBE_TIMEOUT = 3.0;
inline constexpr double INITIAL_CHARS_PER_LINE = 30.0;

// The view calls the scroll levels make, for one window and document (tests give their own).
class ScrollableView {
 public:
  virtual ~ScrollableView() = default;
  virtual std::optional<std::int64_t> top() = 0;
  // Throws when the program has no usable ScrollIntoView.
  virtual void scroll_into_view(std::int64_t pos) = 0;
  // Whole lines, positive down; false when the call failed.
  virtual bool small_scroll(std::int64_t lines) = 0;
  virtual std::int64_t content_end() = 0;
  virtual void set_percent(long long percent) = 0;
};

class ViewTracking {
 public:
  enum class Verdict { undecided, usable, not_usable };

  explicit ViewTracking(WordBridge& word);

  // A position on the top line of the window's view, or nothing; never raises.
  std::optional<std::int64_t> view_top_pos(const HostValue& window);
  // "scroll_into_view", "servo", "percent", or "" when no level could.
  std::string scroll_to_pos(const HostValue& window, const HostValue& doc, std::int64_t pos);
  std::string scroll_to_pos(ScrollableView& view, std::int64_t pos);
  // Whole lines (positive down); step "滚动". Returns {ok: true}.
  nlohmann::json scroll(std::int64_t lines);
  void abandon_cache();

  // The top-position reader the servo uses (tests replace it).
  std::function<std::optional<std::int64_t>(const HostValue& window)> top_reader;

  Verdict verdict() const { return verdict_; }
  double chars_per_line() const { return estimate_; }

 private:
  WordBridge& word_;
  Verdict verdict_ = Verdict::undecided;
  double estimate_ = INITIAL_CHARS_PER_LINE;
  bool measured_ = false;
};

// Rounding to the nearest whole number with halves to even, as the scroll levels do.
long long round_half_even(double value);

}  // namespace mwk::writer
