/*
 * Decides which top-level windows are the writer's document windows and in what order.
 * is_writer_program matches the window's class words or program name, and shows_non_writer rejects
 * titles of the suite's presentation or sheet tabs. title_has_document puts windows naming a
 * document file first. rank_writer_windows applies these filters in turn and keeps stacking order
 * within each group.
 */
#include "mirror/writer_windows.h"

#include <algorithm>

#include "foundation/text.h"
#include "office/host_identity.h"

namespace mwk::mirror {
namespace {

bool contains_any(const std::string& text, const std::vector<std::string>& needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [&](const std::string& n) { return text.find(n) != std::string::npos; });
}

// Splits on single spaces and drops empty pieces, so "wps  wps" gives two words and "" gives none.
std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    auto end = text.find(' ', at);
    if (end == std::string::npos) end = text.size();
    if (end > at) out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

}  // namespace

const std::vector<std::string>& writer_window_classes() {
  // WPS for Linux: the writer's own windows and the integrated program's tabbed frame.
  static const std::vector<std::string> classes = {"wps", "wpsoffice"};
  return classes;
}

bool is_writer_program(const TopWindow& window) {
  // Compares whole words, so only an exact instance or class name counts, not a name that merely
  // contains one.
  for (const auto& name : words_of(window.window_class)) {
    const auto& classes = writer_window_classes();
    if (std::find(classes.begin(), classes.end(), name) != classes.end()) return true;
  }
  // Without a program name, the class words alone decide.
  if (window.process.empty()) return false;
  auto programs = office::merged(&office::OfficeHost::writer_processes);
  return std::find(programs.begin(), programs.end(), window.process) != programs.end();
}

bool shows_non_writer(const std::string& title) {
  static const std::vector<std::string> sheet_marks = {".xlsx", ".xlsm", ".xls", ".et", ".ett", ".csv",
                                                       "wps 表格", "wps表格", "wps spreadsheets"};
  std::string lower = to_lower(title);
  // A writer extension anywhere in the title wins over every other mark, so a title with both a
  // writer and a presentation extension stays a writer window.
  if (contains_any(lower, office::writer_extensions())) return false;
  return contains_any(lower, office::presentation_extensions()) ||
         contains_any(lower, office::merged(&office::OfficeHost::presentation_title_words)) ||
         contains_any(lower, sheet_marks);
}

bool title_has_document(const std::string& title) {
  static const std::vector<std::string> marks = {".doc", ".docx", ".wps", ".rtf", ".txt"};
  return contains_any(to_lower(title), marks);
}

std::vector<WindowId> rank_writer_windows(const std::vector<TopWindow>& windows,
                                          const std::function<bool(WindowId)>& unreachable) {
  struct Ranked {
    bool has_document;
    std::size_t index;
    WindowId id;
  };
  std::vector<Ranked> ranked;
  for (std::size_t i = 0; i < windows.size(); ++i) {
    const auto& w = windows[i];
    const std::string& title = w.state.title;
    if (!w.visible || title.empty() || w.tool) continue;
    if (unreachable && unreachable(w.id)) continue;
    // The title is lower-cased before the search, matching the lower-case SCRATCH_MARK in any
    // case.
    if (to_lower(title).find(SCRATCH_MARK) != std::string::npos) continue;
    if (!is_writer_program(w) || shows_non_writer(title)) continue;
    long long area = static_cast<long long>(w.state.width) * w.state.height;
    // The area is computed in long long so that width times height cannot overflow int. Only
    // titles without a brand word must reach MIN_UNBRANDED_AREA; e.g. 150 x 100 = 15000 is
    // dropped.
    if (!office::title_has_brand(title) && area < MIN_UNBRANDED_AREA) continue;
    ranked.push_back({title_has_document(title), i, w.id});
  }
  // Windows with a document come first; within each group a lower index, nearer the front, comes
  // first.
  std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
    if (a.has_document != b.has_document) return a.has_document;
    return a.index < b.index;
  });
  std::vector<WindowId> out;
  for (const auto& r : ranked) out.push_back(r.id);
  return out;
}

}  // namespace mwk::mirror
