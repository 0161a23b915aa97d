// Start and stop of the service process: the port that survives restarts (last port, then the
// fixed default, then a system-chosen one), binding with six attempts, the readiness probe, the
// window geometry, the background parts' start and stop slots, and the shutdown order.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "foundation/config.h"
#include "foundation/folders.h"
#include "service/http_service.h"

namespace mwk::service {

inline constexpr int MAC_DEFAULT_PORT = 53735;
inline constexpr double READY_TIMEOUT = 5.0;

// True when 0.0.0.0:port can be bound with address reuse (a port in TIME_WAIT counts as free,
// a listening one does not).
bool port_is_free(int port);

// A port the system hands out for 127.0.0.1:0 (0 when it cannot).
int system_chosen_port();

using PortProbe = std::function<bool(int)>;

// The stored last port when it is usable and free, else the default port when free, else 0.
int preferred_port(const nlohmann::json& last_port, const PortProbe& is_free);

// Polls the stored last port every 0.5 s until it is free or `limit` has passed.
void wait_for_last_port(const nlohmann::json& last_port, const PortProbe& is_free,
                        std::chrono::milliseconds limit = std::chrono::seconds(8));

// Stores the port when it differs; failures are logged.
void remember_port(Config& config, int port);

// Binds the service (six attempts) and starts its loop; returns the port. Throws
// "无法监听本机端口（{last}）" after six failures.
int start_server(HttpService& http, Config& config, const PortProbe& is_free = port_is_free,
                 const std::function<int()>& system_port = system_chosen_port);

// True once GET /api/info on 127.0.0.1:port answers 200 within the timeout (no proxy).
bool wait_ready(int port, double timeout_seconds = READY_TIMEOUT);

struct WindowGeometry {
  int width, height, x, y;
  bool operator==(const WindowGeometry&) const = default;
};
WindowGeometry window_geometry(const std::string& mode, int screen_width, int screen_height);

// A background part with a start slot (given the port) and a stop slot.
struct BackgroundPart {
  std::string name;
  std::function<void(int port)> start;
  std::function<void()> stop;
};

// Shutdown steps in order; each step's failure is logged and the next still runs.
struct ShutdownStep {
  std::string name;
  std::function<void()> run;
  std::string failure_message;  // log text (warning); "{}" stands for the failure
};
void run_shutdown(const std::vector<ShutdownStep>& steps);

}  // namespace mwk::service
