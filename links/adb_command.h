// Running `adb` as a child process: no shell, no inherited descriptors, default signal handling,
// and a deadline after which the child is killed.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace mwk::links {

struct CommandResult {
  enum class Outcome { exited, timed_out, failed_to_start };
  Outcome outcome = Outcome::exited;
  int status = -1;     // exit status when exited
  std::string output;  // standard output and error (UTF-8, undecodable bytes replaced), trimmed
};

// Runs the program with the arguments and captures its output. A grandchild that keeps the
// output pipe open (an adb server forked by the client) does not hold the call past the child's
// exit.
CommandResult run_captured(const std::filesystem::path& program, const std::vector<std::string>& args,
                           double timeout_seconds);

// Runs the program with every standard stream on the null device, in a session of its own, and
// waits for it up to the deadline.
CommandResult run_detached(const std::filesystem::path& program, const std::vector<std::string>& args,
                           double timeout_seconds);

// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string valid_utf8(const std::string& bytes);

}  // namespace mwk::links
