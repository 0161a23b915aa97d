/*
 * Tests the bridge that carries batches of host calls between callers and a WPS add-in that
 * long-polls for work. A caller queues a batch with run() or one(). The add-in takes it through
 * take_batch() or the next route, and deliver() or the result route hands results back, matched by
 * batch id and instance. attach() switches the current instance per program, which fails pending
 * batches and voids old objects. Further tests cover connection state with an injected clock, the
 * loopback-only HTTP routes, add-in file serving and the WebSocket server's Origin check.
 */
#include "wps_bridge/bridge_channel.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "foundation/errors.h"
#include "wps_bridge/tests/fake_addin.h"

namespace mwk::wps_bridge {
namespace {

using nlohmann::json;
using testing::FakeAddin;

// Every host failure is expected to carry E_FAIL. The helper returns the message text so cases can
// compare it, or a marker when nothing threw.
std::string host_error_text(const std::function<void()>& body) {
  try {
    body();
  } catch (const HostCallError& e) {
    EXPECT_EQ(e.hresult(), E_FAIL_HRESULT);
    return e.strerror();
  }
  return "(no failure)";
}

// Answers the next batch of `app` by hand.
void answer_next(Bridge& bridge, const std::string& app, const std::string& inst, const json& results) {
  auto rec = bridge.attach(app, inst);
  // take_batch() waits up to 5 seconds for the caller's batch. The reply echoes its id and
  // instance, which deliver() needs to match it to the waiting caller.
  auto batch = bridge.take_batch(*rec, inst, 5.0);
  ASSERT_TRUE(batch.has_value());
  bridge.deliver({{"id", (*batch)["id"]}, {"inst", inst}, {"results", results}});
}

TEST(BridgeRun, RepliesAreMatchedAndCheckedInOrder) {
  struct Case {
    const char* label;
    json ops;
    json results;
    std::string failure;  // empty: success
  };
  json get = {{"op", "get"}, {"h", 0}, {"name", "Name"}};
  // Results are checked in op order. The first failed result's err text is reported, and a missing
  // or empty err gives the generic failure text. Fewer results than ops, including none, is
  // reported as an unfinished batch.
  std::vector<Case> cases = {
      {"first failure wins", json::array({get, get}),
       json::parse(R"([{"ok":false,"err":"第一个坏了"},{"ok":false,"err":"第二个"}])"), "第一个坏了"},
      {"failure without text", json::array({get}), json::parse(R"([{"ok":false}])"), "WPS 调用失败"},
      {"failure with empty text", json::array({get}), json::parse(R"([{"ok":false,"err":""}])"), "WPS 调用失败"},
      {"empty results", json::array({get}), json::array(), "WPS 没有执行完这批调用"},
      {"short results", json::array({get, get}), json::parse(R"([{"ok":true,"v":1}])"), "WPS 没有执行完这批调用"},
      {"all fine", json::array({get, get}), json::parse(R"([{"ok":true,"v":1},{"ok":true,"v":"二"}])"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Bridge bridge("/nonexistent");
    bridge.attach("powerpoint", "i1");
    // The answer runs on another thread because run() blocks until its batch is delivered or times
    // out.
    auto reply = std::async(std::launch::async, [&] { answer_next(bridge, "powerpoint", "i1", c.results); });
    if (c.failure.empty()) {
      auto values = bridge.run("powerpoint", "i1", c.ops, 5.0);
      ASSERT_EQ(values.size(), 2u);
      EXPECT_EQ(values[0].as_int(), 1);
      EXPECT_EQ(values[1].as_string(), "二");
    } else {
      EXPECT_EQ(host_error_text([&] { bridge.run("powerpoint", "i1", c.ops, 5.0); }), c.failure);
    }
    // Joining here keeps the answering thread from outliving the bridge and the case it
    // references.
    reply.get();
  }
}

TEST(BridgeRun, ReplyFromAnotherInstanceDoesNotCompleteTheBatch) {
  Bridge bridge("/nonexistent");
  auto rec = bridge.attach("word", "w1");
  auto taker = std::async(std::launch::async, [&] {
    auto batch = bridge.take_batch(*rec, "w1", 5.0);
    // The reply names another instance, so deliver() does not complete the batch and the caller
    // times out.
    bridge.deliver({{"id", (*batch)["id"]}, {"inst", "somebody-else"}, {"results", json::parse(R"([{"ok":true,"v":1}])")}});
  });
  // The 0.3 second timeout is reported in whole seconds, so the text says 0.
  EXPECT_EQ(host_error_text([&] { bridge.one("word", "w1", {{"op", "get"}, {"h", 0}, {"name", "Name"}}, 0.3); }),
            "WPS 在 0 秒内没有响应（可能弹出了对话框）");
  taker.get();
}

// Returns a copy of the failure so both message and hint can be checked.
HostCallError host_error(const std::function<void()>& body) {
  try {
    body();
  } catch (const HostCallError& e) {
    return e;
  }
  return HostCallError(0, "(no failure)");
}

// A loopback request carrying only app and inst, like the add-in's long poll.
httplib::Request poll_request(const std::string& app, const std::string& inst) {
  httplib::Request request;
  request.remote_addr = "127.0.0.1";
  request.params = {{"app", app}, {"inst", inst}};
  return request;
}

TEST(BridgeRun, BatchNobodyTookIsDroppedWhenItsCallerGivesUp) {
  Bridge bridge("/nonexistent");
  bridge.attach("word", "w1");
  // No add-in polls, so the batch is never taken. 1.2 seconds shows as 1 in the text, and the hint
  // says the batch will not run later.
  auto failure = host_error([&] { bridge.one("word", "w1", {{"op", "get"}, {"h", 0}, {"name", "A"}}, 1.2); });
  EXPECT_EQ(failure.strerror(), "WPS 在 1 秒内没有响应（可能弹出了对话框）");
  EXPECT_NE(failure.hint().find("不会再执行"), std::string::npos) << failure.hint();
  // Giving up also removes the untaken batch from the queue.
  EXPECT_EQ(bridge.queued("word"), 0u);
  // The add-in polling afterwards finds nothing to run.
  bridge.set_poll_hold(0.05);
  auto request = poll_request("word", "w1");
  httplib::Response response;
  bridge.handle_next(request, response);
  EXPECT_EQ(response.status, 204);
}

TEST(BridgeRun, BatchTakenBeforeItsCallerGaveUpSaysItCannotBeRecalled) {
  Bridge bridge("/nonexistent");
  bridge.attach("word", "w1");
  auto request = poll_request("word", "w1");
  httplib::Response response;
  // This poll is held until the batch is queued, then takes it and answers 200 with the batch as
  // its body.
  auto poll = std::async(std::launch::async, [&] { bridge.handle_next(request, response); });
  auto failure = host_error([&] { bridge.one("word", "w1", {{"op", "get"}, {"h", 0}, {"name", "A"}}, 0.5); });
  poll.get();
  ASSERT_EQ(response.status, 200);
  // 0.5 seconds shows as 0. The hint now says the batch cannot be recalled, because the add-in
  // already has it.
  EXPECT_EQ(failure.strerror(), "WPS 在 0 秒内没有响应（可能弹出了对话框）");
  EXPECT_NE(failure.hint().find("收回不了"), std::string::npos) << failure.hint();
  // Its late reply finds nobody waiting and is dropped.
  auto batch = json::parse(response.body);
  // A late reply carrying the taken batch's id must be accepted without effect, since no caller
  // waits for it.
  bridge.deliver({{"id", batch["id"]}, {"inst", "w1"}, {"results", json::array()}});
}

TEST(BridgeRun, BatchPutBackAfterItsCallerGaveUpIsDropped) {
  Bridge bridge("/nonexistent");
  auto rec = bridge.attach("word", "w1");
  std::optional<json> taken;
  // take_batch() holds the batch while one() times out, so the failure comes with a nonempty hint.
  auto taker = std::async(std::launch::async, [&] { taken = bridge.take_batch(*rec, "w1", 5.0); });
  EXPECT_FALSE(host_error([&] { bridge.one("word", "w1", {{"op", "get"}, {"h", 0}, {"name", "A"}}, 0.3); })
                   .hint()
                   .empty());
  taker.get();
  ASSERT_TRUE(taken);
  // A connection that could not send it hands it back: its caller is gone, so it is not queued.
  bridge.put_back(*rec, *taken);
  EXPECT_EQ(bridge.queued("word"), 0u);
}

TEST(BridgeReload, HeldPollOfTheOldInstanceAnswersAtOnceAndTakesNothing) {
  Bridge bridge("/nonexistent");
  // A 5 second hold would keep the old poll open far past the 2 second check below if attach() did
  // not release it.
  bridge.set_poll_hold(5.0);
  auto request = poll_request("powerpoint", "old");
  httplib::Response response;
  auto old_poll = std::async(std::launch::async, [&] { bridge.handle_next(request, response); });
  auto rec = bridge.attach("powerpoint", "old");
  while (rec->waiting.load() == 0) std::this_thread::yield();
  bridge.attach("powerpoint", "new");  // the reloaded page says hello
  ASSERT_EQ(old_poll.wait_for(std::chrono::seconds(2)), std::future_status::ready) << "the old poll is still held";
  EXPECT_EQ(response.status, 204);
  EXPECT_TRUE(response.body.empty());
  // The new instance then serves calls normally.
  FakeAddin fresh(bridge, "powerpoint", "new", [](const json&) { return FakeAddin::ok(7); });
  EXPECT_EQ(bridge.one("powerpoint", "new", {{"op", "get"}, {"h", 0}, {"name", "Count"}}, 2.0).as_int(), 7);
}

TEST(BridgeAttach, NewInstanceFailsQueuedBatchesAtOnceAndVoidsOldObjects) {
  Bridge bridge("/nonexistent");
  std::shared_ptr<Bridge::Instance> rec = bridge.attach("powerpoint", "old");
  HostValue old_app = HostValue::Object(new HostHandle{&bridge, "powerpoint", "old", 0});
  HostValue old_shape = HostValue::Object(new HostHandle{&bridge, "powerpoint", "old", 12});
  auto started = std::chrono::steady_clock::now();
  // Reading a property of the old application queues a batch that nobody takes.
  auto waiting = std::async(std::launch::async, [&] {
    return host_error_text([&] { old_app["ActivePresentation"]; });
  });
  while (bridge.queued("powerpoint") == 0) std::this_thread::yield();
  bridge.attach("powerpoint", "new");
  // Attaching a new instance fails the waiting batch at once with the reload message, well inside
  // the 5 second bound, and empties the queue.
  EXPECT_EQ(waiting.get(), "WPS 加载项已重新加载");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_EQ(bridge.queued("powerpoint"), 0u);

  // Any later call through an object of the old instance fails with the message that old objects
  // are void.
  EXPECT_EQ(host_error_text([&] { old_app["Name"]; }), "WPS 加载项已重新加载，旧对象作废");
  // Releasing an old object after the switch must not add it to the new instance's first batch,
  // whose rel array is expected to be empty.
  old_shape = HostValue();  // released after the instance changed: nothing to send
  FakeAddin addin(bridge, "powerpoint", "new", [](const json&) { return FakeAddin::ok(1); });
  bridge.application("powerpoint")["Count"];
  EXPECT_EQ(addin.batches().front()["rel"], json::array());
}

TEST(BridgeAttach, SameInstanceAttachesOnceAndCallbacksRunOnNamedThreads) {
  Bridge bridge("/nonexistent");
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> thread_names;
  // The callback records the name of the thread it runs on and wakes the waiter. The test expects
  // a named attach thread.
  bridge.on_attach("powerpoint", [&] {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    std::lock_guard lock(mutex);
    thread_names.push_back(name);
    changed.notify_all();
  });
  auto wait_for = [&](std::size_t n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(5), [&] { return thread_names.size() >= n; });
  };
  bridge.attach("powerpoint", "a");
  ASSERT_TRUE(wait_for(1));
  // Re-attaching the same instance fires nothing. Only instance b brings the count to 2, and the
  // exact-size check afterwards shows no extra call.
  bridge.attach("powerpoint", "a");
  bridge.attach("powerpoint", "b");
  ASSERT_TRUE(wait_for(2));
  std::lock_guard lock(mutex);
  EXPECT_EQ(thread_names.size(), 2u);
  // The OS keeps the first 15 bytes of a thread name.
  EXPECT_EQ(thread_names[0], std::string("wpsbridge-attach-powerpoint").substr(0, 15));
}

TEST(BridgeConnected, FollowsWaitingConnectionsAndTheGrace) {
  std::atomic<double> now{500.0};
  // The clock is injected, so the grace period is tested by moving now instead of sleeping.
  Bridge bridge("/nonexistent", [&] { return now.load(); });
  EXPECT_FALSE(bridge.connected("word"));
  bridge.set_poll_hold(0.2);
  httplib::Request request;
  request.remote_addr = "127.0.0.1";
  // App and instance are trimmed and the app name is matched without case, so this poll counts for
  // word with instance w9.
  request.params = {{"app", " Word "}, {"inst", " w9 "}};
  httplib::Response response;
  auto poll = std::async(std::launch::async, [&] { bridge.handle_next(request, response); });
  while (bridge.status().empty() || !bridge.connected("word")) std::this_thread::yield();
  now = now + 100.0;  // long after the last sign of life, but a poll is held
  EXPECT_TRUE(bridge.connected("word"));
  poll.get();
  // With a 0.2 second hold and no batch, the poll ends with 204, and status then reports the
  // trimmed instance.
  EXPECT_EQ(response.status, 204);
  EXPECT_EQ(bridge.status(), json::parse(R"({"word":{"connected":true,"inst":"w9"}})"));
  // Once the poll has ended, connected holds through 3.9 more clock seconds and lapses by 4.1, so
  // the grace lies between them.
  now = now + 3.9;
  EXPECT_TRUE(bridge.connected("word"));
  now = now + 0.2;
  EXPECT_FALSE(bridge.connected("word"));
}

TEST(BridgeApplication, NotConnectedNamesTheProgram) {
  struct Case {
    const char* app;
    const char* message;
    const char* hint;
    const char* code;
  };
  // Each program has its own message, hint and error code. An unattached bridge throws without
  // queueing anything, yet status still gains an entry for the app.
  for (auto c : {Case{"powerpoint", "没有连上WPS 演示", "在 WPS 里打开一个演示文稿；刚装好 Mathwick 的话，把 WPS 完全退出再打开一次", "no_pres"},
                 Case{"word", "没有连上WPS 文字", "在 WPS 里打开一个文档；刚装好 Mathwick 的话，把 WPS 完全退出再打开一次", "no_word"}}) {
    Bridge bridge("/nonexistent");
    try {
      bridge.application(c.app);
      FAIL() << c.app;
    } catch (const NotReady& e) {
      EXPECT_EQ(e.message(), c.message);
      EXPECT_EQ(e.hint(), c.hint);
      EXPECT_EQ(e.code(), c.code);
    }
    EXPECT_FALSE(bridge.queued(c.app));
    EXPECT_TRUE(bridge.status().contains(c.app));
  }
}

TEST(BridgeRoutes, RefuseEveryNonLoopbackCaller) {
  // A real folder is used so the file handler would have something to serve if the address check
  // let it through.
  Bridge bridge("wps_bridge/tests/addin_fixture");
  bridge.set_poll_hold(0.01);
  using Handler = void (Bridge::*)(const httplib::Request&, httplib::Response&);
  std::vector<Handler> handlers = {&Bridge::handle_addin_file, &Bridge::handle_hello, &Bridge::handle_next,
                                   &Bridge::handle_result, &Bridge::handle_status};
  // Private IPv4, IPv4-mapped IPv6, link-local IPv6 and an empty address are all refused, by every
  // handler.
  for (const char* peer : {"192.168.1.20", "10.0.0.2", "::ffff:192.168.1.20", "fe80::1", ""}) {
    for (auto handler : handlers) {
      httplib::Request request;
      request.remote_addr = peer;
      request.params = {{"app", "word"}, {"inst", "x"}, {"next", "1"}};
      httplib::Response response;
      try {
        (bridge.*handler)(request, response);
        ADD_FAILURE() << "served " << peer;
      } catch (const Forbidden& e) {
        EXPECT_EQ(e.status(), 403);
      }
    }
  }
  // Refused requests leave no trace in the status.
  EXPECT_TRUE(bridge.status().empty());
}

TEST(BridgeRoutes, LongPollNeedsAppAndInstance) {
  Bridge bridge("/nonexistent");
  // A missing app or instance, and values that are only spaces, are rejected with 400. ::1 shows
  // that IPv6 loopback is accepted.
  for (auto params : std::vector<httplib::Params>{{}, {{"app", "word"}}, {{"inst", "x"}}, {{"app", " "}, {"inst", "x"}},
                                                  {{"app", "word"}, {"inst", "  "}}}) {
    httplib::Request request;
    request.remote_addr = "::1";
    request.params = params;
    httplib::Response response;
    try {
      bridge.handle_next(request, response);
      ADD_FAILURE();
    } catch (const BadInput& e) {
      EXPECT_EQ(e.status(), 400);
    }
  }
}

TEST(BridgeRoutes, ResultWithoutNextAnswers204EvenForABrokenBody) {
  Bridge bridge("/nonexistent");
  // Without the next parameter the route answers 204 with an empty body whatever it was sent,
  // including non-JSON text and an id that no caller waits for.
  for (const char* body : {"not json", "", "[1,2]", R"({"id":99,"inst":"x","results":[]})"}) {
    httplib::Request request;
    request.remote_addr = "127.0.0.1";
    request.body = body;
    httplib::Response response;
    bridge.handle_result(request, response);
    EXPECT_EQ(response.status, 204) << body;
    EXPECT_TRUE(response.body.empty());
  }
}

TEST(BridgeRoutes, AddinFilesAreServedFromTheFolderOnly) {
  Bridge bridge("wps_bridge/tests/addin_fixture");
  struct Case {
    const char* path;
    int status;
  };
  // Paths that climb out of the folder, absolute paths, missing files and a bare .. get 404, while
  // sub/../index.html stays inside and is served. The wpp/ and wps/ prefixes map to the same
  // folder; et/ does not.
  for (auto c : {Case{"index.html", 200}, Case{"../bridge_channel_test.cpp", 404}, Case{"/etc/passwd", 404},
                 Case{"sub/../index.html", 200}, Case{"missing.js", 404}, Case{"..", 404},
                 // The programs' own addresses of the same files.
                 Case{"wpp/index.html", 200}, Case{"wps/index.html", 200}, Case{"wpp/../../bridge_channel_test.cpp", 404},
                 Case{"et/index.html", 404}}) {
    httplib::Request request;
    request.remote_addr = "127.0.0.1";
    std::string target = std::string("/wpsbridge/addin/") + c.path;
    std::regex pattern(R"(/wpsbridge/addin/(.+))");
    // The handler reads the path from the first capture, as the server's route pattern would
    // supply it.
    std::regex_match(target, request.matches, pattern);
    httplib::Response response;
    bridge.handle_addin_file(request, response);
    // A status still at -1 was never set, which the test counts as the default 200.
    EXPECT_EQ(response.status == -1 ? 200 : response.status, c.status) << c.path;
    if (c.status == 200) {
      // Every served file is marked no-store.
      EXPECT_EQ(response.body, "<html>fixture</html>\n");
      EXPECT_EQ(response.get_header_value("Cache-Control"), "no-store");
    }
  }
}

TEST(Origin, OnlyTheServicesOwnPageOrigin) {
  struct Case {
    const char* origin;
    bool accepted;
  };
  for (auto c : {Case{"http://127.0.0.1:4321", true}, Case{"http://localhost:4321", true},
                 Case{"http://127.0.0.1:4322", false}, Case{"https://127.0.0.1:4321", false},
                 Case{"http://evil.example", false}, Case{"null", false}, Case{"", false},
                 Case{"http://127.0.0.1:4321.evil.example", false}, Case{"http://LOCALHOST:4321x", false}}) {
    EXPECT_EQ(is_own_page_origin(c.origin, 4321), c.accepted) << c.origin;
  }
}

// The status line the WebSocket server answers to an upgrade request with this Origin.
std::string handshake_status(int port, const std::string& origin_header) {
  // A raw socket lets the test control the Origin header exactly, including leaving it out.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return "connect failed";
  // origin_header already ends with CRLF when present, and the final CRLF closes the header block.
  std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
                        origin_header + "\r\n";
  send(fd, request.data(), request.size(), 0);
  char buffer[512] = {};
  // One recv of up to 511 bytes is enough for the status line; a failed or empty read yields an
  // empty string.
  auto n = recv(fd, buffer, sizeof buffer - 1, 0);
  close(fd);
  std::string reply(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
  return reply.substr(0, reply.find("\r\n"));
}

TEST(WebSocketServer, HandshakeChecksTheOrigin) {
  Bridge bridge("/nonexistent");
  // 4321 is the page port the Origin check compares against; the server's own port is what
  // start_ws() returns.
  int port = bridge.start_ws(4321);
  ASSERT_GT(port, 0);
  EXPECT_EQ(bridge.ws_port(), port);
  struct Case {
    const char* header;
    const char* status;
  };
  // A missing Origin header is refused just like a foreign one.
  for (auto c : {Case{"Origin: http://127.0.0.1:4321\r\n", "HTTP/1.1 101 Switching Protocols"},
                 Case{"Origin: http://localhost:4321\r\n", "HTTP/1.1 101 Switching Protocols"},
                 Case{"Origin: http://evil.example\r\n", "HTTP/1.1 403 Forbidden"},
                 Case{"Origin: http://127.0.0.1:9999\r\n", "HTTP/1.1 403 Forbidden"},
                 Case{"", "HTTP/1.1 403 Forbidden"}}) {
    EXPECT_EQ(handshake_status(port, c.header), c.status) << c.header;
  }
  bridge.stop_ws();
}

}  // namespace
}  // namespace mwk::wps_bridge

namespace mwk::wps_bridge {
namespace {

// release_waiters() must end a held long poll with 204 at once rather than after its hold.
TEST(BridgeShutdown, HeldLongPollsAnswerAtOnce) {
  Bridge bridge("/nonexistent");
  httplib::Request request;
  request.remote_addr = "127.0.0.1";
  request.params = {{"app", "word"}, {"inst", "w1"}};
  httplib::Response response;
  auto started = std::chrono::steady_clock::now();
  auto poll = std::async(std::launch::async, [&] { bridge.handle_next(request, response); });
  while (!bridge.connected("word")) std::this_thread::yield();
  bridge.release_waiters();
  poll.get();
  EXPECT_EQ(response.status, 204);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

}  // namespace
}  // namespace mwk::wps_bridge
