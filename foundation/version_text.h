// Version texts as release manifests write them: optional spaces, an optional "v", then
// major[.minor[.patch]]. Anything else (a "-beta" suffix, words) is unreadable and compares as
// 0.0.0, so a broken manifest can never announce itself as newer.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace mwk {

using VersionTriple = std::array<int, 3>;

std::optional<VersionTriple> parse_version(std::string_view text);
// -1, 0 or 1; unreadable texts count as 0.0.0.
int compare_versions(std::string_view a, std::string_view b);

}  // namespace mwk
