#include "foundation/config.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "foundation/json_file.h"
#include "tests/support/temp_dir.h"

namespace mwk {
namespace {

namespace fs = std::filesystem;
using mwk::testing::read_file;
using mwk::testing::TempDir;
using mwk::testing::write_file;
using json = nlohmann::json;

EnvLookup no_env = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };

TEST(AtomicJson, WritesIndentedUtf8AndKeepsTheOldFileAsBackup) {
  TempDir dir;
  auto path = dir / "sub/f.json";
  write_json_atomic(path, {{"a", "中文"}});
  write_json_atomic(path, {{"a", 2}});
  EXPECT_EQ(read_file(path), "{\n  \"a\": 2\n}");
  EXPECT_EQ(read_file(dir / "sub/f.json.bak"), "{\n  \"a\": \"中文\"\n}");
  EXPECT_FALSE(fs::exists(dir / "sub/f.json.tmp"));
}

TEST(AtomicJson, ReadFallsBackToBackupThenDefault) {
  TempDir dir;
  auto path = dir / "f.json";
  auto fallback = nlohmann::ordered_json{{"d", 1}};
  EXPECT_EQ(read_json(path, fallback, JsonKind::object), fallback);
  write_file(path, "[]");
  EXPECT_EQ(read_json(path, fallback, JsonKind::object), fallback);  // wrong kind, no backup
  write_file(dir / "f.json.bak", "{\"b\": 1}");
  EXPECT_EQ(read_json(path, fallback, JsonKind::object)["b"], 1);
  write_file(path, "{\"trunc");
  EXPECT_EQ(read_json(path, fallback, JsonKind::object)["b"], 1);
  write_file(path, "\xEF\xBB\xBF{\"bom\": true}");
  EXPECT_EQ(read_json(path, fallback, JsonKind::object)["bom"], true);
}

TEST(AtomicJson, FailedWriteReportsAndLeavesTheOldFile) {
  TempDir dir;
  auto path = dir / "f.json";
  write_json_atomic(path, {{"a", 1}});
  fs::create_directories(dir / "f.json.tmp");  // the temporary cannot be opened as a file
  EXPECT_THROW(write_json_atomic(path, {{"a", 2}}), fs::filesystem_error);
  EXPECT_EQ(read_json(path, {}, JsonKind::object)["a"], 1);
}

TEST(ConfigFile, SaveStoresKnownKeysOnlyWithEveryDefault) {
  TempDir dir;
  Config config(dir / "config.json", no_env);
  EXPECT_TRUE(config.is_new_install());
  auto written = config.save({{"engine", "local"}, {"colour", "red"}, {"version", 9}});
  auto stored = json::parse(read_file(dir / "config.json"));
  EXPECT_EQ(stored["engine"], "local");
  EXPECT_EQ(stored["version"], 2);
  EXPECT_FALSE(stored.contains("colour"));
  for (const auto& [key, value] : config_defaults().items()) {
    if (key != "engine") {
      EXPECT_EQ(stored[key], value) << key;
    }
  }
  EXPECT_EQ(written["engine"], "local");
  EXPECT_FALSE(config.is_new_install());
}

TEST(ConfigFile, ConsentCarriedOverFromOlderFiles) {
  TempDir dir;
  Config config(dir / "config.json", no_env);
  write_file(dir / "config.json", R"({"qwen_api_key": "sk-abc"})");
  EXPECT_EQ(config.load()["online_consent"], true);
  write_file(dir / "config.json", R"({"qwen_api_key": "sk-abc", "online_consent": false})");
  EXPECT_EQ(config.load()["online_consent"], false);
  write_file(dir / "config.json", R"({"qwen_api_key": "  "})");
  EXPECT_EQ(config.load()["online_consent"], false);
}

TEST(ConfigFile, EnvironmentKeyIsUsedButNeverWritten) {
  TempDir dir;
  Config config(dir / "config.json", [](const std::string& name) -> std::optional<std::string> {
    if (name == "DASHSCOPE_API_KEY") return " sk-fromenv ";
    return std::nullopt;
  });
  EXPECT_EQ(config.load()["qwen_api_key"], "sk-fromenv");
  config.save({{"engine", "deepseek"}});
  EXPECT_EQ(json::parse(read_file(dir / "config.json"))["qwen_api_key"], "");
  config.save({{"qwen_api_key", "sk-stored"}});
  EXPECT_EQ(config.load()["qwen_api_key"], "sk-stored");
}

TEST(ConfigFile, WrongKindValuesReadAsDefaults) {
  TempDir dir;
  Config config(dir / "config.json", no_env);
  write_file(dir / "config.json", R"({"mirror_enabled": "no", "last_port": "x", "engine": 5, "lan_ip": "10.0.0.2"})");
  auto loaded = config.load();
  EXPECT_EQ(loaded["mirror_enabled"], true);
  EXPECT_EQ(loaded["last_port"], 0);
  EXPECT_EQ(loaded["engine"], "qwen");
  EXPECT_EQ(loaded["lan_ip"], "10.0.0.2");
}

TEST(ConfigFile, EditsByAnotherProgramAreSeenByTheNextLoad) {
  TempDir dir;
  Config config(dir / "config.json", no_env);
  config.save({{"engine", "local"}});
  EXPECT_EQ(config.load()["engine"], "local");
  // Rewritten in place by an editor: the next load reads it again.
  write_file(dir / "config.json", R"({"engine": "qwen", "lan_ip": "10.0.0.9"})");
  EXPECT_EQ(config.load()["engine"], "qwen");
  EXPECT_EQ(config.load()["lan_ip"], "10.0.0.9");
}

TEST(PairToken, CreatedOnceAsSixtyFourHexCharacters) {
  TempDir dir;
  Config config(dir / "config.json", no_env);
  auto token = config.ensure_pair_token();
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_FALSE(config.is_new_install());
  EXPECT_EQ(config.ensure_pair_token(), token);
  auto renewed = config.regenerate_pair_token();
  EXPECT_NE(renewed, token);
  EXPECT_EQ(config.pair_token(), renewed);
}

TEST(PairToken, ConcurrentFirstRequestsAgreeOnOneToken) {
  TempDir dir;
  Config config(dir / "config.json", no_env);
  std::vector<std::string> seen(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { seen[i] = config.ensure_pair_token(); });
  for (auto& t : threads) t.join();
  for (const auto& token : seen) EXPECT_EQ(token, seen[0]);
}

TEST(ConfigFile, ConcurrentSavesOfDifferentKeysKeepBoth) {
  TempDir dir;
  Config config(dir / "config.json", no_env);
  std::thread a([&] { for (int i = 0; i < 40; ++i) config.save({{"lan_ip", "10.0.0." + std::to_string(i)}}); });
  std::thread b([&] { for (int i = 0; i < 40; ++i) config.save({{"last_port", 50000 + i}}); });
  a.join();
  b.join();
  auto loaded = config.load();
  EXPECT_EQ(loaded["lan_ip"], "10.0.0.39");
  EXPECT_EQ(loaded["last_port"], 50039);
}

// Kills a saving process at random moments: the configuration always reads back whole, with
// every key, and the counter never goes backwards.
TEST(ConfigFile, SurvivesSigkillDuringSaves) {
  TempDir dir;
  auto path = dir / "config.json";
  Config config(path, no_env);
  config.save({{"qwen_api_key", "sk-keepme"}, {"relay_url", "https://relay.example/r/room12345#pc=k"}});
  auto token = config.ensure_pair_token();
  std::mt19937 random(12345);
  long saves = 0;
  int kills = 0;
  while (saves < 1000) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      Config writer(path, no_env);
      for (long n = saves + 1;; ++n) writer.save({{"last_port", n}});
    }
    usleep(std::uniform_int_distribution<int>(200, 6000)(random));
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    ++kills;
    auto raw = read_json(path, nullptr, JsonKind::object);
    ASSERT_TRUE(raw.is_object()) << "unreadable after kill " << kills;
    for (const auto& [key, value] : config_defaults().items()) ASSERT_TRUE(raw.contains(key)) << key;
    ASSERT_EQ(raw["pair_token"], token);
    ASSERT_EQ(raw["qwen_api_key"], "sk-keepme");
    long now = raw["last_port"].get<long>();
    ASSERT_GE(now, saves);
    saves = now;
  }
  EXPECT_GT(kills, 1);
}

}  // namespace
}  // namespace mwk
