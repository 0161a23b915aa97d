// Client of the maker's online recognition service (engine "official").
//
// It sends only the image (multipart `image`) to `<base>/api/v1/recognize` and returns the reply
// map, whose `text` is the model's raw answer. Every failure of the service or the network becomes
// an `OfficialError` (a user-facing error with the service's extra fields in `data`); only an
// image over 4 MiB is refused before sending, as `BadInput`. A process-wide pacing queue keeps
// the client below the service's limit of 30 recognitions a minute.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "foundation/config.h"
#include "foundation/errors.h"
#include "foundation/folders.h"
#include "recognize/client_identity.h"
#include "foundation/http_client.h"

namespace mwk::recognize {

inline constexpr std::size_t OFFICIAL_MAX_IMAGE_BYTES = 4194304;
inline constexpr int OFFICIAL_PACE_LIMIT = 28;
inline constexpr double OFFICIAL_PACE_WINDOW_S = 60.0;
inline constexpr double OFFICIAL_PACE_MAX_WAIT_S = 65.0;

class OfficialError : public UserFacingError {
 public:
  OfficialError(const std::string& message, std::string hint, std::string code, int status,
                nlohmann::json data = nlohmann::json::object());
  const nlohmann::json& data() const { return data_; }

 private:
  nlohmann::json data_;
};

// The error for a code with the table's texts, unless the service sent its own (non-empty)
// message or hint. `http_status` decides the status of codes the table does not list.
OfficialError official_error(const std::string& code, const std::string& message = "",
                             const std::string& hint = "", int http_status = 0,
                             nlohmann::json data = nlohmann::json::object());

// Sliding-window pacing: at most OFFICIAL_PACE_LIMIT sends in any 60 s. The clock and the sleep
// are injectable so a test can run a minute of traffic without waiting for it.
class PacingQueue {
 public:
  using Clock = std::function<double()>;        // monotonic seconds
  using Sleep = std::function<void(double)>;    // sleeps that many seconds
  PacingQueue();
  PacingQueue(Clock clock, Sleep sleep);

  // Waits for a slot and takes it; throws the `rate_limited` OfficialError when the wait would end
  // more than 65 s after the call.
  void acquire();
  // Sends recorded in the last window.
  std::size_t in_window();

 private:
  Clock clock_;
  Sleep sleep_;
  std::mutex mutex_;
  std::deque<double> sends_;
};

class OfficialClient {
 public:
  OfficialClient(const Config& config, EnvLookup env = process_env);

  // Reply map of a successful recognition (`text` is the raw model answer).
  nlohmann::json recognize(const std::string& image_bytes, const std::string& mimetype = "image/png");

  // MWK_OFFICIAL_BASE, else the `official_base` setting; no trailing slash, empty when neither
  // is set. Decided anew for every request.
  std::string base_url() const;

  PacingQueue& pacing() { return *pacing_; }
  // Replaces the pacing clock and sleep (tests); call before the first recognition.
  void set_pacing_clock(PacingQueue::Clock clock, PacingQueue::Sleep sleep);
  // Time-outs of the recognition call (tests shorten them).
  HttpTimeouts& timeouts() { return timeouts_; }

 private:
  nlohmann::json send(const std::string& image_bytes, const std::string& mimetype);

  const Config& config_;
  EnvLookup env_;
  HttpClient http_;
  std::unique_ptr<PacingQueue> pacing_;
  HttpTimeouts timeouts_;
};

}  // namespace mwk::recognize
