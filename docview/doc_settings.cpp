/*
 * Reads page geometry, the default font size, style sizes, the document grid and list definitions
 * from the package's parts, and turns list counters into number labels. Section properties are
 * found at paragraph level by collect_sections; text width prefers the body's own sectPr, while
 * height and margins use the last section found. Lengths in twips are divided by 20 and sizes in
 * half-points by 2 to give points. numbering_table builds the NumberingTable a NumberLabeler
 * reads; the labeler's counters persist between calls, so label must be called once per numbered
 * paragraph in document order.
 */
#include "docview/doc_settings.h"

#include <algorithm>
#include <vector>

#include "docview/flat_opc.h"
#include "docview/ooxml.h"

namespace mwk::docview {

namespace {

using ooxml::W;

xmlNode* body_of(const Package& package) { return ooxml::child(package.document(), W, "body"); }

// Section properties in document order: those of paragraphs that end a section (also inside
// content controls), then the body's own. Sections never sit deeper, so the walk stays at
// paragraph level instead of visiting every element of a large document.
void collect_sections(const xmlNode* parent, std::vector<const xmlNode*>& out) {
  for (const xmlNode* c = parent->children; c != nullptr; c = c->next) {
    if (!ooxml::is_element(c) || !ooxml::in_ns(c, W)) continue;
    const std::string_view name = ooxml::local_name(c);
    if (name == "p") {
      if (const xmlNode* section = ooxml::child(ooxml::child(c, W, "pPr"), W, "sectPr")) out.push_back(section);
    } else if (name == "sectPr") {
      out.push_back(c);
    } else if (name == "sdt" || name == "sdtContent" || name == "customXml") {
      collect_sections(c, out);
    }
  }
}

std::vector<const xmlNode*> sections_of(const Package& package) {
  std::vector<const xmlNode*> out;
  if (const xmlNode* body = body_of(package)) collect_sections(body, out);
  return out;
}

const xmlNode* last_section(const Package& package) {
  const auto sections = sections_of(package);
  return sections.empty() ? nullptr : sections.back();
}

// (page width or height, the two margins) in twips, or nullopt when anything needed is missing.
std::optional<double> text_extent_twips(const xmlNode* sect_pr, const char* size_attr, const char* margin_a,
                                        const char* margin_b) {
  if (sect_pr == nullptr) return std::nullopt;
  const xmlNode* size = ooxml::child(sect_pr, W, "pgSz");
  const auto extent = ooxml::number(ooxml::attr(size, W, size_attr));
  if (!extent) return std::nullopt;
  // Margins default to 1440 twips each when pgMar is missing, but a pgMar with either side
  // unreadable gives nullopt; e.g. a width of 11906 less 1800 and 1800 gives 8306 twips.
  double a = 1440, b = 1440;
  if (const xmlNode* margins = ooxml::child(sect_pr, W, "pgMar")) {
    const auto ma = ooxml::number(ooxml::attr(margins, W, margin_a));
    const auto mb = ooxml::number(ooxml::attr(margins, W, margin_b));
    if (!ma || !mb) return std::nullopt;
    a = *ma;
    b = *mb;
  }
  return *extent - a - b;
}

// One pgMar side of the last section in points, 0 when missing or unreadable; e.g. 1800 twips
// gives 90 pt.
double margin_pt(const Package& package, const char* side) {
  const xmlNode* sect_pr = last_section(package);
  const auto value = ooxml::number(ooxml::attr(ooxml::child(sect_pr, W, "pgMar"), W, side));
  return value ? *value / 20.0 : 0.0;
}

// Fields missing or unreadable in the lvl keep their NumberingLevel defaults; start and lvlRestart
// are taken only when they parse as integers.
NumberingLevel read_level(const xmlNode* lvl) {
  NumberingLevel level;
  const auto value_of = [&](const char* name) -> std::string {
    return ooxml::w_val(ooxml::child(lvl, W, name)).value_or("");
  };
  if (auto v = value_of("numFmt"); !v.empty()) level.format = v;
  if (auto v = value_of("lvlText"); !v.empty()) level.text = v;
  if (const xmlNode* lvl_text = ooxml::child(lvl, W, "lvlText")) {
    // An explicitly empty level text means "no number", unlike a missing one.
    if (auto v = ooxml::w_val(lvl_text); v && v->empty()) level.text.clear();
  }
  if (auto v = ooxml::integer(value_of("start"))) level.start = *v;
  if (auto v = value_of("suff"); !v.empty()) level.suffix = v;
  if (const xmlNode* restart = ooxml::child(lvl, W, "lvlRestart")) {
    if (auto v = ooxml::integer(ooxml::w_val(restart))) level.restart_after = *v;
  }
  return level;
}

// Greedy over the value table, largest first: 1994 takes m, cm, xc, iv and gives mcmxciv. Zero and
// negatives give an empty string; upper shifts each ASCII letter by 32 to its capital.
std::string roman(long long n, bool upper) {
  if (n <= 0) return "";
  static const std::pair<long long, const char*> table[] = {{1000, "m"}, {900, "cm"}, {500, "d"}, {400, "cd"},
                                                            {100, "c"},  {90, "xc"},  {50, "l"},  {40, "xl"},
                                                            {10, "x"},   {9, "ix"},   {5, "v"},   {4, "iv"},
                                                            {1, "i"}};
  std::string out;
  for (const auto& [value, digits] : table) {
    while (n >= value) {
      out += digits;
      n -= value;
    }
  }
  if (upper) std::transform(out.begin(), out.end(), out.begin(), [](char c) { return static_cast<char>(c - 32); });
  return out;
}

// Counting numerals below 100: 7 gives 七, 15 gives 十五 with no leading 一, 23 gives 二十三, 40 gives
// 四十; zero, negatives and 100 up fall back to decimal digits.
std::string chinese_counting(long long n) {
  static const char* digits[] = {"〇", "一", "二", "三", "四", "五", "六", "七", "八", "九"};
  if (n <= 0 || n >= 100) return std::to_string(n);
  if (n < 10) return digits[n];
  std::string out = n < 20 ? "" : digits[n / 10];
  out += "十";
  if (n % 10 != 0) out += digits[n % 10];
  return out;
}

// Searching resumes after the inserted text, so a replacement that itself contains what is not
// replaced again.
void replace_all(std::string& text, const std::string& what, const std::string& with) {
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

}  // namespace

const xmlNode* last_section_properties(const Package& package) { return last_section(package); }

// The body's own sectPr is preferred, falling back to the last section found. The result is at
// least 72 pt, or 0 when the size is unknown; e.g. 8306 twips gives 415.3 pt.
double page_text_width_pt(const Package& package) {
  const xmlNode* body = body_of(package);
  const xmlNode* sect_pr = ooxml::child(body, W, "sectPr");
  if (sect_pr == nullptr) sect_pr = last_section(package);
  const auto extent = text_extent_twips(sect_pr, "w", "left", "right");
  return extent ? std::max(72.0, *extent / 20.0) : 0.0;
}

// Uses the last section, with the same 72 pt floor and 0 when the height is unknown.
double page_text_height_pt(const Package& package) {
  const auto extent = text_extent_twips(last_section(package), "h", "top", "bottom");
  return extent ? std::max(72.0, *extent / 20.0) : 0.0;
}

double page_left_margin_pt(const Package& package) { return margin_pt(package, "left"); }
double page_top_margin_pt(const Package& package) { return margin_pt(package, "top"); }

// A docDefaults run size wins; otherwise the first paragraph style marked default decides, giving
// 10.5 when it has no size. sz is in half-points, so 21 gives 10.5 pt.
double default_font_size(const Package& package) {
  const xmlNode* styles = package.part("/word/styles.xml");
  if (styles == nullptr) return 10.5;
  const xmlNode* defaults = ooxml::child(ooxml::child(ooxml::child(styles, W, "docDefaults"), W, "rPrDefault"), W, "rPr");
  if (auto sz = ooxml::number(ooxml::w_val(ooxml::child(defaults, W, "sz")))) return *sz / 2.0;
  for (const xmlNode* style = styles->children; style != nullptr; style = style->next) {
    if (!ooxml::is(style, W, "style") || ooxml::w_attr(style, "type") != "paragraph") continue;
    const std::string is_default = ooxml::w_attr(style, "default");
    if (is_default != "1" && is_default != "true") continue;
    auto sz = ooxml::number(ooxml::w_val(ooxml::child(ooxml::child(style, W, "rPr"), W, "sz")));
    return sz ? *sz / 2.0 : 10.5;
  }
  return 10.5;
}

// Only styles with a size or a w:b element are kept; a style with neither, or without a styleId,
// has no entry.
std::map<std::string, StyleInfo, std::less<>> style_table(const Package& package) {
  std::map<std::string, StyleInfo, std::less<>> table;
  const xmlNode* styles = package.part("/word/styles.xml");
  if (styles == nullptr) return table;
  for (const xmlNode* style = styles->children; style != nullptr; style = style->next) {
    if (!ooxml::is(style, W, "style")) continue;
    auto id = ooxml::attr(style, W, "styleId");
    if (!id) continue;
    const xmlNode* rpr = ooxml::child(style, W, "rPr");
    StyleInfo info;
    if (auto sz = ooxml::number(ooxml::w_val(ooxml::child(rpr, W, "sz")))) info.sz = *sz / 2.0;
    info.bold = ooxml::child(rpr, W, "b") != nullptr;
    if (info.sz || info.bold) table[*id] = info;
  }
  return table;
}

// The first section in document order whose grid type is lines, linesAndChars or snapToChars
// decides; its linePitch in twips gives the pitch, e.g. 312 gives 15.6 pt, and an unreadable pitch
// gives 0.
double grid_pitch_pt(const Package& package) {
  const xmlNode* document = package.document();
  if (document == nullptr) return 0;
  for (const xmlNode* section : sections_of(package)) {
    const xmlNode* grid = ooxml::child(section, W, "docGrid");
    const std::string type = ooxml::w_attr(grid, "type");
    if (type != "lines" && type != "linesAndChars" && type != "snapToChars") continue;
    const auto pitch = ooxml::number(ooxml::attr(grid, W, "linePitch"));
    return pitch ? *pitch / 20.0 : 0.0;
  }
  return 0;
}

// Abstract definitions are read first, keyed by abstractNumId; a lvl with no ilvl counts as level
// 0, and one whose ilvl does not parse is skipped.
NumberingTable numbering_table(const Package& package) {
  NumberingTable table;
  const xmlNode* numbering = package.part("/word/numbering.xml");
  if (numbering == nullptr) return table;
  std::map<std::string, std::map<long long, NumberingLevel>> abstracts;
  for (const xmlNode* abstract = numbering->children; abstract != nullptr; abstract = abstract->next) {
    if (!ooxml::is(abstract, W, "abstractNum")) continue;
    auto& levels = abstracts[ooxml::w_attr(abstract, "abstractNumId")];
    for (const xmlNode* lvl = abstract->children; lvl != nullptr; lvl = lvl->next) {
      if (!ooxml::is(lvl, W, "lvl")) continue;
      auto ilvl_text = ooxml::attr(lvl, W, "ilvl");
      const auto ilvl = ilvl_text ? ooxml::integer(*ilvl_text) : std::optional<long long>(0);
      if (!ilvl) continue;
      levels[*ilvl] = read_level(lvl);
    }
  }
  for (const xmlNode* num = numbering->children; num != nullptr; num = num->next) {
    if (!ooxml::is(num, W, "num")) continue;
    const auto abstract_id = ooxml::w_val(ooxml::child(num, W, "abstractNumId"));
    if (!abstract_id) continue;
    const auto abstract = abstracts.find(*abstract_id);
    if (abstract == abstracts.end()) continue;
    // Each w:num gets its own copy of the levels, so its overrides touch only that list.
    auto levels = abstract->second;
    // Lists sharing an abstract definition share counters through this group and so continue one
    // another, unless a startOverride gives the list its own group keyed by numId.
    std::string group = "abstract:" + *abstract_id;
    // A list instance may override a level's start or the whole level.
    for (const xmlNode* over = num->children; over != nullptr; over = over->next) {
      if (!ooxml::is(over, W, "lvlOverride")) continue;
      const auto ilvl = ooxml::integer(ooxml::attr(over, W, "ilvl"));
      if (!ilvl) continue;
      if (const xmlNode* lvl = ooxml::child(over, W, "lvl")) levels[*ilvl] = read_level(lvl);
      if (auto start = ooxml::integer(ooxml::w_val(ooxml::child(over, W, "startOverride")))) {
        levels[*ilvl].start = *start;
        group = "num:" + ooxml::w_attr(num, "numId");
      }
    }
    table[ooxml::w_attr(num, "numId")] = NumberingList{std::move(group), std::move(levels)};
  }
  return table;
}

// Letters cycle through a single character: 1 gives a, 26 z, 27 a again, and 0 gives z. Formats
// not listed here, decimal included, give the plain number.
std::string format_number(long long value, std::string_view format) {
  // LibreOffice writes its Chinese counting lists as taiwaneseCounting*: the same numerals below 100.
  if (format == "chineseCounting" || format == "chineseCountingThousand" || format == "ideographDigital" ||
      format == "taiwaneseCounting" || format == "taiwaneseCountingThousand") {
    return chinese_counting(value);
  }
  if (format == "lowerLetter" || format == "upperLetter") {
    const long long index = ((value - 1) % 26 + 26) % 26;
    return std::string(1, static_cast<char>((format == "lowerLetter" ? 'a' : 'A') + index));
  }
  if (format == "lowerRoman" || format == "upperRoman") return roman(value, format == "upperRoman");
  if (format == "decimalEnclosedCircle" || format == "decimalEnclosedCircleChinese") {
    // ① .. ⑳ (U+2460..U+2473); beyond that the plain number, as word processors do.
    if (value >= 1 && value <= 20) {
      // The code point is written as three UTF-8 bytes, enough for this range: 0x2460 gives E2 91
      // A0.
      const unsigned code = 0x2460 + static_cast<unsigned>(value - 1);
      return {static_cast<char>(0xE0 | (code >> 12)), static_cast<char>(0x80 | ((code >> 6) & 0x3F)),
              static_cast<char>(0x80 | (code & 0x3F))};
    }
  }
  return std::to_string(value);
}

// Returns the label with its suffix, or empty for a missing or 0 numId, an unknown list, or a
// level with neither its own definition nor a level-0 one. A missing level borrows level 0's
// definition but keeps its own counter.
std::string NumberLabeler::label(const std::string& num_id, long long level) {
  if (num_id.empty() || num_id == "0") return "";
  const auto list = table_.find(num_id);
  if (list == table_.end()) return "";
  const auto& levels = list->second.levels;
  const std::string& group = list->second.counter_group;
  auto definition = levels.find(level);
  if (definition == levels.end()) definition = levels.find(0);
  if (definition == levels.end()) return "";

  const auto key = std::make_pair(group, level);
  auto counter = counters_.find(key);
  // A counter first met starts at start minus one and is bumped at once, so the first label shows
  // start.
  if (counter == counters_.end()) counter = counters_.emplace(key, definition->second.start - 1).first;
  ++counter->second;
  // Deeper levels of this list start again, unless their restart rule says otherwise.
  for (auto it = counters_.upper_bound(key); it != counters_.end() && it->first.first == group;) {
    const auto deeper = levels.find(it->first.second);
    const auto& restart = deeper != levels.end() ? deeper->second.restart_after : std::optional<long long>();
    // A deeper counter is dropped when it has no restart rule, or when its rule is nonzero and
    // above the level just counted; a rule of 0 keeps it running. A dropped counter begins again
    // at its start next time.
    const bool restarts = !restart || (*restart != 0 && level < *restart);
    it = restarts ? counters_.erase(it) : std::next(it);
  }

  const NumberingLevel& def = definition->second;
  // Bullets and none still count above, keeping later numbers aligned, but show no text.
  if (def.format == "bullet" || def.format == "none") return "";
  // With level 0 text %1. and level 1 text %1.%2. in lowerLetter, paragraphs at levels 0, 1, 1, 0,
  // 1 give 1., 1.a., 1.b., 2., 2.a., each followed by its suffix.
  std::string text = def.text;
  replace_all(text, "%" + std::to_string(level + 1), format_number(counter->second, def.format));
  // Outer placeholders are filled from those levels' current counters, for at most nine levels.
  for (long long outer = 0; outer < level && outer < 9; ++outer) {
    const std::string placeholder = "%" + std::to_string(outer + 1);
    if (text.find(placeholder) == std::string::npos) continue;
    const auto outer_def = levels.find(outer);
    // An outer level not met yet shows its start value and counts as met from here on, as word
    // processors number a list that begins at a deeper level.
    auto outer_counter = counters_.find(std::make_pair(group, outer));
    if (outer_counter == counters_.end()) {
      outer_counter =
          counters_.emplace(std::make_pair(group, outer), outer_def != levels.end() ? outer_def->second.start : 1).first;
    }
    const long long value = outer_counter->second;
    replace_all(text, placeholder,
                format_number(value, outer_def != levels.end() ? outer_def->second.format : "decimal"));
  }
  // The suffix defaults to a tab; space and nothing are the other two choices.
  if (def.suffix == "space") {
    text += ' ';
  } else if (def.suffix != "nothing") {
    text += '\t';
  }
  return text;
}

}  // namespace mwk::docview
