// Starting helper programs that must not outlive the service.
//
// On Linux the child asks the kernel for SIGKILL when its parent goes away
// (PR_SET_PDEATHSIG). The kernel's "parent" is the thread that forked, so every child is forked
// by one launcher thread that lives as long as the process; a request thread that ends never
// takes its children with it. All three standard streams go to the null device and no other
// descriptor of the service is inherited.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace mwk::recognize {

// Starts `argv[0]` with those arguments; throws std::system_error when fork or exec fails.
pid_t spawn_tethered(const std::vector<std::string>& argv);

// Where no parent-death signal exists (macOS): starts `/bin/sh` with a watchdog script, detached
// as the leader of a new process group, which runs the command and kills it with SIGKILL as soon
// as `parent` or the command is gone (checked every two seconds), or when the shell gets TERM or
// INT. Returns the shell's process id, which is also the group id.
pid_t spawn_watched(const std::vector<std::string>& argv, pid_t parent);
inline constexpr const char* WATCHDOG_NAME = "mwk-glm-watchdog";
extern const char* const WATCHDOG_SCRIPT;

// SIGKILL to a whole process group, then wait up to `wait` for its leader.
bool kill_group(pid_t leader, std::chrono::milliseconds wait = std::chrono::seconds(5));

// True while the child runs; reaps it once it has ended.
bool child_running(pid_t pid);

// SIGKILL and wait up to `wait` for it to end; false when it was already gone.
bool kill_child(pid_t pid, std::chrono::milliseconds wait = std::chrono::seconds(5));

}  // namespace mwk::recognize
