#include "service/guard.h"

#include <arpa/inet.h>

#include <algorithm>

#include "foundation/config.h"
#include "foundation/errors.h"
#include "foundation/text.h"
#include "service/routes.h"

namespace mwk::service {
namespace {

std::string trim_lower(const std::string& s) { return to_lower(trim(s)); }

constexpr const char* LOCAL_HOST_NAMES[] = {"127.0.0.1", "localhost", "[::1]"};

bool is_local_host_name(std::string_view host) {
  return std::any_of(std::begin(LOCAL_HOST_NAMES), std::end(LOCAL_HOST_NAMES),
                     [&](const char* name) { return host == name; });
}

// The host part of a Host header: the text before its last colon, or all of it.
std::string host_part(const std::string& host_header) {
  auto colon = host_header.rfind(':');
  if (colon == std::string::npos) return host_header;
  // "[::1]" alone has colons inside the brackets but no port.
  if (!host_header.empty() && host_header.back() == ']') return host_header;
  return host_header.substr(0, colon);
}

}  // namespace

bool is_loopback_peer(std::string_view peer) {
  return peer == "127.0.0.1" || peer == "::1" || peer == "::ffff:127.0.0.1";
}

bool host_header_is_acceptable(std::string_view header) {
  std::string host = host_part(trim_lower(std::string(header)));
  if (is_local_host_name(host)) return true;
  unsigned char buf[16];
  if (inet_pton(AF_INET, host.c_str(), buf) == 1) return true;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    return inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), buf) == 1;
  }
  return false;
}

bool is_cross_site(const GuardRequest& request, int port) {
  if (auto site = request.header("Sec-Fetch-Site")) {
    auto value = trim_lower(*site);
    return value != "same-origin" && value != "none";
  }
  auto origin = request.header("Origin");
  if (!origin) return false;
  auto value = trim_lower(*origin);
  if (port != 0) {
    for (const char* name : LOCAL_HOST_NAMES) {
      if (value == "http://" + std::string(name) + ":" + std::to_string(port)) return false;
    }
  }
  if (auto host = request.header("Host")) {
    auto host_value = trim_lower(*host);
    if (is_local_host_name(host_part(host_value)) && value == "http://" + host_value) return false;
  }
  return true;
}

bool tokens_equal(std::string_view presented, std::string_view expected) {
  std::size_t n = std::max(presented.size(), expected.size());
  unsigned diff = presented.size() == expected.size() ? 0u : 1u;
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char a = i < presented.size() ? static_cast<unsigned char>(presented[i]) : 0;
    unsigned char b = i < expected.size() ? static_cast<unsigned char>(expected[i]) : 0;
    diff |= static_cast<unsigned>(a ^ b);
  }
  return diff == 0;
}

Guard::Guard(Config& config, std::function<int()> port) : config_(config), port_(std::move(port)) {}

void Guard::check(const GuardRequest& request) {
  const RouteSpec* route = find_route(request.path);
  Access access = route ? route->access : Access::paired;
  bool loopback = is_loopback_peer(request.peer);

  if (loopback) {
    // A page whose own domain name resolves to 127.0.0.1 arrives from loopback with its name in
    // Host; without this it would be handed the paired routes without a token.
    if (auto host = request.header("Host"); host && !host_header_is_acceptable(*host)) {
      throw Forbidden("这个请求来自本机以外的网址，已拒绝", "请在 Mathwick 窗口里操作", "bad_host");
    }
  }
  if (!is_safe_method(request.method) && access == Access::window && is_cross_site(request, port_())) {
    throw Forbidden("这个操作只能在 Mathwick 窗口里进行", "到电脑上的 Mathwick 窗口里操作", "cross_site");
  }
  if (loopback) return;

  if (access == Access::window) {
    throw Forbidden("这个操作只能在电脑本机进行", "到电脑的 Mathwick 窗口里操作", "loopback_only");
  }
  if (access == Access::open) return;

  auto presented = request.header("X-MWK-Token");
  if (!presented) presented = request.query_token;
  std::string token = presented ? trim(*presented) : "";
  std::string expected = config_.pair_token();
  if (token.empty() || expected.empty() || !tokens_equal(token, expected)) {
    throw Unauthorized("这台设备还没有和电脑配对", "在电脑上打开「扫码连接」，用平板重新扫一次");
  }
  last_lan_activity_ns_.store(std::chrono::steady_clock::now().time_since_epoch().count());

  if (access == Access::gated) {
    auto enabled = config_.load()["mirror_enabled"];
    if (enabled.is_boolean() && !enabled.get<bool>()) {
      throw Forbidden("电脑上关闭了平板同屏", "在电脑的 Mathwick 窗口里打开「平板同屏」", "mirror_off");
    }
  }
}

std::optional<std::chrono::steady_clock::time_point> Guard::last_lan_activity() const {
  auto ns = last_lan_activity_ns_.load();
  if (ns == 0) return std::nullopt;
  return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(ns));
}

}  // namespace mwk::service
