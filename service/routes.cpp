#include "service/routes.h"

#include <algorithm>

namespace mwk::service {
namespace {

RouteSpec route(std::vector<std::string> methods, std::string path, Access access, Replay replay = Replay::no,
                AccessLog log = AccessLog::each_request) {
  return RouteSpec{std::move(methods), std::move(path), access, replay, log};
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool matches(const RouteSpec& spec, std::string_view path) {
  std::string_view pattern = spec.path;
  if (pattern.size() > 4 && pattern.substr(pattern.size() - 4) == "/...") {
    return starts_with(path, pattern.substr(0, pattern.size() - 3));
  }
  auto param = pattern.find("/<");
  if (param != std::string_view::npos) {
    auto prefix = pattern.substr(0, param + 1);
    return starts_with(path, prefix) && path.size() > prefix.size() &&
           path.substr(prefix.size()).find('/') == std::string_view::npos;
  }
  return path == pattern;
}

}  // namespace

const std::vector<RouteSpec>& route_index() {
  using A = Access;
  using R = Replay;
  using L = AccessLog;
  static const std::vector<RouteSpec> index = {
      route({"GET"}, "/", A::paired),
      route({"GET"}, "/tablet", A::open),
      route({"GET"}, "/mirror", A::open),
      route({"GET"}, "/pair", A::window),
      route({"GET"}, "/pair_qr.png", A::window),
      route({"GET"}, "/api/info", A::paired),
      route({"GET"}, "/api/usb_status", A::paired, R::no, L::quiet_poll),
      route({"GET"}, "/api/relay_status", A::window, R::no, L::quiet_poll),
      route({"GET", "POST"}, "/config", A::window),
      route({"POST"}, "/test_key", A::window),
      route({"POST"}, "/api/mirror_enabled", A::window),
      route({"POST"}, "/api/pair_token/regenerate", A::window),
      route({"POST"}, "/api/online_consent", A::window),
      route({"POST"}, "/recognize", A::gated),
      route({"POST"}, "/recognize_clipboard", A::window),
      route({"POST"}, "/api/mobile_action", A::gated, R::repeated_writes_replayed),
      route({"POST"}, "/api/text_action", A::paired, R::repeated_writes_replayed),
      route({"POST"}, "/tablet_insert", A::gated, R::repeated_writes_replayed),
      route({"POST"}, "/insert", A::paired, R::repeated_writes_replayed),
      route({"POST"}, "/insert_word", A::paired, R::repeated_writes_replayed),
      route({"POST"}, "/clipboard", A::paired, R::repeated_writes_replayed),
      route({"POST"}, "/copy_latex", A::paired, R::repeated_writes_replayed),
      route({"POST"}, "/copy_markdown", A::paired, R::repeated_writes_replayed),
      // Asked on every keystroke by the desktop page and the tablet: left out of the access log.
      route({"POST"}, "/api/preview", A::paired, R::no, L::quiet_poll),
      route({"GET"}, "/history", A::paired),
      route({"POST"}, "/history/delete", A::paired),
      route({"POST"}, "/history/clear", A::paired),
      route({"GET"}, "/api/ui_state", A::window, R::no, L::quiet_poll),
      route({"POST"}, "/api/window/mode", A::window),
      // A second start of the program and `mathwick --quit` reach the running one here when the
      // desktop has no session bus.
      route({"POST"}, "/api/window/show", A::window),
      route({"POST"}, "/api/window/quit", A::window),
      route({"POST"}, "/api/open_site", A::window),
      route({"GET"}, "/api/update/status", A::window),
      route({"POST"}, "/api/update/check", A::window),
      route({"POST"}, "/api/update/ack", A::window),
      route({"GET"}, "/api/local_model/status", A::window, R::no, L::quiet_poll),
      route({"POST"}, "/api/local_model/download", A::window),
      route({"POST"}, "/api/local_model/cancel", A::window),
      route({"POST"}, "/api/logs/open", A::window),
      route({"GET"}, "/api/doc/model", A::gated, R::no, L::quiet_poll),
      route({"GET"}, "/api/doc/image/<key>", A::gated),
      route({"POST"}, "/api/doc/locate", A::gated),
      route({"POST"}, "/api/doc/scroll", A::gated, R::no, L::quiet_poll),
      route({"POST"}, "/api/doc/backspace", A::gated, R::repeated_writes_replayed),
      route({"GET"}, "/api/mirror/meta", A::gated),
      route({"GET"}, "/api/mirror/frame", A::gated, R::no, L::quiet_poll),
      route({"POST"}, "/api/mirror/locate", A::gated),
      route({"POST"}, "/api/mirror/scroll", A::gated),
      route({"POST"}, "/api/mirror/insert", A::gated, R::repeated_writes_replayed),
      route({"POST"}, "/api/mirror/replace", A::gated, R::repeated_writes_replayed),
      route({"POST"}, "/api/mirror/undo", A::gated, R::repeated_writes_replayed),
      route({"GET"}, "/api/ppt/state", A::gated, R::no, L::quiet_poll),
      route({"GET"}, "/api/ppt/image", A::gated),
      route({"GET"}, "/api/ppt/shapes", A::gated),
      route({"POST"}, "/api/ppt/locate", A::gated),
      route({"POST"}, "/api/ppt/insert", A::gated, R::repeated_writes_replayed),
      route({"POST"}, "/api/ppt/resize", A::gated, R::repeated_writes_replayed),
      route({"POST"}, "/api/ppt/undo", A::gated, R::repeated_writes_replayed),
      route({"POST"}, "/api/ppt/move", A::gated, R::repeated_writes_replayed),
      route({"POST"}, "/api/ppt/delete", A::gated, R::repeated_writes_replayed),
      route({"POST"}, "/api/ppt/goto", A::gated, R::repeated_writes_replayed),
      route({"POST"}, "/api/ppt/picture", A::gated),
      route({"POST"}, "/api/photo/detect", A::paired),
      route({"POST"}, "/api/photo/recognize", A::paired),
      route({"POST"}, "/api/photo/insert", A::paired, R::repeated_writes_replayed),
      route({"POST"}, "/api/diag/export", A::window),
      route({"GET"}, "/wpsbridge/status", A::paired_then_loopback),
      route({"POST"}, "/wpsbridge/dev/<name>", A::paired_then_loopback),
      route({"GET"}, "/api/mac/wps", A::paired_then_loopback),
      route({"GET", "POST"}, "/api/mac/fonts", A::paired_then_loopback),
      route({"GET"}, "/wpsbridge/addin/...", A::paired),
      route({"GET"}, "/wpsbridge/hello", A::paired),
      route({"GET"}, "/wpsbridge/next", A::paired, R::no, L::quiet_poll),
      route({"POST"}, "/wpsbridge/result", A::paired, R::no, L::quiet_poll),
      route({"POST"}, "/wpsbridge/event", A::paired, R::no, L::quiet_poll),
      route({"POST"}, "/wpsbridge/bye", A::paired, R::no),
  };
  return index;
}

const RouteSpec* find_route_pattern(std::string_view pattern) {
  for (const auto& spec : route_index()) {
    if (spec.path == pattern) return &spec;
  }
  return nullptr;
}

const RouteSpec* find_route(std::string_view path) {
  for (const auto& spec : route_index()) {
    if (matches(spec, path)) return &spec;
  }
  return nullptr;
}

bool route_allows(const RouteSpec& route, std::string_view method) {
  return std::any_of(route.methods.begin(), route.methods.end(), [&](const std::string& m) {
    return m == "*" || m == method || (method == "HEAD" && m == "GET");
  });
}

bool is_safe_method(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS";
}

}  // namespace mwk::service
