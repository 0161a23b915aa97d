// The relay's HTTP side (cpp-httplib), for a TLS-terminating reverse proxy to put in front.
//
// Computer:  GET  /api/pc/poll?room=R            header X-MWK-PC-Key      -> {ok, task?}
//            POST /api/pc/result                 {room, id, result, pc_key} -> {ok}
// Tablet:    POST /api/tablet/task?room=R        {type, ...}              -> {ok, id, pc_online}
//            GET  /api/tablet/result?room=R&id=I&wait=S                   -> {ok, done, result? | pc_online}
//            GET  /api/tablet/room?room=R                                 -> {ok, pc_online}
// Pages:     GET  /r/<room>                      the tablet web app, which then sends its calls as tasks
//            GET  /static/...                    its scripts and styles
//
// Every reply is JSON in the service's shape ({ok: false, error, hint, code} on failure). Bodies
// above the size limit get 413, callers above their request rate 429, and neither disturbs the
// other rooms.
#pragma once

#include <httplib.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include "relay/room_store.h"

namespace mwk::relay {

inline constexpr const char* PC_KEY_HEADER = "X-MWK-PC-Key";

// A token bucket per client address.
class RateLimiter {
 public:
  RateLimiter(double per_second, double burst) : per_second_(per_second), burst_(burst) {}
  // True when the address may make one more request at `now` (seconds on a steady clock).
  bool allow(const std::string& address, double now);

 private:
  struct Bucket {
    double tokens;
    double updated;
  };
  double per_second_;
  double burst_;
  std::mutex lock_;
  std::map<std::string, Bucket> buckets_;
};

struct RelayServerOptions {
  RelayLimits limits;
  std::filesystem::path web_dir;  // holds templates/tablet.html and static/
  // Take the client's address from the last X-Forwarded-For entry (set only behind a proxy that
  // writes it, or anyone could pick their own address).
  bool trust_forwarded = false;
};

bool valid_room(const std::string& room);
bool valid_pc_key(const std::string& key);

class RelayServer {
 public:
  RelayServer(RoomStore& store, RelayServerOptions options);
  // Binds to host:port (0 picks a free port) and returns the port; throws when it cannot bind.
  int bind(const std::string& host, int port);
  // Serves until stop().
  void run();
  void stop() { server_.stop(); }

 private:
  // Reaches the listening socket, to raise the library's backlog of 5.
  class Server : public httplib::Server {
   public:
    int listening_socket() const { return svr_sock_; }
  };
  void register_routes();
  std::string client_address(const httplib::Request& request) const;

  RoomStore& store_;
  RelayServerOptions options_;
  RateLimiter limiter_;
  std::string tablet_page_;
  Server server_;
};

}  // namespace mwk::relay
