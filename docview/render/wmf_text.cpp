/*
 * Turns the byte strings of metafile text and font-name records into Unicode characters, each
 * paired with the number of input bytes it came from. `decode` picks an encoding from the record's
 * charset or font face: the Symbol font's table, GBK for Chinese charsets and faces, Shift JIS, or
 * Windows-1252 otherwise. Two-byte code pages go through a per-thread iconv converter that is fed
 * one byte pair at a time. `decode_face` produces UTF-8 font names, and `append_utf8` does the
 * UTF-8 encoding for it.
 */
#include "docview/render/wmf_text.h"

#include <cerrno>
#include <cstring>
#include <optional>
#include <iconv.h>

#include "foundation/text.h"

namespace mwk::docview::wmf_text {
namespace {

// Windows-1252's bytes 0x80..0x9F; zero marks the five undefined ones.
constexpr char16_t CP1252_HIGH[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// Bytes outside 0x80..0x9F keep their own value, because Windows-1252 matches Latin-1 there. For
// example, 0xE9 gives U+00E9 and 0x41 gives 'A'. Only the five table zeros become REPLACEMENT.
char32_t cp1252_char(unsigned char b) {
  if (b >= 0x80 && b < 0xA0) {
    char16_t c = CP1252_HIGH[b - 0x80];
    return c ? c : REPLACEMENT;
  }
  return b;
}

// The Symbol font's encoding from 0x20 up; zero means "the byte's own value". Private-use
// pieces are replaced by the Unicode characters that show them (bracket and brace pieces, the
// integral extension, the overline), as a font without the private-use area draws nothing there.
constexpr char16_t SYMBOL_TABLE[224] = {
    // 0x20
    0x0020, 0x0021, 0x2200, 0x0023, 0x2203, 0x0025, 0x0026, 0x220B, 0x0028, 0x0029, 0x2217, 0x002B,
    0x002C, 0x2212, 0x002E, 0x002F,
    // 0x30
    0x0030, 0x0031, 0x0032, 0x0033, 0x0034, 0x0035, 0x0036, 0x0037, 0x0038, 0x0039, 0x003A, 0x003B,
    0x003C, 0x003D, 0x003E, 0x003F,
    // 0x40
    0x2245, 0x0391, 0x0392, 0x03A7, 0x0394, 0x0395, 0x03A6, 0x0393, 0x0397, 0x0399, 0x03D1, 0x039A,
    0x039B, 0x039C, 0x039D, 0x039F,
    // 0x50
    0x03A0, 0x0398, 0x03A1, 0x03A3, 0x03A4, 0x03A5, 0x03C2, 0x03A9, 0x039E, 0x03A8, 0x0396, 0x005B,
    0x2234, 0x005D, 0x22A5, 0x005F,
    // 0x60
    0x203E, 0x03B1, 0x03B2, 0x03C7, 0x03B4, 0x03B5, 0x03C6, 0x03B3, 0x03B7, 0x03B9, 0x03D5, 0x03BA,
    0x03BB, 0x03BC, 0x03BD, 0x03BF,
    // 0x70
    0x03C0, 0x03B8, 0x03C1, 0x03C3, 0x03C4, 0x03C5, 0x03D6, 0x03C9, 0x03BE, 0x03C8, 0x03B6, 0x007B,
    0x007C, 0x007D, 0x223C, 0,
    // 0x80..0x9F: undefined
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    // 0xA0
    0, 0x03D2, 0x2032, 0x2264, 0x2044, 0x221E, 0x0192, 0x2663, 0x2666, 0x2665, 0x2660, 0x2194,
    0x2190, 0x2191, 0x2192, 0x2193,
    // 0xB0
    0x00B0, 0x00B1, 0x2033, 0x2265, 0x00D7, 0x221D, 0x2202, 0x2022, 0x00F7, 0x2260, 0x2261, 0x2248,
    0x2026, 0x23D0, 0x23AF, 0x21B5,
    // 0xC0
    0x2135, 0x2111, 0x211C, 0x2118, 0x2297, 0x2295, 0x2205, 0x2229, 0x222A, 0x2283, 0x2287, 0x2284,
    0x2282, 0x2286, 0x2208, 0x2209,
    // 0xD0
    0x2220, 0x2207, 0x00AE, 0x00A9, 0x2122, 0x220F, 0x221A, 0x22C5, 0x00AC, 0x2227, 0x2228, 0x21D4,
    0x21D0, 0x21D1, 0x21D2, 0x21D3,
    // 0xE0
    0x25CA, 0x3008, 0, 0, 0, 0x2211, 0x239B, 0x239C, 0x239D, 0x23A1, 0x23A2, 0x23A3, 0x23A7, 0x23A8,
    0x23A9, 0x23AA,
    // 0xF0
    0, 0x3009, 0x222B, 0x2320, 0x23AE, 0x2321, 0x239E, 0x239F, 0x23A0, 0x23A4, 0x23A5, 0x23A6, 0x23AB,
    0x23AC, 0x23AD, 0};

// One iconv conversion of a two-byte character; per thread, opened on first use.
class DoubleByteDecoder {
 public:
  // iconv_open returns (iconv_t)-1 when the system lacks the encoding; that value is kept so
  // `convert` can answer REPLACEMENT instead of failing.
  explicit DoubleByteDecoder(const char* encoding) : cd_(iconv_open("UTF-32LE", encoding)) {}
  ~DoubleByteDecoder() {
    if (cd_ != reinterpret_cast<iconv_t>(-1)) iconv_close(cd_);
  }
  DoubleByteDecoder(const DoubleByteDecoder&) = delete;
  DoubleByteDecoder& operator=(const DoubleByteDecoder&) = delete;

  // The character of these bytes, or nothing when they are not one character.
  char32_t convert(const char* bytes, std::size_t count) {
    if (cd_ == reinterpret_cast<iconv_t>(-1)) return REPLACEMENT;
    // Resets the shift state so that nothing left over from an earlier, failed pair affects this
    // one.
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    char* in = const_cast<char*>(bytes);
    std::size_t in_left = count;
    unsigned char out[8];
    char* out_ptr = reinterpret_cast<char*>(out);
    std::size_t out_left = sizeof out;
    // The pair is accepted only if every input byte was consumed and exactly 4 of the 8 output
    // bytes were written, which is one UTF-32 character. Input that is invalid, incomplete or
    // yields two characters becomes REPLACEMENT.
    if (iconv(cd_, &in, &in_left, &out_ptr, &out_left) == static_cast<std::size_t>(-1) || in_left != 0 ||
        out_left != 4)
      return REPLACEMENT;
    // Assembles the little-endian UTF-32 output. For example, the output bytes 2F 4E 00 00 give
    // U+4E2F.
    return static_cast<char32_t>(out[0] | out[1] << 8 | out[2] << 16 | static_cast<char32_t>(out[3]) << 24);
  }

 private:
  iconv_t cd_;
};

// Bytes of a double-byte code page: a lead byte and the next byte form one character; a byte
// pair the code page does not know, or a stray byte, is one replacement character.
template <class SingleByte, class IsLead>
std::vector<Char> decode_double_byte(std::string_view bytes, DoubleByteDecoder& decoder, SingleByte single_byte,
                                     IsLead is_lead) {
  std::vector<Char> out;
  // A failed pair advances only one byte, so the second byte is tried again as the start of a
  // character. For GBK, "A" followed by a lone 0x81 gives 'A' (1 byte) and then REPLACEMENT (1
  // byte).
  for (std::size_t i = 0; i < bytes.size();) {
    auto b = static_cast<unsigned char>(bytes[i]);
    if (auto single = single_byte(b)) {
      out.push_back({*single, 1});
      ++i;
      continue;
    }
    // The `i + 1 < size` test keeps a lead byte at the very end from reading past the data; that
    // byte is replaced instead.
    char32_t c = is_lead(b) && i + 1 < bytes.size() ? decoder.convert(bytes.data() + i, 2) : REPLACEMENT;
    if (c == REPLACEMENT) {
      out.push_back({REPLACEMENT, 1});
      ++i;
    } else {
      out.push_back({c, 2});
      i += 2;
    }
  }
  return out;
}

std::vector<Char> decode_gbk(std::string_view bytes) {
  // Each thread opens its own descriptor on its first call, because an iconv descriptor carries
  // conversion state and cannot be shared between threads.
  thread_local DoubleByteDecoder gbk("GBK");
  return decode_double_byte(
      bytes, gbk, [](unsigned char b) { return b < 0x80 ? std::optional<char32_t>(b) : std::nullopt; },
      [](unsigned char b) { return b >= 0x81 && b <= 0xFE; });
}

std::vector<Char> decode_shift_jis(std::string_view bytes) {
  thread_local DoubleByteDecoder sjis("SHIFT_JIS");
  return decode_double_byte(
      bytes, sjis,
      [](unsigned char b) -> std::optional<char32_t> {
        if (b < 0x80) return b;
        // Shift JIS single bytes 0xA1..0xDF map in order onto U+FF61..U+FF9F. For example, 0xB1
        // gives 0xFF61 + 0x10 = U+FF71.
        if (b >= 0xA1 && b <= 0xDF) return static_cast<char32_t>(0xFF61 + (b - 0xA1));  // half-width katakana
        return std::nullopt;
      },
      [](unsigned char b) { return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC); });
}

bool contains_any(std::string_view haystack, std::initializer_list<std::string_view> needles) {
  for (auto n : needles)
    if (haystack.find(n) != std::string_view::npos) return true;
  return false;
}

}  // namespace

// The table starts at 0x20, so a byte b reads entry b − 0x20. Bytes below 0x20 and bytes whose
// entry is zero come back unchanged.
char32_t symbol_char(unsigned char byte) {
  if (byte < 0x20) return byte;
  char16_t c = SYMBOL_TABLE[byte - 0x20];
  return c ? c : byte;
}

void append_utf8(std::string& out, char32_t c) {
  // Surrogates and values above U+10FFFF cannot be encoded in UTF-8, so they are written as
  // REPLACEMENT. For example, U+00E9 takes the two-byte branch: 0xC0|(0xE9>>6) = 0xC3, then
  // 0x80|0x29 = 0xA9.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = REPLACEMENT;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | c >> 6);
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | c >> 12);
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | c >> 18);
    out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::vector<Char> decode(std::string_view bytes, int charset, std::string_view face) {
  std::string lower_face = to_lower(face);
  // The face name is lowercased before it is compared. A Symbol charset or face takes priority
  // over everything else. A face containing one of the listed Chinese font names, as a substring,
  // selects GBK even when the charset says otherwise. The BIG5 charset is also sent to the GBK
  // decoder.
  if (charset == CHARSET_SYMBOL || lower_face == "symbol") {
    std::vector<Char> out;
    out.reserve(bytes.size());
    for (char b : bytes) out.push_back({symbol_char(static_cast<unsigned char>(b)), 1});
    return out;
  }
  if (charset == CHARSET_GB2312 || charset == CHARSET_BIG5 ||
      contains_any(lower_face, {"宋", "黑", "楷", "simsun", "simhei"}))
    return decode_gbk(bytes);
  if (charset == CHARSET_SHIFTJIS) return decode_shift_jis(bytes);
  std::vector<Char> out;
  out.reserve(bytes.size());
  for (char b : bytes) out.push_back({cp1252_char(static_cast<unsigned char>(b)), 1});
  return out;
}

// A GB2312 charset is decoded as GBK. Any other charset uses Windows-1252 only when every byte is
// defined there. If any byte is one of the five undefined ones, the whole name is written byte for
// byte as Latin-1 code points, so 0x81 becomes U+0081 and no replacement character appears.
std::string decode_face(std::string_view bytes, int charset) {
  std::string out;
  if (charset == CHARSET_GB2312) {
    for (const Char& c : decode_gbk(bytes)) append_utf8(out, c.code);
    return out;
  }
  bool cp1252_ok = true;
  for (char b : bytes) cp1252_ok = cp1252_ok && cp1252_char(static_cast<unsigned char>(b)) != REPLACEMENT;
  for (char b : bytes) {
    auto byte = static_cast<unsigned char>(b);
    append_utf8(out, cp1252_ok ? cp1252_char(byte) : byte);
  }
  return out;
}

}  // namespace mwk::docview::wmf_text
