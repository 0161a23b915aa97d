#include "convert/latex_tokenizer.h"

#include "convert/latex_errors.h"
#include "convert/unicode_text.h"

namespace mwk::latex {
namespace {

bool is_ascii_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_space(char32_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::vector<Token> tokenize(std::string_view source) {
  std::vector<Token> tokens;
  tokens.reserve(source.size() + 1);
  std::vector<char32_t> cps = text::code_points(source);
  size_t i = 0;
  auto push = [&](TokenKind kind, std::string text, size_t position) {
    tokens.push_back(Token{kind, std::move(text), position});
  };
  while (i < cps.size()) {
    char32_t c = cps[i];
    size_t position = i + 1;
    if (is_space(c)) {
      while (i < cps.size() && is_space(cps[i])) ++i;
      push(TokenKind::space, " ", position);
      continue;
    }
    if (c == '%') {
      while (i < cps.size() && cps[i] != '\n') ++i;
      continue;
    }
    if (c == '\\') {
      if (i + 1 >= cps.size()) fail("末尾多了一个反斜杠", position);
      if (is_ascii_letter(cps[i + 1])) {
        size_t j = i + 1;
        std::string name;
        while (j < cps.size() && is_ascii_letter(cps[j])) name += static_cast<char>(cps[j++]);
        push(TokenKind::command, std::move(name), position);
        i = j;
        // Spaces after a control word only end its name.
        while (i < cps.size() && is_space(cps[i])) ++i;
        continue;
      }
      char32_t symbol = cps[i + 1];
      if (is_space(symbol)) symbol = ' ';
      if (symbol < 0x20 && symbol != ' ') fail("含有无法识别的控制字符", position + 1);
      push(TokenKind::command, text::to_utf8(symbol), position);
      i += 2;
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
    push(kind, text::to_utf8(c), position);
    ++i;
  }
  push(TokenKind::end, "", cps.size() + 1);
  return tokens;
}

bool is_control_word(const Token& token) {
  if (token.kind != TokenKind::command || token.text.empty()) return false;
  char c = token.text[0];
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace mwk::latex
