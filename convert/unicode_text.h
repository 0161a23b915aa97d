// UTF-8 helpers for the converters: decoding code points, counting characters, CJK tests.
//
// Invalid UTF-8 bytes, overlong forms included, decode as U+FFFD one byte at a time, so every
// helper terminates and never reads past the text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mwk::text {

// Decodes the code point starting at `pos` and advances `pos` past it.
char32_t next_code_point(std::string_view text, size_t& pos);

std::vector<char32_t> code_points(std::string_view text);
size_t count_code_points(std::string_view text);
void append_utf8(std::string& out, char32_t cp);
std::string to_utf8(char32_t cp);

// CJK as the normalisation counts it: U+3400-4DBF, U+4E00-9FFF, U+F900-FAFF, U+3000-303F,
// U+FF00-FFEF.
bool is_cjk(char32_t cp);
// Non-empty and holding at least one CJK character.
bool has_cjk(std::string_view text);

// Unicode decimal digit (general category Nd).
bool is_decimal_digit(char32_t cp);

// XML whitespace: space, tab, carriage return, line feed.
inline bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
std::string trim_xml_space(std::string_view text);
// Runs of XML whitespace become one space; none at either end.
std::string normalize_space(std::string_view text);

}  // namespace mwk::text
