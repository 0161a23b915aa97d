#include "foundation/http_client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include <nlohmann/json.hpp>

#include "recognize/tests/stand_in.h"

namespace mwk {
namespace {

using testing::StandIn;

HttpRequestOptions quick() {
  HttpRequestOptions o;
  o.timeouts.connect = std::chrono::seconds(2);
  o.timeouts.read = std::chrono::seconds(1);
  return o;
}

TEST(HttpClient, PostsJsonAndMultipartAsTheServerExpects) {
  StandIn s;
  s.server().Post("/json", [](const httplib::Request& req, httplib::Response& res) {
    auto body = nlohmann::json::parse(req.body);
    res.set_content(nlohmann::json{{"type", req.get_header_value("Content-Type")},
                                   {"auth", req.get_header_value("Authorization")},
                                   {"echo", body["x"]}}.dump(),
                    "application/json");
  });
  s.server().Post("/form", [](const httplib::Request& req, httplib::Response& res) {
    ASSERT_TRUE(req.has_file("image"));
    auto f = req.get_file_value("image");
    res.set_content(nlohmann::json{{"name", f.filename}, {"type", f.content_type}, {"size", f.content.size()},
                                   {"binary_ok", f.content == std::string("\0\x01\xff", 3)}}.dump(),
                    "application/json");
  });
  s.start();
  HttpClient client;
  auto o = quick();
  o.headers = {{"Authorization", "Bearer k"}};
  auto r = client.post_json(s.base() + "/json", {{"x", "数学"}}, o);
  ASSERT_EQ(r.status, 200);
  auto j = nlohmann::json::parse(r.body);
  EXPECT_EQ(j["type"], "application/json");
  EXPECT_EQ(j["auth"], "Bearer k");
  EXPECT_EQ(j["echo"], "数学");
  EXPECT_EQ(r.header("content-type"), "application/json");

  auto m = client.post_multipart(s.base() + "/form", {{"image", std::string("\0\x01\xff", 3), "formula.png", "image/png"}}, quick());
  auto mj = nlohmann::json::parse(m.body);
  EXPECT_EQ(mj["name"], "formula.png");
  EXPECT_EQ(mj["type"], "image/png");
  EXPECT_EQ(mj["binary_ok"], true);
}

TEST(HttpClient, StatusesAreRepliesNotFailuresUntilAsked) {
  StandIn s;
  s.server().Get("/teapot", [](const httplib::Request&, httplib::Response& res) {
    res.status = 418;
    res.set_content("short and stout", "text/plain");
  });
  s.server().Get("/moved", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/teapot"); });
  s.start();
  HttpClient client;
  auto r = client.get(s.base() + "/moved", quick());
  EXPECT_EQ(r.status, 418);
  EXPECT_EQ(r.body, "short and stout");
  try {
    r.raise_for_status("x");
    FAIL() << "no status error";
  } catch (const HttpStatusError& e) {
    EXPECT_EQ(e.status(), 418);
    EXPECT_EQ(friendly(e).code, "network");
  }
}

// Failure kinds: each row a way of failing and the reply code the teacher would get.
TEST(HttpClient, TransferFailuresCarryTheirKind) {
  StandIn slow;
  slow.server().Get("/slow", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    res.set_content("late", "text/plain");
  });
  slow.server().Get("/reset", [](const httplib::Request&, httplib::Response& res) {
    // Promises more bytes than it sends, then closes.
    res.set_content_provider(1000, "text/plain", [](size_t offset, size_t, httplib::DataSink& sink) {
      if (offset > 0) return false;
      sink.write("abc", 3);
      return true;
    });
  });
  slow.start();
  HttpClient client;
  struct Row {
    std::string url;
    HttpClientError::Kind kind;
    std::string code;
  };
  const Row rows[] = {
      {slow.base() + "/slow", HttpClientError::Kind::timeout, "net_timeout"},
      {"http://127.0.0.1:" + std::to_string(testing::closed_port()) + "/", HttpClientError::Kind::other, "network"},
      {slow.base() + "/reset", HttpClientError::Kind::other, "network"},
  };
  for (const auto& row : rows) {
    try {
      client.get(row.url, quick());
      ADD_FAILURE() << row.url << " did not fail";
    } catch (const HttpClientError& e) {
      EXPECT_EQ(e.kind(), row.kind) << row.url << ": " << e.what();
      EXPECT_EQ(friendly(e).code, row.code) << row.url;
    }
  }
}

TEST(HttpClient, DeadProxyIsAProxyFailureAndTheLoopbackClientIgnoresIt) {
  StandIn s;
  s.server().Get("/hi", [](const httplib::Request&, httplib::Response& res) { res.set_content("hi", "text/plain"); });
  s.start();
  std::string dead = "http://127.0.0.1:" + std::to_string(testing::closed_port());
  setenv("http_proxy", dead.c_str(), 1);
  unsetenv("no_proxy");
  unsetenv("NO_PROXY");
  try {
    HttpClient(HttpClient::Proxy::from_environment).get(s.base() + "/hi", quick());
    ADD_FAILURE() << "went around the proxy";
  } catch (const HttpClientError& e) {
    EXPECT_EQ(e.kind(), HttpClientError::Kind::proxy) << e.what();
    EXPECT_EQ(friendly(e).code, "proxy");
  }
  EXPECT_EQ(HttpClient(HttpClient::Proxy::ignore).get(s.base() + "/hi", quick()).body, "hi");
  unsetenv("http_proxy");
}

TEST(HttpClient, ProxyRulesFollowNoProxy) {
  auto env_of = [](std::map<std::string, std::string> vars) -> EnvLookup {
    return [vars](const std::string& k) -> std::optional<std::string> {
      auto it = vars.find(k);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  };
  struct Row {
    std::map<std::string, std::string> env;
    std::string url;
    bool applies;
  };
  const Row rows[] = {
      {{}, "https://api.example.com/x", false},
      {{{"https_proxy", "http://p:1"}}, "https://api.example.com/x", true},
      {{{"https_proxy", "http://p:1"}}, "http://api.example.com/x", false},
      {{{"HTTPS_PROXY", "http://p:1"}}, "https://api.example.com/x", true},
      {{{"http_proxy", "http://p:1"}, {"no_proxy", "example.com"}}, "http://api.example.com/", false},
      {{{"http_proxy", "http://p:1"}, {"no_proxy", ".example.com"}}, "http://api.example.com/", false},
      {{{"http_proxy", "http://p:1"}, {"no_proxy", "ample.com"}}, "http://api.example.com/", true},
      {{{"all_proxy", "http://p:1"}, {"NO_PROXY", "*"}}, "http://api.example.com/", false},
      {{{"all_proxy", "http://p:1"}, {"no_proxy", "localhost, 127.0.0.1"}}, "http://127.0.0.1:8/", false},
  };
  for (const auto& row : rows) EXPECT_EQ(proxy_applies(row.url, env_of(row.env)), row.applies) << row.url;
}

TEST(HttpClient, StreamsWithRangeAndCanAbort) {
  std::string content(300000, 'x');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
  StandIn s;
  s.server().Get("/file", [&](const httplib::Request& req, httplib::Response& res) {
    res.set_content(content, "application/octet-stream");  // httplib answers Range with 206
  });
  s.server().Get("/moved", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/file");
    res.set_content("see elsewhere", "text/plain");
  });
  s.start();
  HttpClient client;
  auto o = quick();
  o.range_from = 1000;
  std::string got;
  long seen_status = 0;
  auto r = client.get_stream(s.base() + "/file", o,
                             [&](const HttpResponse& head) { seen_status = head.status; return true; },
                             [&](std::string_view chunk) { got.append(chunk); return true; });
  EXPECT_FALSE(r.aborted);
  EXPECT_EQ(seen_status, 206);
  EXPECT_TRUE(got == content.substr(1000)) << got.size();

  // Through a redirect the callbacks see only the final reply.
  got.clear();
  client.get_stream(s.base() + "/moved", quick(),
                    [&](const HttpResponse& head) { seen_status = head.status; return true; },
                    [&](std::string_view chunk) { got.append(chunk); return true; });
  EXPECT_EQ(seen_status, 200);
  EXPECT_TRUE(got == content) << got.size();

  size_t taken = 0;
  auto aborted = client.get_stream(s.base() + "/file", quick(), [](const HttpResponse&) { return true; },
                                   [&](std::string_view chunk) { taken += chunk.size(); return false; });
  EXPECT_TRUE(aborted.aborted);
  EXPECT_LT(taken, content.size());
}

}  // namespace
}  // namespace mwk
