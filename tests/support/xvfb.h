// A private X server (Xvfb) for tests that need a display.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

namespace mwk::testing {

class Xvfb {
 public:
  Xvfb() : Xvfb(90 + (::getpid() % 100), 400) {}
  // A server on the first free display number in [first, last), with a screen of that size.
  Xvfb(int first, int last, const std::string& screen = "1280x800x24") {
    for (int n = first; n < last; ++n) {
      if (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n)) ||
          std::filesystem::exists("/tmp/.X" + std::to_string(n) + "-lock")) {
        continue;
      }
      display_ = ":" + std::to_string(n);
      pid_ = fork();
      if (pid_ == 0) {
        execlp("Xvfb", "Xvfb", display_.c_str(), "-screen", "0", screen.c_str(), "-nolisten", "tcp",
               static_cast<char*>(nullptr));
        _exit(127);
      }
      auto socket = "/tmp/.X11-unix/X" + std::to_string(n);
      for (int i = 0; i < 200; ++i) {
        if (std::filesystem::exists(socket)) return;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) break;  // lost the race for this number
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    throw std::runtime_error("Xvfb did not start");
  }
  ~Xvfb() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& display() const { return display_; }

 private:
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
