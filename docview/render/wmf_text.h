// The byte strings of metafile text records turned into characters: the Symbol font's encoding,
// GBK, Shift_JIS and Windows-1252, chosen by the font's character set and face name.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mwk::docview::wmf_text {

inline constexpr char32_t REPLACEMENT = 0xFFFD;

// Character sets of the font record that decide the encoding and the font.
inline constexpr int CHARSET_SYMBOL = 2;
inline constexpr int CHARSET_SHIFTJIS = 128;
inline constexpr int CHARSET_HANGUL = 129;
inline constexpr int CHARSET_GB2312 = 134;
inline constexpr int CHARSET_BIG5 = 136;

// One decoded character and how many bytes of the record it took.
struct Char {
  char32_t code;
  int bytes;
};

// The text bytes decoded for a font of that character set and face (face as UTF-8). Undecodable
// bytes become U+FFFD; every byte belongs to exactly one character.
std::vector<Char> decode(std::string_view bytes, int charset, std::string_view face);

// The face name bytes of a font record: GBK for character set 134, else Windows-1252 (Latin-1
// when that fails). Returned as UTF-8.
std::string decode_face(std::string_view bytes, int charset);

char32_t symbol_char(unsigned char byte);
void append_utf8(std::string& out, char32_t code);

}  // namespace mwk::docview::wmf_text
