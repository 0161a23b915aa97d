// A seam: a named operation of shared code that the entry replaces with this build's
// implementation once, at start-up, before the first request. Callers always go through the
// seam, so the replacement takes effect everywhere, also in calls from other shared parts.
#pragma once

#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

namespace mwk::office {

template <class Signature>
class Seam;

template <class R, class... Args>
class Seam<R(Args...)> {
 public:
  // `original` is the shared code's own implementation (the Windows one, or a failure).
  Seam(std::string name, std::function<R(Args...)> original) : name_(std::move(name)), fn_(std::move(original)) {}

  // Replaces the operation; only once.
  void assign(std::function<R(Args...)> replacement) {
    std::lock_guard lock(mutex_);
    if (replaced_) throw std::logic_error("seam " + name_ + " is already replaced");
    fn_ = std::move(replacement);
    replaced_ = true;
  }

  R operator()(Args... args) const {
    std::function<R(Args...)> fn;
    {
      std::lock_guard lock(mutex_);
      fn = fn_;
    }
    return fn(std::forward<Args>(args)...);
  }

  const std::string& name() const { return name_; }
  bool replaced() const {
    std::lock_guard lock(mutex_);
    return replaced_;
  }

 private:
  std::string name_;
  mutable std::mutex mutex_;
  std::function<R(Args...)> fn_;
  bool replaced_ = false;
};

}  // namespace mwk::office
