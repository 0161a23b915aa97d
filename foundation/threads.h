// Named background threads. A failure that escapes the thread body is logged under `mwk.crash`
// ("线程 %s 未捕获的异常") instead of ending the process.
#pragma once

#include <functional>
#include <string>
#include <thread>

namespace mwk {

std::thread start_thread(std::string name, std::function<void()> body);

// Detached form for daemon work that nobody joins.
void start_daemon_thread(std::string name, std::function<void()> body);

// Installs the handler that logs a failure nobody caught on the main thread
// (CRITICAL "未捕获的异常") before the process ends.
void install_uncaught_failure_hooks();

}  // namespace mwk
