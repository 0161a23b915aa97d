/*
 * Finds the local IPv4 address a tablet can reach. interface_addresses lists addresses via
 * getifaddrs, describe_adapter classifies each interface from /sys/class/net, and candidates_from
 * scores and sorts them. pick_ip then weighs the configured address, the routing probe and the
 * scores. lan_ip and LanIpChooser wrap this choice and warn when no address is found; LanIpChooser
 * limits repeat warnings with missing_ and last_warning_ under its mutex. The enumerate, probe and
 * warn functions all come from LanSources, so they can be swapped.
 */
#include "links/lan_address.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <system_error>

#include "foundation/log.h"
#include "foundation/text.h"

namespace mwk::links {
namespace {

namespace fs = std::filesystem;

// Entries are written in lowercase because both the name and the description are lowercased before
// matching. Any substring hit marks the adapter as virtual.
constexpr std::string_view VIRTUAL_HINTS[] = {
    "tun",       "tap",      "vethernet", "hyper-v",   "virtualbox", "vmware",    "vmnet", "docker",
    "wsl",       "loopback", "bluetooth", "clash",     "singbox",    "sing-box",  "openvpn", "wireguard",
    "zerotier",  "tailscale", "npcap",    "teredo",    "isatap",     "pseudo",    "虚拟",   "环回",
};

// Descriptions given to Linux adapters; the virtual one carries a hint on purpose.
constexpr const char* WIRELESS_DESCRIPTION = "Wireless LAN adapter";
// Contains no hint, so hardware-backed adapters keep their type score.
constexpr const char* ETHERNET_DESCRIPTION = "Ethernet adapter";
// Contains "tun" and "tap", so every TUN/TAP adapter is marked virtual and loses 1000 points.
constexpr const char* TUNNEL_DESCRIPTION = "TUN/TAP tunnel adapter";
// Also listed in VIRTUAL_HINTS, so adapters without hardware behind them are always marked
// virtual.
constexpr const char* VIRTUAL_DESCRIPTION = "虚拟网卡";

// substr clamps at the end, so a text shorter than the prefix compares unequal.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Examples: wireless with 192.168.x gives 120+50=170. Ethernet with 10.x gives 140. A virtual
// adapter with 192.168.x gives 50-1000=-950. Ethernet with 169.254.x gives 100-800=-700. Every
// 172.x address gets only 5. An unknown type on a public address scores 0, which pick_ip's "above
// 0" tests reject.
int score_of(const std::string& ip, int if_type, bool is_virtual) {
  int score = 0;
  if (if_type == IF_TYPE_WIRELESS) {
    score += 120;
  } else if (if_type == IF_TYPE_ETHERNET) {
    score += 100;
  }
  if (is_virtual) score -= 1000;
  if (starts_with(ip, "192.168.")) {
    score += 50;
  } else if (starts_with(ip, "10.")) {
    score += 40;
  } else if (starts_with(ip, "172.")) {
    score += 5;
  }
  if (starts_with(ip, "169.254.")) score -= 800;
  return score;
}

// The error_code overload turns permission and other errors into "missing" instead of an
// exception.
bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

bool is_wireless(const fs::path& dir) { return path_exists(dir / "wireless") || path_exists(dir / "phy80211"); }

// A physical device stands behind the interface: its own device link, or (bridges, VLANs, bonds)
// one of its ports or lower devices has one.
bool backed_by_hardware(const fs::path& sys_class_net, const std::string& name, int depth = 0) {
  fs::path dir = sys_class_net / name;
  if (path_exists(dir / "device")) return true;
  if (depth >= 4) return false;
  std::error_code ec;
  for (const auto& port : fs::directory_iterator(dir / "brif", ec)) {
    if (backed_by_hardware(sys_class_net, port.path().filename().string(), depth + 1)) return true;
  }
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    auto file = entry.path().filename().string();
    // "lower_" is 6 characters, so substr(6) leaves the lower device's name.
    if (starts_with(file, "lower_") && backed_by_hardware(sys_class_net, file.substr(6), depth + 1)) return true;
  }
  return false;
}

}  // namespace

bool looks_virtual(std::string_view adapter, std::string_view description) {
  auto name = to_lower(adapter);
  auto text = to_lower(description);
  return std::any_of(std::begin(VIRTUAL_HINTS), std::end(VIRTUAL_HINTS), [&](std::string_view hint) {
    return name.find(hint) != std::string::npos || text.find(hint) != std::string::npos;
  });
}

// The virtual mark is set first because score_of subtracts for it.
LanCandidate make_candidate(std::string ip, std::string adapter, std::string description, int if_type) {
  LanCandidate c{std::move(ip), std::move(adapter), std::move(description), if_type};
  c.virtual_adapter = looks_virtual(c.adapter, c.description);
  c.score = score_of(c.ip, c.if_type, c.virtual_adapter);
  return c;
}

std::vector<InterfaceAddress> interface_addresses() {
  ifaddrs* list = nullptr;
  // choose_address catches this and continues with no candidates.
  if (getifaddrs(&list) != 0) throw std::system_error(errno, std::generic_category(), "getifaddrs");
  std::vector<InterfaceAddress> found;
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    // Skips IPv6 entries and entries that have no address.
    if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr, text, sizeof text);
    found.push_back({it->ifa_name ? it->ifa_name : "", text, (it->ifa_flags & IFF_UP) != 0,
                     (it->ifa_flags & IFF_LOOPBACK) != 0});
  }
  freeifaddrs(list);
  return found;
}

AdapterKind describe_adapter(const fs::path& sys_class_net, const std::string& name) {
  // An address label ("eth0:1") belongs to its interface.
  std::string base = name.substr(0, name.find(':'));
  fs::path dir = sys_class_net / base;
  if (is_wireless(dir)) return {WIRELESS_DESCRIPTION, IF_TYPE_WIRELESS};
  // A tun_flags file marks a TUN/TAP interface; such an interface gets type 0 and, through its
  // description, the virtual mark.
  if (path_exists(dir / "tun_flags")) return {TUNNEL_DESCRIPTION, 0};
  if (backed_by_hardware(sys_class_net, base)) {
    std::ifstream type_file(dir / "type");
    int arp_type = 0;
    // If the type file is missing or unreadable, arp_type stays 0, so the adapter is scored as an
    // unknown type.
    type_file >> arp_type;
    // ARPHRD_ETHER; a bridge over a wireless port is still reached through that radio.
    return {ETHERNET_DESCRIPTION, arp_type == 1 ? IF_TYPE_ETHERNET : 0};
  }
  return {VIRTUAL_DESCRIPTION, 0};
}

std::vector<LanCandidate> candidates_from(const std::vector<InterfaceAddress>& interfaces,
                                          const std::function<AdapterKind(const std::string&)>& describe) {
  std::vector<LanCandidate> found;
  for (const auto& entry : interfaces) {
    // Down and loopback interfaces, and addresses that are empty or unspecified, never become
    // candidates.
    if (!entry.up || entry.loopback || entry.address.empty() || entry.address == "0.0.0.0") continue;
    auto kind = describe(entry.name);
    found.push_back(make_candidate(entry.address, entry.name, kind.description, kind.if_type));
  }
  std::stable_sort(found.begin(), found.end(),
                   [](const LanCandidate& a, const LanCandidate& b) { return a.score > b.score; });
  return found;
}

std::vector<LanCandidate> candidates() {
  return candidates_from(interface_addresses(),
                         [](const std::string& name) { return describe_adapter("/sys/class/net", name); });
}

// A UDP connect only sets the route and sends nothing. getsockname then shows which local address
// the kernel picked for a public destination.
std::string probe_route_address() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(80);
  inet_pton(AF_INET, "8.8.8.8", &target.sin_addr);
  std::string found;
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0) {
    char text[INET_ADDRSTRLEN] = {};
    // An unspecified local address counts as no route.
    if (inet_ntop(AF_INET, &local.sin_addr, text, sizeof text) && std::string(text) != "0.0.0.0") found = text;
  }
  close(fd);
  return found;
}

std::string pick_ip(const std::vector<LanCandidate>& candidates, const std::string& preferred, const std::string& probed) {
  auto find = [&](const std::string& ip) {
    return std::find_if(candidates.begin(), candidates.end(), [&](const LanCandidate& c) { return c.ip == ip; });
  };
  if (!preferred.empty()) {
    if (find(preferred) != candidates.end()) return preferred;
    log::get("mwk.lan")->debug("设置里指定的地址不在本机网卡上，改为自动挑选");
  }
  auto probed_candidate = probed.empty() ? candidates.end() : find(probed);
  if (probed_candidate != candidates.end() && !probed_candidate->virtual_adapter && probed_candidate->score > 0) {
    return probed;
  }
  const LanCandidate* best = nullptr;
  // Scans rather than taking the front, since the input need not be sorted. Among equal scores the
  // first listed wins.
  for (const auto& c : candidates) {
    if (!best || c.score > best->score) best = &c;
  }
  if (best && best->score > 0) return best->ip;
  if (!probed.empty() && !starts_with(probed, "127.") &&
      (probed_candidate == candidates.end() || !probed_candidate->virtual_adapter)) {
    return probed;
  }
  return "";
}

namespace {

struct Choice {
  std::string ip;
  std::size_t candidates = 0;
};

// A failed enumeration counts as zero candidates, but the probe still runs and can supply the
// answer.
Choice choose_address(const std::string& preferred, const LanSources& sources) {
  std::vector<LanCandidate> found;
  try {
    found = sources.enumerate();
  } catch (const std::exception& e) {
    log::get("mwk.lan")->warn("枚举网卡失败：{}", e.what());
  }
  return {pick_ip(found, preferred, sources.probe()), found.size()};
}

// A warn function in sources replaces the log entry.
void warn_missing(const LanSources& sources, std::size_t candidates) {
  auto text = fmt::format("没有找到可用的局域网地址（候选 {} 个，全部是虚拟网卡或自分配地址）", candidates);
  if (sources.warn) {
    sources.warn(text);
  } else {
    log::get("mwk.lan")->warn(text);
  }
}

constexpr double MISSING_WARNING_SECONDS = 60;

}  // namespace

// Warns on every empty result. Callers that poll often use LanIpChooser instead.
std::string lan_ip(const std::string& preferred, const LanSources& sources) {
  auto choice = choose_address(preferred, sources);
  if (choice.ip.empty()) warn_missing(sources, choice.candidates);
  return choice.ip;
}

LanIpChooser::LanIpChooser(LanSources sources, std::function<double()> clock)
    : sources_(std::move(sources)), clock_(std::move(clock)) {
  if (!clock_) {
    // Seconds since an arbitrary steady epoch; only differences between readings are used.
    clock_ = [] { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); };
  }
}

// The address is chosen outside the lock; only the warning decision is guarded. Example: empty at
// t=0 warns; at t=30 it stays silent; at t=61 it warns again. If an address is found at t=65 and
// lost at t=70, it warns at once, because missing_ was reset.
std::string LanIpChooser::choose(const std::string& preferred) {
  auto choice = choose_address(preferred, sources_);
  double now = clock_();
  bool warn = false;
  {
    std::lock_guard hold(lock_);
    if (choice.ip.empty()) {
      warn = !missing_ || now - last_warning_ >= MISSING_WARNING_SECONDS;
      if (warn) last_warning_ = now;
    }
    missing_ = choice.ip.empty();
  }
  // The warning is written after the lock is released, so a slow warn callback never holds other
  // callers.
  if (warn) warn_missing(sources_, choice.candidates);
  return choice.ip;
}

}  // namespace mwk::links
