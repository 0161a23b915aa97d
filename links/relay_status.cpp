/*
 * Keeps the relay client's status behind one mutex: publish replaces state, detail and masked room
 * together and moves `since` to the wall clock only when the state text differs, while snapshot
 * returns a copy taken under the same lock.
 */
#include "links/relay_status.h"

#include <chrono>

namespace mwk::links {
namespace {

double wall_clock_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

RelayStatusBoard::RelayStatusBoard() { status_.since = wall_clock_seconds(); }

RelayStatus RelayStatusBoard::snapshot() const {
  std::lock_guard hold(lock_);
  return status_;
}

void RelayStatusBoard::publish(const std::string& state, const std::string& detail, const std::string& room_masked) {
  std::lock_guard hold(lock_);
  if (state != status_.state) status_.since = wall_clock_seconds();
  status_.state = state;
  status_.detail = detail;
  status_.room_masked = room_masked;
}

}  // namespace mwk::links
