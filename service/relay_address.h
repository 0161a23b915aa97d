// The relay address the teacher enters in the settings: its check and its public form.
//
// Two forms are accepted: "https://<domain>/<prefix>/r/<room>#pc=<computer key>" and the same with
// "?pc_key=<computer key>". The room goes to the tablet; the computer key never leaves this
// computer.
#pragma once

#include <string>

namespace mwk::service {

// Why the address cannot be used, as a sentence for the teacher; empty when it can (a blank
// address is valid: no relay).
std::string relay_address_problem(const std::string& url);

// The address to show and to give the tablet: trimmed, without the fragment and the `pc_key`
// query parameter (other parameters stay), without a trailing "/" on the path.
std::string public_relay_url(const std::string& url);

}  // namespace mwk::service
