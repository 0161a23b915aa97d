#include <gtest/gtest.h>

#include "foundation/errors.h"
#include "presentation/ppt_bridge.h"

namespace mwk::presentation {
namespace {

TEST(ExportWidth, IsDividedByTheBackingScaleOnDenseScreens) {
  const std::tuple<int, double, int> cases[] = {
      {1280, 2.0, 640}, {1280, 1.0, 1280}, {1280, 0.0, 1280}, {1280, 3.0, 426}, {1280, 1.5, 853}, {1280, 0.5, 1280},
  };
  for (const auto& [width, scale, expected] : cases) EXPECT_EQ(export_width_for_scale(width, scale), expected) << scale;
}

TEST(MacTempRoot, LivesInTheDownloadsFolder) {
  EXPECT_EQ(mac_temp_root("/Users/t"), std::filesystem::path("/Users/t/Downloads/.mwk"));
}

TEST(PptBridge, WithoutAPresentationProgramNothingIsWritten) {
  PptBridge ppt("resources/template.pptx", [] { return std::filesystem::temp_directory_path(); });
  try {
    ppt.omml_to_clipboard("<m:oMath xmlns:m=\"http://schemas.openxmlformats.org/officeDocument/2006/math\"/>");
    FAIL() << "no failure";
  } catch (const NotReady& e) {
    EXPECT_EQ(e.code(), "no_ppt");
  }
  EXPECT_TRUE(ppt.files().paths().empty());
  EXPECT_THROW(ppt.bound_presentation(), NotReady);
}

}  // namespace
}  // namespace mwk::presentation
