// The window mirror's picture routes for the tablet: the writer window's live frame (JPEG, or
// 304 when unchanged since the fingerprint the tablet holds) and the mirror's status, which
// combines whether the window can be captured with what the writer binding can do there. The
// frame never touches the office-call worker, so it keeps moving during a slow insertion.
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "service/http_service.h"

namespace mwk::service {

inline constexpr int MIRROR_MIN_WIDTH = 600;
inline constexpr int MIRROR_MAX_WIDTH = 2000;
inline constexpr int MIRROR_DEFAULT_WIDTH = 1400;

struct MirrorFrame {
  bool ok = false;
  bool changed = false;
  std::string hash;
  std::string title;  // the window's title
  std::string jpeg;   // empty when unchanged
  std::string error;
};

// Assigned by the entry. `frame` captures the writer window the binding prefers; `capture_probe`
// says whether capture works ({ok, reason, ...}); `locator_probe` runs on the office-call worker
// and returns the writer binding's capabilities (it may fail).
struct MirrorOperations {
  std::function<MirrorFrame(int max_width, const std::string& since)> frame;
  std::function<nlohmann::json()> capture_probe;
  std::function<nlohmann::json()> locator_probe;
};

// `w` of the frame route: an integer clamped to 600..2000; anything else is 1400.
int frame_width_parameter(const std::string& text);

// UTF-8 text percent-encoded, leaving letters, digits and "_.-~/" as they are.
std::string percent_encode(const std::string& text);

// The status warning: when the binding works but edits another window than the one mirrored.
std::string mirror_warning(const nlohmann::json& capabilities);

void register_mirror_routes(HttpService& http, MirrorOperations& mirror);

}  // namespace mwk::service
