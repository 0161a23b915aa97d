// In-place normalisation of a MathML tree before it is turned into OMML.
//
// Three fixed steps, always run in this order by normalize_mathml_tree and each usable alone:
// accents (bar marks become a stretchy macron, accent marks gain accent="true"), CJK upright text
// (Chinese characters in identifiers are set upright, split from Latin letters) and spaces
// (`mspace` becomes an `mtext` of Unicode fixed-width spaces, which OMML keeps: a thin space
// up to 0.2em, then four-per-em, three-per-em, en and em spaces, one em space per em of a wider one). Elements are found by local name
// only; new elements are put in the MathML namespace. The same steps run on the parser's
// MathNode tree (the chain's route) with the same result as on its libxml2 copy.
#pragma once

#include <libxml/tree.h>

#include "convert/mathml_node.h"

namespace mwk {

xmlNode* normalize_mathml_tree(xmlNode* root);

void fix_accents(xmlNode* root);
void fix_cjk_upright(xmlNode* root);
void fix_spaces(xmlNode* root);

// All three steps on the parser's tree, in one walk.
void normalize_mathml_tree(MathNode& root);

}  // namespace mwk
