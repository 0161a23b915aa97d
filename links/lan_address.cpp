#include "links/lan_address.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdlib>
#include <functional>

namespace mwk::links {

std::vector<InterfaceAddress> interface_addresses() {
  std::vector<InterfaceAddress> found;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return found;
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET) continue;
    if (!(it->ifa_flags & IFF_UP) || (it->ifa_flags & IFF_LOOPBACK)) continue;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr, text, sizeof text);
    found.push_back({it->ifa_name ? it->ifa_name : "", text});
  }
  freeifaddrs(list);
  return found;
}

std::string choose_lan_address(const std::vector<InterfaceAddress>& candidates, const std::string& preferred) {
  if (candidates.empty()) return "";
  auto has = [&](auto pred) {
    return std::find_if(candidates.begin(), candidates.end(), [&](const InterfaceAddress& a) { return pred(a.address); });
  };
  if (!preferred.empty()) {
    if (auto it = has([&](const std::string& a) { return a == preferred; }); it != candidates.end()) return it->address;
  }
  auto in_172_private = [](const std::string& a) {
    if (a.rfind("172.", 0) != 0) return false;
    int second = std::atoi(a.c_str() + 4);
    return second >= 16 && second <= 31;
  };
  const std::function<bool(const std::string&)> ranks[] = {
      [](const std::string& a) { return a.rfind("192.168.", 0) == 0; },
      [](const std::string& a) { return a.rfind("10.", 0) == 0; },
      in_172_private,
  };
  for (const auto& rank : ranks) {
    if (auto it = has(rank); it != candidates.end()) return it->address;
  }
  return candidates.front().address;
}

}  // namespace mwk::links
