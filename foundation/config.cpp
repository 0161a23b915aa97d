#include "foundation/config.h"

#include <sys/random.h>

#include <cerrno>
#include <system_error>

#include "foundation/json_file.h"
#include "foundation/log.h"
#include "foundation/text.h"

namespace mwk {
namespace {

bool non_blank_text(const nlohmann::ordered_json& v) {
  return v.is_string() && !trim(v.get<std::string>()).empty();
}

// A stored value is taken only when it has the default's kind, so a hand-edited file with a
// wrong kind reads as the default instead of failing every reader.
bool fits_default(const nlohmann::ordered_json& stored, const nlohmann::ordered_json& def) {
  if (def.is_null()) return stored.is_null() || stored.is_object() || stored.is_string();
  if (def.is_boolean()) return stored.is_boolean();
  if (def.is_number_integer()) return stored.is_number_integer();
  if (def.is_string()) return stored.is_string();
  return true;
}

}  // namespace

const nlohmann::ordered_json& config_defaults() {
  static const nlohmann::ordered_json defaults = {
      {"version", CONFIG_VERSION},
      {"engine", "qwen"},
      {"qwen_api_key", ""},
      {"qwen_model", "qwen-vl-max-latest"},
      {"deepseek_api_key", ""},
      {"deepseek_model", "deepseek-flash"},
      {"relay_url", ""},
      {"lan_ip", ""},
      {"pair_token", ""},
      {"mirror_enabled", true},
      {"window_mode", "small"},
      {"last_port", 0},
      {"official_base", ""},
      {"online_consent", false},
      {"update_skip_version", ""},
      {"update_last_prompt", nullptr},
  };
  return defaults;
}

bool is_known_config_key(const std::string& key) {
  return key == "mac_font_prompt" || config_defaults().contains(key);
}

std::string generate_pair_token() {
  unsigned char bytes[32];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    got += static_cast<std::size_t>(n);
  }
  static const char digits[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    token += digits[b >> 4];
    token += digits[b & 0xF];
  }
  return token;
}

Config::Config(std::filesystem::path file, EnvLookup env) : file_(std::move(file)), env_(std::move(env)) {}

std::optional<Config::FileStamp> Config::stamp() const {
  struct stat info {};
  if (::stat(file_.c_str(), &info) != 0) return std::nullopt;
  return FileStamp{info.st_dev, info.st_ino, info.st_size,
                   static_cast<long long>(info.st_mtim.tv_sec) * 1000000000LL + info.st_mtim.tv_nsec};
}

nlohmann::ordered_json Config::read_stored() const {
  auto before = stamp();
  if (before && cached_stamp_ == before) return cached_record_;
  auto record = read_stored_uncached();
  // Kept only when the file did not change while it was read.
  if (before && stamp() == before) {
    cached_stamp_ = before;
    cached_record_ = record;
  } else {
    cached_stamp_.reset();
  }
  return record;
}

nlohmann::ordered_json Config::read_stored_uncached() const {
  auto stored = read_json(file_, nlohmann::ordered_json::object(), JsonKind::object);
  auto record = config_defaults();
  for (const auto& [key, value] : stored.items()) {
    if (key == "version") continue;
    if (key == "mac_font_prompt") {
      if (value.is_string()) record[key] = value;
      continue;
    }
    if (config_defaults().contains(key) && fits_default(value, config_defaults()[key])) record[key] = value;
  }
  if (!stored.contains("online_consent") &&
      (non_blank_text(record["deepseek_api_key"]) || non_blank_text(record["qwen_api_key"]))) {
    record["online_consent"] = true;
  }
  return record;
}

nlohmann::ordered_json Config::load() const {
  nlohmann::ordered_json record;
  {
    std::lock_guard lock(mutex_);
    record = read_stored();
  }
  const std::pair<const char*, const char*> fallbacks[] = {{"qwen_api_key", "DASHSCOPE_API_KEY"},
                                                           {"deepseek_api_key", "DEEPSEEK_API_KEY"}};
  for (const auto& [key, variable] : fallbacks) {
    if (!record[key].get<std::string>().empty() || !env_) continue;
    auto value = env_(variable);
    if (value && !trim(*value).empty()) record[key] = trim(*value);
  }
  return record;
}

nlohmann::ordered_json Config::save(const nlohmann::json& updates) {
  std::lock_guard lock(mutex_);
  auto record = read_stored();
  if (updates.is_object()) {
    for (const auto& [key, value] : updates.items()) {
      if (key != "version" && is_known_config_key(key)) record[key] = value;
    }
  }
  record["version"] = CONFIG_VERSION;
  write_json_atomic(file_, record);
  return record;
}

bool Config::is_new_install() const {
  std::error_code ec;
  return !std::filesystem::exists(file_, ec);
}

void Config::apply_new_install_defaults(const std::string& engine) {
  save({{"engine", engine}});
  log::get("mwk.config")->info("第一次运行：识别方式默认设为 {}", engine);
}

std::string Config::ensure_pair_token() {
  std::lock_guard lock(mutex_);
  auto stored = read_stored()["pair_token"];
  std::string token = stored.is_string() ? trim(stored.get<std::string>()) : "";
  if (!token.empty()) return token;
  token = generate_pair_token();
  save({{"pair_token", token}});
  log::get("mwk.config")->info("已生成新的配对令牌");
  return token;
}

std::string Config::regenerate_pair_token() {
  std::lock_guard lock(mutex_);
  auto token = generate_pair_token();
  save({{"pair_token", token}});
  log::get("mwk.config")->info("配对令牌已重新生成");
  return token;
}

}  // namespace mwk
