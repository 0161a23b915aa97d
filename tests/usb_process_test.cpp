// The USB link in the running program: adb found on the search path (a stand-in that records its
// calls and plays devices), tablets plugged in, unplugged and unauthorised, and what
// /api/usb_status says meanwhile.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <thread>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace mwk {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  close(fd);
  return ntohs(a.sin_port);
}

struct UsbService : ::testing::Test {
  testing::TempDir data;
  testing::TempDir adb_dir;
  std::unique_ptr<testing::ChildProcess> service;
  int port = 0;

  void SetUp() override {
    fs::create_directories(adb_dir / "bin");
    fs::create_symlink(fs::current_path() / "links/tests/fake_adb", adb_dir / "bin/adb");
    devices("R52X123  device usb:1-1 model:SM_T870 transport_id:1\n"
            "HVA9XYZ  device usb:1-2 model:MatePad_11 transport_id:2\n"
            "ABCDEF9  unauthorized usb:1-3 transport_id:3\n");
    const char* path = std::getenv("PATH");
    service = std::make_unique<testing::ChildProcess>(
        std::vector<std::string>{testing::built_program().string(), "--headless"},
        std::map<std::string, std::string>{{"XDG_DATA_HOME", data.path().string()},
                                           {"HOME", data.path().string()},
                                           {"PATH", (adb_dir / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")},
                                           {"FAKE_ADB_DIR", adb_dir.path().string()},
                                           // Its own adb server port, so no real adb server on this machine interferes.
                                           {"ANDROID_ADB_SERVER_PORT", std::to_string(free_port())}});
    auto ready = service->wait_for_line("已就绪", std::chrono::seconds(15));
    ASSERT_FALSE(ready.empty());
    port = std::stoi(ready.substr(ready.rfind(':') + 1));
  }

  void devices(const std::string& lines) { std::ofstream(adb_dir / "devices") << lines; }
  std::string calls() { return testing::read_file(adb_dir / "calls"); }
  json usb_status() {
    httplib::Client client("127.0.0.1", port);
    auto reply = client.Get("/api/usb_status");
    return reply ? json::parse(reply->body) : json();
  }
  // Waits until the condition holds; the seconds it took, or -1 after the limit.
  template <typename Condition>
  double seconds_until(Condition condition, double limit) {
    auto start = std::chrono::steady_clock::now();
    while (true) {
      double spent = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (condition()) return spent;
      if (spent > limit) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  bool called(const std::string& line) { return calls().find(line + "\n") != std::string::npos; }
};

TEST_F(UsbService, MapsAuthorisedTabletsAsTheyComeAndGo) {
  std::string mapping = " reverse tcp:52700 tcp:" + std::to_string(port);
  ASSERT_GE(seconds_until([&] { return usb_status()["connected"] == true; }, 5), 0);
  EXPECT_EQ(usb_status(), json({{"ok", true}, {"connected", true}, {"model", "SM T870"}, {"hint", ""}}));
  EXPECT_TRUE(called("start-server"));
  EXPECT_TRUE(called("-s R52X123" + mapping));
  EXPECT_TRUE(called("-s HVA9XYZ" + mapping));
  EXPECT_EQ(calls().find("ABCDEF9"), std::string::npos);

  // Plugged in later: mapped at the next check, within the 5 s pause.
  devices("R52X123  device usb:1-1 model:SM_T870\nHVA9XYZ  device model:MatePad_11\nNEW5678  device model:Tab_S9\n");
  double mapped_after = seconds_until([&] { return called("-s NEW5678" + mapping); }, 8);
  EXPECT_GE(mapped_after, 0);
  EXPECT_LE(mapped_after, 6);

  // Unplugged, leaving a tablet that has not allowed debugging: the page says what to do.
  devices("ABCDEF9  unauthorized usb:1-3\n");
  ASSERT_GE(seconds_until([&] { return usb_status()["connected"] == false; }, 8), 0);
  EXPECT_EQ(usb_status()["hint"], "平板 还没授权。请在平板屏幕上点「允许 USB 调试」（勾选「一律允许」下次就不用再点）。");

  // Plugged back in, then the service stops: exactly its own mapping goes, and the server it started.
  devices("R52X123  device usb:1-1 model:SM_T870\nABCDEF9  unauthorized usb:1-3\n");
  ASSERT_GE(seconds_until([&] { return usb_status()["connected"] == true; }, 8), 0);
  std::ofstream(adb_dir / "calls", std::ios::trunc).close();
  EXPECT_EQ(service->stop_with(SIGTERM, std::chrono::seconds(15)), 0);
  auto at_stop = calls();
  // A check that happened to run just before the signal lists devices, which changes nothing.
  for (auto at = at_stop.find("devices -l\n"); at != std::string::npos; at = at_stop.find("devices -l\n")) {
    at_stop.erase(at, std::string("devices -l\n").size());
  }
  EXPECT_EQ(at_stop, "-s R52X123 reverse --remove tcp:52700\nkill-server\n");

  auto log = testing::read_file(data / "Mathwick/logs/mathwick.log");
  EXPECT_NE(log.find("USB 已连接 SM T870（R52X****）→ 平板上访问 http://127.0.0.1:52700"), std::string::npos);
  EXPECT_NE(log.find("USB 已断开（HVA9****）"), std::string::npos);
  for (const char* serial : {"R52X123", "HVA9XYZ", "NEW5678", "ABCDEF9"}) {
    EXPECT_EQ(log.find(serial), std::string::npos) << serial;
  }
}

}  // namespace
}  // namespace mwk
