// What the endpoint groups share: the foundation objects, the bound port and the seams the
// entry assigns before the first request.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>

#include "foundation/config.h"
#include "foundation/folders.h"
#include "foundation/history.h"
#include "foundation/version.h"

namespace mwk::service {

using mwk::APP_VERSION;
inline constexpr int PROTOCOL_VERSION = 2;
inline constexpr int USB_DEVICE_PORT = 52700;

inline constexpr std::chrono::seconds LAN_ADDRESS_TTL{10};

struct ServiceContext {
  ServiceContext(Folders& f, Config& c, History& h) : folders(f), config(c), history(h) {}

  Folders& folders;
  Config& config;
  History& history;
  std::atomic<int> port{0};

  // The LAN address tablets can reach, empty when there is none. The entry caches it for
  // LAN_ADDRESS_TTL: pages and the desktop state ask on every poll.
  std::function<std::string()> lan_address;
  // Why local recognition is unavailable; empty when it is available.
  std::function<std::string()> local_reason = [] { return std::string(); };
};

}  // namespace mwk::service
