#include "recognize/recognizer.h"

#include <chrono>
#include <cmath>
#include <ctime>
#include <fstream>

#include "foundation/errors.h"
#include "foundation/json_file.h"
#include "foundation/log.h"
#include "photo/image.h"
#include "recognize/clean.h"
#include "recognize/cloud_engine.h"
#include "recognize/glm_ocr_local.h"
#include "recognize/image_prep.h"
#include "foundation/text.h"

namespace mwk::recognize {

namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get("mwk.recognizer"); }

std::string setting_text(const nlohmann::json& settings, const std::string& key) {
  auto it = settings.find(key);
  return it != settings.end() && it->is_string() ? it->get<std::string>() : "";
}

std::string engine_of(const nlohmann::json& settings) {
  auto it = settings.find("engine");
  if (it == settings.end() || !it->is_string()) return "qwen";
  return it->get<std::string>();
}

bool consent_given(const nlohmann::json& settings) {
  auto it = settings.find("online_consent");
  return it != settings.end() && it->is_boolean() && it->get<bool>();
}

bool is_no_engine(const NotReady& e) { return e.code() == "no_engine"; }

// The engine's API key from the settings; empty for engines that take none.
std::string api_key_of(const nlohmann::json& settings, const std::string& engine) {
  const EngineInfo* info = find_engine(engine);
  return info && !info->key_setting.empty() ? trim(setting_text(settings, info->key_setting)) : "";
}

}  // namespace

bool needs_consent(const nlohmann::json& settings) {
  if (consent_given(settings)) return false;
  const EngineInfo* engine = find_engine(engine_of(settings));
  if (!engine || !engine->uploads_images) return false;
  // A cloud engine without its key sends nothing.
  return engine->key_setting.empty() || !api_key_of(settings, engine->name).empty();
}

Recognizer::Recognizer(Config& config, Folders& folders, EnvLookup env)
    : config_(config), folders_(folders), env_(std::move(env)), official_(config, env_) {
  local_factory_ = [this] {
    return std::make_shared<GlmOcrLocal>([this] { return linux_server_lookup(folders_, env_); });
  };
  download_ = std::make_unique<ModelDownload>(model_dir_for_download(folders_));
  if (auto v = env_("MWK_SAVE_SAMPLES"); v && *v == "1") {
    samples_dir_ = folders_.data_dir() / "data" / "mac_samples";
    std::error_code ec;
    std::filesystem::create_directories(samples_dir_, ec);
    if (ec) logger()->debug("样本目录建不了：{}", ec.message());
  }
}

Recognizer::~Recognizer() = default;

std::string Recognizer::local_reason() { return linux_server_lookup(folders_, env_).unavailable_reason; }

LocalStatus Recognizer::local_status() {
  bool running = false;
  {
    std::lock_guard lock(local_mutex_);
    if (local_) running = local_->alive();
  }
  return linux_local_status(folders_, env_, running);
}

void Recognizer::set_local_engine_factory(LocalEngineFactory factory) {
  std::lock_guard lock(local_mutex_);
  local_factory_ = std::move(factory);
  local_.reset();
}

std::shared_ptr<LocalEngine> Recognizer::local_engine() {
  std::lock_guard lock(local_mutex_);
  if (!local_) local_ = local_factory_();
  return local_;
}

Recognition Recognizer::recognize(const cv::Mat& image) {
  if (image.empty()) throw BadImage("empty image");
  if (!samples_dir_.empty()) return with_sample(image);
  return reworded(image);
}

std::pair<std::string, std::string> Recognizer::recognize_image(const cv::Mat& image) {
  auto result = recognize(image);
  return {result.latex, result.engine};
}

Recognition Recognizer::local(const cv::Mat& image, const std::string& note) {
  return Recognition{local_engine()->recognize(image), "local", note};
}

Recognition Recognizer::dispatch(const cv::Mat& image) {
  auto settings = config_.load();
  std::string engine = engine_of(settings);
  if (engine == "official") return official_path(image);
  if (const CloudVendor* vendor = cloud_vendor(engine)) {
    std::string key = api_key_of(settings, engine);
    if (!key.empty() && !consent_given(settings)) return no_consent_path(image);
    if (!key.empty()) {
      std::string base;
      if (auto v = env_("MWK_CLOUD_BASE")) base = trim(*v);
      OpenAICompatRecognizer cloud(*vendor, key, setting_text(settings, engine + "_model"), base);
      try {
        return Recognition{cloud.recognize(image), engine, ""};
      } catch (const std::exception& e) {
        std::string reason = friendly(e).error;
        logger()->warn("{} 识别失败，改用本地引擎：{}", engine_label(engine), reason);
        return local(image, "云端识别失败（" + reason + "），这次用的是本地引擎");
      }
    }
    return local(image, "");
  }
  return local(image, "");
}

Recognition Recognizer::official_path(const cv::Mat& image) {
  if (!consent_given(config_.load())) return no_consent_path(image);
  std::string png = upload_png(image);
  nlohmann::json reply;
  try {
    reply = official_.recognize(png, "image/png");
  } catch (const UserFacingError& e) {
    logger()->warn("在线识别没成功：{}（{}）", e.message(), e.code());
    return local_or_raise(image, "在线识别没成功（" + e.message() + "），这次用的是本地识别",
                          std::current_exception());
  }
  auto text = reply.find("text");
  return Recognition{clean_cloud_text(text == reply.end() ? nlohmann::json() : *text), "official", ""};
}

Recognition Recognizer::no_consent_path(const cv::Mat& image) {
  consent_wanted_.store(true);
  auto error = std::make_exception_ptr(NotReady("用在线识别前，要先在电脑上点一下「同意」",
                                                "电脑上的 Mathwick 窗口里会弹出说明，点「同意」后再识别一次",
                                                "need_consent"));
  return local_or_raise(image, NOTE_CONSENT_LOCAL, error);
}

Recognition Recognizer::local_or_raise(const cv::Mat& image, const std::string& note,
                                             std::exception_ptr online_error) {
  try {
    return local(image, note);
  } catch (const NotReady& e) {
    if (!is_no_engine(e)) throw;
    logger()->info("本地识别也用不了：{}", e.message());
    std::rethrow_exception(online_error);
  }
}

Recognition Recognizer::reworded(const cv::Mat& image) {
  try {
    return dispatch(image);
  } catch (const NotReady& e) {
    if (!is_no_engine(e)) throw;
    auto settings = config_.load();
    std::string engine = engine_of(settings);
    if (engine == "official" || engine == "local") throw;
    bool has_key = !api_key_of(settings, engine).empty();
    logger()->warn("本地识别用不了（{}），识别方式 {}，{}密钥", e.message(), engine, has_key ? "有" : "没有");
    if (has_key) {
      throw NotReady("在线识别没成功，本地识别也用不了（" + e.message() + "）",
                     "检查网络，或在电脑端「设置」里核对识别密钥后再试", "no_engine");
    }
    throw NotReady("这台电脑还没有设置识别引擎",
                   e.message() + "。在电脑端「设置 → 识别方式」里选「在线识别（官方）」，或填上自己的 DeepSeek Key",
                   "no_engine");
  }
}

Recognition Recognizer::with_sample(const cv::Mat& image) {
  std::time_t now = std::time(nullptr);
  std::tm local_time{};
  localtime_r(&now, &local_time);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local_time);
  try {
    std::string png = photo::encode_png(image);
    std::ofstream out(samples_dir_ / (std::string(stamp) + ".png"), std::ios::binary | std::ios::trunc);
    out.write(png.data(), static_cast<std::streamsize>(png.size()));
    if (!out) throw std::runtime_error("write failed");
  } catch (const std::exception& e) {
    logger()->debug("样本图片没存下：{}", e.what());
  }
  auto started = std::chrono::steady_clock::now();
  Recognition result = reworded(image);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  try {
    auto record = to_json(result);
    record["seconds"] = std::round(seconds * 1000.0) / 1000.0;
    std::ofstream out(samples_dir_ / (std::string(stamp) + ".json"), std::ios::binary | std::ios::trunc);
    out << record.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    if (!out) throw std::runtime_error("write failed");
  } catch (const std::exception& e) {
    logger()->debug("样本结果没存下：{}", e.what());
  }
  return result;
}

void Recognizer::warm_up() {
  try {
    if (engine_of(config_.load()) != "local") return;
    auto engine = local_engine();
    if (!engine->can_warm()) return;
    auto started = std::chrono::steady_clock::now();
    engine->warm();
    logger()->info("本地识别预热完成，用时 {:.1f} 秒",
                   std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  } catch (const std::exception& e) {
    logger()->info("本地识别预热没成功：{}", friendly(e).error);
  }
}

}  // namespace mwk::recognize
