// What a pairing QR code carries, for each road a tablet can take to this computer.
//
//   wifi:  mwk://pair?base=http://<LAN address>:<port>&token=<pairing token>&v=2
//   usb:   mwk://pair?base=http://127.0.0.1:52700&v=2      (adb maps the tablet's port; no token)
//   relay: the relay room's public address, or mathwick://relay-not-configured
//
// Values go into the payload as they are: the tablet app splits on "&" and "=" itself.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mwk::links {

inline constexpr int PAIR_PROTOCOL_VERSION = 2;
inline constexpr const char* RELAY_NOT_CONFIGURED = "mathwick://relay-not-configured";

enum class PairKind { wifi, usb, relay };

// "wifi", "usb" or "relay"; nothing for any other text.
std::optional<PairKind> parse_pair_kind(std::string_view text);

std::string wifi_pair_payload(const std::string& base, const std::string& token);
std::string usb_pair_payload();
// From the stored relay address (key included): its public form, or the not-configured mark.
std::string relay_pair_payload(const std::string& relay_url);

}  // namespace mwk::links
