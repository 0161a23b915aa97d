// The MathML view: element names as tags, and the same view whichever way a tree arrives.
#include "convert/mathml_view.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "convert/latex_parser.h"
#include "convert/xml_util.h"

namespace mwk {
namespace {

// math_tag matches exact names only. Case, a trailing space, an extra suffix or prefix, and the
// underscore spelling all give MathTag::other. So do MathML names the converter does not read,
// such as merror, mstack and mlongdiv.
TEST(MathTag, EveryNameTheConverterReadsAndNothingElse) {
  const std::pair<const char*, MathTag> known[] = {
      {"math", MathTag::math}, {"mi", MathTag::mi}, {"mn", MathTag::mn}, {"mo", MathTag::mo},
      {"ms", MathTag::ms}, {"mtext", MathTag::mtext}, {"mrow", MathTag::mrow},
      {"mstyle", MathTag::mstyle}, {"mfrac", MathTag::mfrac}, {"msqrt", MathTag::msqrt},
      {"mroot", MathTag::mroot}, {"msub", MathTag::msub}, {"msup", MathTag::msup},
      {"msubsup", MathTag::msubsup}, {"munder", MathTag::munder}, {"mover", MathTag::mover},
      {"munderover", MathTag::munderover}, {"menclose", MathTag::menclose},
      {"mtable", MathTag::mtable}, {"mtr", MathTag::mtr}, {"mtd", MathTag::mtd},
      {"mlabeledtr", MathTag::mlabeledtr}, {"mfenced", MathTag::mfenced},
      {"mmultiscripts", MathTag::mmultiscripts}, {"mprescripts", MathTag::mprescripts},
      {"none", MathTag::none}, {"mphantom", MathTag::mphantom}, {"mpadded", MathTag::mpadded},
      {"mglyph", MathTag::mglyph}, {"malignmark", MathTag::malignmark},
      {"mspace", MathTag::mspace}, {"maligngroup", MathTag::maligngroup},
      {"annotation", MathTag::annotation}, {"annotation-xml", MathTag::annotation_xml},
      {"semantics", MathTag::semantics}, {"maction", MathTag::maction},
  };
  for (const auto& [name, tag] : known) EXPECT_EQ(math_tag(name), tag) << name;
  for (const char* other : {"", "m", "mx", "MI", "mtrx", "msubs", "merror", "mstack", "mover ",
                            "xmath", "annotation_xml", "mlongdiv", "nones"}) {
    EXPECT_EQ(math_tag(other), MathTag::other) << other;
  }
}

// The parser's tree read in place and its libxml2 copy read through a MathView look alike,
// parents included.
void expect_same_view(const MathNodeView& a, const MathNode* x, const MathView& b,
                      const MathView::Node* y, const std::string& where) {
  ASSERT_EQ(x->tag, y->tag) << where;
  EXPECT_EQ(x->kind, y->kind) << where;
  EXPECT_EQ(a.text(x), b.text(y)) << where;
  EXPECT_EQ(x->mathml, y->mathml) << where;
  EXPECT_EQ(a.blank(x), b.blank(y)) << where;
  // The attribute counts must be equal; only the five listed names are compared by value.
  ASSERT_EQ(x->attributes.size(), y->attribute_count) << where;
  for (const char* name : {"mathvariant", "stretchy", "display", "width", "scriptlevel"}) {
    EXPECT_EQ(a.attribute(x, name), b.attribute(y, name)) << where << " " << name;
  }
  const MathNode* x_parent = a.parent(x);
  const MathView::Node* y_parent = b.parent(y);
  // Exactly the roots lack a parent in both views; parents are compared by tag alone.
  ASSERT_EQ(x_parent == nullptr, y_parent == nullptr) << where;
  if (x_parent != nullptr) {
    EXPECT_EQ(x_parent->tag, y_parent->tag) << where;
  }
  MathNodeView::Children xs = a.children(x);
  MathView::Children ys = b.children(y);
  ASSERT_EQ(xs.size(), ys.size()) << where;
  for (size_t i = 0; i < xs.size(); ++i) {
    // Each child of the parser's tree must report this node as its parent, and the checks recurse
    // through every level.
    EXPECT_EQ(a.parent(xs[i]), x) << where;
    expect_same_view(a, xs[i], b, ys[i], where + "/" + std::string(x->tag));
  }
}

// Each LaTeX string is parsed, built into a libxml2 document, then read both in place and through
// the copy. The samples cover CJK text, spacing commands, a matrix, and style changes that set
// script levels; has_script_level is compared first.
TEST(MathView, TheParsersTreeInPlaceReadsLikeItsLibxml2Copy) {
  for (const char* latex : {"\\frac{1}{2}mv^2 = qU", "\\text{速度 } v \\quad \\hat{x}",
                            "\\begin{pmatrix} a & b \\\\ c & d \\end{pmatrix}",
                            "\\mathbf{F} = \\sum_{i} m_i \\vec{a}_i", "\\hspace{1cm}\\,",
                            "\\dfrac{a}{\\tfrac{b}{c}} + {\\scriptstyle x^{2}}"}) {
    MathNode tree = latex::parse(latex);
    xml::Document doc = build_mathml_document(tree);
    MathNodeView direct(tree);
    MathView copied(xml::root_of(doc));
    EXPECT_EQ(direct.has_script_level(), copied.has_script_level()) << latex;
    expect_same_view(direct, direct.root(), copied, copied.root(), latex);
  }
}

// A token's text is its own text followed by that of its child elements: "a" plus the mglyph's "b"
// gives "ab".
TEST(MathView, ATokenWithChildElementsReadsAsItsStringValue) {
  MathNode token("mi", "a");
  token.children.push_back(MathNode("mglyph"));
  token.children.back().text = "b";
  MathNode root("math");
  root.children.push_back(std::move(token));
  MathNodeView view(root);
  const MathNode* mi = view.children(view.root())[0];
  EXPECT_EQ(view.text(mi), "ab");
  EXPECT_FALSE(view.blank(mi));
  EXPECT_EQ(view.parent(mi), view.root());
  EXPECT_EQ(view.parent(view.children(mi)[0]), mi);
  EXPECT_EQ(view.parent(view.root()), nullptr);
}

// Elements from another namespace are not children, yet their text still decides blankness. The
// row holding " x " is not blank, and the mi reads "abc" with the h:i's b. The inner mrow holds
// only spaces and an empty foreign element, so it is blank.
TEST(MathView, KeepsTheTextOfOtherVocabulariesOutOfTheTree) {
  xml::Document doc = xml::parse(
      "<math xmlns=\"http://www.w3.org/1998/Math/MathML\" xmlns:h=\"urn:h\">"
      "<mrow><h:b> x </h:b><mi>a<h:i>b</h:i>c</mi><mrow> <h:c/> </mrow></mrow></math>",
      "MathML");
  MathView view(xml::root_of(doc));
  const MathView::Node* row = view.children(view.root())[0];
  MathView::Children kids = view.children(row);
  ASSERT_EQ(kids.size(), 2u);  // the h:b element is not a child
  EXPECT_FALSE(row->blank);    // but its text counts
  EXPECT_EQ(kids[0]->text, "abc");
  EXPECT_TRUE(kids[1]->blank);
}

// A null root still gives a root node, one that is not MathML and has no children.
TEST(MathView, ADocumentWithoutRootIsAnEmptyView) {
  MathView view(static_cast<const xmlNode*>(nullptr));
  EXPECT_FALSE(view.root()->mathml);
  EXPECT_TRUE(view.children(view.root()).empty());
}

}  // namespace
}  // namespace mwk
