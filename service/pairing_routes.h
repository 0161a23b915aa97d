// The page routes, the pairing QR codes, the service information that clients use to discover
// capabilities, the link status routes and the renewal of the pairing token.
#pragma once

#include <functional>

#include "links/relay_status.h"
#include "links/usb_link.h"
#include "service/context.h"
#include "service/http_service.h"

namespace mwk::service {

inline constexpr const char* NO_LAN_HINT = "检查电脑是否连上了 WiFi 或网线；多网卡时可在 config.json 的 lan_ip 里指定";

// Where the link routes read the USB link's and the relay client's state.
struct PairingLinks {
  std::function<links::UsbStatus()> usb_status = [] { return links::UsbStatus{}; };
  std::function<links::RelayStatus()> relay_status = [] { return links::RelayStatus{}; };
};

void register_pairing_routes(HttpService& http, ServiceContext& context, PairingLinks links = {});

// "http://{LAN address}:{port}", or empty without a LAN address.
std::string lan_base_url(ServiceContext& context);

}  // namespace mwk::service
