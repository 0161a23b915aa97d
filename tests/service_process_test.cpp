// The program end to end: start headless on an empty data folder, answer over a real socket,
// stop on SIGTERM in order.
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "foundation/version.h"
#include "service/lifecycle.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace mwk {
namespace {

namespace fs = std::filesystem;

std::string last_line(const std::string& text) {
  auto end = text.find_last_not_of('\n');
  auto start = text.rfind('\n', end);
  return text.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1) + 1);
}

TEST(HeadlessService, StartsAnswersAndStopsInOrder) {
  testing::TempDir data;
  testing::TempDir tmp;
  testing::ChildProcess service({testing::built_program().string(), "--headless"},
                                {{"XDG_DATA_HOME", data.path().string()}, {"TMPDIR", tmp.path().string()}});
  auto ready = service.wait_for_line("已就绪", std::chrono::seconds(10));
  ASSERT_EQ(ready.rfind("Mathwick（Linux）已就绪：http://127.0.0.1:", 0), 0u) << ready;
  int port = std::stoi(ready.substr(ready.rfind(':') + 1));
  auto private_temp = tmp.path() / ("mwk_" + std::to_string(service.pid()));
  EXPECT_TRUE(fs::is_directory(private_temp));

  httplib::Client client("127.0.0.1", port);
  auto info = client.Get("/api/info");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->status, 200);
  auto body = nlohmann::json::parse(info->body);
  EXPECT_EQ(body["name"], "Mathwick");
  EXPECT_EQ(body["version"], "1.4.0");
  EXPECT_EQ(body["usb_port"], 52700);
  // Only views whose routes are served are advertised.
  EXPECT_EQ(body["capabilities"]["features"], nlohmann::json::array({"mirror", "doc", "ppt"}));

  auto missing = client.Get("/no/such");
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(nlohmann::json::parse(missing->body)["code"], "not_found");

  auto cross = client.Post("/config", {{"Origin", "http://evil.example"}}, "{}", "application/json");
  EXPECT_EQ(cross->status, 403);
  EXPECT_EQ(nlohmann::json::parse(cross->body)["code"], "cross_site");

  auto rebound = client.Get("/api/info", {{"Host", "evil.example:" + std::to_string(port)}});
  EXPECT_EQ(rebound->status, 403);
  EXPECT_EQ(nlohmann::json::parse(rebound->body)["code"], "bad_host");

  auto page = client.Get("/");
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("1.4.0"), std::string::npos);

  auto config = nlohmann::json::parse(testing::read_file(data / "Mathwick/config.json"));
  EXPECT_EQ(config["version"], 2);
  EXPECT_EQ(config["last_port"], port);
  EXPECT_EQ(config["engine"], "official");  // first run
  auto token = config["pair_token"].get<std::string>();
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);

  EXPECT_EQ(service.stop_with(SIGTERM, std::chrono::seconds(10)), 0);
  EXPECT_FALSE(fs::exists(private_temp));
  auto log = testing::read_file(data / "Mathwick/logs/mathwick.log");
  EXPECT_NE(last_line(log).find("mwk.app: 已退出"), std::string::npos) << last_line(log);
  EXPECT_EQ(log.find(token), std::string::npos);

  // Index rows without a handler in this build: what later work still has to serve.
  const std::string unhandled = "/wpsbridge/dev/<name>";
  auto listed = log.find("这个版本还没有处理的路由");
  ASSERT_NE(listed, std::string::npos);
  auto line = log.substr(listed, log.find('\n', listed) - listed);
  EXPECT_EQ(line.substr(line.find("：") + std::string("：").size()), unhandled);
}

TEST(HeadlessService, KeepsItsPortAcrossRestartsAndStopsOnInterrupt) {
  testing::TempDir data;
  // A port of its own, so services of other tests running at the same time (which start on the
  // default port) cannot take it between the two runs.
  int first_port = 0;
  int stored = service::system_chosen_port();
  testing::write_file(data / "Mathwick/config.json", "{\"last_port\": " + std::to_string(stored) + "}");
  for (int run = 0; run < 2; ++run) {
    testing::ChildProcess service({testing::built_program().string(), "--headless"},
                                  {{"XDG_DATA_HOME", data.path().string()}});
    auto ready = service.wait_for_line("已就绪", std::chrono::seconds(15));
    ASSERT_FALSE(ready.empty());
    int port = std::stoi(ready.substr(ready.rfind(':') + 1));
    if (run == 0) first_port = port;
    EXPECT_EQ(port, stored);
    EXPECT_EQ(service.stop_with(SIGINT, std::chrono::seconds(10)), 0);
  }
}

TEST(HeadlessService, RefusesUnknownArgumentsAndPrintsItsVersion) {
  testing::ChildProcess tool({testing::built_program().string(), "--bogus"}, {});
  EXPECT_EQ(tool.stop_with(0, std::chrono::seconds(5)), 2);
  testing::ChildProcess version({testing::built_program().string(), "--version"}, {});
  EXPECT_EQ(version.wait_for_line("Mathwick", std::chrono::seconds(5)),
            std::string("Mathwick ") + APP_VERSION);
  EXPECT_EQ(version.stop_with(0, std::chrono::seconds(5)), 0);
}

}  // namespace
}  // namespace mwk
