// The one local-network address of this computer that a tablet can reach.
//
// Asking the routing table alone goes wrong on computers with a VPN or proxy: its virtual adapter
// takes the default route and yields an address no tablet can reach. So every IPv4 address of the
// adapters is scored by adapter type, adapter name and address range, and the score, the routing
// probe and the user's own choice (`lan_ip` in the settings) together pick the address. An empty
// answer means "no LAN address"; it is never replaced by 127.0.0.1. Only reads network state.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace mwk::links {

// Interface types as adapter lists report them.
inline constexpr int IF_TYPE_ETHERNET = 6;
inline constexpr int IF_TYPE_WIRELESS = 71;
inline constexpr int IF_TYPE_LOOPBACK = 24;

struct LanCandidate {
  std::string ip;  // dotted IPv4
  std::string adapter;
  std::string description;
  int if_type = 0;
  bool virtual_adapter = false;
  int score = 0;  // how likely a tablet reaches this address
};

// Whether the adapter's name or description carries a hint of a VPN, virtual machine, container or
// tunnel adapter (case-insensitive).
bool looks_virtual(std::string_view adapter, std::string_view description);

// A candidate with its virtual mark and score.
LanCandidate make_candidate(std::string ip, std::string adapter = "", std::string description = "", int if_type = 0);

// One IPv4 address of an interface, as getifaddrs lists it.
struct InterfaceAddress {
  std::string name;
  std::string address;
  bool up = true;
  bool loopback = false;
};

// The system's IPv4 interface addresses; throws std::system_error when the list cannot be read.
std::vector<InterfaceAddress> interface_addresses();

// What Linux tells about an adapter beyond its name: wireless, a physical device, or a virtual one
// (bridges, VLANs and bonds count as physical when a physical device stands behind them).
struct AdapterKind {
  std::string description;
  int if_type = 0;
};
AdapterKind describe_adapter(const std::filesystem::path& sys_class_net, const std::string& name);

// Candidates of the interfaces that are up and not loopback, highest score first (equal scores keep
// the listed order).
std::vector<LanCandidate> candidates_from(const std::vector<InterfaceAddress>& interfaces,
                                          const std::function<AdapterKind(const std::string&)>& describe);

// The computer's candidates, highest score first.
std::vector<LanCandidate> candidates();

// The local address the system would use towards the internet (no packet is sent); empty when
// there is no route.
std::string probe_route_address();

// The chosen address, or empty: the preferred address when it is a candidate, then the probed
// address when it is a real adapter's, then the best score above 0, then the probed address unless
// it is loopback or virtual.
std::string pick_ip(const std::vector<LanCandidate>& candidates, const std::string& preferred, const std::string& probed);

// Where `lan_ip` reads the network state and says that no address was found; tests pass their own.
struct LanSources {
  std::function<std::vector<LanCandidate>()> enumerate = candidates;
  std::function<std::string()> probe = probe_route_address;
  std::function<void(const std::string&)> warn;  // default: a warning in the log
};

// Enumerates, probes and picks; `preferred` is the configured `lan_ip`, empty for automatic.
std::string lan_ip(const std::string& preferred, const LanSources& sources = {});

// `lan_ip` for callers asked every second or so (pages poll the service information): the same
// choice, but the no-address warning is written when the address goes missing and then at most
// once a minute, so a computer without a network does not fill its log.
class LanIpChooser {
 public:
  explicit LanIpChooser(LanSources sources = {}, std::function<double()> clock = nullptr);
  std::string choose(const std::string& preferred);

 private:
  LanSources sources_;
  std::function<double()> clock_;
  std::mutex lock_;
  bool missing_ = false;
  double last_warning_ = 0;
};

}  // namespace mwk::links
