#include "foundation/history.h"

#include <sys/random.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>

#include "foundation/json_file.h"
#include "foundation/text.h"

namespace mwk {
namespace {

// 32 lowercase hex characters of a random (version 4) UUID.
std::string new_item_id() {
  unsigned char b[16];
  std::size_t got = 0;
  while (got < sizeof b) {
    ssize_t n = getrandom(b + got, sizeof b - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static const char digits[] = "0123456789abcdef";
  std::string id;
  for (unsigned char c : b) {
    id += digits[c >> 4];
    id += digits[c & 0xF];
  }
  return id;
}

std::string local_time_text() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  return buf;
}

int clamp_limit(const nlohmann::json& limit) {
  long long value = 30;
  if (limit.is_number_integer()) {
    value = limit.get<long long>();
  } else if (limit.is_number_float()) {
    double d = limit.get<double>();
    value = std::isfinite(d) ? static_cast<long long>(std::clamp(d, -1e9, 1e9)) : 30;
  } else if (limit.is_string()) {
    try {
      std::size_t used = 0;
      auto text = trim(limit.get<std::string>());
      value = std::stoll(text, &used);
      if (used != text.size()) value = 30;
    } catch (...) {
      value = 30;
    }
  }
  return static_cast<int>(std::clamp<long long>(value, 1, History::MAX_ITEMS));
}

}  // namespace

History::History(std::filesystem::path file) : file_(std::move(file)) {}

nlohmann::ordered_json History::read_all() const {
  auto stored = read_json(file_, nlohmann::ordered_json::array(), JsonKind::array);
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (auto& item : stored) {
    if (item.is_object()) items.push_back(std::move(item));
  }
  return items;
}

std::optional<nlohmann::ordered_json> History::add(const std::string& latex, const std::string& action,
                                                   const std::string& engine, const std::string& source) {
  std::string text = trim(latex);
  if (text.empty()) return std::nullopt;
  nlohmann::ordered_json item = {{"id", new_item_id()}, {"time", local_time_text()}, {"latex", text},
                                 {"action", action},    {"engine", engine},          {"source", source}};
  std::lock_guard lock(mutex_);
  auto items = read_all();
  if (!items.empty() && items[0].value("latex", "") == text && items[0].value("action", "") == action) {
    return items[0];
  }
  nlohmann::ordered_json kept = nlohmann::ordered_json::array({item});
  for (std::size_t i = 0; i < items.size() && kept.size() < MAX_ITEMS; ++i) kept.push_back(items[i]);
  write_json_atomic(file_, kept);
  return item;
}

nlohmann::ordered_json History::list_recent(const nlohmann::json& limit) const {
  int n = clamp_limit(limit);
  std::lock_guard lock(mutex_);
  auto items = read_all();
  if (static_cast<int>(items.size()) > n) items.erase(items.begin() + n, items.end());
  return items;
}

bool History::remove(const std::string& id) {
  std::string wanted = trim(id);
  if (wanted.empty()) return false;
  std::lock_guard lock(mutex_);
  auto items = read_all();
  nlohmann::ordered_json kept = nlohmann::ordered_json::array();
  for (auto& item : items) {
    if (item.value("id", "") != wanted) kept.push_back(std::move(item));
  }
  if (kept.size() == items.size()) return false;
  write_json_atomic(file_, kept);
  return true;
}

void History::clear() {
  std::lock_guard lock(mutex_);
  write_json_atomic(file_, nlohmann::ordered_json::array());
}

}  // namespace mwk
