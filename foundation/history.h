// Recent formulas, newest first, at most 200, in `history.json` (atomic writes). Every
// read-modify-write is serialised, so concurrent inserts never lose an entry.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace mwk {

class History {
 public:
  static constexpr int MAX_ITEMS = 200;

  explicit History(std::filesystem::path file);

  // The stored item, the newest item when it repeats the same LaTeX and action, or nothing for
  // blank LaTeX. Throws when the file cannot be written.
  std::optional<nlohmann::ordered_json> add(const std::string& latex, const std::string& action,
                                            const std::string& engine = "",
                                            const std::string& source = "");
  // `limit` as given by a caller (number, text, null): clamped to 1..200, 30 when not an integer.
  nlohmann::ordered_json list_recent(const nlohmann::json& limit = 30) const;
  bool remove(const std::string& id);
  void clear();

 private:
  nlohmann::ordered_json read_all() const;

  std::filesystem::path file_;
  mutable std::recursive_mutex mutex_;
};

}  // namespace mwk
