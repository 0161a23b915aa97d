/*
 * Checks and takes apart the relay address the teacher enters. validate_relay_url runs its checks
 * in a fixed order and returns only the first failing reason; parse_relay_url reruns that check
 * and then rebuilds the public URL, API root, room and key from the same split, so the two always
 * agree. public_relay_url works on the raw text and only strips the key, and mask_room hides the
 * room for logs.
 */
#include "links/relay_url.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "foundation/text.h"

namespace mwk::links {
namespace {

constexpr const char* NEED_HTTPS = "中继地址必须以 https:// 开头（不接受 http://）";
constexpr const char* NO_HOST = "中继地址缺少域名";
constexpr const char* BAD_SHAPE = "中继地址格式不对，应形如 https://域名/mathwick/r/<房间码>#pc=<电脑端密钥>";
constexpr const char* BAD_ROOM = "房间码只能是 8～80 位字母、数字、-、_";
constexpr const char* NO_KEY = "中继地址缺少电脑端密钥：在地址末尾加上 #pc=<密钥>（16 位以上字母数字）";
constexpr const char* BAD_KEY = "电脑端密钥只能是 16～128 位字母、数字、-、_";

// The address cut into its parts; the path keeps its slashes.
struct UrlParts {
  std::string scheme, host, path, query, fragment;
  bool has_scheme = false;
};

// Cuts from the right in a fixed order, fragment then query, so a '?' or "://" inside the fragment
// is never read as structure. Without "://" the whole rest is host and path, and without a '/' the
// whole rest is host.
UrlParts split_url(std::string_view url) {
  UrlParts parts;
  auto hash = url.find('#');
  if (hash != std::string_view::npos) {
    parts.fragment = std::string(url.substr(hash + 1));
    url = url.substr(0, hash);
  }
  auto question = url.find('?');
  if (question != std::string_view::npos) {
    parts.query = std::string(url.substr(question + 1));
    url = url.substr(0, question);
  }
  auto sep = url.find("://");
  if (sep != std::string_view::npos) {
    parts.has_scheme = true;
    parts.scheme = std::string(url.substr(0, sep));
    url = url.substr(sep + 3);
  }
  auto slash = url.find('/');
  parts.host = std::string(url.substr(0, slash));
  if (slash != std::string_view::npos) parts.path = std::string(url.substr(slash));
  return parts;
}

// Keeps empty pieces: "a&&b" gives "a", "", "b" and empty text gives one empty piece. When `end`
// is npos, `end - start` is huge but substr clamps it to the rest.
std::vector<std::string> split(std::string_view text, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    auto end = text.find(sep, start);
    out.emplace_back(text.substr(start, end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

bool allowed_text(const std::string& text, std::size_t min, std::size_t max) {
  return text.size() >= min && text.size() <= max && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
         });
}

std::string query_name(const std::string& pair) { return pair.substr(0, pair.find('=')); }

// The computer key: the fragment "pc=...", else the first `pc_key` query value; empty without one.
std::string computer_key(const UrlParts& parts) {
  // The fragment wins over the query: with "#pc=A" and "?pc_key=B" the key is A. The fragment must
  // start with exactly "pc=", so "#x=1&pc=A" falls through to the query.
  if (parts.fragment.rfind("pc=", 0) == 0) return trim(parts.fragment.substr(3));
  if (parts.query.empty()) return "";
  for (const auto& pair : split(parts.query, '&')) {
    auto eq = pair.find('=');
    if (eq != std::string::npos && pair.substr(0, eq) == "pc_key") return trim(pair.substr(eq + 1));
  }
  return "";
}

std::vector<std::string> path_segments(const std::string& path) {
  std::vector<std::string> segments;
  for (auto& s : split(path, '/')) {
    if (!s.empty()) segments.push_back(std::move(s));
  }
  return segments;
}

// For "[::1]" only the bare form or a port right after it counts, so "[::1]x" is refused. Other
// hosts lose everything from the first ':', so "localhost:8443" compares as "localhost".
bool is_loopback_host(const std::string& host_and_port) {
  std::string host = host_and_port;
  if (host.rfind("[::1]", 0) == 0) return host.size() == 5 || host[5] == ':';
  host = host.substr(0, host.find(':'));
  return host == "127.0.0.1" || to_lower(host) == "localhost";
}

bool scheme_accepted(const UrlParts& parts, bool allow_loopback_http) {
  if (!parts.has_scheme) return false;
  auto scheme = to_lower(parts.scheme);
  if (scheme == "https") return true;
  return allow_loopback_http && scheme == "http" && is_loopback_host(parts.host);
}

}  // namespace

RelayUrlCheck validate_relay_url(const std::string& url, bool allow_loopback_http) {
  auto text = trim(url);
  if (text.empty()) return {};
  auto parts = split_url(text);
  if (!scheme_accepted(parts, allow_loopback_http)) return {false, NEED_HTTPS};
  if (parts.host.empty()) return {false, NO_HOST};
  auto segments = path_segments(parts.path);
  // The room must be the last segment and follow an "r": "/mathwick/r/ABCD1234" passes, while
  // "/r/ABCD1234/extra" and a bare "/r" fail.
  if (segments.size() < 2 || segments[segments.size() - 2] != "r") return {false, BAD_SHAPE};
  if (!allowed_text(segments.back(), 8, 80)) return {false, BAD_ROOM};
  auto key = computer_key(parts);
  if (key.empty()) return {false, NO_KEY};
  if (!allowed_text(key, 16, 128)) return {false, BAD_KEY};
  return {};
}

std::optional<RelayTarget> parse_relay_url(const std::string& url, bool allow_loopback_http) {
  auto text = trim(url);
  if (text.empty() || !validate_relay_url(text, allow_loopback_http).valid) return std::nullopt;
  auto parts = split_url(text);
  auto segments = path_segments(parts.path);
  std::string prefix;
  // Every segment before "r" and the room forms the prefix: "/a/b/r/ROOM" gives "/a/b", so the API
  // root is origin + "/a/b/api/pc". Doubled slashes vanish because empty segments were dropped.
  for (std::size_t i = 0; i + 2 < segments.size(); ++i) prefix += "/" + segments[i];
  std::string origin = parts.scheme + "://" + parts.host;
  RelayTarget target;
  target.room = segments.back();
  target.public_url = origin + prefix + "/r/" + target.room;
  target.api_root = origin + prefix + "/api/pc";
  target.pc_key = computer_key(parts);
  target.host = parts.host;
  return target;
}

std::string public_relay_url(const std::string& url) {
  auto text = trim(url);
  if (text.empty()) return "";
  text = text.substr(0, text.find('#'));
  std::string query;
  if (auto question = text.find('?'); question != std::string::npos) {
    for (const auto& pair : split(std::string_view(text).substr(question + 1), '&')) {
      if (query_name(pair) == "pc_key") continue;
      query += (query.empty() ? "" : "&") + pair;
    }
    text.erase(question);
  }
  // Trailing slashes of the path, never the "//" after the scheme.
  auto sep = text.find("://");
  auto path_start = text.find('/', sep == std::string::npos ? 0 : sep + 3);
  if (path_start != std::string::npos) {
    while (text.size() > path_start && text.back() == '/') text.pop_back();
  }
  return query.empty() ? text : text + "?" + query;
}

std::string mask_room(const std::string& room) {
  if (room.empty()) return "";
  // Exactly 4 characters give "****" rather than the room plus stars, so a short room is never
  // shown whole; "ABCD1234" becomes "ABCD****".
  if (room.size() <= 4) return "****";
  return room.substr(0, 4) + "****";
}

}  // namespace mwk::links
