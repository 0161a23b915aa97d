// Document-level settings the paragraph walk needs before any paragraph is read: page geometry,
// default font size, paragraph styles, the line grid, and automatic numbering with its labels.
#pragma once

#include <libxml/tree.h>

#include <map>
#include <optional>
#include <string>
#include <utility>

namespace mwk::docview {

class Package;

// Page geometry in points; 0 when the section properties are missing or unreadable.
double page_text_width_pt(const Package& package);
double page_text_height_pt(const Package& package);
double page_left_margin_pt(const Package& package);
double page_top_margin_pt(const Package& package);

// The section properties that close the document (the body's own), or nullptr.
const xmlNode* last_section_properties(const Package& package);

struct StyleInfo {
  std::optional<double> sz;
  bool bold = false;
};

// Default size in points (10.5 when the styles say nothing).
double default_font_size(const Package& package);
// Paragraph style id -> size and boldness, only styles that have either.
std::map<std::string, StyleInfo, std::less<>> style_table(const Package& package);
// Line pitch of the first section with a line grid, in points; 0 without one.
double grid_pitch_pt(const Package& package);

struct NumberingLevel {
  std::string format = "decimal";
  std::string text = "%1";
  long long start = 1;
  std::string suffix = "tab";
  // `w:lvlRestart`: restart after a use of a level at index < restart_after; 0 never restarts.
  // Absent: restart after any outer level.
  std::optional<long long> restart_after;
};

// One list instance (`w:num`): its levels with the instance's overrides applied, and the counters
// it shares. Instances of one abstract numbering continue one sequence, as word processors number
// them; an instance that overrides a start value counts on its own.
struct NumberingList {
  std::string counter_group;
  std::map<long long, NumberingLevel> levels;
};

// numId -> list instance.
using NumberingTable = std::map<std::string, NumberingList, std::less<>>;
NumberingTable numbering_table(const Package& package);

// Number formats: decimal, Chinese counting, letters, Roman numerals.
std::string format_number(long long value, std::string_view format);

// The labels of one block list, in document order. A level's counter restarts when an outer
// level of the same list advances (subject to `w:lvlRestart`), as word processors number lists.
class NumberLabeler {
 public:
  explicit NumberLabeler(const NumberingTable& table) : table_(table) {}
  // The label with its suffix, or "" (no label); advances the counter.
  std::string label(const std::string& num_id, long long level);

 private:
  const NumberingTable& table_;
  std::map<std::pair<std::string, long long>, long long> counters_;
};

}  // namespace mwk::docview
