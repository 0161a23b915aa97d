/*
 * Starts the desktop opener program as a child process, with the target as its only argument, and
 * lets a background thread reap it, so the caller never waits for the opener to exit.
 */
#include "service/system_open.h"

#include <spawn.h>
#include <sys/wait.h>

#include <stdexcept>
#include <system_error>
#include <vector>

#include "foundation/threads.h"

extern char** environ;

namespace mwk::service {

void open_with(const std::string& opener, const std::string& target) {
  // An empty target is refused along with one that starts with "-".
  if (target.empty() || target[0] == '-') throw std::invalid_argument("refused opener target");
  std::vector<char*> argv = {const_cast<char*>(opener.c_str()), const_cast<char*>(target.c_str()), nullptr};
  pid_t pid = 0;
  int failure = posix_spawnp(&pid, opener.c_str(), nullptr, nullptr, argv.data(), environ);
  if (failure != 0) throw std::system_error(failure, std::generic_category(), "posix_spawnp " + opener);
  start_daemon_thread("open-reaper", [pid] {
    int status = 0;
    // waitpid is repeated only when a signal interrupts it, so the finished child does not linger
    // as a zombie.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  });
}

}  // namespace mwk::service
