// The set of temporary files a subsystem has written and not yet deleted. Deleting is retried:
// a file that cannot be deleted yet (still open in the office program) stays in the set for the
// next `cleanup`; a file that is already gone counts as deleted. Safe from any thread.
#pragma once

#include <filesystem>
#include <mutex>
#include <set>
#include <vector>

namespace mwk::presentation {

class TempFiles {
 public:
  void add(const std::filesystem::path& path);
  void forget(const std::filesystem::path& path);
  bool contains(const std::filesystem::path& path) const;
  std::vector<std::filesystem::path> paths() const;

  // Deletes one remembered file; true when it is gone (and then no longer remembered).
  bool remove(const std::filesystem::path& path);
  // Deletes every remembered file; returns how many are still there.
  std::size_t cleanup();

 private:
  mutable std::mutex mutex_;
  std::set<std::filesystem::path> paths_;
};

}  // namespace mwk::presentation
