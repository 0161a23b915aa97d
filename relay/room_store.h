// Where the relay keeps its rooms: which computer key a room is bound to, the tablet's tasks
// waiting for the computer, and the computer's results waiting for the tablet.
//
// A room comes into being when a computer first polls it, and that poll binds the room to the
// computer's key; from then on only that key may take the room's tasks or post its results, until
// the room has been idle for the room lifetime. Tablets only add tasks to rooms that exist and
// collect the results of tasks they added (by the id the relay gave them). Every wait is bounded.
//
// Two stores: one in this process's memory, and one in Redis so that several relay processes
// behind one load balancer serve the same rooms.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace mwk::relay {

struct RelayLimits {
  std::size_t max_body_bytes = 16 * 1024 * 1024;  // one task or one result
  std::size_t max_tasks_per_room = 16;             // waiting for the computer
  std::size_t max_rooms = 10000;
  double requests_per_second = 20;  // per client address, sustained
  double request_burst = 60;        // per client address, at once
  double task_seconds = 120;        // a task not taken by then is dropped
  double result_seconds = 300;      // a result not collected by then is dropped
  double room_seconds = 7 * 24 * 3600;  // an idle room (and its key binding) is forgotten
  double poll_wait_seconds = 25;        // longest hold of a computer's poll (its client waits 35 s)
  double result_wait_seconds = 25;      // longest hold of a tablet's result poll
  double pc_online_seconds = 180;       // a computer seen this recently counts as connected
  // A poll after a longer gap (a computer that starts or comes back) is answered at once, so its
  // client knows it is connected without waiting out a whole long poll.
  double returning_gap_seconds = 2;
  std::size_t max_connections = 4096;   // requests served at once
};

// A request the relay refuses; `status` and `code` go into the reply.
class Refused : public std::runtime_error {
 public:
  Refused(int status, std::string code, const std::string& message, std::string hint = "")
      : std::runtime_error(message), status_(status), code_(std::move(code)), hint_(std::move(hint)) {}
  int status() const { return status_; }
  const std::string& code() const { return code_; }
  const std::string& hint() const { return hint_; }

 private:
  int status_;
  std::string code_;
  std::string hint_;
};

// The common refusals, so both stores word them alike.
Refused wrong_key();
Refused too_many_rooms();
Refused room_queue_full();
Refused no_room();
Refused no_task();

struct TabletResult {
  std::optional<nlohmann::json> result;  // empty: not there yet
  bool pc_online = false;
};

class RoomStore {
 public:
  virtual ~RoomStore() = default;

  // Computer side. Binds the room to `pc_key` at its first poll (throws wrong_key for another
  // key, too_many_rooms when a new room does not fit) and waits up to `wait_seconds` for a task:
  // the task object with its `id`, or nothing. A computer that is new or returning after a gap
  // is not kept waiting.
  virtual std::optional<nlohmann::json> take_task(const std::string& room, const std::string& pc_key,
                                                  double wait_seconds) = 0;
  // Stores the result of a task handed out by this room (wrong_key, no_task).
  virtual void put_result(const std::string& room, const std::string& pc_key, const std::string& id,
                          const nlohmann::json& result) = 0;

  // Tablet side. Queues a task (an object with `type`) and returns its id (no_room,
  // room_queue_full).
  virtual std::string add_task(const std::string& room, const nlohmann::json& task) = 0;
  // Waits up to `wait_seconds` for the task's result; a result is handed out once (no_task).
  virtual TabletResult wait_result(const std::string& room, const std::string& id, double wait_seconds) = 0;
  // Whether a computer has polled the room lately.
  virtual bool pc_online(const std::string& room) = 0;

  virtual const char* name() const = 0;
};

// 16 random hexadecimal characters: task ids nobody can guess.
std::string new_task_id();

// Wall-clock seconds (task and result lifetimes in Redis are shared between processes).
double now_seconds();

}  // namespace mwk::relay
