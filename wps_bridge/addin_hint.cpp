#include "wps_bridge/addin_hint.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "foundation/text.h"

namespace mwk::wps_bridge {

namespace fs = std::filesystem;

bool process_running(const std::vector<std::string>& names, const fs::path& proc_root) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(proc_root, ec)) {
    const auto pid = entry.path().filename().string();
    if (pid.empty() || !std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    if (!std::getline(comm, name)) continue;
    if (std::find(names.begin(), names.end(), name) != names.end()) return true;
  }
  return false;
}

std::optional<bool> js_addins_allowed(const fs::path& oem_ini) {
  std::ifstream in(oem_ini, std::ios::binary);
  if (!in) return std::nullopt;
  std::string line;
  std::string section;
  while (std::getline(in, line)) {
    line = trim(line);
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line.front() == '[' && line.back() == ']') {
      section = to_lower(trim(line.substr(1, line.size() - 2)));
      continue;
    }
    auto equals = line.find('=');
    if (section != "support" || equals == std::string::npos) continue;
    if (to_lower(trim(line.substr(0, equals))) != "jsapiplugin") continue;
    auto value = to_lower(trim(line.substr(equals + 1)));
    return value == "true" || value == "1";
  }
  return false;
}

std::optional<fs::path> oem_ini_path(const RegistrationPlace& place) {
  if (place.platform != RegistrationPlace::Platform::linux_desktop) return std::nullopt;
  return place.system_root / "opt/kingsoft/wps-office/office6/cfgs/oem.ini";
}

nlohmann::json AddinDiagnosis::to_json() const {
  return {{"state", state},
          {"next_step", next_step},
          {"restart_helps", restart_helps},
          {"wps_installed", wps_installed},
          {"wps_running", wps_running},
          {"lists", lists},
          {"addins_allowed", addins_allowed ? nlohmann::json(*addins_allowed) : nlohmann::json(nullptr)}};
}

namespace {

bool some_folder_registers(const RegistrationPlace& place, const AddinList& list, int port) {
  for (const auto& folder : list_folders(place)) {
    std::ifstream in(folder / list.file, std::ios::binary);
    if (!in) continue;
    std::ostringstream text;
    text << in.rdbuf();
    if (list_registers(text.str(), port)) return true;
  }
  return false;
}

}  // namespace

AddinDiagnosis diagnose(const RegistrationPlace& place, const DiagnosisInputs& inputs) {
  AddinDiagnosis out;
  out.wps_installed = wps_installed(place);
  out.wps_running = inputs.wps_running;
  for (const auto& list : ADDIN_LISTS) out.lists[list.file] = some_folder_registers(place, list, inputs.port);
  if (auto oem = oem_ini_path(place)) out.addins_allowed = js_addins_allowed(*oem);

  bool any_list = std::any_of(out.lists.begin(), out.lists.end(), [](const auto& entry) { return entry.second; });
  // jsplugins.xml alone counts only when the suite lets JS add-ins run (or nobody can tell).
  bool readable_list = out.lists[PUBLISH_LIST.file] || out.addins_allowed.value_or(true);
  auto verdict = [&](const char* state, std::string next_step, bool restart_helps) {
    out.state = state;
    out.next_step = std::move(next_step);
    out.restart_helps = restart_helps;
    return out;
  };
  if (inputs.connected) return verdict("connected", "", false);
  if (!out.wps_installed) return verdict("no_wps", "没找到 WPS：装好 WPS Office 后重新打开 Mathwick", false);
  if (!any_list) {
    return verdict("not_registered",
                   "WPS 的加载项清单没能写上：确认主目录下的 .local/share/Kingsoft 可以写入，再重新打开 Mathwick",
                   false);
  }
  if (!readable_list) {
    return verdict("addins_disabled",
                   "这个 WPS 没有允许 JS 加载项：在 oem.ini 的 [Support] 里加上 JsApiPlugin=true，再把 WPS 完全退出后重新打开",
                   true);
  }
  if (!inputs.wps_running) return verdict("wps_closed", "打开 WPS 演示或 WPS 文字，并打开一个文档", false);
  if (inputs.restart_needed) {
    return verdict("restart_wps", "把 WPS 完全退出（终端里运行 quickstartoffice restart）再打开一个文档", true);
  }
  return verdict("no_document",
                 "在 WPS 里打开一个文档，加载项要有文档打开才会启动；WPS 若问是否信任 Mathwick，选信任后把 WPS 完全退出再打开",
                 false);
}

void AddinHint::register_routes(service::HttpService& http, Bridge& bridge) {
  http.get("/api/mac/wps", [this, &bridge](const httplib::Request& request, httplib::Response& response) {
    nlohmann::json apps = nlohmann::json::object();
    bool connected = false;
    const nlohmann::json status = bridge.status();
    for (const auto& [app, state] : status.items()) {
      bool on = state.value("connected", false);
      apps[app] = on;
      connected = connected || on;
    }
    if (connected) restart_needed_ = false;
    DiagnosisInputs inputs;
    inputs.connected = connected;
    inputs.restart_needed = restart_needed_.load();
    inputs.wps_running = process_running(OFFICE_SUITE_PROCESSES, proc_root_);
    inputs.port = request.local_port;
    service::send_json(response, service::ok_reply({{"connected", connected},
                                                    {"restart_needed", restart_needed_.load()},
                                                    {"apps", apps},
                                                    {"diagnosis", diagnose(place_, inputs).to_json()}}));
  });
}

}  // namespace mwk::wps_bridge
