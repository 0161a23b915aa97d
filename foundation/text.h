// Small text helpers shared by every subsystem.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

namespace mwk {

// The text without leading and trailing white space (ASCII), as a view into `s`.
inline std::string_view trim_view(std::string_view s) {
  constexpr std::string_view blanks = " \t\r\n\f\v";
  auto first = s.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  auto last = s.find_last_not_of(blanks);
  return s.substr(first, last - first + 1);
}

// The text without leading and trailing white space (ASCII).
inline std::string trim(std::string_view s) { return std::string(trim_view(s)); }

// ASCII lower case; other bytes unchanged.
inline std::string to_lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace mwk
