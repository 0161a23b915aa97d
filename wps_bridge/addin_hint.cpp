#include "wps_bridge/addin_hint.h"

#include <algorithm>
#include <fstream>


namespace mwk::wps_bridge {

bool process_running(const std::vector<std::string>& names, const std::filesystem::path& proc_root) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(proc_root, ec)) {
    const auto pid = entry.path().filename().string();
    if (pid.empty() || !std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    if (!std::getline(comm, name)) continue;
    if (std::find(names.begin(), names.end(), name) != names.end()) return true;
  }
  return false;
}

void AddinHint::register_routes(service::HttpService& http, Bridge& bridge) {
  http.get("/api/mac/wps", [this, &bridge](const httplib::Request&, httplib::Response& response) {
    nlohmann::json apps = nlohmann::json::object();
    bool connected = false;
    const nlohmann::json status = bridge.status();
    for (const auto& [app, state] : status.items()) {
      bool on = state.value("connected", false);
      apps[app] = on;
      connected = connected || on;
    }
    if (connected) restart_needed_ = false;
    service::send_json(response, service::ok_reply({{"connected", connected},
                                                    {"restart_needed", restart_needed_.load()},
                                                    {"apps", apps}}));
  });
}

}  // namespace mwk::wps_bridge
