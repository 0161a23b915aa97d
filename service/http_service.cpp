#include "service/http_service.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <stdexcept>
#include <cstring>
#include <mutex>

#include "foundation/errors.h"
#include "foundation/log.h"
#include "foundation/threads.h"
#include "service/replies.h"
#include "service/routes.h"

namespace mwk::service {
namespace {

// Gives every connection a thread of its own; shutdown waits a little for the ones still open.
class ThreadPerConnection final : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    auto state = state_;
    {
      std::lock_guard lock(state->mutex);
      ++state->active;
    }
    start_daemon_thread("http-server", [state, fn = std::move(fn)] {
      fn();
      std::lock_guard lock(state->mutex);
      if (--state->active == 0) state->idle.notify_all();
    });
  }
  void shutdown() override {
    std::unique_lock lock(state_->mutex);
    state_->idle.wait_for(lock, std::chrono::seconds(3), [&] { return state_->active == 0; });
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable idle;
    int active = 0;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

std::optional<std::string> header_of(const httplib::Request& request, const std::string& name) {
  if (!request.has_header(name)) return std::nullopt;
  return request.get_header_value(name);
}

void send_reply(httplib::Response& response, const JsonReply& reply) { send_json(response, reply.body, reply.status); }

// The index's "/x/<key>" and "/x/..." as cpp-httplib patterns with one capture group.
std::string httplib_pattern(const std::string& pattern) {
  if (pattern.size() > 4 && pattern.compare(pattern.size() - 4, 4, "/...") == 0) {
    return pattern.substr(0, pattern.size() - 3) + "(.+)";
  }
  auto param = pattern.find("/<");
  if (param != std::string::npos) return pattern.substr(0, param + 1) + "([^/]+)";
  return pattern;
}

bool is_json_type(const std::string& content_type) {
  return content_type.find("application/json") != std::string::npos || content_type.find("+json") != std::string::npos;
}

}  // namespace

class HttpService::Server : public httplib::Server {
 public:
  int listening_socket() const { return svr_sock_; }
};

nlohmann::json json_body(const httplib::Request& request) {
  if (!is_json_type(request.get_header_value("Content-Type"))) return nlohmann::json::object();
  auto parsed = nlohmann::json::parse(request.body, nullptr, false);
  return parsed.is_object() ? parsed : nlohmann::json::object();
}

void send_json(httplib::Response& response, const nlohmann::json& body, int status) {
  response.status = status;
  response.set_content(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                       "application/json; charset=utf-8");
}

nlohmann::json ok_reply(nlohmann::json members) {
  nlohmann::json reply = {{"ok", true}};
  for (auto& [key, value] : members.items()) {
    if (key == "warning" && (!value.is_string() || value.get<std::string>().empty())) continue;
    reply[key] = value;
  }
  return reply;
}

HttpService::HttpService(Guard& guard, std::filesystem::path static_dir)
    : guard_(guard), server_(std::make_unique<Server>()) {
  auto& s = *server_;
  s.new_task_queue = [] { return new ThreadPerConnection(); };
  // cpp-httplib's default sets SO_REUSEPORT on Linux, which would let a second process listen on
  // the same port and take half the requests. Plain address reuse only admits ports in TIME_WAIT.
  // Replies go out in more than one write; without TCP_NODELAY every request after the first on a
  // kept-alive connection waits for the peer's delayed acknowledgement. Accepted sockets inherit
  // the listening socket's setting.
  s.set_tcp_nodelay(true);
  s.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  });
  s.set_payload_max_length(MAX_CONTENT_LENGTH);
  // Short, as idle kept-alive connections hold up stop(); but Node's fetch closes a connection
  // at once when the advertised time-out is 2 s or less (it keeps a 2 s margin), and the add-in
  // would then pay a new connection for every exchange.
  s.set_keep_alive_timeout(3);
  // The library closes a kept-alive connection after five requests by default; the tablet's and
  // the add-in's polls would then pay a new connection every few calls.
  s.set_keep_alive_max_count(10000);
  s.set_read_timeout(30);
  s.set_write_timeout(30);
  if (std::filesystem::is_directory(static_dir)) s.set_mount_point("/static", static_dir.string());

  s.set_pre_routing_handler([this](const httplib::Request& request, httplib::Response& response) {
    if (request.path.rfind("/static/", 0) == 0) return httplib::Server::HandlerResponse::Unhandled;
    GuardRequest view{request.method, request.path, request.remote_addr,
                      [&request](const std::string& name) { return header_of(request, name); },
                      request.has_param("token") ? std::optional(request.get_param_value("token")) : std::nullopt};
    try {
      guard_.check(view);
      return httplib::Server::HandlerResponse::Unhandled;
    } catch (...) {
      send_reply(response, failure_reply(std::current_exception(), request.method, request.path));
      return httplib::Server::HandlerResponse::Handled;
    }
  });
  s.set_exception_handler([](const httplib::Request& request, httplib::Response& response, std::exception_ptr failure) {
    send_reply(response, failure_reply(failure, request.method, request.path));
  });
  s.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request& request,
                                                               httplib::Response& response) {
    if (!response.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
    int status = response.status;
    if (status == 404) {
      const RouteSpec* route = find_route(request.path);
      if (route && !route_allows(*route, request.method)) status = 405;
    }
    auto reply = http_layer_reply(status);
    auto app = log::get("mwk.app");
    if (status >= 500) {
      app->error("{} {} → HTTP {}", request.method, request.path, status);
    } else {
      app->debug("{} {} → HTTP {}", request.method, request.path, status);
    }
    send_reply(response, reply);
    return httplib::Server::HandlerResponse::Handled;
  }));
  s.set_logger([](const httplib::Request& request, const httplib::Response& response) {
    if (const RouteSpec* route = find_route(request.path); route && route->quiet()) return;
    log::get("mwk.http")->debug("{} {} {}", request.method, log::redact(request.target), response.status);
  });
}

HttpService::~HttpService() { stop(); }

Handler HttpService::wrap(Handler handler) {
  return [this, handler = std::move(handler)](const httplib::Request& request, httplib::Response& response) {
    auto ticket = replay_.begin(request.method, request.path, request.get_header_value("X-MWK-Request-Id"));
    if (ticket.outcome == ReplayTable::Outcome::replay) {
      response.status = ticket.reply->status;
      response.set_content(ticket.reply->body, ticket.reply->content_type);
      response.set_header("X-MWK-Replayed", "1");
      return;
    }
    if (ticket.outcome == ReplayTable::Outcome::in_flight) {
      send_reply(response, failure_reply(std::make_exception_ptr(Busy("同一个请求还在处理中", "等它做完再点",
                                                                      "duplicate_in_flight")),
                                         request.method, request.path));
      return;
    }
    try {
      handler(request, response);
    } catch (...) {
      send_reply(response, failure_reply(std::current_exception(), request.method, request.path));
    }
    if (ticket.outcome == ReplayTable::Outcome::owner) {
      std::string content_type = response.get_header_value("Content-Type");
      if (is_json_type(content_type) && !response.body.empty()) {
        StoredReply stored{response.body, response.status == -1 ? 200 : response.status, content_type};
        replay_.complete(ticket.id, &stored);
      } else {
        replay_.complete(ticket.id, nullptr);
      }
    }
  };
}

void HttpService::handle(const std::string& method, const std::string& pattern, Handler handler) {
  const RouteSpec* route = find_route_pattern(pattern);
  if (!route) throw std::logic_error("route not in the index: " + pattern);
  if (!route_allows(*route, method)) throw std::logic_error("method not declared for " + pattern + ": " + method);
  {
    std::lock_guard lock(handled_lock_);
    if (!handled_.emplace(method, pattern).second) throw std::logic_error("second handler for " + method + " " + pattern);
  }
  auto wrapped = wrap(std::move(handler));
  auto server_pattern = httplib_pattern(pattern);
  if (method == "GET") {
    server_->Get(server_pattern, std::move(wrapped));
  } else if (method == "POST") {
    server_->Post(server_pattern, std::move(wrapped));
  } else {
    throw std::logic_error("unsupported method " + method);
  }
}

bool HttpService::serves(const std::string& pattern) const {
  std::lock_guard lock(handled_lock_);
  return std::any_of(handled_.begin(), handled_.end(), [&](const auto& entry) { return entry.second == pattern; });
}

std::vector<std::string> HttpService::unhandled_routes() const {
  std::vector<std::string> missing;
  for (const auto& route : route_index()) {
    if (!serves(route.path)) missing.push_back(route.path);
  }
  return missing;
}

httplib::Server& HttpService::server() { return *server_; }

std::optional<std::string> HttpService::bind(int port) {
  if (server_->bind_to_port("0.0.0.0", port)) {
    // cpp-httplib listens with a backlog of 5; a burst of tablet polls needs more.
    ::listen(server_->listening_socket(), 128);
    port_ = port;
    return std::nullopt;
  }
  // Ask the system why, with a socket of our own, so the failure can name the reason.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  std::string reason = "bind failed";
  if (fd >= 0) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) reason = std::strerror(errno);
    ::close(fd);
  }
  return "[端口 " + std::to_string(port) + "] " + reason;
}

void HttpService::start() {
  loop_ = start_thread("http-server", [this] { server_->listen_after_bind(); });
  // stop() only reaches a loop that is running, so do not return before it is.
  for (int i = 0; i < 2000 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void HttpService::stop() {
  if (server_->is_running() || loop_.joinable()) server_->stop();
  if (loop_.joinable()) loop_.join();
}

}  // namespace mwk::service
