// Chemistry formulas in mhchem's `\ce{...}` notation, as school material writes them.
//
// The argument of \ce is rewritten into ordinary LaTeX that the parser already reads, so a
// formula becomes the same MathML as its hand-written form: element symbols upright
// (`\mathrm{Cu}`), counts as subscripts, charges as superscripts, arrows as (extensible) arrow
// symbols with their conditions above and below.
//
// Read: formulas with counts, brackets and charges (`H2SO4`, `[Cu(NH3)4]^2+`, `Fe^{3+}`, `Cl-`),
// coefficients (`2H2`, `1/2O2`, `0.5O2`), ` + ` between species, arrows `->` `<-` `<->` `<-->`
// `<=>` `<=>>` `<<=>` and `=` `==` `===`, each optionally with `[above][below]`, states `(aq)`,
// gas ` ^` and precipitate ` v` marks, adduct dots `*` and `.`, bonds `-` `=` `#` between
// symbols, isotopes `^{14}_{6}C`, CJK text, `$...$` math and commands passed through.
//
// The translation is a single forward pass over the argument's tokens. Brace nesting is left to
// the parser, which checks its own depth limit; arrow conditions cannot hold arrows with
// conditions of their own, so no input makes the pass recurse more than once.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "convert/latex_tokenizer.h"

namespace mwk::latex {

struct ChemistryLatex {
  std::string latex;
  // For each character of `latex`, the position in the outer source it was made from, so that
  // the parser's errors point into the \ce argument rather than at generated text.
  std::vector<size_t> positions;
  size_t end_position = 0;  // where the argument ends (its closing brace)

  size_t source_position(size_t generated_position) const {
    if (generated_position == 0 || generated_position > positions.size()) return end_position;
    return positions[generated_position - 1];
  }
};

// Translates the tokens between \ce's braces. Fails (ConversionError) on what cannot be read as
// chemistry: an unknown arrow, an unclosed `$` or arrow condition.
ChemistryLatex translate_chemistry(std::span<const Token> argument, size_t end_position);

}  // namespace mwk::latex
