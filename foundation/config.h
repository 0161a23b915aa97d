// The user's settings in `config.json`: known keys with defaults, atomic saves, the environment
// fall-back for cloud keys, and the pairing token.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "foundation/folders.h"

namespace mwk {

inline constexpr int CONFIG_VERSION = 2;
inline constexpr const char* NEW_INSTALL_ENGINE = "official";

// Every known key with its default, in file order. `mac_font_prompt` has no default (absent).
const nlohmann::ordered_json& config_defaults();
bool is_known_config_key(const std::string& key);

// 64 lowercase hex characters from 32 bytes of the system's secure random source.
std::string generate_pair_token();

class Config {
 public:
  explicit Config(std::filesystem::path file, EnvLookup env = process_env);

  const std::filesystem::path& file() const { return file_; }

  // Defaults overlaid with the file, then the environment fall-back for keys.
  nlohmann::ordered_json load() const;
  // Stores the known keys of `updates` (except `version`), keeps the others; returns what was
  // written (without the environment fall-back). Throws when the write fails.
  nlohmann::ordered_json save(const nlohmann::json& updates);

  bool is_new_install() const;
  void apply_new_install_defaults(const std::string& engine = NEW_INSTALL_ENGINE);

  std::string ensure_pair_token();
  std::string regenerate_pair_token();
  std::string pair_token() { return ensure_pair_token(); }

 private:
  // The file's identity and change time: the parsed record is reused while it is unchanged, so
  // that a request reading the settings costs a stat, not a read and a parse.
  struct FileStamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = -1;
    long long changed_ns = -1;
    bool operator==(const FileStamp&) const = default;
  };

  nlohmann::ordered_json read_stored() const;
  nlohmann::ordered_json read_stored_uncached() const;
  std::optional<FileStamp> stamp() const;

  std::filesystem::path file_;
  EnvLookup env_;
  mutable std::recursive_mutex mutex_;
  mutable std::optional<FileStamp> cached_stamp_;
  mutable nlohmann::ordered_json cached_record_;
};

}  // namespace mwk
