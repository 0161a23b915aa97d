// Writer insertion: a formula becomes a native, editable equation at a character position of the
// writer document. This build inserts a flat-OPC package straight into the target range as an
// inline equation, builds it up in place and wraps it all in one undo record, so one Ctrl+Z takes
// the whole insertion back. Everything here runs on the office-call worker.
//
// Callers may rely on:
//  - `insert_omml_into` returns the equation counts before and after and the position just after
//    the formula; malformed OMML raises BadInput before the document is touched, and a package
//    the program did not turn into an equation raises BadInput (the undo record is closed anyway).
//  - An equation the program leaves in its linear form after BuildUp (read back when the program
//    can give it) is taken back and raises NotReady "build_up_ignored".
//  - The paragraph mark the program adds with the inserted paragraph is removed again, so the
//    formula stays in the running text.
//  - `insert_omml_into_active_word` replaces the selection, leaves the caret right after the
//    formula and returns "Word/WPS Writer"; an insertion that yields no native equation raises
//    NotReady "not_native".
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "wps_bridge/host_object.h"

namespace mwk::writer {

using wps_bridge::HostValue;
using wps_bridge::HostList;

inline constexpr const char* EQUATION_FONT = "Cambria Math";
inline constexpr const char* UNDO_RECORD_NAME = "插入公式";
inline constexpr std::int64_t EQUATION_SEARCH_SPAN = 4096;
inline constexpr const char* TARGET_LABEL = "Word/WPS Writer";

struct ResolvedWindow {
  HostValue application;
  HostValue window;
  HostValue document;
};

struct Insertion {
  std::int64_t before = 0;
  std::int64_t after = 0;
  std::int64_t end = 0;
};

// A font size the program really has: a number (not a truth value) strictly between 0 and 1000.
std::optional<double> valid_font_size(const HostValue& value);

// After a failed step that followed a deletion of this request: undoes the request's own steps
// until `restored` holds, at most two (the failed insertion may have left one of its own, taken
// back inside its undo record, before the deletion's). Never raises; a failure is logged.
void undo_own_steps(const HostValue& doc, const std::function<bool()>& restored);

class WordBridge {
 public:
  struct Seams {
    std::function<ResolvedWindow(std::optional<std::int64_t> frame)> resolve_window;
    std::function<HostValue(bool launch)> get_word;
    std::function<Insertion(const HostValue& app, const HostValue& doc, std::int64_t pos, const std::string& omml,
                            std::optional<double> size)>
        insert_omml_into;
  };

  WordBridge();
  Seams& seams() { return seams_; }

  Insertion insert_omml_into(const HostValue& app, const HostValue& doc, std::int64_t pos, const std::string& omml,
                             std::optional<double> size) {
    return seams_.insert_omml_into(app, doc, pos, omml, size);
  }
  std::string insert_omml_into_active_word(const std::string& omml);
  // Several formulas at the caret, one per line: a paragraph break typed at the selection before
  // every formula but the first. A failure ends the batch; those inserted before it stay.
  // Returns how many were inserted.
  std::int64_t insert_word(const std::vector<std::string>& ommls);

  // The route of this build: the package straight into the range.
  Insertion insert_inline(const HostValue& app, const HostValue& doc, std::int64_t pos, const std::string& omml,
                                 std::optional<double> size);

  // The writer application the last resolution found (handed over by the window resolution).
  void remember_application(const HostValue& app);
  void abandon_cache();
  std::size_t kept_alive() const;

 private:
  Seams seams_;
  mutable std::mutex state_lock_;
  std::optional<HostValue> application_;
  std::vector<HostValue> keep_alive_;
  // Whether the log already says that equations cannot be read back here.
  std::atomic<bool> unread_form_noted_{false};
};

}  // namespace mwk::writer
