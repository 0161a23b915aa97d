#include "recognize/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "foundation/threads.h"

namespace mwk::recognize {

namespace {

struct SpawnRequest {
  const std::vector<std::string>* argv;
  bool own_group = false;  // watchdog start: new session instead of the parent-death signal
  pid_t pid = -1;
  int error = 0;
  const char* step = "";
  bool done = false;
};

// Closes every descriptor from 3 up except `keep` (async-signal-safe).
void close_inherited_descriptors(int keep) {
#ifdef SYS_close_range
  bool closed = (keep <= 3 || syscall(SYS_close_range, 3U, static_cast<unsigned>(keep - 1), 0U) == 0) &&
                syscall(SYS_close_range, static_cast<unsigned>(keep + 1), ~0U, 0U) == 0;
  if (closed) return;
#endif
  long max_fd = sysconf(_SC_OPEN_MAX);
  if (max_fd < 0 || max_fd > 65536) max_fd = 65536;
  for (int fd = 3; fd < max_fd; ++fd) {
    if (fd != keep) close(fd);
  }
}

// Runs in the forked child: only async-signal-safe calls until exec.
[[noreturn]] void exec_child(char* const* argv, pid_t parent, int report_fd, bool own_group) {
  // The service blocks its stop signals (it waits for them with sigwait) and ignores SIGPIPE; a
  // helper inheriting either would not stop on TERM or INT, or would not die on a broken pipe.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  signal(SIGPIPE, SIG_DFL);
  if (own_group) {
    setsid();
  } else {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);  // the parent died before the request took effect
  }
  int null_fd = open("/dev/null", O_RDWR);
  if (null_fd >= 0) {
    dup2(null_fd, 0);
    dup2(null_fd, 1);
    dup2(null_fd, 2);
    if (null_fd > 2) close(null_fd);
  }
  // Keep only the error-report pipe, which closes itself on a successful exec.
  close_inherited_descriptors(report_fd);
  execv(argv[0], argv);
  int err = errno;
  ssize_t ignored = write(report_fd, &err, sizeof err);
  (void)ignored;
  _exit(127);
}

void do_spawn(SpawnRequest& req) {
  std::vector<char*> argv;
  for (const auto& a : *req.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    req.error = errno;
    req.step = "pipe";
    return;
  }
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) exec_child(argv.data(), parent, report[1], req.own_group);
  close(report[1]);
  if (pid < 0) {
    req.error = errno;
    req.step = "fork";
    close(report[0]);
    return;
  }
  int child_error = 0;
  ssize_t n;
  do {
    n = read(report[0], &child_error, sizeof child_error);
  } while (n < 0 && errno == EINTR);
  close(report[0]);
  if (n == static_cast<ssize_t>(sizeof child_error)) {
    waitpid(pid, nullptr, 0);
    req.error = child_error;
    req.step = "exec";
    return;
  }
  req.pid = pid;
}

class Launcher {
 public:
  static Launcher& instance() {
    static Launcher* launcher = new Launcher();  // lives as long as the process, like its thread
    return *launcher;
  }

  pid_t spawn(const std::vector<std::string>& argv, bool own_group) {
    SpawnRequest req{&argv, own_group};
    {
      std::unique_lock lock(mutex_);
      queue_.push_back(&req);
      wake_.notify_all();
      done_.wait(lock, [&] { return req.done; });
    }
    if (req.pid < 0) {
      throw std::system_error(req.error, std::generic_category(),
                              std::string(req.step) + " " + (argv.empty() ? "" : argv[0]));
    }
    return req.pid;
  }

 private:
  Launcher() {
    start_daemon_thread("child-launcher", [this] { run(); });
  }

  void run() {
    std::unique_lock lock(mutex_);
    while (true) {
      wake_.wait(lock, [&] { return !queue_.empty(); });
      SpawnRequest* req = queue_.front();
      queue_.pop_front();
      lock.unlock();
      do_spawn(*req);
      lock.lock();
      req->done = true;
      done_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_, done_;
  std::deque<SpawnRequest*> queue_;
};

}  // namespace

pid_t spawn_tethered(const std::vector<std::string>& argv) {
  if (argv.empty()) throw std::invalid_argument("spawn_tethered: empty command");
  return Launcher::instance().spawn(argv, false);
}

const char* const WATCHDOG_SCRIPT =
    "parent=\"$1\"; shift\n"
    "\"$@\" &\n"
    "server=$!\n"
    "trap 'kill -9 \"$server\" 2>/dev/null; exit 0' TERM INT\n"
    "while kill -0 \"$parent\" 2>/dev/null && kill -0 \"$server\" 2>/dev/null; do\n"
    "  sleep 2 & wait $!\n"
    "done\n"
    "kill -9 \"$server\" 2>/dev/null\n"
    "wait \"$server\" 2>/dev/null\n";

pid_t spawn_watched(const std::vector<std::string>& argv, pid_t parent) {
  if (argv.empty()) throw std::invalid_argument("spawn_watched: empty command");
  std::vector<std::string> shell = {"/bin/sh", "-c", WATCHDOG_SCRIPT, WATCHDOG_NAME, std::to_string(parent)};
  shell.insert(shell.end(), argv.begin(), argv.end());
  return Launcher::instance().spawn(shell, true);
}

bool kill_group(pid_t leader, std::chrono::milliseconds wait) {
  if (leader <= 0) return false;
  if (kill(-leader, SIGKILL) != 0 && errno == ESRCH) {
    waitpid(leader, nullptr, WNOHANG);
    return false;
  }
  auto deadline = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < deadline) {
    pid_t r = waitpid(leader, nullptr, WNOHANG);
    if (r == leader || (r < 0 && errno == ECHILD)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

bool child_running(pid_t pid) {
  if (pid <= 0) return false;
  int status = 0;
  pid_t r = waitpid(pid, &status, WNOHANG);
  if (r == 0) return true;
  if (r < 0 && errno == ECHILD) return kill(pid, 0) == 0;  // not our child (already reaped elsewhere)
  return false;
}

bool kill_child(pid_t pid, std::chrono::milliseconds wait) {
  if (pid <= 0) return false;
  if (kill(pid, SIGKILL) != 0 && errno == ESRCH) {
    waitpid(pid, nullptr, WNOHANG);
    return false;
  }
  auto deadline = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < deadline) {
    pid_t r = waitpid(pid, nullptr, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace mwk::recognize
