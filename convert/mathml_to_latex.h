// Presentation MathML to LaTeX for the tablet's renderer.
//
// A small fixed mapping that covers what omml_to_mathml produces (fractions, scripts, radicals,
// under/over marks and accents, delimiters as plain operators, tables, text) plus `mfenced` and
// `mspace`. Any other element degrades to the concatenation of its children, so no content is
// lost silently and nothing here throws for unknown markup. Elements are matched by local name.
//
// The output is tidied once: whitespace runs collapse to one space and spaces next to `_`, `^`,
// `{`, `}` are removed, except a control space (`\ `), which is kept.
#pragma once

#include <string>
#include <string_view>

#include "convert/omml_to_mathml.h"

namespace mwk {

// LaTeX of a MathML element (normally a `math`); tidied.
std::string mathml_to_latex(const MathmlNode& math);

// Parses MathML text (namespaced or not) and converts it. Malformed XML throws ConversionError.
std::string mathml_text_to_latex(std::string_view mathml);

// Parses MathML text into the element tree (names without prefixes; token elements carry their
// whole text). Malformed XML throws ConversionError.
MathmlNode parse_mathml(std::string_view mathml);

}  // namespace mwk
