#include "service/pairing_routes.h"

#include <gtest/gtest.h>

#include <fstream>

#include "foundation/errors.h"
#include "service/lifecycle.h"
#include "tests/support/zbar.h"

namespace mwk::service {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

const std::string RELAY_KEY = "pc_KEY-0123456789abcdef";

struct PairingRoutesFixture : ::testing::Test {
  testing::TempDir dir;
  Folders folders{{Platform::linux_desktop, RunMode::packaged, dir / "home", dir / "prog",
                   [](const std::string&) -> std::optional<std::string> { return std::nullopt; }},
                  fs::current_path(), dir / "tmp"};
  Config config{dir / "config.json", [](const std::string&) -> std::optional<std::string> { return std::nullopt; }};
  History history{dir / "history.json"};
  ServiceContext context{folders, config, history};
  Guard guard{config, [this] { return context.port.load(); }};
  std::unique_ptr<HttpService> http;
  std::string lan = "192.168.1.5";
  links::UsbStatus usb{true, "SM T870", ""};
  links::RelayStatusBoard relay;

  void SetUp() override {
    config.ensure_pair_token();
    context.lan_address = [this] { return lan; };
    http = std::make_unique<HttpService>(guard, dir / "static");
    PairingLinks pairing;
    pairing.usb_status = [this] { return usb; };
    pairing.relay_status = [this] { return relay.snapshot(); };
    register_pairing_routes(*http, context, pairing);
    int port = system_chosen_port();
    ASSERT_FALSE(http->bind(port));
    context.port = port;
    http->start();
  }
  void TearDown() override { http->stop(); }

  httplib::Result get(const std::string& path) {
    httplib::Client client("127.0.0.1", context.port);
    return client.Get(path);
  }
  std::string qr_text(const std::string& kind) {
    auto reply = get("/pair_qr.png?kind=" + kind);
    EXPECT_EQ(reply->status, 200) << reply->body;
    EXPECT_EQ(reply->get_header_value("Content-Type"), "image/png");
    EXPECT_EQ(reply->get_header_value("Cache-Control"), "no-store");
    return testing::decode_qr_png(reply->body);
  }
  // What the guard says to a tablet on the network presenting `token`.
  std::string network_verdict(const std::string& token) {
    GuardRequest request{"GET", "/api/info", "192.168.1.77",
                         [token](const std::string& name) -> std::optional<std::string> {
                           if (name == "X-MWK-Token") return token;
                           return std::nullopt;
                         },
                         std::nullopt};
    try {
      guard.check(request);
      return "ok";
    } catch (const UserFacingError& e) {
      return e.code();
    }
  }
};

TEST_F(PairingRoutesFixture, EachQrDecodesToItsRoadsPayload) {
  std::string base = "http://192.168.1.5:" + std::to_string(context.port.load());
  EXPECT_EQ(qr_text("wifi"), "mwk://pair?base=" + base + "&token=" + config.pair_token() + "&v=2");
  EXPECT_EQ(testing::decode_qr_png(get("/pair_qr.png")->body), qr_text("wifi"));  // the default kind
  EXPECT_EQ(qr_text("usb"), "mwk://pair?base=http://127.0.0.1:52700&v=2");
  EXPECT_EQ(qr_text("relay"), "mathwick://relay-not-configured");
  config.save({{"relay_url", "https://relay.example/mathwick/r/Room2024abc#pc=" + RELAY_KEY}});
  EXPECT_EQ(qr_text("relay"), "https://relay.example/mathwick/r/Room2024abc");
}

TEST_F(PairingRoutesFixture, RefusesUnknownKindsAndWifiWithoutLan) {
  auto bad = get("/pair_qr.png?kind=bluetooth");
  EXPECT_EQ(bad->status, 400);
  EXPECT_EQ(json::parse(bad->body)["error"], "不认识的二维码类型");
  EXPECT_EQ(json::parse(bad->body)["code"], "bad_input");

  lan = "";
  auto wifi = get("/pair_qr.png?kind=wifi");
  EXPECT_EQ(wifi->status, 409);
  auto body = json::parse(wifi->body);
  EXPECT_EQ(body["code"], "no_lan");
  EXPECT_EQ(body["error"], "没找到局域网地址，生成不了 WiFi 配对码");
  EXPECT_EQ(body["hint"], NO_LAN_HINT);
  EXPECT_EQ(qr_text("usb"), "mwk://pair?base=http://127.0.0.1:52700&v=2");

  // A failing address choice counts as none.
  context.lan_address = []() -> std::string { throw std::runtime_error("netlink"); };
  EXPECT_EQ(get("/pair_qr.png")->status, 409);
}

TEST_F(PairingRoutesFixture, RenewedTokenLocksOutTheOldOneAndGoesIntoTheQr) {
  auto old_token = config.pair_token();
  EXPECT_EQ(network_verdict(old_token), "ok");
  httplib::Client client("127.0.0.1", context.port);
  auto reply = client.Post("/api/pair_token/regenerate", "", "application/json");
  ASSERT_EQ(reply->status, 200);
  EXPECT_EQ(json::parse(reply->body), json({{"ok", true}}));
  auto new_token = config.pair_token();
  EXPECT_NE(new_token, old_token);
  EXPECT_EQ(new_token.size(), 64u);
  EXPECT_EQ(network_verdict(old_token), "unauthorized");
  EXPECT_EQ(network_verdict(new_token), "ok");
  EXPECT_NE(qr_text("wifi").find("&token=" + new_token + "&"), std::string::npos);
}

TEST_F(PairingRoutesFixture, PairPageCarriesTheRoadsAndTheRelayState) {
  auto page = get("/pair");
  ASSERT_EQ(page->status, 200);
  std::string base = "http://192.168.1.5:" + std::to_string(context.port.load());
  EXPECT_NE(page->body.find(base + "/tablet?token=" + config.pair_token()), std::string::npos);
  EXPECT_NE(page->body.find("http://127.0.0.1:52700/tablet"), std::string::npos);
  EXPECT_NE(page->body.find("mathwick://relay-not-configured"), std::string::npos);
  EXPECT_NE(page->body.find("data-relay-enabled=\"false\""), std::string::npos);

  config.save({{"relay_url", "https://relay.example/r/Room2024abc?pc_key=" + RELAY_KEY}});
  lan = "";
  page = get("/pair");
  EXPECT_EQ(page->body.find(RELAY_KEY), std::string::npos);
  EXPECT_NE(page->body.find("https://relay.example/r/Room2024abc"), std::string::npos);
  EXPECT_NE(page->body.find("data-relay-enabled=\"true\""), std::string::npos);
  EXPECT_NE(page->body.find(NO_LAN_HINT), std::string::npos);
}

TEST_F(PairingRoutesFixture, LinkStatusRoutesReportTheLinks) {
  EXPECT_EQ(json::parse(get("/api/usb_status")->body),
            json({{"ok", true}, {"connected", true}, {"model", "SM T870"}, {"hint", ""}}));
  auto status = json::parse(get("/api/relay_status")->body);
  EXPECT_EQ(status["ok"], true);
  EXPECT_EQ(status["state"], "off");
  EXPECT_EQ(status["detail"], "未配置中继地址");
  EXPECT_EQ(status["room_masked"], "");
  EXPECT_GT(status["since"].get<double>(), 1.7e9);

  double since = status["since"];
  relay.publish("off", "中继已停止", "");
  EXPECT_EQ(json::parse(get("/api/relay_status")->body)["since"], since);  // the detail alone changed
  relay.publish("online", "已连接中继服务器", "Room****");
  status = json::parse(get("/api/relay_status")->body);
  EXPECT_EQ(status["state"], "online");
  EXPECT_EQ(status["room_masked"], "Room****");
  EXPECT_GE(status["since"].get<double>(), since);
}

}  // namespace
}  // namespace mwk::service
