#include "foundation/folders.h"

#include <fnmatch.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace fs = std::filesystem;

namespace mwk {

std::optional<std::string> process_env(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

fs::path data_dir_rule(const FolderInputs& in) {
  if (in.mode == RunMode::development) return in.program_dir;
  switch (in.platform) {
    case Platform::mac:
      return in.home / "Library" / "Application Support" / APP_NAME;
    case Platform::windows: {
      auto local = in.env ? in.env("LOCALAPPDATA") : std::nullopt;
      return (local ? fs::path(*local) : in.home) / APP_NAME;
    }
    case Platform::linux_desktop: {
      auto xdg = in.env ? in.env("XDG_DATA_HOME") : std::nullopt;
      // The XDG rules ignore relative values.
      if (xdg && fs::path(*xdg).is_absolute()) return fs::path(*xdg) / APP_NAME;
      return in.home / ".local" / "share" / APP_NAME;
    }
  }
  return in.home / APP_NAME;
}

fs::path history_path_rule(const FolderInputs& in, const fs::path& data_dir) {
  if (in.mode == RunMode::development) return in.program_dir / "data" / "history.json";
  return data_dir / "history.json";
}

std::string private_temp_name() { return "mwk_" + std::to_string(::getpid()); }

Folders::Folders(FolderInputs inputs, fs::path resource_dir, fs::path system_temp)
    : inputs_(std::move(inputs)),
      resource_dir_(std::move(resource_dir)),
      system_temp_(std::move(system_temp)),
      temp_root_(system_temp_) {}

namespace {
fs::path ensured(fs::path dir) {
  fs::create_directories(dir);
  return dir;
}
}  // namespace

fs::path Folders::data_dir() const {
  std::lock_guard lock(mutex_);
  return ensured(data_dir_override_ ? *data_dir_override_ : data_dir_rule(inputs_));
}

fs::path Folders::config_path() const { return data_dir() / "config.json"; }

fs::path Folders::history_path() const {
  auto path = history_path_rule(inputs_, data_dir());
  ensured(path.parent_path());
  return path;
}

fs::path Folders::log_dir() const { return ensured(data_dir() / "logs"); }

fs::path Folders::temp_dir() const {
  std::lock_guard lock(mutex_);
  return ensured(temp_root_ / private_temp_name());
}

fs::path Folders::temp_file(const std::string& name) const { return temp_dir() / name; }

void Folders::set_data_dir(fs::path dir) {
  std::lock_guard lock(mutex_);
  data_dir_override_ = std::move(dir);
}

void Folders::set_temp_root(fs::path root) {
  std::lock_guard lock(mutex_);
  temp_root_ = std::move(root);
}

void Folders::remove_temp_dir() const noexcept {
  try {
    fs::path dir;
    {
      std::lock_guard lock(mutex_);
      dir = temp_root_ / private_temp_name();
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
  } catch (...) {
  }
}

bool process_alive(long pid) {
  if (pid == static_cast<long>(::getpid())) return true;
  if (pid <= 0) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

std::vector<fs::path> cleanup_stale_temp(const fs::path& root) {
  static const char* const legacy_patterns[] = {"mwkdeck_eq_*.pptx", "mwkdesk_scratch*.docx",
                                                "mwk_slide_*.png", "mwkdesk_eq_*.docx"};
  std::vector<fs::path> removed;
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  for (const auto& entry : entries) {
    std::string name = entry.path().filename().string();
    if (name.rfind("mwk_", 0) == 0) {
      std::string rest = name.substr(4);
      bool digits = !rest.empty() && rest.size() < 12 &&
                    rest.find_first_not_of("0123456789") == std::string::npos;
      if (digits && entry.is_directory(ec) && !entry.is_symlink(ec) && !process_alive(std::stol(rest))) {
        fs::remove_all(entry.path(), ec);
        if (!fs::exists(entry.path(), ec)) removed.push_back(entry.path());
        continue;
      }
    }
    for (const char* pattern : legacy_patterns) {
      if (fnmatch(pattern, name.c_str(), 0) == 0 && entry.is_regular_file(ec)) {
        if (fs::remove(entry.path(), ec)) removed.push_back(entry.path());
        break;
      }
    }
  }
  return removed;
}

std::vector<std::string> migrate_legacy(const fs::path& program_dir, const fs::path& config_path,
                                        const fs::path& history_path) {
  const std::pair<fs::path, fs::path> pairs[] = {
      {program_dir / "config.json", config_path},
      {program_dir / "_internal" / "data" / "history.json", history_path},
      {program_dir / "data" / "history.json", history_path},
  };
  std::vector<std::string> copies;
  for (const auto& [old_path, new_path] : pairs) {
    std::error_code ec;
    if (!fs::exists(old_path, ec) || fs::exists(new_path, ec)) continue;
    fs::create_directories(new_path.parent_path(), ec);
    if (!fs::copy_file(old_path, new_path, ec) || ec) continue;
    fs::last_write_time(new_path, fs::last_write_time(old_path, ec), ec);
    copies.push_back(old_path.string() + " -> " + new_path.string());
  }
  return copies;
}

}  // namespace mwk
