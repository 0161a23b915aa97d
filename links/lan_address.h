// The local-network address a tablet can reach this computer at.
#pragma once

#include <string>
#include <vector>

namespace mwk::links {

struct InterfaceAddress {
  std::string interface_name;
  std::string address;  // dotted IPv4
};

// The IPv4 addresses of the interfaces that are up, loopback excluded.
std::vector<InterfaceAddress> interface_addresses();

// `preferred` when this computer has it; otherwise a private-range address (192.168/16, then
// 10/8, then 172.16/12); otherwise the first address; empty when there is none.
std::string choose_lan_address(const std::vector<InterfaceAddress>& candidates, const std::string& preferred);

}  // namespace mwk::links
