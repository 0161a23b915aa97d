// Whether the teacher still has to restart WPS before the add-in can load, why the add-in is not
// connected, and the status route the desktop page polls to show the "还差一步" or "还没连上 WPS"
// banner.
//
// WPS reads its add-in lists only when it starts: when start-up rewrote a list while the suite
// was running, the add-in will not connect until WPS is quit completely and opened again. The
// first connection of any add-in clears the flag for good.
#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/http_service.h"
#include "wps_bridge/addin_registration.h"
#include "wps_bridge/bridge_channel.h"

namespace mwk::wps_bridge {

// Process names of the WPS suite on Linux: the integrated program and the three applications.
inline const std::vector<std::string> OFFICE_SUITE_PROCESSES = {"wpsoffice", "wps", "wpp", "et"};

// True when a process whose name is exactly one of `names` runs, read from `proc_root` (a
// folder laid out as /proc).
bool process_running(const std::vector<std::string>& names, const std::filesystem::path& proc_root = "/proc");

// Whether the suite's oem.ini lets JS add-ins run ([Support] JsApiPlugin=true); nothing when the
// file cannot be read (then nobody knows).
std::optional<bool> js_addins_allowed(const std::filesystem::path& oem_ini);
// Where the Linux suite keeps its oem.ini below `place.system_root` (nothing on macOS).
std::optional<std::filesystem::path> oem_ini_path(const RegistrationPlace& place);

// Why no add-in is connected, and the one thing the teacher should do next.
struct AddinDiagnosis {
  // "connected", "no_wps", "not_registered", "addins_disabled", "wps_closed", "restart_wps",
  // "no_document"
  std::string state;
  std::string next_step;  // empty when connected
  bool restart_helps = false;
  bool wps_installed = false;
  bool wps_running = false;
  std::map<std::string, bool> lists;  // list file name: some add-in folder registers this port
  std::optional<bool> addins_allowed;

  nlohmann::json to_json() const;
};

struct DiagnosisInputs {
  bool connected = false;
  bool restart_needed = false;
  bool wps_running = false;
  int port = 0;
};
AddinDiagnosis diagnose(const RegistrationPlace& place, const DiagnosisInputs& inputs);

class AddinHint {
 public:
  explicit AddinHint(RegistrationPlace place = this_system(), std::filesystem::path proc_root = "/proc")
      : place_(std::move(place)), proc_root_(std::move(proc_root)) {}

  void set_restart_needed(bool needed) { restart_needed_ = needed; }
  bool restart_needed() const { return restart_needed_; }

  // GET /api/mac/wps: {ok, connected, restart_needed, apps, diagnosis}. A connection clears the flag.
  void register_routes(service::HttpService& http, Bridge& bridge);

 private:
  RegistrationPlace place_;
  std::filesystem::path proc_root_;
  std::atomic<bool> restart_needed_{false};
};

}  // namespace mwk::wps_bridge
