#include "service/doc_routes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "foundation/errors.h"
#include "service/lifecycle.h"
#include "service/tests/service_state_fixture.h"
#include "tests/support/temp_dir.h"

namespace mwk::service {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

TEST(DocHeaders, ViewAndCaretHeaders) {
  EXPECT_EQ(view_header(ojson{{"seq", 6}, {"para", 3}, {"index", 2}, {"skip", 1}, {"frac", 0.33333}, {"src", "tablet"}, {"state", "ok"}}),
            "6,3,2,1,0.333,tablet,ok");
  EXPECT_EQ(view_header(ojson{{"seq", 2}}), "2,-1,0,0,0.000,pc,off");
  EXPECT_EQ(view_header(nullptr), "0,-1,0,0,0.000,pc,off");
  EXPECT_EQ(caret_header(ojson{{"para", 4}, {"index", 0}, {"skip", 2}}), "4,0,2");
  EXPECT_EQ(caret_header(nullptr), "");
  EXPECT_EQ(caret_header(ojson{{"para", 4}}), "");
}

struct DocRoutesFixture : ServiceStateFixture {
  FormulaOperations formula_ops;
  EngineMemo memo;
  FormulaRoutes formulas{context, formula_ops, memo};
  DocOperations ops;
  std::unique_ptr<HttpService> http;

  std::atomic<bool> busy{false};
  std::atomic<int> builds{0};
  std::atomic<int> view_seq{6};
  std::atomic<bool> cached{false};
  std::vector<json> scrolls;

  DocModelAnswer answer(const std::string& revision, bool want_view) {
    DocModelAnswer a;
    a.revision = revision;
    a.caret = ojson{{"para", 2}, {"index", 5}, {"skip", 0}};
    a.view = want_view ? ojson{{"seq", view_seq.load()}, {"para", 1}, {"index", 0}, {"skip", 0}, {"frac", 0.25}, {"src", "pc"}, {"state", "ok"}}
                       : ojson(nullptr);
    a.body = [revision](bool stale) {
      json body{{"ok", true}, {"revision", revision}};
      if (stale) body["stale"] = true;
      return body.dump();
    };
    return a;
  }

  void SetUp() override {
    ops.try_model = [this](bool, bool want_view) -> std::optional<DocModelAnswer> {
      if (busy) return std::nullopt;
      ++builds;
      return answer("r1", want_view);
    };
    ops.cached_model = [this]() -> std::optional<DocModelAnswer> {
      if (!cached) return std::nullopt;
      return answer("r1", false);
    };
    ops.try_scroll = [this](const DocPosition& at, double frac, std::int64_t seq,
                            const std::optional<std::string>& revision) -> std::optional<json> {
      scrolls.push_back({at.para, at.index, at.skip, frac, seq, revision.value_or("-")});
      return json{{"applied", true}, {"how", "servo"}};
    };
    ops.insert = [](const std::string&, const std::optional<DocPosition>&, const std::optional<std::string>&) -> json {
      throw std::logic_error("not reached");
    };
    http = std::make_unique<HttpService>(guard, dir / "static");
    register_doc_routes(*http, ops, formulas, formula_ops);
    int port = system_chosen_port();
    ASSERT_FALSE(http->bind(port));
    context.port = port;
    http->start();
  }
  void TearDown() override { http->stop(); }

  httplib::Result get(const std::string& path) {
    httplib::Client client("127.0.0.1", context.port);
    client.set_read_timeout(10, 0);
    return client.Get(path);
  }
  httplib::Result post(const std::string& path, const std::string& body) {
    httplib::Client client("127.0.0.1", context.port);
    return client.Post(path, body, "application/json");
  }
};

TEST_F(DocRoutesFixture, AMovedViewAnswers304AtOnceWithTheNewView) {
  auto started = std::chrono::steady_clock::now();
  auto reply = get("/api/doc/model?revision=r1&vseq=5&wait=2000");
  EXPECT_EQ(reply->status, 304);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500));
  EXPECT_EQ(reply->get_header_value("X-View"), "6,1,0,0,0.250,pc,ok");
  EXPECT_EQ(reply->get_header_value("X-Caret"), "2,5,0");
  EXPECT_EQ(builds.load(), 1);
}

TEST_F(DocRoutesFixture, WaitIsClampedAndNotANumberDoesNotWait) {
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(get("/api/doc/model?revision=r1&wait=abc")->status, 304);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));
  started = std::chrono::steady_clock::now();
  auto reply = get("/api/doc/model?revision=r1&wait=99999");
  const auto spent = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(reply->status, 304);
  EXPECT_GE(spent, std::chrono::milliseconds(1900));
  EXPECT_LT(spent, std::chrono::milliseconds(3000));
  EXPECT_FALSE(reply->has_header("X-View")) << "the view only when asked";
}

TEST_F(DocRoutesFixture, ABusyWorkerGivesTheCachedModelMarkedStaleOrBusy) {
  busy = true;
  auto refused = get("/api/doc/model?revision=r1&vseq=1");
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(json::parse(refused->body)["code"], "busy");
  cached = true;
  auto reply = get("/api/doc/model?revision=r1&vseq=1");
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(json::parse(reply->body)["stale"], true);
  EXPECT_EQ(reply->get_header_value("X-View"), "0,-1,0,0,0.000,pc,off");
  EXPECT_EQ(builds.load(), 0);
}

TEST_F(DocRoutesFixture, ScrollNeverFailsAndConvertsItsNumbers) {
  auto bad = post("/api/doc/scroll", R"({"para": "x", "seq": 1})");
  EXPECT_EQ(bad->status, 200);
  EXPECT_EQ(json::parse(bad->body), (json{{"ok", true}, {"applied", false}, {"reason", "bad_input"}}));
  EXPECT_EQ(post("/api/doc/scroll", "not json")->status, 200);
  auto good = post("/api/doc/scroll", R"({"para": "4", "index": null, "skip": "", "frac": 0.5, "seq": 3, "revision": "r1"})");
  EXPECT_EQ(json::parse(good->body)["applied"], true);
  ASSERT_EQ(scrolls.size(), 2u) << "an unreadable body is an empty one: the defaults";
  EXPECT_EQ(scrolls[0], (json{-1, 0, 0, 0.0, 0, "-"}));
  EXPECT_EQ(scrolls[1], (json{4, 0, 0, 0.5, 3, "r1"}));
  busy = true;
  ops.try_scroll = [](const DocPosition&, double, std::int64_t, const std::optional<std::string>&) -> std::optional<json> {
    return std::nullopt;
  };
  EXPECT_EQ(json::parse(post("/api/doc/scroll", R"({"para": 1, "seq": 4})")->body)["reason"], "busy");
}

TEST_F(DocRoutesFixture, InsertWithoutLatexOrImageIsRefusedBeforeAnyOfficeWork) {
  auto reply = post("/api/mirror/insert", R"({"latex": "   "})");
  EXPECT_EQ(reply->status, 400);
  EXPECT_EQ(json::parse(reply->body)["code"], "empty_latex");
}

}  // namespace
}  // namespace mwk::service
