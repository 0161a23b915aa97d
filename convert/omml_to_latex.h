// OMML to LaTeX: the one entry the document view uses for every equation already in a document.
//
// Takes an `m:oMath`, an `m:oMathPara`, or any XML that contains them (a paragraph, a body), as
// UTF-8 text; converts it to MathML (omml_to_mathml) and that to LaTeX (mathml_to_latex). Blank
// input throws BadInput "OMML 为空"; malformed XML throws ConversionError with the parser's reason.
// Content without a rule never throws: it degrades to the LaTeX of its parts.
#pragma once

#include <string>
#include <string_view>

#include <libxml/tree.h>

namespace mwk {

std::string omml_to_latex(std::string_view omml_xml);

// The same for an element already parsed (an equation inside a parsed document).
std::string omml_element_to_latex(const xmlNode* omml_element);

namespace omml_xml {
struct Node;
}
// The same for a node of the converters' own compact tree (omml_xml_tree.h).
std::string omml_node_to_latex(const omml_xml::Node* omml_element);

}  // namespace mwk
