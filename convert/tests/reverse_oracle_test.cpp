// Oracle check with pandoc (label `oracle`): for every producer fixture, the LaTeX we make of the
// producer's OMML and the formula the producer was given must mean the same to an independent
// reader. pandoc turns both into MathML; the two are compared after removing what only affects
// spacing and stretching (attributes other than mathvariant and linethickness, mrow/mstyle
// wrappers, the annotation, invisible function application).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "convert/mathml_to_latex.h"
#include "convert/omml_utf8.h"
#include "convert/tests/reverse_fixtures.h"

namespace mwk {
namespace {

namespace fs = std::filesystem;

// Cases where the producer itself wrote something else than the formula it was given; our LaTeX
// is faithful to the OMML, so it cannot match the source.
const std::map<std::string, std::string> PRODUCER_LOSSES = {
    {"libreoffice\tsin", "LibreOffice writes the function name as plain italic letters"},
    {"libreoffice\tlog", "LibreOffice writes the function name as plain italic letters"},
    {"libreoffice\tcos2", "LibreOffice writes the function names as plain italic letters"},
    {"libreoffice\tbinom", "LibreOffice writes a binomial as an equation array in parentheses"},
};

bool have_pandoc() { return std::system("command -v pandoc >/dev/null 2>&1") == 0; }

std::string run_pandoc(const std::vector<std::string>& formulas) {
  const fs::path dir = fs::temp_directory_path() / ("mwk_oracle_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  {
    std::ofstream tex(dir / "in.tex", std::ios::binary);
    for (const std::string& f : formulas) tex << "$" << f << "$\n\n";
  }
  const std::string command = "pandoc -f latex -t html --mathml " + (dir / "in.tex").string() + " -o " +
                              (dir / "out.html").string() + " 2>/dev/null";
  const int status = std::system(command.c_str());
  std::string html = reverse_fixtures::read_file(dir / "out.html");
  fs::remove_all(dir);
  if (status != 0) return "";
  return html;
}

// One entry per paragraph: the <math> element, or empty when pandoc could not read the formula.
std::vector<std::string> math_per_paragraph(const std::string& html) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while ((pos = html.find("<p>", pos)) != std::string::npos) {
    const std::size_t end = html.find("</p>", pos);
    const std::string paragraph = html.substr(pos, end - pos);
    const std::size_t start = paragraph.find("<math");
    const std::size_t stop = paragraph.rfind("</math>");
    out.push_back(start == std::string::npos || stop == std::string::npos
                      ? std::string()
                      : paragraph.substr(start, stop + 7 - start));
    pos = end;
  }
  return out;
}

bool is_token(const std::string& name) {
  return name == "mi" || name == "mn" || name == "mo" || name == "mtext" || name == "ms";
}

void normalise_into(const MathmlNode& node, const std::string& inherited_variant, std::string& out) {
  const std::string& name = node.name;
  if (name == "annotation" || name == "annotation-xml") return;
  std::string variant = inherited_variant;
  if (const std::string* v = node.attribute("mathvariant")) variant = *v;
  if (name == "math" || name == "semantics" || name == "mrow" || name == "mstyle" || name == "mpadded") {
    for (const MathmlNode& c : node.children) normalise_into(c, variant, out);
    return;
  }
  if (is_token(name)) {
    std::string text;
    const std::u32string cps = omml_utf8::decode(node.text);
    for (char32_t c : cps) {
      if (c == 0x2061 || c == 0x2062 || c == 0x2063 || c == 0x200B) continue;  // invisible
      if (c == U' ' || c == 0xA0) continue;
      omml_utf8::append(text, c);
    }
    if (text.empty()) return;
    // Defaults: one-letter identifiers are italic, everything else upright.
    const bool single = omml_utf8::decode(text).size() == 1;
    if (name == "mi" && single && variant == "italic") variant.clear();
    if ((name != "mi" || !single) && variant == "normal") variant.clear();
    if (name == "mi" && single && variant.empty() == false && variant != "normal") {
      // keep styled letters as they are
    }
    const std::string kind = name == "mtext" ? "mtext" : (name == "mo" && !single ? "mi" : name);
    out += "<" + kind + (variant.empty() ? "" : " " + variant) + ">" + text + "</" + kind + ">";
    return;
  }
  std::string attributes;
  if (const std::string* t = node.attribute("linethickness")) {
    attributes = (*t == "0" || *t == "0pt" || *t == "0em" || *t == "0px") ? " bar=0" : " bar=" + *t;
  }
  out += "<" + name + attributes + ">";
  for (const MathmlNode& c : node.children) {
    // Each child of a layout element is one argument: keep its boundary.
    out += "[";
    normalise_into(c, variant, out);
    out += "]";
  }
  out += "</" + name + ">";
}

std::string normal_form(const std::string& math) {
  if (math.empty()) return "<pandoc could not read it>";
  std::string out;
  normalise_into(parse_mathml(math), "", out);
  return out;
}

// The comparison itself must tell near misses apart, or the check below proves nothing.
TEST(ReverseOracle, NormalFormSeparatesNearMissesAndJoinsSpellings) {
  if (!have_pandoc()) GTEST_SKIP() << "pandoc is not installed";
  struct Pair {
    std::string a, b;
    bool same;
  };
  const Pair pairs[] = {
      {"\\frac{a}{b}", "\\frac{b}{a}", false},
      {"x^{2}", "x_{2}", false},
      {"\\sqrt{x}", "\\sqrt[3]{x}", false},
      {"\\vec{F}", "\\hat{F}", false},
      {"\\binom{n}{k}", "\\frac{n}{k}", false},
      {"\\sin x", "sinx", false},
      {"\\text{a}", "a", false},
      {"\\left(a+b\\right)^{2}", "{(a+b)}^{2}", true},
      {"\\alpha+\\beta", "\\alpha +\\beta", true},
      {"\\begin{pmatrix}a & b\\end{pmatrix}", "\\left( \\begin{matrix}a & b\\end{matrix}\\right)", true},
  };
  std::vector<std::string> formulas;
  for (const Pair& p : pairs) {
    formulas.push_back(p.a);
    formulas.push_back(p.b);
  }
  const std::vector<std::string> math = math_per_paragraph(run_pandoc(formulas));
  ASSERT_EQ(math.size(), formulas.size());
  for (std::size_t i = 0; i < std::size(pairs); ++i) {
    const std::string a = normal_form(math[2 * i]);
    const std::string b = normal_form(math[2 * i + 1]);
    EXPECT_EQ(a == b, pairs[i].same) << pairs[i].a << " vs " << pairs[i].b << "\n" << a << "\n" << b;
  }
}

TEST(ReverseOracle, ProducerOmmlComesBackAsEquivalentLatex) {
  if (!have_pandoc()) GTEST_SKIP() << "pandoc is not installed";
  std::vector<reverse_fixtures::FixtureCase> cases;
  for (const char* producer : reverse_fixtures::PRODUCERS) {
    for (auto& c : reverse_fixtures::load(producer)) cases.push_back(std::move(c));
  }
  ASSERT_GE(cases.size(), 60u);
  std::vector<std::string> sources, ours;
  for (const auto& c : cases) {
    sources.push_back(c.source);
    ours.push_back(c.latex);
  }
  const std::vector<std::string> source_math = math_per_paragraph(run_pandoc(sources));
  const std::vector<std::string> our_math = math_per_paragraph(run_pandoc(ours));
  ASSERT_EQ(source_math.size(), cases.size());
  ASSERT_EQ(our_math.size(), cases.size());
  int equivalent = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const std::string key = c.producer + "\t" + c.id;
    const std::string want = normal_form(source_math[i]);
    const std::string got = normal_form(our_math[i]);
    if (PRODUCER_LOSSES.count(key)) {
      // Still must be readable LaTeX.
      EXPECT_NE(got, "<pandoc could not read it>") << key << ": " << c.latex;
      continue;
    }
    EXPECT_EQ(got, want) << key << "\n  source: " << c.source << "\n  ours:   " << c.latex;
    if (got == want) ++equivalent;
  }
  std::printf("%d of %zu producer formulas equivalent after the round trip\n", equivalent, cases.size());
}

}  // namespace
}  // namespace mwk
