// The relay's HTTP side over loopback: the computer's and the tablet's routes, the tablet page,
// and the refusals (oversized bodies, full queues and rooms, floods) that leave the other rooms
// served.
#include "relay/relay_server.h"

#include <gtest/gtest.h>

#include <thread>

#include "relay/memory_store.h"

namespace mwk::relay {
namespace {

using json = nlohmann::json;
// 17 characters, inside valid_pc_key's 16 to 128.
const std::string KEY = "pc_key_0123456789";

// Members initialize in declaration order: the store, then the server that uses it, then the port
// from bind.
struct RunningRelay {
  MemoryRoomStore store;
  RelayServer server;
  int port;
  std::thread thread;

  RunningRelay(RelayServerOptions options)
      : store(options.limits), server(store, options), port(server.bind("127.0.0.1", 0)) {
    // Serves on its own thread, then polls /healthz up to 200 times 10 ms until the server
    // answers.
    thread = std::thread([this] { server.run(); });
    for (int i = 0; i < 200; ++i) {
      httplib::Client probe("127.0.0.1", port);
      if (probe.Get("/healthz")) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // stop makes run return so the thread can be joined.
  ~RunningRelay() {
    server.stop();
    thread.join();
  }
};

RelayServerOptions options_with(RelayLimits limits) {
  RelayServerOptions options;
  options.limits = limits;
  options.web_dir = ".";  // the source root: templates/ and static/
  options.trust_forwarded = true;
  return options;
}

struct Caller {
  httplib::Client client;
  httplib::Headers headers;
  Caller(int port, const std::string& address) : client("127.0.0.1", port) {
    client.set_read_timeout(40);
    // The first entry is never used by client_address, so only the address given here counts.
    headers = {{"X-Forwarded-For", "203.0.113.9, " + address}};
  }
  std::pair<int, json> get(const std::string& path, const std::string& key = "") {
    auto h = headers;
    if (!key.empty()) h.emplace("X-MWK-PC-Key", key);
    auto reply = client.Get(path, h);
    // Status 0 with a null body means no reply; bodies are parsed without exceptions.
    if (!reply) return {0, json()};
    return {reply->status, json::parse(reply->body, nullptr, false)};
  }
  std::pair<int, json> post(const std::string& path, const std::string& body, const std::string& key = "") {
    auto h = headers;
    if (!key.empty()) h.emplace("X-MWK-PC-Key", key);
    auto reply = client.Post(path, h, body, "application/json");
    if (!reply) return {0, json()};
    return {reply->status, json::parse(reply->body, nullptr, false)};
  }
};

TEST(RelayServer, CarriesATaskFromTabletToComputerAndTheResultBack) {
  RelayLimits limits;
  limits.poll_wait_seconds = 2;
  RunningRelay relay(options_with(limits));
  Caller pc(relay.port, "198.51.100.1"), tablet(relay.port, "198.51.100.2"), intruder(relay.port, "198.51.100.3");

  // Before any computer polls, the room does not exist, so the tablet gets no_room.
  EXPECT_EQ(tablet.post("/api/tablet/task?room=classroom1", R"({"type":"info"})").second["code"], "no_room");
  // The first poll binds the room to KEY and is answered at once, without a task.
  EXPECT_EQ(pc.get("/api/pc/poll?room=classroom1", KEY), std::pair(200, json({{"ok", true}})));

  auto [status, added] = tablet.post("/api/tablet/task?room=classroom1", R"({"type":"text_action","latex":"x","id":"mine"})");
  ASSERT_EQ(status, 200);
  std::string id = added["id"];
  EXPECT_NE(id, "mine");
  EXPECT_EQ(added["pc_online"], true);

  // Another computer that knows the room: refused, and the task stays for the right one.
  auto refused = intruder.get("/api/pc/poll?room=classroom1", "another_key_0123456");
  EXPECT_EQ(refused.first, 403);
  EXPECT_EQ(refused.second["code"], "wrong_key");
  // "short" fails valid_pc_key and is refused before the store is touched.
  EXPECT_EQ(intruder.get("/api/pc/poll?room=classroom1", "short").first, 403);

  auto [poll_status, poll] = pc.get("/api/pc/poll?room=classroom1", KEY);
  ASSERT_EQ(poll_status, 200);
  // The tablet's "id":"mine" was dropped and the relay's id put in its place.
  EXPECT_EQ(poll["task"], json({{"type", "text_action"}, {"latex", "x"}, {"id", id}}));

  json result = {{"room", "classroom1"}, {"id", id}, {"result", {{"ok", true}, {"status_code", 200}}}, {"pc_key", KEY}};
  EXPECT_EQ(intruder.post("/api/pc/result", json(result).dump(), "another_key_0123456").first, 403);
  EXPECT_EQ(pc.post("/api/pc/result", result.dump(), KEY).first, 200);
  auto collected = tablet.get("/api/tablet/result?room=classroom1&id=" + id + "&wait=1").second;
  EXPECT_EQ(collected, json({{"ok", true}, {"done", true}, {"result", {{"ok", true}, {"status_code", 200}}}}));
  // The result was handed out once, so a second collection is 404.
  EXPECT_EQ(tablet.get("/api/tablet/result?room=classroom1&id=" + id).first, 404);
}

TEST(RelayServer, RefusesBadInputInTheReplyShape) {
  RelayLimits limits;
  // Bodies over 1024 bytes are refused, so the 2000-character pad case gets 413.
  limits.max_body_bytes = 1024;
  limits.poll_wait_seconds = 0;
  RunningRelay relay(options_with(limits));
  Caller pc(relay.port, "198.51.100.1"), tablet(relay.port, "198.51.100.2");
  pc.get("/api/pc/poll?room=classroom2", KEY);
  struct Case {
    std::string path, body;
    int status;
    std::string code;
  };
  const Case cases[] = {
      {"/api/tablet/task?room=classroom2", "{\"type\":\"info\",\"pad\":\"" + std::string(2000, 'x') + "\"}", 413, "too_large"},
      {"/api/tablet/task?room=classroom2", "not json", 400, "bad_input"},
      {"/api/tablet/task?room=classroom2", R"({"type":"shell"})", 400, "bad_task"},
      {"/api/tablet/task?room=short", R"({"type":"info"})", 400, "bad_room"},
      {"/api/tablet/task?room=../../etc", R"({"type":"info"})", 400, "bad_room"},
      {"/api/pc/result", R"({"room":"classroom2","id":"nope","result":{}})", 404, "no_task"},
      {"/api/pc/result", R"({"room":"classroom2","id":"nope","result":[]})", 400, "bad_input"},
  };
  for (const auto& c : cases) {
    // Cases under /api/pc/ go through the computer with its key, the rest through the tablet.
    auto [status, body] = c.path.rfind("/api/pc/", 0) == 0 ? pc.post(c.path, c.body, KEY) : tablet.post(c.path, c.body);
    EXPECT_EQ(status, c.status) << c.path << " " << c.body.substr(0, 40);
    EXPECT_EQ(body["code"], c.code) << c.path;
    EXPECT_EQ(body["ok"], false);
    EXPECT_TRUE(body["error"].is_string());
  }
  // "soon" is not a number, so wait cannot be parsed.
  EXPECT_EQ(tablet.get("/api/tablet/result?room=classroom2&id=x&wait=soon").second["code"], "bad_input");
  // Still serving the room afterwards.
  EXPECT_EQ(tablet.post("/api/tablet/task?room=classroom2", R"({"type":"info"})").first, 200);
}

// Burst 10 at 5 per second means about 10 of the 40 quick requests pass, so at least 25 are
// refused, while callers at other addresses keep their own buckets.
TEST(RelayServer, FloodsAndFullRoomsAre429AndTheOthersAreStillServed) {
  RelayLimits limits;
  limits.requests_per_second = 5;
  limits.request_burst = 10;
  limits.max_rooms = 2;
  limits.max_tasks_per_room = 3;
  limits.poll_wait_seconds = 0;
  RunningRelay relay(options_with(limits));
  Caller flood(relay.port, "198.51.100.66"), pc(relay.port, "198.51.100.1"), tablet(relay.port, "198.51.100.2");

  int refused = 0;
  for (int i = 0; i < 40; ++i) {
    auto [status, body] = flood.get("/api/tablet/room?room=classroom3");
    if (status == 429) {
      ++refused;
      EXPECT_EQ(body["code"], "rate_limited");
    }
  }
  EXPECT_GE(refused, 25);
  EXPECT_EQ(pc.get("/api/pc/poll?room=classroom3", KEY).first, 200);

  // classroom3 and classroom4 fill max_rooms of 2, so a third room is refused.
  EXPECT_EQ(pc.get("/api/pc/poll?room=classroom4", KEY).first, 200);
  auto full = pc.get("/api/pc/poll?room=classroom5", KEY);
  EXPECT_EQ(full.first, 429);
  EXPECT_EQ(full.second["code"], "too_many_rooms");

  // Three tasks fill the queue of classroom3; the fourth is room_full, while classroom4 still
  // accepts.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(tablet.post("/api/tablet/task?room=classroom3", R"({"type":"info"})").first, 200);
  auto queue_full = tablet.post("/api/tablet/task?room=classroom3", R"({"type":"info"})");
  EXPECT_EQ(queue_full.first, 429);
  EXPECT_EQ(queue_full.second["code"], "room_full");
  EXPECT_EQ(tablet.post("/api/tablet/task?room=classroom4", R"({"type":"info"})").first, 200);
}

// Needs templates/tablet.html and static/tablet/api.js under the working directory, which
// options_with uses as web_dir.
TEST(RelayServer, ServesTheTabletAppUnderTheRoomWithRelativeLinks) {
  RunningRelay relay(options_with({}));
  httplib::Client client("127.0.0.1", relay.port);
  auto page = client.Get("/r/classroom6");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("tablet-app"), std::string::npos);
  EXPECT_NE(page->body.find("\"../static/tablet.js\""), std::string::npos);
  EXPECT_EQ(page->body.find("\"/static/"), std::string::npos);
  EXPECT_EQ(page->get_header_value("Referrer-Policy"), "no-referrer");
  auto slash = client.Get("/r/classroom6/");
  ASSERT_TRUE(slash);
  EXPECT_EQ(slash->status, 301);
  EXPECT_EQ(slash->get_header_value("Location"), "../classroom6");
  auto script = client.Get("/static/tablet/api.js");
  ASSERT_TRUE(script);
  EXPECT_EQ(script->status, 200);
  // "short" is below the 8-character minimum in the route pattern.
  EXPECT_EQ(client.Get("/r/short")->status, 404);
}

}  // namespace
}  // namespace mwk::relay
