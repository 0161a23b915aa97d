// The USB link: an Android tablet on a cable reaches the service at http://127.0.0.1:52700 on
// itself, which `adb reverse` forwards to the service's port on this computer. The watcher finds
// adb, keeps an adb server usable, checks the devices every few seconds, maps the port on every
// authorised device, turns each device state into a sentence the teacher can act on, and removes
// exactly its own mappings at exit.
//
// Devices are only ever addressed by serial (a command without one reaches whichever device is
// connected), and serials never leave the process: the log gets them masked, status() not at all.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/folders.h"
#include "links/adb_command.h"

namespace mwk::links {

inline constexpr int USB_DEVICE_PORT = 52700;
inline constexpr int ADB_SERVER_PORT = 5037;
inline constexpr double USB_POLL_SECONDS = 5;
inline constexpr double USB_REFRESH_SECONDS = 15;
inline constexpr double USB_MAX_BACKOFF_SECONDS = 30;

inline constexpr const char* NO_ADB_HINT =
    "没有找到 adb（USB 连接需要它）。重新安装本程序，或安装 Android SDK platform-tools 后重试。WiFi 连接不受影响。";

// What the pages show of the link; never a device serial.
struct UsbStatus {
  bool connected = false;
  std::string model;
  std::string hint;  // what the teacher can do; empty when all is well
};

struct AdbDevice {
  std::string serial;
  std::string state;  // "device", "unauthorized", "offline", "no permissions", ...
  std::string model;  // may be empty
  bool ready = false;  // the port is mapped on it
};

// The service's address as a tablet on the cable sees it.
std::string usb_device_url();

// The first 4 characters and "****"; "****" for 4 characters or fewer.
std::string mask_serial(const std::string& serial);

// Devices from the output of `adb devices -l`.
std::vector<AdbDevice> parse_devices(const std::string& text);

// The sentence for one device; empty for a ready state.
std::string state_hint(const AdbDevice& device);

// The sentence when no device is listed.
std::string no_device_hint(Platform platform);

// Where adb is looked for before the search path, in order.
std::vector<std::filesystem::path> adb_candidates(Platform platform, const std::filesystem::path& resource_dir,
                                                  const std::filesystem::path& home, const EnvLookup& env);

// The first candidate that is an absolute path to an existing file, else `adb` on the search path
// (`path_variable`, colon-separated), else nothing.
std::optional<std::filesystem::path> find_adb(const std::vector<std::filesystem::path>& candidates,
                                              const std::optional<std::string>& path_variable);

// The port the adb client talks to its server on: ANDROID_ADB_SERVER_PORT when it names a port,
// else 5037.
int adb_server_port(const EnvLookup& env);

class UsbLink {
 public:
  struct Options {
    std::function<std::optional<std::filesystem::path>()> find_adb;
    int server_port = ADB_SERVER_PORT;
    std::string no_device_hint;
    // Deadlines of the adb commands, in seconds.
    double list_timeout = 8;
    double reverse_timeout = 8;
    double start_server_timeout = 25;
    double cleanup_timeout = 5;
  };

  explicit UsbLink(Options options);
  ~UsbLink();
  UsbLink(const UsbLink&) = delete;
  UsbLink& operator=(const UsbLink&) = delete;

  // Starts the watcher thread `MathwickUSB`; a second call while it runs does nothing.
  void start(int service_port);
  // Stops the watcher (waiting up to the timeout), removes this run's mappings and stops an adb
  // server this run started. Safe to call again.
  void stop(double join_timeout = 2.0);

  UsbStatus status() const;

  // The watcher's steps, public for tests: look adb up and remember the service port (false
  // without adb), make sure a server runs, one device check at `now` (seconds on any steady
  // clock), and the pause before the next check.
  bool prepare(int service_port);
  void ensure_server();
  void tick(double now);
  double pause_seconds() const;

 private:
  struct Snapshot {
    std::optional<std::filesystem::path> adb;
    int service_port = 0;
    bool ensured = false;
  };

  CommandResult run(const std::vector<std::string>& args, double timeout);
  Snapshot snapshot() const;
  void publish(std::vector<AdbDevice> devices, const std::string& error, bool adb_found);
  std::set<std::string> ready_serials() const;
  void watch();

  Options options_;

  mutable std::mutex state_lock_;
  std::optional<std::filesystem::path> adb_;
  int service_port_ = 0;
  std::vector<AdbDevice> devices_;
  UsbStatus status_;
  std::map<std::string, int> mapped_;  // serial -> service port it was mapped to
  bool ensured_ = false;
  bool started_by_us_ = false;
  int timeouts_in_row_ = 0;
  std::optional<double> last_refresh_;

  std::mutex run_lock_;  // start and stop
  std::condition_variable wake_;
  bool stop_requested_ = false;  // guarded by state_lock_
  bool finished_ = true;         // guarded by state_lock_
  std::thread watcher_;
};

}  // namespace mwk::links
