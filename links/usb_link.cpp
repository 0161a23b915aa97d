/*
 * Keeps `adb reverse` mappings on USB-attached tablets and turns each adb device state into a hint
 * the pages can show. `start` spawns a watcher thread: `prepare` finds adb, then `watch` loops.
 * Each loop calls `ensure_server` when needed, then `tick`, which lists devices with
 * `parse_devices`, maps the port on each ready tablet and hands the result to `publish`. All state
 * is shared under `state_lock_`, and `run_lock_` keeps `start` and `stop` apart. `stop` ends the
 * watcher, removes exactly the mappings recorded in `mapped_`, and kills an adb server only if
 * this object started it. Three command timeouts in a row force a new server probe and lengthen
 * the pause between rounds.
 */
#include "links/usb_link.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <sstream>

#include "foundation/log.h"
#include "foundation/text.h"
#include "foundation/threads.h"

namespace mwk::links {
namespace {

namespace fs = std::filesystem;

// Hint for an empty device list on Windows, chosen by no_device_hint; it adds advice about
// installing a USB driver.
const char* const NO_DEVICE_HINT_WINDOWS =
    "没有检测到 USB 设备。请用数据线连上平板，并在平板上打开「开发者选项 → USB 调试」；首次连接时平板会弹「允许 USB "
    "调试？」，请点「允许」。如果平板从没弹过这个提示，多半是这台电脑缺三星 USB 驱动：装一次三星 Smart "
    "Switch（自带驱动）或到三星官网下载 USB 驱动，装完重插数据线；另外确认平板的 USB 用途不是「仅充电」。WiFi "
    "扫码连接不受影响。";
// Hint for an empty device list on every platform other than Windows.
const char* const NO_DEVICE_HINT_DESKTOP =
    "没有检测到安卓平板。请用数据线连上平板，并在平板上打开「开发者选项 → USB 调试」；首次连接时平板会弹「允许 USB "
    "调试？」，请点「允许」。另外确认平板的 USB 用途不是「仅充电」。";

// Seconds on the steady clock. Only differences between two values matter, as in tick's refresh
// test against last_refresh_.
double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The error_code overload turns a missing or unreadable path into false instead of an exception;
// access(X_OK) then requires execute permission as well.
bool is_executable_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec) && access(p.c_str(), X_OK) == 0;
}

// Whether something accepts a TCP connection on 127.0.0.1:port within the wait.
bool accepts_connection(int port, int wait_ms) {
  // The non-blocking socket makes connect return at once with EINPROGRESS, so poll bounds the wait
  // to wait_ms (500 ms from ensure_server). Nothing is ever sent on it.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(static_cast<uint16_t>(port));
  target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool connected = false;
  // A loopback connect can succeed immediately, with no wait.
  if (connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0) {
    connected = true;
  } else if (errno == EINPROGRESS) {
    // POLLOUT fires both when the connection succeeds and when it is refused; SO_ERROR tells the
    // two apart.
    pollfd p{fd, POLLOUT, 0};
    int error = 0;
    socklen_t length = sizeof error;
    connected = poll(&p, 1, wait_ms) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
  }
  close(fd);
  return connected;
}

// The word used in hints and logs when adb reported no model.
std::string device_name(const AdbDevice& device) { return device.model.empty() ? "平板" : device.model; }

// The hint for the whole state, first rule that applies.
std::string overall_hint(bool adb_found, const std::string& error, const std::vector<AdbDevice>& devices,
                         const std::string& no_devices) {
  // The rules are checked in this order: adb missing, then an adb error, then no real device, then
  // quiet when any device is ready, then the first device that has a hint.
  if (!adb_found) return NO_ADB_HINT;
  if (!error.empty()) return "adb 出错：" + error;
  // all_of is true on an empty list, so an empty listing gets the no-device hint, and so does a
  // list made only of "host" entries.
  if (std::all_of(devices.begin(), devices.end(), [](const AdbDevice& d) { return d.state == "host"; })) return no_devices;
  // A single ready tablet silences the hints about any other listed devices.
  if (std::any_of(devices.begin(), devices.end(), [](const AdbDevice& d) { return d.ready; })) return "";
  for (const auto& device : devices) {
    if (auto hint = state_hint(device); !hint.empty()) return hint;
  }
  return "";
}

std::string command_error(const CommandResult& result) {
  switch (result.outcome) {
    case CommandResult::Outcome::timed_out:
      return "adb 命令超时";
    case CommandResult::Outcome::failed_to_start:
      // On a failed start, output holds the reason the command could not be launched.
      return result.output;
    case CommandResult::Outcome::exited:
      break;
  }
  // An exited command with no output is described by its exit status alone.
  return result.output.empty() ? "退出码 " + std::to_string(result.status) : result.output;
}

}  // namespace

std::string usb_device_url() { return "http://127.0.0.1:" + std::to_string(USB_DEVICE_PORT); }

// For example, "R58N1234ABC" gives "R58N****", and a 4-character "ab12" gives "****".
std::string mask_serial(const std::string& serial) {
  return serial.size() <= 4 ? "****" : serial.substr(0, 4) + "****";
}

// Reads each line: the serial is the text before the first space or tab, the state is the first
// word after it, and the model comes from a "model:" token. Header lines, daemon messages starting
// with '*', and lines holding only a serial are skipped.
std::vector<AdbDevice> parse_devices(const std::string& text) {
  std::vector<AdbDevice> devices;
  std::istringstream lines(text);
  std::string raw;
  while (std::getline(lines, raw)) {
    auto line = trim(raw);
    // rfind(prefix, 0) == 0 is a starts-with test.
    if (line.empty() || line.rfind("List of devices", 0) == 0 || line[0] == '*') continue;
    auto gap = line.find_first_of(" \t");
    if (gap == std::string::npos) continue;
    // For example, "abc123   device product:p model:SM_X200 device:d" gives serial "abc123", state
    // "device" and model "SM X200".
    auto rest = trim(std::string_view(line).substr(gap));
    if (rest.empty()) continue;
    AdbDevice device;
    device.serial = line.substr(0, gap);
    std::istringstream words(rest);
    std::string word;
    words >> device.state;
    // adb prints this state as several words, so the first word alone would be "no"; the whole
    // phrase is kept instead.
    if (rest.rfind("no permissions", 0) == 0) device.state = "no permissions";
    std::istringstream all_words(rest);
    while (all_words >> word) {
      if (word.rfind("model:", 0) == 0) {
        device.model = word.substr(6);
        std::replace(device.model.begin(), device.model.end(), '_', ' ');
        // Only the first "model:" token counts.
        break;
      }
    }
    devices.push_back(std::move(device));
  }
  return devices;
}

// Unlisted states fall through to the last sentence, which quotes the raw state text.
std::string state_hint(const AdbDevice& device) {
  const auto& state = device.state;
  auto name = device_name(device);
  // Only the "device" state is ready, so it gets no hint.
  if (state == "device") return "";
  if (state == "unauthorized") return name + " 还没授权。请在平板屏幕上点「允许 USB 调试」（勾选「一律允许」下次就不用再点）。";
  if (state == "authorizing") return name + " 正在确认授权，请稍等几秒。";
  if (state == "offline") return name + " 连接异常，拔掉数据线重插一次；仍不行就在平板上关闭再打开 USB 调试。";
  if (state == "recovery") return name + " 处于恢复模式（Recovery），退出恢复模式、正常开机后再连。";
  if (state == "sideload") return name + " 处于刷机模式（sideload），退出后正常开机再连。";
  if (state == "bootloader") return name + " 处于 Bootloader 模式，正常开机后再连。";
  if (state == "no permissions") {
    return "电脑没有访问 " + name + " 的权限（通常是 USB 驱动问题或被其它程序占用）。换一个 USB 口，或重新安装平板的 USB 驱动。";
  }
  // Catch-all for any state not listed above.
  return name + " 状态未知（" + state + "），拔掉数据线重插一次。";
}

std::string no_device_hint(Platform platform) {
  return platform == Platform::windows ? NO_DEVICE_HINT_WINDOWS : NO_DEVICE_HINT_DESKTOP;
}

// Candidates are returned in order of preference: the copy in resource_dir first, then SDK folders
// under home, LOCALAPPDATA or ANDROID_HOME.
std::vector<fs::path> adb_candidates(Platform platform, const fs::path& resource_dir, const fs::path& home,
                                     const EnvLookup& env) {
  // An unset variable gives a relative candidate, which find_adb skips.
  auto from_env = [&](const char* name) { return fs::path(env ? env(name).value_or("") : ""); };
  switch (platform) {
    case Platform::mac:
      return {resource_dir / "platform-tools/adb", home / "MWK/tools/platform-tools/adb",
              home / "Library/Android/sdk/platform-tools/adb", from_env("ANDROID_HOME") / "platform-tools/adb"};
    case Platform::linux_desktop:
      return {resource_dir / "platform-tools/adb", from_env("ANDROID_HOME") / "platform-tools/adb",
              home / "Android/Sdk/platform-tools/adb"};
    case Platform::windows:
      return {resource_dir / "vendor/platform-tools/adb.exe", resource_dir / "platform-tools/adb.exe",
              from_env("LOCALAPPDATA") / "Android/Sdk/platform-tools/adb.exe",
              from_env("ANDROID_HOME") / "platform-tools/adb.exe"};
  }
  // Reached only for a platform value outside the listed cases; with no candidates, find_adb goes
  // straight to the search path.
  return {};
}

// Candidates are tried in their given order and relative ones are skipped. After that, the search
// path is split on ':' and each absolute folder is checked for a file named exactly "adb".
std::optional<fs::path> find_adb(const std::vector<fs::path>& candidates, const std::optional<std::string>& path_variable) {
  for (const auto& candidate : candidates) {
    if (candidate.is_absolute() && is_executable_file(candidate)) return candidate;
  }
  if (!path_variable) return std::nullopt;
  std::istringstream folders(*path_variable);
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    // An empty or relative entry would name the working folder: never run a program from there.
    if (folder.empty() || folder[0] != '/') continue;
    fs::path candidate = fs::path(folder) / "adb";
    if (is_executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

// The whole text must parse as a port from 1 to 65535. "5038" gives 5038. "5038x" stops at used =
// 4 of 5 characters and falls back to the default, as do "0" and "70000". stoi throws on text that
// is not a number or does not fit an int, and that also gives the default.
int adb_server_port(const EnvLookup& env) {
  auto text = env ? env("ANDROID_ADB_SERVER_PORT") : std::nullopt;
  if (!text) return ADB_SERVER_PORT;
  try {
    std::size_t used = 0;
    int port = std::stoi(*text, &used);
    if (used == text->size() && port > 0 && port < 65536) return port;
  } catch (const std::exception&) {
  }
  return ADB_SERVER_PORT;
}

UsbLink::UsbLink(Options options) : options_(std::move(options)) {}

// stop joins the watcher only when it finished in time; otherwise this join waits, with no limit,
// for the watcher to end.
UsbLink::~UsbLink() {
  stop();
  if (watcher_.joinable()) watcher_.join();
}

// The three fields are copied under one lock, so callers can then run adb without holding
// state_lock_.
UsbLink::Snapshot UsbLink::snapshot() const {
  std::lock_guard hold(state_lock_);
  return {adb_, service_port_, ensured_};
}

// No lock is held while adb runs, so status() and the other readers stay responsive. A timeout
// raises timeouts_in_row_. Any exited command resets it, and a failed start leaves it unchanged.
CommandResult UsbLink::run(const std::vector<std::string>& args, double timeout) {
  auto adb = snapshot().adb;
  if (!adb) return {CommandResult::Outcome::failed_to_start, -1, "没有找到 adb"};
  auto result = run_captured(*adb, args, timeout);
  std::lock_guard hold(state_lock_);
  if (result.outcome == CommandResult::Outcome::timed_out) {
    // A server that stops answering is probed (and started) again.
    if (++timeouts_in_row_ >= 3) ensured_ = false;
  } else if (result.outcome == CommandResult::Outcome::exited) {
    timeouts_in_row_ = 0;
  }
  return result;
}

// With no find_adb callback, adb counts as not found. The result is stored before returning, so
// snapshot() sees it at once.
bool UsbLink::prepare(int service_port) {
  auto adb = options_.find_adb ? options_.find_adb() : std::nullopt;
  std::lock_guard hold(state_lock_);
  adb_ = adb;
  service_port_ = service_port;
  return adb.has_value();
}

// A server already answering on the port belongs to someone else and is never killed by stop.
// Otherwise the server is started detached.
void UsbLink::ensure_server() {
  auto usb = log::get("mwk.usb");
  auto adb = snapshot().adb;
  if (!adb) return;
  bool started = false;
  if (accepts_connection(options_.server_port, 500)) {
    usb->debug("adb 服务已在运行（不是本程序拉起的），退出时不会停止它");
  } else {
    // A server forked by a client whose output we capture would inherit that pipe and hang once
    // the capture ends; started on its own, with every stream on the null device, it cannot.
    auto result = run_detached(*adb, {"start-server"}, options_.start_server_timeout);
    if (result.outcome == CommandResult::Outcome::exited && result.status == 0) {
      started = true;
      usb->info("adb 服务由本程序拉起，退出时会停止它");
    } else if (result.outcome == CommandResult::Outcome::timed_out) {
      // A start-server that timed out is still counted as started, so stop will try kill-server.
      started = true;
      usb->warn("adb start-server 超过 {} 秒没有返回", static_cast<int>(options_.start_server_timeout));
    } else {
      usb->warn("adb start-server 失败：{}", command_error(result));
    }
  }
  std::lock_guard hold(state_lock_);
  // The OR keeps a claim from an earlier round: once this run has started a server, it stays
  // responsible for it until stop.
  started_by_us_ = started_by_us_ || started;
  // ensured_ is set even when start-server failed. It is cleared only by three timeouts in a row
  // in run, or by stop.
  ensured_ = true;
}

// One round. A failed listing leaves devices empty and sets error. Records for serials no longer
// listed are dropped without any adb command. Each device in the "device" state gets `adb reverse`
// when it is not yet mapped to the current port, or when a refresh is due.
void UsbLink::tick(double now) {
  auto listing = run({"devices", "-l"}, options_.list_timeout);
  std::vector<AdbDevice> devices;
  std::string error;
  if (listing.outcome == CommandResult::Outcome::exited && listing.status == 0) {
    devices = parse_devices(listing.output);
  } else {
    error = command_error(listing);
  }
  int port;
  bool refresh;
  {
    std::lock_guard hold(state_lock_);
    port = service_port_;
    // For example, with the last refresh at 100 s and now at 116 s, 16 > 15 so a refresh is due;
    // at 115 s it is not.
    refresh = !last_refresh_ || now - *last_refresh_ > USB_REFRESH_SECONDS;
    // erase returns the next iterator, so the loop advances only when the entry is kept.
    for (auto it = mapped_.begin(); it != mapped_.end();) {
      bool listed = std::any_of(devices.begin(), devices.end(), [&](const AdbDevice& d) { return d.serial == it->first; });
      it = listed ? std::next(it) : mapped_.erase(it);
    }
  }
  for (auto& device : devices) {
    bool already = false;
    bool stopping = false;
    {
      std::lock_guard hold(state_lock_);
      // A tablet that left the "device" state loses its mapping record and is not ready.
      if (device.state != "device") {
        mapped_.erase(device.serial);
        device.ready = false;
        continue;
      }
      auto it = mapped_.find(device.serial);
      // A mapping to an older service port counts as not mapped, so after a port change the tablet
      // is mapped again.
      already = it != mapped_.end() && it->second == port;
      stopping = stop_requested_;
    }
    // Once stop is requested, no new reverse command starts; a tablet that is already mapped still
    // counts as ready.
    if ((already && !refresh) || stopping) {
      device.ready = already;
      continue;
    }
    // adb overwrites an earlier mapping of the same tablet port.
    auto result = run({"-s", device.serial, "reverse", "tcp:" + std::to_string(USB_DEVICE_PORT), "tcp:" + std::to_string(port)},
                      options_.reverse_timeout);
    bool mapped = result.outcome == CommandResult::Outcome::exited && result.status == 0;
    std::lock_guard hold(state_lock_);
    if (mapped) {
      mapped_[device.serial] = port;
    } else {
      mapped_.erase(device.serial);
      // Only the first error is kept, so a listing error takes precedence over any reverse
      // failure.
      if (error.empty()) error = command_error(result);
    }
    device.ready = mapped;
  }
  // last_refresh_ moves only in refresh rounds, so mapped tablets are re-sent their mapping about
  // every 15 s rather than every round.
  if (refresh) {
    std::lock_guard hold(state_lock_);
    last_refresh_ = now;
  }
  publish(std::move(devices), error, true);
}

// connected is true if any device is ready. The model comes from the first ready device, or else
// from the first device that is not "host". The device list and status are replaced together, so
// status() and ready_serials() always see the same round.
void UsbLink::publish(std::vector<AdbDevice> devices, const std::string& error, bool adb_found) {
  UsbStatus next;
  next.connected = std::any_of(devices.begin(), devices.end(), [](const AdbDevice& d) { return d.ready; });
  auto shown = std::find_if(devices.begin(), devices.end(), [](const AdbDevice& d) { return d.ready; });
  if (shown == devices.end()) {
    shown = std::find_if(devices.begin(), devices.end(), [](const AdbDevice& d) { return d.state != "host"; });
  }
  if (shown != devices.end()) next.model = shown->model;
  next.hint = overall_hint(adb_found, error, devices, options_.no_device_hint);
  std::lock_guard hold(state_lock_);
  devices_ = std::move(devices);
  status_ = std::move(next);
}

// Below two timeouts in a row the pause is 5 s. From two on it grows: 2 gives 10 s, 3 gives 15 s,
// and 6 or more reach the 30 s cap.
double UsbLink::pause_seconds() const {
  std::lock_guard hold(state_lock_);
  if (timeouts_in_row_ >= 2) return std::min(USB_POLL_SECONDS * timeouts_in_row_, USB_MAX_BACKOFF_SECONDS);
  return USB_POLL_SECONDS;
}

UsbStatus UsbLink::status() const {
  std::lock_guard hold(state_lock_);
  return status_;
}

std::set<std::string> UsbLink::ready_serials() const {
  std::lock_guard hold(state_lock_);
  std::set<std::string> ready;
  for (const auto& d : devices_) {
    if (d.ready) ready.insert(d.serial);
  }
  return ready;
}

// previous holds the ready serials from the last round, so each connect and each disconnect is
// logged once. Every round checks stop_requested_ before doing any work.
void UsbLink::watch() {
  auto usb = log::get("mwk.usb");
  std::set<std::string> previous;
  while (true) {
    {
      std::lock_guard hold(state_lock_);
      if (stop_requested_) break;
    }
    if (!snapshot().ensured) ensure_server();
    tick(steady_seconds());
    auto ready = ready_serials();
    std::vector<AdbDevice> devices;
    {
      std::lock_guard hold(state_lock_);
      // The devices are copied under the lock and logged after it is released.
      devices = devices_;
    }
    for (const auto& d : devices) {
      if (d.ready && !previous.count(d.serial)) {
        usb->info("USB 已连接 {}（{}）→ 平板上访问 http://127.0.0.1:{}", device_name(d), mask_serial(d.serial),
                  USB_DEVICE_PORT);
      }
    }
    for (const auto& serial : previous) {
      if (!ready.count(serial)) usb->info("USB 已断开（{}）", mask_serial(serial));
    }
    previous = std::move(ready);
    auto pause = std::chrono::duration<double>(pause_seconds());
    // stop sets stop_requested_ under this same lock, so a notify that comes before the wait
    // starts is not lost. The predicate ends the wait early.
    std::unique_lock hold(state_lock_);
    wake_.wait_for(hold, pause,
                   [this] { return stop_requested_; });
  }
}

// finished_ is true only while no watcher is running, so a second start in that time returns here.
// A thread that ended after an earlier stop timed out is joined before watcher_ is reused.
void UsbLink::start(int service_port) {
  std::lock_guard serial(run_lock_);
  {
    std::lock_guard hold(state_lock_);
    if (!finished_) return;
  }
  if (watcher_.joinable()) watcher_.join();
  {
    std::lock_guard hold(state_lock_);
    stop_requested_ = false;
    finished_ = false;
  }
  watcher_ = start_thread("MathwickUSB", [this, service_port] {
    auto usb = log::get("mwk.usb");
    if (!prepare(service_port)) {
      // With adb_found false, the published hint is NO_ADB_HINT.
      publish({}, "", false);
      usb->warn("未找到 adb，USB 自动连接不可用；WiFi 和中继仍然可用");
    } else {
      usb->info("adb: {}", snapshot().adb->string());
      watch();
    }
    // Setting finished_ and notifying ends the wait in stop, whether the watcher looped or gave up
    // without adb.
    std::lock_guard hold(state_lock_);
    finished_ = true;
    wake_.notify_all();
  });
}

// Raises stop_requested_, wakes the watcher, and waits up to join_timeout for it to finish.
// Commands run only when adb_ is set. After one stop, mapped_ is empty and started_by_us_ is
// false, so a second call runs no adb commands.
void UsbLink::stop(double join_timeout) {
  std::lock_guard serial(run_lock_);
  auto usb = log::get("mwk.usb");
  bool ended;
  {
    std::unique_lock hold(state_lock_);
    stop_requested_ = true;
    wake_.notify_all();
    // Waiting from the watcher thread itself would never see finished_ set, so that case skips the
    // wait.
    if (watcher_.joinable() && watcher_.get_id() != std::this_thread::get_id()) {
      wake_.wait_for(hold, std::chrono::duration<double>(join_timeout), [this] { return finished_; });
    }
    ended = finished_;
  }
  // If the wait timed out, the thread is left running; the destructor or the next start joins it.
  if (ended && watcher_.joinable()) watcher_.join();
  auto adb = snapshot().adb;
  if (!adb) return;
  std::map<std::string, int> mapped;
  bool started_by_us;
  {
    std::lock_guard hold(state_lock_);
    // The swap empties mapped_ under the lock, so a later stop never removes the same mapping
    // twice.
    mapped.swap(mapped_);
    started_by_us = started_by_us_;
    status_.connected = false;
  }
  // Only this run's own mappings, each by serial: never `--remove-all`, never without `-s`.
  for (const auto& [serial, port] : mapped) {
    auto result = run({"-s", serial, "reverse", "--remove", "tcp:" + std::to_string(USB_DEVICE_PORT)},
                      options_.cleanup_timeout);
    if (result.outcome == CommandResult::Outcome::exited && result.status == 0) {
      usb->debug("已删除映射（{}）", mask_serial(serial));
    } else {
      usb->debug("删除映射失败（{}）：{}", mask_serial(serial), command_error(result));
    }
  }
  if (started_by_us) {
    auto result = run({"kill-server"}, options_.cleanup_timeout);
    if (result.outcome == CommandResult::Outcome::exited && result.status == 0) {
      usb->info("已停止本程序拉起的 adb 服务");
    } else {
      usb->warn("停止 adb 服务失败：{}", command_error(result));
    }
  }
  // ensured_ is cleared, so a later start probes the server again.
  std::lock_guard hold(state_lock_);
  started_by_us_ = false;
  ensured_ = false;
}

}  // namespace mwk::links
