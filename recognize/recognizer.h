// The one recognition operation of the service: image in, cleaned LaTeX out.
//
// A `Recognizer` is made once by the entry with the settings and folders and owns the engines:
// it picks the engine from the settings on every call, never lets an image leave the computer
// before the teacher has agreed to online recognition, falls back to the local engine when an
// online engine fails (with a short Chinese note saying why) and rewords the failure when no
// engine at all can answer. `recognize` may be called from many threads at once.
//
// Overrides for tests and support: `MWK_OFFICIAL_BASE` (official service address),
// `MWK_CLOUD_BASE` (replaces the public address of both own-key cloud engines; their request
// paths stay), `MWK_SAVE_SAMPLES=1` (keeps every image and result under data/mac_samples).
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "foundation/config.h"
#include "foundation/folders.h"
#include "recognize/engines.h"
#include "recognize/glm_ocr_local.h"
#include "recognize/local_engine.h"
#include "recognize/model_download.h"
#include "recognize/official_client.h"

namespace mwk::recognize {

inline constexpr const char* NOTE_CONSENT_LOCAL = "在线识别要先在电脑上点「同意」，这次用的是本地识别";

// True when recognising with these settings would send the image out without consent.
bool needs_consent(const nlohmann::json& settings);

class Recognizer {
 public:
  using LocalEngineFactory = std::function<std::shared_ptr<LocalEngine>()>;

  // The local engine defaults to the Linux `llama-server` engine over the given folders.
  Recognizer(Config& config, Folders& folders, EnvLookup env = process_env);
  ~Recognizer();

  Recognition recognize(const cv::Mat& image);
  // The same, latex and engine only (older callers).
  std::pair<std::string, std::string> recognize_image(const cv::Mat& image);

  bool consent_wanted() const { return consent_wanted_.load(); }
  void clear_consent_wanted() { consent_wanted_.store(false); }

  // Starts the local engine ahead of the first recognition when the engine is "local" and the
  // local engine can warm; never throws.
  void warm_up();

  // The process's local engine, made on first use.
  std::shared_ptr<LocalEngine> local_engine();
  // Seam: replaces the local-engine factory; assigned once before the first recognition.
  void set_local_engine_factory(LocalEngineFactory factory);

  // Why local recognition cannot run on this computer, empty when it can (without starting it).
  std::string local_reason();
  // The local engine's status record, without creating the engine.
  LocalStatus local_status();
  // The process's model download into `models/glm-ocr` under the data folder.
  ModelDownload& model_download() { return *download_; }

  OfficialClient& official() { return official_; }
  const std::filesystem::path& samples_dir() const { return samples_dir_; }

 private:
  Recognition dispatch(const cv::Mat& image);
  Recognition reworded(const cv::Mat& image);
  Recognition with_sample(const cv::Mat& image);
  Recognition official_path(const cv::Mat& image);
  Recognition no_consent_path(const cv::Mat& image);
  Recognition local_or_raise(const cv::Mat& image, const std::string& note, std::exception_ptr online_error);
  Recognition local(const cv::Mat& image, const std::string& note);

  Config& config_;
  Folders& folders_;
  EnvLookup env_;
  OfficialClient official_;
  std::atomic<bool> consent_wanted_{false};

  std::mutex local_mutex_;
  LocalEngineFactory local_factory_;
  std::shared_ptr<LocalEngine> local_;

  std::filesystem::path samples_dir_;  // empty when samples are not kept
  std::unique_ptr<ModelDownload> download_;
};

}  // namespace mwk::recognize
