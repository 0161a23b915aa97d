#include "convert/latex_parser.h"

#include <boost/container/small_vector.hpp>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "convert/chemistry.h"
#include "convert/latex_commands.h"
#include "convert/latex_errors.h"
#include "convert/latex_parser_state.h"
#include "convert/latex_symbols.h"
#include "convert/latex_tokenizer.h"
#include "convert/unicode_text.h"
#include "foundation/text.h"

namespace mwk::latex {
namespace parsing {

// Pairs each `(`/`[` with its `)`/`]` at the same group level, so that a bracketed run can be
// parsed as one group without backtracking. Delimiters after \left, \right, \middle and \big
// belong to those commands and are skipped; cells and rows end open brackets.
std::vector<size_t> pair_brackets(const std::vector<Token>& tokens) {
  std::vector<size_t> pairs(tokens.size(), kNone);
  // Open brackets of all levels on one stack; each level starts where `level_starts` says.
  boost::container::small_vector<size_t, 16> open;
  boost::container::small_vector<size_t, 16> level_starts{0};
  auto open_level = [&] { level_starts.push_back(open.size()); };
  auto close_level = [&] {
    if (level_starts.size() > 1) {
      open.resize(level_starts.back());
      level_starts.pop_back();
    }
  };
  auto clear_level = [&] { open.resize(level_starts.back()); };
  bool skip_delimiter = false;
  for (size_t i = 0; i < tokens.size(); ++i) {
    const Token& t = tokens[i];
    if (t.kind == TokenKind::space) continue;
    if (skip_delimiter) {
      skip_delimiter = false;
      if (t.kind == TokenKind::character || t.kind == TokenKind::command) continue;
    }
    switch (t.kind) {
      case TokenKind::begin_group:
        open_level();
        break;
      case TokenKind::end_group:
        close_level();
        break;
      case TokenKind::align_tab:
        clear_level();
        break;
      case TokenKind::command:
        if (spelled(t.text, "begin") || spelled(t.text, "left")) {
          open_level();
          skip_delimiter = spelled(t.text, "left");
        } else if (spelled(t.text, "end") || spelled(t.text, "right")) {
          close_level();
          skip_delimiter = spelled(t.text, "right");
        } else if (spelled(t.text, "\\") || spelled(t.text, "cr")) {
          clear_level();
        } else if (const CommandSpec* spec = may_take_delimiter(t.text) ? find_command(t.text)
                                                                        : nullptr;
                   spec && (spec->special == Special::middle ||
                            spec->special == Special::big_delimiter)) {
          clear_level();
          skip_delimiter = true;
        }
        break;
      case TokenKind::character:
        if (t.is_char('(') || t.is_char('[')) {
          open.push_back(i);
        } else if (t.is_char(')') || t.is_char(']')) {
          char partner = t.is_char(')') ? '(' : '[';
          if (open.size() > level_starts.back() && tokens[open.back()].is_char(partner)) {
            pairs[open.back()] = i;
            pairs[i] = open.back();
            open.pop_back();
          }
        }
        break;
      default:
        break;
    }
  }
  return pairs;
}

// --- lists -----------------------------------------------------------------------------------

bool Parser::at_list_end(Stop stop) const {
  const Token& t = current();
  if (stop.index != kNone && pos_ >= stop.index) return true;
  switch (t.kind) {
    case TokenKind::end:
    case TokenKind::end_group:
    case TokenKind::align_tab:
      return true;
    case TokenKind::command:
      return t.is_command("\\") || t.is_command("cr") || t.is_command("right") ||
             t.is_command("middle") || t.is_command("end");
    default:
      return false;
  }
}

std::vector<MathNode> Parser::parse_list(Stop stop) {
  DepthGuard guard(*this);
  std::vector<MathNode> items;
  items.reserve(4);  // most lists are short: one allocation instead of three
  for (;;) {
    skip_spaces();
    if (at_list_end(stop)) break;
    const Token& t = current();
    if (t.kind == TokenKind::command) {
      const CommandSpec* spec = find_command(t.text);
      Special special = spec ? spec->special : Special::none;
      if (special == Special::infix) {
        // {a \over b} is \frac{a}{b}: what stands before and after are the two arguments.
        advance();
        Invocation call;
        call.name = spec->name;
        call.args.emplace_back(mrow_of(std::move(items)));
        call.args.emplace_back(mrow_of(parse_list(stop)));
        return {spec->build(*spec, call)};
      }
      if (special == Special::style_switch) {
        advance();
        MathNode style = MathNode::with_children("mstyle", parse_list(stop));
        set_math_style(style, spec->style);
        items.push_back(std::move(style));
        break;
      }
      if (special == Special::color_switch) {
        advance();
        std::string color = parse_raw_argument("\\color");
        MathNode style = MathNode::with_children("mstyle", parse_list(stop));
        style.set("mathcolor", color);
        items.push_back(std::move(style));
        break;
      }
      if (special == Special::font_switch) {
        std::string variant = spec->data;
        advance();
        std::vector<MathNode> rest = parse_list(stop);
        for (MathNode& n : rest) apply_variant(n, variant);
        for (MathNode& n : rest) items.push_back(std::move(n));
        break;
      }
      if (special == Special::tag) {
        parse_tag();
        continue;
      }
      if (special == Special::ignored) {
        skip_ignored(*spec);
        continue;
      }
      if (special == Special::limits) {
        fail("\\" + std::string(t.text) + " 只能跟在求和、积分等运算符后面", t.position);
      }
      if (special == Special::horizontal_line) fail("\\hline 只能用在表格的行首", t.position);
    }
    parse_atom(items);
  }
  return items;
}

// --- atoms -----------------------------------------------------------------------------------

void Parser::parse_atom(std::vector<MathNode>& out) {
  DepthGuard guard(*this);
  skip_spaces();
  const Token& first = current();
  // Scripts on nothing, {}^{14}C written as ^{14}C, go on an empty row.
  Base base = first.kind == TokenKind::superscript || first.kind == TokenKind::subscript ||
                      typed_script(first)
                  ? Base{MathNode("mrow")}
                  : parse_base(false);
  if (!base.produced) return;
  skip_spaces();
  if (at_script()) attach_scripts(base);

  // The atom is built up in place in `base.node`, which is moved once into the list.
  MathNode& node = base.node;
  if ((base.kind == BaseKind::function || base.kind == BaseKind::function_limits) &&
      starts_operand()) {
    std::vector<MathNode> argument;
    parse_atom(argument);
    if (!argument.empty()) {
      MathNode row("mrow");
      row.children.reserve(3);
      row.children.push_back(std::move(node));
      row.children.push_back(MathNode("mo", kFunctionApplication));
      row.children.push_back(std::move(argument[0]));
      node = std::move(row);
    }
  }
  out.push_back(std::move(node));
}

bool Parser::at_script() const {
  const Token& t = current();
  return t.kind == TokenKind::superscript || t.kind == TokenKind::subscript ||
         t.kind == TokenKind::prime || t.is_command("limits") || t.is_command("nolimits") ||
         typed_script(t) != nullptr;
}

// Scripts, primes and \limits after a base: the base is wrapped in msub, munderover and so on.
void Parser::attach_scripts(Base& base) {
  std::optional<MathNode> sub, sup;
  std::string primes;
  std::optional<bool> limits;  // explicit \limits / \nolimits
  for (;;) {
    skip_spaces();
    const Token& t = current();
    if (t.is_command("limits") || t.is_command("nolimits")) {
      if (base.kind == BaseKind::plain) {
        fail("\\" + std::string(t.text) + " 只能跟在求和、积分等运算符后面", t.position);
      }
      limits = t.is_command("limits");
      advance();
      continue;
    }
    if (t.kind == TokenKind::prime) {
      if (sup) fail("上标重复：一个符号只能有一个上标", t.position);
      while (current().kind == TokenKind::prime) {
        primes += "\u2032";
        advance();
      }
      continue;
    }
    const TypedScript* typed = typed_script(t);
    if (t.kind == TokenKind::superscript || (typed && typed->superscript)) {
      if (sup) fail("上标重复：一个符号只能有一个上标", t.position);
      MathNode script;
      if (typed) {
        script = parse_typed_script();
      } else {
        advance();
        script = parse_script("上标");
      }
      if (!primes.empty()) {
        MathNode row("mrow");
        row.children.push_back(MathNode("mo", primes));
        row.children.push_back(std::move(script));
        script = std::move(row);
        primes.clear();
      }
      sup = std::move(script);
      continue;
    }
    if (t.kind == TokenKind::subscript || typed) {
      if (sub) fail("下标重复：一个符号只能有一个下标", t.position);
      if (typed) {
        sub = parse_typed_script();
      } else {
        advance();
        sub = parse_script("下标");
      }
      continue;
    }
    break;
  }
  if (!primes.empty()) sup = MathNode("mo", primes);

  MathNode& node = base.node;
  if (sub || sup) {
    bool under_over = base.kind == BaseKind::large_operator ||
                      base.kind == BaseKind::function_limits ||
                      base.kind == BaseKind::limits_base;
    if (limits) under_over = *limits;
    MathNode scripted(sub && sup ? (under_over ? "munderover" : "msubsup")
                      : sub      ? (under_over ? "munder" : "msub")
                                 : (under_over ? "mover" : "msup"));
    scripted.children.reserve(sub && sup ? 3 : 2);
    scripted.children.push_back(std::move(node));
    if (sub) scripted.children.push_back(std::move(*sub));
    if (sup) scripted.children.push_back(std::move(*sup));
    node = std::move(scripted);
  }
}

// A run of typed superscript (or subscript) characters: digits as one number, letters as
// identifiers, the rest as operators, as the same text after ^ or _ in braces would give.
MathNode Parser::parse_typed_script() {
  const bool superscript = typed_script(current())->superscript;
  std::string ascii;
  for (const TypedScript* s = typed_script(current()); s && s->superscript == superscript;
       s = typed_script(current())) {
    ascii += s->ascii;
    advance();
  }
  std::vector<MathNode> items;
  for (size_t i = 0; i < ascii.size();) {
    char c = ascii[i];
    if (c >= '0' && c <= '9') {
      size_t end = i;
      while (end < ascii.size() && ascii[end] >= '0' && ascii[end] <= '9') ++end;
      items.push_back(MathNode("mn", ascii.substr(i, end - i)));
      i = end;
    } else if (c >= 'a' && c <= 'z') {
      items.push_back(MathNode("mi", ascii.substr(i, 1)));
      ++i;
    } else {
      items.push_back(MathNode("mo", c == '-' ? std::string("\u2212") : ascii.substr(i, 1)));
      ++i;
    }
  }
  return mrow_of(std::move(items));
}

// Whether the next token can be the argument of an operator name (\sin x, \log(x+1)).
bool Parser::starts_operand() const {
  size_t i = pos_;
  while (tokens_[i].kind == TokenKind::space) ++i;
  const Token& t = tokens_[i];
  switch (t.kind) {
    case TokenKind::begin_group:
      return true;
    case TokenKind::character: {
      char32_t c = first_code_point(t.text);
      if (is_ascii_letter(c) || is_ascii_digit(c) || text::is_cjk(c) || is_other_letter(c)) {
        return true;
      }
      if (c == '(' || c == '[') return true;
      if (c == '.') return is_ascii_digit(first_code_point(at(i + 1).text));
      const Symbol* s = find_symbol_by_text(t.text);
      return s && (s->symbol_class == SymbolClass::ordinary ||
                   s->symbol_class == SymbolClass::upright_ordinary);
    }
    case TokenKind::command: {
      if (const Symbol* s = find_symbol(t.text)) {
        return s->symbol_class == SymbolClass::ordinary ||
               s->symbol_class == SymbolClass::upright_ordinary ||
               s->symbol_class == SymbolClass::open;
      }
      if (find_operator_name(t.text)) return true;
      const CommandSpec* spec = find_command(t.text);
      return spec && spec->starts_operand;
    }
    default:
      return false;
  }
}

MathNode Parser::parse_script(const char* what) {
  skip_spaces();
  const Token& t = current();
  switch (t.kind) {
    case TokenKind::end:
    case TokenKind::end_group:
    case TokenKind::align_tab:
    case TokenKind::superscript:
    case TokenKind::subscript:
      fail(std::string(what) + "缺少内容", t.position);
    case TokenKind::command:
      if (at_list_end(Stop{})) fail(std::string(what) + "缺少内容", t.position);
      break;
    case TokenKind::prime: {
      advance();
      return MathNode("mo", "\u2032");
    }
    default:
      break;
  }
  Base b = parse_base(true);
  if (!b.produced) fail(std::string(what) + "缺少内容", t.position);
  return std::move(b.node);
}

Base Parser::parse_base(bool single) {
  DepthGuard guard(*this);
  skip_spaces();
  const Token& t = current();
  switch (t.kind) {
    case TokenKind::begin_group:
      return Base{parse_group()};
    case TokenKind::character:
      return parse_character(single);
    case TokenKind::tilde:
      advance();
      return Base{MathNode("mtext", "\u00A0")};
    case TokenKind::prime:
      advance();
      return Base{MathNode("mo", "\u2032")};
    case TokenKind::command:
      return parse_command(single);
    case TokenKind::end_group:
      fail("多余的右花括号", t.position);
    case TokenKind::align_tab:
      fail("& 只能用在表格或对齐环境中", t.position);
    default:
      fail("这里缺少内容", t.position);
  }
}

MathNode Parser::parse_group() {
  size_t open = current().position;
  advance();  // {
  std::vector<MathNode> items = parse_list(Stop{});
  if (current().kind != TokenKind::end_group) fail_at_stop(open, "{");
  advance();
  return mrow_of(std::move(items));
}

// Explains why a group opened at `open_position` did not end where it should.
void Parser::fail_at_stop(size_t open_position, const char* opener) {
  const Token& t = current();
  if (t.kind == TokenKind::align_tab) fail("& 只能用在表格或对齐环境中", t.position);
  if (t.is_command("right")) fail("\\right 缺少对应的 \\left", t.position);
  if (t.is_command("middle")) fail("\\middle 只能用在 \\left 和 \\right 之间", t.position);
  if (t.is_command("end")) fail("\\end 缺少对应的 \\begin", t.position);
  if (t.is_command("\\") || t.is_command("cr")) fail("这里不能换行（\\\\）", t.position);
  if (std::string(opener) == "{") fail("缺少右花括号", open_position);
  fail(std::string("缺少与 ") + opener + " 配对的结尾", open_position);
}

Base Parser::parse_character(bool single) {
  const Token& t = current();
  char32_t c = first_code_point(t.text);
  if (is_ascii_digit(c) || (c == '.' && is_ascii_digit(first_code_point(at(pos_ + 1).text)) &&
                            at(pos_ + 1).kind == TokenKind::character && !single)) {
    std::string number;
    if (single) {
      advance();
      return Base{MathNode("mn", t.text)};
    }
    bool seen_point = false;
    for (;;) {
      const Token& d = current();
      if (d.kind != TokenKind::character) break;
      char32_t x = first_code_point(d.text);
      if (is_ascii_digit(x)) {
        number += d.text;
        advance();
        continue;
      }
      if (x == '.' && !seen_point && at(pos_ + 1).kind == TokenKind::character &&
          is_ascii_digit(first_code_point(at(pos_ + 1).text))) {
        seen_point = true;
        number += '.';
        advance();
        continue;
      }
      break;
    }
    return Base{MathNode("mn", number)};
  }
  if (is_ascii_letter(c)) {
    advance();
    return Base{MathNode("mi", t.text)};
  }
  if (text::is_cjk(c)) {
    std::string run;
    while (current().kind == TokenKind::character && text::is_cjk(first_code_point(current().text))) {
      run += current().text;
      advance();
      if (single) break;
    }
    return Base{MathNode("mi", run)};
  }
  if ((c == '(' || c == '[') && !single && pairs_[pos_] != kNone && pairs_[pos_] > pos_) {
    size_t close = pairs_[pos_];
    advance();
    std::vector<MathNode> inner = parse_list(Stop{close});
    MathNode row("mrow");
    row.children.reserve(3);
    row.children.push_back(MathNode("mo", t.text));
    if (pos_ == close) {
      std::string closing(current().text);
      advance();
      if (!inner.empty()) row.children.push_back(mrow_of(std::move(inner)));
      row.children.push_back(MathNode("mo", closing));
    } else {
      // The closing bracket was taken by something inside (a script, an argument).
      for (MathNode& n : inner) row.children.push_back(std::move(n));
    }
    return Base{std::move(row)};
  }
  advance();
  switch (c) {
    case '-': return Base{MathNode("mo", "\u2212")};
    case '*': return Base{MathNode("mo", "\u2217")};
    case '$': fail("公式中间不能出现 $", t.position);
    case '#': fail("# 只能用在宏定义中", t.position);
    default: break;
  }
  if (c < 0x80) return Base{MathNode("mo", t.text)};
  if (const Symbol* s = find_symbol_by_text(t.text)) {
    SymbolClass k = s->symbol_class;
    if (k == SymbolClass::large_operator) return Base{MathNode("mo", t.text), BaseKind::large_operator};
    if (k == SymbolClass::integral) return Base{MathNode("mo", t.text), BaseKind::integral};
    if (k == SymbolClass::ordinary) return Base{MathNode("mi", t.text)};
    if (k == SymbolClass::upright_ordinary) {
      MathNode n("mi", t.text);
      n.set("mathvariant", "normal");
      return Base{std::move(n)};
    }
    return Base{MathNode("mo", t.text)};
  }
  if (is_other_letter(c)) return Base{MathNode("mi", t.text)};
  return Base{MathNode("mo", t.text)};
}

Base Parser::parse_command(bool single) {
  const Token& t = current();
  if (const Symbol* s = find_symbol(t.text)) {
    advance();
    switch (s->symbol_class) {
      case SymbolClass::ordinary:
        return Base{MathNode("mi", s->text)};
      case SymbolClass::upright_ordinary: {
        MathNode n("mi", s->text);
        n.set("mathvariant", "normal");
        return Base{std::move(n)};
      }
      case SymbolClass::large_operator:
        return Base{MathNode("mo", s->text), BaseKind::large_operator};
      case SymbolClass::integral:
        return Base{MathNode("mo", s->text), BaseKind::integral};
      default:
        return Base{MathNode("mo", s->text)};
    }
  }
  if (const OperatorName* op = find_operator_name(t.text)) {
    advance();
    return Base{MathNode("mi", op->text),
                op->limits ? BaseKind::function_limits : BaseKind::function};
  }
  const CommandSpec* spec = find_command(t.text);
  if (spec == nullptr) fail("未知命令 \\" + std::string(t.text), t.position);
  return build_command(*spec, t);
}

Base Parser::build_command(const CommandSpec& spec, const Token& token) {
  const CommandText command{token.text};
  switch (spec.special) {
    case Special::none:
      break;
    case Special::left:
      return Base{parse_left()};
    case Special::big_delimiter:
      return Base{parse_big(spec)};
    case Special::begin_environment:
      return Base{parse_environment(token)};
    case Special::negation:
      return Base{parse_negation(token)};
    case Special::operator_name: {
      advance();
      bool star = current().is_char('*');
      if (star) advance();
      MathNode name = parse_operator_name();
      return Base{std::move(name), star ? BaseKind::function_limits : BaseKind::function};
    }
    case Special::substack:
      return Base{parse_substack()};
    case Special::chemistry:
      return Base{parse_chemistry(token)};
    case Special::ignored:
      skip_ignored(spec);
      return Base{MathNode("mrow"), BaseKind::plain, false};
    case Special::right:
      fail("\\right 缺少对应的 \\left", token.position);
    case Special::middle:
      fail("\\middle 只能用在 \\left 和 \\right 之间", token.position);
    case Special::end_environment:
      fail("\\end 缺少对应的 \\begin", token.position);
    case Special::new_row:
      fail("这里不能换行（\\\\）", token.position);
    case Special::limits:
      fail(command.str() + " 只能跟在求和、积分等运算符后面", token.position);
    case Special::horizontal_line:
      fail("\\hline 只能用在表格的行首", token.position);
    case Special::multicolumn:
      fail("\\multicolumn 只能用在表格的单元格开头", token.position);
    default:
      // Switches and infix commands only make sense inside a list; as an argument they would
      // swallow the rest of the formula.
      fail(command.str() + " 不能用作参数", token.position);
  }
  advance();
  Invocation call;
  call.name = spec.name;
  for (const char* p = spec.shape; *p; ++p) {
    switch (*p) {
      case 'm':
        call.args.emplace_back(parse_math_argument(command));
        call.raw.emplace_back();
        break;
      case 'o':
        call.args.push_back(parse_optional_argument(command));
        call.raw.emplace_back();
        break;
      case 'r': {
        size_t at_position = current().position;
        std::string raw = parse_raw_argument(command);
        if (spec.raw_argument == RawArgument::length && !length_in_em(raw)) {
          fail(command.str() + " 的长度写法有误", at_position);
        }
        call.args.emplace_back(std::nullopt);
        call.raw.push_back(std::move(raw));
        break;
      }
      case 'd':
        call.args.emplace_back(std::nullopt);
        call.raw.push_back(parse_dimension(command, std::string_view(spec.data) == "glue"));
        break;
      case 's': {
        bool star = current().is_char('*');
        if (star) advance();
        call.args.emplace_back(std::nullopt);
        call.raw.emplace_back(star ? "*" : "");
        break;
      }
      case 't':
        // Text commands carry their variant in `data`; \fbox carries its notation there.
        call.args.emplace_back(parse_text_argument(
            command, spec.text_font == TextFont::from_data ? spec.data : ""));
        call.raw.emplace_back();
        break;
    }
  }
  Base b{spec.build(spec, call)};
  if (spec.scripts == ScriptPlacement::limits) b.kind = BaseKind::limits_base;
  return b;
}


// --- delimiters ------------------------------------------------------------------------------

std::string Parser::parse_delimiter(const CommandText& command) {
  skip_spaces();
  const Token& t = current();
  std::string text;
  if (t.kind == TokenKind::character) {
    static const std::string kAllowed = "()[]|/.<>";
    if (t.text.size() == 1 && kAllowed.find(t.text) != std::string::npos) {
      text = t.text == "<" ? "\u27E8" : t.text == ">" ? "\u27E9" : t.text;
    } else if (t.text == "\u27E8" || t.text == "\u27E9" || t.text == "\u2016") {
      text = t.text;
    }
  } else if (t.kind == TokenKind::command) {
    const Symbol* s = find_symbol(t.text);
    if (s && (s->symbol_class == SymbolClass::open || s->symbol_class == SymbolClass::close ||
              t.text == "|" || t.text == "vert" || t.text == "Vert" || t.text == "backslash" ||
              t.text == "uparrow" || t.text == "downarrow" || t.text == "updownarrow" ||
              t.text == "Uparrow" || t.text == "Downarrow" || t.text == "Updownarrow")) {
      text = s->text;
    }
  }
  if (text.empty()) fail(command.str() + " 后面缺少括号等定界符", t.position);
  advance();
  return text;
}

MathNode Parser::parse_left() {
  size_t left_position = current().position;
  advance();
  std::string open = parse_delimiter("\\left");
  MathNode row("mrow");
  if (open != ".") row.children.push_back(fence(open));
  for (;;) {
    std::vector<MathNode> items = parse_list(Stop{});
    if (!items.empty()) row.children.push_back(mrow_of(std::move(items)));
    const Token& t = current();
    if (t.is_command("middle")) {
      advance();
      std::string middle = parse_delimiter("\\middle");
      MathNode m("mo", middle);
      m.set("stretchy", "true");
      row.children.push_back(std::move(m));
      continue;
    }
    if (t.is_command("right")) {
      advance();
      std::string close = parse_delimiter("\\right");
      if (close != ".") row.children.push_back(fence(close));
      return row;
    }
    if (t.kind == TokenKind::align_tab) fail("& 只能用在表格或对齐环境中", t.position);
    fail("\\left 缺少对应的 \\right", left_position);
  }
}

MathNode Parser::parse_big(const CommandSpec& spec) {
  CommandText command{current().text};
  advance();
  std::string delimiter = parse_delimiter(command);
  MathNode n("mo", delimiter == "." ? "" : delimiter);
  n.set("stretchy", "true").set("minsize", spec.data).set("maxsize", spec.data);
  return n;
}

MathNode Parser::parse_negation(const Token& token) {
  advance();
  skip_spaces();
  const Token& t = current();
  std::string text;
  if (t.kind == TokenKind::character && t.text != "{" ) {
    text = t.text;
  } else if (t.kind == TokenKind::command) {
    if (const Symbol* s = find_symbol(t.text)) text = s->text;
  }
  if (text.empty()) fail("\\not 后面缺少符号", t.position);
  advance();
  std::string_view negated_text = negated(text);
  if (!negated_text.empty()) return MathNode("mo", std::string(negated_text));
  return MathNode("mo", text + "\u0338");
}

MathNode Parser::parse_operator_name() {
  MathNode arg = parse_math_argument("\\operatorname");
  std::string name;
  auto collect = [&](auto& self, const MathNode& n) -> void {
    if (n.tag == "mspace") name += ' ';
    name += n.text;
    for (const MathNode& c : n.children) self(self, c);
  };
  collect(collect, arg);
  name = text::normalize_space(name);
  MathNode n("mi", name);
  if (text::count_code_points(name) <= 1) n.set("mathvariant", "normal");
  return n;
}

// --- chemistry -------------------------------------------------------------------------------

MathNode Parser::parse_chemistry(const Token& command) {
  // One level only: the translation of an argument inside another would be read twice.
  if (inside_chemistry_) fail("\\ce 里不能再写 \\ce", command.position);
  advance();
  skip_spaces();
  if (current().kind != TokenKind::begin_group) fail("\\ce 缺少参数", current().position);
  size_t open = pos_;
  size_t close = open + 1;
  for (int depth = 0;; ++close) {
    const Token& t = tokens_[close];
    if (t.kind == TokenKind::end) fail("缺少右花括号", tokens_[open].position);
    if (t.kind == TokenKind::begin_group) ++depth;
    if (t.kind == TokenKind::end_group && depth-- == 0) break;
  }
  ChemistryLatex chemistry =
      translate_chemistry(std::span<const Token>(tokens_).subspan(open + 1, close - open - 1),
                          tokens_[close].position);
  std::vector<Token> tokens = tokenize(chemistry.latex);
  for (Token& t : tokens) t.position = chemistry.source_position(t.position);
  Parser inner(std::move(tokens), depth_);
  std::vector<MathNode> items = inner.parse_list(Stop{});
  const Token& stop = inner.current();
  if (stop.kind == TokenKind::end_group) fail("多余的右花括号", stop.position);
  if (stop.kind != TokenKind::end) inner.fail_at_stop(tokens_[open].position, "{");
  if (inner.tag_seen_) fail("\\ce 里不能用 \\tag", command.position);
  pos_ = close;
  advance();
  if (items.empty()) return MathNode("mrow");
  return mrow_of(std::move(items));
}

// --- tags ------------------------------------------------------------------------------------

void Parser::parse_tag() {
  size_t position = current().position;
  advance();
  bool star = current().is_char('*');
  if (star) advance();
  if (tag_seen_) fail("一行只能有一个 \\tag", position);
  MathNode label = parse_text_argument("\\tag", "");
  std::string text;
  auto collect = [&](auto& self, const MathNode& n) -> void {
    text += n.text;
    for (const MathNode& c : n.children) self(self, c);
  };
  collect(collect, label);
  tag_ = star ? text : "(" + text + ")";
  tag_seen_ = true;
}

void Parser::attach_tag(std::vector<MathNode>& items) {
  if (tag_) {
    MathNode space("mspace");
    space.set("width", "2em");
    items.push_back(std::move(space));
    items.push_back(MathNode("mtext", *tag_));
  }
  tag_.reset();
  tag_seen_ = false;
}

// --- document --------------------------------------------------------------------------------

MathNode Parser::parse_document(bool display_block) {
  MathNode math("math");
  math.set("display", display_block ? "block" : "inline");
  std::vector<std::vector<MathNode>> lines;
  for (;;) {
    std::vector<MathNode> items = parse_list(Stop{});
    const Token& t = current();
    if (t.kind == TokenKind::end) {
      attach_tag(items);
      if (lines.empty()) {  // one line, the usual case
        math.children = std::move(items);
        return math;
      }
      lines.push_back(std::move(items));
      break;
    }
    if (t.is_command("\\") || t.is_command("cr")) {
      // Lines outside any environment are stacked like `gathered`.
      attach_tag(items);
      lines.push_back(std::move(items));
      advance();
      continue;
    }
    if (t.kind == TokenKind::end_group) fail("多余的右花括号", t.position);
    fail_at_stop(t.position, "{");
  }
  if (lines.back().empty()) lines.pop_back();
  Rows rows;
  for (auto& line : lines) {
    rows.cells.push_back({});
    rows.cells.back().push_back(Cell{std::move(line)});
    rows.line_above.push_back(false);
  }
  math.children.push_back(table(std::move(rows), "c", true));
  return math;
}

// `$x$`, `$$x$$`, `\(x\)` and `\[x\]` around the whole formula are the formula's frame, not
// part of it (recognition results often carry them).
std::string_view strip_math_delimiters(std::string_view s) {
  s = trim_view(s);
  auto framed = [&](std::string_view open, std::string_view close) {
    return s.size() >= open.size() + close.size() && s.substr(0, open.size()) == open &&
           s.substr(s.size() - close.size()) == close;
  };
  for (std::string_view d : {"$$", "$"}) {
    if (framed(d, d)) {
      std::string_view inner = s.substr(d.size(), s.size() - 2 * d.size());
      bool other_dollar = false;
      for (size_t i = 0; i < inner.size(); ++i) {
        if (inner[i] == '\\') {
          ++i;
        } else if (inner[i] == '$') {
          other_dollar = true;
        }
      }
      if (!other_dollar && !(inner.size() > 0 && inner.back() == '\\')) return inner;
    }
  }
  if (framed("\\[", "\\]") || framed("\\(", "\\)")) return s.substr(2, s.size() - 4);
  return s;
}


}  // namespace parsing

MathNode parse(std::string_view source, bool display_block) {
  parsing::Parser parser(parsing::strip_math_delimiters(source));
  return parser.parse_document(display_block);
}

bool starts_function_argument(std::string_view latex) {
  try {
    return parsing::Parser(latex).starts_operand();
  } catch (const std::exception&) {
    return true;
  }
}

}  // namespace mwk::latex
