// MathML normalisation: accents, CJK upright text and spaces, each step alone and in order.
#include "convert/mathml_normalize.h"

#include <gtest/gtest.h>

#include <string>

#include "convert/mathml_to_omml.h"
#include "convert/xml_util.h"

namespace mwk {
namespace {

// Opening tag that apply() wraps around every body and cuts off again. The cut uses only its
// length, so the serialised root must start with exactly this text. StepsRunInOrder also compares
// whole documents against it.
const std::string kOpen = "<math xmlns=\"http://www.w3.org/1998/Math/MathML\">";

// Wraps the body in a math root, parses it and runs one step on that root. Every element in the
// body therefore has a parent, which splitting steps need. It then serialises the root and returns
// only the body part, so each row can state its before and after as bare fragments.
std::string apply(void (*step)(xmlNode*), const std::string& body) {
  xml::Document doc = xml::parse(kOpen + body + "</math>", "MathML");
  step(xml::root_of(doc));
  std::string out = xml::serialize(xml::root_of(doc));
  // Drops kOpen from the front and the seven characters of "</math>" from the end. This assumes
  // the serialiser reproduces the opening tag unchanged and never writes the root as a
  // self-closing element.
  return out.substr(kOpen.size(), out.size() - kOpen.size() - 7);
}

// One table row. The name becomes the generated test name, so it must be unique and use only
// letters, digits and underscores. The step is the normalisation function under test, called on
// the math root.
struct Case {
  const char* name;
  void (*step)(xmlNode*);
  std::string before;
  std::string after;
};

class Normalize : public testing::TestWithParam<Case> {};

// Compares exact serialised text, so attribute order and how characters are written both matter.
// For example, the macron is expected as a literal ¯ and not as a character reference.
TEST_P(Normalize, RewritesTheTree) {
  EXPECT_EQ(apply(GetParam().step, GetParam().before), GetParam().after);
}

// The rows expect the following. An overline, a padded minus or an em dash mark becomes a stretchy
// macron, and the accent attributes are dropped; under a munder it gains accentunder. A caret-like
// or tilde mark gains accent="true" on mover or munder. Three children, a non-mo second child,
// other marks and whitespace-only marks stay as they are. Mixed mi or mn text splits into runs,
// and only CJK runs are marked upright. The ASCII part of a bold mn comes back as a plain mi, and
// mtext is left alone. Each mspace width maps to an mtext holding a matching Unicode space, and a
// negative or missing width maps to an ordinary space.
INSTANTIATE_TEST_SUITE_P(
    Steps, Normalize,
    testing::Values(
        // accents
        Case{"overline_becomes_stretchy_macron", fix_accents,
             "<mover accent=\"true\"><mi>x</mi><mo accent=\"true\">\u203E</mo></mover>",
             "<mover><mi>x</mi><mo stretchy=\"true\">¯</mo></mover>"},
        Case{"minus_mark", fix_accents, "<mover><mi>x</mi><mo> \u2212 </mo></mover>",
             "<mover><mi>x</mi><mo stretchy=\"true\">¯</mo></mover>"},
        Case{"em_dash_under", fix_accents, "<munder><mi>x</mi><mo>\u2014</mo></munder>",
             "<munder accentunder=\"true\"><mi>x</mi><mo stretchy=\"true\">¯</mo></munder>"},
        Case{"caret_gains_accent", fix_accents, "<mover><mi>x</mi><mo>^</mo></mover>",
             "<mover accent=\"true\"><mi>x</mi><mo>^</mo></mover>"},
        Case{"modifier_circumflex", fix_accents, "<mover><mi>x</mi><mo>\u02C6</mo></mover>",
             "<mover accent=\"true\"><mi>x</mi><mo>\u02C6</mo></mover>"},
        Case{"accent_on_munder_too", fix_accents, "<munder><mi>x</mi><mo>~</mo></munder>",
             "<munder accent=\"true\"><mi>x</mi><mo>~</mo></munder>"},
        Case{"three_children_untouched", fix_accents,
             "<mover><mi>x</mi><mo>^</mo><mi>y</mi></mover>",
             "<mover><mi>x</mi><mo>^</mo><mi>y</mi></mover>"},
        Case{"second_not_mo_untouched", fix_accents, "<mover><mi>x</mi><mi>^</mi></mover>",
             "<mover><mi>x</mi><mi>^</mi></mover>"},
        Case{"other_mark_untouched", fix_accents, "<mover><mi>x</mi><mo>\u23DE</mo></mover>",
             "<mover><mi>x</mi><mo>\u23DE</mo></mover>"},
        Case{"empty_mark_untouched", fix_accents, "<mover><mi>x</mi><mo> </mo></mover>",
             "<mover><mi>x</mi><mo> </mo></mover>"},
        // CJK
        Case{"mixed_identifier_split", fix_cjk_upright, "<mrow><mi>总R</mi></mrow>",
             "<mrow><mi mathvariant=\"normal\">总</mi><mi>R</mi></mrow>"},
        Case{"number_with_unit_split", fix_cjk_upright,
             "<mrow><mn mathvariant=\"bold\">3个</mn></mrow>",
             "<mrow><mi>3</mi><mi mathvariant=\"normal\">个</mi></mrow>"},
        Case{"all_cjk_kept", fix_cjk_upright, "<mi>速度</mi>",
             "<mi mathvariant=\"normal\">速度</mi>"},
        Case{"all_cjk_number", fix_cjk_upright, "<mn>三</mn>", "<mn mathvariant=\"normal\">三</mn>"},
        Case{"several_runs", fix_cjk_upright, "<mi>a甲b乙</mi>",
             "<mi>a</mi><mi mathvariant=\"normal\">甲</mi><mi>b</mi>"
             "<mi mathvariant=\"normal\">乙</mi>"},
        Case{"fullwidth_punctuation_is_cjk", fix_cjk_upright, "<mi>x，</mi>",
             "<mi>x</mi><mi mathvariant=\"normal\">，</mi>"},
        Case{"mtext_untouched", fix_cjk_upright, "<mtext>总R</mtext>", "<mtext>总R</mtext>"},
        // spaces
        Case{"thin_space_kept", fix_spaces,
             "<mn>5</mn><mspace width=\"0.167em\"/><mi mathvariant=\"normal\">m</mi>",
             "<mn>5</mn><mtext>\u2009</mtext><mi mathvariant=\"normal\">m</mi>"},
        // Wider spaces keep a visible width: OMML would trim an ordinary space away.
        Case{"medium_space_four_per_em", fix_spaces, "<mspace width=\"0.222em\"/>",
             "<mtext>\u2005</mtext>"},
        Case{"thick_space_three_per_em", fix_spaces, "<mspace width=\"0.278em\"/>",
             "<mtext>\u2004</mtext>"},
        Case{"enspace_en_space", fix_spaces, "<mspace width=\"0.5em\"/>", "<mtext>\u2002</mtext>"},
        Case{"quad_em_space", fix_spaces, "<mspace width=\"1em\"/>", "<mtext>\u2003</mtext>"},
        Case{"qquad_two_em_spaces", fix_spaces, "<mspace width=\"2em\"/>",
             "<mtext>\u2003\u2003</mtext>"},
        Case{"negative_space_plain", fix_spaces, "<mspace width=\"-0.167em\"/>", "<mtext> </mtext>"},
        Case{"no_width_plain", fix_spaces, "<mspace/>", "<mtext> </mtext>"}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// With no parent, the root mi cannot gain siblings. The mixed text is therefore marked upright as
// a whole rather than split. The new attribute is written after the namespace declaration.
TEST(Normalize, RootWithoutParentIsMarkedNotSplit) {
  xml::Document doc =
      xml::parse("<mi xmlns=\"http://www.w3.org/1998/Math/MathML\">总R</mi>", "MathML");
  fix_cjk_upright(xml::root_of(doc));
  EXPECT_EQ(xml::serialize(xml::root_of(doc)),
            "<mi xmlns=\"http://www.w3.org/1998/Math/MathML\" mathvariant=\"normal\">总R</mi>");
}

// Uses an m: prefix rather than a default namespace. The expected OMML contains runs for the split
// CJK part (sty p), the Latin part and the 0.1em space. That space becomes a thin space in a nor
// run, which shows that the converter recognised each new element as MathML.
TEST(Normalize, NewElementsAreMathml) {
  // A split identifier and a replaced space must stay visible to the OMML converter.
  xml::Document doc = xml::parse(
      "<m:math xmlns:m=\"http://www.w3.org/1998/Math/MathML\"><m:mi>总R</m:mi>"
      "<m:mspace width=\"0.1em\"/></m:math>",
      "MathML");
  normalize_mathml_tree(xml::root_of(doc));
  EXPECT_EQ(mathml_to_omml(doc),
            "<m:oMath xmlns:m=\"http://schemas.openxmlformats.org/officeDocument/2006/math\">"
            "<m:r><m:rPr><m:sty m:val=\"p\"/></m:rPr><m:t>总</m:t></m:r><m:r><m:t>R</m:t></m:r>"
            "<m:r><m:rPr><m:nor/></m:rPr><m:t>\u2009</m:t></m:r></m:oMath>");
}

// Order matters here. If the CJK split ran first, the mover would have three children and
// fix_accents would leave it unchanged, as the three_children_untouched row shows. Running accents
// first gives the macron, then the split adds a third child, and the 2em mspace becomes two em
// spaces.
TEST(Normalize, StepsRunInOrder) {
  // The accent step must see the mover before anything else changes; the space step runs last.
  xml::Document doc = xml::parse(
      kOpen + "<mover><mi>速v</mi><mo>\u2212</mo></mover><mspace width=\"2em\"/></math>", "MathML");
  normalize_mathml_tree(xml::root_of(doc));
  std::string out = xml::serialize(xml::root_of(doc));
  EXPECT_EQ(out, kOpen +
                     "<mover><mi mathvariant=\"normal\">速</mi><mi>v</mi>"
                     "<mo stretchy=\"true\">¯</mo></mover><mtext>\u2003\u2003</mtext></math>");
}

}  // namespace
}  // namespace mwk
