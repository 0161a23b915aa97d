// Whether the teacher still has to restart WPS before the add-in can load, and the status route
// the desktop page polls to show the "还差一步" or "还没连上 WPS" banner.
//
// WPS reads its add-in lists only when it starts: when start-up rewrote a list while the suite
// was running, the add-in will not connect until WPS is quit completely and opened again. The
// first connection of any add-in clears the flag for good.
#pragma once

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "service/http_service.h"
#include "wps_bridge/bridge_channel.h"

namespace mwk::wps_bridge {

// Process names of the WPS suite on Linux: the integrated program and the three applications.
inline const std::vector<std::string> OFFICE_SUITE_PROCESSES = {"wpsoffice", "wps", "wpp", "et"};

// True when a process whose name is exactly one of `names` runs, read from `proc_root` (a
// folder laid out as /proc).
bool process_running(const std::vector<std::string>& names, const std::filesystem::path& proc_root = "/proc");

class AddinHint {
 public:
  void set_restart_needed(bool needed) { restart_needed_ = needed; }
  bool restart_needed() const { return restart_needed_; }

  // GET /api/mac/wps: {ok, connected, restart_needed, apps}. A connection clears the flag.
  void register_routes(service::HttpService& http, Bridge& bridge);

 private:
  std::atomic<bool> restart_needed_{false};
};

}  // namespace mwk::wps_bridge
