// The `latex2omml` command of the program.
//
//   latex2omml [--mathml] 'LATEX'      prints the OMML (or the MathML) of one formula
//   latex2omml [--mathml] -- '-x^2'    `--` ends the options, for formulas that begin with -
//   latex2omml [--mathml]              batch: one formula per input line, one result per line
//
// Failures print the error reply's text to `err`. A single formula that fails exits 1; in
// batch mode a failed line gets an empty output line, the run goes on and the exit code is 1
// when any line failed. Wrong options exit 2.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace mwk {

int run_latex2omml(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
                   std::ostream& err);

}  // namespace mwk
