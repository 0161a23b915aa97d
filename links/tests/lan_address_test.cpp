#include "links/lan_address.h"

#include <gtest/gtest.h>

namespace mwk::links {
namespace {

TEST(LanAddress, PrefersConfiguredThenPrivateRanges) {
  std::vector<InterfaceAddress> all = {
      {"docker0", "172.17.0.1"}, {"eth1", "8.8.4.4"}, {"wlan0", "10.1.2.3"}, {"eth0", "192.168.1.20"}};
  EXPECT_EQ(choose_lan_address(all, "10.1.2.3"), "10.1.2.3");
  EXPECT_EQ(choose_lan_address(all, "10.9.9.9"), "192.168.1.20");  // not ours: ignored
  EXPECT_EQ(choose_lan_address({all[0], all[1], all[2]}, ""), "10.1.2.3");
  EXPECT_EQ(choose_lan_address({all[1], all[0]}, ""), "172.17.0.1");
  EXPECT_EQ(choose_lan_address({all[1]}, ""), "8.8.4.4");
  EXPECT_EQ(choose_lan_address({}, "10.1.2.3"), "");
}

TEST(LanAddress, ListsNoLoopbackAddress) {
  for (const auto& a : interface_addresses()) EXPECT_NE(a.address.rfind("127.", 0), 0u) << a.address;
}

}  // namespace
}  // namespace mwk::links
