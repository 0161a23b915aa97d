// The slide the teacher sees, as the tablet gets it: the current slide exported as a PNG with a
// revision that changes whenever anything visible changes, the last picture and state kept for
// the polling routes, a tapped point resolved to a shape, a line and a character, and the list
// of the slide's shapes.
//
// Callers may rely on:
//  - `snapshot`, `locate` and `shapes` make host calls and run on the office-call worker;
//    `image` and `cached_state` never do and are safe from any thread.
//  - An unchanged slide (same presentation, slide, slide count and shape count) is exported at
//    most once per EXPORT_MIN_INTERVAL; `invalidate_gate` makes the next snapshot export at once.
//  - The stored picture and state are replaced only by a newer export, never cleared.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "foundation/errors.h"
#include "presentation/ppt_bridge.h"

namespace mwk::presentation {

inline constexpr double EXPORT_MIN_INTERVAL = 1.0;
// Reports of the add-in count this long; it sends one at least every 0.4 s while it runs.
inline constexpr double REPORT_VALID = 1.0;
// Polls arriving this soon after a snapshot share its answer: many tablets polling at once cost
// the office thread one check per window, and one long poll (which looks again every 0.15 s)
// still sees every change at its next look.
inline constexpr double SHARED_SNAPSHOT_WINDOW = 0.1;

// The shared steps of the slide operations.
namespace slides {

// The presentation the teacher sees; falls back to the active one. NotReady "no_pres" without one.
BoundPresentation bind(PptBridge& ppt);
// The editing window, or NotReady "no_window".
HostValue require_window(const BoundPresentation& bound);
// The slide being shown: the running show's, else the editing window's, else slide 1.
HostValue current_slide(const BoundPresentation& bound);
std::optional<HostValue> slide_by_index(const HostValue& presentation, std::int64_t index);
// A shape's key is its Id, or its Name when the Id cannot be read.
nlohmann::json shape_key(const HostValue& shape);
std::optional<HostValue> shape_by_key(const HostValue& slide, const nlohmann::json& key);
bool has_text(const HostValue& shape);
std::optional<std::string> text_of(const HostValue& range);
// First 16 hex digits of the MD5 of the full name (the name when that cannot be read).
std::string presentation_key(const HostValue& presentation);
// The same from the names read already (`full_name` null or empty for an unsaved presentation).
std::string presentation_key_of(const nlohmann::json& full_name, const std::string& name);
// The text without spaces, tabs, CR, LF and vertical tabs.
std::string normalised_text(const std::string& text);

NotReady no_presentation();

// The bound presentation with the slide being shown, read in one exchange; NotReady "no_pres"
// without a presentation.
struct BoundSlide {
  BoundPresentation bound;
  HostValue slide;
  std::int64_t index = 0;
  bool show = false;
  std::string pres_key;
};
BoundSlide bind_slide(PptBridge& ppt);

// A batch function's reply whose members {"$h": n} are objects handed back (see `keep` in the add-in).
struct FunctionResult {
  nlohmann::json facts;
  std::map<std::string, HostValue> objects;
};
FunctionResult call_with_objects(const HostValue& object, const std::string& name, wps_bridge::HostList args = {});

// Runs the add-in's batch function `name` on the application; null means no presentation is open.
nlohmann::json app_function(PptBridge& ppt, const std::string& name, wps_bridge::HostList args = {});

}  // namespace slides

class SlideView {
 public:
  using WallClock = std::function<double()>;

  SlideView(PptBridge& ppt, std::function<std::filesystem::path()> temp_folder, int export_width,
            WallClock clock = {});

  nlohmann::json snapshot();
  // The last snapshot's reply when it is younger than SHARED_SNAPSHOT_WINDOW and nothing changed
  // the slide through us since; no host calls, any thread.
  std::optional<nlohmann::json> recent_snapshot() const;
  // The shown slide's state as the add-in reports it by itself (`slideState` facts, null without
  // a presentation). While reports keep arriving, an unchanged slide's snapshot within the export
  // interval is answered from them without a host call.
  void note_report(const nlohmann::json& facts);
  // Waits up to `seconds` for a report that the shown slide changed; true when one came. Holds no
  // lock while waiting.
  bool wait_for_reported_change(double seconds);
  std::shared_ptr<const std::string> image() const;
  std::optional<nlohmann::json> cached_state() const;
  nlohmann::json locate(double nx, double ny);
  nlohmann::json shapes();

  void invalidate_gate();
  // Makes a running slide show repaint slide `slide_index` after it changed; a note for the
  // teacher when it could not, else "". Never fails.
  std::string refresh_show(const HostValue& application, std::int64_t slide_index);
  std::optional<std::string> revision() const;
  PptBridge& ppt() { return ppt_; }
  std::filesystem::path temp_folder() const { return temp_folder_(); }

 private:
  nlohmann::json state_reply() const;

  PptBridge& ppt_;
  std::function<std::filesystem::path()> temp_folder_;
  int export_width_;
  WallClock clock_;

  // Snapshots run one at a time on the office-call worker; this guards the stored state below
  // for the request threads and is held only to read or replace it, never across a host call.
  mutable std::mutex state_lock_;
  std::optional<std::string> revision_;
  std::shared_ptr<const std::string> png_ = std::make_shared<const std::string>();
  std::int64_t slide_ = 0;
  std::int64_t count_ = 0;
  double width_ = 960.0;
  double height_ = 540.0;
  std::string name_;
  double changed_at_ = 0;
  std::optional<std::string> gate_key_;
  double exported_at_ = 0;
  std::optional<nlohmann::json> recent_;
  double recent_at_ = 0;
  // The last report: its gate key (none without a presentation), index and size.
  struct Report {
    std::optional<std::string> gate;
    std::int64_t index = 0;
    double w = 0, h = 0;
    double at = 0;
  };
  std::optional<Report> report_;
  std::uint64_t changes_reported_ = 0;
  std::condition_variable change_reported_;
};

// The locate preview: the line with "|" at the insertion point (0-based in the line), trimmed, cut
// to 40 characters.
std::string locate_preview(const std::string& line_text, std::size_t caret);

}  // namespace mwk::presentation
