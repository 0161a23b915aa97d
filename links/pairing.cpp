/*
 * Builds the QR payload text for each pairing kind and maps kind names to PairKind. Values are
 * joined into the payload with no escaping.
 */
#include "links/pairing.h"

#include "links/relay_url.h"
#include "links/usb_link.h"

namespace mwk::links {

std::optional<PairKind> parse_pair_kind(std::string_view text) {
  if (text == "wifi") return PairKind::wifi;
  if (text == "usb") return PairKind::usb;
  if (text == "relay") return PairKind::relay;
  return std::nullopt;
}

std::string wifi_pair_payload(const std::string& base, const std::string& token) {
  return "mwk://pair?base=" + base + "&token=" + token + "&v=" + std::to_string(PAIR_PROTOCOL_VERSION);
}

std::string usb_pair_payload() {
  return "mwk://pair?base=" + usb_device_url() + "&v=" + std::to_string(PAIR_PROTOCOL_VERSION);
}

std::string relay_pair_payload(const std::string& relay_url) {
  auto address = public_relay_url(relay_url);
  // An empty public form means no usable relay address is stored.
  return address.empty() ? RELAY_NOT_CONFIGURED : address;
}

}  // namespace mwk::links
