// The desktop window's own routes: the state the page polls every second, the window size, the
// download page and the log folder opened in the system's programs, the update reminder's view
// and banner actions, and the local model's download.
//
// `/api/ui_state` reads only memory and the configuration: it never queues office work, so the
// window keeps refreshing while WPS shows a dialog.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "recognize/model_download.h"
#include "service/context.h"
#include "service/http_service.h"
#include "service/lifecycle.h"

namespace mwk::service {

// A paired network request this recent means a tablet is connected over Wi-Fi.
inline constexpr std::chrono::seconds LAN_ALIVE{6};

// What a second start of the program sends to the running one to show that both serve the same
// data folder: a one-way digest of the folder's pairing token (the token itself never travels). A
// service on the stored port that answers for another folder must not be shown or quit.
inline constexpr const char* INSTANCE_HEADER = "X-MWK-Instance";
std::string instance_tag(const std::string& pair_token);

struct WindowOperations {
  // The program's download page, shared with the update reminder; empty until the deployment sets
  // one (no address is built in). Never an address from a request.
  std::string download_page;
  // Which office program the teacher used last: "ppt", "word" or empty when unknown.
  std::function<std::string()> frontmost = [] { return std::string(); };
  // {connected, model, hint} of the USB link; the relay status record.
  std::function<nlohmann::json()> usb_status = [] {
    return nlohmann::json{{"connected", false}, {"model", ""}, {"hint", ""}};
  };
  std::function<nlohmann::json()> relay_status;
  std::function<std::optional<std::chrono::steady_clock::time_point>()> last_lan_activity = [] {
    return std::optional<std::chrono::steady_clock::time_point>();
  };
  std::function<bool()> consent_wanted = [] { return false; };
  // The work area of the screen; resizing and moving the window when it is open.
  std::function<std::pair<int, int>()> screen_size = [] { return std::pair{1440, 900}; };
  std::function<void(const WindowGeometry&)> place_window = [](const WindowGeometry&) {};
  // Shows the window again; false when the program runs without one.
  std::function<bool()> show_window = [] { return false; };
  // Ends the program through its normal shutdown, after the reply has gone out.
  std::function<void()> quit;
  // Opens an address or a folder in the system's default program; throws when it cannot start.
  std::function<void(const std::string& target)> open_in_system;
  // The update reminder: its view, a manual check ({ok, error}) and the banner actions.
  std::function<nlohmann::json()> update_view;
  std::function<nlohmann::json()> update_check;
  std::function<void(const std::string& version, const std::string& action)> update_ack = [](const std::string&,
                                                                                              const std::string&) {};
  // The offer of the equation and Chinese fonts: {missing, can_enable, should_ask}; enabling
  // answers {copied}. Unset on a platform with nothing to offer.
  std::function<nlohmann::json()> fonts_status;
  std::function<nlohmann::json()> fonts_enable;
  std::function<void()> fonts_decline;
  // The global hotkeys: {available, reason, note, keys: [{name, state}]}.
  std::function<nlohmann::json()> hotkeys = [] {
    return nlohmann::json{{"available", false}, {"reason", "这个版本没有全局热键"}, {"keys", nlohmann::json::array()}};
  };
  // The local inference server program, when it is installed; the model download.
  std::function<bool()> local_runtime_present = [] { return false; };
  recognize::ModelDownload* model_download = nullptr;
};

// A version text of the update manifest: optional "v", major[.minor[.patch]].
bool is_readable_version(const std::string& text);

class WindowRoutes {
 public:
  WindowRoutes(ServiceContext& context, WindowOperations& operations);
  void register_routes(HttpService& http);

  nlohmann::json ui_state();

 private:
  // Throws Forbidden unless the request carries this folder's instance tag.
  void require_same_folder(const httplib::Request& request);
  std::string lan_ip();
  nlohmann::json update_view();
  nlohmann::json relay_status();

  ServiceContext& context_;
  WindowOperations& ops_;
  std::chrono::steady_clock::time_point started_wall_;
};

}  // namespace mwk::service
