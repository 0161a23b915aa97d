// Recursive-descent parser from LaTeX math to a MathML tree.
//
// Reads the LaTeX that teachers type and vision models return: symbols and operator names from
// the symbol table, every other command from the command table, environments from the
// environment table. Malformed input fails with ConversionError carrying a short Chinese reason
// and the character position; the parser never returns a partial tree. Nesting deeper than
// MAX_NESTING fails the same way instead of exhausting the stack.
#pragma once

#include <string_view>

#include "convert/mathml_node.h"

namespace mwk::latex {

inline constexpr int MAX_NESTING = 60;

// The `math` root (display="block" or "inline") holding the formula.
MathNode parse(std::string_view source, bool display_block = false);

// Whether `latex`, standing right after an operator name (\sin, \log^{2}), would be read as
// the name's argument. Text that does not tokenize counts as an argument.
bool starts_function_argument(std::string_view latex);

}  // namespace mwk::latex
