// The HTTP service: a cpp-httplib server with the guard before every route, replay of repeated
// writes, JSON error replies for every failure, `/static/` files, a 16 MiB body limit, and one
// thread per connection (long polls must not starve other callers).
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "service/guard.h"
#include "service/replay.h"

namespace mwk::service {

inline constexpr std::size_t MAX_CONTENT_LENGTH = 16777216;

using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

// The JSON body of a request that declares a JSON content type; an empty object otherwise and
// for a missing, unparsable or non-object body.
nlohmann::json json_body(const httplib::Request& request);

void send_json(httplib::Response& response, const nlohmann::json& body, int status = 200);

// A success reply: `ok` true plus the members; `warning` only when non-empty.
nlohmann::json ok_reply(nlohmann::json members = nlohmann::json::object());

class HttpService {
 public:
  HttpService(Guard& guard, std::filesystem::path static_dir);
  ~HttpService();

  // Registers a route handler; failures it throws become JSON replies.
  void get(const std::string& pattern, Handler handler);
  void post(const std::string& pattern, Handler handler);

  // The underlying server, for routes that need more than a plain handler.
  httplib::Server& server();

  // Binds 0.0.0.0:port. Returns the failure text when the bind fails.
  std::optional<std::string> bind(int port);
  int port() const { return port_.load(); }

  // Runs the accept loop on the thread `http-server`.
  void start();
  // Stops accepting, ends idle connections and joins the loop; safe to call twice.
  void stop();

 private:
  class Server;
  Handler wrap(Handler handler);

  Guard& guard_;
  ReplayTable replay_;
  std::unique_ptr<Server> server_;
  std::atomic<int> port_{0};
  std::thread loop_;
};

}  // namespace mwk::service
