/*
 * Starts child processes through posix_spawn with no shell. run_captured sends standard output and
 * error into one pipe and reads it until end of file, the deadline, or a short drain after the
 * child exits. run_detached sends every stream to /dev/null and only waits. Both paths build argv
 * with argv_of, reset signals with SpawnAttributes, close every descriptor from 3 up through
 * FileActions, and use wait_child, which kills the child at the deadline. Captured bytes are
 * capped near 1 MiB, cleaned by valid_utf8, then trimmed.
 */
#include "links/adb_command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include "foundation/text.h"

// Passed to every spawn, so each child gets this process's environment.
extern char** environ;

namespace mwk::links {
namespace {

using Clock = std::chrono::steady_clock;

// Attributes every child gets: default signal handling instead of the service's blocked stop
// signals and ignored SIGPIPE, and optionally a session of its own.
struct SpawnAttributes {
  // Initialised in the constructor and destroyed in the destructor, so the object owns it for its
  // whole life.
  posix_spawnattr_t attributes;
  explicit SpawnAttributes(bool new_session) {
    posix_spawnattr_init(&attributes);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    // These four signals go back to their default action in the child, whatever the parent had set
    // for them.
    for (int signal : {SIGPIPE, SIGINT, SIGTERM, SIGCHLD}) sigaddset(&defaults, signal);
    // An empty mask, so the child starts with no signal blocked.
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    // A session of its own detaches the child from the caller's session and process group.
    if (new_session) flags |= POSIX_SPAWN_SETSID;
    posix_spawnattr_setflags(&attributes, flags);
  }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes); }
};

struct FileActions {
  posix_spawn_file_actions_t actions;
  FileActions() { posix_spawn_file_actions_init(&actions); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
};

// argv[0] points into program_text and every other entry points into args. Both must outlive the
// returned vector. The const_cast is only there because the spawn call takes non-const pointers.
std::vector<char*> argv_of(const std::filesystem::path& program, const std::vector<std::string>& args,
                           std::string& program_text) {
  program_text = program.string();
  std::vector<char*> argv{program_text.data()};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// Waits for the child until the deadline; kills it at the deadline. True when it exited in time.
bool wait_child(pid_t pid, Clock::time_point deadline, int& status) {
  while (true) {
    pid_t done = waitpid(pid, &status, WNOHANG);
    // Returns true only when the child was reaped. A waitpid error other than EINTR ends the wait
    // as not exited.
    if (done == pid || (done < 0 && errno != EINTR)) return done == pid;
    if (Clock::now() >= deadline) {
      // The blocking waitpid after SIGKILL reaps the child, so no zombie is left behind.
      kill(pid, SIGKILL);
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return false;
    }
    // Checks the child every 10 ms until the deadline.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Death by signal maps to 128 plus the signal number, so SIGKILL (9) gives 137.
int exit_status(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

// Fractional seconds are kept: 2.5 gives a deadline 2500 ms from now.
Clock::time_point deadline_after(double seconds) {
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

}  // namespace

// The lead byte gives the sequence length: 0xxxxxxx is 1 byte, 110xxxxx is 2, 1110xxxx is 3,
// 11110xxx is 4. Only the following bytes' top two bits are then checked. A bad sequence yields
// one replacement character and resumes at the next byte, so "\xC3(" becomes U+FFFD followed by
// "(".
std::string valid_utf8(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    auto c = static_cast<unsigned char>(bytes[i]);
    std::size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool valid = length > 0 && i + length <= bytes.size();
    for (std::size_t k = 1; valid && k < length; ++k) {
      valid = (static_cast<unsigned char>(bytes[i + k]) & 0xC0) == 0x80;
    }
    if (valid) {
      out.append(bytes, i, length);
      i += length;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

CommandResult run_captured(const std::filesystem::path& program, const std::vector<std::string>& args,
                           double timeout_seconds) {
  CommandResult result;
  int pipe_fds[2];
  // Close-on-exec keeps both pipe ends out of the child except as its duplicated output and error
  // streams.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
    result.outcome = CommandResult::Outcome::failed_to_start;
    result.output = std::strerror(errno);
    return result;
  }
  FileActions files;
  posix_spawn_file_actions_addopen(&files.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&files.actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&files.actions, pipe_fds[1], STDERR_FILENO);
  // Closes every descriptor from 3 up in the child, including the original pipe ends.
  posix_spawn_file_actions_addclosefrom_np(&files.actions, 3);
  SpawnAttributes attributes(false);
  std::string program_text;
  auto argv = argv_of(program, args, program_text);
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, program_text.c_str(), &files.actions, &attributes.attributes, argv.data(), environ);
  // The parent drops its write end at once. Otherwise read would never return 0, because the
  // parent itself would still hold a writer.
  close(pipe_fds[1]);
  if (spawned != 0) {
    close(pipe_fds[0]);
    result.outcome = CommandResult::Outcome::failed_to_start;
    result.output = std::strerror(spawned);
    return result;
  }
  auto deadline = deadline_after(timeout_seconds);
  std::string bytes;
  int status = 0;
  bool exited = false;
  // After the child's exit, whatever is already in the pipe is read; a grandchild holding the
  // pipe open gets a short grace, not the whole deadline.
  std::optional<Clock::time_point> drain_until;
  while (true) {
    auto now = Clock::now();
    // After the child exits, the limit is the earlier of the drain end and the deadline.
    auto limit = drain_until ? std::min(*drain_until, deadline) : deadline;
    if (now >= limit) break;
    pollfd p{pipe_fds[0], POLLIN, 0};
    int wait_ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(limit - now).count());
    // Waits at most 20 ms per round so that waitpid is checked between reads. Near the limit the
    // wait can shrink to 0.
    int ready = poll(&p, 1, std::min(wait_ms, 20));
    if (ready > 0) {
      char chunk[4096];
      ssize_t n = read(pipe_fds[0], chunk, sizeof chunk);
      if (n > 0) {
        // Past 1 MiB, chunks are still read, so the child never blocks on a full pipe, but they
        // are dropped. The last kept chunk can overshoot by up to 4095 bytes.
        if (bytes.size() < (1u << 20)) bytes.append(chunk, static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0) break;  // every writer is gone
    }
    // A read error or an empty poll falls through to here. Once the child is reaped, only 100 ms
    // more are spent draining what it left in the pipe.
    if (!exited && waitpid(pid, &status, WNOHANG) == pid) {
      exited = true;
      drain_until = Clock::now() + std::chrono::milliseconds(100);
    }
  }
  close(pipe_fds[0]);
  // Reached when the pipe closed or the deadline passed before the child was reaped. wait_child
  // either reaps the child or kills it at the same deadline.
  if (!exited) exited = wait_child(pid, deadline, status);
  if (!exited) {
    // On timeout any captured output is dropped and status stays -1.
    result.outcome = CommandResult::Outcome::timed_out;
    return result;
  }
  result.status = exit_status(status);
  result.output = trim(valid_utf8(bytes));
  return result;
}

// No pipe is involved, so waiting for the exit is the only work after the spawn. The new session
// keeps the child apart from the caller's process group.
CommandResult run_detached(const std::filesystem::path& program, const std::vector<std::string>& args,
                           double timeout_seconds) {
  CommandResult result;
  FileActions files;
  posix_spawn_file_actions_addopen(&files.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&files.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&files.actions, 3);
  SpawnAttributes attributes(true);
  std::string program_text;
  auto argv = argv_of(program, args, program_text);
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, program_text.c_str(), &files.actions, &attributes.attributes, argv.data(), environ);
  if (spawned != 0) {
    result.outcome = CommandResult::Outcome::failed_to_start;
    result.output = std::strerror(spawned);
    return result;
  }
  int status = 0;
  if (!wait_child(pid, deadline_after(timeout_seconds), status)) {
    result.outcome = CommandResult::Outcome::timed_out;
    return result;
  }
  result.status = exit_status(status);
  return result;
}

}  // namespace mwk::links
