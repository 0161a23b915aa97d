// Download of the local engine's model files (about 1.4 GB) on a background thread.
//
// Each file is tried on three public mirrors in a fixed order; an interrupted file is resumed
// with `Range` (also on the next mirror), every finished file is checked against its SHA-256
// before it takes its final name, and the free disk space is checked first. A cancelled or
// failed run leaves only `<name>.part` files, never a final file that is not whole and verified.
// Failures never reach the caller of `start`; the state record tells them (the settings page
// polls it).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/http_client.h"

namespace mwk::recognize {

struct ModelFile {
  std::string name;
  std::int64_t size;
  std::string sha256;  // 64 lowercase hex characters
};

struct DownloadSource {
  std::string label;  // shown while the source is in use
  std::string base;   // scheme and host
  std::string path;   // with {name} for the file name
  std::string url_for(const std::string& name) const;
};

// The published GLM-OCR files, in download order, and their mirrors in the order tried.
const std::vector<ModelFile>& glm_ocr_files();
const std::vector<DownloadSource>& glm_ocr_sources();

inline constexpr std::int64_t DOWNLOAD_DISK_RESERVE = 314572800;  // 300 MiB beyond what is missing

struct DownloadState {
  std::string state = "idle";  // idle, downloading, verifying, done, cancelled, error
  std::int64_t done = 0;
  std::int64_t total = 0;
  std::string source;
  std::string error;
  double speed = 0.0;

  nlohmann::ordered_json to_json() const;
};

class ModelDownload {
 public:
  ModelDownload(std::filesystem::path default_target, std::vector<ModelFile> files = glm_ocr_files(),
                std::vector<DownloadSource> sources = glm_ocr_sources());
  // Cancels a running download and waits for its thread.
  ~ModelDownload();
  ModelDownload(const ModelDownload&) = delete;
  ModelDownload& operator=(const ModelDownload&) = delete;

  DownloadState state() const;
  // Starts unless a download is running; returns the state either way.
  DownloadState start(std::optional<std::filesystem::path> target = std::nullopt);
  // The transfer stops before its next chunk.
  void cancel();
  // Waits until no download thread runs (tests and shutdown).
  void wait();

  // Free bytes of the file system holding a folder (replaceable for tests).
  std::function<std::int64_t(const std::filesystem::path&)> free_space;
  std::int64_t disk_reserve = DOWNLOAD_DISK_RESERVE;
  HttpTimeouts timeouts;

 private:
  void run(const std::filesystem::path& target);
  void fetch(const ModelFile& file, const std::filesystem::path& target, std::int64_t base);
  void transfer(const DownloadSource& source, const ModelFile& file, const std::filesystem::path& part,
                std::int64_t base);
  template <typename F>
  void update(F&& change);

  std::filesystem::path default_target_;
  std::vector<ModelFile> files_;
  std::vector<DownloadSource> sources_;
  HttpClient http_;

  mutable std::mutex mutex_;  // the state record and the thread handle
  DownloadState state_;
  bool running_ = false;
  std::thread thread_;
  std::atomic<bool> cancel_requested_{false};
};

// SHA-256 of a file as 64 lowercase hex characters, read in 4 MiB blocks.
std::string file_sha256(const std::filesystem::path& path);

// "磁盘空间不够：…" when `needed` plus the reserve exceeds `free`; empty otherwise.
std::string disk_space_problem(std::int64_t needed, std::int64_t reserve, std::int64_t free,
                               const std::filesystem::path& target);

}  // namespace mwk::recognize
