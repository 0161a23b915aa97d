// The committed OMML fixtures of independent producers (pandoc, LibreOffice): each case is one
// formula's source LaTeX and the m:oMath the producer wrote for it.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "convert/omml_to_latex.h"
#include "convert/omml_xml.h"

namespace mwk::reverse_fixtures {

inline const std::filesystem::path DIR = "convert/tests/fixtures/reverse";
inline const char* const PRODUCERS[] = {"pandoc", "libreoffice"};

struct FixtureCase {
  std::string producer;
  std::string id;
  std::string source;  // the LaTeX the producer was given
  std::string latex;   // what omml_to_latex makes of the producer's OMML
};

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline std::vector<FixtureCase> load(const std::string& producer) {
  const std::string xml = read_file(DIR / (producer + "-omml.xml"));
  const omml_xml::DocPtr doc = omml_xml::parse(xml, omml_xml::ParseMode::document);
  std::vector<FixtureCase> cases;
  for (const xmlNode* c = xmlDocGetRootElement(doc.get())->children; c != nullptr; c = c->next) {
    if (c->type != XML_ELEMENT_NODE) continue;
    FixtureCase fixture;
    fixture.producer = producer;
    omml_xml::attribute(c, "id", nullptr, fixture.id);
    omml_xml::attribute(c, "source", nullptr, fixture.source);
    const auto equations = omml_xml::outermost_equations(c);
    fixture.latex = equations.size() == 1 ? omml_element_to_latex(equations[0]) : "<no single equation>";
    cases.push_back(std::move(fixture));
  }
  return cases;
}

// producer + "\t" + id -> expected LaTeX, from expected-latex.tsv.
inline std::map<std::string, std::string> expected_latex() {
  std::map<std::string, std::string> expected;
  std::istringstream lines(read_file(DIR / "expected-latex.tsv"));
  std::string line;
  while (std::getline(lines, line)) {
    const auto first = line.find('\t');
    const auto second = first == std::string::npos ? first : line.find('\t', first + 1);
    if (second == std::string::npos) continue;
    expected[line.substr(0, second)] = line.substr(second + 1);
  }
  return expected;
}

}  // namespace mwk::reverse_fixtures
