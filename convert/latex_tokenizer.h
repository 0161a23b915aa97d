// Splits LaTeX source into tokens for the parser.
//
// Control words (`\frac`) and control symbols (`\,`, `\{`) become commands; every other
// character is one token, with whitespace runs folded into one space token and `%` comments
// dropped. Positions count characters from 1, so error texts can point at the place. Bytes that
// are not UTF-8 (overlong forms included) become U+FFFD; control characters that XML cannot
// carry are rejected.
#pragma once

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace mwk::latex {

enum class TokenKind {
  command,      // text = name without the backslash ("frac", ",", "{")
  character,    // text = one character (UTF-8)
  begin_group,  // {
  end_group,    // }
  superscript,  // ^
  subscript,    // _
  align_tab,    // &
  space,        // a run of whitespace
  prime,        // '
  tilde,        // ~
  end,          // end of input
};

// Whether `text` is the literal `word`. The length is known when compiling, so the comparison
// is a few instructions rather than a library call: it runs for most tokens.
template <size_t N>
bool spelled(std::string_view text, const char (&word)[N]) {
  return text.size() == N - 1 && std::memcmp(text.data(), word, N - 1) == 0;
}

struct Token {
  TokenKind kind;
  std::string_view text;  // see tokenize for where it points
  size_t position;        // 1-based character index in the source

  template <size_t N>
  bool is_command(const char (&name)[N]) const {
    return kind == TokenKind::command && spelled(text, name);
  }
  bool is_char(std::string_view c) const { return kind == TokenKind::character && text == c; }
  bool is_char(char c) const {
    return kind == TokenKind::character && text.size() == 1 && text[0] == c;
  }
};

// Token texts point into the source, which must outlive them, or into static strings (a single
// space, U+FFFD for bytes that are not UTF-8). Fails with ConversionError on a lone trailing
// backslash or a forbidden control character.
std::vector<Token> tokenize(std::string_view source);

// True for a control word made of letters (as opposed to a control symbol like `\,`).
bool is_control_word(const Token& token);

}  // namespace mwk::latex
