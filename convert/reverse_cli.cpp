#include "convert/reverse_cli.h"

#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

#include "convert/docx_equations.h"
#include "convert/eq_field.h"
#include "convert/mathml_to_latex.h"
#include "convert/omml_to_latex.h"
#include "convert/omml_to_mathml.h"
#include "convert/omml_xml_tree.h"
#include "foundation/errors.h"

namespace mwk {

namespace {

constexpr const char* OMML_USAGE = "usage: mathwick omml2latex [FILE.xml|FILE.docx|-]\n";
constexpr const char* EQ_USAGE = "usage: mathwick eq2latex 'EQ \\f(1,2)'\n";

bool is_zip(std::string_view bytes) { return bytes.substr(0, 4) == std::string_view("PK\x03\x04", 4); }

std::string failure_text(const std::exception& failure) {
  if (const auto* user = dynamic_cast<const UserFacingError*>(&failure)) {
    return user->hint().empty() ? user->message() : user->message() + " (" + user->hint() + ")";
  }
  return failure.what();
}

// One line per outermost equation of an XML text.
std::vector<std::string> latex_lines_of_xml(std::string_view xml) {
  if (xml.find_first_not_of(" \t\r\n") == std::string_view::npos) throw BadInput("OMML 为空", "没有可转换的公式内容");
  const omml_xml::ParsedTree parsed = omml_xml::parse_omml_tree(xml);
  std::vector<std::string> lines;
  for (const omml_xml::Node* equation : omml_xml::outermost_equations(parsed.root)) {
    lines.push_back(omml_node_to_latex(equation));
  }
  return lines;
}

}  // namespace

int run_omml2latex(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
                   std::ostream& err) {
  if (args.size() > 1 || (!args.empty() && (args[0] == "-h" || args[0] == "--help"))) {
    err << OMML_USAGE;
    return 2;
  }
  const bool from_stdin = args.empty() || args[0] == "-";
  try {
    std::vector<std::string> lines;
    if (!from_stdin) {
      std::ifstream file(args[0], std::ios::binary);
      if (!file) {
        err << "omml2latex: cannot open " << args[0] << "\n";
        return 1;
      }
      char head[4] = {};
      file.read(head, 4);
      if (is_zip(std::string_view(head, static_cast<std::size_t>(file.gcount())))) {
        for (const DocumentEquation& equation : docx_equations(args[0])) lines.push_back(equation.latex);
      } else {
        file.clear();
        file.seekg(0);
        const std::string xml((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        lines = latex_lines_of_xml(xml);
      }
    } else {
      const std::string xml((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      lines = latex_lines_of_xml(xml);
    }
    if (lines.empty()) {
      err << "omml2latex: no equation (m:oMath) found\n";
      return 1;
    }
    for (const std::string& line : lines) out << line << '\n';
    return 0;
  } catch (const std::exception& failure) {
    err << "omml2latex: " << failure_text(failure) << "\n";
    return 1;
  }
}

int run_eq2latex(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.empty() || (args.size() == 1 && (args[0] == "-h" || args[0] == "--help"))) {
    err << EQ_USAGE;
    return 2;
  }
  std::string code;
  for (const std::string& word : args) code += (code.empty() ? "" : " ") + word;
  const FieldConversion conversion = convert_field(code);
  switch (conversion.kind) {
    case FieldConversion::Kind::none:
      err << "eq2latex: not an EQ field code\n";
      return 1;
    case FieldConversion::Kind::text:
      out << conversion.text << '\n';
      err << "eq2latex: the field did not convert; its code is shown as text\n";
      return 1;
    case FieldConversion::Kind::math:
      out << conversion.text << '\n';
      return 0;
  }
  return 1;
}

}  // namespace mwk
