/*
 * Serves the window's HTTP routes: the ui_state record, window show, quit and mode, the download
 * page and log folder, update status and acknowledgement, font status, and the local model
 * download. The routes read and write through ServiceContext for config, folders and port, and
 * hand all platform work to WindowOperations callbacks. When an optional callback is empty, a
 * route answers a fixed default or a NotReady error. Failures are thrown as BadInput, NotReady or
 * Forbidden with a message, hint and code, and successes are sent with ok_reply and send_json.
 * Show and quit first check the instance header.
 */
#include "service/window_routes.h"

#include <cstdint>
#include <cstdio>
#include <ctime>

#include "foundation/errors.h"
#include "foundation/log.h"
#include "foundation/text.h"
#include "foundation/version_text.h"
#include "service/settings_routes.h"

namespace mwk::service {
namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get("mwk.app"); }

// Gives an empty string when the key is absent or not a string, so a wrong type is handled like a
// missing value. For example, {"mode": 3} toggles.
std::string text_member(const nlohmann::json& body, const char* key) {
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

// Any text that parse_version accepts counts as readable.
bool is_readable_version(const std::string& text) { return parse_version(text).has_value(); }

WindowRoutes::WindowRoutes(ServiceContext& context, WindowOperations& operations)
    : context_(context), ops_(operations), started_wall_(std::chrono::steady_clock::now()) {}

// The entry caches the address (LAN_ADDRESS_TTL): asked once a second, it stays cheap.
std::string WindowRoutes::lan_ip() {
  // Any exception from the lookup is logged and turned into an empty address, so ui_state still
  // answers.
  try {
    return context_.lan_address ? context_.lan_address() : "";
  } catch (const std::exception&) {
    logger()->warn("挑选局域网地址失败");
    return "";
  }
}

nlohmann::json WindowRoutes::relay_status() {
  if (ops_.relay_status) return ops_.relay_status();
  // A function-local static, set on the first call that reaches it, so since stays the same across
  // polls.
  static const double since = static_cast<double>(std::time(nullptr));
  return {{"state", "off"}, {"detail", "未配置中继地址"}, {"room_masked", ""}, {"since", since}};
}

// Without an update checker there is nothing to show; the view keeps its shape.
nlohmann::json WindowRoutes::update_view() {
  if (ops_.update_view) return ops_.update_view();
  return {{"current", APP_VERSION}, {"info", nullptr},     {"show", false},
          {"checked_at", nullptr},  {"error", ""},         {"download_url", ops_.download_page}};
}

std::string instance_tag(const std::string& pair_token) {
  // Hashes the prefix followed by the pair token, so the token itself never appears in a header.
  std::uint64_t hash = 1469598103934665603ULL;  // FNV-1a: the same tag in every build
  for (unsigned char c : "mathwick-instance:" + pair_token) hash = (hash ^ c) * 1099511628211ULL;
  char text[17];
  // Prints the 64-bit hash as exactly 16 lower-case hex digits, zero-padded; the 17 bytes leave
  // room for the terminator.
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
  return text;
}

void WindowRoutes::require_same_folder(const httplib::Request& request) {
  // A missing header reads as empty and never matches, so a request without the tag gets 403
  // other_instance.
  if (request.get_header_value(INSTANCE_HEADER) != instance_tag(context_.config.pair_token())) {
    throw Forbidden("这是另一个数据文件夹的 Mathwick", "", "other_instance");
  }
}

nlohmann::json WindowRoutes::ui_state() {
  // Loaded once, so every field of the record comes from the same saved settings.
  auto settings = context_.config.load();
  std::string engine = settings.value("engine", std::string("qwen"));
  std::string local_reason = context_.local_reason ? context_.local_reason() : "";
  auto lan_seen = ops_.last_lan_activity();
  // Connected only when LAN activity was seen within LAN_ALIVE of now; with no activity seen, it
  // is false.
  bool wifi = lan_seen && std::chrono::steady_clock::now() - *lan_seen < LAN_ALIVE;
  std::string mode = settings.value("window_mode", std::string("small"));
  return ok_reply({{"frontmost", ops_.frontmost()},
                   {"usb", ops_.usb_status()},
                   {"relay", relay_status()},
                   {"wifi", {{"connected", wifi}}},
                   {"mirror_enabled", settings.value("mirror_enabled", true)},
                   {"engine", engine},
                   {"has_key", has_engine_key(settings, engine)},
                   {"has_qwen_key", has_engine_key(settings, "qwen")},
                   {"has_deepseek_key", has_engine_key(settings, "deepseek")},
                   {"model_ready", local_reason.empty()},
                   {"local_reason", local_reason},
                   {"version", APP_VERSION},
                   {"lan_ip", lan_ip()},
                   {"port", context_.port.load()},
                   {"window_mode", mode == "large" ? "large" : "small"},
                   {"online_consent", settings.value("online_consent", false)},
                   {"consent_wanted", ops_.consent_wanted()},
                   {"update", update_view()},
                   {"hotkeys", ops_.hotkeys()}});
}

void WindowRoutes::register_routes(HttpService& http) {
  http.get("/api/ui_state", [this](const httplib::Request&, httplib::Response& response) {
    send_json(response, ui_state());
  });

  http.post("/api/window/show", [this](const httplib::Request& request, httplib::Response& response) {
    // The tag is checked before show_window, so a foreign request has no effect on the window.
    require_same_folder(request);
    if (!ops_.show_window()) {
      throw NotReady("这个 Mathwick 在无窗口模式下运行，没有窗口可以显示", "先结束它（mathwick --quit），再打开 Mathwick",
                     "no_window");
    }
    logger()->info("收到再次启动的请求（本机回环），唤出窗口");
    send_json(response, ok_reply());
  });
  http.post("/api/window/quit", [this](const httplib::Request& request, httplib::Response& response) {
    require_same_folder(request);
    // Without a quit callback the reply is 409 no_quit. Otherwise quit runs before the reply is
    // sent.
    if (!ops_.quit) throw NotReady("这个 Mathwick 现在不能退出", "", "no_quit");
    logger()->info("收到本机回环的退出请求");
    ops_.quit();
    send_json(response, ok_reply());
  });
  http.post("/api/window/mode", [this](const httplib::Request& request, httplib::Response& response) {
    auto body = json_body(request);
    std::string mode = to_lower(trim(text_member(body, "mode")));
    if (mode.empty()) mode = "toggle";
    // Toggling flips the saved mode: "large" becomes "small", and anything else, including no
    // saved mode, becomes "large".
    if (mode == "toggle") mode = context_.config.load().value("window_mode", std::string()) == "large" ? "small" : "large";
    if (mode != "small" && mode != "large") throw BadInput("窗口模式只能是 small 或 large", "更新电脑端后再试");
    auto [sw, sh] = ops_.screen_size();
    auto geometry = window_geometry(mode, sw, sh);
    // A placement failure is logged and ignored, so the mode is still saved and the reply still
    // sent.
    try {
      ops_.place_window(geometry);
    } catch (const std::exception& e) {
      logger()->debug("调整窗口大小失败：{}", e.what());
    }
    // Saved only after the mode is checked, so a refused mode leaves config unchanged.
    context_.config.save({{"window_mode", mode}});
    logger()->info("窗口模式 → {}（{}×{} @ {},{}）", mode, geometry.width, geometry.height, geometry.x, geometry.y);
    send_json(response, ok_reply({{"mode", mode}, {"width", geometry.width}, {"height", geometry.height}}));
  });

  http.post("/api/open_site", [this](const httplib::Request& request, httplib::Response& response) {
    if (text_member(json_body(request), "page") != "download") throw BadInput("不认识的页面", "", "bad_input");
    // Uses the update view's download_url when it has one, and otherwise ops_.download_page.
    std::string url = update_view().value("download_url", ops_.download_page);
    if (url.empty()) {
      throw NotReady("这个版本没有设置下载页的地址", "向发给你 Mathwick 的老师或学校信息中心要新版本", "not_configured");
    }
    if (!ops_.open_in_system) throw NotReady("这台电脑上打不开浏览器", "手动在浏览器里打开 " + url, "no_browser");
    ops_.open_in_system(url);
    send_json(response, ok_reply({{"url", url}}));
  });

  http.get("/api/update/status", [this](const httplib::Request&, httplib::Response& response) {
    send_json(response, ok_reply(update_view()));
  });

  http.post("/api/update/check", [this](const httplib::Request&, httplib::Response& response) {
    // Without a checker the result counts as a failed check with a message. The reply is the
    // update view plus checked and check_error.
    nlohmann::json result = ops_.update_check ? ops_.update_check()
                                              : nlohmann::json{{"ok", false}, {"error", "这个版本还不会检查更新"}};
    auto reply = ok_reply(update_view());
    reply["checked"] = result.value("ok", false);
    reply["check_error"] = result.value("error", std::string());
    send_json(response, reply);
  });

  http.post("/api/update/ack", [this](const httplib::Request& request, httplib::Response& response) {
    auto body = json_body(request);
    std::string version = trim(text_member(body, "version"));
    std::string action = text_member(body, "action");
    // The version is trimmed before parsing, and the action must match one of the three words
    // exactly.
    if (!is_readable_version(version) || (action != "shown" && action != "dismiss" && action != "skip")) {
      throw BadInput("参数不对", "", "bad_input");
    }
    ops_.update_ack(version, action);
    send_json(response, ok_reply(update_view()));
  });

  http.get("/api/mac/fonts", [this](const httplib::Request&, httplib::Response& response) {
    // Without a fonts callback, the reply says nothing is missing and there is nothing to ask.
    send_json(response, ok_reply(ops_.fonts_status ? ops_.fonts_status()
                                                   : nlohmann::json{{"missing", nlohmann::json::array()},
                                                                    {"can_enable", nlohmann::json::array()},
                                                                    {"should_ask", false}}));
  });
  http.post("/api/mac/fonts", [this](const httplib::Request& request, httplib::Response& response) {
    std::string action = text_member(json_body(request), "action");
    // Each action also needs its callback, so an unknown action and a missing callback both give
    // 400.
    if (action == "enable" && ops_.fonts_enable) {
      send_json(response, ok_reply(ops_.fonts_enable()));
    } else if (action == "decline" && ops_.fonts_decline) {
      ops_.fonts_decline();
      send_json(response, ok_reply());
    } else {
      throw BadInput("不认识的操作", "", "bad_input");
    }
  });

  auto local_status = [this] {
    std::string reason = context_.local_reason ? context_.local_reason() : "";
    // Without a download object, a default DownloadState is reported, so the record keeps its
    // shape.
    nlohmann::json download = ops_.model_download ? nlohmann::json(ops_.model_download->state().to_json())
                                                  : nlohmann::json(recognize::DownloadState{}.to_json());
    return nlohmann::json{{"local", {{"available", reason.empty()}, {"reason", reason}}}, {"download", download}};
  };

  http.get("/api/local_model/status", [local_status](const httplib::Request&, httplib::Response& response) {
    send_json(response, ok_reply(local_status()));
  });

  http.post("/api/local_model/download", [this](const httplib::Request&, httplib::Response& response) {
    // Checked in this order: no download support gives "unsupported" before the runtime is looked
    // at.
    if (!ops_.model_download) throw NotReady("这个版本不能下载本地模型", "", "unsupported");
    if (!ops_.local_runtime_present()) throw NotReady("本地识别程序没有装好", "重新安装本软件", "no_runtime");
    auto state = ops_.model_download->start();
    send_json(response, ok_reply({{"download", nlohmann::json(state.to_json())}}));
  });

  http.post("/api/local_model/cancel", [this](const httplib::Request&, httplib::Response& response) {
    if (!ops_.model_download) throw NotReady("这个版本不能下载本地模型", "", "unsupported");
    ops_.model_download->cancel();
    send_json(response, ok_reply({{"download", nlohmann::json(ops_.model_download->state().to_json())}}));
  });

  http.post("/api/logs/open", [this](const httplib::Request&, httplib::Response& response) {
    auto folder = context_.folders.log_dir();
    // Without open_in_system nothing opens, but the path is still returned so the folder can be
    // found by hand. An open that throws becomes 409 open_failed with the path in the hint.
    if (ops_.open_in_system) {
      try {
        ops_.open_in_system(folder.string());
      } catch (const std::exception& e) {
        logger()->warn("打开日志文件夹失败：{}", e.what());
        throw NotReady("打不开日志文件夹", "日志在 " + folder.string(), "open_failed");
      }
    }
    send_json(response, ok_reply({{"path", folder.string()}}));
  });
}

}  // namespace mwk::service
