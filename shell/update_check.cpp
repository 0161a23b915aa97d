/*
 * Decides whether a newer version exists and whether its banner should appear now. fetch_manifest
 * downloads and parses the manifest, and evaluate_manifest picks this channel's record and
 * compares it with the running version. UpdateCheck runs that pair on its own thread or on demand
 * in check_now, and keeps the last result, error and time under lock_. view joins that memory with
 * the stored configuration through should_show. mark_shown, dismiss and skip fill per-version
 * session sets and write the configuration keys that should_show reads back.
 */
#include "shell/update_check.h"

#include <ctime>

#include "foundation/errors.h"
#include "foundation/http_client.h"
#include "foundation/log.h"
#include "foundation/text.h"
#include "foundation/threads.h"
#include "foundation/version_text.h"

namespace mwk::shell {
namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get("mwk.update"); }

double wall_seconds() { return static_cast<double>(std::time(nullptr)); }

// A missing key or a non-string value yields "", so callers treat absent and malformed fields
// alike.
std::string text_field(const nlohmann::json& record, const char* key) {
  auto it = record.find(key);
  return it != record.end() && it->is_string() ? trim(it->get<std::string>()) : "";
}

// Cut at a character boundary: notes are Chinese more often than not.
std::string limit_notes(const std::string& notes) {
  // Counts UTF-8 lead bytes only; bytes of the form 10xxxxxx continue the previous character. When
  // the 301st character starts, the string is cut before it, so exactly 300 characters come back
  // unchanged.
  std::size_t characters = 0;
  for (std::size_t at = 0; at < notes.size(); ++at) {
    if ((static_cast<unsigned char>(notes[at]) & 0xC0) == 0x80) continue;
    if (characters == UPDATE_NOTES_LIMIT) return notes.substr(0, at) + "…";
    ++characters;
  }
  return notes;
}

}  // namespace

nlohmann::json UpdateInfo::to_json() const {
  return {{"latest", latest},       {"min_supported", min_supported}, {"notes", notes},
          {"published", published}, {"required", required}};
}

std::optional<UpdateInfo> evaluate_manifest(const nlohmann::json& manifest, const std::string& current_version,
                                            const std::string& channel) {
  if (!manifest.is_object()) return std::nullopt;
  auto channels = manifest.find("channels");
  if (channels == manifest.end() || !channels->is_object()) return std::nullopt;
  auto record = channels->find(channel);
  if (record == channels->end() || !record->is_object()) return std::nullopt;
  UpdateInfo info;
  info.latest = text_field(*record, "latest");
  // Nothing to offer unless "latest" parses and compare_versions ranks it above the running
  // version; an equal or older entry gives nullopt.
  if (!parse_version(info.latest) || compare_versions(info.latest, current_version) <= 0) return std::nullopt;
  info.min_supported = text_field(*record, "min_supported");
  // An unparsable or empty min_supported never makes the update required.
  info.required = parse_version(info.min_supported) && compare_versions(current_version, info.min_supported) < 0;
  info.notes = limit_notes(text_field(*record, "notes"));
  info.published = text_field(*record, "published");
  return info;
}

nlohmann::json fetch_manifest(const UpdateSettings& settings) {
  HttpRequestOptions options;
  options.headers = {{"X-MWK-Client", settings.client_header}, {"Cache-Control", "no-cache"}};
  options.timeouts.connect = std::chrono::seconds(10);
  options.timeouts.read = std::chrono::seconds(15);
  std::string body;
  bool too_large = false;
  try {
    // The header callback accepts every response. The body callback stops the stream as soon as
    // the next piece would pass UPDATE_MANIFEST_LIMIT, so an oversized body is never fully
    // buffered.
    auto result = HttpClient().get_stream(
        settings.manifest_url, options, [](const HttpResponse&) { return true; },
        [&](std::string_view piece) {
          too_large = body.size() + piece.size() > UPDATE_MANIFEST_LIMIT;
          if (!too_large) body.append(piece);
          return !too_large;
        });
    // This runs inside the try, so an HttpClientError from the status check is reported like a
    // connection failure.
    result.response.raise_for_status(settings.manifest_url);
  } catch (const HttpClientError& failure) {
    throw UpdateFetchError("连不上服务器", failure.what());
  }
  if (too_large) throw UpdateFetchError("版本清单读不懂", "版本清单超过 64 KB");
  // With exceptions disabled, invalid JSON comes back as a discarded value, which the next line
  // turns into an UpdateFetchError.
  nlohmann::json manifest = nlohmann::json::parse(body, nullptr, false);
  if (manifest.is_discarded()) throw UpdateFetchError("版本清单读不懂", "不是 JSON");
  if (!manifest.is_object()) throw UpdateFetchError("版本清单读不懂", "版本清单不是 JSON 对象");
  return manifest;
}

// An empty WallClock falls back to time(), in seconds.
UpdateCheck::UpdateCheck(Config& config, UpdateSettings settings, Fetch fetch, WallClock now)
    : config_(config), settings_(std::move(settings)), fetch_(std::move(fetch)),
      now_(now ? std::move(now) : WallClock(wall_seconds)) {}

UpdateCheck::~UpdateCheck() { stop(); }

void UpdateCheck::start(std::chrono::milliseconds first_delay, std::chrono::milliseconds interval) {
  if (settings_.manifest_url.empty()) {
    logger()->info("这个版本没有设置版本清单的地址，不检查更新");
    return;
  }
  std::lock_guard guard(lock_);
  if (thread_.joinable()) return;
  // Reset so that a restart after stop does not make the first wait in run end at once.
  stopping_ = false;
  thread_ = start_thread("update-check", [this, first_delay, interval] { run(first_delay, interval); });
}

void UpdateCheck::stop() {
  {
    std::lock_guard guard(lock_);
    // Set under the lock so that the waiter's predicate cannot miss it between its check and its
    // sleep.
    stopping_ = true;
  }
  wake_.notify_all();
  // Skips the join when stop runs on the checker thread itself, where joining would throw.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void UpdateCheck::run(std::chrono::milliseconds first_delay, std::chrono::milliseconds interval) {
  auto wait = [this](std::chrono::milliseconds span) {
    std::unique_lock guard(lock_);
    // True when the whole span passed without stop; false ends run.
    return !wake_.wait_for(guard, span, [this] { return stopping_; });
  };
  if (!wait(first_delay)) return;
  do {
    try {
      check_now(false);
    } catch (const std::exception& failure) {
      logger()->warn("检查更新出错：{}", failure.what());
    }
  } while (wait(interval));
}

UpdateCheckResult UpdateCheck::check_now(bool manual) {
  UpdateCheckResult result;
  if (settings_.manifest_url.empty()) {
    result.error = "这个版本没有设置检查更新的地址";
    return result;
  }
  try {
    // The fetch runs before lock_ is taken, so view and the banner actions are not held up for the
    // network time.
    result.info = evaluate_manifest(fetch_(settings_), settings_.current_version, settings_.channel);
    result.ok = true;
  } catch (const UpdateFetchError& failure) {
    result.error = failure.teacher_text();
    logger()->info("检查更新没成功：{}（{}）", failure.teacher_text(), failure.what());
  } catch (const std::exception& failure) {
    result.error = "版本清单读不懂";
    logger()->info("检查更新没成功：{}（{}）", result.error, failure.what());
  }
  std::lock_guard guard(lock_);
  // A failure records only error_; the previous info_ and checked_at_ stay, so an earlier banner
  // survives a failed recheck.
  if (!result.ok) {
    error_ = result.error;
    return result;
  }
  info_ = result.info;
  checked_at_ = now_();
  error_.clear();
  if (info_) {
    // A manual check forgets this session's dismissal and marks the version visible, so it shows
    // even when skipped or recently prompted.
    if (manual) {
      dismissed_at_.erase(info_->latest);
      visible_.insert(info_->latest);
    }
    logger()->info("发现新版本 {}（当前 {}{}）", info_->latest, settings_.current_version,
                   info_->required ? "，低于最低支持版本" : "");
  }
  return result;
}

bool UpdateCheck::should_show(const UpdateInfo& info, const nlohmann::json& stored, double now) const {
  // The checks run in this order. A session dismissal comes first and wins even over visible_.
  // visible_ then overrides the stored skip and prompt spacing. A skip hides only versions that
  // are not required. since >= 0 ignores stamps from a clock that went backwards. Example:
  // dismissed at 1000, now 87400, since 86400 < 259200, hidden.
  if (auto dismissed = dismissed_at_.find(info.latest); dismissed != dismissed_at_.end()) {
    double since = now - dismissed->second;
    if (since >= 0 && since < UPDATE_REMINDER_SPACING_S) return false;
  }
  if (visible_.count(info.latest)) return true;
  if (!info.required && text_field(stored, "update_skip_version") == info.latest) return false;
  auto last = stored.find("update_last_prompt");
  if (last != stored.end() && last->is_object() && text_field(*last, "version") == info.latest) {
    auto time = last->find("time");
    if (time != last->end() && time->is_number()) {
      double since = now - time->get<double>();
      if (since >= 0 && since < UPDATE_REMINDER_SPACING_S) return false;
    }
  }
  return true;
}

nlohmann::json UpdateCheck::view() {
  // The configuration is read before lock_ is taken, so the file access does not block the
  // checker.
  nlohmann::json stored = config_.load();
  std::lock_guard guard(lock_);
  bool show = info_ && should_show(*info_, stored, now_());
  return {{"current", settings_.current_version},
          {"info", info_ ? info_->to_json() : nlohmann::json(nullptr)},
          {"show", show},
          {"checked_at", checked_at_ ? nlohmann::json(*checked_at_) : nlohmann::json(nullptr)},
          {"error", error_},
          {"download_url", settings_.download_url}};
}

void UpdateCheck::mark_shown(const std::string& version) {
  double now = now_();
  bool first_time = false;
  {
    std::lock_guard guard(lock_);
    // Kept visible, because the update_last_prompt time saved below would otherwise hide the
    // banner on the next poll.
    visible_.insert(version);
    // insert().second is true only the first time in this process, so the configuration is written
    // once per version.
    first_time = prompt_recorded_.insert(version).second;
  }
  if (first_time) config_.save({{"update_last_prompt", {{"version", version}, {"time", now}}}});
}

void UpdateCheck::dismiss(const std::string& version) {
  std::lock_guard guard(lock_);
  dismissed_at_[version] = now_();
  visible_.erase(version);
}

void UpdateCheck::skip(const std::string& version) {
  // dismiss hides even a required version in this session, which the stored skip alone does not
  // do.
  dismiss(version);
  config_.save({{"update_skip_version", version}});
  logger()->info("老师跳过了版本 {}", version);
}

}  // namespace mwk::shell
