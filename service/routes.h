// The index of every route the service answers: its methods, access class, whether a repeated
// write with a request id is replayed, and whether it is polled often enough to keep out of the
// access log. It is the one place a route is declared: handlers are registered against its rows
// (HttpService refuses a handler for a path or method that is not here), and the guard and the
// 404/405 replies read it.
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

enum class Replay { no, repeated_writes_replayed };
enum class AccessLog { each_request, quiet_poll };

struct RouteSpec {
  std::vector<std::string> methods;  // "*" = any
  std::string path;                  // exact, or ending in "/<key>" (one segment) or "/..." (any rest)
  Access access;
  Replay replay = Replay::no;
  AccessLog log = AccessLog::each_request;

  bool idempotent() const { return replay == Replay::repeated_writes_replayed; }
  bool quiet() const { return log == AccessLog::quiet_poll; }
};

const std::vector<RouteSpec>& route_index();

// The row a request path belongs to, or nullptr.
const RouteSpec* find_route(std::string_view path);

// The row declared with exactly this pattern, or nullptr.
const RouteSpec* find_route_pattern(std::string_view pattern);

bool route_allows(const RouteSpec& route, std::string_view method);

bool is_safe_method(std::string_view method);

}  // namespace mwk::service
