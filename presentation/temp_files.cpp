#include "presentation/temp_files.h"

namespace mwk::presentation {

void TempFiles::add(const std::filesystem::path& path) {
  std::lock_guard lock(mutex_);
  paths_.insert(path);
}

void TempFiles::forget(const std::filesystem::path& path) {
  std::lock_guard lock(mutex_);
  paths_.erase(path);
}

bool TempFiles::contains(const std::filesystem::path& path) const {
  std::lock_guard lock(mutex_);
  return paths_.count(path) > 0;
}

std::vector<std::filesystem::path> TempFiles::paths() const {
  std::lock_guard lock(mutex_);
  return {paths_.begin(), paths_.end()};
}

bool TempFiles::remove(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (ec && std::filesystem::exists(path)) return false;
  forget(path);
  return true;
}

std::size_t TempFiles::cleanup() {
  std::size_t left = 0;
  for (const auto& path : paths()) {
    if (!remove(path)) ++left;
  }
  return left;
}

}  // namespace mwk::presentation
