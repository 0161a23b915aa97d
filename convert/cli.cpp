#include "convert/cli.h"

#include <exception>
#include <istream>
#include <ostream>

#include "convert/chain.h"
#include "foundation/errors.h"

namespace mwk {
namespace {

constexpr const char* kUsage =
    "usage: mathwick latex2omml [--mathml] [--] [LATEX]\n"
    "  without LATEX, reads one formula per line from standard input\n";

// The converted text, or nothing after printing the error reply's text.
bool convert_one(const std::string& latex, bool mathml, std::ostream& out, std::ostream& err) {
  try {
    std::string result;
    if (mathml) {
      // Same blank check as the chain, so both modes answer alike.
      if (latex.find_first_not_of(" \t\r\n\f\v") == std::string::npos) {
        throw std::invalid_argument("LaTeX 为空");
      }
      result = latex_to_mathml(latex);
    } else {
      result = latex_to_omml(latex);
    }
    out << result << '\n';
    return true;
  } catch (const std::invalid_argument& e) {
    // A blank formula: the chain's own text says more than the generic reply.
    err << e.what() << '\n';
  } catch (const std::exception& e) {
    err << friendly(e).error << '\n';
  }
  return false;
}

}  // namespace

int run_latex2omml(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
                   std::ostream& err) {
  bool mathml = false;
  bool options_done = false;
  std::vector<std::string> words;
  for (const std::string& a : args) {
    if (!options_done && a == "--") {
      options_done = true;
    } else if (!options_done && a == "--mathml") {
      mathml = true;
    } else if (!options_done && (a == "-h" || a == "--help")) {
      out << kUsage;
      return 0;
    } else if (!options_done && a.size() > 1 && a[0] == '-') {
      err << "unknown option " << a << "\n" << kUsage;
      return 2;
    } else {
      words.push_back(a);
    }
  }
  if (!words.empty()) {
    std::string latex;
    for (const std::string& w : words) latex += (latex.empty() ? "" : " ") + w;
    if (!convert_one(latex, mathml, out, err)) {
      out.flush();
      return 1;
    }
    return 0;
  }
  bool any_failed = false;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!convert_one(line, mathml, out, err)) {
      out << '\n';
      any_failed = true;
    }
    out.flush();
  }
  return any_failed ? 1 : 0;
}

}  // namespace mwk
