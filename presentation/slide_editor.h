// Puts a formula where the teacher tapped on the tablet's slide picture: into a text shape at a
// character position, or as a free formula box at a blank spot; every paste is checked (length
// and content) and withdrawn when the program pasted something else. The last insertion is
// remembered in enough detail that resize and undo act only on that very formula. Also turns
// pages and moves or deletes shapes chosen on the tablet.
//
// Callers may rely on:
//  - Every operation runs on the office-call worker and invalidates the snapshot gate when it
//    ends, successful or not.
//  - A refusal leaves the slide unchanged; the equation package is closed and deleted on every path.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "presentation/photo_placement.h"
#include "presentation/slide_view.h"

namespace mwk::presentation {

inline constexpr double PASTE_WAIT = 3.0;
inline constexpr double PASTE_POLL = 0.05;
inline constexpr double LAST_TTL = 600.0;
inline constexpr double MIN_FONT_SIZE = 8.0;
inline constexpr double MAX_FONT_SIZE = 200.0;
inline constexpr int PHOTO_MAX_EDGE = 2560;
inline constexpr double PHOTO_FIT = 0.8;
inline constexpr std::size_t PHOTO_MAX_BYTES = 15728640;
inline constexpr int PHOTO_JPEG_QUALITY = 88;

// Where a photo of img_w × img_h pixels goes on the slide (points): as large as fits PHOTO_FIT of
// the slide, centred without a tapped point, else its top-left corner at the tap, pulled back so
// that the whole picture stays on the slide.
struct PhotoBox {
  double left, top, width, height;
};
PhotoBox fit_photo(double img_w, double img_h, double slide_w, double slide_h, const nlohmann::json& target);

struct LastInsert {
  std::string kind;  // "text", "blank" or "picture"
  std::string pres;
  std::int64_t slide = 0;
  nlohmann::json shape;
  std::string shape_name;
  std::int64_t index = 0;
  std::int64_t length = 0;
  std::optional<double> size;
  std::string sig;
  double at = 0;
};

class SlideEditor {
 public:
  using WallClock = std::function<double()>;
  using Sleep = std::function<void(double)>;

  SlideEditor(SlideView& view, WallClock clock = {}, Sleep sleep = {});

  nlohmann::json insert(const std::string& omml, const nlohmann::json& target, std::optional<double> size);
  nlohmann::json resize(double size);
  nlohmann::json undo_last();
  nlohmann::json move(const nlohmann::json& ids, double dx, double dy, const nlohmann::json& slide,
                      const nlohmann::json& revision);
  nlohmann::json remove(const nlohmann::json& ids, const nlohmann::json& slide, const nlohmann::json& revision);
  nlohmann::json go_to(std::int64_t delta);
  // Inserts photo bytes as a picture on the shown slide (or the target's); needs no editing window.
  nlohmann::json insert_picture(const std::string& data, const nlohmann::json& target);
  // Several formulas onto the shown slide in one go: each pasted and checked like a blank formula,
  // then laid out clear of each other and of the slide's shapes ("stack"), or in the photo's
  // arrangement ("photo", one box per formula, else "stack"). A paste that fails ends the batch
  // with its failure; the formulas pasted before it stay, unplaced. Returns `slide`, `count`,
  // `shapes` (id, l, t, w, h read back), `crowded` and `size`.
  nlohmann::json insert_ppt(const std::vector<std::string>& ommls, const std::string& layout,
                            const std::vector<PhotoBoxFraction>& boxes, double photo_aspect, std::optional<double> size);

  // The worker's reset callback: forgets the memory and invalidates the gate; no host calls.
  void reset();
  std::optional<LastInsert> last() const;

 private:
  // The formula in the opened equation package.
  struct Formula {
    HostValue shape;
    HostValue range;
    std::string text;
    std::int64_t length = 0;
  };
  nlohmann::json paste_into_text(const slides::BoundSlide& shown, HostValue& window, const HostValue& slide,
                                 std::int64_t slide_index, const Formula& formula, const nlohmann::json& target,
                                 std::optional<double> size);
  // The new shape of a blank paste and what placing it read back (font size, left, top, width,
  // height; null when unreadable).
  struct BlankPaste {
    HostValue shape;
    nlohmann::json placed;
  };
  // `placed_out`, when given, receives the new shape and its placing facts.
  nlohmann::json paste_as_blank(const slides::BoundSlide& shown, HostValue& window, const HostValue& slide,
                                std::int64_t slide_index, const Formula& formula, const nlohmann::json& target,
                                std::optional<double> size, BlankPaste* placed_out = nullptr);
  // Builds and opens the equation package, runs `paste` with its formula and closes and deletes
  // the package on every path.
  nlohmann::json with_package(const BoundPresentation& bound, const std::string& omml,
                              const std::function<nlohmann::json(const Formula&)>& paste);
  // The remembered formula's range (or shape, for a picture), checked item by item.
  struct Checked {
    LastInsert memory;
    HostValue shape;
    std::optional<HostValue> range;
  };
  Checked check_memory();
  void remember(LastInsert memory);
  void forget();

  SlideView& view_;
  WallClock clock_;
  Sleep sleep_;
  mutable std::mutex memory_lock_;
  std::optional<LastInsert> last_;
};

}  // namespace mwk::presentation
