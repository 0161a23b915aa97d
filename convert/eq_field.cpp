#include "convert/eq_field.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "convert/omml_utf8.h"
#include "foundation/errors.h"
#include "foundation/log.h"

namespace mwk {

namespace {

constexpr std::size_t NO_POSITION = std::u32string::npos;
// Nesting of argument groups followed before the code is handed back as text.
constexpr int MAX_GROUP_DEPTH = 200;
// More columns than any real array has; keeps a typo like \co99999999 from writing megabytes.
constexpr int MAX_COLUMNS = 64;

// Characters Word writes for the Symbol font, read as their ordinary counterparts.
char32_t from_symbol_font(char32_t c) {
  switch (c) {
    case 0xF028: return U'(';
    case 0xF029: return U')';
    case 0xF02D: return U'-';
    case 0xF02B: return U'+';
    case 0xF03D: return U'=';
    case 0xF0B4: return 0x00D7;  // ×
    case 0xF0B1: return 0x00B1;  // ±
    case 0xF061: return 0x03B1;  // α
    case 0xF062: return 0x03B2;  // β
    case 0xF067: return 0x03B3;  // γ
    case 0xF071: return 0x03B8;  // θ
    case 0xF06D: return 0x03BC;  // μ
    case 0xF070: return 0x03C0;  // π
    case 0xF077: return 0x03C9;  // ω
    case 0xF044: return 0x0394;  // Δ
    case 0xF057: return 0x03A9;  // Ω
    default: return c;
  }
}

const char* symbol_command(char32_t c) {
  switch (c) {
    case 0x03B8: return "\\theta ";
    case 0x03B1: return "\\alpha ";
    case 0x03B2: return "\\beta ";
    case 0x03B3: return "\\gamma ";
    case 0x0394: return "\\Delta ";
    case 0x03BC: return "\\mu ";
    case 0x03C0: return "\\pi ";
    case 0x03C9: return "\\omega ";
    case 0x03BB: return "\\lambda ";
    case 0x03C1: return "\\rho ";
    case 0x03C3: return "\\sigma ";
    case 0x03C6: return "\\varphi ";
    case 0x03A9: return "\\Omega ";
    case 0x00D7: return "\\times ";
    case 0x00B1: return "\\pm ";
    case 0x00B7: return "\\cdot ";
    case 0x2264: return "\\leq ";
    case 0x2265: return "\\geq ";
    case 0x2260: return "\\neq ";
    case 0xFF0D: return "-";
    default: return nullptr;
  }
}

void write_symbol(std::string& out, char32_t c) {
  if (const char* command = symbol_command(c)) out += command;
  else omml_utf8::append(out, c);
}

bool is_escapable(char32_t c) {
  switch (c) {
    case U'(': case U')': case U'[': case U']': case U'{': case U'}':
    case U'\\': case U'|': case U'<': case U'>':
      return true;
    default:
      return false;
  }
}

bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

std::u32string trim(std::u32string_view s) {
  std::size_t first = 0;
  std::size_t last = s.size();
  while (first < last && is_space(s[first])) ++first;
  while (last > first && is_space(s[last - 1])) --last;
  return std::u32string(s.substr(first, last - first));
}

std::string trim(const std::string& s) { return omml_utf8::encode(trim(omml_utf8::decode(s))); }

bool is_blank(const std::string& s) { return trim(s).empty(); }

char32_t lower(char32_t c) { return (c >= U'A' && c <= U'Z') ? c + 32 : c; }

std::string lower_ascii(std::u32string_view s) {
  std::string out;
  for (char32_t c : s) omml_utf8::append(out, lower(c));
  return out;
}

std::string collapse_whitespace(const std::string& text) {
  std::u32string out;
  bool in_space = false;
  for (char32_t c : omml_utf8::decode(text)) {
    if (is_space(c)) {
      in_space = true;
      continue;
    }
    if (in_space && !out.empty()) out.push_back(U' ');
    in_space = false;
    out.push_back(c);
  }
  return omml_utf8::encode(out);
}

// Removes format switches such as `\* MERGEFORMAT`.
std::u32string without_format_switches(const std::u32string& code) {
  std::u32string out;
  std::size_t i = 0;
  while (i < code.size()) {
    if (code[i] == U'\\' && i + 1 < code.size() && code[i + 1] == U'*') {
      std::size_t j = i + 2;
      while (j < code.size() && is_space(code[j])) ++j;
      const std::size_t word_start = j;
      while (j < code.size() && (code[j] == U'_' || (code[j] >= U'0' && code[j] <= U'9') ||
                                 (lower(code[j]) >= U'a' && lower(code[j]) <= U'z') || code[j] > 0x7F) &&
             !is_space(code[j])) {
        ++j;
      }
      if (j > word_start) {
        i = j;
        continue;
      }
    }
    out.push_back(code[i]);
    ++i;
  }
  return out;
}

struct Operator {
  char32_t letter = 0;
  std::vector<std::u32string> switches;
  std::size_t group = NO_POSITION;  // index of the '(' that opens the arguments
};

class EqConverter {
 public:
  explicit EqConverter(std::u32string code) : s_(std::move(code)) {
    match_.assign(s_.size(), NO_POSITION);
    chain_end_.assign(s_.size(), UNKNOWN);
    // One pass pairs every parenthesis; a backslash always takes the next character with it.
    std::vector<std::size_t> open;
    for (std::size_t i = 0; i < s_.size(); ++i) {
      if (s_[i] == U'\\') {
        ++i;
      } else if (s_[i] == U'(') {
        open.push_back(i);
      } else if (s_[i] == U')' && !open.empty()) {
        match_[open.back()] = i;
        open.pop_back();
      }
    }
  }

  std::string convert() { return convert_range(0, s_.size(), 0); }

 private:
  static constexpr std::size_t UNKNOWN = NO_POSITION - 1;

  std::string convert_range(std::size_t begin, std::size_t end, int depth) {
    if (depth > MAX_GROUP_DEPTH) throw ConversionError("EQ 域嵌套过深");
    std::string out;
    std::size_t i = begin;
    while (i < end) {
      const char32_t c = s_[i];
      if (c != U'\\') {
        write_symbol(out, c);
        ++i;
        continue;
      }
      if (i + 1 >= end) {
        ++i;  // a lone backslash at the end carries nothing
        continue;
      }
      const char32_t next = s_[i + 1];
      if (is_escapable(next)) {
        omml_utf8::append(out, next);
        i += 2;
        continue;
      }
      const char32_t letter = lower(next);
      if (is_supported(letter)) {
        const Operator op = read_operator(i, end);
        if (op.group != NO_POSITION && match_[op.group] != NO_POSITION && match_[op.group] < end) {
          const std::size_t close = match_[op.group];
          out += apply(op, op.group + 1, close, depth);
          i = close + 1;
          continue;
        }
      }
      write_symbol(out, next);
      i += 2;
    }
    return out;
  }

  static bool is_supported(char32_t letter) {
    return letter == U'f' || letter == U'r' || letter == U's' || letter == U'b' || letter == U'o' ||
           letter == U'i' || letter == U'a';
  }

  // Where the switch chain starting at `j` ends: the '(' of the argument group, or NO_POSITION.
  std::size_t chain_group(std::size_t j, std::size_t end) {
    std::vector<std::size_t> visited;
    std::size_t result = NO_POSITION;
    while (true) {
      if (j >= end) break;
      if (chain_end_[j] != UNKNOWN) {
        result = chain_end_[j];
        break;
      }
      if (s_[j] == U'(') {
        result = j;
        break;
      }
      if (s_[j] != U'\\') break;
      visited.push_back(j);
      j = switch_end(j, end);
    }
    for (std::size_t v : visited) chain_end_[v] = result;
    return result;
  }

  // The position after the switch that starts with the backslash at `j`.
  std::size_t switch_end(std::size_t j, std::size_t end) const {
    std::size_t k = j + 1;
    while (k < end && s_[k] != U'\\' && s_[k] != U'(') ++k;
    if (k + 1 < end && s_[k] == U'\\' && is_escapable(s_[k + 1])) k += 2;
    return k;
  }

  Operator read_operator(std::size_t backslash, std::size_t end) {
    Operator op;
    op.letter = lower(s_[backslash + 1]);
    const std::size_t start = backslash + 2;
    op.group = chain_group(start, end);
    if (op.group == NO_POSITION) return op;
    std::size_t j = start;
    while (j < op.group) {
      const std::size_t after = switch_end(j, end);
      std::u32string name;
      for (std::size_t k = j + 1; k < after; ++k) {
        if (s_[k] == U'\\') continue;  // the backslash of an escaped bracket
        name.push_back(s_[k]);
      }
      op.switches.push_back(std::move(name));
      j = after;
    }
    return op;
  }

  std::vector<std::string> arguments(std::size_t begin, std::size_t end, int depth) {
    std::vector<std::string> args;
    int level = 0;
    std::size_t start = begin;
    for (std::size_t i = begin; i < end; ++i) {
      if (s_[i] == U'\\') {
        ++i;
      } else if (s_[i] == U'(') {
        ++level;
      } else if (s_[i] == U')') {
        --level;
      } else if (s_[i] == U',' && level == 0) {
        args.push_back(convert_range(start, i, depth + 1));
        start = i + 1;
      }
    }
    args.push_back(convert_range(start, end, depth + 1));
    return args;
  }

  static std::string joined(const std::vector<std::string>& args, const char* separator) {
    std::string out;
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (i > 0) out += separator;
      out += args[i];
    }
    return out;
  }

  std::string apply(const Operator& op, std::size_t begin, std::size_t end, int depth) {
    if (op.letter == U's') {
      std::string switches;
      for (const std::u32string& s : op.switches) switches += lower_ascii(s);
      const std::string inner = convert_range(begin, end, depth + 1);
      return (switches.find("do") != std::string::npos ? "_{" : "^{") + inner + "}";
    }
    std::vector<std::string> args = arguments(begin, end, depth);
    switch (op.letter) {
      case U'f':
        if (args.size() == 2) return "\\frac{" + args[0] + "}{" + args[1] + "}";
        return joined(args, " ");
      case U'r':
        if (args.size() == 2 && !is_blank(args[0])) return "\\sqrt[" + args[0] + "]{" + args[1] + "}";
        return "\\sqrt{" + args.back() + "}";
      case U'i':
        if (args.size() >= 3) return "\\int_{" + args[0] + "}^{" + args[1] + "}{" + args[2] + "}";
        return joined(args, " ");
      case U'o':
        if (args.size() >= 2) return "\\overset{" + args.back() + "}{" + args.front() + "}";
        return args.front();
      case U'b':
        return brackets(op, args);
      case U'a':
        return array(op, args);
      default:
        return joined(args, " ");
    }
  }

  static std::string bracket_latex(std::optional<char32_t> side) {
    if (!side) return ".";
    switch (*side) {
      case U'(': return "(";
      case U')': return ")";
      case U'[': return "[";
      case U']': return "]";
      case U'{': return "\\{";
      case U'}': return "\\}";
      case U'|': return "|";
      case U'<': return "\\langle ";
      case U'>': return "\\rangle ";
      default: return ".";
    }
  }

  static char32_t mirror(char32_t c) {
    switch (c) {
      case U'(': return U')';
      case U'[': return U']';
      case U'{': return U'}';
      case U'<': return U'>';
      default: return c;
    }
  }

  static std::string brackets(const Operator& op, const std::vector<std::string>& args) {
    std::optional<char32_t> left;
    std::optional<char32_t> right;
    for (const std::u32string& s : op.switches) {
      const std::string name = lower_ascii(std::u32string_view(s).substr(0, 2));
      const std::u32string argument = s.size() > 2 ? s.substr(2) : std::u32string();
      const std::u32string trimmed = trim(argument);
      if (name == "lc") left = trimmed.empty() ? U' ' : argument[0];
      if (name == "rc") right = trimmed.empty() ? U' ' : argument[0];
      if (name == "bc" && !trimmed.empty()) {
        left = argument[0];
        right = mirror(argument[0]);
      }
    }
    if (!left && !right) {
      left = U'(';
      right = U')';
    }
    std::vector<std::string> present;
    for (const std::string& a : args) {
      if (!is_blank(a)) present.push_back(a);
    }
    return "\\left" + bracket_latex(left) + " " + joined(present, " ") + " \\right" + bracket_latex(right);
  }

  static std::string array(const Operator& op, const std::vector<std::string>& args) {
    int columns = 1;
    for (const std::u32string& s : op.switches) {
      if (s.size() < 3 || lower(s[0]) != U'c' || lower(s[1]) != U'o') continue;
      if (s[2] < U'0' || s[2] > U'9') continue;
      long value = 0;
      for (std::size_t k = 2; k < s.size() && s[k] >= U'0' && s[k] <= U'9'; ++k) {
        value = std::min<long>(value * 10 + (s[k] - U'0'), MAX_COLUMNS);
      }
      columns = static_cast<int>(std::max<long>(value, 1));
    }
    std::vector<std::string> cells;
    for (const std::string& a : args) {
      if (!is_blank(a)) cells.push_back(a);
    }
    if (cells.size() <= 1) return cells.empty() ? std::string() : cells.front();
    std::string body;
    for (std::size_t i = 0; i < cells.size(); ++i) {
      if (i > 0) body += (i % columns == 0) ? " \\\\ " : " & ";
      body += cells[i];
    }
    return "\\begin{array}{" + std::string(static_cast<std::size_t>(columns), 'l') + "}" + body +
           "\\end{array}";
  }

  std::u32string s_;
  std::vector<std::size_t> match_;
  std::vector<std::size_t> chain_end_;
};

}  // namespace

FieldConversion convert_field(std::string_view code) {
  FieldConversion result;
  if (code.empty()) return result;
  std::u32string text = omml_utf8::decode(code);
  for (char32_t& c : text) c = from_symbol_font(c);
  text = trim(text);
  if (text.size() < 2 || lower(text[0]) != U'e' || lower(text[1]) != U'q') return result;
  const std::u32string body = trim(without_format_switches(trim(std::u32string_view(text).substr(2))));
  try {
    EqConverter converter(body);
    const std::string latex = trim(converter.convert());
    result.kind = FieldConversion::Kind::math;
    result.text = collapse_whitespace(latex);
  } catch (const std::exception& failure) {
    log::get("mwk.convert")->warn("EQ field conversion failed (code length {}): {}", code.size(), failure.what());
    result.kind = FieldConversion::Kind::text;
    result.text = omml_utf8::encode(body);
  }
  return result;
}

std::string eq_to_latex(std::string_view code) { return convert_field(code).text; }

}  // namespace mwk
