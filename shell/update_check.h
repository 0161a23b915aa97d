// The update reminder: a background thread reads the maker's small version manifest (10 s after
// start, then daily) and the desktop page, polling every second, shows a banner when a newer
// version exists and the teacher has not just closed or skipped it.
//
// Only the manifest's version numbers and notes are trusted: the download button always opens the
// program's own download page, never a link from the manifest (the manifest is not signed).
// Failures are quiet (a log line); a running version below the manifest's minimum makes the banner
// alerting, and nothing is blocked.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "foundation/config.h"

namespace mwk::shell {

inline constexpr std::chrono::seconds UPDATE_FIRST_DELAY{10};
inline constexpr std::chrono::hours UPDATE_INTERVAL{24};
// A closed banner, or the last one shown, stays quiet this long even while the program keeps running.
inline constexpr double UPDATE_REMINDER_SPACING_S = 3 * 24 * 3600;
inline constexpr std::size_t UPDATE_NOTES_LIMIT = 300;
// A manifest is a few hundred bytes; anything this large is not one.
inline constexpr std::size_t UPDATE_MANIFEST_LIMIT = 64 * 1024;
inline constexpr const char* UPDATE_MANIFEST_PATH = "/mwk/update.json";

struct UpdateSettings {
  std::string manifest_url;  // empty: this build has no maker site and never checks
  std::string download_url;
  std::string channel;       // the platform tag: "win", "mac-arm", "mac-intel" or "other"
  std::string current_version;
  std::string client_header; // platform tag "/" version
};

struct UpdateInfo {
  std::string latest;
  std::string min_supported;
  std::string notes;
  std::string published;
  bool required = false;

  nlohmann::json to_json() const;
};

struct UpdateCheckResult {
  bool ok = false;
  std::optional<UpdateInfo> info;
  std::string error;
};

// Why a manifest could not be used, as the teacher reads it.
class UpdateFetchError : public std::runtime_error {
 public:
  UpdateFetchError(std::string teacher_text, const std::string& detail)
      : std::runtime_error(detail), teacher_text_(std::move(teacher_text)) {}
  const std::string& teacher_text() const { return teacher_text_; }

 private:
  std::string teacher_text_;
};

// The manifest for this channel and running version; nullopt when there is nothing newer or the
// manifest is malformed (never an error).
std::optional<UpdateInfo> evaluate_manifest(const nlohmann::json& manifest, const std::string& current_version,
                                            const std::string& channel);

// GETs the manifest through the proxy-following client; throws UpdateFetchError.
nlohmann::json fetch_manifest(const UpdateSettings& settings);

class UpdateCheck {
 public:
  using Fetch = std::function<nlohmann::json(const UpdateSettings&)>;
  using WallClock = std::function<double()>;

  UpdateCheck(Config& config, UpdateSettings settings, Fetch fetch = fetch_manifest, WallClock now = {});
  ~UpdateCheck();
  UpdateCheck(const UpdateCheck&) = delete;
  UpdateCheck& operator=(const UpdateCheck&) = delete;

  // Starts the checker thread unless it runs already, or there is no manifest address.
  void start(std::chrono::milliseconds first_delay = UPDATE_FIRST_DELAY,
             std::chrono::milliseconds interval = UPDATE_INTERVAL);
  void stop();

  UpdateCheckResult check_now(bool manual = false);
  // {current, info, show, checked_at, error, download_url}: memory and configuration only.
  nlohmann::json view();

  void mark_shown(const std::string& version);
  void dismiss(const std::string& version);
  void skip(const std::string& version);

 private:
  bool should_show(const UpdateInfo& info, const nlohmann::json& stored, double now) const;
  void run(std::chrono::milliseconds first_delay, std::chrono::milliseconds interval);

  Config& config_;
  const UpdateSettings settings_;
  Fetch fetch_;
  WallClock now_;

  std::mutex lock_;
  std::optional<UpdateInfo> info_;
  std::optional<double> checked_at_;
  std::string error_;
  std::map<std::string, double> dismissed_at_;
  std::set<std::string> visible_;
  std::set<std::string> prompt_recorded_;

  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace mwk::shell
