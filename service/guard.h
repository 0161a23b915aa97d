// The request guard: decides for every request (static files aside) whether the caller may
// reach the route. Loopback callers are trusted; network callers must present the pairing token;
// window-only routes refuse the network and cross-site writes; mirror-gated routes refuse network
// callers while the tablet mirror is off. Refusals are thrown as UserFacingError subclasses.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace mwk {
class Config;
}

namespace mwk::service {

struct GuardRequest {
  std::string method;
  std::string path;
  std::string peer;  // the peer address as text
  // Header value by name, nothing when absent.
  std::function<std::optional<std::string>(const std::string&)> header;
  std::optional<std::string> query_token;
};

bool is_loopback_peer(std::string_view peer);

// True when `host_header` names this computer by a local host name or any IP literal.
bool host_header_is_acceptable(std::string_view host_header);

// The browser cross-site rule: Sec-Fetch-Site, then Origin against the service's own origins.
bool is_cross_site(const GuardRequest& request, int port);

// Compares in time that depends only on the lengths.
bool tokens_equal(std::string_view presented, std::string_view expected);

class Guard {
 public:
  Guard(Config& config, std::function<int()> port);

  // Throws the refusal, or returns when the request may go on.
  void check(const GuardRequest& request);

  // When a network caller last passed the token check (nothing yet: empty).
  std::optional<std::chrono::steady_clock::time_point> last_lan_activity() const;

 private:
  Config& config_;
  std::function<int()> port_;
  std::atomic<std::int64_t> last_lan_activity_ns_{0};
};

}  // namespace mwk::service
