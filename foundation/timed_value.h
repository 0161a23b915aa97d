// A value that is expensive to work out and changes rarely (the LAN address, read from the
// kernel's interface list): worked out again at most once per interval, whoever asks.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>

namespace mwk {

template <typename T>
class TimedValue {
 public:
  using Clock = std::chrono::steady_clock;

  TimedValue(Clock::duration interval, std::function<T()> compute)
      : interval_(interval), compute_(std::move(compute)) {}

  // The value, worked out anew when the last one is older than the interval. A failure to work
  // it out propagates and keeps nothing, so the next call tries again.
  T get() {
    std::lock_guard lock(mutex_);
    auto now = Clock::now();
    if (!value_ || now - computed_at_ >= interval_) {
      value_ = compute_();
      computed_at_ = now;
    }
    return *value_;
  }

 private:
  const Clock::duration interval_;
  std::function<T()> compute_;
  std::mutex mutex_;
  std::optional<T> value_;
  Clock::time_point computed_at_{};
};

}  // namespace mwk
