/*
 * Tests WindowRoutes over HTTP. The operations record their effects instead of touching a real
 * window or browser: placed geometries, opened targets and LAN lookups are collected in fixture
 * members. The tests cover the ui_state record and its cached LAN address, mode toggling, the
 * same-folder check on show and quit, the single allowed site page, the update routes and the
 * model download. A last test checks that open_with hands its target to a program as one argument.
 */
#include "service/window_routes.h"

#include "foundation/timed_value.h"

#include <gtest/gtest.h>

#include <fstream>

#include "foundation/errors.h"
#include "service/system_open.h"
#include "tests/support/temp_dir.h"

namespace mwk::service {
namespace {

using json = nlohmann::json;

struct WindowRoutesFixture : ::testing::Test {
  testing::TempDir dir;
  EnvLookup no_env = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  Folders folders{{Platform::linux_desktop, RunMode::packaged, dir / "home", dir / "prog", no_env}, dir / "res", dir / "tmp"};
  Config config{dir / "config.json", no_env};
  History history{dir / "history.json"};
  ServiceContext context{folders, config, history};
  Guard guard{config, [this] { return context.port.load(); }};
  WindowOperations ops;
  WindowRoutes routes{context, ops};
  std::unique_ptr<HttpService> http;
  std::vector<WindowGeometry> placed;
  std::vector<std::string> opened;
  int lan_lookups = 0;

  void SetUp() override {
    // Cached as the entry caches it.
    auto lan = std::make_shared<TimedValue<std::string>>(LAN_ADDRESS_TTL, [this] {
      ++lan_lookups;
      return std::string("192.168.1.20");
    });
    // Captured by shared_ptr, so the cache lives as long as the function stored in context.
    context.lan_address = [lan] { return lan->get(); };
    context.local_reason = [] { return std::string("没有找到本地模型文件"); };
    // A fixed screen, so the test can compute the expected geometry with window_geometry.
    ops.screen_size = [] { return std::pair{1920, 1080}; };
    ops.place_window = [this](const WindowGeometry& g) { placed.push_back(g); };
    ops.open_in_system = [this](const std::string& target) { opened.push_back(target); };
    http = std::make_unique<HttpService>(guard, dir / "static");
    routes.register_routes(*http);
    int port = system_chosen_port();
    ASSERT_FALSE(http->bind(port));
    context.port = port;
    http->start();
  }
  void TearDown() override { http->stop(); }

  std::pair<int, json> post(const std::string& path, const std::string& body, httplib::Headers headers = {}) {
    httplib::Client client("127.0.0.1", context.port);
    auto reply = client.Post(path, headers, body, "application/json");
    return {reply->status, json::parse(reply->body)};
  }
  // The instance tag of this config's pair token, the header a second start of the same data
  // folder sends.
  httplib::Headers same_folder() { return {{INSTANCE_HEADER, instance_tag(config.pair_token())}}; }
  json get(const std::string& path) {
    httplib::Client client("127.0.0.1", context.port);
    return json::parse(client.Get(path)->body);
  }
};

TEST_F(WindowRoutesFixture, StateRecordReadsSettingsAndCachesTheLanAddress) {
  // has_key follows the saved engine's key, and has_qwen_key stays false.
  config.save({{"engine", "deepseek"}, {"deepseek_api_key", "sk-1"}});
  auto state = get("/api/ui_state");
  get("/api/ui_state");
  // Checked right after two requests, so a second lookup would show the cache did not hold.
  EXPECT_EQ(lan_lookups, 1);
  EXPECT_EQ(state["ok"], true);
  EXPECT_EQ(state["engine"], "deepseek");
  EXPECT_EQ(state["has_key"], true);
  EXPECT_EQ(state["has_qwen_key"], false);
  // model_ready is false because local_reason returns a non-empty reason.
  EXPECT_EQ(state["model_ready"], false);
  EXPECT_EQ(state["local_reason"], "没有找到本地模型文件");
  EXPECT_EQ(state["lan_ip"], "192.168.1.20");
  EXPECT_EQ(state["port"], context.port.load());
  EXPECT_EQ(state["window_mode"], "small");
  EXPECT_EQ(state["wifi"]["connected"], false);
  EXPECT_EQ(state["relay"]["state"], "off");
  EXPECT_EQ(state["update"]["show"], false);
  EXPECT_EQ(state["usb"]["connected"], false);
  EXPECT_EQ(state.dump().find("sk-1"), std::string::npos);
}

TEST_F(WindowRoutesFixture, WindowModeTogglesAcceptsLooseCaseAndRefusesOthers) {
  // An empty body and then {} both toggle: small to large, then back to small. The mode is trimmed
  // and lower-cased, and "huge" is refused with 400 while config keeps "large".
  auto [status, body] = post("/api/window/mode", "");
  EXPECT_EQ(body["mode"], "large");
  EXPECT_EQ(config.load()["window_mode"], "large");
  ASSERT_EQ(placed.size(), 1u);
  EXPECT_EQ(placed[0], window_geometry("large", 1920, 1080));
  EXPECT_EQ(body["width"], placed[0].width);
  std::tie(status, body) = post("/api/window/mode", "{}");
  EXPECT_EQ(body["mode"], "small");
  std::tie(status, body) = post("/api/window/mode", R"({"mode": " Large "})");
  EXPECT_EQ(body["mode"], "large");
  std::tie(status, body) = post("/api/window/mode", R"({"mode": "huge"})");
  EXPECT_EQ(status, 400);
  EXPECT_EQ(body["error"], "窗口模式只能是 small 或 large");
  EXPECT_EQ(config.load()["window_mode"], "large");
}

// A second start reaches the running program here when there is no session bus.
TEST_F(WindowRoutesFixture, ShowAndQuitReachTheWindowAndRefuseOtherSites) {
  // With the default show_window the route answers 409 no_window.
  auto [status, body] = post("/api/window/show", "{}", same_folder());
  EXPECT_EQ(status, 409);
  EXPECT_EQ(body["code"], "no_window");
  int shown = 0, quits = 0;
  ops.show_window = [&shown] { return ++shown > 0; };
  ops.quit = [&quits] { ++quits; };
  std::tie(status, body) = post("/api/window/show", "{}", same_folder());
  EXPECT_EQ(status, 200);
  EXPECT_EQ(shown, 1);
  // Another data folder's second start found this service on its stored port: not ours to show or end.
  for (const char* path : {"/api/window/show", "/api/window/quit"}) {
    // A foreign tag and a missing header are both refused with 403, and shown stays 1, so
    // show_window never ran for them.
    std::tie(status, body) = post(path, "{}", {{INSTANCE_HEADER, instance_tag("another folder's token")}});
    EXPECT_EQ(status, 403) << path;
    EXPECT_EQ(body["code"], "other_instance") << path;
    std::tie(status, body) = post(path, "{}");
    EXPECT_EQ(status, 403) << path;
  }
  EXPECT_EQ(shown, 1);

  // A web page in the teacher's browser cannot end the program.
  httplib::Client client("127.0.0.1", context.port);
  // A cross-site Origin gets 403, and quits stays 0, so quit was not called.
  auto refused = client.Post("/api/window/quit", {{"Origin", "http://example.com"}}, "{}", "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(quits, 0);
  std::tie(status, body) = post("/api/window/quit", "{}", same_folder());
  EXPECT_EQ(status, 200);
  EXPECT_EQ(quits, 1);
}

TEST_F(WindowRoutesFixture, OnlyTheKnownDownloadPageIsOpened) {
  // Only the page name "download" is accepted, so the address opened never comes from the request.
  for (const char* body : {R"({"page": "https://evil.example/"})", R"({"page": "about"})", "{}"}) {
    auto [status, reply] = post("/api/open_site", body);
    EXPECT_EQ(status, 400) << body;
    EXPECT_EQ(reply["code"], "bad_input");
  }
  // No address is built in: without one set, nothing opens and the reply says so.
  auto [status, reply] = post("/api/open_site", R"({"page": "download"})");
  EXPECT_EQ(status, 409);
  EXPECT_EQ(reply["code"], "not_configured");
  EXPECT_TRUE(opened.empty());
  ops.download_page = "https://downloads.example/mathwick#download";
  std::tie(status, reply) = post("/api/open_site", R"({"page": "download"})");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(reply["url"], "https://downloads.example/mathwick#download");
  EXPECT_EQ(opened, std::vector<std::string>{"https://downloads.example/mathwick#download"});

  // Opens the log folder and returns its path in the reply.
  std::tie(status, reply) = post("/api/logs/open", "");
  EXPECT_EQ(reply["path"], folders.log_dir().string());
  EXPECT_EQ(opened.back(), folders.log_dir().string());
}

TEST_F(WindowRoutesFixture, UpdateRoutesCheckTheirInputAndSayWhenNoCheckRan) {
  // The version must parse and the action must be one of shown, dismiss or skip, so "abc" and
  // "later" are refused. Surrounding spaces in the version are allowed.
  auto [status, body] = post("/api/update/ack", R"({"version": "abc", "action": "shown"})");
  EXPECT_EQ(status, 400);
  EXPECT_EQ(body["error"], "参数不对");
  std::tie(status, body) = post("/api/update/ack", R"({"version": "v1.5", "action": "later"})");
  EXPECT_EQ(status, 400);
  std::tie(status, body) = post("/api/update/ack", R"({"version": " v1.5.2 ", "action": "dismiss"})");
  EXPECT_EQ(status, 200);
  // No update_check is set, so the reply reports checked false with a message and the current
  // version.
  std::tie(status, body) = post("/api/update/check", "");
  EXPECT_EQ(body["checked"], false);
  EXPECT_FALSE(body["check_error"].get<std::string>().empty());
  EXPECT_EQ(body["current"], APP_VERSION);
  for (const char* readable : {"1", "v1.4", " 1.10.0 "}) EXPECT_TRUE(is_readable_version(readable)) << readable;
  for (const char* unreadable : {"1.4.0-beta", "abc", "", "12345"}) EXPECT_FALSE(is_readable_version(unreadable)) << unreadable;
}

TEST_F(WindowRoutesFixture, ModelDownloadNeedsTheRuntime) {
  // A download exists, but by default the runtime is reported missing, so starting fails with 409
  // no_runtime before anything downloads.
  recognize::ModelDownload download(dir / "models");
  ops.model_download = &download;
  auto [status, body] = post("/api/local_model/download", "");
  EXPECT_EQ(status, 409);
  EXPECT_EQ(body["code"], "no_runtime");
  auto state = get("/api/local_model/status");
  EXPECT_EQ(state["download"]["state"], "idle");
  EXPECT_EQ(state["local"]["available"], false);
}

TEST(SystemOpen, PassesTheTargetAsOneArgumentWithoutAShell) {
  testing::TempDir dir;
  auto script = dir / "opener";
  {
    std::ofstream out(script);
    // The script writes its argument count and first argument to "seen", so the test can compare
    // exactly what arrived.
    out << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" > \"" << (dir / "seen").string() << "\"\n";
  }
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  // Spaces, a semicolon and $(id) must arrive intact as one argument; a shell would split or run
  // them.
  open_with(script.string(), "/tmp/a b; touch pwned $(id)");
  const std::string expected = "1\n/tmp/a b; touch pwned $(id)\n";
  std::string seen;
  // Polls up to 500 times 20 ms, since open_with returns before the program has written its file.
  for (int i = 0; i < 500 && seen != expected; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (std::filesystem::exists(dir / "seen")) seen = testing::read_file(dir / "seen");
  }
  EXPECT_EQ(seen, expected);
  // A target that starts with "-" is refused, and a missing program raises system_error.
  EXPECT_THROW(open_with(script.string(), "--help"), std::invalid_argument);
  EXPECT_THROW(open_with((dir / "missing").string(), "x"), std::system_error);
}

}  // namespace
}  // namespace mwk::service
