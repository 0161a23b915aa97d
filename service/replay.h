// Replay of repeated write requests. A POST to an idempotent route with an `X-MWK-Request-Id` runs
// once: a repeat that arrives while the first runs waits for its reply, a repeat within 60 s of
// completion gets the stored reply at once (marked `X-MWK-Replayed: 1`).
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace mwk::service {

struct StoredReply {
  std::string body;
  int status = 200;
  std::string content_type;
};

class ReplayTable {
 public:
  static constexpr double TTL_SECONDS = 60;    // how long a finished entry stays
  static constexpr double WAIT_SECONDS = 150;  // how long a repeat waits for the first
  static constexpr std::size_t MAX_ID_LENGTH = 128;

  using Clock = std::function<double()>;  // monotonic seconds

  explicit ReplayTable(Clock clock = {}, double wait_seconds = WAIT_SECONDS);

  enum class Outcome { untracked, owner, replay, in_flight };
  struct Ticket {
    Outcome outcome = Outcome::untracked;
    std::string id;                    // the normalised id (owner)
    std::optional<StoredReply> reply;  // the first request's reply (replay)
  };

  // Registers a request. Repeats wait here (outside the table lock) for the first to finish.
  Ticket begin(std::string_view method, std::string_view path, std::string_view request_id);

  // The owner's reply is ready; `reply` is stored when given. Marks the entry done.
  void complete(const std::string& id, const StoredReply* reply);

  std::size_t size_for_tests();

 private:
  struct Entry {
    double t = 0;
    bool done = false;
    std::optional<StoredReply> reply;
    std::condition_variable cv;  // waits on the table's mutex, which the wait releases
  };

  Clock clock_;
  double wait_seconds_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Entry>> entries_;
};

}  // namespace mwk::service
