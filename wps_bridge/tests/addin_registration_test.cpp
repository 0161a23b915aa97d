/*
 * Tests how the add-in lists are rebuilt and where they are written. build_list() merges our two
 * entries into an existing jsplugins list, drops older entries of ours and flags input it could
 * not parse. list_registers() checks a text for both entries on a port. wps_installed() and
 * install() decide from folders under a test home and system root, and install() returns the files
 * it actually wrote. The Registration fixture gives each test its own temporary root, with helpers
 * that mark WPS as installed for Linux or macOS.
 */
#include "wps_bridge/addin_registration.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace mwk::wps_bridge {
namespace {

namespace fs = std::filesystem;
using mwk::testing::read_file;
using mwk::testing::TempDir;
using Platform = RegistrationPlace::Platform;

// Our two entries for port 53735, one per program type, in the exact form build_list() emits, with
// no whitespace between them.
const char* const ENTRIES_53735 =
    "<jspluginonline name=\"mathwick_wpp\" type=\"wpp\" url=\"http://127.0.0.1:53735/wpsbridge/addin/wpp/\"/>"
    "<jspluginonline name=\"mathwick_wps\" type=\"wps\" url=\"http://127.0.0.1:53735/wpsbridge/addin/wps/\"/>";

// Creates missing parent folders first, so a test can drop a file anywhere below the temporary
// root.
void write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

struct Registration : ::testing::Test {
  TempDir root;
  RegistrationPlace linux_place() {
    RegistrationPlace place{Platform::linux_desktop, root / "home", root / "sys", {}};
    // The wps-office folder under sys is enough for wps_installed() on Linux. No list folder under
    // home is made, so each test chooses its own targets.
    fs::create_directories(root / "sys/opt/kingsoft/wps-office");
    return place;
  }
  RegistrationPlace mac_place() {
    RegistrationPlace place{Platform::macos, root / "home", root / "sys", {}};
    // On macOS the app bundle under sys/Applications marks WPS as installed.
    fs::create_directories(root / "sys/Applications/wpsoffice.app");
    return place;
  }
};

TEST_F(Registration, ListKeepsOtherAddinsAndDropsOursAndLegacyOnes) {
  struct Case {
    const char* label;
    std::optional<std::string> current;
    std::string expected;
    bool unreadable;
  };
  // The expected output drops the input's whitespace and keeps foreign entries, in order, ahead of
  // ours. It removes legacy and earlier entries of ours by name. For unparsable text or a root
  // other than jsplugins it starts a fresh list and sets unreadable.
  std::vector<Case> cases = {
      {"no list", std::nullopt, std::string("<jsplugins>") + ENTRIES_53735 + "</jsplugins>\n", false},
      {"another vendor first",
       "<jsplugins>\n  <jspluginonline name=\"other\" type=\"wps\" url=\"http://x/\"/>\n</jsplugins>",
       std::string("<jsplugins><jspluginonline name=\"other\" type=\"wps\" url=\"http://x/\"/>") + ENTRIES_53735 +
           "</jsplugins>\n",
       false},
      {"legacy and older entries go",
       "<jsplugins><jspluginonline name=\"mwkspikewps\" type=\"wps\" url=\"u\"/><jsplugin name=\"mathwick_old\" "
       "type=\"wpp\" url=\"u\"/><jsplugin name=\"mwkoffline\"/><jsplugin name=\"keep\" type=\"et\" url=\"k\"/></jsplugins>",
       std::string("<jsplugins><jsplugin name=\"keep\" type=\"et\" url=\"k\"/>") + ENTRIES_53735 + "</jsplugins>\n", false},
      {"broken list", "<jsplugins><unclosed>", std::string("<jsplugins>") + ENTRIES_53735 + "</jsplugins>\n", true},
      {"wrong root", "<other/>", std::string("<jsplugins>") + ENTRIES_53735 + "</jsplugins>\n", true},
  };
  for (const auto& c : cases) {
    // Reset before each call, so a case that never sets it reads as false.
    bool unreadable = false;
    EXPECT_EQ(build_list(c.current, 53735, &unreadable), c.expected) << c.label;
    EXPECT_EQ(unreadable, c.unreadable) << c.label;
  }
}

TEST_F(Registration, PublishListMarksItsEntriesForDevelopmentLoading) {
  // The publish variant adds enable="enable_dev" to both of our entries, keeps a foreign entry's
  // own attribute, and replaces a bare entry of ours with a full one.
  auto text = build_list(std::string("<jsplugins><jspluginonline name=\"other\" type=\"et\" url=\"http://x/\" "
                                     "enable=\"enable_dev\"/><jspluginonline name=\"mathwick_wps\"/></jsplugins>"),
                         53735, nullptr, PUBLISH_LIST);
  EXPECT_EQ(text,
            "<jsplugins><jspluginonline name=\"other\" type=\"et\" url=\"http://x/\" enable=\"enable_dev\"/>"
            "<jspluginonline name=\"mathwick_wpp\" type=\"wpp\" url=\"http://127.0.0.1:53735/wpsbridge/addin/wpp/\" "
            "enable=\"enable_dev\"/>"
            "<jspluginonline name=\"mathwick_wps\" type=\"wps\" url=\"http://127.0.0.1:53735/wpsbridge/addin/wps/\" "
            "enable=\"enable_dev\"/></jsplugins>\n");
  // list_registers() wants both entries at the given port. A neighbouring port, a prefix that
  // lacks the second entry, and text that is not a list all fail.
  EXPECT_TRUE(list_registers(text, 53735));
  EXPECT_FALSE(list_registers(text, 53736));
  EXPECT_FALSE(list_registers("<jsplugins>" + std::string(ENTRIES_53735).substr(0, 94) + "</jsplugins>", 53735))
      << "one of the two entries only";
  EXPECT_FALSE(list_registers("not a list", 53735));
}

TEST_F(Registration, NothingWithoutWps) {
  for (auto platform : {Platform::linux_desktop, Platform::macos}) {
    // The launcher search path does not exist, and neither the sys marker nor an app bundle is
    // made, so WPS counts as absent on both platforms.
    RegistrationPlace place{platform, root / "home", root / "sys", {root / "bin"}};
    // The list folders exist, so this shows that target folders alone trigger no write without an
    // installed WPS.
    fs::create_directories(root / "home/.kingsoft/wps/jsaddons");
    fs::create_directories(root / "home/.local/share/Kingsoft/wps/jsaddons");
    EXPECT_FALSE(wps_installed(place));
    EXPECT_TRUE(install(53735, place).empty());
    EXPECT_FALSE(fs::exists(root / "home/.kingsoft/wps/jsaddons/jsplugins.xml"));
  }
}

TEST_F(Registration, LinuxWpsIsFoundByItsFolderOrItsLaunchers) {
  RegistrationPlace place{Platform::linux_desktop, root / "home", root / "sys", {root / "bin"}};
  EXPECT_FALSE(wps_installed(place));
  // A launcher on the search path counts only once it is executable.
  write(root / "bin/wpp", "#!/bin/sh\n");
  EXPECT_FALSE(wps_installed(place)) << "not executable";
  chmod((root / "bin/wpp").c_str(), 0755);
  EXPECT_TRUE(wps_installed(place));
  fs::remove(root / "bin/wpp");
  // After the launcher is removed, the install folder counts by itself.
  fs::create_directories(root / "sys/opt/kingsoft/wps-office");
  EXPECT_TRUE(wps_installed(place));
}

TEST_F(Registration, SamePortIsNotRewrittenAndANewPortIs) {
  auto place = linux_place();
  // Making this folder under .local/share makes it a target; install() creates the wps/jsaddons
  // folders below it.
  fs::create_directories(root / "home/.local/share/Kingsoft");
  auto first = install(53735, place);
  auto folder = root / "home/.local/share/Kingsoft/wps/jsaddons";
  std::vector<fs::path> files = {folder / "jsplugins.xml", folder / "publish.xml"};
  // Returned files come in writing order: jsplugins.xml, then publish.xml.
  ASSERT_EQ(first, files);
  auto written_at = fs::last_write_time(files[1]);
  // Installing again for the same port returns empty. The unchanged write time of publish.xml
  // shows the file was not rewritten.
  EXPECT_TRUE(install(53735, place).empty());
  EXPECT_EQ(fs::last_write_time(files[1]), written_at);
  // A new port rewrites both files, and no trace of the old port remains in either.
  EXPECT_EQ(install(60000, place), files);
  for (const auto& file : files) {
    EXPECT_TRUE(list_registers(read_file(file), 60000)) << file;
    EXPECT_EQ(read_file(file).find("53735"), std::string::npos);
  }
}

TEST_F(Registration, TargetsFollowTheFoldersThatExist) {
  struct Case {
    const char* label;
    Platform platform;
    std::vector<std::string> present;  // folders below home made before installing
    std::vector<std::string> written;  // list files expected, below home
  };
  // The sandboxed macOS edition keeps its home below this container path, which only macOS
  // searches.
  const std::string container = "Library/Containers/com.kingsoft.wpsoffice.mac/Data/";
  // The cases show the rules: .kingsoft counts as a target root; .local/share counts only with the
  // Kingsoft folder under it; the macOS container is searched too; Linux ignores that container.
  std::vector<Case> cases = {
      {"mac, only ~/.kingsoft", Platform::macos, {".kingsoft"}, {".kingsoft/wps/jsaddons/jsplugins.xml"}},
      {"mac, nothing of WPS in home", Platform::macos, {}, {}},
      {"mac, the sandboxed edition", Platform::macos, {container + ".kingsoft", container + ".local/share/Kingsoft/wps/jsaddons"},
       {container + ".kingsoft/wps/jsaddons/jsplugins.xml", container + ".local/share/Kingsoft/wps/jsaddons/jsplugins.xml"}},
      {"mac, ~/.local/share without Kingsoft", Platform::macos, {".local/share"}, {}},
      {"linux, both", Platform::linux_desktop, {".kingsoft/wps/jsaddons", ".local/share/Kingsoft"},
       {".kingsoft/wps/jsaddons/jsplugins.xml", ".local/share/Kingsoft/wps/jsaddons/jsplugins.xml"}},
      {"linux ignores the mac container", Platform::linux_desktop, {container + ".kingsoft"}, {}},
  };
  for (const auto& c : cases) {
    TempDir case_root;
    RegistrationPlace place{c.platform, case_root / "home", case_root / "sys", {}};
    // Both install markers are made, so each platform sees WPS installed and only the home folders
    // decide.
    fs::create_directories(case_root / "sys/Applications/wpsoffice.app");
    fs::create_directories(case_root / "sys/opt/kingsoft/wps-office");
    for (const auto& folder : c.present) fs::create_directories(place.home / folder);
    std::vector<fs::path> expected;
    // For each target folder, jsplugins.xml is expected first, then publish.xml beside it.
    for (const auto& file : c.written) {
      expected.push_back(place.home / file);
      expected.push_back((place.home / file).replace_filename("publish.xml"));
    }
    EXPECT_EQ(install(53735, place), expected) << c.label;
    // The returned paths must be real files, not just names.
    for (const auto& file : expected) EXPECT_TRUE(fs::is_regular_file(file)) << file;
  }
}

TEST_F(Registration, MacWpsInTheUsersApplicationsFolderCounts) {
  RegistrationPlace place{Platform::macos, root / "home", root / "sys", {}};
  // Without either bundle, macOS WPS is absent; a bundle under the user's own Applications folder
  // is enough.
  EXPECT_FALSE(wps_installed(place));
  fs::create_directories(root / "home/Applications/wpsoffice.app");
  EXPECT_TRUE(wps_installed(place));
}

TEST_F(Registration, AFileThatCannotBeWrittenDoesNotStopTheOthers) {
  auto place = linux_place();
  // A folder where the list file should be: the write fails even for root.
  fs::create_directories(root / "home/.kingsoft/wps/jsaddons/jsplugins.xml");
  fs::create_directories(root / "home/.local/share/Kingsoft");
  auto other = root / "home/.local/share/Kingsoft/wps/jsaddons";
  // The jsplugins.xml that could not be written is left out of the result. publish.xml in the same
  // folder, and both files in the other target, are still written and returned.
  EXPECT_EQ(install(53735, place), (std::vector<fs::path>{root / "home/.kingsoft/wps/jsaddons/publish.xml",
                                                          other / "jsplugins.xml", other / "publish.xml"}));
}

}  // namespace
}  // namespace mwk::wps_bridge
