// A labelled step of object-model work, shared by the presentation and writer code. A host-call
// failure inside it is logged and becomes an error naming the step:
//  - the object (or this WPS) has no such member: NotReady "这个 WPS 不支持「step」" (code
//    "unsupported"): updating WPS helps, retrying does not;
//  - anything else (a refusal, no answer in time): Busy "WPS 没有响应「step」这一步" (code "com"),
//    keeping the failure's own hint when it has one (a step WPS already received cannot be
//    recalled, and the teacher should look before retrying).
// Other failures pass through unchanged.
#pragma once

#include <string>
#include <utility>

#include "foundation/errors.h"
#include "foundation/log.h"

namespace mwk::wps_bridge {

// COM's "unknown name" and "member not found".
inline constexpr long DISP_E_UNKNOWNNAME_HRESULT = -2147352570;
inline constexpr long DISP_E_MEMBERNOTFOUND_HRESULT = -2147352573;

// A batch that got no reply in time. `taken`: the add-in had already received it, so it may still
// run; nothing may repeat it elsewhere in the same request.
class HostTimeout : public HostCallError {
 public:
  HostTimeout(long hresult, std::string text, bool taken) : HostCallError(hresult, std::move(text)), taken_(taken) {}
  bool taken() const { return taken_; }

 private:
  bool taken_;
};

// True when the failure says the member does not exist (the add-in's texts, or COM's codes).
inline bool is_missing_member(const HostCallError& e) {
  if (e.hresult() == DISP_E_UNKNOWNNAME_HRESULT || e.hresult() == DISP_E_MEMBERNOTFOUND_HRESULT) return true;
  const std::string text = e.what();
  static const std::string no_member = "对象没有成员 ";
  static const std::string not_method = " 不是方法";
  return text.rfind(no_member, 0) == 0 ||
         (text.size() >= not_method.size() && text.compare(text.size() - not_method.size(), not_method.size(), not_method) == 0);
}

template <class F>
auto com_step(const std::string& label, F&& fn) {
  try {
    return std::forward<F>(fn)();
  } catch (const HostCallError& e) {
    if (is_missing_member(e)) {
      log::get("mwk.wps_bridge")->warn("这个 WPS 不支持「{}」：{}", label, e.what());
      throw NotReady("这个 WPS 不支持「" + label + "」", "把 WPS 更新到最新版本再试", "unsupported");
    }
    log::get("mwk.wps_bridge")->warn("WPS 没有响应「{}」：{}", label, e.what());
    throw Busy("WPS 没有响应「" + label + "」这一步", e.hint().empty() ? "确认 WPS 没有弹出对话框，稍后再试" : e.hint(), "com");
  }
}

}  // namespace mwk::wps_bridge
