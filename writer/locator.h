// Tapping a place of the writer document and acting on the formula inserted there.
//
// The document acted on is the one in the writer's front window, never silently another. A tap
// drops the anchor bookmark at once (the teacher may keep typing in the seconds before the formula
// arrives) and the formula is inserted at that bookmark. The inserted formula is remembered
// (document key, range, text) so that replacing and taking it back act on that one formula only,
// never on the document's undo stack, which would also undo the teacher's own typing; they find
// it again by its text and length even when the teacher typed before it. Everything runs on the
// office-call worker.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "writer/view_tracking.h"
#include "writer/word_bridge.h"

namespace mwk::writer {

inline constexpr const char* ANCHOR_BOOKMARK = "_MWK_Anchor";
inline constexpr double LAST_TTL = 600.0;

// The writer window the tablet mirrors, as the window mirror sees it (screen pixels).
struct MirroredWindow {
  int left = 0, top = 0, width = 0, height = 0;
  bool minimized = false;
  std::string title;
};
// What the window mirror sees: whether it can look at windows here at all (without an X display
// or compositing the tablet has no picture, and taps are not checked against one), and the writer
// window when it found one.
struct MirrorLookup {
  bool watching = false;
  std::optional<MirroredWindow> window;
};
using MirroredWindowFinder = std::function<MirrorLookup()>;

// First 16 hex digits of the MD5 of the document's full name (or its name when unsaved).
std::string document_key(const HostValue& doc);

class Locator {
 public:
  using WallClock = std::function<double()>;
  Locator(WordBridge& word, ViewTracking& view, WallClock clock = nullptr);

  // The mirror's window, assigned by the entry; without one (or with a mirror that cannot watch
  // windows here) the writer's own front window is used.
  void set_mirrored_window(MirroredWindowFinder finder) { mirrored_ = std::move(finder); }

  ResolvedWindow resolve_window();
  // A tap (nx, ny in 0..1 of the mirrored window) to an anchored insertion point.
  nlohmann::json locate(double nx, double ny);
  nlohmann::json insert_omml_at_anchor(const std::string& omml);
  nlohmann::json replace_last_with(const std::string& omml);
  nlohmann::json undo();
  // Which of these abilities this program offers (never raises).
  nlohmann::json probe();

  void clear_anchor(const HostValue& doc);
  void set_anchor(const HostValue& doc, std::int64_t position);
  void abandon_cache();

 private:
  struct Memory {
    std::string doc;
    std::int64_t start = 0, end = 0;
    std::string text;
    int pad = 0;
    std::optional<double> size;
    double at = 0;
  };
  // The character position under the tap, checked against where the program shows it.
  std::int64_t hit_test(const HostValue& window, double nx, double ny);
  std::pair<std::int64_t, bool> anchor_pos(const ResolvedWindow& target);
  std::optional<double> font_size_at(const HostValue& doc, std::int64_t pos);
  void remember(const HostValue& doc, std::int64_t from, std::int64_t to, int pad, std::optional<double> size);
  std::pair<std::int64_t, std::int64_t> find_remembered(const HostValue& doc, const Memory& memory);
  void delete_formula(const ResolvedWindow& target, std::int64_t start, std::int64_t end);

  WordBridge& word_;
  ViewTracking& view_;
  WallClock clock_;
  MirroredWindowFinder mirrored_;
  std::optional<Memory> memory_;
  // Whether the log already says that tapped positions cannot be checked here.
  bool point_check_noted_ = false;
};

}  // namespace mwk::writer
