// The cloud relay's address as the teacher enters it, and the forms derived from it.
//
//   https://<domain>/<prefix>/r/<room>#pc=<computer key>      (preferred: fragments are never sent)
//   https://<domain>/<prefix>/r/<room>?pc_key=<computer key>
//
// The room is what the tablet gets from the QR code; the computer key stays on this computer, so
// only the public form (no key) is ever shown or encoded.
#pragma once

#include <optional>
#include <string>

namespace mwk::links {

struct RelayUrlCheck {
  bool valid = true;
  std::string reason;  // a Chinese sentence; empty when valid
};

struct RelayTarget {
  std::string public_url;  // scheme, host, prefix, "/r/", room
  std::string api_root;    // scheme, host, prefix, "/api/pc"
  std::string room;
  std::string pc_key;
  std::string host;  // host and port as written
};

// A blank address is valid: no relay. `allow_loopback_http` also admits "http://" to this
// computer (127.0.0.1, localhost, [::1]); only tests set it, to run a relay without TLS.
RelayUrlCheck validate_relay_url(const std::string& url, bool allow_loopback_http = false);

// The parsed form of a valid, non-blank address.
std::optional<RelayTarget> parse_relay_url(const std::string& url, bool allow_loopback_http = false);

// The trimmed address without its fragment and without the `pc_key` query parameter (other query
// parameters stay), trailing "/" removed from the path; empty for an empty address.
std::string public_relay_url(const std::string& url);

// The room's first 4 characters and "****"; "****" for 4 characters or fewer; empty without a room.
std::string mask_room(const std::string& room);

}  // namespace mwk::links
