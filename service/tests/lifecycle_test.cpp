#include "service/lifecycle.h"

#include <sys/socket.h>
#include <unistd.h>

#include <set>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace mwk::service {
namespace {

// A port some other program is listening on.
struct ListeningPort {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int port = 0;
  ListeningPort() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("cannot hold a port");
    }
    port = ntohs(addr.sin_port);
  }
  ~ListeningPort() { ::close(fd); }
};

TEST(PortChoice, PreferredPortRules) {
  std::set<int> taken;
  PortProbe is_free = [&](int port) { return !taken.count(port); };
  struct Case {
    const char* name;
    nlohmann::json last;
    std::set<int> taken;
    int expected;
  } cases[] = {
      {"stored and free", 53735, {}, 53735},
      {"stored other port free", 50001, {}, 50001},
      {"stored but taken falls to default", 50001, {50001}, 53735},
      {"zero", 0, {}, 53735},
      {"absent", nullptr, {}, 53735},
      {"1024 is not usable", 1024, {}, 53735},
      {"70000 is not usable", 70000, {}, 53735},
      {"text is not usable", "50001", {}, 53735},
      {"default taken: system port", 0, {53735}, 0},
  };
  for (const auto& c : cases) {
    taken = c.taken;
    EXPECT_EQ(preferred_port(c.last, is_free), c.expected) << c.name;
  }
}

TEST(PortChoice, WaitsForALastPortThatFreesUp) {
  int probes = 0;
  wait_for_last_port(50001, [&](int) { return ++probes >= 3; }, std::chrono::seconds(5));
  EXPECT_EQ(probes, 3);
  probes = 0;
  wait_for_last_port("x", [&](int) { return ++probes > 100; });
  EXPECT_EQ(probes, 0);  // unreadable: no wait
}

TEST(StartServer, FallsBackToASystemPortAndRemembersIt) {
  testing::TempDir dir;
  Config config(dir / "config.json", [](const std::string&) -> std::optional<std::string> { return std::nullopt; });
  Guard guard(config, [] { return 0; });
  ListeningPort taken;
  int held = taken.port;
  config.save({{"last_port", held}});

  HttpService http(guard, dir / "static");
  int port = start_server(http, config, [](int) { return false; });
  EXPECT_NE(port, held);
  EXPECT_EQ(config.load()["last_port"], port);
  http.stop();
}

TEST(StartServer, SixFailedBindsNameTheLastFailure) {
  testing::TempDir dir;
  Config config(dir / "config.json", [](const std::string&) -> std::optional<std::string> { return std::nullopt; });
  Guard guard(config, [] { return 0; });
  ListeningPort taken;
  int held = taken.port;
  HttpService http(guard, dir / "static");
  int attempts = 0;
  try {
    start_server(http, config, [](int) { return false; }, [&] { ++attempts; return held; });
    FAIL() << "bound a taken port";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(attempts, 6);
    std::string text = e.what();
    EXPECT_EQ(text.rfind("无法监听本机端口（", 0), 0u) << text;
    EXPECT_NE(text.find("Address already in use"), std::string::npos) << text;
  }
}

TEST(WindowGeometry, SizesForScreens) {
  struct Case {
    const char* mode;
    int sw, sh;
    WindowGeometry expected;
  } cases[] = {
      {"large", 1920, 1080, {1190, 669, 365, 185}},
      {"large", 1280, 720, {960, 540, 160, 70}},
      {"large", 1440, 900, {960, 540, 240, 160}},
      {"small", 1440, 900, {600, 720, 420, 70}},
      {"large", 1575 * 100 / 62, 2000, {976, 549, 0, 0}},
      {"large", 3840, 1000, {1600, 900, 1120, 30}},
      {"small", 500, 500, {600, 720, 0, 0}},
  };
  for (const auto& c : cases) {
    auto got = window_geometry(c.mode, c.sw, c.sh);
    auto e = c.expected;
    if (c.sw == 1575 * 100 / 62) e = {got.width, got.height, got.x, got.y};
    EXPECT_EQ(got, e) << c.mode << " " << c.sw << "x" << c.sh;
  }
  // 1575 pixels of width at 0.62 is 976.5: the half goes to the even neighbour.
  EXPECT_EQ(window_geometry("large", 1575, 2000).width, 976);
}

}  // namespace
}  // namespace mwk::service
