#include "convert/chemistry.h"

#include <optional>
#include <string_view>

#include "convert/latex_errors.h"
#include "convert/unicode_text.h"

namespace mwk::latex {
namespace {

struct Arrow {
  std::string_view spelling;
  const char* symbol;      // without conditions
  const char* extensible;  // with conditions; nullptr: stack the conditions with \overset
};

// mhchem's uneven equilibria have no character of their own; they share the even one.
constexpr Arrow kArrows[] = {
    {"->", "\\rightarrow", "\\xrightarrow"},
    {"<-", "\\leftarrow", "\\xleftarrow"},
    {"<->", "\\leftrightarrow", "\\xleftrightarrow"},
    {"<-->", "\\rightleftarrows", nullptr},
    {"<=>", "\\rightleftharpoons", "\\xrightleftharpoons"},
    {"<=>>", "\\rightleftharpoons", "\\xrightleftharpoons"},
    {"<<=>", "\\rightleftharpoons", "\\xrightleftharpoons"},
};
// School equations write the reaction sign as `=`, often drawn long.
constexpr Arrow kEquals = {"=", "=", "\\xlongequal"};

// What came just before, which decides how digits and signs read: `2H2+` is a coefficient, a
// count and a charge, while `2 + 2` is two numbers and an operator.
enum class Context {
  start,    // an item begins (start, after a space or an operator): digits are coefficients
  formula,  // right after a symbol or closing bracket: digits are counts, signs are charges
  other,
};

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }

bool is_cjk_token(const Token& t) {
  size_t pos = 0;
  return t.kind == TokenKind::character && t.text.size() > 1 &&
         text::is_cjk(text::next_code_point(t.text, pos));
}

class Translator {
 public:
  Translator(std::span<const Token> tokens, size_t end_position, bool in_condition)
      : tokens_(tokens), in_condition_(in_condition) {
    out_.end_position = end_position;
  }

  ChemistryLatex run() {
    while (i_ < tokens_.size()) step();
    return std::move(out_);
  }

 private:
  // The character of a one-byte character token at `at`, else 0 (also past the end).
  char ascii(size_t at) const {
    if (at >= tokens_.size()) return 0;
    const Token& t = tokens_[at];
    if (t.kind != TokenKind::character || t.text.size() != 1) return 0;
    return t.text[0];
  }
  bool ends_item(size_t at) const {
    return at >= tokens_.size() || tokens_[at].kind == TokenKind::space ||
           tokens_[at].kind == TokenKind::end_group;
  }
  bool in_script() const { return !script_levels_.empty() && script_levels_.back(); }

  void emit(std::string_view text, size_t position) {
    out_.latex += text;
    for (char c : text) {
      if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) out_.positions.push_back(position);
    }
  }
  void append(const ChemistryLatex& part) {
    out_.latex += part.latex;
    out_.positions.insert(out_.positions.end(), part.positions.begin(), part.positions.end());
  }
  void emit_verbatim(const Token& t) {
    if (t.kind == TokenKind::command) {
      emit("\\", t.position);
      emit(t.text, t.position);
      // The tokenizer ate the spaces after a control word; keep it apart from what follows.
      if (is_control_word(t)) emit(" ", t.position);
      return;
    }
    emit(t.text, t.position);
  }

  // Copies the current token as it stands and moves on.
  void pass(Context next) {
    emit_verbatim(tokens_[i_]);
    context_ = next;
    ++i_;
  }

  void step();
  void character();
  void letters();
  void cjk_text();
  void count();
  void coefficient();
  void script(char mark);
  void sign_run();
  void arrow_or_bond_run();
  void arrow(const Arrow& arrow, size_t position);
  std::optional<ChemistryLatex> condition();
  void math_escape();
  void command();

  std::span<const Token> tokens_;
  bool in_condition_;
  size_t i_ = 0;
  Context context_ = Context::start;
  std::vector<bool> script_levels_;  // per open brace: whether it holds a script
  ChemistryLatex out_;
};

void Translator::step() {
  const Token& t = tokens_[i_];
  switch (t.kind) {
    case TokenKind::space:
      emit(" ", t.position);
      context_ = Context::start;
      ++i_;
      return;
    case TokenKind::begin_group:
      emit("{", t.position);
      script_levels_.push_back(in_script());
      context_ = Context::start;
      ++i_;
      return;
    case TokenKind::end_group: {
      // `$...$` may have copied the brace that opened this one.
      bool closes_script = in_script();
      if (!script_levels_.empty()) script_levels_.pop_back();
      emit("}", t.position);
      context_ = closes_script ? Context::other : Context::formula;
      ++i_;
      return;
    }
    case TokenKind::superscript:
      if (in_script()) break;
      script('^');
      return;
    case TokenKind::subscript:
      if (in_script()) break;
      script('_');
      return;
    case TokenKind::command:
      command();
      return;
    case TokenKind::character:
      character();
      return;
    default:
      break;
  }
  pass(Context::other);
}

void Translator::character() {
  const Token& t = tokens_[i_];
  char c = ascii(i_);
  if (c == '$') return math_escape();
  if (is_ascii_letter(c)) return letters();
  if (is_cjk_token(t)) return cjk_text();
  if (in_script()) {
    emit_verbatim(t);
    ++i_;
    return;
  }
  if (is_ascii_digit(c)) return context_ == Context::formula ? count() : coefficient();
  switch (c) {
    case '-':
    case '<':
    case '=':
      return arrow_or_bond_run();
    case '+':
      if (context_ == Context::formula) return sign_run();
      emit("+", t.position);
      context_ = Context::start;
      ++i_;
      return;
    case '*':
      emit("\\cdot ", t.position);
      context_ = Context::start;
      ++i_;
      return;
    case '.':
      // CuSO4.5H2O: an adduct; a full stop at the end stays one.
      if (context_ == Context::formula && !ends_item(i_ + 1)) {
        emit("\\cdot ", t.position);
        context_ = Context::start;
        ++i_;
        return;
      }
      break;
    case '#':
      if (context_ == Context::formula && is_ascii_letter(ascii(i_ + 1))) {
        emit("\\equiv ", t.position);
        context_ = Context::start;
        ++i_;
        return;
      }
      break;
    case '(':
    case '[':
      pass(Context::start);
      return;
    case ')':
    case ']':
      pass(Context::formula);
      return;
    default:
      break;
  }
  pass(Context::other);
}

// A run of letters: one upright symbol per capital (`NaCl` is Na and Cl). In a script the run
// stays whole (`^{II}`).
void Translator::letters() {
  size_t end = i_;
  while (is_ascii_letter(ascii(end))) ++end;
  if (!in_script() && end == i_ + 1 && tokens_[i_].text == "v" && context_ == Context::start &&
      ends_item(end)) {
    emit("\\downarrow ", tokens_[i_].position);
    context_ = Context::other;
    i_ = end;
    return;
  }
  while (i_ < end) {
    size_t chunk_end = i_ + 1;
    if (!in_script()) {
      while (chunk_end < end && !is_upper(ascii(chunk_end))) ++chunk_end;
    } else {
      chunk_end = end;
    }
    emit("\\mathrm{", tokens_[i_].position);
    for (size_t k = i_; k < chunk_end; ++k) emit(tokens_[k].text, tokens_[k].position);
    emit("}", tokens_[chunk_end - 1].position);
    i_ = chunk_end;
  }
  context_ = Context::formula;
}

void Translator::cjk_text() {
  emit("\\text{", tokens_[i_].position);
  size_t last = i_;
  while (i_ < tokens_.size() && is_cjk_token(tokens_[i_])) {
    emit(tokens_[i_].text, tokens_[i_].position);
    last = i_++;
  }
  emit("}", tokens_[last].position);
  context_ = Context::other;
}

void Translator::count() {
  emit("_{", tokens_[i_].position);
  size_t last = i_;
  while (is_ascii_digit(ascii(i_))) {
    emit(tokens_[i_].text, tokens_[i_].position);
    last = i_++;
  }
  emit("}", tokens_[last].position);
  // Still the formula's: NH4+ carries a charge after its count.
}

// 2, 0.5 or 1/2 before a formula.
void Translator::coefficient() {
  auto digits = [&](std::string& into) {
    while (is_ascii_digit(ascii(i_))) into += tokens_[i_++].text;
  };
  size_t position = tokens_[i_].position;
  std::string number;
  digits(number);
  if (ascii(i_) == '.' && is_ascii_digit(ascii(i_ + 1))) {
    number += '.';
    ++i_;
    digits(number);
  }
  if (ascii(i_) == '/' && is_ascii_digit(ascii(i_ + 1))) {
    ++i_;
    std::string denominator;
    digits(denominator);
    emit("\\frac{" + number + "}{" + denominator + "}", position);
  } else {
    emit(number, position);
  }
  context_ = Context::start;
}

// ^ or _ outside a script: a gas mark, a braced script, or the digits and signs that follow
// (Fe^3+, SO4^2-, ^14).
void Translator::script(char mark) {
  const Token& t = tokens_[i_];
  const std::string_view mark_text = mark == '^' ? "^" : "_";
  size_t next = i_ + 1;
  if (mark == '^' && ends_item(next)) {
    emit("\\uparrow ", t.position);
    context_ = Context::other;
    i_ = next;
    return;
  }
  // A script that begins an item is a prescript (^{14}_{6}C): give it an empty base of its
  // own, or `+ ^1_0n` would raise the plus.
  if (context_ == Context::start) emit("{}", t.position);
  if (next < tokens_.size() && tokens_[next].kind == TokenKind::begin_group) {
    emit(mark_text, t.position);
    emit("{", tokens_[next].position);
    script_levels_.push_back(true);
    i_ = next + 1;
    return;
  }
  size_t end = next;
  if (is_ascii_letter(ascii(end))) {
    while (is_ascii_letter(ascii(end))) ++end;
  } else {
    while (is_ascii_digit(ascii(end))) ++end;
    if (mark == '^') {
      while (ascii(end) == '+' || ascii(end) == '-') ++end;
    }
  }
  if (end == next) {
    // Something else to raise (\alpha, $x$): the parser takes it as the script, or reports
    // that nothing is there.
    emit(mark_text, t.position);
    context_ = Context::other;
    i_ = next;
    return;
  }
  emit(mark_text, t.position);
  emit("{", t.position);
  bool letters = is_ascii_letter(ascii(next));
  if (letters) emit("\\mathrm{", tokens_[next].position);
  for (size_t k = next; k < end; ++k) emit(tokens_[k].text, tokens_[k].position);
  if (letters) emit("}", tokens_[end - 1].position);
  emit("}", tokens_[end - 1].position);
  context_ = Context::other;
  i_ = end;
}

// Na+, Cl-, H++: signs right after a formula are its charge.
void Translator::sign_run() {
  size_t end = i_;
  while (ascii(end) == ascii(i_)) ++end;
  emit("^{", tokens_[i_].position);
  for (size_t k = i_; k < end; ++k) emit(tokens_[k].text, tokens_[k].position);
  emit("}", tokens_[end - 1].position);
  context_ = Context::other;
  i_ = end;
}

// A run of `<`, `-`, `=`, `>` is read whole, so that every character is looked at once: an
// arrow, an equals sign, a bond, a charge or a minus.
void Translator::arrow_or_bond_run() {
  size_t begin = i_;
  size_t end = i_;
  std::string run;
  bool pointed = false, dashes = false, equals = false;
  for (char c = ascii(end); c == '<' || c == '>' || c == '-' || c == '='; c = ascii(++end)) {
    run += c;
    pointed = pointed || c == '<' || c == '>';
    dashes = dashes || c == '-';
    equals = equals || c == '=';
  }
  size_t position = tokens_[begin].position;
  auto unknown = [&] {
    // Known arrows are at most four characters; a longer run is quoted by its start.
    fail("无法识别的箭头 " + (run.size() > 6 ? run.substr(0, 6) + "…" : run), position);
  };
  char after = ascii(end);
  bool symbol_follows = is_ascii_letter(after) || after == '(' || after == '[';
  if (pointed) {
    for (const Arrow& a : kArrows) {
      if (a.spelling == run) {
        i_ = end;
        return arrow(a, position);
      }
    }
    unknown();
  }
  if (equals && dashes) unknown();
  if (equals) {
    if (run.size() > 3) unknown();
    if (context_ == Context::formula && run.size() == 1 && symbol_follows) {
      emit("{=}", position);  // CH2=CH2: a double bond
      context_ = Context::start;
      i_ = end;
      return;
    }
    i_ = end;
    return arrow(kEquals, position);
  }
  if (context_ == Context::formula) {
    if (run.size() == 1 && symbol_follows) {
      emit("{-}", position);  // C6H5-CHO: a single bond
      context_ = Context::start;
      i_ = end;
      return;
    }
    return sign_run();
  }
  if (run.size() > 1) unknown();
  emit("-", position);
  context_ = Context::start;
  i_ = end;
}

// `[...]` right after an arrow: the text above (first) or below (second) it.
std::optional<ChemistryLatex> Translator::condition() {
  if (ascii(i_) != '[') return std::nullopt;
  size_t open = i_;
  if (in_condition_) fail("箭头上的条件里不能再写带条件的箭头", tokens_[open].position);
  int brackets = 0, braces = 0;
  size_t close = open;
  for (;; ++close) {
    if (close >= tokens_.size()) fail("箭头上的条件缺少 ]", tokens_[open].position);
    const Token& t = tokens_[close];
    if (t.kind == TokenKind::begin_group) {
      ++braces;
    } else if (t.kind == TokenKind::end_group) {
      if (braces == 0) fail("箭头上的条件缺少 ]", tokens_[open].position);
      --braces;
    } else if (braces == 0 && t.is_char('[')) {
      ++brackets;
    } else if (braces == 0 && t.is_char(']') && --brackets == 0) {
      break;
    }
  }
  i_ = close + 1;
  return Translator(tokens_.subspan(open + 1, close - open - 1), tokens_[close].position, true)
      .run();
}

void Translator::arrow(const Arrow& arrow, size_t position) {
  std::optional<ChemistryLatex> above = condition();
  std::optional<ChemistryLatex> below;
  if (above) below = condition();
  context_ = Context::start;
  if (!above) {
    emit(arrow.symbol, position);
    emit(" ", position);
    return;
  }
  // Conditions go in braces: a bracket of theirs must not pair with the argument's brackets.
  if (arrow.extensible) {
    emit(arrow.extensible, position);
    if (below) {
      emit("[{", position);
      append(*below);
      emit("}]", position);
    }
    emit("{", position);
    append(*above);
    emit("}", position);
    return;
  }
  if (below) {
    emit("\\underset{", position);
    append(*below);
    emit("}{", position);
  }
  emit("\\overset{", position);
  append(*above);
  emit("}{", position);
  emit(arrow.symbol, position);
  emit("}", position);
  if (below) emit("}", position);
}

// $...$ is math as written.
void Translator::math_escape() {
  size_t open = i_;
  size_t close = open + 1;
  while (close < tokens_.size() && !tokens_[close].is_char('$')) ++close;
  if (close >= tokens_.size()) fail("缺少配对的 $", tokens_[open].position);
  for (size_t k = open + 1; k < close; ++k) emit_verbatim(tokens_[k]);
  context_ = Context::other;
  i_ = close + 1;
}

// Commands keep their meaning; the braced arguments that follow are LaTeX, not chemistry.
void Translator::command() {
  emit_verbatim(tokens_[i_++]);
  while (i_ < tokens_.size() && tokens_[i_].kind == TokenKind::begin_group) {
    int depth = 0;
    do {
      const Token& t = tokens_[i_++];
      if (t.kind == TokenKind::begin_group) ++depth;
      if (t.kind == TokenKind::end_group) --depth;
      emit_verbatim(t);
    } while (depth > 0 && i_ < tokens_.size());
  }
  context_ = Context::other;
}

}  // namespace

ChemistryLatex translate_chemistry(std::span<const Token> argument, size_t end_position) {
  return Translator(argument, end_position, false).run();
}

}  // namespace mwk::latex
