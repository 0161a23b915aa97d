/*
 * Tests MathFonts against a throwaway home and root. Rig builds each MathFonts with an
 * installed-check that reads its own name set and a refresh callback that records folders, and
 * suite_has plants font files in the suite folders. status() reports what is missing, what could
 * be copied (can_enable) and whether to ask; decline() and enable() store the answer in the
 * Config, so a MathFonts built later on the same Rig sees it. The checks use real system font
 * files under other names, because a copy is judged by the faces inside the file, not by its name.
 */
#include "shell/linux/math_fonts.h"

#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

using mwk::Config;
using mwk::testing::TempDir;
using namespace mwk::shell;
namespace fs = std::filesystem;

namespace {

// Every lookup yields nothing, so the Config sees no environment variables.
mwk::EnvLookup no_env = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
// Files on the host machine: these tests need them installed.
const fs::path DEJAVU = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
const fs::path DEJAVU_BOLD = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";

// Real font files stand in for the two wanted ones: the checks read them as fonts do.
const std::vector<WantedFont> WANTED = {{"Cambria.ttc", "DejaVuSans"}, {"Simsun.ttc", "DejaVuSans-Bold"}};

// Each Rig owns a fresh temporary folder, with config, home and root inside it.
struct Rig {
  TempDir dir;
  Config config{dir / "config.json", no_env};
  // The installed-check reads this set on every call, so a test can change it between status()
  // calls.
  std::set<std::string> installed;
  // Every folder handed to the refresh callback, in call order.
  std::vector<fs::path> refreshed;
  FontPlaces places = linux_font_places(dir / "home", dir / "root");

  // Both lambdas capture this, so the returned MathFonts must not outlive the Rig.
  MathFonts fonts() {
    return MathFonts(
        config, places, WANTED, [this](const std::string& name) { return installed.count(name) > 0; },
        [this](const fs::path& folder) { refreshed.push_back(folder); });
  }
  // With default options, copy_file throws if a file of that name is already in the folder.
  void suite_has(const fs::path& folder, const std::string& name, const fs::path& source) {
    fs::create_directories(folder);
    fs::copy_file(source, folder / name);
  }
};

}  // namespace

// A file matches only the face it really contains, and a garbage or absent file matches nothing
// instead of throwing.
TEST(MathFonts, FontconfigKnowsInstalledFacesAndFilesByTheirFaces) {
  EXPECT_TRUE(font_installed("DejaVuSans"));
  EXPECT_FALSE(font_installed("NoSuchFontAnywhere"));
  EXPECT_TRUE(font_file_holds(DEJAVU, "DejaVuSans"));
  EXPECT_FALSE(font_file_holds(DEJAVU, "DejaVuSans-Bold"));
  TempDir dir;
  std::ofstream(dir / "fake.ttc") << "not a font at all";
  EXPECT_FALSE(font_file_holds(dir / "fake.ttc", "DejaVuSans"));
  EXPECT_FALSE(font_file_holds(dir / "absent.ttc", "DejaVuSans"));
}

TEST(MathFonts, AsksOnlyWhenTheEquationFontCanBeInstalledAndNobodyAnswered) {
  Rig rig;
  auto fonts = rig.fonts();
  auto status = fonts.status();
  EXPECT_EQ(status["missing"].size(), 2u);
  EXPECT_TRUE(status["can_enable"].empty());
  EXPECT_FALSE(status["should_ask"]);  // the suite has nothing to offer

  // Only the Chinese font available: not worth a question.
  rig.suite_has(rig.places.suite_dirs[1], "SIMSUN.TTC", DEJAVU_BOLD);
  EXPECT_EQ(fonts.status()["can_enable"], nlohmann::json::array({"Simsun.ttc"}));
  EXPECT_FALSE(fonts.status()["should_ask"]);

  // The equation font installed already: nothing to ask either.
  rig.suite_has(rig.places.suite_dirs[2], "cambria.ttc", DEJAVU);
  // The equation font's face already counts as installed, so there is nothing to offer.
  rig.installed = {"DejaVuSans"};
  EXPECT_FALSE(fonts.status()["should_ask"]);
  rig.installed.clear();
  // With the face gone again and the lower-case copy found in another suite folder, the question
  // is due.
  EXPECT_TRUE(fonts.status()["should_ask"]);

  fonts.decline();
  EXPECT_FALSE(rig.fonts().status()["should_ask"]);  // and across restarts
}

TEST(MathFonts, EnableCopiesRealFontsOnceAndNeverAFakeOne) {
  Rig rig;
  rig.suite_has(rig.places.suite_dirs[0], "Cambria.ttc", DEJAVU);
  fs::create_directories(rig.places.suite_dirs[0]);
  // A text file under a wanted name, next to a real font, which must fail the face check.
  std::ofstream(rig.places.suite_dirs[0] / "Simsun.ttc") << "a damaged download";
  auto fonts = rig.fonts();
  EXPECT_TRUE(fonts.status()["should_ask"]);

  auto result = fonts.enable();
  EXPECT_EQ(result["copied"], nlohmann::json::array({"Cambria.ttc"}));
  EXPECT_TRUE(font_file_holds(rig.places.user_dir / "Cambria.ttc", "DejaVuSans"));
  EXPECT_FALSE(fs::exists(rig.places.user_dir / "Simsun.ttc"));
  // The user folder is refreshed once, after the copy.
  EXPECT_EQ(rig.refreshed, std::vector<fs::path>{rig.places.user_dir});
  EXPECT_EQ(rig.config.load()["mac_font_prompt"], "enabled");
  EXPECT_FALSE(fonts.status()["should_ask"]);

  // The file is already in place, so nothing is copied and the refresh count stays at one.
  EXPECT_TRUE(fonts.enable()["copied"].empty());  // a second time: all there already
  EXPECT_EQ(rig.refreshed.size(), 1u);
}

TEST(MathFonts, AFailedCopyLeavesTheQuestionOpen) {
  Rig rig;
  rig.suite_has(rig.places.suite_dirs[0], "Cambria.ttc", DEJAVU);
  fs::create_directories(rig.places.user_dir.parent_path());
  // A plain file sits where the user font folder should go, so creating or copying into it fails.
  std::ofstream(rig.places.user_dir) << "a file where the folder should be";
  auto fonts = rig.fonts();
  EXPECT_THROW(fonts.enable(), fs::filesystem_error);
  // A failed enable records no answer, so the question stays open.
  EXPECT_FALSE(rig.config.load().contains("mac_font_prompt"));
  EXPECT_TRUE(fonts.status()["should_ask"]);
}
