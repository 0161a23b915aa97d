/*
 * Tracks the view record shared with the tablet: where the host view is, which side moved it last,
 * and a seq that rises only on host-side moves. Host probes, rate-limited by probe_due, feed
 * observe. Tablet frames pass tablet_frame_is_new and then applied, which opens an echo window so
 * the host view following the tablet is not taken as a host move. All state sits behind one mutex,
 * and the clock is read before taking it.
 */
#include "docmodel/view_state.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace mwk::docmodel {
namespace {

double round3(double value) { return std::round(value * 1000.0) / 1000.0; }

template <class T>
T member_or(const nlohmann::ordered_json& view, const char* name, T fallback) {
  auto it = view.find(name);
  // Missing, null or wrongly typed members give the fallback, so {"seq": "x"} yields seq 0.
  if (it == view.end() || it->is_null()) return fallback;
  if constexpr (std::is_same_v<T, std::string>) {
    return it->is_string() ? it->get<std::string>() : fallback;
  } else {
    return it->is_number() ? it->get<T>() : fallback;
  }
}

// Header text stays plain ASCII without separators.
std::string header_word(const std::string& word, const char* fallback) {
  if (word.empty()) return fallback;
  for (char c : word) {
    // Any character outside letters, digits, '_' and '-' rejects the whole word, so "p,c" becomes
    // "pc" and cannot add a field.
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-')) return fallback;
  }
  return word;
}

}  // namespace

nlohmann::ordered_json ViewRecord::to_json() const {
  return {{"seq", seq}, {"para", at.para}, {"index", at.index}, {"skip", at.skip},
          {"frac", frac},  {"src", src},    {"state", state}};
}

std::string x_view_header(const nlohmann::ordered_json& view) {
  const nlohmann::ordered_json empty = nlohmann::ordered_json::object();
  const auto& v = view.is_object() ? view : empty;
  char frac[32];
  std::snprintf(frac, sizeof frac, "%.3f", member_or<double>(v, "frac", 0.0));
  return std::to_string(member_or<long long>(v, "seq", 0)) + "," + std::to_string(member_or<long long>(v, "para", -1)) +
         "," + std::to_string(member_or<long long>(v, "index", 0)) + "," +
         std::to_string(member_or<long long>(v, "skip", 0)) + "," + frac + "," +
         header_word(member_or<std::string>(v, "src", "pc"), "pc") + "," +
         header_word(member_or<std::string>(v, "state", "off"), "off");
}

double paragraph_fraction(std::int64_t start, std::int64_t end, std::int64_t position) {
  if (start < 0 || end <= start) return 0;
  // The width excludes the paragraph mark and is at least 1: (100, 111, 105) gives 5 / 10 = 0.5.
  // Positions past the end clamp to 1.
  const double width = std::max<double>(1.0, static_cast<double>(end - 1 - start));
  return round3(std::clamp((position - start) / width, 0.0, 1.0));
}

ViewState::ViewState(Clock clock) : clock_(std::move(clock)) {}

ViewRecord ViewState::record() const {
  std::lock_guard lock(lock_);
  return view_;
}

ViewRecord ViewState::off() const {
  std::lock_guard lock(lock_);
  // Keeps only seq and src; every other field takes the ViewRecord defaults.
  ViewRecord out;
  out.seq = view_.seq;
  out.src = view_.src;
  return out;
}

bool ViewState::probe_due() {
  const double now = clock_();
  std::lock_guard lock(lock_);
  // The timer moves only when a probe is granted. The first call always succeeds, and later calls
  // are measured from the last granted probe.
  if (probed_at_ && now - *probed_at_ < VIEW_PROBE_INTERVAL) return false;
  probed_at_ = now;
  return true;
}

void ViewState::mark_off() {
  std::lock_guard lock(lock_);
  position_.reset();
  view_.at = Caret{};
  view_.frac = 0;
  view_.state = "off";
}

bool ViewState::same_position(std::int64_t position) {
  std::lock_guard lock(lock_);
  // True only when observe or applied stored this exact position since the last mark_off or reset;
  // in that case it just refreshes state.
  if (!position_ || *position_ != position) return false;
  view_.state = "ok";
  return true;
}

void ViewState::observe(std::int64_t position, std::optional<Caret> caret, double frac) {
  const double now = clock_();
  std::lock_guard lock(lock_);
  // The position is stored even when no caret could be read.
  position_ = position;
  if (!caret) {
    view_.at = Caret{};
    view_.frac = 0;
    view_.state = "off";
    return;
  }
  // An echo wins over a move: within the window, the host's caret is adopted as the tablet's
  // without bumping seq. Outside the window, a new paragraph or a fraction change beyond the
  // threshold counts as a host move; otherwise the old caret stays. After mark_off, para is reset,
  // so reading any other paragraph counts as a move.
  const bool echo = applied_at_ && now - *applied_at_ < VIEW_ECHO_WINDOW;
  const bool moved = caret->para != view_.at.para || std::abs(frac - view_.frac) > VIEW_FRAC_THRESHOLD;
  if (echo) {
    view_.at = *caret;
    view_.frac = frac;
    view_.src = "tablet";
  } else if (moved) {
    view_.at = *caret;
    view_.frac = frac;
    view_.src = "pc";
    ++view_.seq;
  }
  view_.state = "ok";
}

bool ViewState::tablet_frame_is_new(std::int64_t seq) const {
  std::lock_guard lock(lock_);
  return seq > tablet_seq_;
}

void ViewState::applied(std::int64_t seq, std::int64_t position, Caret caret, double frac) {
  const double now = clock_();
  std::lock_guard lock(lock_);
  // max keeps a late, lower frame from rewinding the counter; view seq is not bumped.
  tablet_seq_ = std::max(tablet_seq_, seq);
  applied_at_ = now;
  position_ = position;
  caret.index = std::max<std::int64_t>(0, caret.index);
  view_.at = caret;
  view_.frac = frac;
  view_.src = "tablet";
  view_.state = "ok";
}

void ViewState::reset() {
  std::lock_guard lock(lock_);
  // Clears position, caret and both timers but keeps seq, src and tablet_seq_. The next probe is
  // therefore due at once, and frames already applied stay old.
  position_.reset();
  view_.at = Caret{};
  view_.frac = 0;
  view_.state = "off";
  probed_at_.reset();
  applied_at_.reset();
}

}  // namespace mwk::docmodel
