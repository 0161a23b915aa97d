/*
 * Parses version texts into three integers and compares them. compare_versions calls parse_version
 * on both sides, and parse_version uses read_number to cap the digit count of each part. Any
 * unreadable text falls back to 0.0.0.
 */
#include "foundation/version_text.h"

#include <cctype>

namespace mwk {
namespace {

bool read_number(std::string_view text, std::size_t& at, std::size_t max_digits, int& value) {
  std::size_t start = at;
  while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])) && at - start < max_digits + 1) ++at;
  std::size_t digits = at - start;
  // The caps of 4, 5 and 6 digits keep every part well inside int.
  if (digits == 0 || digits > max_digits) return false;
  value = 0;
  for (std::size_t i = start; i < at; ++i) value = value * 10 + (text[i] - '0');
  return true;
}

}  // namespace

std::optional<VersionTriple> parse_version(std::string_view text) {
  std::size_t at = 0;
  auto skip_spaces = [&] {
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
  };
  skip_spaces();
  if (at < text.size() && text[at] == 'v') ++at;
  VersionTriple version{0, 0, 0};
  // Digit limits for major, minor and patch. A part that is left out stays 0, so "1.2" gives {1,
  // 2, 0}.
  constexpr std::size_t max_digits[] = {4, 5, 6};
  if (!read_number(text, at, max_digits[0], version[0])) return std::nullopt;
  for (int part = 1; part < 3 && at < text.size() && text[at] == '.'; ++part) {
    ++at;
    if (!read_number(text, at, max_digits[part], version[part])) return std::nullopt;
  }
  skip_spaces();
  if (at != text.size()) return std::nullopt;
  return version;
}

int compare_versions(std::string_view a, std::string_view b) {
  VersionTriple left = parse_version(a).value_or(VersionTriple{0, 0, 0});
  VersionTriple right = parse_version(b).value_or(VersionTriple{0, 0, 0});
  // std::array compares element by element, so "1.10" ({1,10,0}) ranks above "1.9" ({1,9,0}).
  return left < right ? -1 : (right < left ? 1 : 0);
}

}  // namespace mwk
