// Where the program reads and writes files: the program and resource folders, the user data
// folder (configuration, history, logs) and this process's private temporary folder.
//
// The platform rules are plain functions of their inputs so every platform's rule is tested on
// any machine; a `Folders` object applies one rule at run time. Every folder it hands out exists.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace mwk {

inline constexpr const char* APP_NAME = "Mathwick";

enum class Platform { mac, windows, linux_desktop };
enum class RunMode { packaged, development };

using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;

// Reads the process environment; empty values count as unset.
std::optional<std::string> process_env(const std::string& name);

struct FolderInputs {
  Platform platform = Platform::linux_desktop;
  RunMode mode = RunMode::packaged;
  std::filesystem::path home;         // the user's home folder
  std::filesystem::path program_dir;  // folder of the executable (packaged) or source root
  EnvLookup env = process_env;
};

// The data folder by platform: macOS `~/Library/Application Support/Mathwick`; Windows
// `%LOCALAPPDATA%\Mathwick` (home instead when unset); Linux `$XDG_DATA_HOME/Mathwick`, else
// `~/.local/share/Mathwick`; development runs the program folder.
std::filesystem::path data_dir_rule(const FolderInputs& in);

// The history file: data folder / history.json, except development runs:
// program folder / data / history.json.
std::filesystem::path history_path_rule(const FolderInputs& in, const std::filesystem::path& data_dir);

class Folders {
 public:
  Folders(FolderInputs inputs, std::filesystem::path resource_dir,
          std::filesystem::path system_temp = std::filesystem::temp_directory_path());

  const FolderInputs& inputs() const { return inputs_; }
  const std::filesystem::path& app_dir() const { return inputs_.program_dir; }
  const std::filesystem::path& resource_dir() const { return resource_dir_; }
  std::filesystem::path resource(const std::filesystem::path& rel) const { return resource_dir_ / rel; }

  // Each of these creates its folder when missing (and throws when it cannot).
  std::filesystem::path data_dir() const;
  std::filesystem::path config_path() const;
  std::filesystem::path history_path() const;
  std::filesystem::path log_dir() const;
  std::filesystem::path temp_dir() const;
  std::filesystem::path temp_file(const std::string& name) const;

  // Replaces the data folder (the macOS rule installed at start) or the temporary root.
  void set_data_dir(std::filesystem::path dir);
  void set_temp_root(std::filesystem::path root);
  const std::filesystem::path& system_temp() const { return system_temp_; }

  // Removes the private temporary folder; never fails.
  void remove_temp_dir() const noexcept;

 private:
  FolderInputs inputs_;
  std::filesystem::path resource_dir_;
  std::filesystem::path system_temp_;
  mutable std::mutex mutex_;
  std::optional<std::filesystem::path> data_dir_override_;
  std::filesystem::path temp_root_;
};

// Name of this process's private folder: "mwk_<pid>".
std::string private_temp_name();

// Removes `mwk_<pid>` folders of dead processes and legacy temporary files in `root`;
// returns what was really removed. Never fails.
std::vector<std::filesystem::path> cleanup_stale_temp(const std::filesystem::path& root);

bool process_alive(long pid);

// Packaged Windows only: copies data from older locations; returns "<old> -> <new>" per copy.
std::vector<std::string> migrate_legacy(const std::filesystem::path& program_dir,
                                        const std::filesystem::path& config_path,
                                        const std::filesystem::path& history_path);

}  // namespace mwk
