// The symbol table of the LaTeX converter: each symbol command with its character and class,
// and the operator names (`\sin`, `\lim`) with whether they take limits below.
//
// Ordinary symbols become `mi`, every other class an `mo`; large operators take their scripts
// as limits (under/over) unless they are integrals. Lookups are by command name without the
// backslash; the tables are read-only and safe to share between threads.
#pragma once

#include <span>
#include <string_view>

namespace mwk::latex {

enum class SymbolClass {
  ordinary,
  upright_ordinary,  // upright capitals such as \Gamma
  binary,
  relation,
  open,
  close,
  punctuation,
  large_operator,  // \sum: limits under and over
  integral,        // \int: scripts at the side
};

struct Symbol {
  const char* name;
  const char* text;  // UTF-8
  SymbolClass symbol_class;
};

struct OperatorName {
  const char* name;
  const char* text;
  bool limits;  // \lim_{x} puts x under the name
};

const Symbol* find_symbol(std::string_view name);
const OperatorName* find_operator_name(std::string_view name);
// A symbol whose character this is (for characters typed directly, e.g. "≤").
const Symbol* find_symbol_by_text(std::string_view text);

std::span<const Symbol> all_symbols();
std::span<const OperatorName> all_operator_names();

// Text of the negated form of a relation (\not\in -> ∉), or "" when there is none.
std::string_view negated(std::string_view text);

}  // namespace mwk::latex
