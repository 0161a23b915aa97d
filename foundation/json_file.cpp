#include "foundation/json_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

#include "foundation/log.h"

namespace fs = std::filesystem;

namespace mwk {
namespace {

std::recursive_mutex& write_lock() {
  static std::recursive_mutex lock;
  return lock;
}

[[noreturn]] void throw_io(const std::string& what, const fs::path& path, int err) {
  throw fs::filesystem_error(what, path, std::error_code(err, std::generic_category()));
}

void write_synced(const fs::path& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw_io("open", path, errno);
  const char* data = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      throw_io("write", path, err);
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    throw_io("fsync", path, err);
  }
  if (::close(fd) != 0) throw_io("close", path, errno);
}

void sync_dir(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

const char* kind_name(JsonKind kind) {
  switch (kind) {
    case JsonKind::object:
      return "dict";
    case JsonKind::array:
      return "list";
    default:
      return "any";
  }
}

bool has_kind(const nlohmann::ordered_json& value, JsonKind kind) {
  if (kind == JsonKind::object) return value.is_object();
  if (kind == JsonKind::array) return value.is_array();
  return true;
}

}  // namespace

std::string dump_json_file_text(const nlohmann::ordered_json& value) {
  return value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void write_json_atomic(const fs::path& target, const nlohmann::ordered_json& value) {
  std::lock_guard lock(write_lock());
  fs::path path = fs::absolute(target);
  fs::create_directories(path.parent_path());
  std::string text = dump_json_file_text(value);
  fs::path tmp = path.string() + ".tmp";
  fs::path bak = path.string() + ".bak";
  write_synced(tmp, text);
  if (fs::exists(path)) fs::rename(path, bak);
  fs::rename(tmp, path);
  sync_dir(path.parent_path());
}

nlohmann::ordered_json read_json(const fs::path& path, const nlohmann::ordered_json& fallback,
                                 JsonKind expect) {
  auto io = log::get("mwk.io");
  const std::pair<fs::path, const char*> candidates[] = {{path, "主文件"},
                                                          {fs::path(path.string() + ".bak"), "备份"}};
  for (const auto& [candidate, which] : candidates) {
    std::error_code ec;
    if (!fs::exists(candidate, ec)) continue;
    std::string base = candidate.filename().string();
    nlohmann::ordered_json value;
    try {
      std::ifstream in(candidate, std::ios::binary);
      if (!in) throw_io("open", candidate, errno ? errno : EIO);
      std::stringstream buffer;
      buffer << in.rdbuf();
      std::string text = buffer.str();
      if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
      value = nlohmann::ordered_json::parse(text);
    } catch (const std::exception& e) {
      io->warn("读取 {} 失败（{}）：{}", which, base, e.what());
      continue;
    }
    if (!has_kind(value, expect)) {
      io->warn("{} {} 的顶层类型不是 {}，忽略", which, base, kind_name(expect));
      continue;
    }
    if (candidate != path) io->warn("主文件不可用，已回落到备份 {}", base);
    return value;
  }
  return fallback;
}

}  // namespace mwk
