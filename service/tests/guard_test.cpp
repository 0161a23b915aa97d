#include "service/guard.h"

#include <map>

#include <gtest/gtest.h>

#include "foundation/config.h"
#include "foundation/errors.h"
#include "tests/support/temp_dir.h"

namespace mwk::service {
namespace {

using Headers = std::map<std::string, std::string>;

struct GuardFixture : ::testing::Test {
  testing::TempDir dir;
  Config config{dir / "config.json", [](const std::string&) -> std::optional<std::string> { return std::nullopt; }};
  Guard guard{config, [] { return 53735; }};
  std::string token = config.ensure_pair_token();

  // The refusal code, or "" when the request passes.
  std::string check(const std::string& method, const std::string& path, const std::string& peer,
                    Headers headers = {}, std::optional<std::string> query_token = std::nullopt) {
    GuardRequest request{method, path, peer,
                         [headers](const std::string& name) -> std::optional<std::string> {
                           auto it = headers.find(name);
                           if (it == headers.end()) return std::nullopt;
                           return it->second;
                         },
                         query_token};
    try {
      guard.check(request);
      return "";
    } catch (const UserFacingError& e) {
      return e.code() + "/" + std::to_string(e.status());
    }
  }
};

TEST_F(GuardFixture, AccessRulesByCallerAndRoute) {
  const std::string lan = "192.168.1.5";
  struct Case {
    const char* name;
    std::string method, path, peer;
    Headers headers;
    std::optional<std::string> query_token;
    std::string expected;
  } cases[] = {
      {"loopback reads paired route", "GET", "/api/info", "127.0.0.1", {}, {}, ""},
      {"ipv6 loopback", "GET", "/api/info", "::1", {}, {}, ""},
      {"mapped loopback", "GET", "/api/info", "::ffff:127.0.0.1", {}, {}, ""},
      {"other 127/8 address is not loopback", "GET", "/api/info", "127.0.0.2", {}, {}, "unauthorized/401"},
      {"network without token", "GET", "/api/info", lan, {}, {}, "unauthorized/401"},
      {"network with wrong token", "GET", "/api/info", lan, {{"X-MWK-Token", std::string(64, 'a')}}, {}, "unauthorized/401"},
      {"network with header token", "GET", "/api/info", lan, {{"X-MWK-Token", token}}, {}, ""},
      {"network with padded query token", "GET", "/api/info", lan, {}, "  " + token + " ", ""},
      {"network empty token", "GET", "/api/info", lan, {{"X-MWK-Token", ""}}, {}, "unauthorized/401"},
      {"window route from network is loopback-only, not unpaired", "POST", "/config", lan, {}, {}, "loopback_only/403"},
      {"pair page from network", "GET", "/pair", lan, {{"Origin", "http://evil.example"}}, {}, "loopback_only/403"},
      {"public tablet page", "GET", "/tablet", lan, {}, {}, ""},
      {"unknown path still needs the token", "GET", "/nope", lan, {}, {}, "unauthorized/401"},
      {"cross-site POST to window route", "POST", "/config", "127.0.0.1", {{"Origin", "http://evil.example"}}, {}, "cross_site/403"},
      {"same POST without browser headers", "POST", "/config", "127.0.0.1", {}, {}, ""},
      {"own origin", "POST", "/config", "127.0.0.1", {{"Origin", "http://127.0.0.1:53735"}}, {}, ""},
      {"localhost origin of this port", "POST", "/config", "127.0.0.1", {{"Origin", "http://LOCALHOST:53735"}}, {}, ""},
      {"origin of another port", "POST", "/config", "127.0.0.1", {{"Origin", "http://127.0.0.1:8080"}}, {}, "cross_site/403"},
      {"origin matching a local Host", "POST", "/config", "127.0.0.1",
       {{"Origin", "http://localhost:9999"}, {"Host", "localhost:9999"}}, {}, ""},
      {"sec-fetch-site wins over origin", "POST", "/api/pair_token/regenerate", "127.0.0.1",
       {{"Sec-Fetch-Site", "cross-site"}, {"Origin", "http://127.0.0.1:53735"}}, {}, "cross_site/403"},
      {"sec-fetch-site same-origin", "POST", "/config", "127.0.0.1", {{"Sec-Fetch-Site", " Same-Origin "}}, {}, ""},
      {"safe method skips cross-site", "GET", "/pair", "127.0.0.1", {{"Sec-Fetch-Site", "cross-site"}}, {}, ""},
      {"cross-site rule only for window routes", "POST", "/insert", "127.0.0.1", {{"Origin", "http://evil.example"}}, {}, ""},
      {"rebound domain name from loopback", "GET", "/api/doc/model", "127.0.0.1", {{"Host", "evil.example:53735"}}, {}, "bad_host/403"},
      {"ip literal host", "GET", "/api/info", "127.0.0.1", {{"Host", "192.168.1.20:53735"}}, {}, ""},
      {"ipv6 host", "GET", "/api/info", "::1", {{"Host", "[::1]:53735"}}, {}, ""},
      {"localhost host without port", "GET", "/api/info", "127.0.0.1", {{"Host", "localhost"}}, {}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check(c.method, c.path, c.peer, c.headers, c.query_token), c.expected) << c.name;
  }
}

TEST_F(GuardFixture, MirrorSwitchGatesOnlyNetworkCallersOfGatedRoutes) {
  config.save({{"mirror_enabled", false}});
  Headers with_token = {{"X-MWK-Token", token}};
  EXPECT_EQ(check("GET", "/api/doc/model", "10.0.0.7", with_token), "mirror_off/403");
  EXPECT_EQ(check("POST", "/tablet_insert", "10.0.0.7", with_token), "mirror_off/403");
  EXPECT_EQ(check("POST", "/api/photo/detect", "10.0.0.7", with_token), "");
  EXPECT_EQ(check("GET", "/api/doc/model", "127.0.0.1"), "");
  EXPECT_EQ(check("GET", "/api/doc/model", "10.0.0.7"), "unauthorized/401");  // token first
  config.save({{"mirror_enabled", true}});
  EXPECT_EQ(check("GET", "/api/doc/model", "10.0.0.7", with_token), "");
}

TEST_F(GuardFixture, RecordsLanActivityOnlyAfterTheTokenCheck) {
  EXPECT_FALSE(guard.last_lan_activity());
  check("GET", "/api/info", "10.0.0.7");
  EXPECT_FALSE(guard.last_lan_activity());
  check("GET", "/api/info", "127.0.0.1");
  EXPECT_FALSE(guard.last_lan_activity());
  check("GET", "/api/info", "10.0.0.7", {{"X-MWK-Token", token}});
  EXPECT_TRUE(guard.last_lan_activity());
}

TEST(TokenCompare, EqualOnlyForIdenticalBytes) {
  EXPECT_TRUE(tokens_equal("abc", "abc"));
  EXPECT_FALSE(tokens_equal("abc", "abd"));
  EXPECT_FALSE(tokens_equal("abc", "abcd"));
  EXPECT_FALSE(tokens_equal("", "a"));
}

}  // namespace
}  // namespace mwk::service
