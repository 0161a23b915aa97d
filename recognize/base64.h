// Standard Base64 (RFC 4648, with padding) for data URLs.
#pragma once

#include <string>
#include <string_view>

namespace mwk::recognize {

std::string base64_encode(std::string_view bytes);

}  // namespace mwk::recognize
