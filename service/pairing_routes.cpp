#include "service/pairing_routes.h"

#include "foundation/errors.h"
#include "foundation/log.h"
#include "links/pairing.h"
#include "links/qr_png.h"
#include "service/guard.h"
#include "service/pages.h"

namespace mwk::service {
namespace {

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

std::string stored_relay_url(ServiceContext& context) {
  auto stored = context.config.load()["relay_url"];
  return stored.is_string() ? stored.get<std::string>() : "";
}

std::string pair_payload(const std::string& kind_text, ServiceContext& context) {
  auto kind = links::parse_pair_kind(kind_text);
  if (!kind) throw BadInput("不认识的二维码类型", "", "bad_input");
  switch (*kind) {
    case links::PairKind::usb:
      return links::usb_pair_payload();
    case links::PairKind::relay:
      return links::relay_pair_payload(stored_relay_url(context));
    case links::PairKind::wifi:
      break;
  }
  auto base = lan_base_url(context);
  if (base.empty()) throw NotReady("没找到局域网地址，生成不了 WiFi 配对码", NO_LAN_HINT, "no_lan");
  return links::wifi_pair_payload(base, context.config.pair_token());
}

void send_page(httplib::Response& response, const std::string& html) {
  response.set_content(html, "text/html; charset=utf-8");
}

}  // namespace

std::string base_for(const std::string& ip, ServiceContext& context) {
  return ip.empty() ? "" : "http://" + ip + ":" + std::to_string(context.port.load());
}

std::string lan_base_url(ServiceContext& context) { return base_for(lan_address(context), context); }

void register_pairing_routes(HttpService& http, ServiceContext& context, PairingLinks links) {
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
    auto relay = links::relay_pair_payload(stored_relay_url(context));
    bool relay_enabled = relay != links::RELAY_NOT_CONFIGURED;
    send_page(response, render_template(templates, "pair.html",
                                        {{"lan_ip", ip},
                                         {"no_lan_hint", NO_LAN_HINT},
                                         {"pair_url", base.empty() ? "" : base + "/tablet?token=" + context.config.pair_token()},
                                         {"usb_pair_url", links::usb_device_url() + "/tablet"},
                                         {"relay_pair_url", relay},
                                         {"relay_enabled", relay_enabled ? "true" : "false"},
                                         {"base_url", base}}));
  });
  http.get("/pair_qr.png", [&context](const httplib::Request& request, httplib::Response& response) {
    auto png = links::qr_png(pair_payload(request.has_param("kind") ? request.get_param_value("kind") : "wifi", context));
    response.set_header("Cache-Control", "no-store");
    response.set_content(png, "image/png");
  });
  http.post("/api/pair_token/regenerate", [&context](const httplib::Request&, httplib::Response& response) {
    // Every tablet paired over the network must scan again; the reply never carries the token.
    context.config.regenerate_pair_token();
    send_json(response, ok_reply());
  });
  http.get("/api/usb_status", [links](const httplib::Request&, httplib::Response& response) {
    auto usb = links.usb_status();
    send_json(response, ok_reply({{"connected", usb.connected}, {"model", usb.model}, {"hint", usb.hint}}));
  });
  http.get("/api/relay_status", [links](const httplib::Request&, httplib::Response& response) {
    auto relay = links.relay_status();
    send_json(response, ok_reply({{"state", relay.state},
                                  {"detail", relay.detail},
                                  {"room_masked", relay.room_masked},
                                  {"since", relay.since}}));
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
