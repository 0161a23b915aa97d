#include "service/relay_address.h"

#include <string_view>
#include <vector>

#include "foundation/text.h"

namespace mwk::service {
namespace {

bool allowed_characters(std::string_view text, std::size_t min, std::size_t max) {
  if (text.size() < min || text.size() > max) return false;
  for (char c : text) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

struct UrlParts {
  std::string scheme, host, path, query, fragment;
};

UrlParts split_url(const std::string& url) {
  UrlParts parts;
  std::string rest = url;
  if (auto hash = rest.find('#'); hash != std::string::npos) {
    parts.fragment = rest.substr(hash + 1);
    rest.resize(hash);
  }
  if (auto question = rest.find('?'); question != std::string::npos) {
    parts.query = rest.substr(question + 1);
    rest.resize(question);
  }
  auto colon = rest.find("://");
  if (colon == std::string::npos) return parts;
  parts.scheme = to_lower(rest.substr(0, colon));
  rest = rest.substr(colon + 3);
  auto slash = rest.find('/');
  parts.host = rest.substr(0, slash);
  parts.path = slash == std::string::npos ? "" : rest.substr(slash);
  return parts;
}

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find(separator, start);
    if (end == std::string::npos) end = text.size();
    pieces.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return pieces;
}

std::string computer_key(const UrlParts& parts) {
  if (parts.fragment.rfind("pc=", 0) == 0) return trim(parts.fragment.substr(3));
  for (const auto& pair : split(parts.query, '&')) {
    if (pair.rfind("pc_key=", 0) == 0) return trim(pair.substr(7));
  }
  return "";
}

}  // namespace

std::string relay_address_problem(const std::string& raw) {
  std::string url = trim(raw);
  if (url.empty()) return "";
  auto parts = split_url(url);
  if (parts.scheme != "https") return "中继地址必须以 https:// 开头（不接受 http://）";
  if (parts.host.empty()) return "中继地址缺少域名";
  std::vector<std::string> segments;
  for (auto& segment : split(parts.path, '/')) {
    if (!segment.empty()) segments.push_back(segment);
  }
  if (segments.size() < 2 || segments[segments.size() - 2] != "r") {
    return "中继地址格式不对，应形如 https://域名/mathwick/r/<房间码>#pc=<电脑端密钥>";
  }
  if (!allowed_characters(segments.back(), 8, 80)) return "房间码只能是 8～80 位字母、数字、-、_";
  auto key = computer_key(parts);
  if (key.empty()) return "中继地址缺少电脑端密钥：在地址末尾加上 #pc=<密钥>（16 位以上字母数字）";
  if (!allowed_characters(key, 16, 128)) return "电脑端密钥只能是 16～128 位字母、数字、-、_";
  return "";
}

std::string public_relay_url(const std::string& raw) {
  std::string url = trim(raw);
  if (url.empty()) return "";
  url = url.substr(0, url.find('#'));
  std::string query;
  if (auto question = url.find('?'); question != std::string::npos) {
    for (const auto& pair : split(url.substr(question + 1), '&')) {
      if (pair.empty() || pair.rfind("pc_key=", 0) == 0 || pair == "pc_key") continue;
      query += (query.empty() ? "" : "&") + pair;
    }
    url.resize(question);
  }
  auto scheme_end = url.find("://");
  std::size_t path_start = scheme_end == std::string::npos ? 0 : scheme_end + 3;
  while (url.size() > path_start && url.back() == '/' && url.find('/', path_start) != std::string::npos) url.pop_back();
  return query.empty() ? url : url + "?" + query;
}

}  // namespace mwk::service
