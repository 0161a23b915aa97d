// OMML (Office Math, as Word, WPS and other editors store equations) to presentation MathML.
//
// The converter accepts OMML mixed with WordprocessingML markup: tracked deletions (`w:del`) are
// dropped, any other foreign element (insertions, smart tags, bookmarks) is looked through. OMML
// defaults of the standard apply where a property is absent. Content it has no rule for yields
// nothing rather than failing; only unparseable XML text fails (mwk::ConversionError), and so does
// nesting deeper than the converter follows.
//
// The result is a small MathML element tree (MathmlNode) that mathml_to_latex consumes; its shapes
// are fixed (one `mi` per letter outside function names, `mrow` around every argument, ...) and
// the LaTeX writer relies on them.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <libxml/tree.h>

namespace mwk {

// One MathML element: local name, attributes in order, the text of a token element, children.
struct MathmlNode {
  std::string name;
  std::vector<std::pair<std::string, std::string>> attributes;
  std::string text;
  std::vector<MathmlNode> children;

  MathmlNode() = default;
  explicit MathmlNode(std::string element_name, std::string token_text = "")
      : name(std::move(element_name)), text(std::move(token_text)) {}

  // The attribute's value, or nullptr when absent.
  const std::string* attribute(std::string_view attribute_name) const;
  MathmlNode& set(std::string attribute_name, std::string value);
};

// Converts an `m:oMath`, an `m:oMathPara` (which gives display="block"), or any element that
// contains them (a paragraph, a body: every outermost `m:oMath`, in document order) into one
// `math` element.
MathmlNode omml_tree_to_mathml(const xmlNode* root);

// Parses OMML text (UTF-8; a bare fragment whose `m:`/`w:` prefixes are undeclared is accepted)
// and returns the serialised `math` element with the MathML namespace as its default namespace.
std::string omml_to_mathml(std::string_view omml);

namespace omml_xml {
struct Node;
}

// The same for a node of the converters' own compact tree (omml_xml_tree.h).
MathmlNode omml_node_to_mathml(const omml_xml::Node* root);

// Parses OMML text into the element tree; shared by omml_to_mathml and omml_to_latex.
MathmlNode omml_text_to_mathml_tree(std::string_view omml);

// Serialises a MathML tree; the outermost element declares the MathML namespace.
std::string serialize_mathml(const MathmlNode& math);

}  // namespace mwk
