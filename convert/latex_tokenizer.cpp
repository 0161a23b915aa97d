#include "convert/latex_tokenizer.h"

#include "convert/latex_errors.h"
#include "convert/unicode_text.h"

namespace mwk::latex {
namespace {

bool is_ascii_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_space(char32_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

TokenList tokenize(std::string_view source) {
  TokenList list;
  std::vector<Token>& tokens = list.tokens;
  tokens.reserve(source.size() + 1);
  // One code point of the source: its value and its bytes.
  struct CodePoint {
    char32_t value;
    size_t begin, end;
  };
  auto read = [&](size_t at) {
    size_t end = at;
    char32_t c = text::next_code_point(source, end);
    return CodePoint{c, at, end};
  };
  // The character's UTF-8 text: its own bytes unless they were not its UTF-8 form.
  auto spelling = [&](const CodePoint& cp) -> std::string_view {
    std::string_view own = source.substr(cp.begin, cp.end - cp.begin);
    if (cp.value < 0x80 && own.size() == 1) return own;  // plain ASCII, the common case
    std::string utf8 = text::to_utf8(cp.value);
    if (own == utf8) return own;
    return list.respelled.emplace_back(std::move(utf8));
  };
  auto push = [&](TokenKind kind, std::string_view text, size_t position) {
    tokens.push_back(Token{kind, text, position});
  };
  // Skips white space from `at`, counting code points; a space may be spelt overlong, so the
  // text is decoded rather than tested byte by byte.
  auto skip_spaces = [&](size_t& at, size_t& index) {
    while (at < source.size()) {
      CodePoint next = read(at);
      if (!is_space(next.value)) break;
      at = next.end;
      ++index;
    }
  };
  size_t at = 0;     // byte offset
  size_t index = 0;  // code points before `at`
  while (at < source.size()) {
    CodePoint cp = read(at);
    char32_t c = cp.value;
    size_t position = index + 1;
    if (is_space(c)) {
      skip_spaces(at, index);
      push(TokenKind::space, " ", position);
      continue;
    }
    if (c == '%') {
      while (at < source.size()) {
        CodePoint next = read(at);
        if (next.value == '\n') break;
        at = next.end;
        ++index;
      }
      continue;
    }
    if (c == '\\') {
      if (cp.end >= source.size()) fail("末尾多了一个反斜杠", position);
      CodePoint next = read(cp.end);
      if (is_ascii_letter(next.value)) {
        // The name is its own bytes unless a letter was spelt in more bytes than one.
        std::string name;
        bool own_bytes = true;
        size_t end = cp.end;
        while (end < source.size()) {
          CodePoint letter = read(end);
          if (!is_ascii_letter(letter.value)) break;
          own_bytes = own_bytes && letter.end == letter.begin + 1;
          name += static_cast<char>(letter.value);
          end = letter.end;
          ++index;
        }
        push(TokenKind::command,
             own_bytes ? source.substr(cp.end, end - cp.end)
                       : std::string_view(list.respelled.emplace_back(std::move(name))),
             position);
        ++index;  // the backslash
        at = end;
        // Spaces after a control word only end its name.
        skip_spaces(at, index);
        continue;
      }
      bool space = is_space(next.value);
      if (!space && next.value < 0x20) fail("含有无法识别的控制字符", position + 1);
      push(TokenKind::command, space ? std::string_view(" ") : spelling(next), position);
      at = next.end;
      index += 2;
      continue;
    }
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
      case '\'': kind = TokenKind::prime; break;
      case '~': kind = TokenKind::tilde; break;
      default: break;
    }
    push(kind, spelling(cp), position);
    at = cp.end;
    ++index;
  }
  push(TokenKind::end, "", index + 1);
  return list;
}

bool is_control_word(const Token& token) {
  if (token.kind != TokenKind::command || token.text.empty()) return false;
  char c = token.text[0];
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace mwk::latex
