/*
 * Moves text and pictures between the service and the desktop clipboard. It asks the open window's
 * clipboard callback first and otherwise runs wl-copy, wl-paste or xclip as child processes
 * without a shell. find_program resolves each tool on the search path, and spawn_tool starts it
 * with a few chosen environment variables, default signal handling and none of the service's
 * descriptors. run_for_output and run_with_input wrap spawn_tool with a pipe and a deadline.
 * ClipboardImage::png tries Wayland before X11, and when no PNG is offered it falls back to the
 * first copied file, which first_copied_file and read_picture_file check.
 */
#include "shell/clipboard.h"

#include <fcntl.h>
#include <poll.h>
#include <cerrno>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

#include "foundation/errors.h"
#include "foundation/log.h"

extern char** environ;

namespace mwk::shell {

// Splits PATH on ':' and returns the first directory whose entry of this name this process may
// execute. An empty element is skipped, not taken as the current folder. With no lookup or no
// PATH, /usr/local/bin:/usr/bin:/bin is searched. Example: PATH "/opt/x::/usr/bin" and "xclip"
// checks /opt/x/xclip, then /usr/bin/xclip.
std::optional<std::string> find_program(const std::string& name, const EnvLookup& env) {
  auto path = env ? env("PATH") : std::nullopt;
  std::stringstream dirs(path.value_or("/usr/local/bin:/usr/bin:/bin"));
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (dir.empty()) continue;
    auto candidate = std::filesystem::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return std::nullopt;
}

namespace {

// Only these six variables reach the tool, and only those the lookup answers; a missing one is
// left out rather than set empty. With no lookup at all, the tool starts with an empty
// environment.
std::vector<std::string> child_environment(const EnvLookup& env) {
  std::vector<std::string> env_text;
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "XAUTHORITY", "PATH", "HOME"}) {
    if (auto value = env ? env(name) : std::nullopt) env_text.push_back(std::string(name) + "=" + *value);
  }
  return env_text;
}

// Starts a desktop tool without a shell: standard input from `input_fd` and output to
// `output_fd` (/dev/null where -1), errors discarded. The tool keeps none of our descriptors (the
// clipboard tools stay behind to serve the selection, and must not hold our sockets, log file or
// pipes) and starts with default signal handling, not the service's blocked stop signals and
// ignored SIGPIPE. The process id, or -1.
pid_t spawn_tool(const std::vector<std::string>& argv, const EnvLookup& env, int input_fd, int output_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (input_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, input_fd, STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  if (output_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, output_fd, STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // Descriptors 0 to 2 were arranged just above; closing every one from 3 upward is what leaves
  // the tool none of ours.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  auto env_text = child_environment(env);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, pipe_only;
  sigemptyset(&none);
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  // The empty mask clears any blocked signals the calling thread passes on, and SIGPIPE goes back
  // to its default action; both take effect only because of the flags set next.
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &pipe_only);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  // posix_spawn does not search PATH, so argv[0] must be a full path, as find_program returns. On
  // failure the pid is not used.
  int spawned = posix_spawn(&pid, args[0], &actions, &attributes, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  return spawned == 0 ? pid : -1;
}

}  // namespace

std::optional<std::string> run_for_output(const std::vector<std::string>& argv, const EnvLookup& env,
                                          std::size_t max_bytes, int timeout_ms) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  // The parent closes its write end right after spawning, so the read end reaches end of file once
  // the tool closes its output or exits. O_CLOEXEC keeps both ends from leaking into tools started
  // from other threads.
  pid_t pid = spawn_tool(argv, env, -1, out[1]);
  ::close(out[1]);
  if (pid < 0) {
    ::close(out[0]);
    return std::nullopt;
  }
  std::string output;
  bool complete = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // Each pass waits at most the time left, and a poll timeout or interruption loops back to
  // recompute it. Only end of file (read returns 0) marks the output complete. A read error, the
  // deadline, or output past max_bytes all leave it incomplete. Example: with max_bytes 65536,
  // reads of 65536 and then 4464 bytes reach 70000 and stop the loop, so the result is nothing.
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[65536];
    ssize_t n = ::read(out[0], chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      complete = n == 0;
      break;
    }
    output.append(chunk, static_cast<std::size_t>(n));
    if (output.size() > max_bytes) break;
  }
  ::close(out[0]);
  int status = 0;
  // An unfinished tool is killed before the wait, so waitpid cannot block on it. The output counts
  // only on a normal exit with status 0.
  if (!complete) ::kill(pid, SIGKILL);
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!complete || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return output;
}

int run_with_input(const std::vector<std::string>& argv, const std::string& input, const EnvLookup& env,
                   int timeout_ms) {
  int in[2];
  if (pipe2(in, O_CLOEXEC) != 0) return -1;
  pid_t pid = spawn_tool(argv, env, in[0], -1);
  ::close(in[0]);
  if (pid < 0) {
    ::close(in[1]);
    return -1;
  }
  // SIGPIPE would end the service if the tool exits before reading.
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  // SIGPIPE is blocked in this thread only, so a write to a tool that already exited fails with
  // EPIPE and ends the feeding loop; the exit status still decides the result.
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  std::size_t written = 0;
  while (written < input.size()) {
    ssize_t n = ::write(in[1], input.data() + written, input.size() - written);
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  ::close(in[1]);
  timespec no_wait{0, 0};
  // Takes back any SIGPIPE the writes left pending, so restoring the old mask cannot deliver it to
  // the service.
  while (sigtimedwait(&pipe_set, nullptr, &no_wait) > 0) {
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);

  // Checks the tool every 5 ms. A normal exit gives its status, and death by a signal gives -1.
  // Past the deadline the tool is killed and reaped, so it leaves no zombie.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (true) {
    int status = 0;
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

ClipboardText::ClipboardText(EnvLookup env, std::function<bool(const std::string&)> window_clipboard)
    : env_(std::move(env)), window_clipboard_(std::move(window_clipboard)) {}

// The window's callback wins when it reports success. Otherwise wl-copy is preferred to xclip, and
// a display variable that is set without its tool installed falls through to the next. A status of
// -1 means the tool could not start or timed out; it is reported like any other non-zero exit.
void ClipboardText::set_text(const std::string& text) const {
  if (window_clipboard_ && window_clipboard_(text)) return;
  std::vector<std::string> command;
  if (env_("WAYLAND_DISPLAY")) {
    if (auto tool = find_program("wl-copy", env_)) command = {*tool};
  }
  if (command.empty() && env_("DISPLAY")) {
    if (auto tool = find_program("xclip", env_)) command = {*tool, "-selection", "clipboard", "-in"};
  }
  if (command.empty()) {
    throw NotReady("这台电脑上没有可用的剪贴板", "在桌面环境里运行 Mathwick，或安装 xclip / wl-clipboard",
                   "no_clipboard");
  }
  int status = run_with_input(command, text, env_);
  if (status != 0) {
    log::get("mwk.clipboard")->warn("{} 退出状态 {}", command[0], status);
    throw std::runtime_error("写剪贴板失败");
  }
}

std::optional<std::filesystem::path> first_copied_file(const std::string& list) {
  std::stringstream lines(list);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::string scheme = "file://";
    if (line.rfind(scheme, 0) != 0) continue;  // comments, "copy", "cut", other schemes
    std::string rest = line.substr(scheme.size());
    // file:///path or file://localhost/path; another host is not this computer.
    if (rest.rfind("localhost/", 0) == 0) rest = rest.substr(9);
    if (rest.empty() || rest[0] != '/') continue;
    std::string path;
    for (std::size_t i = 0; i < rest.size(); ++i) {
      if (rest[i] == '%' && i + 2 < rest.size() && std::isxdigit(static_cast<unsigned char>(rest[i + 1])) &&
          std::isxdigit(static_cast<unsigned char>(rest[i + 2]))) {
        path += static_cast<char>(std::stoi(rest.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        path += rest[i];
      }
    }
    // A decoded NUL cannot be part of a file name, so such a line is passed over for the next.
    if (path.find('\0') != std::string::npos) continue;
    return std::filesystem::path(path);
  }
  return std::nullopt;
}

// The size is checked before anything is read, so a missing, empty or oversized file costs no
// read. The first bytes must then match the signature of PNG, JPEG, BMP, GIF, WebP (RIFF with WEBP
// at offset 8) or TIFF in either byte order. The TIFF signatures are given an explicit length of 4
// because they contain a NUL, where a plain literal would stop.
std::optional<std::string> read_picture_file(const std::filesystem::path& file, std::size_t max_bytes) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
  auto size = std::filesystem::file_size(file, ec);
  if (ec || size == 0 || size > max_bytes) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  std::string bytes(size, '\0');
  if (!in.read(bytes.data(), static_cast<std::streamsize>(size))) return std::nullopt;
  auto starts = [&bytes](std::string_view magic, std::size_t at = 0) {
    return bytes.size() >= at + magic.size() && std::string_view(bytes).substr(at, magic.size()) == magic;
  };
  bool picture = starts("\x89PNG\r\n\x1a\n") || starts("\xff\xd8\xff") || starts("BM") || starts("GIF8") ||
                 (starts("RIFF") && starts("WEBP", 8)) || starts(std::string_view("II*\0", 4)) ||
                 starts(std::string_view("MM\0*", 4));
  if (!picture) return std::nullopt;
  return bytes;
}

ClipboardImage::ClipboardImage(EnvLookup env, std::function<std::optional<std::string>()> window_clipboard)
    : env_(std::move(env)), window_clipboard_(std::move(window_clipboard)) {}

std::optional<std::string> ClipboardImage::png() const {
  // A screenshot is a few megabytes; anything far beyond is not a picture we would recognise.
  constexpr std::size_t kMaxImageBytes = 64u << 20;
  if (window_clipboard_) {
    if (auto image = window_clipboard_()) return image;
  }
  std::optional<std::string> image;
  if (env_("WAYLAND_DISPLAY")) {
    if (auto tool = find_program("wl-paste", env_)) {
      // run_for_output gives nothing unless wl-paste exits with status 0, so any failure here
      // moves on to the copied-files list.
      image = run_for_output({*tool, "--no-newline", "--type", "image/png"}, env_, kMaxImageBytes);
      if (!image) {
        auto list = run_for_output({*tool, "--no-newline", "--type", "text/uri-list"}, env_, 1 << 20);
        if (auto file = list ? first_copied_file(*list) : std::nullopt) image = read_picture_file(*file, kMaxImageBytes);
      }
    }
  }
  if (!image && env_("DISPLAY")) {
    if (auto tool = find_program("xclip", env_)) {
      // xclip answers a text clipboard's content for any target it does not hold: ask which
      // targets there are first.
      auto targets = run_for_output({*tool, "-selection", "clipboard", "-t", "TARGETS", "-o"}, env_, 1 << 16);
      if (targets && targets->find("image/png") != std::string::npos) {
        image = run_for_output({*tool, "-selection", "clipboard", "-t", "image/png", "-o"}, env_, kMaxImageBytes);
      } else if (targets && targets->find("text/uri-list") != std::string::npos) {
        auto list = run_for_output({*tool, "-selection", "clipboard", "-t", "text/uri-list", "-o"}, env_, 1 << 20);
        if (auto file = list ? first_copied_file(*list) : std::nullopt) image = read_picture_file(*file, kMaxImageBytes);
      }
    }
  }
  // A tool that exits with status 0 but writes nothing does not count as an image.
  if (image && image->empty()) image.reset();
  return image;
}

}  // namespace mwk::shell
