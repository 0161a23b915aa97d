#include "service/replay.h"

#include <chrono>

#include "foundation/text.h"
#include "service/routes.h"

namespace mwk::service {
namespace {

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string normalised_id(std::string_view raw) { return trim(raw).substr(0, ReplayTable::MAX_ID_LENGTH); }

}  // namespace

ReplayTable::ReplayTable(Clock clock, double wait_seconds)
    : clock_(clock ? std::move(clock) : Clock(steady_seconds)), wait_seconds_(wait_seconds) {}

ReplayTable::Ticket ReplayTable::begin(std::string_view method, std::string_view path, std::string_view request_id) {
  Ticket ticket;
  if (method != "POST") return ticket;
  const RouteSpec* route = find_route(path);
  if (!route || !route->idempotent()) return ticket;
  std::string id = normalised_id(request_id);
  if (id.empty()) return ticket;

  std::unique_lock lock(mutex_);
  double now = clock_();
  for (auto it = entries_.begin(); it != entries_.end();) {
    bool expired = it->second->done && now - it->second->t > TTL_SECONDS;
    it = expired ? entries_.erase(it) : std::next(it);
  }
  auto found = entries_.find(id);
  if (found == entries_.end()) {
    auto fresh = std::make_shared<Entry>();
    fresh->t = now;
    entries_.emplace(id, fresh);
    ticket.outcome = Outcome::owner;
    ticket.id = id;
    return ticket;
  }
  std::shared_ptr<Entry> entry = found->second;
  entry->cv.wait_for(lock, std::chrono::duration<double>(wait_seconds_), [&] { return entry->done; });
  if (entry->reply) {
    ticket.outcome = Outcome::replay;
    ticket.reply = entry->reply;
  } else {
    ticket.outcome = Outcome::in_flight;
  }
  return ticket;
}

void ReplayTable::complete(const std::string& id, const StoredReply* reply) {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(id);
  if (found == entries_.end() || found->second->done) return;
  auto& entry = *found->second;
  if (reply) {
    entry.reply = *reply;
    entry.t = clock_();
  }
  entry.done = true;
  entry.cv.notify_all();
}

std::size_t ReplayTable::size_for_tests() {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace mwk::service
