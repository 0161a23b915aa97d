#include "convert/mathml_to_latex.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <utility>

#include "convert/latex_parser.h"
#include "convert/latex_symbols.h"
#include "convert/omml_utf8.h"
#include "convert/omml_xml.h"
#include "foundation/errors.h"

namespace mwk {

namespace {

struct SymbolEntry {
  char32_t character;
  const char* command;
};

// Characters written as commands (each followed by one space).
constexpr SymbolEntry SYMBOLS[] = {
    {0x03B1, "\\alpha"},   {0x03B2, "\\beta"},    {0x03B3, "\\gamma"},      {0x03B4, "\\delta"},
    {0x03B5, "\\varepsilon"}, {0x03B6, "\\zeta"}, {0x03B7, "\\eta"},        {0x03B8, "\\theta"},
    {0x03B9, "\\iota"},    {0x03BA, "\\kappa"},   {0x03BB, "\\lambda"},     {0x03BC, "\\mu"},
    {0x03BD, "\\nu"},      {0x03BE, "\\xi"},      {0x03C0, "\\pi"},         {0x03C1, "\\rho"},
    {0x03C3, "\\sigma"},   {0x03C4, "\\tau"},     {0x03C5, "\\upsilon"},    {0x03C6, "\\varphi"},
    {0x03C7, "\\chi"},     {0x03C8, "\\psi"},     {0x03C9, "\\omega"},
    {0x0393, "\\Gamma"},   {0x0394, "\\Delta"},   {0x0398, "\\Theta"},      {0x039B, "\\Lambda"},
    {0x039E, "\\Xi"},      {0x03A0, "\\Pi"},      {0x03A3, "\\Sigma"},      {0x03A6, "\\Phi"},
    {0x03A8, "\\Psi"},     {0x03A9, "\\Omega"},
    {0x00D7, "\\times"},   {0x00F7, "\\div"},     {0x00B1, "\\pm"},         {0x2213, "\\mp"},
    {0x22C5, "\\cdot"},
    {0x2260, "\\neq"},     {0x2264, "\\leq"},     {0x2265, "\\geq"},        {0x2248, "\\approx"},
    {0x2261, "\\equiv"},   {0x221D, "\\propto"},  {0x221E, "\\infty"},      {0x2220, "\\angle"},
    {0x00B0, "\\degree"},
    {0x2192, "\\rightarrow"}, {0x2190, "\\leftarrow"}, {0x2194, "\\leftrightarrow"},
    {0x21D2, "\\Rightarrow"}, {0x21D4, "\\Leftrightarrow"},
    {0x2211, "\\sum"},     {0x220F, "\\prod"},    {0x222B, "\\int"},        {0x222C, "\\iint"},
    {0x222E, "\\oint"},    {0x221A, "\\sqrt"},    {0x2202, "\\partial"},    {0x2207, "\\nabla"},
    {0x2208, "\\in"},      {0x2209, "\\notin"},   {0x2282, "\\subset"},     {0x2286, "\\subseteq"},
    {0x222A, "\\cup"},     {0x2229, "\\cap"},     {0x2205, "\\emptyset"},
    {0x2200, "\\forall"},  {0x2203, "\\exists"},  {0x00AC, "\\neg"},        {0x2227, "\\wedge"},
    {0x2228, "\\vee"},
    {0x2016, "\\|"},       {0x2026, "\\dots"},    {0x22EF, "\\cdots"},      {0x22EE, "\\vdots"},
    {0x22F1, "\\ddots"},
};
static_assert(std::size(SYMBOLS) == 77);

// Over-marks written as accent commands (U+203E is the overline pandoc writes for \\bar).
constexpr SymbolEntry ACCENTS[] = {
    {0x20D7, "\\vec"},  {0x0302, "\\hat"},   {0x0303, "\\tilde"}, {0x0304, "\\bar"},
    {0x0305, "\\bar"},  {0x0307, "\\dot"},   {0x0308, "\\ddot"},  {0x030C, "\\check"},
    {0x0306, "\\breve"}, {0x0301, "\\acute"}, {0x0300, "\\grave"}, {0x2192, "\\vec"},
    {U'^', "\\hat"},    {U'~', "\\tilde"},   {0x00AF, "\\bar"},   {0x02D9, "\\dot"},
    {0x00A8, "\\ddot"},  {0x203E, "\\bar"},
    {0x02C7, "\\check"},  {0x00B4, "\\acute"}, {U'`', "\\grave"},   {0x02D8, "\\breve"},
    {0x02DA, "\\mathring"}, {0x030A, "\\mathring"}, {0x20DB, "\\dddot"},
    {0x2190, "\\overleftarrow"}, {0x20D6, "\\overleftarrow"}, {0x2194, "\\overleftrightarrow"},
    {0x21C0, "\\overrightharpoon"},
};

// Characters that must be escaped in LaTeX (backslash, ^ and ~ are deliberately left alone).
const char* escape_for(char32_t c) {
  switch (c) {
    case U'&': return "\\&";
    case U'%': return "\\%";
    case U'$': return "\\$";
    case U'#': return "\\#";
    case U'_': return "\\_";
    case U'{': return "\\{";
    case U'}': return "\\}";
    default: return nullptr;
  }
}

const char* symbol_for(char32_t c) {
  for (const SymbolEntry& e : SYMBOLS) {
    if (e.character == c) return e.command;
  }
  return nullptr;
}

const char* accent_for(std::string_view mark) {
  const std::u32string cps = omml_utf8::decode(mark);
  if (cps.size() != 1) return nullptr;
  for (const SymbolEntry& e : ACCENTS) {
    if (e.character == cps[0]) return e.command;
  }
  return nullptr;
}

// Symbols such as ∞ or ∂ that are upright anyway: their command is written, not \\mathrm{∞}.
bool is_upright_by_nature(std::string_view text) {
  if (text.empty()) return false;
  std::size_t i = 0;
  while (i < text.size()) {
    const char32_t c = omml_utf8::next(text, i);
    if (symbol_for(c) == nullptr || (c >= 0x0391 && c <= 0x03C9)) return false;
  }
  return true;
}

// Invisible operators (function application, invisible times/separator/plus) draw nothing.
bool is_invisible_operator(char32_t c) { return c >= 0x2061 && c <= 0x2064; }

std::string symbol_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    const char32_t c = omml_utf8::next(text, i);
    if (const char* escape = escape_for(c)) {
      out += escape;
    } else if (c == U'\\') {
      out += "\\backslash ";
    } else if (c < 0x80) {  // ASCII has no other symbol commands
      out.push_back(static_cast<char>(c));
    } else if (c == 0x2212) {  // the reader turns `-` into a minus sign again
      out.push_back('-');
    } else if (const char* command = symbol_for(c)) {
      out += command;
      out += ' ';
    } else if (const latex::Symbol* symbol = latex::find_symbol_by_text(text.substr(start, i - start))) {
      // Every other character the reader has a command for is written as that command.
      out += '\\';
      out += symbol->name;
      out += ' ';
    } else if (!is_invisible_operator(c)) {
      out.append(text.substr(start, i - start));
    }
  }
  return out;
}

// Text for \text{..}: escaped, a backslash as \textbackslash, no-break spaces as `~` so that
// the tidying of spaces leaves them.
std::string escaped_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    if (const char* escape = escape_for(static_cast<unsigned char>(ch))) {
      out += escape;
    } else if (ch == '\\') {
      out += "\\textbackslash{}";
    } else if (text.substr(i, 2) == "\xC2\xA0") {
      out += '~';
      ++i;
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

// The spaces the forward converter writes for \quad, \; ... and their commands, longest first.
constexpr std::pair<std::string_view, std::string_view> SPACES[] = {
    {"\u2003\u2003", "\\qquad "}, {"\u2003", "\\quad "},  {"\u2002", "\\enspace "},
    {"\u2004", "\\;"},          {"\u2005", "\\:"},       {"\u2009", "\\,"},
    {"\u00A0", "~"},            {" ", "\\ "},
};

// A text of spaces only as space commands; empty when it holds anything else.
std::string space_commands(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    bool matched = false;
    for (const auto& [characters, command] : SPACES) {
      if (text.substr(i).starts_with(characters)) {
        out += command;
        i += characters.size();
        matched = true;
        break;
      }
    }
    if (!matched) return {};
  }
  return out;
}

// The font command for a `mathvariant` other than normal (upright) and italic, or nullptr.
const char* variant_command(const std::string* variant) {
  if (variant == nullptr) return nullptr;
  static constexpr std::pair<std::string_view, const char*> commands[] = {
      {"double-struck", "\\mathbb"}, {"bold", "\\mathbf"},          {"script", "\\mathcal"},
      {"fraktur", "\\mathfrak"},     {"sans-serif", "\\mathsf"},    {"monospace", "\\mathtt"},
      {"bold-italic", "\\boldsymbol"},
  };
  for (const auto& [name, command] : commands) {
    if (*variant == name) return command;
  }
  return nullptr;
}

// Arrows the reader stretches under and over text (\xrightarrow), by character.
const char* extensible_arrow(std::string_view text) {
  static constexpr std::pair<std::string_view, const char*> arrows[] = {
      {"\u2192", "\\xrightarrow"},     {"\u2190", "\\xleftarrow"},  {"\u21D2", "\\xRightarrow"},
      {"\u21D0", "\\xLeftarrow"},      {"\u2194", "\\xleftrightarrow"},
      {"\u21D4", "\\xLeftrightarrow"}, {"\u21CC", "\\xrightleftharpoons"},
      {"\u21A6", "\\xmapsto"},
  };
  for (const auto& [arrow, command] : arrows) {
    if (text == arrow) return command;
  }
  return nullptr;
}

bool ends_with_control_word(std::string_view latex) {
  std::size_t i = latex.size();
  while (i > 0 && ((latex[i - 1] >= 'a' && latex[i - 1] <= 'z') || (latex[i - 1] >= 'A' && latex[i - 1] <= 'Z'))) --i;
  if (i == latex.size() || i == 0 || latex[i - 1] != '\\') return false;
  std::size_t backslashes = 0;
  while (i > backslashes && latex[i - backslashes - 1] == '\\') ++backslashes;
  return backslashes % 2 == 1;
}

// Length of the Unicode whitespace character that ends at `end` (0 when none).
std::size_t space_before(std::string_view s, std::size_t end) {
  if (end == 0) return 0;
  const auto b = [&](std::size_t back) { return static_cast<unsigned char>(s[end - back]); };
  const unsigned char last = b(1);
  if (last < 0x80) return ((last >= 0x09 && last <= 0x0D) || (last >= 0x1C && last <= 0x20)) ? 1 : 0;
  if (end >= 2 && b(2) == 0xC2 && (last == 0x85 || last == 0xA0)) return 2;
  if (end >= 3) {
    const unsigned char first = b(3), middle = b(2);
    if (first == 0xE1 && middle == 0x9A && last == 0x80) return 3;
    if (first == 0xE2 && middle == 0x80 && ((last >= 0x80 && last <= 0x8A) || last == 0xA8 || last == 0xA9 || last == 0xAF)) return 3;
    if (first == 0xE2 && middle == 0x81 && last == 0x9F) return 3;
    if (first == 0xE3 && middle == 0x80 && last == 0x80) return 3;
  }
  return 0;
}

// Length of the Unicode whitespace character that starts at `at` (0 when none).
std::size_t space_at(std::string_view s, std::size_t at) {
  for (std::size_t length = 1; length <= 3 && at + length <= s.size(); ++length) {
    if (space_before(s, at + length) == length) return length;
  }
  return 0;
}

void trim_from(std::string& out, std::size_t start);

// Whitespace the writer itself puts into LaTeX (ASCII): Unicode spaces in written LaTeX come from
// the formula's own text and are kept, or the reader would lose them.
std::size_t written_space_at(std::string_view s, std::size_t at) {
  if (at >= s.size()) return 0;
  const unsigned char c = static_cast<unsigned char>(s[at]);
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) ? 1 : 0;
}

std::size_t written_space_before(std::string_view s, std::size_t end) {
  return end == 0 ? 0 : written_space_at(s, end - 1);
}

std::string_view trim_view(std::string_view text) {
  std::size_t first = 0;
  while (first < text.size()) {
    const std::size_t n = space_at(text, first);
    if (n == 0) break;
    first += n;
  }
  std::size_t end = text.size();
  while (end > first) {
    const std::size_t n = space_before(text, end);
    if (n == 0) break;
    end -= n;
  }
  return text.substr(first, end - first);
}

std::string trim(std::string_view text) { return std::string(trim_view(text)); }

std::size_t code_points(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char ch) {
    return (static_cast<unsigned char>(ch) & 0xC0) != 0x80;
  }));
}

// An operator's symbol text, trimmed; a trailing command keeps its space so that it cannot run
// into a following letter (`\\times b`, never `\\timesb`).
std::string operator_text(std::string_view text) {
  std::string out = symbol_text(text);
  trim_from(out, 0);  // an operator that is a wide space (U+2003) is kept
  if (ends_with_control_word(out)) out += ' ';
  return out;
}


bool is_control_word(std::string_view text) {
  if (text.size() < 2 || text[0] != '\\') return false;
  return std::all_of(text.begin() + 1, text.end(), [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
  });
}


// Multi-letter upright names that LaTeX typesets as operators.
constexpr std::string_view FUNCTION_NAMES[] = {
    "arccos", "arcsin", "arctan", "arg", "cos", "cosh", "cot", "coth", "csc", "deg", "det", "dim",
    "exp",    "gcd",    "hom",    "inf", "ker", "lg",   "lim", "liminf", "limsup", "ln", "log",
    "max",    "min",    "Pr",     "sec", "sin", "sinh", "sup", "tan", "tanh",
};

bool is_function_name(std::string_view word) {
  return std::find(std::begin(FUNCTION_NAMES), std::end(FUNCTION_NAMES), word) != std::end(FUNCTION_NAMES);
}

// Bases below which limits are written as a subscript.
bool takes_limits(std::string_view base) {
  static constexpr std::string_view names[] = {
      "\\sum", "\\prod", "\\lim", "\\int", "\\max", "\\min", "\\sup", "\\inf",
      "\\liminf", "\\limsup", "\\det", "\\gcd", "\\Pr"};
  return std::find(std::begin(names), std::end(names), base) != std::end(names);
}

// Around an operator name that takes no argument (`log` beside `z`, not log of z), written
// while the row is converted; resolved once the whole LaTeX is known (resolve_unapplied_names).
// Bytes that UTF-8 text never holds.
constexpr char UNAPPLIED_OPEN = '\xFE';
constexpr char UNAPPLIED_CLOSE = '\xFF';

// Whether written LaTeX is an operator name with nothing but scripts after it (\log^{2},
// \lim_{x}, \sin'), which the reader would apply to what follows.
bool is_operator_name_head(std::string_view latex) {
  std::size_t i = 0;
  const auto skip_spaces = [&] {
    while (i < latex.size() && (latex[i] == ' ' || latex[i] == UNAPPLIED_OPEN || latex[i] == UNAPPLIED_CLOSE)) ++i;
  };
  skip_spaces();
  if (i >= latex.size() || latex[i] != '\\') return false;
  std::size_t end = ++i;
  while (end < latex.size() && ((latex[end] >= 'a' && latex[end] <= 'z') || (latex[end] >= 'A' && latex[end] <= 'Z'))) ++end;
  if (!is_function_name(latex.substr(i, end - i))) return false;
  i = end;
  for (;;) {
    skip_spaces();
    if (i >= latex.size()) return true;
    if (latex[i] == '\'') {
      ++i;
      continue;
    }
    if (latex.substr(i).starts_with("\\nolimits")) {
      i += 9;
      continue;
    }
    if (latex[i] != '_' && latex[i] != '^') return false;
    ++i;
    skip_spaces();
    if (i >= latex.size() || latex[i] != '{') return false;
    int depth = 0;
    for (; i < latex.size(); ++i) {
      if (latex[i] == '\\') {
        ++i;
      } else if (latex[i] == '{') {
        ++depth;
      } else if (latex[i] == '}' && --depth == 0) {
        break;
      }
    }
    if (i >= latex.size()) return false;
    ++i;
  }
}

std::string without_marks(std::string latex) {
  std::erase_if(latex, [](char c) { return c == UNAPPLIED_OPEN || c == UNAPPLIED_CLOSE; });
  return latex;
}

// An applied name: the marks around the name that ends out[start..] go.
void unmark_applied_name(std::string& out, std::size_t start) {
  std::size_t close = out.size();
  while (close > start && (out[close - 1] == ' ' || out[close - 1] == UNAPPLIED_OPEN)) --close;
  if (close == start || out[close - 1] != UNAPPLIED_CLOSE) return;
  --close;
  std::size_t open = close;
  for (int nested = 0; open-- > start;) {
    if (out[open] == UNAPPLIED_CLOSE) ++nested;
    if (out[open] == UNAPPLIED_OPEN && nested-- == 0) break;
  }
  if (open == static_cast<std::size_t>(-1) || open < start) return;
  out.erase(close, 1);
  out.erase(open, 1);
}

// Braces each marked name that the reader would otherwise apply to what follows it ({\log}z);
// drops the marks of the others.
std::string resolve_unapplied_names(std::string latex) {
  if (latex.find(UNAPPLIED_CLOSE) == std::string::npos) return latex;
  for (std::size_t close = latex.find(UNAPPLIED_CLOSE); close != std::string::npos;
       close = latex.find(UNAPPLIED_CLOSE, close + 1)) {
    std::string after;  // enough of what follows for its first token
    for (std::size_t i = close + 1; i < latex.size() && after.size() < 64; ++i) {
      if (latex[i] != UNAPPLIED_OPEN && latex[i] != UNAPPLIED_CLOSE) after += latex[i];
    }
    while (!after.empty() && (static_cast<unsigned char>(after.back()) & 0xC0) == 0x80) after.pop_back();
    if (!after.empty() && (static_cast<unsigned char>(after.back()) & 0x80) != 0) after.pop_back();
    const bool taken = latex::starts_function_argument(after);
    // Its opening mark: the nearest unmatched one before it. A closing mark without one (the
    // bytes came with the document's own text) is left to be erased.
    std::size_t open = close;
    bool matched = false;
    for (int nested = 0; !matched && open-- > 0;) {
      if (latex[open] == UNAPPLIED_CLOSE) ++nested;
      if (latex[open] == UNAPPLIED_OPEN && nested-- == 0) matched = true;
    }
    if (!matched) continue;
    latex[open] = taken ? '{' : UNAPPLIED_OPEN;
    latex[close] = taken ? '}' : UNAPPLIED_CLOSE;
  }
  std::erase_if(latex, [](char c) { return c == UNAPPLIED_OPEN || c == UNAPPLIED_CLOSE; });
  return latex;
}

bool is_ascii_letter(std::string_view text) {
  return text.size() == 1 && ((text[0] >= 'a' && text[0] <= 'z') || (text[0] >= 'A' && text[0] <= 'Z'));
}

// A single upright blank (ordinary or no-break) between letters of a name.
bool is_upright_space(const MathmlNode& node) {
  const std::string* variant = node.attribute("mathvariant");
  return node.name == "mi" && variant != nullptr && *variant == "normal" && (node.text == " " || node.text == "\xC2\xA0");
}

bool is_upright_letter(const MathmlNode& node) {
  const std::string* variant = node.attribute("mathvariant");
  if (node.name != "mi" || variant == nullptr || *variant != "normal") return false;
  if (is_ascii_letter(node.text)) return true;
  // A CJK character: 点燃 is one \mathrm{..}, not one per character.
  std::size_t i = 0;
  const char32_t c = node.text.empty() ? 0 : omml_utf8::next(node.text, i);
  return i == node.text.size() && c >= 0x2E80 && c <= 0x9FFF;
}

// One capital Greek letter that has a command (Γ Δ Θ Λ Ξ Π Σ Φ Ψ Ω).
bool is_capital_greek(std::string_view text) {
  const std::u32string c = omml_utf8::decode(text);
  return c.size() == 1 && c[0] >= 0x0391 && c[0] <= 0x03A9 && symbol_for(c[0]) != nullptr;
}

// One of the spacing control symbols (\, \: \; \! and the control space).
bool is_spacing_symbol(std::string_view text) {
  return text.size() == 2 && text[0] == '\\' && std::string_view(",:;! ").find(text[1]) != std::string_view::npos;
}

// An upright identifier (an operator's name).
// Letters, or words of letters with single spaces between them (a name such as "arg max"; the
// reader of OMML gives its spaces as no-break spaces).
bool is_upright_name(const MathmlNode& node) {
  const std::string* variant = node.attribute("mathvariant");
  if (node.name != "mi" || variant == nullptr || *variant != "normal" || node.text.empty()) return false;
  const std::string_view text = node.text;
  bool after_letter = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool non_ascii = static_cast<unsigned char>(c) >= 0x80 && text.substr(i, 2) != "\xC2\xA0";
    // Letters of other scripts (and characters the reader could not decode) name an operator too.
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || non_ascii) {
      after_letter = true;
      continue;
    }
    const bool space = c == ' ' || text.substr(i, 2) == "\xC2\xA0";
    if (!space || !after_letter) return false;
    if (c != ' ') ++i;
    after_letter = false;
  }
  return after_letter;
}

// A name inside \operatorname: spaces there would be dropped, `~` keeps them.
std::string operator_name_text(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] == ' ') {
      out += '~';
    } else if (name.substr(i, 2) == "\xC2\xA0") {
      out += '~';
      ++i;
    } else {
      out += name[i];
    }
  }
  return out;
}

bool is_zero_thickness(const MathmlNode& node) {
  const std::string* thickness = node.attribute("linethickness");
  return thickness != nullptr && (*thickness == "0" || *thickness == "0pt");
}

// The bar-less two-part fraction this node is or holds alone (a delimiter's argument), or null.
const MathmlNode* barless_fraction(const MathmlNode& node) {
  const MathmlNode* candidate = &node;
  while ((candidate->name == "mrow" || candidate->name == "mstyle") && candidate->children.size() == 1) {
    candidate = &candidate->children[0];
  }
  if (candidate->name == "mfrac" && candidate->children.size() == 2 && is_zero_thickness(*candidate)) return candidate;
  return nullptr;
}

bool is_operator(const MathmlNode& node, std::string_view text) {
  return omml_xml::same_text(node.name, "mo") && trim_view(node.text) == text;
}

// The text of an over/under mark: its own text, or that of the one token a limit's row holds
// (a lower limit that is just `_` or a brace character is a mark too).
std::string mark_text(const MathmlNode& mark) {
  const MathmlNode* node = &mark;
  while (node->name == "mrow" && node->children.size() == 1) node = &node->children[0];
  return trim(node->text);
}

// An n-ary operator with its limits, as the reader of OMML's m:nary writes it: a large operator
// alone or as the base of its scripts.
bool is_nary_head(const MathmlNode& node) {
  static constexpr std::string_view scripted[] = {"munder", "mover", "munderover", "msub", "msup", "msubsup"};
  const MathmlNode* core = &node;
  if (std::find(std::begin(scripted), std::end(scripted), node.name) != std::end(scripted)) {
    if (node.children.empty()) return false;
    core = &node.children[0];
  }
  if (core->name != "mo") return false;
  const latex::Symbol* symbol = latex::find_symbol_by_text(trim_view(core->text));
  return symbol != nullptr && (symbol->symbol_class == latex::SymbolClass::large_operator ||
                               symbol->symbol_class == latex::SymbolClass::integral);
}

// A body of several items: unbraced, the LaTeX reader would give the operator only the first of
// them (or a longer run of letters), so the equation would change on its way back.
bool is_multi_item_body(const MathmlNode& body) {
  const MathmlNode* inner = &body;
  while (inner->name == "mrow" && inner->children.size() == 1) inner = &inner->children[0];
  return inner->name == "mrow" && inner->children.size() >= 2;
}

// A delimited group (an OMML delimiter), which the reader takes as one argument.
bool is_fence_row(const MathmlNode& node) {
  const MathmlNode* inner = &node;
  while (inner->name == "mrow" && inner->children.size() == 1) inner = &inner->children[0];
  if (inner->name != "mrow" || inner->children.size() < 2) return false;
  const MathmlNode& open = inner->children.front();
  const MathmlNode& close = inner->children.back();
  return open.name == "mo" && close.name == "mo" && open.attribute("fence") != nullptr &&
         close.attribute("fence") != nullptr;
}

bool is_table(const MathmlNode& node) {
  const MathmlNode* inner = &node;
  while ((inner->name == "mrow" || inner->name == "mstyle") && inner->children.size() == 1) inner = &inner->children[0];
  return inner->name == "mtable";
}

// Delimiter characters that \\left and \\right accept, as LaTeX; nullptr for others.
const char* stretchy_delimiter(std::string_view text) {
  static constexpr std::pair<std::string_view, const char*> delimiters[] = {
      {"", "."},          {"(", "("},          {")", ")"},          {"[", "["},
      {"]", "]"},         {"{", "\\{"},        {"}", "\\}"},        {"|", "|"},
      {"\xE2\x80\x96", "\\|"},  // ‖
      {"\xE2\x9F\xA8", "\\langle "}, {"\xE2\x9F\xA9", "\\rangle "},  // ⟨ ⟩
      {"\xE2\x8C\x8A", "\\lfloor "}, {"\xE2\x8C\x8B", "\\rfloor "},  // ⌊ ⌋
      {"\xE2\x8C\x88", "\\lceil "},  {"\xE2\x8C\x89", "\\rceil "},   // ⌈ ⌉
  };
  for (const auto& [character, latex] : delimiters) {
    if (character == text) return latex;
  }
  return nullptr;
}

// Removes surrounding whitespace from out[start..].
void trim_from(std::string& out, std::size_t start) {
  std::size_t end = out.size();
  while (end > start) {
    const std::size_t n = written_space_before(out, end);
    if (n == 0 || end - n < start) break;
    end -= n;
  }
  out.resize(end);
  std::size_t first = start;
  while (first < out.size()) {
    const std::size_t n = written_space_at(out, first);
    if (n == 0) break;
    first += n;
  }
  if (first > start) out.erase(start, first - start);
}

enum class Kind {
  row, mi, mn, mo, mtext, mspace, mfrac, msqrt, mroot, msup, msub, msubsup, mover, munder, munderover,
  mfenced, menclose, mtable, mmultiscripts, mphantom, mpadded, malign, other
};

Kind kind_of(std::string_view name) {
  static constexpr std::pair<std::string_view, Kind> kinds[] = {
      {"mi", Kind::mi},           {"mo", Kind::mo},           {"mn", Kind::mn},
      {"mrow", Kind::row},        {"msup", Kind::msup},       {"msub", Kind::msub},
      {"mfrac", Kind::mfrac},     {"mtext", Kind::mtext},     {"msubsup", Kind::msubsup},
      {"mover", Kind::mover},     {"munder", Kind::munder},   {"munderover", Kind::munderover},
      {"msqrt", Kind::msqrt},     {"mroot", Kind::mroot},     {"mtable", Kind::mtable},
      {"mspace", Kind::mspace},   {"mfenced", Kind::mfenced}, {"menclose", Kind::menclose},
      {"mmultiscripts", Kind::mmultiscripts}, {"mphantom", Kind::mphantom},
      {"mpadded", Kind::mpadded}, {"malignmark", Kind::malign}, {"maligngroup", Kind::malign},
  };
  for (const auto& [n, k] : kinds) {
    if (omml_xml::same_text(n, name)) return k;
  }
  return Kind::other;
}

class Writer {
 public:
  void write(const MathmlNode& node, std::string& out) {
    if (++depth_ > omml_xml::MAX_DEPTH * 4) throw ConversionError("公式嵌套过深");
    if (const std::string* level = argument_style(node)) {
      styled_structure(node, *level, out);
    } else {
      write_element(node, out);
    }
    --depth_;
  }

 private:
  std::string convert(const MathmlNode& node) {
    std::string out;
    write(node, out);
    return out;
  }

  // `{`, the LaTeX without surrounding whitespace, `}`.
  void braced(const MathmlNode& node, std::string& out) {
    out += '{';
    const std::size_t start = out.size();
    write(node, out);
    trim_from(out, start);
    out += '}';
  }

  void braced_text(std::string_view latex, std::string& out) {
    out += '{';
    const std::size_t start = out.size();
    out += latex;
    trim_from(out, start);
    out += '}';
  }

  void braced_children(const std::vector<MathmlNode>& kids, std::string& out) {
    out += '{';
    const std::size_t start = out.size();
    children(kids, out);
    trim_from(out, start);
    out += '}';
  }

  // A script base: bare when it is one character or one control word, braced otherwise.
  void atom(const MathmlNode& node, std::string& out) {
    std::string base;
    write(node, base);
    trim_from(base, 0);
    // A name alone is bare (its scripts follow it); the marks of the whole scripted atom decide.
    if (std::string name = without_marks(base); is_control_word(trim(name))) base = trim(name);
    if (base.empty()) {
      out += "{}";  // scripts before what follows: {}_{6}^{14}C
    } else if ((code_points(base) <= 1 && base != "\\") || is_control_word(base) || is_spacing_symbol(base)) {
      // Unbraced: after a function name a braced group would read as its argument.
      out += base;
    } else {
      out += '{';
      out += base;
      out += '}';
    }
  }

  // The script level shared by every argument of a structure (Word's m:argPr/m:scrLvl, as the
  // reader gives it: each argument in an mstyle), or null.
  static const std::string* argument_style(const MathmlNode& node) {
    static constexpr std::string_view structures[] = {"mfrac", "msup", "msub", "msubsup", "mroot",
                                                      "munder", "mover", "munderover"};
    if (node.children.empty()) return nullptr;
    const MathmlNode& first = node.children[0];
    if (first.name != "mstyle" && !(first.name == "mrow" && first.children.size() == 1 && first.children[0].name == "mstyle")) {
      return nullptr;  // the common case, decided before the name lookup
    }
    if (std::find(std::begin(structures), std::end(structures), node.name) == std::end(structures)) return nullptr;
    const std::string* level = nullptr;
    for (const MathmlNode& argument : node.children) {
      const MathmlNode& kid = argument.name == "mrow" && argument.children.size() == 1 ? argument.children[0] : argument;
      const std::string* kid_level = kid.name == "mstyle" ? kid.attribute("scriptlevel") : nullptr;
      if (kid_level == nullptr || (level != nullptr && *level != *kid_level)) return nullptr;
      if (*kid_level != "0" && *kid_level != "1" && *kid_level != "2") return nullptr;
      level = kid_level;
    }
    return level;
  }

  // A structure set in display, script or scriptscript style (\dfrac, {\displaystyle x^{2}}):
  // the reader gives the structures inside such a style the same level, so it is written once.
  void styled_structure(const MathmlNode& node, const std::string& level, std::string& out) {
    MathmlNode plain = node;
    for (MathmlNode& kid : plain.children) {
      if (kid.name == "mrow") kid = MathmlNode(kid.children[0]);
      kid.name = "mrow";
    }
    const std::string outer = style_level_;
    if (level == outer) {
      write_element(plain, out);
      return;
    }
    style_level_ = level;
    if (level == "0" && node.name == "mfrac" && !is_zero_thickness(node)) {
      out += "\\dfrac";
      braced(plain.children[0], out);
      braced(plain.children[1], out);
    } else {
      out += level == "0" ? "{\\displaystyle " : level == "1" ? "{\\scriptstyle " : "{\\scriptscriptstyle ";
      write_element(plain, out);
      out += '}';
    }
    style_level_ = outer;
  }

  // Scripts beside a name that takes them as limits (\lim, \max): \nolimits keeps them beside.
  static void beside_limits_name(std::string& out) {
    std::size_t start = out.size();
    while (start > 0 && ((out[start - 1] >= 'a' && out[start - 1] <= 'z') || (out[start - 1] >= 'A' && out[start - 1] <= 'Z'))) --start;
    if (start == 0 || start == out.size() || !ends_with_control_word(out)) return;
    const latex::OperatorName* name = latex::find_operator_name(std::string_view(out).substr(start));
    if (name != nullptr && name->limits) out += "\\nolimits";
  }

  void write_element(const MathmlNode& node, std::string& out) {
    const auto& kids = node.children;
    switch (kind_of(node.name)) {
      case Kind::mi:
      case Kind::mn: {
        const std::string* variant = node.attribute("mathvariant");
        const bool upright = variant != nullptr && *variant == "normal";
        // Function names are upright as written or italic only because they stood in a function
        // name without a style of their own.
        if (omml_xml::same_text(node.name, "mi") && (upright || (variant != nullptr && *variant == "italic")) &&
            is_function_name(node.text)) {
          out += '\\';
          out += node.text;
          out += ' ';
          return;
        }
        if (variant == nullptr && omml_xml::same_text(node.name, "mi") && is_capital_greek(node.text)) {
          // Capital Greek is upright; an italic one is the \var form (\varPsi).
          out += "\\var";
          out += symbol_for(omml_utf8::decode(node.text)[0]) + 1;
          out += ' ';
          return;
        }
        if (const char* command = variant_command(variant)) {
          out += command;
          braced_text(symbol_text(node.text), out);
          return;
        }
        if (upright && !node.text.empty() && !is_upright_by_nature(node.text)) {
          out += "\\mathrm{";
          out += escaped_text(node.text);
          out += '}';
          return;
        }
        out += symbol_text(node.text);
        return;
      }
      case Kind::mo:
        out += operator_text(node.text);
        return;
      case Kind::mtext: {
        const std::string spaces = space_commands(node.text);
        if (!spaces.empty()) {
          out += spaces;
        } else if (!trim(node.text).empty()) {
          // Wide spaces at the ends (\quad\text{and}\quad, merged into one run) are commands
          // outside the text; ordinary spaces there would be tidied away: no-break spaces.
          std::string_view inner = node.text;
          std::string before, after;
          for (bool again = true; again;) {
            again = false;
            for (const auto& [characters, command] : SPACES) {
              if (characters == " " || characters == "\u00A0") continue;
              if (inner.starts_with(characters)) {
                before += command;
                inner.remove_prefix(characters.size());
                again = true;
              } else if (inner.ends_with(characters)) {
                after.insert(0, command);
                inner.remove_suffix(characters.size());
                again = true;
              }
            }
          }
          out += before;
          std::string text = escaped_text(inner);
          std::size_t lead = 0;
          while (lead < text.size() && text[lead] == ' ') ++lead;
          std::size_t trail = 0;
          while (trail < text.size() - lead && text[text.size() - 1 - trail] == ' ') ++trail;
          const std::string* variant = node.attribute("mathvariant");
          out += variant == nullptr ? "\\text{" : *variant == "bold" ? "\\textbf{" : *variant == "sans-serif" ? "\\textsf{" : "\\text{";
          out += std::string(lead, '~');
          out += text.substr(lead, text.size() - lead - trail);
          out += std::string(trail, '~');
          out += '}';
          out += after;
        } else if (!node.text.empty()) {
          out += "\\ ";
        }
        return;
      }
      case Kind::malign:
        if (in_alignment_) out += '&';
        return;
      case Kind::mspace:
        out += "\\,";
        return;
      case Kind::mfrac:
        if (kids.size() != 2) break;
        // A fraction without a bar is a plain stack; \binom would add parentheses the document
        // does not have (the parenthesised form is recognised in children()).
        if (is_zero_thickness(node)) {
          out += '{';
          braced(kids[0], out);
          out += "\\atop ";
          braced(kids[1], out);
          out += '}';
          return;
        }
        out += "\\frac";
        braced(kids[0], out);
        braced(kids[1], out);
        return;
      case Kind::msqrt:
        out += "\\sqrt";
        braced_children(kids, out);
        return;
      case Kind::mroot: {
        if (kids.size() != 2) break;
        const std::string degree = convert(kids[1]);
        if (trim(degree).empty()) {
          out += "\\sqrt";
        } else {
          out += "\\sqrt[";
          out += degree;
          out += ']';
        }
        braced(kids[0], out);
        return;
      }
      case Kind::msup:
      case Kind::msub:
        if (kids.size() != 2) break;
        if (omml_xml::same_text(node.name, "msup") && is_primes(kids[1])) {
          atom(kids[0], out);
          beside_limits_name(out);
          for (std::size_t n = code_points(trim(mark_text(kids[1]))); n > 0; --n) out += '\'';
          return;
        }
        atom(kids[0], out);
        beside_limits_name(out);
        out += omml_xml::same_text(node.name, "msup") ? '^' : '_';
        braced(kids[1], out);
        return;
      case Kind::msubsup:
        if (kids.size() != 3) break;
        atom(kids[0], out);
        beside_limits_name(out);
        out += '_';
        braced(kids[1], out);
        out += '^';
        braced(kids[2], out);
        return;
      case Kind::mover: {
        if (kids.size() != 2) break;
        if (const char* arrow = arrow_base(kids[0])) {
          out += arrow;
          braced(kids[1], out);
          return;
        }
        const std::string base = convert(kids[0]);
        const std::string mark = mark_text(kids[1]);
        if (mark == "\xE2\x8F\x9E" || mark == "\u23DC" || mark == "\u23B4") {  // ⏞ ⏜ ⎴
          out += mark == "\u23DC" ? "\\overparen" : mark == "\u23B4" ? "\\overbracket" : "\\overbrace";
          braced_text(base, out);
          return;
        }
        // A character over its base that Word marks as no accent (a group character) keeps its
        // own size and place: \overset.
        const std::string* accent = node.attribute("accent");
        const bool arrow = extensible_arrow(trim_view(mark)) != nullptr;
        const char* command = arrow && accent != nullptr && *accent == "false" ? nullptr : accent_for(mark);
        if (command != nullptr) {
          const bool wide = std::string_view(command) == "\\bar" && code_points(trim(base)) > 1;
          out += wide ? "\\overline" : command;
          braced_text(base, out);
          return;
        }
        const std::string over = convert(kids[1]);
        if (trim(over).empty()) {  // an empty upper limit adds nothing
          out += base;
          return;
        }
        out += "\\overset";
        braced_text(over, out);
        braced_text(base, out);
        return;
      }
      case Kind::munder: {
        if (kids.size() != 2) break;
        if (const char* arrow = arrow_base(kids[0])) {
          out += arrow;
          out += '[';
          out += convert(kids[1]);
          out += "]{}";
          return;
        }
        std::string base = convert(kids[0]);
        const std::string mark = mark_text(kids[1]);
        if (takes_limits(trim(without_marks(base)))) {
          base = without_marks(std::move(base));
          out += base;
          out += '_';
          braced(kids[1], out);
          return;
        }
        const char* command = mark == "\xE2\x8F\x9F"                  ? "\\underbrace"  // U+23DF
                              : (mark == "_" || mark == "\xCC\xB2") ? "\\underline"
                                                                    : nullptr;
        if (command != nullptr) {
          out += command;
          braced_text(base, out);
          return;
        }
        const std::string under = convert(kids[1]);
        if (trim(under).empty()) {
          out += base;
          return;
        }
        out += "\\underset";
        braced_text(under, out);
        braced_text(base, out);
        return;
      }
      case Kind::munderover:
        if (kids.size() != 3) break;
        if (const char* arrow = arrow_base(kids[0])) {
          out += arrow;
          out += '[';
          out += convert(kids[1]);
          out += ']';
          braced(kids[2], out);
          return;
        }
        write(kids[0], out);
        out += '_';
        braced(kids[1], out);
        out += '^';
        braced(kids[2], out);
        return;
      case Kind::mfenced: {
        auto side = [&](const char* attribute, const char* fallback) {
          const std::string* value = node.attribute(attribute);
          if (value == nullptr) return std::string(fallback);
          return value->empty() ? std::string(".") : *value;
        };
        out += "\\left";
        out += side("open", "(");
        for (std::size_t i = 0; i < kids.size(); ++i) {
          if (i > 0) out += ',';
          write(kids[i], out);
        }
        out += "\\right";
        out += side("close", ")");
        return;
      }
      case Kind::menclose: {
        const std::string* notation = node.attribute("notation");
        auto has = [&](std::string_view word) {
          return notation != nullptr && notation->find(word) != std::string::npos;
        };
        const bool up = has("updiagonalstrike"), down = has("downdiagonalstrike");
        out += has("box")               ? "\\boxed"
               : up && down             ? "\\xcancel"
               : up                     ? "\\cancel"
               : down                   ? "\\bcancel"
               : has("horizontalstrike") ? "\\sout"
                                        : "\\overline";
        braced_children(kids, out);
        return;
      }
      case Kind::mmultiscripts: {
        if (kids.empty()) break;
        std::size_t pre = 1;
        while (pre < kids.size() && kids[pre].name != "mprescripts") ++pre;
        if (pre + 1 < kids.size()) {
          out += "{}";
          scripts(kids, pre + 1, kids.size(), out);
        }
        atom(kids[0], out);
        scripts(kids, 1, pre, out);
        return;
      }
      case Kind::mphantom: {
        // A zero-width phantom keeps only height (\vphantom), one without height and depth only
        // width (\hphantom).
        const MathmlNode* padded = kids.size() == 1 && kids[0].name == "mpadded" ? &kids[0] : nullptr;
        const bool no_width = padded != nullptr && padded->attribute("width") != nullptr;
        const bool flat = padded != nullptr && padded->attribute("height") != nullptr &&
                          padded->attribute("depth") != nullptr;
        out += no_width && !flat ? "\\vphantom" : flat && !no_width ? "\\hphantom" : "\\phantom";
        braced_children(padded != nullptr ? padded->children : kids, out);
        return;
      }
      case Kind::mpadded: {
        // How the reader writes \hphantom and \vphantom: a phantom inside a box without height
        // and depth, or without width.
        const MathmlNode* inner = &node;
        while (inner->children.size() == 1 && (inner == &node || inner->name == "mrow")) inner = &inner->children[0];
        if (inner == &node || inner->name != "mphantom") break;
        const bool no_width = node.attribute("width") != nullptr;
        const bool flat = node.attribute("height") != nullptr && node.attribute("depth") != nullptr;
        out += no_width && !flat ? "\\vphantom" : flat && !no_width ? "\\hphantom" : "\\phantom";
        braced_children(inner->children, out);
        return;
      }
      case Kind::mtable:
        if (has_alignment(node)) {
          table_rows("aligned", node, out);
          return;
        }
        out += "\\begin{matrix}";
        for (std::size_t r = 0; r < kids.size(); ++r) {
          if (r > 0) out += " \\\\ ";
          const std::size_t row_start = out.size();
          for (std::size_t c = 0; c < kids[r].children.size(); ++c) {
            if (c > 0) out += " & ";
            write(kids[r].children[c], out);
          }
          keep_last_row(out, row_start, r + 1 == kids.size());
        }
        out += "\\end{matrix}";
        return;
      case Kind::row:
        if (const std::string* role = node.attribute("class"); role != nullptr && *role == "linear-fraction") {
          braced_children(kids, out);  // {m/s}: the reader makes the group one linear fraction
          return;
        }
        if (kids.size() == 2 && is_nary_head(kids[0]) && is_multi_item_body(kids[1])) {
          write(kids[0], out);
          braced(kids[1], out);
          return;
        }
        if (kids.size() == 3 && cases(kids, out)) return;
        if (kids.size() >= 3 && stretchy_around_table(kids, out)) return;
        if (kids.size() >= 2 && stretched_fence(kids, out)) return;
        if (kids.size() >= 2 && unstretchable_fence(kids)) {
          braced_children(kids, out);  // one group, so that the reader delimits it again
          return;
        }
        break;
      default:
        break;
    }
    children(kids, out);
  }

  // `_{..}^{..}` for the script pairs kids[from..to) (`none` leaves its half out).
  void scripts(const std::vector<MathmlNode>& kids, std::size_t from, std::size_t to, std::string& out) {
    for (std::size_t i = from; i < to; i += 2) {
      if (kids[i].name != "none") {
        out += '_';
        braced(kids[i], out);
      }
      if (i + 1 < to && kids[i + 1].name != "none") {
        out += '^';
        braced(kids[i + 1], out);
      }
    }
  }

  // The extensible arrow command for a base that is one arrow (\xrightarrow{..}), or nullptr.
  static const char* arrow_base(const MathmlNode& base) {
    const MathmlNode* node = &base;
    while (node->name == "mrow" && node->children.size() == 1) node = &node->children[0];
    // Word's text over an arrow: the arrow is a group character over nothing.
    if ((node->name == "mover" || node->name == "munder") && node->children.size() == 2 &&
        node->children[1].children.empty() && trim(node->children[1].text).empty()) {
      node = &node->children[0];
      while (node->name == "mrow" && node->children.size() == 1) node = &node->children[0];
    }
    if (node->name != "mo") return nullptr;
    return extensible_arrow(trim_view(node->text));
  }

  static bool is_primes(const MathmlNode& script) {
    const std::string text = trim(mark_text(script));
    if (text.empty()) return false;
    for (std::size_t i = 0; i < text.size(); i += 3) {
      if (text.compare(i, 3, "\u2032") != 0) return false;
    }
    return true;
  }

  // Whether a table's rows hold alignment points (an equation array with `&`).
  static bool has_alignment(const MathmlNode& table) {
    for (const MathmlNode& row : table.children) {
      for (const MathmlNode& cell : row.children) {
        const MathmlNode* line = &cell;
        while ((line->name == "mtd" || line->name == "mrow" || line->name == "mstyle") &&
               line->children.size() == 1) {
          line = &line->children[0];
        }
        for (const MathmlNode& item : line->children) {
          if (item.name == "malignmark") return true;
        }
      }
    }
    return false;
  }

  // The rows of an equation array in an environment; the leading alignment group of each row
  // marks nothing.
  void table_rows(const char* environment, const MathmlNode& table, std::string& out) {
    const bool aligned = has_alignment(table);
    const bool outer = in_alignment_;
    in_alignment_ = aligned;
    out += "\\begin{";
    out += environment;
    out += '}';
    for (std::size_t r = 0; r < table.children.size(); ++r) {
      if (r > 0) out += " \\\\ ";
      std::string line;
      for (std::size_t c = 0; c < table.children[r].children.size(); ++c) {
        if (c > 0) line += " & ";
        write(table.children[r].children[c], line);
      }
      trim_from(line, 0);
      if (line.starts_with('&') && aligned) line.erase(0, 1);
      keep_last_row(line, 0, r + 1 == table.children.size());
      out += line;
    }
    out += "\\end{";
    out += environment;
    out += '}';
    in_alignment_ = outer;
  }

  // The reader drops an empty last row (the `\\\\` that ends a table); `{}` keeps it.
  static void keep_last_row(std::string& out, std::size_t row_start, bool last) {
    if (last && trim(without_marks(out.substr(row_start))).empty()) out += "{}";
  }

  // `{` before a table and nothing after it: cases.
  bool cases(const std::vector<MathmlNode>& kids, std::string& out) {
    if (!is_operator(kids[0], "{") || kids[2].name != "mo" || !trim(kids[2].text).empty()) return false;
    const MathmlNode* table = &kids[1];
    while ((table->name == "mrow" || table->name == "mstyle") && table->children.size() == 1) {
      table = &table->children[0];
    }
    if (table->name != "mtable") return false;
    table_rows("cases", *table, out);
    return true;
  }

  // A document's delimiter pair other than the parentheses and brackets the reader pairs by
  // itself (`|x|` drawn tall, `\{..\}`): \left and \right keep it stretching.
  bool stretched_fence(const std::vector<MathmlNode>& kids, std::string& out) {
    const auto pair = fence_pair(kids);
    if (!pair) return false;
    const auto& [left_text, right_text] = *pair;
    // A bracket inside (a separator or not) would pair with the reader's own brackets.
    std::string brackets;
    for (std::size_t i = 1; i + 1 < kids.size(); ++i) bare_brackets(kids[i], brackets);
    const bool inner_bracket = !balanced(brackets);
    if (!inner_bracket && ((left_text == "(" && right_text == ")") || (left_text == "[" && right_text == "]"))) return false;
    const char* left = left_text.empty() ? "." : stretchy_delimiter(left_text);
    const char* right = right_text.empty() ? "." : stretchy_delimiter(right_text);
    if (left == nullptr || right == nullptr) return false;
    for (std::size_t i = 1; i + 1 < kids.size() && !inner_bracket; ++i) {
      if (kids[i].name == "mo" && kids[i].attribute("separator") != nullptr) return false;
    }
    out += "\\left";
    out += left;
    out += ' ';
    for (std::size_t i = 1; i + 1 < kids.size(); ++i) write(kids[i], out);
    out += " \\right";
    out += right;
    out += ' ';
    return true;
  }

  // The brackets written bare, in order: `mo`s of the row and of the rows inside it (written flat).
  static void bare_brackets(const MathmlNode& node, std::string& brackets) {
    if (node.name == "mo") {
      const std::string text = trim(node.text);
      if (text == "(" || text == ")" || text == "[" || text == "]") brackets += text;
    } else if (node.name == "mrow" || node.name == "mstyle") {
      for (const MathmlNode& kid : node.children) bare_brackets(kid, brackets);
    }
  }

  static bool balanced(std::string_view brackets) {
    std::string open;
    for (const char c : brackets) {
      if (c == '(' || c == '[') {
        open += c;
      } else if (open.empty() || open.back() != (c == ')' ? '(' : '[')) {
        return false;
      } else {
        open.pop_back();
      }
    }
    return open.empty();
  }

  // A document's delimiter pair of characters that \\left and \\right do not take (and that
  // the reader does not pair by itself).
  static bool unstretchable_fence(const std::vector<MathmlNode>& kids) {
    const auto pair = fence_pair(kids);
    if (!pair) return false;
    const auto& [left, right] = *pair;
    return !((left == "(" && right == ")") || (left == "[" && right == "]"));
  }

  // The texts of a row's first and last `mo` when both are fences.
  static std::optional<std::pair<std::string, std::string>> fence_pair(const std::vector<MathmlNode>& kids) {
    const MathmlNode& open = kids.front();
    const MathmlNode& close = kids.back();
    if (open.name != "mo" || close.name != "mo" || open.attribute("fence") == nullptr ||
        close.attribute("fence") == nullptr) {
      return std::nullopt;
    }
    return std::make_pair(trim(open.text), trim(close.text));
  }

  // A delimiter around a table (a matrix in parentheses, cases) must grow with it: `\left(`
  // … `\right)` instead of two small characters.
  bool stretchy_around_table(const std::vector<MathmlNode>& kids, std::string& out) {
    const MathmlNode& open = kids.front();
    const MathmlNode& close = kids.back();
    if (open.name != "mo" || close.name != "mo") return false;
    const char* left = stretchy_delimiter(trim(open.text));
    const char* right = stretchy_delimiter(trim(close.text));
    if (left == nullptr || right == nullptr) return false;
    if (std::none_of(kids.begin() + 1, kids.end() - 1, is_table)) return false;
    out += "\\left";
    out += left;
    out += ' ';
    for (std::size_t i = 1; i + 1 < kids.size(); ++i) write(kids[i], out);
    out += " \\right";
    out += right;
    return true;
  }

  // The children concatenated. Upright single letters in a row are joined into one name, so that a
  // function name typed as separate runs reads `\sin`, and `(` + bar-less fraction + `)` is a
  // binomial.
  void children(const std::vector<MathmlNode>& kids, std::string& out) {
    for (std::size_t i = 0; i < kids.size(); ++i) {
      const MathmlNode& kid = kids[i];
      const MathmlNode* stack = i + 2 < kids.size() ? barless_fraction(kids[i + 1]) : nullptr;
      if (stack != nullptr && is_operator(kid, "(") && is_operator(kids[i + 2], ")")) {
        const std::string* level = argument_style(*stack);
        out += level != nullptr && *level == "0" && style_level_ != "0" ? "\\dbinom" : "\\binom";
        braced(stack->children[0], out);
        braced(stack->children[1], out);
        i += 2;
        continue;
      }
      if (i > 0 && i + 1 < kids.size() && is_operator(kid, "\u2061") && is_multi_item_body(kids[i + 1]) &&
          !is_fence_row(kids[i + 1])) {
        // A function's argument of several items (sin 2x as Word writes it): unbraced, the reader
        // would give the function only the first.
        braced(kids[i + 1], out);
        ++i;
        continue;
      }
      const MathmlNode* name = &kid;
      while (name->name == "mrow" && name->children.size() == 1) name = &name->children[0];
      const bool applied = i + 1 < kids.size() && is_operator(kids[i + 1], "\u2061");
      if (is_upright_name(*name) && !is_function_name(name->text) && applied) {
        // A name applied as a function (sgn x): the reader writes it as a function again.
        out += "\\operatorname{";
        out += operator_name_text(name->text);
        out += '}';
        continue;
      }
      if (applied && limited_operator_name(*name, out)) continue;
      if (is_upright_letter(kid) && i + 1 < kids.size() && is_upright_letter(kids[i + 1])) {
        std::string word;
        std::size_t j = i;
        bool spaced = false;
        for (;;) {
          while (j < kids.size() && is_upright_letter(kids[j])) word += kids[j++].text;
          // An upright run of words ("arg max") is one operator name, read letter by letter.
          if (j + 1 < kids.size() && is_upright_space(kids[j]) && is_upright_letter(kids[j + 1]) &&
              is_ascii_letter(kids[j - 1].text) && is_ascii_letter(kids[j + 1].text)) {
            word += ' ';
            spaced = true;
            ++j;
            continue;
          }
          break;
        }
        if (spaced) {
          out += "\\operatorname{";
          out += operator_name_text(word);
          out += '}';
        } else if (is_function_name(word)) {
          const bool word_applied = j < kids.size() && is_operator(kids[j], "\u2061");
          if (!word_applied) out += UNAPPLIED_OPEN;
          out += '\\';
          out += word;
          out += ' ';
          if (!word_applied) out += UNAPPLIED_CLOSE;
        } else if (j < kids.size() && is_operator(kids[j], "\u2061")) {
          // A name applied as a function (sgn x): the reader writes it as a function again.
          out += "\\operatorname{";
          out += word;
          out += '}';
        } else {
          out += "\\mathrm{";
          out += word;
          out += '}';
        }
        i = j - 1;
        continue;
      }
      const std::size_t start = out.size();
      write(kid, out);
      if (applied) unmark_applied_name(out, start);
      if (!applied && is_operator_name_head(std::string_view(out).substr(start))) {
        out.insert(out.begin() + static_cast<std::ptrdiff_t>(start), UNAPPLIED_OPEN);
        out += UNAPPLIED_CLOSE;
      }
    }
  }

  // A name with limits below (and above), applied as a function (argmax over x), as the reader
  // writes \operatorname*: a limit below, and the one above either beside it or around it.
  bool limited_operator_name(const MathmlNode& node, std::string& out) {
    auto unwrap = [](const MathmlNode* n) {
      while (n->name == "mrow" && n->children.size() == 1) n = &n->children[0];
      return n;
    };
    const MathmlNode* upper = nullptr;
    const MathmlNode* lower = nullptr;
    const MathmlNode* base = &node;
    if (node.name == "mover" && node.children.size() == 2) {
      upper = &node.children[1];
      base = unwrap(&node.children[0]);
    }
    if (base->name == "munderover" && base->children.size() == 3 && upper == nullptr) {
      lower = &base->children[1];
      upper = &base->children[2];
      base = unwrap(&base->children[0]);
    } else if (base->name == "munder" && base->children.size() == 2) {
      lower = &base->children[1];
      base = unwrap(&base->children[0]);
    } else if (upper == nullptr) {
      return false;
    }
    if (!is_upright_name(*base) || is_function_name(base->text)) return false;
    out += "\\operatorname*{";
    out += operator_name_text(base->text);
    out += '}';
    if (lower != nullptr) {
      out += '_';
      braced(*lower, out);
    }
    if (upper != nullptr) {
      out += '^';
      braced(*upper, out);
    }
    return true;
  }

  int depth_ = 0;
  std::string style_level_;  // the script level the written LaTeX is in (none at the start)
  bool in_alignment_ = false;  // inside an equation array's rows: alignment points are `&`
};

// One backslash in front (not two) makes the following space a control space.
bool is_control_space(std::string_view out) {
  std::size_t backslashes = 0;
  while (backslashes < out.size() && out[out.size() - backslashes - 1] == '\\') ++backslashes;
  return backslashes % 2 == 1;
}

// Whitespace runs become one space; spaces next to `_ ^ { }` and at the ends go, except a control
// space (`\ `), which is kept.
std::string tidy(std::string_view latex) {
  std::string out;
  out.reserve(latex.size());
  std::size_t i = 0;
  while (i < latex.size()) {
    std::size_t n = written_space_at(latex, i);
    if (n == 0) {
      out += latex[i++];
      continue;
    }
    while (n > 0) {  // the whole run
      i += n;
      n = written_space_at(latex, i);
    }
    if (is_control_space(out)) {
      out += ' ';
      continue;
    }
    if (out.empty() || i >= latex.size()) continue;
    const char next = latex[i];
    const char previous = out.back();
    if (next == '_' || next == '^' || next == '{' || next == '}' || previous == '{' || previous == '}') continue;
    out += ' ';
  }
  return out;
}

void collect_text(const xmlNode* node, std::string& out) {
  for (const xmlNode* c = node->children; c != nullptr; c = c->next) {
    if ((c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) && c->content) {
      out += reinterpret_cast<const char*>(c->content);
    } else if (c->type == XML_ELEMENT_NODE) {
      collect_text(c, out);
    }
  }
}

bool is_token(std::string_view name) {
  return name == "mi" || name == "mn" || name == "mo" || name == "mtext" || name == "ms";
}

MathmlNode from_xml(const xmlNode* element, int depth) {
  if (depth > omml_xml::MAX_DEPTH * 4) throw ConversionError("公式嵌套过深");
  std::string_view name = omml_xml::local_name(element);
  if (const std::size_t colon = name.find(':'); colon != std::string_view::npos) name.remove_prefix(colon + 1);
  MathmlNode node{std::string(name)};
  for (const xmlAttr* a = element->properties; a != nullptr; a = a->next) {
    std::string value;
    for (const xmlNode* t = a->children; t != nullptr; t = t->next) {
      if (t->content) value += reinterpret_cast<const char*>(t->content);
    }
    node.set(reinterpret_cast<const char*>(a->name), std::move(value));
  }
  if (is_token(node.name)) {
    collect_text(element, node.text);
    return node;
  }
  node.text = omml_xml::direct_text(element);
  for (const xmlNode* c = element->children; c != nullptr; c = c->next) {
    if (c->type == XML_ELEMENT_NODE) node.children.push_back(from_xml(c, depth + 1));
  }
  return node;
}

}  // namespace

std::string mathml_to_latex(const MathmlNode& math) {
  Writer writer;
  std::string latex;
  writer.write(math, latex);
  return tidy(resolve_unapplied_names(std::move(latex)));
}

MathmlNode parse_mathml(std::string_view mathml) {
  omml_xml::DocPtr doc;
  try {
    doc = omml_xml::parse(mathml, omml_xml::ParseMode::fragment);
  } catch (const omml_xml::UndeclaredPrefix&) {
    // Prefixed MathML without its declaration: read it without namespaces.
    doc = omml_xml::parse(mathml, omml_xml::ParseMode::document);
  }
  return from_xml(xmlDocGetRootElement(doc.get()), 0);
}

std::string mathml_text_to_latex(std::string_view mathml) { return mathml_to_latex(parse_mathml(mathml)); }

}  // namespace mwk
