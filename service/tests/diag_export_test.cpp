/*
 * Builds a throwaway data folder with stored keys, a relay address, a pairing token and log files,
 * runs export_diagnostics, and inspects the resulting zip with the unzip and zipinfo command-line
 * tools. It checks the entry list, the absence of every secret from all entries, the size of the
 * crash log tail, the redacted settings and the info facts. A second test checks which setting
 * names count as secret.
 */
#include "service/diag_export.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>

#include "foundation/log.h"
#include "tests/support/temp_dir.h"

namespace mwk::service {
namespace {

using json = nlohmann::json;

// Collects the command's whole standard output and records a test failure when the command exits
// non-zero.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  char buffer[65536];
  std::size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  EXPECT_EQ(pclose(pipe), 0) << command;
  return out;
}

TEST(DiagnosticsExport, PackageHoldsLogsAndFactsButNoSecret) {
  testing::TempDir dir;
  // One key exists only in the environment lookup, so the export must also hide keys that are not
  // in the stored settings.
  std::map<std::string, std::string> env = {{"DEEPSEEK_API_KEY", "sk-0d1e2a3b4c5d6e7f"}};
  EnvLookup lookup = [&env](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    return it == env.end() ? std::nullopt : std::optional(it->second);
  };
  Folders folders{{Platform::linux_desktop, RunMode::packaged, dir / "home", dir / "prog", lookup}, dir / "res", dir / "tmp"};
  folders.set_data_dir(dir / "data");
  Config config{folders.config_path(), lookup};
  History history{folders.history_path()};
  ServiceContext context{folders, config, history};
  const std::string relay = "https://relay.example.cn/mathwick/r/SecretRoom77#pc=SecretComputerKey_0123456789";
  config.save({{"qwen_api_key", "sk-7f3e9a1b2c4d5e6f"}, {"relay_url", relay}, {"lan_ip", "10.0.0.7"}, {"window_mode", "large"}});
  auto token = config.ensure_pair_token();

  log::setup(folders.log_dir());
  // What components may log: the public relay address, the token in a query, a key in a message.
  log::get("mwk.app")->info("中继 https://relay.example.cn/mathwick/r/SecretRoom77 /tablet?token={} key sk-7f3e9a1b2c4d5e6f", token);
  testing::write_file(folders.log_dir() / "mathwick.log.1", "older line\n");
  // A file not named as a log is expected to be left out of the package.
  testing::write_file(folders.log_dir() / "other.txt", "not a log\n");
  std::string crash(3 * 1024 * 1024, 'a');
  // The marker sits exactly CRASH_LOG_TAIL bytes from the end of the 3 MiB file, so a kept tail of
  // that size begins with it.
  crash.replace(crash.size() - CRASH_LOG_TAIL, 5, "START");
  testing::write_file(folders.log_dir() / "crash.log", crash);

  DiagnosticsFacts facts;
  facts.relay_status = [] {
    return json{{"state", "online"}, {"detail", "已连上"}, {"room_masked", "Secr****"}, {"since", 17}};
  };
  auto package = export_diagnostics(context, facts);
  log::shutdown_for_tests();

  EXPECT_EQ(package.parent_path(), folders.data_dir());
  EXPECT_EQ(package.filename().string().rfind("Mathwick诊断_", 0), 0u);
  run("unzip -tq '" + package.string() + "'");
  auto names = run("zipinfo -1 '" + package.string() + "'");
  // The exact string also fixes the order of the entries.
  EXPECT_EQ(names, "logs/mathwick.log\nlogs/mathwick.log.1\nlogs/crash.log\nwindows_crashes.txt\nconfig.redacted.json\ninfo.json\n");
  // zipinfo lists each entry's compression method, which begins with "def" for deflated entries.
  EXPECT_EQ(run("zipinfo '" + package.string() + "' info.json").find(" def") != std::string::npos, true);

  // unzip -p concatenates every entry, so one search covers them all.
  auto everything = run("unzip -p '" + package.string() + "'");
  for (const std::string& secret : {std::string("sk-0d1e2a3b4c5d6e7f"), std::string("sk-7f3e9a1b2c4d5e6f"),
                                    std::string("SecretComputerKey_0123456789"), std::string("SecretRoom77"), token}) {
    EXPECT_EQ(everything.find(secret), std::string::npos) << secret;
  }

  auto crash_tail = run("unzip -p '" + package.string() + "' logs/crash.log");
  EXPECT_EQ(crash_tail.size(), CRASH_LOG_TAIL);
  EXPECT_EQ(crash_tail.substr(0, 5), "START");

  auto settings = json::parse(run("unzip -p '" + package.string() + "' config.redacted.json"));
  EXPECT_EQ(settings["deepseek_api_key"], "<已设置>");
  EXPECT_EQ(settings["qwen_api_key"], "<已设置>");
  EXPECT_EQ(settings["pair_token"], "<已设置>");
  EXPECT_EQ(settings["lan_ip"], "10.0.0.7");
  EXPECT_EQ(settings["window_mode"], "large");
  // The public relay address keeps everything up to "/r/"; the room and key after it are checked
  // as absent above.
  EXPECT_EQ(settings["relay_url"].get<std::string>().find("/r/"), std::string("https://relay.example.cn/mathwick").size());

  auto info = json::parse(run("unzip -p '" + package.string() + "' info.json"));
  EXPECT_EQ(info["app"], "Mathwick");
  EXPECT_EQ(info["wps"], "未检测到 WPS Office");
  // room_masked is expected to be dropped from the relay facts.
  EXPECT_EQ(info["relay"], (json{{"state", "online"}, {"detail", "已连上"}, {"since", 17}}));
  EXPECT_EQ(run("unzip -p '" + package.string() + "' windows_crashes.txt"), "这台电脑不是 Windows，没有 Windows 事件日志");
}

TEST(DiagnosticsExport, SecretFieldNames) {
  // Case is ignored, and "keyboard" below shows that starting with the letters "key" does not make
  // a name secret.
  for (const char* name : {"qwen_api_key", "pair_token", "Client_Secret", "password", "token", "x_KEY"}) {
    EXPECT_TRUE(is_secret_setting(name)) << name;
  }
  for (const char* name : {"lan_ip", "relay_url", "keyboard", "window_mode"}) EXPECT_FALSE(is_secret_setting(name)) << name;
}

}  // namespace
}  // namespace mwk::service
