#include "service/pairing_routes.h"

#include "foundation/log.h"
#include "service/guard.h"
#include "service/pages.h"

namespace mwk::service {
namespace {

constexpr const char* NO_LAN_HINT = "检查电脑是否连上了 WiFi 或网线；多网卡时可在 config.json 的 lan_ip 里指定";

// A client that trusts this record shows the views it lists, so list only the ones whose routes
// this build serves.
nlohmann::json capabilities(const HttpService& http) {
  nlohmann::json features = nlohmann::json::array();
  for (const auto& [feature, route] : {std::pair{"mirror", "/api/mirror/frame"}, std::pair{"doc", "/api/doc/model"},
                                        std::pair{"ppt", "/api/ppt/state"}}) {
    if (http.serves(route)) features.push_back(feature);
  }
  return {{"protocol", PROTOCOL_VERSION},
          {"auth", "token"},
          {"actions", {"recognize", "ppt", "word", "latex", "markdown"}},
          {"features", features}};
}

std::string lan_address(ServiceContext& context) {
  try {
    return context.lan_address ? context.lan_address() : "";
  } catch (const std::exception& e) {
    log::get("mwk.app")->warn("挑选局域网地址失败");
    return "";
  }
}

// The relay room's public address: the configured address without its computer-side key.
std::string public_relay_address(const std::string& relay_url) {
  return relay_url.substr(0, relay_url.find('#'));
}

void send_page(httplib::Response& response, const std::string& html) {
  response.set_content(html, "text/html; charset=utf-8");
}

}  // namespace

std::string base_for(const std::string& ip, ServiceContext& context) {
  return ip.empty() ? "" : "http://" + ip + ":" + std::to_string(context.port.load());
}

std::string lan_base_url(ServiceContext& context) { return base_for(lan_address(context), context); }

void register_pairing_routes(HttpService& http, ServiceContext& context) {
  auto templates = context.folders.resource("templates");

  http.get("/", [&context, templates](const httplib::Request&, httplib::Response& response) {
    auto ip = lan_address(context);
    std::string base = base_for(ip, context);
    std::string token = context.config.pair_token();
    send_page(response, render_template(templates, "index.html",
                                        {{"version", APP_VERSION},
                                         {"lan_ip", ip},
                                         {"lan_url", base.empty() ? "" : base + "/tablet?token=" + token},
                                         {"pair_url", "http://127.0.0.1:" + std::to_string(context.port.load()) + "/pair"},
                                         {"mirror_url", base.empty() ? "" : base + "/mirror?token=" + token},
                                         {"no_lan_hint", NO_LAN_HINT},
                                         {"usb_mirror_url", "http://127.0.0.1:52700/mirror"}}));
  });
  http.get("/tablet", [templates](const httplib::Request&, httplib::Response& response) {
    send_page(response, render_template(templates, "tablet.html", {}));
  });
  http.get("/mirror", [templates](const httplib::Request&, httplib::Response& response) {
    send_page(response, render_template(templates, "mirror.html", {}));
  });
  http.get("/pair", [&context, templates](const httplib::Request&, httplib::Response& response) {
    auto ip = lan_address(context);
    std::string base = base_for(ip, context);
    auto relay = public_relay_address(context.config.load()["relay_url"].get<std::string>());
    send_page(response, render_template(templates, "pair.html",
                                        {{"lan_ip", ip},
                                         {"no_lan_hint", NO_LAN_HINT},
                                         {"pair_url", base.empty() ? "" : base + "/tablet?token=" + context.config.pair_token()},
                                         {"usb_pair_url", "http://127.0.0.1:52700/tablet"},
                                         {"relay_pair_url", relay.empty() ? "mathwick://relay-not-configured" : relay},
                                         {"relay_enabled", relay.empty() ? "false" : "true"},
                                         {"base_url", base}}));
  });
  http.get("/api/info", [&context, &http](const httplib::Request& request, httplib::Response& response) {
    auto caps = capabilities(http);
    nlohmann::json reply = ok_reply({{"name", APP_NAME}, {"version", APP_VERSION}, {"capabilities", caps}});
    if (is_loopback_peer(request.remote_addr)) {
      auto ip = lan_address(context);
      reply["base_url"] = base_for(ip, context);
      reply["lan_ip"] = ip;
      reply["actions"] = caps["actions"];
      reply["features"] = caps["features"];
      reply["usb_port"] = USB_DEVICE_PORT;
      reply["mirror_enabled"] = context.config.load()["mirror_enabled"];
    }
    send_json(response, reply);
  });
}

}  // namespace mwk::service
