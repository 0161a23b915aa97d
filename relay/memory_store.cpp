#include "relay/memory_store.h"

#include <chrono>

namespace mwk::relay {
namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Compares without stopping at the first difference, so timing says nothing about the key.
bool same_key(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

Clock::time_point at(double seconds) {
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)));
}

}  // namespace

MemoryRoomStore::MemoryRoomStore(RelayLimits limits) : limits_(limits) {}

double MemoryRoomStore::now() { return std::chrono::duration<double>(Clock::now().time_since_epoch()).count(); }

void MemoryRoomStore::drop_expired(Room& room, double now) {
  while (!room.tasks.empty() && room.tasks.front().expires <= now) {
    room.pending.erase(room.tasks.front().id);
    room.tasks.pop_front();
  }
  for (auto it = room.pending.begin(); it != room.pending.end();) {
    it = it->second.expires <= now ? room.pending.erase(it) : std::next(it);
  }
}

void MemoryRoomStore::sweep(double now, bool force) {
  if (!force && now - last_sweep_ < 1.0) return;
  last_sweep_ = now;
  for (auto it = rooms_.begin(); it != rooms_.end();) {
    auto& room = *it->second;
    drop_expired(room, now);
    bool idle = now - room.last_active > limits_.room_seconds && room.polls_waiting == 0 && room.pending.empty();
    it = idle ? rooms_.erase(it) : std::next(it);
  }
}

bool MemoryRoomStore::online(const Room& room, double now) const {
  return room.polls_waiting > 0 || now - room.last_poll < limits_.pc_online_seconds;
}

std::optional<json> MemoryRoomStore::take_task(const std::string& room_name, const std::string& pc_key,
                                               double wait_seconds) {
  std::unique_lock hold(lock_);
  double t = now();
  sweep(t, false);
  auto it = rooms_.find(room_name);
  bool returning = false;
  if (it == rooms_.end()) {
    if (rooms_.size() >= limits_.max_rooms) sweep(t, true);
    if (rooms_.size() >= limits_.max_rooms) throw too_many_rooms();
    it = rooms_.emplace(room_name, std::make_shared<Room>()).first;
    it->second->pc_key = pc_key;
    returning = true;
  } else if (!same_key(it->second->pc_key, pc_key)) {
    throw wrong_key();
  }
  auto room = it->second;  // stays valid while we wait, even if the room is swept meanwhile
  returning = returning || (room->polls_waiting == 0 && t - room->last_poll > limits_.returning_gap_seconds);
  room->last_active = t;
  ++room->polls_waiting;
  double deadline = returning ? t : t + wait_seconds;
  std::optional<json> task;
  while (true) {
    drop_expired(*room, t);
    if (!room->tasks.empty()) {
      auto& front = room->tasks.front();
      task = front.body;
      (*task)["id"] = front.id;
      room->tasks.pop_front();
      break;
    }
    if (t >= deadline) break;
    room->task_ready.wait_until(hold, at(deadline));
    t = now();
  }
  --room->polls_waiting;
  room->last_poll = room->last_active = t;
  return task;
}

void MemoryRoomStore::put_result(const std::string& room_name, const std::string& pc_key, const std::string& id,
                                 const json& result) {
  std::lock_guard hold(lock_);
  double t = now();
  auto it = rooms_.find(room_name);
  if (it == rooms_.end()) throw no_task();
  auto& room = *it->second;
  if (!same_key(room.pc_key, pc_key)) throw wrong_key();
  drop_expired(room, t);
  auto pending = room.pending.find(id);
  if (pending == room.pending.end() || pending->second.result) throw no_task();
  // Only a task already handed to the computer can have a result.
  for (const auto& waiting : room.tasks) {
    if (waiting.id == id) throw no_task();
  }
  pending->second.result = result;
  pending->second.expires = t + limits_.result_seconds;
  room.last_active = room.last_poll = t;
  room.result_ready.notify_all();
}

std::string MemoryRoomStore::add_task(const std::string& room_name, const json& task) {
  std::lock_guard hold(lock_);
  double t = now();
  sweep(t, false);
  auto it = rooms_.find(room_name);
  if (it == rooms_.end()) throw no_room();
  auto& room = *it->second;
  drop_expired(room, t);
  if (room.tasks.size() >= limits_.max_tasks_per_room || room.pending.size() >= 4 * limits_.max_tasks_per_room) {
    throw room_queue_full();
  }
  std::string id = new_task_id();
  room.tasks.push_back({id, task, t + limits_.task_seconds});
  // Taken late and run for a while: the result may still come until the result lifetime after.
  room.pending[id] = {t + limits_.task_seconds + limits_.result_seconds, std::nullopt};
  room.last_active = t;
  room.task_ready.notify_all();
  return id;
}

TabletResult MemoryRoomStore::wait_result(const std::string& room_name, const std::string& id, double wait_seconds) {
  std::unique_lock hold(lock_);
  double t = now();
  auto it = rooms_.find(room_name);
  if (it == rooms_.end()) throw no_room();
  auto room = it->second;
  double deadline = t + wait_seconds;
  while (true) {
    drop_expired(*room, t);
    auto pending = room->pending.find(id);
    if (pending == room->pending.end()) throw no_task();
    if (pending->second.result) {
      TabletResult out{std::move(pending->second.result), true};
      room->pending.erase(pending);
      return out;
    }
    if (t >= deadline) return {std::nullopt, online(*room, t)};
    room->result_ready.wait_until(hold, at(deadline));
    t = now();
  }
}

bool MemoryRoomStore::pc_online(const std::string& room_name) {
  std::lock_guard hold(lock_);
  auto it = rooms_.find(room_name);
  return it != rooms_.end() && online(*it->second, now());
}

std::size_t MemoryRoomStore::room_count() {
  std::lock_guard hold(lock_);
  return rooms_.size();
}

}  // namespace mwk::relay
