/*
 * Tests the choice of the computer's local-network address: exact scores and virtual flags from
 * make_candidate, the order in which pick_ip weighs a user's choice, the probed address and the
 * best score, lan_ip surviving a throwing enumeration, Linux adapters described from a fake sysfs
 * tree, and LanIpChooser's warning rhythm. Scores are compared as exact numbers, so any change to
 * the weights must update these tables.
 */
#include "links/lan_address.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/temp_dir.h"

namespace mwk::links {
namespace {

namespace fs = std::filesystem;

TEST(LanAddress, ScoresByAdapterTypeNameAndRange) {
  struct Case {
    LanCandidate candidate;
    int score;
    bool is_virtual;
  };
  const Case cases[] = {
      {make_candidate("192.168.1.5", "WLAN", "", IF_TYPE_WIRELESS), 170, false},
      {make_candidate("10.1.2.3", "WLAN", "", IF_TYPE_WIRELESS), 160, false},
      {make_candidate("10.1.2.3", "以太网 2", "VMware Virtual Ethernet Adapter", IF_TYPE_ETHERNET), -860, true},
      {make_candidate("172.18.0.1", "Clash TUN", "", 53), -995, true},
      {make_candidate("169.254.7.7", "eth0", "", IF_TYPE_ETHERNET), -700, false},
      {make_candidate("172.31.0.4", "enp3s0", "", IF_TYPE_ETHERNET), 105, false},
      {make_candidate("8.8.4.4", "x"), 0, false},
      {make_candidate("192.168.56.1", "本地连接", "虚拟网卡", IF_TYPE_ETHERNET), -850, true},
      {make_candidate("10.0.0.9", "tailscale0"), -960, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.candidate.score, c.score) << c.candidate.adapter << " " << c.candidate.ip;
    EXPECT_EQ(c.candidate.virtual_adapter, c.is_virtual) << c.candidate.adapter;
  }
}

TEST(LanAddress, PicksByPreferenceProbeScoreThenProbe) {
  auto wifi = make_candidate("192.168.1.5", "WLAN", "", IF_TYPE_WIRELESS);
  auto clash = make_candidate("172.18.0.1", "Clash TUN", "", 53);
  auto self_assigned = make_candidate("169.254.3.4", "Ethernet", "", IF_TYPE_ETHERNET);
  auto office = make_candidate("10.0.0.2", "eth1", "", 0);
  auto wired = make_candidate("10.20.0.7", "Ethernet", "", IF_TYPE_ETHERNET);
  // Fields in order: candidates, preferred, probed, expected; an empty expected means no address
  // was picked.
  struct Case {
    std::vector<LanCandidate> candidates;
    std::string preferred, probed, chosen;
  };
  const Case cases[] = {
      // A VPN took the default route: the Wi-Fi address wins.
      {{wifi, clash}, "", "172.18.0.1", "192.168.1.5"},
      // Only a self-assigned address: the probe, which no adapter lists, is taken.
      {{self_assigned}, "", "192.168.0.9", "192.168.0.9"},
      {{}, "", "127.0.0.1", ""},
      {{}, "", "", ""},
      // The user's choice beats every heuristic; a choice that is not ours is ignored.
      {{wifi, office}, "10.0.0.2", "192.168.1.5", "10.0.0.2"},
      {{wifi, office}, "10.9.9.9", "", "192.168.1.5"},
      // Several private ranges: the probed real adapter first, else the best score.
      {{wifi, wired}, "", "10.20.0.7", "10.20.0.7"},
      {{wired, wifi}, "", "", "192.168.1.5"},
      // The probe names a virtual adapter and nothing scores above 0.
      {{clash, self_assigned}, "", "172.18.0.1", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pick_ip(c.candidates, c.preferred, c.probed), c.chosen) << c.preferred << " / " << c.probed;
  }
}

// A throwing enumerate counts as no candidates, so the probe alone decides; with an empty probe
// even a preferred address that no adapter lists yields "".
TEST(LanAddress, EnumerationFailureCountsAsNoCandidates) {
  LanSources sources;
  sources.enumerate = []() -> std::vector<LanCandidate> { throw std::runtime_error("no netlink"); };
  sources.probe = [] { return std::string("192.168.3.3"); };
  EXPECT_EQ(lan_ip("", sources), "192.168.3.3");
  sources.probe = [] { return std::string(); };
  EXPECT_EQ(lan_ip("192.168.3.3", sources), "");
}

// A fake /sys/class/net: a wired card, a wireless card, a Docker bridge with a veth port, a
// bridge over the wired card, a WireGuard tunnel and a VLAN on the wired card.
struct FakeSysfs : ::testing::Test {
  mwk::testing::TempDir dir;
  fs::path net = dir / "class/net";

  void add(const std::string& name, int arp_type, bool device) {
    fs::create_directories(net / name);
    std::ofstream(net / name / "type") << arp_type << "\n";
    if (device) fs::create_directories(net / name / "device");
  }
  // Each interface gets a directory with a "type" file; only enp3s0 and wlp2s0 get "device", and
  // bridge ports, the wireless marker, the VLAN's lower link and tun flags are added as extra
  // entries.
  void SetUp() override {
    add("enp3s0", 1, true);
    add("wlp2s0", 1, true);
    fs::create_directories(net / "wlp2s0/wireless");
    add("docker0", 1, false);
    add("veth12ab", 1, false);
    fs::create_directories(net / "docker0/brif/veth12ab");
    add("br0", 1, false);
    fs::create_directories(net / "br0/brif/enp3s0");
    add("virbr0", 1, false);
    add("wg0", 65534, false);
    add("enp3s0.10", 1, false);
    fs::create_directories(net / "enp3s0.10/lower_enp3s0");
    add("tun0", 65534, false);
    std::ofstream(net / "tun0/tun_flags") << "0x1001\n";
  }
};

TEST_F(FakeSysfs, LinuxAdaptersAreDescribedAndScored) {
  std::vector<InterfaceAddress> listed = {
      {"lo", "127.0.0.1", true, true},        {"docker0", "172.17.0.1"},   {"virbr0", "192.168.122.1"},
      {"wg0", "10.8.0.2"},                    {"tun0", "198.18.0.1"},      {"enp3s0", "10.20.0.7", false},
      {"enp3s0.10", "10.10.0.3"},             {"br0", "192.168.1.20"},     {"wlp2s0", "192.168.1.30"},
      {"wlp2s0:1", "192.168.1.31"},           {"enp3s0", "0.0.0.0"},
  };
  auto found = candidates_from(listed, [this](const std::string& name) { return describe_adapter(net, name); });
  std::vector<std::pair<std::string, int>> scored;
  for (const auto& c : found) scored.emplace_back(c.adapter + " " + c.ip, c.score);
  // Only eight of the eleven inputs appear, with lo and both enp3s0 rows absent; the rest come in
  // descending score order, the alias keeping its card's 170 and its listed place.
  const std::vector<std::pair<std::string, int>> expected = {
      {"wlp2s0 192.168.1.30", 170}, {"wlp2s0:1 192.168.1.31", 170}, {"br0 192.168.1.20", 150},
      {"enp3s0.10 10.10.0.3", 140}, {"virbr0 192.168.122.1", -950}, {"wg0 10.8.0.2", -960},
      {"docker0 172.17.0.1", -995}, {"tun0 198.18.0.1", -1000},
  };
  EXPECT_EQ(scored, expected);
  // The probe points at tun0, scored -1000, yet the Wi-Fi address wins.
  EXPECT_EQ(pick_ip(found, "", "198.18.0.1"), "192.168.1.30");
  // A user who wants the wired bridge says so.
  EXPECT_EQ(pick_ip(found, "192.168.1.20", "198.18.0.1"), "192.168.1.20");
}

// Runs against the real machine: any "127." address must be flagged loopback and candidates() must
// never return one.
TEST(LanAddress, SystemListHasTheLoopbackMarked) {
  for (const auto& a : interface_addresses()) {
    if (a.address.rfind("127.", 0) == 0) {
      EXPECT_TRUE(a.loopback) << a.name;
    }
  }
  for (const auto& c : candidates()) EXPECT_NE(c.ip.rfind("127.", 0), 0u) << c.ip;
}

}  // namespace
}  // namespace mwk::links

namespace mwk::links {
namespace {

// The test drives the clock through `now`. Calls at 0 to 58 with only a virtual candidate warn
// once; at 61 a second warning follows; a found probe resets the streak, so the miss at 62 warns
// at once.
TEST(LanAddress, PollingCallersWarnWhenTheAddressGoesMissingThenOnceAMinute) {
  std::string probed;
  std::vector<std::string> warnings;
  double now = 0;
  LanSources sources;
  sources.enumerate = [] { return std::vector<LanCandidate>{make_candidate("172.18.0.1", "Clash TUN")}; };
  sources.probe = [&] { return probed; };
  sources.warn = [&](const std::string& text) { warnings.push_back(text); };
  LanIpChooser chooser(sources, [&] { return now; });
  for (now = 0; now < 59; now += 1) EXPECT_EQ(chooser.choose(""), "");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "没有找到可用的局域网地址（候选 1 个，全部是虚拟网卡或自分配地址）");
  now = 61;
  chooser.choose("");
  EXPECT_EQ(warnings.size(), 2u);
  probed = "192.168.0.9";
  EXPECT_EQ(chooser.choose(""), "192.168.0.9");
  probed = "";
  now = 62;
  chooser.choose("");
  EXPECT_EQ(warnings.size(), 3u);  // missing again: said at once
}

}  // namespace
}  // namespace mwk::links
