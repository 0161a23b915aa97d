// A private X server (Xvfb) for tests that need a display.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace mwk::testing {

class Xvfb {
 public:
  Xvfb() : Xvfb(90 + (::getpid() % 100), 400) {}
  // A server on the first free display number in [first, last), with a screen of that size and
  // any further server options. A number counts as ours only once our server has reported it
  // ready through -displayfd: a socket seen on disk may belong to another test's server that
  // took the number between our check and our start.
  Xvfb(int first, int last, const std::string& screen = "1280x800x24",
       const std::vector<std::string>& options = {}) {
    for (int n = first; n < last; ++n) {
      if (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n)) ||
          std::filesystem::exists("/tmp/.X" + std::to_string(n) + "-lock")) {
        continue;
      }
      if (try_start(n, screen, options)) return;
    }
    throw std::runtime_error("Xvfb did not start on any display of :" + std::to_string(first) + "-:" +
                             std::to_string(last - 1));
  }
  ~Xvfb() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;
  const std::string& display() const { return display_; }

 private:
  bool try_start(int number, const std::string& screen, const std::vector<std::string>& options) {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("no pipe for Xvfb");
    std::string display = ":" + std::to_string(number);
    pid_t pid = fork();
    if (pid == 0) {
      dup2(ready[1], 3);  // dup2 clears close-on-exec on the copy
      std::vector<std::string> args = {"Xvfb", display, "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp"};
      args.insert(args.end(), options.begin(), options.end());
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      int null_fd = open("/dev/null", O_WRONLY);
      if (null_fd >= 0) dup2(null_fd, 2);
      execvp("Xvfb", argv.data());
      _exit(127);
    }
    close(ready[1]);
    // The server writes its display number once it accepts connections; it exits (closing the
    // pipe) when the number is taken.
    std::string reported;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (reported.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{ready[0], POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[32];
      ssize_t got = read(ready[0], buf, sizeof buf);
      if (got <= 0) break;
      reported.append(buf, static_cast<size_t>(got));
    }
    close(ready[0]);
    if (reported.find('\n') != std::string::npos && std::stoi(reported) == number) {
      pid_ = pid;
      display_ = display;
      return true;
    }
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    return false;
  }

  std::string display_;
  pid_t pid_ = -1;
};

// Output of a command run through /bin/sh (test code only).
inline std::string command_output(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
    pclose(pipe);
  }
  return out;
}

}  // namespace mwk::testing
