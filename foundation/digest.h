// Content digests used as keys and revisions (pictures, slides, documents, window frames).
#pragma once

#include <string>
#include <string_view>

namespace mwk {

// Lowercase hex MD5 of the bytes: a fingerprint, never a protection.
std::string md5_hex(std::string_view bytes);

}  // namespace mwk
