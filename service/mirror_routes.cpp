#include "service/mirror_routes.h"

#include <algorithm>

#include "foundation/errors.h"
#include "foundation/log.h"

namespace mwk::service {
namespace {

using nlohmann::json;

std::string text_member(const json& record, const char* name) {
  auto it = record.find(name);
  return it != record.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

int frame_width_parameter(const std::string& text) {
  try {
    std::size_t used = 0;
    long long value = std::stoll(text, &used);
    if (used != text.size()) return MIRROR_DEFAULT_WIDTH;
    return static_cast<int>(std::clamp<long long>(value, MIRROR_MIN_WIDTH, MIRROR_MAX_WIDTH));
  } catch (const std::exception&) {
    return MIRROR_DEFAULT_WIDTH;
  }
}

std::string percent_encode(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '_' || c == '.' || c == '-' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string mirror_warning(const json& capabilities) {
  if (!capabilities.is_object() || capabilities.value("ok", false) != true) return "";
  auto match = capabilities.find("window_hwnd_match");
  if (match != capabilities.end() && *match == true) return "";
  return "注意：平板上显示的是「" + text_member(capabilities, "mirrored_title") + "」，但公式会插进「" +
         text_member(capabilities, "editing_title") + "」。请关掉多余的 WPS 窗口，只留要写公式的那一个。";
}

void register_mirror_routes(HttpService& http, MirrorOperations& mirror) {
  http.get("/api/mirror/frame", [&mirror](const httplib::Request& request, httplib::Response& response) {
    int width = request.has_param("w") ? frame_width_parameter(request.get_param_value("w")) : MIRROR_DEFAULT_WIDTH;
    std::string since = request.has_param("since") ? request.get_param_value("since") : "";
    MirrorFrame frame;
    if (mirror.frame) frame = mirror.frame(width, since);
    if (!frame.ok) {
      throw Busy(frame.error.empty() ? "抓不到 WPS 文字的画面" : frame.error, "确认 WPS 文字打开着文档，窗口没有最小化",
                 "no_frame");
    }
    response.set_header("X-Frame-Hash", frame.hash);
    if (!frame.changed) {
      response.status = 304;
      return;
    }
    response.set_header("Cache-Control", "no-store");
    response.set_header("X-Doc-Title", percent_encode(frame.title));
    response.set_content(frame.jpeg, "image/jpeg");
  });

  http.get("/api/mirror/meta", [&mirror](const httplib::Request&, httplib::Response& response) {
    json capabilities;
    try {
      if (!mirror.locator_probe) throw NotReady("还不能在同屏画面上定位", "", "not_ready");
      capabilities = mirror.locator_probe();
    } catch (...) {
      auto record = friendly(std::current_exception());
      log::get("mwk.doc")->debug("同屏能力探测失败：{}", record.error);
      capabilities = {{"ok", false}, {"reason", record.error}};
    }
    json capture = json{{"ok", false}, {"supported", false}, {"reason", "这一版没有窗口画面"}};
    if (mirror.capture_probe) {
      try {
        capture = mirror.capture_probe();
      } catch (...) {
        capture = {{"ok", false}, {"reason", friendly(std::current_exception()).error}};
      }
    }
    bool ok = capture.value("ok", false) == true && capabilities.value("ok", false) == true;
    send_json(response, {{"ok", ok}, {"capture", capture}, {"capabilities", capabilities},
                         {"warning", mirror_warning(capabilities)}});
  });
}

}  // namespace mwk::service
