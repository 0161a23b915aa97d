// Round trip over the project's own formulas (the bench corpus and the fuzz seeds): what the
// forward converter writes, the reverse reads back into LaTeX that the forward converter reads
// (every time) and turns into the same OMML (all but the listed exceptions), compared in a
// normal form that leaves out what no reader sees.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "convert/chain.h"
#include "convert/omml_to_latex.h"
#include "convert/tests/omml_normal_form.h"

namespace mwk {
namespace {

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> own_formulas() {
  std::vector<std::string> formulas;
  std::istringstream corpus(read_all("bench/data/latex_corpus.txt"));
  for (std::string line; std::getline(corpus, line);) formulas.push_back(line);
  std::vector<std::filesystem::path> seeds;
  for (const auto& entry : std::filesystem::directory_iterator("convert/tests/fuzz_corpus/latex")) {
    seeds.push_back(entry.path());
  }
  std::sort(seeds.begin(), seeds.end());
  for (const auto& seed : seeds) formulas.push_back(read_all(seed));
  return formulas;
}

// Formulas whose second OMML differs, with the reason.
const std::set<std::string> EXCEPTIONS = {
    // \multicolumn has no OMML form: the cell spans are lost on the way out already.
    "\\begin{array}{|c|c|}\\multicolumn{2}{|l|}{\\textcircled{1}} \\\\ a & b\\kern-1,5pt c\\end{array}",
};

TEST(RoundTrip, OwnFormulasComeBackAsTheSameEquation) {
  int converted = 0, same = 0;
  std::vector<std::string> changed;
  for (const std::string& latex : own_formulas()) {
    std::string first;
    try {
      first = latex_to_omml(latex);
    } catch (const std::exception&) {
      continue;  // refused input (the seeds hold malformed formulas on purpose)
    }
    ++converted;
    const std::string back = omml_to_latex(first);
    std::string second;
    try {
      second = latex_to_omml(back);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "the forward converter refuses the reverse's LaTeX\n  " << latex << "\n  -> " << back
                    << "\n  " << e.what();
      continue;
    }
    if (normal_form(first) == normal_form(second)) {
      ++same;
    } else if (!EXCEPTIONS.count(latex)) {
      changed.push_back(latex + "\n  -> " + back);
    }
  }
  for (const std::string& c : changed) ADD_FAILURE() << "changed equation\n  " << c;
  EXPECT_GE(converted, 250);
  EXPECT_GE(same * 100, converted * 99) << same << " of " << converted << " the same";
}

}  // namespace
}  // namespace mwk
