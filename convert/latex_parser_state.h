// The LaTeX parser's class and the helpers its three files share: the core (lists, atoms,
// scripts, commands, delimiters, the document) in latex_parser.cpp, arguments and text mode in
// latex_arguments.cpp, environments and tables in latex_environments.cpp. Private to the parser.
#pragma once

#include <boost/container/small_vector.hpp>

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "convert/latex_commands.h"
#include "convert/latex_errors.h"
#include "convert/latex_parser.h"
#include "convert/latex_tokenizer.h"
#include "convert/unicode_text.h"

namespace mwk::latex::parsing {


inline constexpr size_t kNone = std::numeric_limits<size_t>::max();
// Bounds \multicolumn's count, which is copied into every converted row.
inline constexpr size_t kMaxColumnSpan = 64;
inline constexpr const char* kFunctionApplication = "\u2061";

enum class BaseKind { plain, large_operator, integral, function, function_limits, limits_base };

struct Base {
  MathNode node;
  BaseKind kind = BaseKind::plain;
  bool produced = true;  // false for commands that leave nothing (\notag)
};

inline bool is_ascii_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }

inline char32_t first_code_point(std::string_view s) {
  size_t pos = 0;
  return s.empty() ? 0 : text::next_code_point(s, pos);
}

// Letters of other scripts (accented Latin, Greek, Cyrillic) are identifiers.
inline bool is_other_letter(char32_t c) {
  return (c >= 0x00C0 && c <= 0x024F && c != 0x00D7 && c != 0x00F7) ||
         (c >= 0x0370 && c <= 0x03FF) || (c >= 0x0400 && c <= 0x04FF) ||
         (c >= 0x1D400 && c <= 0x1D7FF) || (c >= 0x2100 && c <= 0x214F);
}

inline const char* alignment_name(char a) { return a == 'l' ? "left" : a == 'r' ? "right" : "center"; }

inline MathNode mrow_of(std::vector<MathNode> items) {
  if (items.size() == 1) return std::move(items[0]);
  return MathNode::with_children("mrow", std::move(items));
}

inline MathNode fence(const std::string& text) {
  MathNode n("mo", text);
  n.set("fence", "true").set("stretchy", "true");
  return n;
}

// Superscript and subscript characters typed directly (x², H₂O, Fe³⁺) read like ^{..} and _{..}.
struct TypedScript {
  std::string_view text;
  bool superscript;
  char ascii;
};

inline constexpr TypedScript kTypedScripts[] = {
    {"⁰", true, '0'}, {"¹", true, '1'}, {"²", true, '2'}, {"³", true, '3'}, {"⁴", true, '4'},
    {"⁵", true, '5'}, {"⁶", true, '6'}, {"⁷", true, '7'}, {"⁸", true, '8'}, {"⁹", true, '9'},
    {"⁺", true, '+'}, {"⁻", true, '-'}, {"⁼", true, '='}, {"⁽", true, '('}, {"⁾", true, ')'},
    {"ⁿ", true, 'n'}, {"ⁱ", true, 'i'},
    {"₀", false, '0'}, {"₁", false, '1'}, {"₂", false, '2'}, {"₃", false, '3'},
    {"₄", false, '4'}, {"₅", false, '5'}, {"₆", false, '6'}, {"₇", false, '7'},
    {"₈", false, '8'}, {"₉", false, '9'}, {"₊", false, '+'}, {"₋", false, '-'},
    {"₌", false, '='}, {"₍", false, '('}, {"₎", false, ')'}, {"ₐ", false, 'a'},
    {"ₑ", false, 'e'}, {"ₒ", false, 'o'}, {"ₓ", false, 'x'}, {"ₕ", false, 'h'},
    {"ₖ", false, 'k'}, {"ₗ", false, 'l'}, {"ₘ", false, 'm'}, {"ₙ", false, 'n'},
    {"ₚ", false, 'p'}, {"ₛ", false, 's'}, {"ₜ", false, 't'},
};

// They are U+00B2, U+00B3, U+00B9 and U+2070..U+209F: C2 B2/B3/B9, E2 81 B0..BF, E2 82 80..9F.
inline const TypedScript* find_typed_script(std::string_view x) {
  bool candidate =
      (x.size() == 2 && (x[1] == '\xB2' || x[1] == '\xB3' || x[1] == '\xB9')) ||
      (x.size() == 3 && ((x[1] == '\x81' && static_cast<unsigned char>(x[2]) >= 0xB0) ||
                         (x[1] == '\x82' && static_cast<unsigned char>(x[2]) <= 0x9F)));
  if (!candidate) return nullptr;
  for (const TypedScript& s : kTypedScripts) {
    if (s.text == x) return &s;
  }
  return nullptr;
}

// Checked after every atom, so most tokens are ruled out by their first byte, inline.
inline const TypedScript* typed_script(const Token& t) {
  if (t.kind != TokenKind::character || t.text.size() < 2) return nullptr;
  if (t.text[0] != '\xC2' && t.text[0] != '\xE2') return nullptr;
  return find_typed_script(t.text);
}

// \middle and the \big family: the only other commands whose next token is a delimiter. Ruling
// the rest out by the first letter spares a table lookup for almost every command.
inline bool may_take_delimiter(std::string_view name) {
  return !name.empty() && (name[0] == 'b' || name[0] == 'B' || name[0] == 'm');
}

// Pairs each `(`/`[` with its `)`/`]` at the same group level, so that a bracketed run can be
// parsed as one group without backtracking. Delimiters after \left, \right, \middle and \big
// belong to those commands and are skipped; cells and rows end open brackets.
std::vector<size_t> pair_brackets(const std::vector<Token>& tokens);

// A command's name for error texts, spelled out only when an error is raised.
struct CommandText {
  std::string_view text;
  bool spelled;  // the text already reads as written ("\\left", "\\begin{array}")
  CommandText(std::string_view token_text) : text(token_text), spelled(false) {}
  CommandText(const char* written) : text(written), spelled(true) {}
  CommandText(const std::string& written) : text(written), spelled(true) {}
  std::string str() const { return spelled ? std::string(text) : "\\" + std::string(text); }
};

class Parser {
 public:
  explicit Parser(std::string_view source)
      : tokens_(tokenize(source)), pairs_(pair_brackets(tokens_)) {}
  // The LaTeX written for a \ce argument; its tokens carry positions in the outer source and
  // its nesting counts on from where the \ce stands.
  Parser(std::vector<Token> tokens, int depth)
      : tokens_(std::move(tokens)), pairs_(pair_brackets(tokens_)), depth_(depth),
        inside_chemistry_(true) {}

  MathNode parse_document(bool display_block);
  // Whether the next token would be read as the argument of an operator name before it.
  bool starts_operand() const;

 private:
  struct Stop {
    size_t index = kNone;
  };

  class DepthGuard {
   public:
    DepthGuard(Parser& p) : p_(p) {
      if (++p_.depth_ > MAX_NESTING * 3) fail("嵌套层数太多", p_.current().position);
    }
    ~DepthGuard() { --p_.depth_; }

   private:
    Parser& p_;
  };

  const Token& current() const { return tokens_[pos_]; }
  const Token& at(size_t i) const { return tokens_[std::min(i, tokens_.size() - 1)]; }
  void advance() {
    if (pos_ + 1 < tokens_.size()) ++pos_;
  }
  void skip_spaces() {
    while (current().kind == TokenKind::space) advance();
  }

  std::vector<MathNode> parse_list(Stop stop);
  bool at_list_end(Stop stop) const;
  void parse_atom(std::vector<MathNode>& out);
  bool at_script() const;
  void attach_scripts(Base& base);
  Base parse_base(bool single);
  Base parse_character(bool single);
  Base parse_command(bool single);
  Base build_command(const CommandSpec& spec, const Token& token);
  MathNode parse_group();
  MathNode parse_math_argument(const CommandText& command);
  std::optional<MathNode> parse_optional_argument(const CommandText& command);
  std::string parse_raw_argument(const CommandText& command);
  std::string parse_dimension(const CommandText& command, bool glue);
  std::optional<std::string> read_dimension(bool fil_allowed);
  bool take_keyword(std::string_view word);
  MathNode parse_text_argument(const CommandText& command, std::string_view variant);
  void parse_text_into(std::vector<MathNode>& segments, std::string_view variant,
                       size_t open_position);
  MathNode parse_script(const char* what);
  MathNode parse_typed_script();

  MathNode parse_left();
  std::string parse_delimiter(const CommandText& command);
  MathNode parse_big(const CommandSpec& spec);
  MathNode parse_environment(const Token& begin);
  MathNode parse_substack();
  struct Cell {
    std::vector<MathNode> items;
    size_t span = 1;  // \multicolumn's count and alignment
    char align = 0;
  };
  struct Rows {
    std::vector<std::vector<Cell>> cells;
    std::vector<bool> line_above;
  };
  void parse_multicolumn(Cell& cell);
  Rows parse_rows(bool until_brace, const std::string& environment, size_t begin_position);
  MathNode table(Rows rows, const std::string& column_align, bool display);
  MathNode parse_negation(const Token& token);
  MathNode parse_operator_name();
  MathNode parse_chemistry(const Token& command);
  // \notag, \label{..}: read and drop.
  void skip_ignored(const CommandSpec& spec) {
    CommandText command{current().text};
    advance();
    for (const char* p = spec.shape; *p; ++p) {
      if (*p == 's') {
        if (current().is_char('*')) advance();
      } else {
        parse_raw_argument(command);
      }
    }
  }
  void parse_tag();
  void attach_tag(std::vector<MathNode>& items);
  [[noreturn]] void fail_at_stop(size_t open_position, const char* opener);

  std::vector<Token> tokens_;
  std::vector<size_t> pairs_;
  size_t pos_ = 0;
  int depth_ = 0;
  int table_depth_ = 0;
  std::optional<std::string> tag_;  // tag of the current line
  bool tag_seen_ = false;
  bool inside_chemistry_ = false;
};

}  // namespace mwk::latex::parsing
