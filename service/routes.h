// The index of every route the service answers, with its methods, access class and whether a
// repeated write with a request id is replayed. The guard and the 404/405 replies read it, so a
// route's access rule is written once, here, also for routes whose handlers come later.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace mwk::service {

enum class Access {
  window,               // loopback callers only; non-safe methods also not cross-site
  paired,               // loopback, or network callers with the pairing token
  open,                 // anyone
  gated,                // paired, and refused to network callers while the mirror is off
  paired_then_loopback  // paired, then every non-loopback caller gets 403 with an empty body
};

struct RouteSpec {
  std::vector<std::string> methods;  // "*" = any
  std::string path;                  // exact, or ending in "/<key>" or "/..." for a prefix
  Access access;
  bool idempotent = false;
};

const std::vector<RouteSpec>& route_index();

// The route a path belongs to, or nullptr.
const RouteSpec* find_route(std::string_view path);

bool route_allows(const RouteSpec& route, std::string_view method);

bool is_safe_method(std::string_view method);

// Paths whose access lines are left out of the log (polled several times a second).
bool is_poll_path(std::string_view path);

// Mirror-gated paths: /api/doc/, /api/mirror/, /api/ppt/ and a few formula routes.
bool is_mirror_gated(std::string_view path);

}  // namespace mwk::service
