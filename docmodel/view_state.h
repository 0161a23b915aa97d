// Where the computer's view of the document is, as the tablet follows it: a change counter `seq`
// of moves the computer made by itself, the caret triple of the view's top, the position within
// that paragraph (`frac`), who moved it last (`src`) and whether it could be read (`state`).
//
// The tablet's own scrolls are applied without bumping `seq`, and probes within ECHO_WINDOW of an
// applied scroll are counted as its echo, so that the two ends never chase each other. `seq` and
// the last applied tablet frame number only grow: they are the handshake with the tablet and
// survive a reset. All members are safe to call from any thread (one lock, never held while the
// caller talks to the host).
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace mwk::docmodel {

inline constexpr double VIEW_PROBE_INTERVAL = 0.15;
inline constexpr double VIEW_ECHO_WINDOW = 1.2;
inline constexpr double VIEW_FRAC_THRESHOLD = 0.03;

struct Caret {
  std::int64_t para = -1;
  std::int64_t index = 0;
  std::int64_t skip = 0;
  bool operator==(const Caret&) const = default;
  nlohmann::ordered_json to_json() const { return {{"para", para}, {"index", index}, {"skip", skip}}; }
};

// The public view record: {seq, para, index, skip, frac, src, state}.
struct ViewRecord {
  std::int64_t seq = 0;
  Caret at;
  double frac = 0;
  std::string src = "pc";
  std::string state = "off";
  nlohmann::ordered_json to_json() const;
};

// The X-View header text of a view record: "<seq>,<para>,<index>,<skip>,<frac>,<src>,<state>",
// `frac` with exactly three decimals, missing or unusable members taking their defaults.
std::string x_view_header(const nlohmann::ordered_json& view);

// Fraction 0..1 (3 decimals) of `position` within a paragraph [start, end).
double paragraph_fraction(std::int64_t start, std::int64_t end, std::int64_t position);

class ViewState {
 public:
  using Clock = std::function<double()>;
  explicit ViewState(Clock clock);

  ViewRecord record() const;
  // The "off" form: current seq and src, no position.
  ViewRecord off() const;

  // True (and the probe time noted) when VIEW_PROBE_INTERVAL has passed since the last probe.
  bool probe_due();
  // The view could not be read: forget the position so that the next readable probe counts as a
  // move and re-aligns the tablet.
  void mark_off();
  // True when `position` is the one read last time (state becomes ok).
  bool same_position(std::int64_t position);
  // A new top position and its caret (nothing: unreadable, the view goes off).
  void observe(std::int64_t position, std::optional<Caret> caret, double frac);

  // Whether a tablet frame numbered `seq` is newer than the last one applied.
  bool tablet_frame_is_new(std::int64_t seq) const;
  // The tablet's frame was applied: the view is there now, without a seq bump.
  void applied(std::int64_t seq, std::int64_t position, Caret caret, double frac);

  // A new office process: positions and times go, seq and the tablet's frame number stay.
  void reset();

 private:
  Clock clock_;
  mutable std::mutex lock_;
  ViewRecord view_;
  std::optional<std::int64_t> position_;
  std::optional<double> probed_at_;
  std::optional<double> applied_at_;
  std::int64_t tablet_seq_ = 0;
};

}  // namespace mwk::docmodel
