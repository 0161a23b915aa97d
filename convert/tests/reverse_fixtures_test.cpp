// The OMML of independent producers converts to the reviewed LaTeX in expected-latex.tsv.
#include <gtest/gtest.h>

#include "convert/tests/reverse_fixtures.h"

namespace mwk {
namespace {

TEST(ReverseFixtures, EveryProducerCaseGivesTheReviewedLatex) {
  const auto expected = reverse_fixtures::expected_latex();
  for (const char* producer : reverse_fixtures::PRODUCERS) {
    const auto cases = reverse_fixtures::load(producer);
    EXPECT_GE(cases.size(), 30u) << producer;
    for (const auto& c : cases) {
      const auto it = expected.find(c.producer + "\t" + c.id);
      if (it == expected.end()) {
        ADD_FAILURE() << "no expected LaTeX for\n" << c.producer << "\t" << c.id << "\t" << c.latex;
        continue;
      }
      EXPECT_EQ(c.latex, it->second) << c.producer << " " << c.id << " (source " << c.source << ")";
    }
  }
}

}  // namespace
}  // namespace mwk
