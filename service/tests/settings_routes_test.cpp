/*
 * Tests for the settings routes over real HTTP. Each fixture starts an HttpService on a
 * system-chosen loopback port, with the settings routes registered against a temporary config. A
 * local server answers the model-list requests that the key test makes. The environment lookup
 * reads from an in-memory map, and SetUp points MWK_CLOUD_BASE at the local server, so the cloud
 * calls stay on this machine. The tests check that replies carry no secrets, that refused writes
 * leave the config file unchanged byte for byte, and how upstream status codes map to reply codes.
 */
#include "service/settings_routes.h"

#include <gtest/gtest.h>

#include <map>

#include "service/lifecycle.h"
#include "links/relay_url.h"
#include "tests/support/temp_dir.h"

namespace mwk::service {
namespace {

using json = nlohmann::json;

// Saved as the relay setting in SetUp. The key after #pc= must never appear in GET /config, and
// the public form keeps only the host and room path.
constexpr const char* RELAY = "https://relay.example.cn/mathwick/r/Room_12345#pc=ComputerKey_1234567890";

// A stand-in for the cloud engines' model lists, answering with the status the test sets.
struct CloudStandIn {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  // Status every request receives. Tests change it between requests to drive the key test through
  // each mapping.
  int status = 200;
  // One entry per request, appended under the mutex by the server thread. Tests read it only after
  // the request that produced it has returned.
  std::vector<std::pair<std::string, std::string>> seen;  // path, authorization
  std::mutex mutex;

  CloudStandIn() {
    // Matches every GET path, so a test can assert which path the key test chose instead of a 404
    // hiding a wrong one.
    server.Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard lock(mutex);
      seen.emplace_back(request.path, request.get_header_value("Authorization"));
      response.status = status;
      response.set_content("{\"data\":[]}", "application/json");
    });
    // Binding happens before the thread starts, so port is known as soon as the constructor
    // returns. listen_after_bind then serves on that already-bound socket.
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
  }
  // stop must come before join: listen_after_bind blocks until the server stops, so joining first
  // would never return.
  ~CloudStandIn() {
    server.stop();
    thread.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
};

struct SettingsRoutesFixture : ::testing::Test {
  testing::TempDir dir;
  std::map<std::string, std::string> env;
  // Looks env up on every call, so a variable written in a test body, such as DEEPSEEK_API_KEY in
  // the first test, is seen by later requests.
  EnvLookup lookup = [this](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    return it == env.end() ? std::nullopt : std::optional(it->second);
  };
  // Members are built in declaration order, so folders, config and history exist before context
  // refers to them.
  Folders folders{{Platform::linux_desktop, RunMode::packaged, dir / "home", dir / "prog", lookup}, dir / "res", dir / "tmp"};
  Config config{dir / "config.json", lookup};
  History history{dir / "history.json"};
  ServiceContext context{folders, config, history};
  // The guard reads the port through the lambda when it needs it, because context.port is set only
  // in SetUp after binding.
  Guard guard{config, [this] { return context.port.load(); }};
  SettingsOperations ops;
  bool consent_wanted = true;
  std::unique_ptr<HttpService> http;
  CloudStandIn cloud;

  void SetUp() override {
    // The routes get their environment through lookup, so these entries exist only for this
    // fixture and never touch the process environment.
    env["MWK_CLOUD_BASE"] = cloud.base();
    env["no_proxy"] = "*";
    ops.clear_consent_wanted = [this] { consent_wanted = false; };
    // Saved state with an engine key and a full relay address, so GET /config has secrets it could
    // leak. ensure_pair_token adds the pair token, which the first test also searches for.
    config.save({{"engine", "qwen"}, {"qwen_api_key", "sk-qwen-secret-0001"}, {"relay_url", RELAY}});
    config.ensure_pair_token();
    http = std::make_unique<HttpService>(guard, dir / "static");
    register_settings_routes(*http, context, ops, lookup);
    // context.port is stored only after bind succeeds, because the guard and the helper clients
    // read it from there. ASSERT_FALSE requires bind to return a false result.
    int port = system_chosen_port();
    ASSERT_FALSE(http->bind(port));
    context.port = port;
    http->start();
  }
  void TearDown() override { http->stop(); }

  // Sends the body unchanged, so malformed JSON and oversize bodies reach the route. Every reply,
  // errors included, must parse as JSON, or json::parse throws.
  std::pair<int, json> post_raw(const std::string& path, const std::string& body) {
    httplib::Client client("127.0.0.1", context.port);
    auto reply = client.Post(path, body, "application/json");
    return {reply->status, json::parse(reply->body)};
  }
  std::pair<int, json> post(const std::string& path, const json& body) { return post_raw(path, body.dump()); }
  json get_config() {
    httplib::Client client("127.0.0.1", context.port);
    return json::parse(client.Get("/config")->body);
  }
};

TEST_F(SettingsRoutesFixture, ConfigShowsFlagsAndThePublicRelayButNoSecret) {
  // The deepseek key exists only in the environment, yet has_deepseek_key must come out true.
  env["DEEPSEEK_API_KEY"] = "sk-deepseek-from-env-0002";
  httplib::Client client("127.0.0.1", context.port);
  auto raw = client.Get("/config")->body;
  // The raw body is searched before parsing, so a secret in any field, nested or not, fails the
  // test.
  for (const char* secret : {"sk-qwen-secret-0001", "sk-deepseek-from-env-0002", "ComputerKey_1234567890",
                             config.pair_token().c_str()}) {
    EXPECT_EQ(raw.find(secret), std::string::npos) << secret;
  }
  auto body = json::parse(raw);
  EXPECT_EQ(body["relay_url"], "https://relay.example.cn/mathwick/r/Room_12345");
  EXPECT_EQ(body["has_relay"], true);
  EXPECT_EQ(body["has_key"], true);
  EXPECT_EQ(body["has_deepseek_key"], true);
  // No model was saved, so the reply reports the engine's default model.
  EXPECT_EQ(body["model"], "qwen-vl-max-latest");
  EXPECT_EQ(body["log_dir"], folders.log_dir().string());
}

TEST_F(SettingsRoutesFixture, RefusedWritesLeaveTheFileUntouched) {
  // Read before any request, so the last comparison proves that no refused body, including the
  // wrong-path relay below, wrote the file.
  auto before = testing::read_file(config.file());
  struct Case {
    std::string body;
    int status;
    std::string code;
  };
  // Covers a string where a boolean is wanted, an unknown or non-string engine, a pair_token
  // write, relay addresses over http or without the key, a non-https official_base, an array body
  // and non-JSON. The last case is MAX_SETTINGS_BODY letters plus its wrapper, so it is just over
  // the limit and gets 413.
  const Case cases[] = {
      {R"({"mirror_enabled": "false"})", 400, "bad_input"},
      {R"({"engine": "gpt"})", 400, "bad_input"},
      {R"({"engine": 3})", 400, "bad_input"},
      {R"({"engine": "local", "pair_token": "0000"})", 400, "bad_input"},
      {R"({"engine": "local", "relay_url": "http://relay.example.cn/mathwick/r/Room_12345#pc=ComputerKey_1234567890"})",
       400, "bad_relay_url"},
      {R"({"engine": "local", "relay_url": "https://relay.example.cn/mathwick/r/Room_12345"})", 400, "bad_relay_url"},
      // Images would go to the online service's address: never over plain http to another computer.
      {R"({"official_base": "http://ocr.example.cn/api"})", 400, "bad_input"},
      {R"({"official_base": 5})", 400, "bad_input"},
      {R"(["engine", "local"])", 400, "bad_input"},
      {"not json", 400, "bad_input"},
      {R"({"qwen_model": ")" + std::string(MAX_SETTINGS_BODY, 'm') + "\"}", 413, "too_large"},
  };
  for (const auto& c : cases) {
    auto [status, body] = post_raw("/config", c.body);
    EXPECT_EQ(status, c.status) << c.body.substr(0, 80);
    EXPECT_EQ(body["code"], c.code) << c.body.substr(0, 80);
    EXPECT_FALSE(body["error"].get<std::string>().empty());
  }
  // The /x/ segment in place of /r/ produces the format message and its hint, both checked in
  // full.
  auto [status, body] = post("/config", {{"relay_url", "https://relay.example.cn/mathwick/x/Room_12345#pc=k"}});
  EXPECT_EQ(body["error"], "中继地址格式不对，应形如 https://域名/mathwick/r/<房间码>#pc=<电脑端密钥>");
  EXPECT_EQ(body["hint"], "从中继服务商那里复制完整地址（含 #pc= 密钥）再粘贴");
  EXPECT_EQ(testing::read_file(config.file()), before);
}

TEST_F(SettingsRoutesFixture, ASaveStoresCheckedValuesAndKeepsKeysLeftBlank) {
  // A blank qwen_api_key keeps the stored key, and the other values are trimmed before storing. An
  // empty relay_url is accepted and stored as empty.
  auto [status, body] = post("/config", {{"engine", "deepseek"}, {"qwen_api_key", "   "}, {"deepseek_api_key", " sk-ds-9 "},
                                         {"qwen_model", " qwen-vl-plus "}, {"mirror_enabled", false}, {"relay_url", ""},
                                         {"official_base", " https://ocr.school.example/mathwick "}});
  ASSERT_EQ(status, 200) << body;
  EXPECT_EQ(config.load()["official_base"], "https://ocr.school.example/mathwick");
  auto stored = config.load();
  EXPECT_EQ(stored["engine"], "deepseek");
  EXPECT_EQ(stored["qwen_api_key"], "sk-qwen-secret-0001");
  EXPECT_EQ(stored["deepseek_api_key"], "sk-ds-9");
  EXPECT_EQ(stored["qwen_model"], "qwen-vl-plus");
  EXPECT_EQ(stored["mirror_enabled"], false);
  EXPECT_EQ(stored["relay_url"], "");
}

TEST_F(SettingsRoutesFixture, KeyTestAsksTheModelListAndMapsItsAnswer) {
  struct Case {
    int upstream;
    int status;
    std::string code;
    std::string error;
  };
  // 200 passes through, 401 and 403 become 400 bad_key, and any other failure becomes 502
  // cloud_error with the upstream status in the message.
  const Case cases[] = {
      {200, 200, "", ""},
      {401, 400, "bad_key", "Key 无效或未授权"},
      {403, 400, "bad_key", "Key 无效或未授权"},
      {500, 502, "cloud_error", "云端服务返回 500"},
  };
  for (const auto& c : cases) {
    cloud.status = c.upstream;
    auto [status, body] = post("/test_key", json::object());
    EXPECT_EQ(status, c.status) << c.upstream;
    if (!c.code.empty()) {
      EXPECT_EQ(body["code"], c.code);
      EXPECT_EQ(body["error"], c.error);
    }
  }
  // The first request used the saved engine's models path and sent the saved key as a Bearer
  // token.
  EXPECT_EQ(cloud.seen[0].first, "/compatible-mode/v1/models");
  EXPECT_EQ(cloud.seen[0].second, "Bearer sk-qwen-secret-0001");

  cloud.status = 401;
  config.save({{"deepseek_api_key", "sk-ds-77"}});
  // The engine named in the body overrides the saved one: the error names that engine, and the
  // request goes to its own /models path.
  auto [status, body] = post("/test_key", {{"engine", "deepseek"}});
  EXPECT_EQ(status, 400);
  EXPECT_EQ(body["error"], "DeepSeek Key 无效或未授权");
  EXPECT_EQ(cloud.seen.back().first, "/models");
}

TEST_F(SettingsRoutesFixture, KeyTestWithoutAKeyOrForAKeylessEngine) {
  // The "official" engine needs no key, so it is refused with its own message. Then "deepseek"
  // without a key in config or env is refused too, and cloud.seen stays empty because neither case
  // made a request.
  config.save({{"engine", "official"}});
  auto [status, body] = post("/test_key", json::object());
  EXPECT_EQ(status, 409);
  EXPECT_EQ(body["code"], "no_key");
  EXPECT_EQ(body["error"], "官方在线识别不需要 Key");
  auto [status2, body2] = post("/test_key", {{"engine", "deepseek"}});
  EXPECT_EQ(status2, 409);
  EXPECT_EQ(body2["error"], "还没有设置 API Key");
  EXPECT_TRUE(cloud.seen.empty());
}

TEST_F(SettingsRoutesFixture, ConsentAnswerAndMirrorSwitch) {
  // With agree true, consent is stored and clear_consent_wanted runs, and use_local leaves the
  // engine as it was.
  auto [status, body] = post("/api/online_consent", {{"agree", true}, {"use_local", true}});
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body["online_consent"], true);
  EXPECT_EQ(body["engine"], "qwen");
  EXPECT_FALSE(consent_wanted);

  config.save({{"online_consent", false}});
  // Without agree, use_local switches the engine to "local" and consent stays false.
  std::tie(status, body) = post("/api/online_consent", {{"use_local", true}});
  EXPECT_EQ(body["engine"], "local");
  EXPECT_EQ(body["online_consent"], false);

  // enabled must be a JSON boolean, so the string "no" is refused with 400.
  std::tie(status, body) = post("/api/mirror_enabled", {{"enabled", "no"}});
  EXPECT_EQ(status, 400);
  EXPECT_EQ(body["error"], "缺少 enabled 参数");
  std::tie(status, body) = post("/api/mirror_enabled", {{"enabled", false}});
  EXPECT_EQ(body["enabled"], false);
  EXPECT_EQ(config.load()["mirror_enabled"], false);
}

TEST(RelayAddress, CheckAndPublicForm) {
  // An empty reason means accepted. This covers blank input, the full form, the ?pc_key query form
  // and an upper-case scheme; every other address gets its own message.
  const std::pair<std::string, std::string> cases[] = {
      {"  ", ""},
      {RELAY, ""},
      {"https://relay.example.cn/r/Room_12345?pc_key=ComputerKey_1234567890", ""},
      {"HTTPS://relay.example.cn/r/Room_12345#pc=ComputerKey_1234567890", ""},
      {"http://relay.example.cn/r/Room_12345#pc=ComputerKey_1234567890", "中继地址必须以 https:// 开头（不接受 http://）"},
      {"https:///r/Room_12345#pc=ComputerKey_1234567890", "中继地址缺少域名"},
      {"https://relay.example.cn/Room_12345#pc=ComputerKey_1234567890",
       "中继地址格式不对，应形如 https://域名/mathwick/r/<房间码>#pc=<电脑端密钥>"},
      {"https://relay.example.cn/r/short#pc=ComputerKey_1234567890", "房间码只能是 8～80 位字母、数字、-、_"},
      {"https://relay.example.cn/r/Room_12345", "中继地址缺少电脑端密钥：在地址末尾加上 #pc=<密钥>（16 位以上字母数字）"},
      {"https://relay.example.cn/r/Room_12345#pc=short", "电脑端密钥只能是 16～128 位字母、数字、-、_"},
  };
  for (const auto& [url, problem] : cases) EXPECT_EQ(links::validate_relay_url(url).reason, problem) << url;
  EXPECT_EQ(links::public_relay_url(RELAY), "https://relay.example.cn/mathwick/r/Room_12345");
  // public_relay_url trims the input, drops the pc_key query parameter and the trailing slash, and
  // keeps the other query parameters.
  EXPECT_EQ(links::public_relay_url(" https://relay.example.cn/r/Room_12345/?a=1&pc_key=ComputerKey_1234567890 "),
            "https://relay.example.cn/r/Room_12345?a=1");
  EXPECT_EQ(links::public_relay_url(""), "");
}

}  // namespace
}  // namespace mwk::service
