// Rooms in this process's memory: the default store of a single relay process.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "relay/room_store.h"

namespace mwk::relay {

class MemoryRoomStore final : public RoomStore {
 public:
  explicit MemoryRoomStore(RelayLimits limits);

  std::optional<nlohmann::json> take_task(const std::string& room, const std::string& pc_key,
                                          double wait_seconds) override;
  void put_result(const std::string& room, const std::string& pc_key, const std::string& id,
                  const nlohmann::json& result) override;
  std::string add_task(const std::string& room, const nlohmann::json& task) override;
  TabletResult wait_result(const std::string& room, const std::string& id, double wait_seconds) override;
  bool pc_online(const std::string& room) override;
  const char* name() const override { return "memory"; }

  std::size_t room_count();

 private:
  struct Task {
    std::string id;
    nlohmann::json body;
    double expires;
  };
  struct Pending {
    double expires;
    std::optional<nlohmann::json> result;
  };
  struct Room {
    std::string pc_key;
    std::deque<Task> tasks;
    std::map<std::string, Pending> pending;  // every task not yet collected, by id
    double last_active = 0;
    double last_poll = 0;
    int polls_waiting = 0;
    std::condition_variable task_ready;
    std::condition_variable result_ready;
  };

  static double now();
  void drop_expired(Room& room, double now);
  void sweep(double now, bool force);
  bool online(const Room& room, double now) const;

  RelayLimits limits_;
  std::mutex lock_;
  std::map<std::string, std::shared_ptr<Room>> rooms_;
  double last_sweep_ = 0;
};

}  // namespace mwk::relay
