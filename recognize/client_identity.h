// How this program names itself to the maker's servers (the online service and the update
// manifest): a platform tag and "<tag>/<version>".
#pragma once

#include <string>
#include <string_view>

namespace mwk::recognize {

// "win", "mac-arm", "mac-intel" or "other" for an operating system name (as `uname -s` or the
// build reports it: "Windows", "Darwin", "Linux") and machine ("arm64", "x86_64").
std::string platform_tag_for(std::string_view system, std::string_view machine);
// The running system's tag.
std::string platform_tag();
// "<tag>/<version>" with this program's version.
std::string client_header();

}  // namespace mwk::recognize
