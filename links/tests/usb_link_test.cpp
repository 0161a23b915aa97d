/*
 * Checks how adb's device list is parsed, the hint and mask texts, the adb lookup order and the
 * adb server port, and then UsbLink driven by a test adb program. The fixture points FAKE_ADB_DIR
 * at a temp directory. The tests write the device list to its "devices" file, read each command
 * back from its "calls" file, and create a "hang" file to provoke timeouts. prepare() and tick()
 * are called with explicit clock values, so scheduling is checked without real waiting; start()
 * and stop() run the watcher on its own.
 */
#include "links/usb_link.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tests/support/temp_dir.h"

namespace mwk::links {
namespace {

namespace fs = std::filesystem;

TEST(UsbDevices, ParsesTheDeviceList) {
  // The header line, the daemon notice, the blank line and "lonely" with no state are all skipped,
  // leaving three devices. Serial and state may be split by spaces or a tab.
  auto devices = parse_devices(
      "List of devices attached\n"
      "* daemon not running; starting now at tcp:5037\n"
      "R52X123         device usb:1-1 product:gts7xl model:SM_T870 device:gts7xl transport_id:1\n"
      "ABC\tunauthorized usb:1-2 transport_id:2\n"
      "\n"
      "lonely\n"
      "0123456789ABCDEF       no permissions (user in plugdev group; are your udev rules wrong?); see "
      "[http://developer.android.com/tools/device.html] usb:3-1\n");
  ASSERT_EQ(devices.size(), 3u);
  EXPECT_EQ(devices[0].serial, "R52X123");
  EXPECT_EQ(devices[0].state, "device");
  // Underscores in the model value become spaces.
  EXPECT_EQ(devices[0].model, "SM T870");
  EXPECT_EQ(devices[1].serial, "ABC");
  EXPECT_EQ(devices[1].state, "unauthorized");
  EXPECT_EQ(devices[1].model, "");
  // A state may hold a space, and it is cut before the parenthesised explanation.
  EXPECT_EQ(devices[2].state, "no permissions");
}

// The hint names the model, or a fixed word when the model is empty. An unknown state is quoted in
// parentheses, and "device" gives no hint. mask_serial keeps the first four characters and adds
// four stars; a two-character serial becomes stars only.
TEST(UsbDevices, HintsAndMasks) {
  EXPECT_EQ(state_hint({"ABC", "unauthorized", ""}), "平板 还没授权。请在平板屏幕上点「允许 USB 调试」（勾选「一律允许」下次就不用再点）。");
  EXPECT_EQ(state_hint({"ABC", "offline", "SM T870"}),
            "SM T870 连接异常，拔掉数据线重插一次；仍不行就在平板上关闭再打开 USB 调试。");
  EXPECT_EQ(state_hint({"ABC", "rescue", ""}), "平板 状态未知（rescue），拔掉数据线重插一次。");
  EXPECT_EQ(state_hint({"ABC", "device", "X"}), "");
  EXPECT_EQ(mask_serial("R52X123"), "R52X****");
  EXPECT_EQ(mask_serial("AB"), "****");
}

TEST(UsbAdbLookup, CandidatesThenTheSearchPath) {
  mwk::testing::TempDir dir;
  auto make_program = [](const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "#!/bin/sh\n";
    fs::permissions(p, fs::perms::owner_all);
  };
  auto none = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  // The environment getter returns nothing for every name, so no candidate comes from environment
  // settings.
  auto candidates = adb_candidates(Platform::linux_desktop, dir / "res", dir / "home", none);
  // The unset ANDROID_HOME gives a relative candidate, never looked at.
  EXPECT_FALSE(candidates[1].is_absolute());
  // The relative entry and the empty entry between "::" in the search path are not used, so
  // nothing is found until a program exists.
  EXPECT_EQ(find_adb(candidates, "relative/bin::" + (dir / "bin").string()), std::nullopt);

  make_program(dir / "bin/adb");
  // With no candidate present, an executable in the search path is found.
  EXPECT_EQ(find_adb(candidates, "relative/bin::" + (dir / "bin").string()), dir / "bin/adb");
  make_program(dir / "home/Android/Sdk/platform-tools/adb");
  // The home SDK candidate wins over the search path.
  EXPECT_EQ(find_adb(candidates, (dir / "bin").string()), dir / "home/Android/Sdk/platform-tools/adb");
  make_program(dir / "res/platform-tools/adb");
  // The bundled resources candidate wins over both; std::nullopt means there is no search path at
  // all.
  EXPECT_EQ(find_adb(candidates, std::nullopt), dir / "res/platform-tools/adb");

  auto mac = adb_candidates(Platform::mac, "/Applications/Mathwick.app/Contents/Resources", "/Users/t",
                            [](const std::string& name) -> std::optional<std::string> {
                              if (name == "ANDROID_HOME") return "/opt/sdk";
                              return std::nullopt;
                            });
  // On mac the order is bundled resources, the home tools folder, the home SDK folder, and then
  // ANDROID_HOME.
  EXPECT_EQ(mac, (std::vector<fs::path>{"/Applications/Mathwick.app/Contents/Resources/platform-tools/adb",
                                        "/Users/t/MWK/tools/platform-tools/adb",
                                        "/Users/t/Library/Android/sdk/platform-tools/adb", "/opt/sdk/platform-tools/adb"}));

  auto env_port = [](std::string value) {
    return [value](const std::string&) -> std::optional<std::string> { return value; };
  };
  // The port defaults to 5037 when the variable is unset or not a whole number, as with "60x".
  EXPECT_EQ(adb_server_port(none), 5037);
  EXPECT_EQ(adb_server_port(env_port("6001")), 6001);
  EXPECT_EQ(adb_server_port(env_port("60x")), 5037);
}

// The watcher against the stand-in adb, which records its calls and plays the devices listed in a
// file.
struct UsbLinkFixture : ::testing::Test {
  mwk::testing::TempDir dir;
  std::unique_ptr<UsbLink> link;
  int server_port = 0;

  void SetUp() override {
    // Set before the link is made, so every adb run it starts reads and writes this test's
    // directory.
    setenv("FAKE_ADB_DIR", dir.path().c_str(), 1);
    server_port = free_port();
    link = make_link();
  }
  void TearDown() override { link.reset(); }

  std::unique_ptr<UsbLink> make_link(bool with_adb = true) {
    UsbLink::Options options;
    fs::path adb = fs::current_path() / "links/tests/fake_adb";
    options.find_adb = [adb, with_adb]() -> std::optional<fs::path> {
      if (!with_adb) return std::nullopt;
      return adb;
    };
    options.server_port = server_port;
    options.no_device_hint = no_device_hint(Platform::linux_desktop);
    // Short timeouts keep the hang test fast.
    options.list_timeout = options.reverse_timeout = 0.3;
    options.cleanup_timeout = options.start_server_timeout = 2;
    return std::make_unique<UsbLink>(options);
  }
  static int free_port() {
    // Binds to port 0 to get an unused loopback port and then closes the socket, leaving the port
    // free for an adb server.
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
  void devices(const std::string& lines) { std::ofstream(dir / "devices") << lines; }
  // The calls since the last look.
  std::vector<std::string> calls() {
    std::vector<std::string> lines;
    std::ifstream in(dir / "calls");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // Removing the file means the next look returns only newer calls.
    fs::remove(dir / "calls");
    return lines;
  }
};

const std::string TWO_AND_ONE_UNAUTHORISED =
    "R52X123  device usb:1-1 model:SM_T870 transport_id:1\n"
    "HVA9  device usb:1-2 model:MatePad_11 transport_id:2\n"
    "ABCDEF  unauthorized usb:1-3 transport_id:3\n";

// At time 100 the list is read, and each authorised device gets a reverse mapping from tcp:52700
// to the service port; the unauthorised one is skipped. The status model is that of the first
// mapped device.
TEST_F(UsbLinkFixture, MapsAuthorisedDevicesAndRefreshesOnSchedule) {
  devices(TWO_AND_ONE_UNAUTHORISED);
  ASSERT_TRUE(link->prepare(40001));
  link->tick(100);
  EXPECT_EQ(calls(), (std::vector<std::string>{"devices -l", "-s R52X123 reverse tcp:52700 tcp:40001",
                                               "-s HVA9 reverse tcp:52700 tcp:40001"}));
  auto status = link->status();
  EXPECT_TRUE(status.connected);
  EXPECT_EQ(status.model, "SM T870");
  EXPECT_EQ(status.hint, "");

  // Mapped devices are left alone for 15 s, then mapped again; a new device at once.
  link->tick(110);
  // At 110, only 10 s after mapping, only the list is read. At 114 just the new device is mapped.
  // At 116, 16 s after the first mapping, the list plus three mappings make 4 calls.
  EXPECT_EQ(calls(), std::vector<std::string>{"devices -l"});
  devices(TWO_AND_ONE_UNAUTHORISED + "NEW5678  device model:Tab_S9\n");
  link->tick(114);
  EXPECT_EQ(calls(), (std::vector<std::string>{"devices -l", "-s NEW5678 reverse tcp:52700 tcp:40001"}));
  link->tick(116);
  EXPECT_EQ(calls().size(), 4u);

  // The service came back on another port: the next check maps every device to it.
  link->prepare(40002);
  link->tick(117);
  auto after_restart = calls();
  EXPECT_EQ(std::count_if(after_restart.begin(), after_restart.end(),
                          [](const std::string& c) { return c.find("tcp:40002") != std::string::npos; }),
            3);
}

// An unauthorised device alone gets no mapping and leaves the link disconnected with the authorise
// hint. An empty list gives the no-device hint and clears the model.
TEST_F(UsbLinkFixture, UnauthorisedOrMissingDevicesGetTheirSentence) {
  devices("ABCDEF  unauthorized usb:1-3 transport_id:3\n");
  link->prepare(40001);
  link->tick(0);
  EXPECT_EQ(calls(), std::vector<std::string>{"devices -l"});
  auto status = link->status();
  EXPECT_FALSE(status.connected);
  EXPECT_EQ(status.hint, "平板 还没授权。请在平板屏幕上点「允许 USB 调试」（勾选「一律允许」下次就不用再点）。");

  devices("");
  link->tick(5);
  EXPECT_EQ(link->status().hint, no_device_hint(Platform::linux_desktop));
  EXPECT_EQ(link->status().model, "");
}

// Ticks 30 s apart so the schedule never skips a check. Each timed-out tick adds 5 s to the pause
// (5, 10, 15), and one good tick brings it back to 5 and connects.
TEST_F(UsbLinkFixture, TimeoutsSlowTheChecksAndReportTheError) {
  devices(TWO_AND_ONE_UNAUTHORISED);
  link->prepare(40001);
  std::ofstream(dir / "hang").close();
  std::vector<double> pauses;
  for (int i = 0; i < 3; ++i) {
    link->tick(i * 30.0);
    pauses.push_back(link->pause_seconds());
  }
  EXPECT_EQ(pauses, (std::vector<double>{5, 10, 15}));
  EXPECT_EQ(link->status().hint, "adb 出错：adb 命令超时");
  fs::remove(dir / "hang");
  link->tick(100);
  EXPECT_EQ(link->pause_seconds(), 5);
  EXPECT_TRUE(link->status().connected);
}

// Nothing listens on server_port, so start() runs start-server first. stop() removes only the two
// mappings it made and kills the server it started; these last three calls may come in any order.
// A second stop() makes no calls.
TEST_F(UsbLinkFixture, StartsItsOwnServerAndCleansUpOnlyItsOwnMappings) {
  devices(TWO_AND_ONE_UNAUTHORISED);
  link->start(40001);
  for (int i = 0; i < 100 && !link->status().connected; ++i) usleep(20000);
  ASSERT_TRUE(link->status().connected);
  link->stop();
  auto made = calls();
  EXPECT_EQ(made.front(), "start-server");
  std::vector<std::string> cleanup(made.end() - 3, made.end());
  std::sort(cleanup.begin(), cleanup.end());
  EXPECT_EQ(cleanup, (std::vector<std::string>{"-s HVA9 reverse --remove tcp:52700",
                                               "-s R52X123 reverse --remove tcp:52700", "kill-server"}));
  EXPECT_FALSE(link->status().connected);
  link->stop();  // again: nothing left to do
  EXPECT_TRUE(calls().empty());
}

TEST_F(UsbLinkFixture, LeavesAServerItDidNotStartRunning) {
  // A listener already on the adb server port counts as a running server, so ensure_server starts
  // nothing and stop kills nothing; the only command is the list read.
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(server_port));
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  listen(listener, 4);
  devices("");
  link->prepare(40001);
  link->ensure_server();
  link->tick(0);
  link->stop();
  close(listener);
  EXPECT_EQ(calls(), std::vector<std::string>{"devices -l"});
}

TEST_F(UsbLinkFixture, WithoutAdbOnlyTheHintIsLeft) {
  // find_adb returns nothing, so after start() only NO_ADB_HINT is left and the link never
  // connects.
  link = make_link(false);
  link->start(40001);
  for (int i = 0; i < 100 && link->status().hint.empty(); ++i) usleep(20000);
  EXPECT_EQ(link->status().hint, NO_ADB_HINT);
  EXPECT_FALSE(link->status().connected);
}

}  // namespace
}  // namespace mwk::links
