#include "foundation/threads.h"

#include <execinfo.h>

#include <cstdlib>
#include <exception>

#include "foundation/errors.h"
#include "foundation/log.h"

namespace mwk {
namespace {

std::string stack_trace() {
  void* frames[64];
  int n = backtrace(frames, 64);
  char** symbols = backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; symbols && i < n; ++i) {
    out += "\n  ";
    out += symbols[i];
  }
  std::free(symbols);
  return out;
}

std::function<void()> guarded(std::string name, std::function<void()> body) {
  return [name = std::move(name), body = std::move(body)] {
    log::set_thread_name(name);
    try {
      body();
    } catch (...) {
      log::get("mwk.crash")->error("线程 {} 未捕获的异常\n{}", name, describe_failure(std::current_exception()));
    }
  };
}

}  // namespace

std::thread start_thread(std::string name, std::function<void()> body) {
  return std::thread(guarded(std::move(name), std::move(body)));
}

void start_daemon_thread(std::string name, std::function<void()> body) {
  std::thread(guarded(std::move(name), std::move(body))).detach();
}

void install_uncaught_failure_hooks() {
  std::set_terminate([] {
    auto failure = std::current_exception();
    auto crash = log::get("mwk.crash");
    if (log::thread_name() == "MainThread" || log::thread_name() == "main") {
      crash->critical("未捕获的异常\n{}{}", describe_failure(failure), stack_trace());
    } else {
      crash->error("线程 {} 未捕获的异常\n{}{}", log::thread_name(), describe_failure(failure), stack_trace());
    }
    crash->flush();
    std::_Exit(1);
  });
}

}  // namespace mwk
