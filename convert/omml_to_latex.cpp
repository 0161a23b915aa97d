#include "convert/omml_to_latex.h"

#include <algorithm>

#include "convert/mathml_to_latex.h"
#include "convert/omml_to_mathml.h"
#include "foundation/errors.h"

namespace mwk {

std::string omml_to_latex(std::string_view omml_xml) {
  const bool blank = std::all_of(omml_xml.begin(), omml_xml.end(), [](char ch) {
    return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\f' || ch == '\v';
  });
  if (blank) throw BadInput("OMML 为空", "没有可转换的公式内容");
  return mathml_to_latex(omml_text_to_mathml_tree(omml_xml));
}

std::string omml_element_to_latex(const xmlNode* omml_element) {
  return mathml_to_latex(omml_tree_to_mathml(omml_element));
}

std::string omml_node_to_latex(const omml_xml::Node* omml_element) {
  return mathml_to_latex(omml_node_to_mathml(omml_element));
}

}  // namespace mwk
