// The HTTP service: a cpp-httplib server with the guard before every route, replay of repeated
// writes, JSON error replies for every failure, `/static/` files, a 16 MiB body limit, and one
// thread per connection (long polls must not starve other callers).
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>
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

  // Registers the handler of one method of a route declared in the route index, under the same
  // pattern ("/api/doc/image/<key>": request.matches[1] is the key; "/x/...": the rest of the path).
  // Failures the handler throws become JSON replies. A pattern or method the index does not
  // declare, or a second handler for the same one, is a programming error (std::logic_error).
  void handle(const std::string& method, const std::string& pattern, Handler handler);
  void get(const std::string& pattern, Handler handler) { handle("GET", pattern, std::move(handler)); }
  void post(const std::string& pattern, Handler handler) { handle("POST", pattern, std::move(handler)); }

  // Whether some method of the route declared as `pattern` has a handler.
  bool serves(const std::string& pattern) const;
  // Index rows none of whose methods has a handler yet, in index order.
  std::vector<std::string> unhandled_routes() const;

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
  mutable std::mutex handled_lock_;
  std::set<std::pair<std::string, std::string>> handled_;  // (method, pattern)
  std::unique_ptr<Server> server_;
  std::atomic<int> port_{0};
  std::thread loop_;
};

}  // namespace mwk::service
