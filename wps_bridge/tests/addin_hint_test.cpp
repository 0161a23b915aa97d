#include "wps_bridge/addin_hint.h"

#include <gtest/gtest.h>

#include "foundation/config.h"
#include "service/lifecycle.h"
#include "tests/support/temp_dir.h"
#include "wps_bridge/tests/fake_addin.h"

namespace mwk::wps_bridge {
namespace {

using json = nlohmann::json;

TEST(OfficeSuiteProcess, FoundByItsExactName) {
  mwk::testing::TempDir proc;
  auto add = [&](const char* pid, const char* comm) {
    std::filesystem::create_directories(proc / pid);
    mwk::testing::write_file(proc / pid / "comm", std::string(comm) + "\n");
  };
  add("1", "systemd");
  add("200", "wpscloudsvr");
  add("self", "wpp");  // not a process folder
  EXPECT_FALSE(process_running(OFFICE_SUITE_PROCESSES, proc.path()));
  add("4242", "wpp");
  EXPECT_TRUE(process_running(OFFICE_SUITE_PROCESSES, proc.path()));
  EXPECT_FALSE(process_running(OFFICE_SUITE_PROCESSES, proc / "missing"));
}

TEST(AddinHintRoute, RestartNeededUntilAnAddinConnects) {
  mwk::testing::TempDir dir;
  Config config(dir / "config.json", [](const std::string&) -> std::optional<std::string> { return std::nullopt; });
  std::atomic<int> port{0};
  service::Guard guard(config, [&] { return port.load(); });
  service::HttpService http(guard, dir / "static");
  Bridge bridge("/nonexistent");
  AddinHint hint;
  hint.register_routes(http, bridge);
  int chosen = service::system_chosen_port();
  ASSERT_FALSE(http.bind(chosen));
  port = chosen;
  http.start();
  httplib::Client client("127.0.0.1", chosen);

  hint.set_restart_needed(true);
  auto before = client.Get("/api/mac/wps");
  ASSERT_TRUE(before);
  EXPECT_EQ(json::parse(before->body),
            json::parse(R"({"ok":true,"connected":false,"restart_needed":true,"apps":{}})"));
  {
    testing::FakeAddin addin(bridge, "powerpoint", "p1", [](const json&) { return testing::FakeAddin::ok(1); });
    while (!bridge.connected("powerpoint")) std::this_thread::yield();
    auto reply = client.Get("/api/mac/wps");
    ASSERT_TRUE(reply);
    auto during = json::parse(reply->body);
    ASSERT_EQ(reply->status, 200) << reply->body;
    EXPECT_EQ(during["connected"], true);
    EXPECT_EQ(during["restart_needed"], false);
    EXPECT_EQ(during["apps"], json::parse(R"({"powerpoint":true})"));
  }
  EXPECT_FALSE(hint.restart_needed());
  http.stop();
}

}  // namespace
}  // namespace mwk::wps_bridge
