/*
 * Carries out the two hotkeys' actions on top of HotkeyManager. start registers both bindings
 * once. snip runs the snipper on a background thread and acts on its exit code, and
 * recognise_clipboard and push_status reach the desktop page only through scripts passed to
 * options_.run_in_page. snipping_ is the flag shared by the hotkey callback, the snip thread and
 * wait_idle. run_program_snipper is a ready-made way to run the snipper: a child process with
 * /dev/null input, a hard time limit, and the service's whole environment passed unchanged.
 */
#include "shell/desktop_hotkeys.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "foundation/log.h"
#include "foundation/threads.h"

extern char** environ;

namespace mwk::shell {
namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get("mwk.hotkeys"); }

// The snipper ends itself after 60 s without a selection; this is the last resort for one that hangs.
constexpr auto SNIPPER_LIMIT = std::chrono::seconds(90);

}  // namespace

// The child starts in the program's own folder with input from /dev/null, with every descriptor
// from 3 upward closed, and with SIGPIPE, SIGINT and SIGTERM back at their defaults.
int run_program_snipper(const std::filesystem::path& program) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawn_file_actions_addchdir_np(&actions, program.parent_path().c_str());
  // The service blocks its stop signals in every thread: the snipper must not inherit that.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::string path = program.string();
  std::string flag = "--snip";
  char* argv[] = {path.data(), flag.data(), nullptr};
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, path.c_str(), &actions, &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) return -1;

  // Polls every 20 ms. A normal exit gives its code; death by a signal or a waitpid error other
  // than EINTR gives -1. Past 90 s the snipper is killed and reaped, and the result is -1.
  auto deadline = std::chrono::steady_clock::now() + SNIPPER_LIMIT;
  while (true) {
    int status = 0;
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (done < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      logger()->warn("截图遮罩 {} 秒没有结束，已结束它", SNIPPER_LIMIT.count());
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

DesktopHotkeys::DesktopHotkeys(DesktopHotkeyOptions options)
    : options_(std::move(options)), manager_(options_.display, options_.unavailable_reason) {}

DesktopHotkeys::~DesktopHotkeys() { stop(); }

void DesktopHotkeys::start() {
  // exchange returns the earlier value, so only the first call registers the keys; stop does not
  // clear started_.
  if (started_.exchange(true)) return;
  std::vector<HotkeyBinding> bindings = {
      {SNIP_HOTKEY, MOD_CONTROL | MOD_ALT, "space", "ctrl+alt+space", [this] { snip(); }},
      {CLIPBOARD_HOTKEY, MOD_CONTROL | MOD_ALT, "l", "ctrl+alt+l", [this] { recognise_clipboard(); }},
  };
  auto results = manager_.start(std::move(bindings));
  // Logs at most one warning, for the first key found failed or busy; keys in any other state are
  // left alone.
  for (const auto& [name, state] : results) {
    if (state == HotkeyState::failed || state == HotkeyState::busy) {
      logger()->warn("全局热键注册失败（不影响主功能）");
      break;
    }
  }
}

void DesktopHotkeys::stop() { manager_.stop(); }

bool DesktopHotkeys::snip() {
  // The check and the set happen in one step, so two presses that race cannot both start a snip.
  // The snip thread clears the flag when it is done.
  if (snipping_.exchange(true)) {
    logger()->debug("截图遮罩已在进行中，忽略重复热键");
    return false;
  }
  start_daemon_thread("snip", [this] {
    int code = -1;
    try {
      // Without a run_snipper the code is -1. An exception becomes -2, so the -1 warning below
      // does not log the same failure twice.
      code = options_.run_snipper ? options_.run_snipper() : -1;
    } catch (const std::exception& e) {
      logger()->warn("拉起截图遮罩失败：{}", e.what());
      code = -2;
    }
    if (code == -1) logger()->warn("拉起截图遮罩失败");
    // Any negative code shows the start failure, 0 goes on to recognition, and 3 shows the busy
    // clipboard. Any other positive code, such as a snip with no selection, shows nothing.
    if (code < 0) {
      push_status("err", SNIP_START_FAILED);
    } else if (code == 0) {
      // Let the clipboard settle before it is read.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      recognise_clipboard();
    } else if (code == 3) {
      push_status("err", SNIP_CLIPBOARD_BUSY_TEXT);
    }
    // The flag is cleared only after recognise_clipboard returns, which does not wait for the
    // page, so wait_idle covers the snipper and the hand-off.
    snipping_ = false;
  });
  return true;
}

void DesktopHotkeys::recognise_clipboard() {
  // The consent check and the recognition script sit in separate try blocks, so a failed consent
  // check still lets the script run.
  try {
    // The consent question opens in the window: a hidden window would make the key seem dead.
    if (options_.consent_wanted()) {
      logger()->info("热键识别前要先问在线识别的同意：把窗口拿到前面");
      options_.show_window();
    }
  } catch (const std::exception& e) {
    logger()->debug("检查同意状态失败：{}", e.what());
  }
  try {
    options_.run_in_page(AUTO_RECOGNIZE_SCRIPT);
  } catch (const std::exception& e) {
    logger()->debug("同步到桌面窗口失败（不影响平板本身的结果）：{}", e.what());
  }
}

bool DesktopHotkeys::wait_idle(std::chrono::milliseconds limit) const {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // Checks the flag every 10 ms until it clears or the limit passes.
  while (snipping_) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

void DesktopHotkeys::push_status(const std::string& kind, const std::string& text) {
  try {
    // Both arguments go through JSON encoding, so quotes and line breaks become valid script
    // string literals; for example, a"b arrives as "a\"b". The call does nothing when the page has
    // not defined showStatus.
    options_.run_in_page("window.showStatus && showStatus(" + nlohmann::json(kind).dump() + ", " +
                         nlohmann::json(text).dump() + ")");
  } catch (const std::exception& e) {
    logger()->debug("同步到桌面窗口失败（不影响平板本身的结果）：{}", e.what());
  }
}

// Keys follow the order of manager_.names(), and a name with no result counts as failed. available
// is true when at least one key is registered or on its fallback, and the note is shown only then.
nlohmann::json DesktopHotkeys::state() const {
  auto results = manager_.results();
  nlohmann::json keys = nlohmann::json::array();
  bool any = false;
  for (const auto& name : manager_.names()) {
    auto it = results.find(name);
    auto state = it == results.end() ? HotkeyState::failed : it->second;
    any |= state == HotkeyState::registered || state == HotkeyState::fallback;
    keys.push_back({{"name", name}, {"state", to_string(state)}});
  }
  return {{"available", any}, {"reason", manager_.unavailable_reason()}, {"note", any ? options_.note : ""}, {"keys", keys}};
}

}  // namespace mwk::shell
