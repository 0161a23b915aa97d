// The parser's arguments (math, optional, raw, dimensions) and text mode (\text{..}).
#include <optional>
#include <string>
#include <vector>

#include "convert/latex_commands.h"
#include "convert/latex_errors.h"
#include "convert/latex_parser_state.h"
#include "convert/latex_tokenizer.h"

namespace mwk::latex::parsing {

// --- arguments -------------------------------------------------------------------------------

MathNode Parser::parse_math_argument(const CommandText& command) {
  skip_spaces();
  const Token& t = current();
  if (t.kind == TokenKind::end || t.kind == TokenKind::end_group ||
      t.kind == TokenKind::align_tab || t.kind == TokenKind::superscript ||
      t.kind == TokenKind::subscript || (t.kind == TokenKind::command && at_list_end(Stop{}))) {
    fail(command.str() + " 缺少参数", t.position);
  }
  Base b = parse_base(true);
  if (!b.produced) fail(command.str() + " 缺少参数", t.position);
  return std::move(b.node);
}

std::optional<MathNode> Parser::parse_optional_argument(const CommandText& command) {
  skip_spaces();
  if (!current().is_char('[')) return std::nullopt;
  size_t open = pos_;
  size_t close = pairs_[open];
  if (close == kNone || close < open) {
    fail(command.str() + " 的可选参数缺少 ]", current().position);
  }
  advance();
  std::vector<MathNode> inner = parse_list(Stop{close});
  if (pos_ != close) fail_at_stop(tokens_[open].position, "[");
  advance();
  return mrow_of(std::move(inner));
}

std::string Parser::parse_raw_argument(const CommandText& command) {
  skip_spaces();
  if (current().kind != TokenKind::begin_group) {
    fail(command.str() + " 缺少参数", current().position);
  }
  size_t open = current().position;
  advance();
  std::string raw;
  int depth = 0;
  for (;;) {
    const Token& t = current();
    if (t.kind == TokenKind::end) fail("缺少右花括号", open);
    if (t.kind == TokenKind::end_group) {
      if (depth == 0) break;
      --depth;
    }
    if (t.kind == TokenKind::begin_group) ++depth;
    if (t.kind == TokenKind::command) raw += "\\";
    raw += t.text;
    advance();
  }
  advance();
  return raw;
}

// \kern1em, \kern -3pt, \kern{0.5em}: a TeX dimension, braced or not. Returns it as a length
// that length_in_em reads.
std::string Parser::parse_dimension(const CommandText& command, bool glue) {
  skip_spaces();
  const Token& start = current();
  if (start.kind == TokenKind::end || start.kind == TokenKind::end_group ||
      start.kind == TokenKind::align_tab || at_list_end(Stop{})) {
    fail(command.str() + " 缺少参数", start.position);
  }
  bool braced = start.kind == TokenKind::begin_group;
  if (braced) advance();
  std::optional<std::string> length = read_dimension(false);
  // Glue stretches and shrinks; a fixed space keeps neither.
  if (length && glue && take_keyword("plus") && !read_dimension(true)) length.reset();
  if (length && glue && take_keyword("minus") && !read_dimension(true)) length.reset();
  if (length && braced) {
    skip_spaces();
    if (current().kind != TokenKind::end_group) length.reset();
    advance();
  }
  if (!length) fail(command.str() + " 的长度写法有误", start.position);
  return *length;
}

// Signs, a decimal number (TeX takes a comma for the point too), a unit; `fil` units when
// reading stretch, which give "".
std::optional<std::string> Parser::read_dimension(bool fil_allowed) {
  bool negative = false;
  for (;;) {
    skip_spaces();
    if (!current().is_char('-') && !current().is_char('+')) break;
    negative = negative != current().is_char('-');
    advance();
  }
  std::string number = negative ? "-" : "";
  bool digits = false, point = false;
  for (;; advance()) {
    const Token& t = current();
    if (t.kind != TokenKind::character || t.text.size() != 1) break;
    char c = t.text[0];
    if (c >= '0' && c <= '9') {
      digits = true;
      number += c;
    } else if ((c == '.' || c == ',') && !point) {
      point = true;
      number += '.';
    } else {
      break;
    }
  }
  if (!digits) return std::nullopt;
  skip_spaces();
  if (fil_allowed && take_keyword("fil")) {
    int more = 0;  // fill, filll
    while (more < 2 && take_keyword("l")) ++more;
    return "";
  }
  take_keyword("true");
  for (std::string_view unit : {"em", "ex", "pt", "pc", "mm", "cm", "in", "bp", "dd", "cc", "sp",
                                "mu", "px"}) {
    if (!take_keyword(unit)) continue;
    std::string length = number + std::string(unit);
    if (!length_in_em(length)) return std::nullopt;
    return length;
  }
  return std::nullopt;
}

// Consumes the letters of `word` (any case, as TeX's keywords), after spaces, only when all
// of them are there.
bool Parser::take_keyword(std::string_view word) {
  size_t i = pos_;
  while (tokens_[i].kind == TokenKind::space) ++i;
  size_t start = i;
  for (char w : word) {
    const Token& t = tokens_[i];
    if (t.kind != TokenKind::character || t.text.size() != 1 || (t.text[0] | 0x20) != w) {
      return false;
    }
    ++i;
  }
  pos_ = start + word.size();
  return true;
}

MathNode Parser::parse_text_argument(const CommandText& command, std::string_view variant) {
  skip_spaces();
  if (current().kind != TokenKind::begin_group) {
    // \text x: a single character, as in TeX.
    const Token& t = current();
    if (t.kind != TokenKind::character) fail(command.str() + " 缺少参数", t.position);
    MathNode n("mtext", t.text);
    if (!variant.empty()) n.set("mathvariant", variant);
    advance();
    return n;
  }
  size_t open = current().position;
  advance();
  std::vector<MathNode> segments;
  parse_text_into(segments, variant, open);
  if (segments.empty()) {
    MathNode n("mtext");
    if (!variant.empty()) n.set("mathvariant", variant);
    return n;
  }
  return mrow_of(std::move(segments));
}

// Reads text up to the `}` that closes the group opened at `open_position`, consuming it.
void Parser::parse_text_into(std::vector<MathNode>& segments, std::string_view variant,
                             size_t open_position) {
  DepthGuard guard(*this);
  std::string buffer;
  auto flush = [&] {
    if (buffer.empty()) return;
    // Spaces at the edges would be dropped as XML whitespace; keep them as no-break spaces.
    if (buffer.front() == ' ') buffer.replace(0, 1, "\u00A0");
    if (buffer.back() == ' ') buffer.replace(buffer.size() - 1, 1, "\u00A0");
    MathNode n("mtext", buffer);
    if (!variant.empty()) n.set("mathvariant", variant);
    segments.push_back(std::move(n));
    buffer.clear();
  };
  for (;;) {
    const Token& t = current();
    switch (t.kind) {
      case TokenKind::end:
        fail("缺少右花括号", open_position);
      case TokenKind::end_group:
        advance();
        flush();
        return;
      case TokenKind::begin_group:
        flush();
        advance();
        parse_text_into(segments, variant, t.position);
        continue;
      case TokenKind::align_tab:
        fail("& 只能用在表格或对齐环境中", t.position);
      case TokenKind::space:
        buffer += ' ';
        break;
      case TokenKind::tilde:
        buffer += "\u00A0";
        break;
      case TokenKind::command: {
        std::string_view name = t.text;
        if (name.size() == 1 && std::string("%$&#_{}").find(name) != std::string::npos) {
          buffer += name;
        } else if (name == " " || name == "nobreakspace") {
          buffer += "\u00A0";
        } else if (name == ",") {
          buffer += "\u2009";
        } else if (name == "quad") {
          buffer += "\u2003";
        } else if (name == "qquad") {
          buffer += "\u2003\u2003";
        } else if (name == "textbackslash") {
          buffer += "\\";
        } else if (const CommandSpec* spec = find_command(name);
                   spec && std::string_view(spec->shape) == "t" && spec->build != nullptr) {
          flush();
          advance();
          bool font = spec->text_font == TextFont::from_data;
          MathNode inner = parse_text_argument(name, font ? spec->data : "");
          if (!font) {
            // \textcircled, \fbox: built as outside text.
            Invocation call;
            call.name = spec->name;
            call.args.emplace_back(std::move(inner));
            call.raw.emplace_back();
            segments.push_back(spec->build(*spec, call));
          } else if (inner.tag == "mrow") {
            for (MathNode& n : inner.children) segments.push_back(std::move(n));
          } else {
            segments.push_back(std::move(inner));
          }
          continue;
        } else {
          fail("文字中不支持命令 \\" + std::string(name), t.position);
        }
        break;
      }
      case TokenKind::character:
        if (t.text == "$") {
          flush();
          advance();
          size_t close = pos_;
          while (tokens_[close].kind != TokenKind::end && !tokens_[close].is_char('$')) ++close;
          if (tokens_[close].kind == TokenKind::end) fail("缺少配对的 $", t.position);
          std::vector<MathNode> math = parse_list(Stop{close});
          if (pos_ != close) fail_at_stop(t.position, "$");
          advance();
          for (MathNode& n : math) segments.push_back(std::move(n));
          continue;
        }
        buffer += t.text;
        break;
      default:  // ^ _ ' are plain characters in text
        buffer += t.text;
        break;
    }
    advance();
  }
}

}  // namespace mwk::latex::parsing
