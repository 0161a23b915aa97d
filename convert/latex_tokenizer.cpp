#include "convert/latex_tokenizer.h"

#include <array>

#include "convert/latex_errors.h"
#include "convert/unicode_text.h"

namespace mwk::latex {
namespace {

constexpr std::string_view kReplacement = "\uFFFD";

bool is_ascii_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_space(char32_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The token kind of each ASCII character that stands for itself or for a TeX category.
constexpr std::array<TokenKind, 128> kAsciiKinds = [] {
  std::array<TokenKind, 128> kinds{};
  kinds.fill(TokenKind::character);
  kinds['{'] = TokenKind::begin_group;
  kinds['}'] = TokenKind::end_group;
  kinds['^'] = TokenKind::superscript;
  kinds['_'] = TokenKind::subscript;
  kinds['&'] = TokenKind::align_tab;
  kinds['\''] = TokenKind::prime;
  kinds['~'] = TokenKind::tilde;
  return kinds;
}();

}  // namespace

std::vector<Token> tokenize(std::string_view source) {
  // Each pass of the loop below reads at least one byte and adds at most one token, so the
  // tokens fit in size + 1 (the end token): the vector is sized once, filled by index and cut
  // to the count.
  std::vector<Token> tokens(source.size() + 1);
  size_t count = 0;
  const size_t size = source.size();
  // Reads the character at `at` and moves past it. The decoder turns every byte that is not
  // part of a shortest-form UTF-8 sequence into U+FFFD, so letters, spaces and backslashes are
  // single ASCII bytes and only those bytes need testing below.
  auto read = [&](size_t& at, char32_t& value) -> std::string_view {
    size_t begin = at;
    auto byte = static_cast<unsigned char>(source[at]);
    if (byte < 0x80) {
      value = byte;
      ++at;
    } else {
      value = text::next_code_point(source, at);
      if (value == 0xFFFD) return kReplacement;
    }
    return source.substr(begin, at - begin);
  };
  auto push = [&](TokenKind kind, std::string_view text, size_t position) {
    tokens[count++] = Token{kind, text, position};
  };
  size_t at = 0;     // byte offset
  size_t index = 0;  // characters before `at`
  auto skip_spaces = [&] {
    while (at < size && is_space(static_cast<unsigned char>(source[at]))) {
      ++at;
      ++index;
    }
  };
  while (at < size) {
    const size_t position = index + 1;
    const auto byte = static_cast<unsigned char>(source[at]);
    if (is_space(byte)) {
      skip_spaces();
      push(TokenKind::space, " ", position);
      continue;
    }
    if (byte == '%') {
      char32_t c = 0;
      while (at < size && source[at] != '\n') {
        read(at, c);
        ++index;
      }
      continue;
    }
    if (byte == '\\') {
      if (at + 1 >= size) fail("末尾多了一个反斜杠", position);
      size_t name_end = at + 1;
      while (name_end < size && is_ascii_letter(static_cast<unsigned char>(source[name_end]))) {
        ++name_end;
      }
      if (name_end > at + 1) {
        push(TokenKind::command, source.substr(at + 1, name_end - at - 1), position);
        index += name_end - at;
        at = name_end;
        // Spaces after a control word only end its name.
        skip_spaces();
        continue;
      }
      size_t next = at + 1;
      char32_t c = 0;
      std::string_view spelling = read(next, c);
      bool space = is_space(c);
      if (!space && c < 0x20) fail("含有无法识别的控制字符", position + 1);
      push(TokenKind::command, space ? std::string_view(" ") : spelling, position);
      at = next;
      index += 2;
      continue;
    }
    if (byte >= 0x20 && byte < 0x7F) {  // printable ASCII, most of any formula
      push(kAsciiKinds[byte], source.substr(at, 1), position);
      ++at;
      ++index;
      continue;
    }
    char32_t c = 0;
    std::string_view spelling = read(at, c);
    if (c < 0x20 || c == 0x7F || c == 0xFFFE || c == 0xFFFF) {
      fail("含有无法识别的控制字符", position);
    }
    TokenKind kind = TokenKind::character;
    switch (c) {
      case '{': kind = TokenKind::begin_group; break;
      case '}': kind = TokenKind::end_group; break;
      case '^': kind = TokenKind::superscript; break;
      case '_': kind = TokenKind::subscript; break;
      case '&': kind = TokenKind::align_tab; break;
      case '\'':
      case U'\u2032':  // ′ typed directly
        kind = TokenKind::prime;
        break;
      case '~': kind = TokenKind::tilde; break;
      default: break;
    }
    push(kind, spelling, position);
    ++index;
  }
  push(TokenKind::end, "", index + 1);
  tokens.resize(count);
  return tokens;
}

bool is_control_word(const Token& token) {
  if (token.kind != TokenKind::command || token.text.empty()) return false;
  char c = token.text[0];
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace mwk::latex
