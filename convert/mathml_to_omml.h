// MathML to Office Math Markup (OMML).
//
// Converts a presentation MathML tree into an `m:oMath` element, or an `m:oMathPara` around one
// `m:oMath` when the root is a `math` element with display="block". Only elements in the MathML
// namespace are read; the output holds only elements in the OMML namespace under the prefix `m`,
// declared once on the root, and the only attribute written is `m:val`. The serialised form is
// libxml2's plain one (no declaration, no indentation, `<m:t/>` for empty text, non-ASCII
// characters as themselves). The conversion keeps no state; calls may run in parallel.
#pragma once

#include <libxml/tree.h>

#include <string>
#include <string_view>

#include "convert/mathml_node.h"
#include "convert/xml_util.h"

namespace mwk {

// Converts a MathML element (normally the `math` root). The returned document's root element is
// the OMML root.
xml::Document mathml_tree_to_omml(const xmlNode* root);

// mathml_tree_to_omml followed by serialize_omml, without building libxml2 nodes.
std::string mathml_tree_to_omml_string(const xmlNode* root);

// The same conversion straight from the parser's tree (the chain's route: no libxml2 at all).
std::string math_node_to_omml_string(const MathNode& root);

// Parses MathML text (UTF-8), converts it and serialises the result. Text that is not
// well-formed XML fails with WrongForm.
std::string mathml_to_omml(std::string_view mathml);
// Converts a parsed document (its root element).
std::string mathml_to_omml(const xml::Document& mathml);

// The serialised OMML root of a converted document.
std::string serialize_omml(const xml::Document& omml);

}  // namespace mwk
