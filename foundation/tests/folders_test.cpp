#include "foundation/folders.h"

#include <sys/wait.h>
#include <unistd.h>

#include <map>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace mwk {
namespace {

namespace fs = std::filesystem;
using mwk::testing::TempDir;

EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(FolderRules, DataFolderByPlatformAndMode) {
  struct Case {
    const char* name;
    FolderInputs in;
    fs::path data;
    fs::path history;
  } cases[] = {
      {"mac packaged", {Platform::mac, RunMode::packaged, "/Users/t", "/Applications/Mathwick.app/Contents/MacOS", env_of({})},
       "/Users/t/Library/Application Support/Mathwick", "/Users/t/Library/Application Support/Mathwick/history.json"},
      {"windows with LOCALAPPDATA",
       {Platform::windows, RunMode::packaged, "C:/Users/t", "C:/Program Files/Mathwick",
        env_of({{"LOCALAPPDATA", "C:/Users/t/AppData/Local"}})},
       "C:/Users/t/AppData/Local/Mathwick", "C:/Users/t/AppData/Local/Mathwick/history.json"},
      {"windows without LOCALAPPDATA", {Platform::windows, RunMode::packaged, "C:/Users/t", "C:/P", env_of({})},
       "C:/Users/t/Mathwick", "C:/Users/t/Mathwick/history.json"},
      {"linux xdg", {Platform::linux_desktop, RunMode::packaged, "/home/t", "/opt/m", env_of({{"XDG_DATA_HOME", "/x/data"}})},
       "/x/data/Mathwick", "/x/data/Mathwick/history.json"},
      {"linux relative xdg ignored",
       {Platform::linux_desktop, RunMode::packaged, "/home/t", "/opt/m", env_of({{"XDG_DATA_HOME", "rel"}})},
       "/home/t/.local/share/Mathwick", "/home/t/.local/share/Mathwick/history.json"},
      {"development", {Platform::mac, RunMode::development, "/Users/t", "/src/mathwick", env_of({})}, "/src/mathwick",
       "/src/mathwick/data/history.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto data = data_dir_rule(c.in);
    EXPECT_EQ(data, c.data);
    EXPECT_EQ(history_path_rule(c.in, data), c.history);
  }
}

TEST(FoldersObject, CreatesFoldersOnDemandAndHonoursTheReplacedDataFolder) {
  TempDir dir;
  Folders folders({Platform::linux_desktop, RunMode::packaged, dir / "home", dir / "prog", env_of({})}, dir / "res",
                  dir / "tmp");
  EXPECT_EQ(folders.config_path(), dir / "home/.local/share/Mathwick/config.json");
  EXPECT_TRUE(fs::is_directory(folders.log_dir()));
  folders.set_data_dir(dir / "mac-data");
  EXPECT_EQ(folders.history_path(), dir / "mac-data/history.json");
  EXPECT_EQ(folders.log_dir(), dir / "mac-data/logs");
  auto temp = folders.temp_dir();
  EXPECT_EQ(temp, dir / "tmp" / private_temp_name());
  EXPECT_TRUE(fs::is_directory(temp));
  testing::write_file(folders.temp_file("a/b.txt"), "x");
  folders.remove_temp_dir();
  EXPECT_FALSE(fs::exists(temp));
  folders.remove_temp_dir();  // twice is harmless
}

long dead_pid() {
  pid_t child = fork();
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  return child;
}

TEST(Sweep, RemovesOnlyFoldersOfDeadProcessesAndLegacyFiles) {
  TempDir root;
  auto dead = root / ("mwk_" + std::to_string(dead_pid()));
  auto own = root / private_temp_name();
  auto parent = root / ("mwk_" + std::to_string(getppid()));
  fs::create_directories(dead / "inner");
  fs::create_directories(own);
  fs::create_directories(parent);
  fs::create_directories(root / "mwk_123abc");
  testing::write_file(root / "mwk_123", "a file, not a folder");
  testing::write_file(root / "mwkdeck_eq_1.pptx", "x");
  testing::write_file(root / "mwk_slide_3.png", "x");
  testing::write_file(root / "unrelated.pptx", "x");

  auto removed = cleanup_stale_temp(root.path());
  std::set<fs::path> got(removed.begin(), removed.end());
  EXPECT_EQ(got, (std::set<fs::path>{dead, root / "mwkdeck_eq_1.pptx", root / "mwk_slide_3.png"}));
  for (auto kept : {own, parent, root / "mwk_123abc", root / "mwk_123", root / "unrelated.pptx"}) {
    EXPECT_TRUE(fs::exists(kept)) << kept;
  }
  EXPECT_TRUE(cleanup_stale_temp(root / "missing").empty());
}

TEST(Legacy, CopiesOnlyWhatIsMissingAndPrefersInternalHistory) {
  TempDir dir;
  testing::write_file(dir / "prog/config.json", "{\"engine\":\"local\"}");
  testing::write_file(dir / "prog/_internal/data/history.json", "[1]");
  testing::write_file(dir / "prog/data/history.json", "[2]");
  auto copies = migrate_legacy(dir / "prog", dir / "data/config.json", dir / "data/history.json");
  EXPECT_EQ(copies.size(), 2u);
  EXPECT_EQ(testing::read_file(dir / "data/history.json"), "[1]");
  EXPECT_TRUE(migrate_legacy(dir / "prog", dir / "data/config.json", dir / "data/history.json").empty());
}

}  // namespace
}  // namespace mwk
