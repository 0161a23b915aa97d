// Command-line entries of the reverse converters, wired into `mathwick` as subcommands.
//
//   mathwick omml2latex [FILE|-]   OMML fragment, any XML holding m:oMath, or a .docx; one LaTeX
//                                  line per equation, in order (standard input when no FILE or -)
//   mathwick eq2latex 'EQ \f(1,2)' one EQ field code (the words are joined with spaces)
//
// `args` are the words after the subcommand. Exit status: 0 success, 1 the input did not convert
// (reason on `err`), 2 wrong usage.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace mwk {

int run_omml2latex(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
                   std::ostream& err);

int run_eq2latex(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace mwk
