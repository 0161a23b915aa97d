// Program-wide logging: one rotating file `mathwick.log` (5 MiB, three older files kept as
// `mathwick.log.1`..`.3`) and optionally standard error, one line per record:
//   2026-12-16 12:34:56,789 INFO [http-server] mwk.app: message
// Every message is redacted before it is written. Loggers are spdlog loggers named `mwk.<component>`
// and may be fetched before `setup`; they write nowhere until then.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <spdlog/spdlog.h>

namespace mwk::log {

inline constexpr const char* LOG_NAME = "mathwick.log";
inline constexpr std::size_t MAX_BYTES = 5242880;
inline constexpr int BACKUP_COUNT = 3;

// Configures logging once and returns the log file's path; a second call changes nothing.
// `console` defaults to "standard error is a terminal". Throws when the folder cannot be made.
std::filesystem::path setup(const std::filesystem::path& log_dir,
                            spdlog::level::level_enum level = spdlog::level::info,
                            std::optional<bool> console = std::nullopt);

// The log file's path, or nothing before setup.
std::optional<std::filesystem::path> current_path();

// The text with keys, long hex tokens, relay rooms and token parameters masked.
std::string redact(std::string_view text);

// When stdout/stderr are not terminals, sends what is written to them into the log
// (stdout at INFO, stderr at WARNING, logger `mwk.stdio`).
void capture_stdio();

// The named logger, created on first use and sharing the program-wide sinks.
std::shared_ptr<spdlog::logger> get(const std::string& name);

// Names the calling thread for the OS (first 15 bytes) and for log lines (whole name).
void set_thread_name(const std::string& name);
const std::string& thread_name();

// Flushes and closes the sinks (tests use it to reset between cases).
void shutdown_for_tests();

}  // namespace mwk::log
