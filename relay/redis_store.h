// Rooms in Redis, so that several relay processes behind one load balancer serve the same rooms:
// a computer's poll may reach one process and the tablet's task another. Long polls are blocking
// list pops (BLPOP with a time-out), each on a connection of its own from a pool.
//
// Keys, all under "mwk:relay:<room>:": `pc` (the bound computer key), `q` (the waiting tasks),
// `t:<id>` (a task's stage: "wait:<expiry>", "taken" or "done"), `res:<id>` (its result) and
// `seen` (when the computer last polled); the sorted set "mwk:relay:rooms" counts the rooms. Every key
// carries a lifetime, so nothing outlives the limits even when a process dies mid-way.
#pragma once

#include <hiredis/hiredis.h>

#include <memory>
#include <mutex>
#include <vector>

#include "relay/room_store.h"

namespace mwk::relay {

struct RedisAddress {
  std::string host = "127.0.0.1";
  int port = 6379;
  std::string password;
  int database = 0;
};

// "redis://[:password@]host[:port][/database]"; throws std::invalid_argument.
RedisAddress parse_redis_url(const std::string& url);

class RedisRoomStore final : public RoomStore {
 public:
  // Connects once to check the address; throws std::runtime_error when Redis does not answer.
  RedisRoomStore(RedisAddress address, RelayLimits limits);
  ~RedisRoomStore() override;

  std::optional<nlohmann::json> take_task(const std::string& room, const std::string& pc_key,
                                          double wait_seconds) override;
  void put_result(const std::string& room, const std::string& pc_key, const std::string& id,
                  const nlohmann::json& result) override;
  std::string add_task(const std::string& room, const nlohmann::json& task) override;
  TabletResult wait_result(const std::string& room, const std::string& id, double wait_seconds) override;
  bool pc_online(const std::string& room) override;
  const char* name() const override { return "redis"; }

 private:
  struct ContextFree {
    void operator()(redisContext* context) const { redisFree(context); }
  };
  using Context = std::unique_ptr<redisContext, ContextFree>;
  struct ReplyFree {
    void operator()(redisReply* reply) const { freeReplyObject(reply); }
  };
  using Reply = std::unique_ptr<redisReply, ReplyFree>;
  class Lease;

  Context connect();
  Context acquire();
  void release(Context context);
  Reply command(Lease& lease, const std::vector<std::string>& args);
  // Binds the room to the key at its first poll, or checks the key against the bound one.
  void bind_or_check(Lease& lease, const std::string& room, const std::string& pc_key);
  // Notes the computer's poll; true when it is new or back after a gap.
  bool mark_seen(Lease& lease, const std::string& room);

  RedisAddress address_;
  RelayLimits limits_;
  std::mutex pool_lock_;
  std::vector<Context> idle_;
};

}  // namespace mwk::relay
