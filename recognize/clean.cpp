#include "recognize/clean.h"
#include "foundation/text.h"

#include <cctype>
#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

namespace mwk::recognize {

namespace {

bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Decodes the UTF-8 sequence at `pos`; returns the code point and its length (a stray byte
// counts as one character of its own value).
std::pair<std::uint32_t, size_t> code_point_at(std::string_view s, size_t pos) {
  auto b = static_cast<unsigned char>(s[pos]);
  size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  if (pos + len > s.size()) return {b, 1};
  std::uint32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (size_t i = 1; i < len; ++i) {
    auto c = static_cast<unsigned char>(s[pos + i]);
    if ((c & 0xC0) != 0x80) return {b, 1};
    cp = (cp << 6) | (c & 0x3F);
  }
  return {cp, len};
}

bool is_cjk(std::uint32_t cp) { return (cp >= 0x3400 && cp <= 0x9FFF) || (cp >= 0xF900 && cp <= 0xFAFF); }

bool is_alpha(std::uint32_t cp) {
  if (cp < 0x80) return is_ascii_letter(static_cast<char>(cp));
  if (cp < 0xC0 || cp == 0xD7 || cp == 0xF7) return false;
  if (cp >= 0x2000 && cp <= 0x2BFF) return false;  // punctuation, arrows, maths operators
  if (cp >= 0x3000 && cp <= 0x303F) return false;  // CJK punctuation
  if (cp >= 0xFF00 && cp <= 0xFF20) return false;  // full-width punctuation and digits
  return true;
}

bool contains_cjk(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto [cp, len] = code_point_at(s, i);
    if (is_cjk(cp)) return true;
    i += len;
  }
  return false;
}

std::string without_spaces(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (!is_space(c)) out += c;
  }
  return out;
}

// A group `<command>`, optional whitespace, `{content without braces}` at `pos`: the position
// just past it and the content.
struct Group {
  size_t end;
  std::string_view content;
};
std::optional<Group> group_at(std::string_view s, size_t pos, std::string_view command) {
  if (s.substr(pos, command.size()) != command) return std::nullopt;
  size_t i = pos + command.size();
  while (i < s.size() && is_space(s[i])) ++i;
  if (i >= s.size() || s[i] != '{') return std::nullopt;
  size_t close = s.find_first_of("{}", i + 1);
  if (close == std::string_view::npos || s[close] != '}') return std::nullopt;
  return Group{close + 1, s.substr(i + 1, close - i - 1)};
}

// Wraps every run of CJK characters (each with the whitespace after it) in \text{}.
std::string wrap_cjk_runs(std::string_view s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    auto [cp, len] = code_point_at(s, i);
    if (!is_cjk(cp)) {
      out.append(s.substr(i, len));
      i += len;
      continue;
    }
    std::string run;
    while (i < s.size()) {
      auto [c, l] = code_point_at(s, i);
      if (!is_cjk(c)) break;
      run.append(s.substr(i, l));
      i += l;
      while (i < s.size() && is_space(s[i])) ++i;
    }
    out += "\\text{" + run + "}";
  }
  return out;
}

}  // namespace

std::string clean_latex(std::string_view text) {
  std::string_view t = trim_view(text);
  if (t.starts_with("```")) {
    t.remove_prefix(3);
    while (!t.empty() && is_ascii_letter(t.front())) t.remove_prefix(1);
    while (!t.empty() && is_space(t.front())) t.remove_prefix(1);
    if (t.ends_with("```")) {
      t.remove_suffix(3);
      while (!t.empty() && is_space(t.back())) t.remove_suffix(1);
    }
    t = trim_view(t);
  }
  static constexpr std::pair<std::string_view, std::string_view> kWrappers[] = {
      {"$$", "$$"}, {"\\[", "\\]"}, {"\\(", "\\)"}, {"$", "$"}};
  for (const auto& [open, close] : kWrappers) {
    if (t.size() > open.size() + close.size() && t.starts_with(open) && t.ends_with(close)) {
      t = trim_view(t.substr(open.size(), t.size() - open.size() - close.size()));
      break;
    }
  }
  return std::string(t);
}

std::string clean_cloud_text(const nlohmann::json& content) {
  std::string text;
  if (content.is_string()) {
    text = content.get<std::string>();
  } else if (content.is_array()) {
    for (const auto& part : content) {
      if (!part.is_object()) continue;
      auto it = part.find("text");
      if (it != part.end() && it->is_string()) text += it->get<std::string>();
    }
  }
  return clean_latex(text);
}

std::string fix_cjk(std::string_view latex) {
  // 1. \mathrm{恒 力} -> \text{恒力}
  std::string step1;
  for (size_t i = 0; i < latex.size();) {
    if (auto g = group_at(latex, i, "\\mathrm"); g && contains_cjk(g->content)) {
      step1 += "\\text{" + without_spaces(g->content) + "}";
      i = g->end;
    } else {
      step1 += latex[i++];
    }
  }
  // 2. Bare CJK runs outside \text{} -> \text{run}
  std::string out;
  std::string_view s = step1;
  size_t piece_start = 0;
  for (size_t i = 0; i < s.size();) {
    if (auto g = group_at(s, i, "\\text")) {
      out += wrap_cjk_runs(s.substr(piece_start, i - piece_start));
      out.append(s.substr(i, g->end - i));
      i = piece_start = g->end;
    } else {
      ++i;
    }
  }
  out += wrap_cjk_runs(s.substr(piece_start));
  return out;
}

std::string tidy_spaces(std::string_view s) {
  std::string out;
  auto ends_with_control_word = [&out] {
    size_t i = out.size();
    while (i > 0 && is_ascii_letter(out[i - 1])) --i;
    return i < out.size() && i > 0 && out[i - 1] == '\\';
  };
  size_t i = 0;
  while (i < s.size()) {
    if (auto g = group_at(s, i, "\\text")) {
      out.append(s.substr(i, g->end - i));
      i = g->end;
      continue;
    }
    if (is_space(s[i])) {
      while (i < s.size() && is_space(s[i])) ++i;
      if (i < s.size() && is_alpha(code_point_at(s, i).first) && ends_with_control_word()) out += ' ';
      continue;
    }
    out += s[i++];
  }
  return out;
}

}  // namespace mwk::recognize
