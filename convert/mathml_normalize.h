// In-place normalisation of a MathML tree before it is turned into OMML.
//
// Three fixed steps, always run in this order by normalize_mathml_tree and each usable alone:
// accents (bar marks become a stretchy macron, accent marks gain accent="true"), CJK upright text
// (Chinese characters in identifiers are set upright, split from Latin letters) and spaces
// (`mspace` becomes a one-character `mtext`, which OMML keeps). Elements are found by local name
// only; new elements are put in the MathML namespace.
#pragma once

#include <libxml/tree.h>

namespace mwk {

xmlNode* normalize_mathml_tree(xmlNode* root);

void fix_accents(xmlNode* root);
void fix_cjk_upright(xmlNode* root);
void fix_spaces(xmlNode* root);

}  // namespace mwk
