// The relay client against a stand-in relay and a stand-in local service, both on 127.0.0.1:
// poll refusals and their texts, retry waits, replay of each task type, results posted back,
// address changes and stopping while a long poll is in flight.
#include "links/relay_client.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

namespace mwk::links {
namespace {

using json = nlohmann::json;
// The FakeRelay poll handler answers 400 to any request whose key header differs from this value.
const std::string KEY = "k3y_0123456789abcdef";
// 13 characters, yet status.room_masked is expected as "room****": the first four characters
// followed by four stars.
const std::string ROOM = "room-abcd1234";

// An httplib server on a free loopback port, run on its own thread.
class LocalServer {
 public:
  // Routes must be registered before binding. bind_to_any_port picks a free loopback port, and the
  // constructor spins until the server runs, so a test never sends to a server that is not yet
  // accepting.
  explicit LocalServer(std::function<void(httplib::Server&)> routes) {
    routes(server_);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // stop() must come before join(), otherwise listen_after_bind never returns and the join blocks
  // forever.
  ~LocalServer() {
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// The stand-in relay: hands out queued tasks, records results, or answers a fixed status.
struct FakeRelay {
  // Guards the queues and settings below, because handlers run on the server's threads while the
  // test thread changes them.
  std::mutex lock;
  std::deque<json> tasks;
  std::vector<json> results;
  std::vector<std::string> result_keys;
  int poll_status = 200;
  // The refusal test stores " " for rows with no body, so even those replace the normal reply and
  // the client sees an error status with no JSON.
  std::string poll_body;       // replaces the normal reply when set
  double hold_seconds = 0;     // a long poll without task
  int result_status = 200;
  // Lets a held poll end early, so tearing down does not wait out hold_seconds.
  std::atomic<bool> closing{false};
  std::unique_ptr<LocalServer> server;

  // closing is set before the server is reset, so a handler sleeping in a long poll leaves its
  // loop and the server's stop and join can finish.
  ~FakeRelay() {
    closing = true;
    server.reset();
  }
  FakeRelay() {
    server = std::make_unique<LocalServer>([this](httplib::Server& s) {
      s.Get("/api/pc/poll", [this](const httplib::Request& request, httplib::Response& response) {
        std::unique_lock hold(lock);
        // A wrong room or key gets 400 with no body.
        if (request.get_param_value("room") != ROOM || request.get_header_value(PC_KEY_HEADER) != KEY) {
          response.status = 400;
          return;
        }
        // The lock is released during the hold, so result posts and test updates are not blocked
        // by a held poll. The 20 ms sleeps notice closing quickly, and the lock is taken again
        // before status and tasks are read.
        if (hold_seconds > 0) {
          auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(hold_seconds);
          hold.unlock();
          while (!closing && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
          hold.lock();
        }
        response.status = poll_status;
        if (!poll_body.empty()) {
          response.set_content(poll_body, "application/json");
          return;
        }
        json reply = {{"ok", true}};
        // Each poll hands out at most one queued task, oldest first.
        if (!tasks.empty()) {
          reply["task"] = tasks.front();
          tasks.pop_front();
        }
        response.set_content(reply.dump(), "application/json");
      });
      s.Post("/api/pc/result", [this](const httplib::Request& request, httplib::Response& response) {
        std::lock_guard hold(lock);
        // Bodies and key headers are recorded even when result_status is an error, so a test can
        // check what was posted back.
        results.push_back(json::parse(request.body));
        result_keys.push_back(request.get_header_value(PC_KEY_HEADER));
        response.status = result_status;
        response.set_content(R"({"ok":true})", "application/json");
      });
    });
  }
  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(server->port()) + "/r/" + ROOM + "#pc=" + KEY;
  }
};

// The stand-in local service: records what each route received.
struct FakeService {
  std::mutex lock;
  std::vector<std::pair<std::string, json>> calls;  // path, what arrived
  std::unique_ptr<LocalServer> server;

  FakeService() {
    server = std::make_unique<LocalServer>([this](httplib::Server& s) {
      s.Get("/api/info", [this](const httplib::Request&, httplib::Response& response) {
        record("/api/info", json::object());
        response.set_content(R"({"ok":true,"name":"Mathwick"})", "application/json");
      });
      s.Post("/api/text_action", [this](const httplib::Request& request, httplib::Response& response) {
        auto body = json::parse(request.body);
        record("/api/text_action", body);
        // Two magic latex values give a non-JSON 502 reply and a JSON array reply, so the client's
        // handling of unexpected bodies can be checked.
        if (body["latex"] == "not json") {
          response.status = 502;
          response.set_content("<html>bad gateway</html>", "text/html");
        } else if (body["latex"] == "array") {
          response.set_content("[1,2]", "application/json");
        } else {
          response.set_content(json({{"ok", true}, {"latex", body["latex"]}}).dump(), "application/json");
        }
      });
      // Builds the multipart handlers. Each part is recorded as its content, filename and type,
      // and the reply is always a 400 bad_image body, so the tests can check that error replies
      // pass through with their status_code.
      auto form = [this](const char* path) {
        return [this, path](const httplib::Request& request, httplib::Response& response) {
          json fields = json::object();
          for (const auto& [name, file] : request.files) {
            fields[name] = {{"content", file.content}, {"filename", file.filename}, {"type", file.content_type}};
          }
          record(path, fields);
          response.status = 400;
          response.set_content(R"({"ok":false,"error":"x","code":"bad_image"})", "application/json");
        };
      };
      s.Post("/api/mobile_action", form("/api/mobile_action"));
      s.Post("/api/photo/detect", form("/api/photo/detect"));
      s.Post("/api/photo/recognize", form("/api/photo/recognize"));
      // The reply body itself carries status_code 201, and the expected task result keeps that
      // value.
      s.Post("/api/photo/insert", [this](const httplib::Request& request, httplib::Response& response) {
        record("/api/photo/insert", json::parse(request.body));
        response.set_content(R"({"ok":true,"status_code":201})", "application/json");
      });
    });
  }
  // Takes the lock, since handlers call this from the server's threads.
  void record(const std::string& path, json what) {
    std::lock_guard hold(lock);
    calls.emplace_back(path, std::move(what));
  }
};

struct RelayClientTest : ::testing::Test {
  FakeRelay relay;
  FakeService service;
  RelayStatusBoard board;
  std::mutex url_lock;
  std::string url;

  std::unique_ptr<RelayClient> make_client(std::function<double()> factor = nullptr) {
    RelayClient::Options options;
    options.relay_url = [this] {
      std::lock_guard hold(url_lock);
      return url;
    };
    options.allow_loopback_http = true;
    options.random_factor = std::move(factor);
    auto client = std::make_unique<RelayClient>(board, options);
    client->set_port(service.server->port());
    return client;
  }
  void set_url(const std::string& text) {
    std::lock_guard hold(url_lock);
    url = text;
  }
};

// The numbers fit retry_wait(n, f) = min(5·2^(n−1), 60)·f, with the cap applied before the factor.
// For example, n=3 with f=1.2 gives 20 × 1.2 = 24, and n=200 still gives 60.
TEST(RelayRetry, WaitsDoubleFromFiveUpToSixtySeconds) {
  const double expected[] = {5, 10, 20, 40, 60, 60, 60};
  for (int n = 1; n <= 7; ++n) EXPECT_DOUBLE_EQ(retry_wait(n, 1.0), expected[n - 1]) << n;
  EXPECT_DOUBLE_EQ(retry_wait(1, 0.8), 4);
  EXPECT_DOUBLE_EQ(retry_wait(3, 1.2), 24);
  EXPECT_DOUBLE_EQ(retry_wait(200, 1.0), 60);
}

TEST(RelayUrlOverride, PlainHttpOnlyToThisComputerAndOnlyWhenAsked) {
  const std::string tail = "/r/abcdefgh#pc=" + KEY;
  EXPECT_FALSE(validate_relay_url("http://127.0.0.1:8080" + tail).valid);
  EXPECT_TRUE(validate_relay_url("http://127.0.0.1:8080" + tail, true).valid);
  EXPECT_TRUE(validate_relay_url("http://localhost" + tail, true).valid);
  EXPECT_TRUE(validate_relay_url("http://[::1]:9000" + tail, true).valid);
  EXPECT_FALSE(validate_relay_url("http://relay.example" + tail, true).valid);
  EXPECT_FALSE(validate_relay_url("http://127.0.0.1.evil.example" + tail, true).valid);
  // The "/x" path prefix survives into api_root.
  EXPECT_EQ(parse_relay_url("http://127.0.0.1:8080/x" + tail, true)->api_root, "http://127.0.0.1:8080/x/api/pc");
}

// Six refusals in a row show the wait growing with the failure count while each refusal's sentence
// stays in the status detail. One successful poll then returns IDLE_SECONDS with state online. The
// next failure falls back into the first window, which shows the count was reset.
TEST_F(RelayClientTest, RefusedPollsBackOffWithTheirSentencesAndOneSuccessResets) {
  auto client = make_client();
  set_url(relay.url());
  struct Case {
    int status;
    std::string body;
    std::string reason;
  };
  const Case cases[] = {
      {403, "", "中继拒绝了电脑端密钥（这个房间已绑定了另一台电脑，或密钥填错了）"},
      {429, "", "中继限制了请求频率"},
      {503, R"({"ok":false,"error":"维护中"})", "中继服务器返回 503：维护中"},
      {200, "not json", "中继服务器返回了无法解析的内容"},
      {200, R"({"ok":false,"error":"房间已关闭"})", "房间已关闭"},
      {200, R"({"ok":"yes"})", "中继服务器拒绝了轮询"},
  };
  // Each window is retry_wait(n, 1.0) × 0.8 and × 1.2. For n=5: 80 is capped to 60, giving 48–72,
  // so the test assumes a random factor between 0.8 and 1.2.
  const double low[] = {4, 8, 16, 32, 48, 48}, high[] = {6, 12, 24, 48, 72, 72};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    {
      std::lock_guard hold(relay.lock);
      relay.poll_status = cases[i].status;
      relay.poll_body = cases[i].body.empty() ? " " : cases[i].body;
    }
    double wait = client->step();
    EXPECT_GE(wait, low[i]) << i;
    EXPECT_LE(wait, high[i]) << i;
    auto status = client->status();
    EXPECT_EQ(status.state, "error");
    // The detail ends with the wait rounded to whole seconds; a wait of 9.7 would read "（10
    // 秒后重试）".
    EXPECT_EQ(status.detail, cases[i].reason + "（" + std::to_string(std::lround(wait)) + " 秒后重试）");
    // The masked room is still shown while polls fail.
    EXPECT_EQ(status.room_masked, "room****");
  }
  {
    std::lock_guard hold(relay.lock);
    relay.poll_status = 200;
    relay.poll_body.clear();
  }
  EXPECT_DOUBLE_EQ(client->step(), IDLE_SECONDS);
  EXPECT_EQ(client->status().state, "online");
  EXPECT_EQ(client->status().detail, "已连接中继服务器");
  {
    std::lock_guard hold(relay.lock);
    relay.poll_status = 500;
  }
  // A 500 right after a success lands in the first-failure window of 4–6 seconds.
  double wait = client->step();
  EXPECT_GE(wait, 4);
  EXPECT_LE(wait, 6);
}

TEST_F(RelayClientTest, AnUnreachableRelayIsANetworkFailure) {
  // A fixed factor of 1.0 makes the waits exact, so the two failures must give 5 and then 10.
  auto client = make_client([] { return 1.0; });
  int dead_port;
  {
    // This server is bound and then destroyed inside the block, so its port has nothing listening
    // and the connection is refused.
    LocalServer gone([](httplib::Server&) {});
    dead_port = gone.port();
  }
  set_url("http://127.0.0.1:" + std::to_string(dead_port) + "/r/" + ROOM + "#pc=" + KEY);
  EXPECT_DOUBLE_EQ(client->step(), 5);
  EXPECT_DOUBLE_EQ(client->step(), 10);
  auto status = client->status();
  EXPECT_EQ(status.state, "error");
  EXPECT_NE(status.detail.find("（10 秒后重试）"), std::string::npos);
}

// Calls run_task directly, with no relay involved. The cases show that a numeric id is accepted,
// that unpadded "aGk" still decodes, and that a missing action and latex become "recognize" and
// "". Boxes are sent as JSON text, and a non-object insert body is sent as {}. Bad Base64 and
// unknown types never reach the service, and their results have no status_code.
TEST_F(RelayClientTest, ReplaysEachTaskTypeToTheLocalService) {
  auto client = make_client();
  struct Case {
    json task;
    std::string path;
    json arrived;  // what the local route received (null: no call)
    json result;
  };
  // "aGk=" is "hi".
  const Case cases[] = {
      {{{"id", 1}, {"type", "info"}}, "/api/info", json::object(), {{"ok", true}, {"name", "Mathwick"}, {"status_code", 200}}},
      {{{"id", "t2"}, {"type", "text_action"}, {"action", "ppt"}, {"latex", "x^2"}},
       "/api/text_action",
       {{"action", "ppt"}, {"latex", "x^2"}},
       {{"ok", true}, {"latex", "x^2"}, {"status_code", 200}}},
      {{{"id", "t3"}, {"type", "text_action"}},
       "/api/text_action",
       {{"action", "recognize"}, {"latex", ""}},
       {{"ok", true}, {"latex", ""}, {"status_code", 200}}},
      {{{"id", "t4"}, {"type", "mobile_action"}, {"image_b64", "aGk="}},
       "/api/mobile_action",
       {{"action", {{"content", "recognize"}, {"filename", ""}, {"type", ""}}},
        {"image", {{"content", "hi"}, {"filename", "formula.png"}, {"type", "image/png"}}}},
       {{"ok", false}, {"error", "x"}, {"code", "bad_image"}, {"status_code", 400}}},
      {{{"id", "t5"}, {"type", "photo_detect"}, {"image_b64", "aGk"}},
       "/api/photo/detect",
       {{"image", {{"content", "hi"}, {"filename", "photo.jpg"}, {"type", "image/jpeg"}}}},
       {{"ok", false}, {"error", "x"}, {"code", "bad_image"}, {"status_code", 400}}},
      {{{"id", "t6"}, {"type", "photo_recognize"}, {"image_b64", "aGk="}, {"boxes", {{1, 2, 3, 4}}}},
       "/api/photo/recognize",
       {{"boxes", {{"content", "[[1,2,3,4]]"}, {"filename", ""}, {"type", ""}}},
        {"image", {{"content", "hi"}, {"filename", "photo.jpg"}, {"type", "image/jpeg"}}}},
       {{"ok", false}, {"error", "x"}, {"code", "bad_image"}, {"status_code", 400}}},
      {{{"id", "t7"}, {"type", "photo_insert"}, {"body", "not an object"}},
       "/api/photo/insert",
       json::object(),
       {{"ok", true}, {"status_code", 201}}},
      {{{"id", "t8"}, {"type", "text_action"}, {"latex", "not json"}},
       "/api/text_action",
       {{"action", "recognize"}, {"latex", "not json"}},
       {{"ok", false}, {"error", "<html>bad gateway</html>"}, {"status_code", 502}}},
      {{{"id", "t9"}, {"type", "text_action"}, {"latex", "array"}},
       "/api/text_action",
       {{"action", "recognize"}, {"latex", "array"}},
       {{"ok", false}, {"error", "电脑端返回了意外的内容"}, {"status_code", 200}}},
      {{{"id", "t10"}, {"type", "mobile_action"}, {"image_b64", "%%%not base64"}},
       "",
       nullptr,
       {{"ok", false}, {"error", "图片数据无法解码（不是 Base64）"}, {"hint", "在平板上重新拍照或手写一次"},
        {"code", "bad_image"}, {"status", 400}}},
      {{{"id", "t11"}, {"type", "document"}},
       "",
       nullptr,
       {{"ok", false}, {"error", "电脑端不认识这种中继任务"}, {"hint", "更新电脑端和平板 App 到匹配的版本"},
        {"code", "bad_input"}}},
  };
  for (const auto& c : cases) {
    // Cleared before each task, so the size check below counts only this task's calls.
    service.calls.clear();
    EXPECT_EQ(client->run_task(c.task), c.result) << c.task.dump();
    if (c.arrived.is_null()) {
      EXPECT_TRUE(service.calls.empty()) << c.task.dump();
    } else {
      ASSERT_EQ(service.calls.size(), 1u) << c.task.dump();
      EXPECT_EQ(service.calls[0].first, c.path);
      EXPECT_EQ(service.calls[0].second, c.arrived) << c.task.dump();
    }
  }
}

// A poll that brings a task returns 0 so the client polls again at once. The task with no id is
// not run and nothing is posted for it; that second poll returns IDLE_SECONDS. The numeric id 42
// comes back as the string "42", and the key is sent in the body and in the header.
TEST_F(RelayClientTest, PollsRunsTheTaskAndPostsItsResultBack) {
  auto client = make_client();
  set_url(relay.url());
  relay.tasks.push_back({{"id", 42}, {"type", "info"}});
  relay.tasks.push_back({{"type", "info"}});  // no id: not run
  EXPECT_DOUBLE_EQ(client->step(), 0);  // a task: poll again at once
  EXPECT_DOUBLE_EQ(client->step(), IDLE_SECONDS);
  ASSERT_EQ(relay.results.size(), 1u);
  EXPECT_EQ(relay.results[0], json({{"room", ROOM},
                                    {"id", "42"},
                                    {"result", {{"ok", true}, {"name", "Mathwick"}, {"status_code", 200}}},
                                    {"pc_key", KEY}}));
  EXPECT_EQ(relay.result_keys[0], KEY);
  EXPECT_EQ(service.calls.size(), 1u);

  // A refused result: still online, and the teacher learns the tablet saw a time-out.
  relay.result_status = 404;
  // A result refused with 404 still returns 0 and leaves the state online, with a warning in the
  // detail.
  relay.tasks.push_back({{"id", "x"}, {"type", "info"}});
  EXPECT_DOUBLE_EQ(client->step(), 0);
  EXPECT_EQ(client->status().state, "online");
  EXPECT_EQ(client->status().detail, "已连接，但上一次回传结果失败（平板那边会显示超时）");
}

// An address that turns invalid returns NO_URL_SECONDS and sets state error, with the validation
// reason after a fixed prefix and the room mask cleared; since must not go backwards. A blank
// address gives state off instead.
TEST_F(RelayClientTest, ClearedOrInvalidAddressesStopPolling) {
  auto client = make_client();
  set_url(relay.url());
  client->step();
  ASSERT_EQ(client->status().state, "online");
  double since = client->status().since;

  set_url("https://relay.example/r/short#pc=" + KEY);
  EXPECT_DOUBLE_EQ(client->step(), NO_URL_SECONDS);
  auto status = client->status();
  EXPECT_EQ(status.state, "error");
  EXPECT_EQ(status.detail, "中继地址格式不对：房间码只能是 8～80 位字母、数字、-、_");
  EXPECT_EQ(status.room_masked, "");
  EXPECT_GE(status.since, since);

  set_url("  ");
  EXPECT_DOUBLE_EQ(client->step(), NO_URL_SECONDS);
  status = client->status();
  EXPECT_EQ(status.state, "off");
  EXPECT_EQ(status.detail, "未配置中继地址");
}

TEST_F(RelayClientTest, StoppingOrChangingTheAddressEndsALongPollInFlight) {
  // A 30 s hold keeps the first poll in flight, so stopping and clearing the address must cut that
  // poll short rather than wait for it.
  relay.hold_seconds = 30;
  set_url(relay.url());
  auto client = make_client();
  // start() runs the poll loop on its own thread, and the status reads connecting straight away.
  client->start(service.server->port());
  EXPECT_EQ(client->status().state, "connecting");
  EXPECT_EQ(client->status().detail, "正在启动中继…");
  // Gives the first poll time to reach the relay and start its hold.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  // Cleared while a poll waits: "off" within about a second, not after the 30 s poll.
  set_url("");
  auto start = std::chrono::steady_clock::now();
  // Waits up to 5 s for off, but the next check requires it in under 4 s, far below the 30 s hold.
  while (client->status().state != "off" && std::chrono::steady_clock::now() - start < std::chrono::seconds(5)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(client->status().state, "off");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));

  set_url(relay.url());
  std::this_thread::sleep_for(std::chrono::milliseconds(5500));  // picked up after the 5 s pause
  start = std::chrono::steady_clock::now();
  // stop(4.0) must end the held poll and return true within its 4 s limit, leaving state off.
  EXPECT_TRUE(client->stop(4.0));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  EXPECT_EQ(client->status().state, "off");
  EXPECT_EQ(client->status().detail, "中继已停止");
}

}  // namespace
}  // namespace mwk::links
