// A labelled step of object-model work: a host-call failure inside it is logged and becomes Busy
// (code "com") naming the step, so the teacher learns which step WPS did not answer; other
// failures pass through unchanged.
#pragma once

#include <string>
#include <utility>

#include "foundation/errors.h"
#include "foundation/log.h"

namespace mwk::writer {

template <class F>
auto com_step(const std::string& label, F&& fn) {
  try {
    return std::forward<F>(fn)();
  } catch (const HostCallError& e) {
    log::get("mwk.word")->warn("WPS 没有响应「{}」：{}", label, e.what());
    throw Busy("WPS 没有响应「" + label + "」这一步", "确认 WPS 没有弹出对话框，稍后再试", "com");
  }
}

}  // namespace mwk::writer
