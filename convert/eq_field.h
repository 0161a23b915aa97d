// Legacy Word `EQ` field codes (the field-code formula syntax in `w:instrText`) to LaTeX.
//
// Exam papers use EQ fields mostly for fractions, roots, scripts, brackets and arrays. The
// converter handles the operators \f \r \s \i \o \b \a and never swallows content: an operator
// it does not know loses only its backslash and keeps its letters, and a conversion that fails
// altogether hands the field code back as plain text. Safe for any input (no recursion without a
// bound, no scan that repeats itself over the whole code).
#pragma once

#include <string>
#include <string_view>

namespace mwk {

struct FieldConversion {
  enum class Kind {
    none,  // empty code, or not an EQ field
    math,  // `text` is LaTeX
    text,  // conversion failed: `text` is the field code (without `EQ` and format switches)
  };
  Kind kind = Kind::none;
  std::string text;
};

FieldConversion convert_field(std::string_view code);

// The text part of convert_field: LaTeX, the field code as text, or empty.
std::string eq_to_latex(std::string_view code);

}  // namespace mwk
