/*
 * Builds the diagnostics ZIP that export_diagnostics writes into the data folder. It first flushes
 * every spdlog logger, then assembles a summary record of version, runtime, platform, paths, port,
 * USB and relay status. It gathers the log files whose names start with "mathwick.log", the tail
 * of crash.log and the masked settings, and adds them all through ZipWriter in that order.
 * register_diag_routes puts this behind a POST route that also tries to reveal the written package
 * but still answers with its path if revealing fails.
 */
#include "service/diag_export.h"

#include <sys/utsname.h>
#include <zip.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <memory>
#include <system_error>
#include <vector>

#include "foundation/log.h"
#include "foundation/text.h"
#include "links/relay_url.h"

namespace mwk::service {
namespace fs = std::filesystem;

namespace {

// Formats the current local time with strftime into a 64-byte buffer. The formats used here give
// 15 and 19 characters, so they fit.
std::string local_time(const char* format) {
  std::time_t now = std::time(nullptr);
  std::tm parts{};
  localtime_r(&now, &parts);
  char text[64];
  std::strftime(text, sizeof text, format, &parts);
  return text;
}

bool ends_with(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Returns at most the last `limit` bytes of the file. A size error (such as a missing file) or an
// empty file gives "". Example: a 5,000,000-byte file with limit 2097152 is read from offset
// 2902848. The string is cut to gcount so a file that shrank after being sized yields only the
// bytes really read.
std::string read_tail(const fs::path& file, std::uintmax_t limit) {
  std::error_code ec;
  auto size = fs::file_size(file, ec);
  if (ec || size == 0) return "";
  std::ifstream in(file, std::ios::binary);
  std::uintmax_t start = size > limit ? size - limit : 0;
  in.seekg(static_cast<std::streamoff>(start));
  std::string bytes(static_cast<std::size_t>(size - start), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

// With a limit of the largest uintmax_t, start is always 0, so the whole file is read.
std::string read_all(const fs::path& file) { return read_tail(file, static_cast<std::uintmax_t>(-1)); }

// Kernel name, release and machine from uname, for example "Linux 6.1.0 x86_64"; falls back to
// "Linux" when uname fails.
std::string platform_description() {
  utsname name{};
  if (uname(&name) != 0) return "Linux";
  return std::string(name.sysname) + " " + name.release + " " + name.machine;
}

// Chosen at compile time from the compiler's own macros, so it names the compiler that built this
// binary.
std::string runtime_description() {
#if defined(__clang__)
  return std::string("C++ (clang ") + __clang_version__ + ")";
#elif defined(__GNUC__)
  return std::string("C++ (GCC ") + __VERSION__ + ")";
#else
  return "C++";
#endif
}

// The package's entries in order, written through libzip with deflate; the buffers stay alive
// until the archive is closed.
class ZipWriter {
 public:
  // ZIP_TRUNCATE makes an existing file of the same name start empty. On failure, libzip's numeric
  // error is turned into text and thrown as a filesystem_error carrying the path.
  explicit ZipWriter(const fs::path& path) {
    int error = 0;
    archive_ = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!archive_) {
      zip_error_t failure;
      zip_error_init_with_code(&failure, error);
      std::string text = zip_error_strerror(&failure);
      zip_error_fini(&failure);
      throw fs::filesystem_error("诊断包创建失败：" + text, path, std::make_error_code(std::errc::io_error));
    }
  }
  // Runs only when close was not reached, for example after an add threw. zip_discard drops the
  // archive without writing it.
  ~ZipWriter() {
    if (archive_) zip_discard(archive_);
  }

  // libzip reads the buffer only at zip_close, and freep 0 means it never frees or copies it. So
  // the content is moved into a heap string owned by buffers_, whose unique_ptr keeps the address
  // fixed when the vector grows. If zip_file_add fails, the source is freed here. ZIP_FL_OVERWRITE
  // makes a repeated name replace the earlier entry.
  void add(const std::string& name, std::string content) {
    buffers_.push_back(std::make_unique<std::string>(std::move(content)));
    auto& data = *buffers_.back();
    zip_source_t* source = zip_source_buffer(archive_, data.data(), data.size(), 0);
    if (!source) fail();
    zip_int64_t index = zip_file_add(archive_, name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (index < 0) {
      zip_source_free(source);
      fail();
    }
    zip_set_file_compression(archive_, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 0);
  }

  // The message is read before zip_discard frees the archive. archive_ is nulled on both paths so
  // the destructor does not discard a closed or already discarded archive.
  void close(const fs::path& path) {
    if (zip_close(archive_) != 0) {
      std::string text = zip_strerror(archive_);
      zip_discard(archive_);
      archive_ = nullptr;
      throw fs::filesystem_error("诊断包写入失败：" + text, path, std::make_error_code(std::errc::io_error));
    }
    archive_ = nullptr;
  }

 private:
  [[noreturn]] void fail() {
    throw std::system_error(std::make_error_code(std::errc::io_error), zip_strerror(archive_));
  }

  zip_t* archive_ = nullptr;
  std::vector<std::unique_ptr<std::string>> buffers_;
};

}  // namespace

// Case-insensitive: the name is lowered first, so "Relay_Token" matches the "_token" suffix.
// Besides the three suffixes, only the exact names listed count.
bool is_secret_setting(const std::string& raw) {
  std::string name = to_lower(raw);
  return ends_with(name, "_key") || ends_with(name, "_token") || ends_with(name, "_secret") || name == "token" ||
         name == "secret" || name == "password" || name == "qwen_api_key" || name == "pair_token";
}

// Keeps the settings' key order. A secret counts as set when it is a string that is not blank
// after trimming, or any non-null non-string; "   " therefore becomes "". relay_url goes through
// public_relay_url and then log::redact; a non-string relay_url becomes "".
nlohmann::ordered_json masked_settings(const nlohmann::ordered_json& settings) {
  nlohmann::ordered_json masked = nlohmann::ordered_json::object();
  for (const auto& [key, value] : settings.items()) {
    if (is_secret_setting(key)) {
      bool set = value.is_string() ? !trim(value.get<std::string>()).empty() : !value.is_null();
      masked[key] = set ? "<已设置>" : "";
    } else if (key == "relay_url") {
      masked[key] = value.is_string() ? log::redact(links::public_relay_url(value.get<std::string>())) : "";
    } else {
      masked[key] = value;
    }
  }
  return masked;
}

fs::path export_diagnostics(ServiceContext& context, const DiagnosticsFacts& facts) {
  // Flushing first makes the log files read below include the lines logged up to this call.
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& logger) { logger->flush(); });
  auto data_dir = context.folders.data_dir();
  auto log_dir = context.folders.log_dir();
  // The name carries the local time to the second, so two exports in the same second write to the
  // same file, and the second one truncates the first.
  auto package = data_dir / ("Mathwick诊断_" + local_time("%Y%m%d_%H%M%S") + ".zip");

  auto relay = facts.relay_status();
  // room_masked is removed from the relay record so the relay room does not reach info.json.
  relay.erase("room_masked");
  nlohmann::ordered_json info = {
      {"app", "Mathwick"},
      {"version", APP_VERSION},
      {"protocol", PROTOCOL_VERSION},
      {"time", local_time("%Y-%m-%d %H:%M:%S")},
      {"frozen", context.folders.inputs().mode == RunMode::packaged},
      {"runtime", runtime_description()},
      {"platform", platform_description()},
      {"wps", "未检测到 WPS Office"},
      {"port", context.port.load()},
      {"app_dir", context.folders.app_dir().string()},
      {"data_dir", data_dir.string()},
      {"log_dir", log_dir.string()},
      {"usb", facts.usb_status()},
      {"relay", relay},
  };

  std::vector<fs::path> logs;
  // directory_iterator throws when log_dir cannot be opened, which aborts the export before any
  // ZIP is opened. Sorting by full path gives the entries a stable order.
  for (const auto& entry : fs::directory_iterator(log_dir)) {
    if (entry.is_regular_file() && entry.path().filename().string().rfind("mathwick.log", 0) == 0) {
      logs.push_back(entry.path());
    }
  }
  std::sort(logs.begin(), logs.end());

  // Indent 2, and the replace handler writes invalid UTF-8 as replacement characters instead of
  // throwing from dump.
  auto dump = [](const nlohmann::ordered_json& value) {
    return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  ZipWriter zip(package);
  for (const auto& file : logs) zip.add("logs/" + file.filename().string(), read_all(file));
  // crash.log is added only when it exists and is non-empty, and only its last CRASH_LOG_TAIL
  // bytes are kept.
  if (auto crash = read_tail(log_dir / "crash.log", CRASH_LOG_TAIL); !crash.empty()) zip.add("logs/crash.log", crash);
  zip.add("windows_crashes.txt", "这台电脑不是 Windows，没有 Windows 事件日志");
  zip.add("config.redacted.json", dump(masked_settings(context.config.load())));
  zip.add("info.json", dump(info));
  // The path is returned and logged only after zip_close succeeds. Any earlier throw leaves the
  // ZipWriter destructor to discard the archive.
  zip.close(package);
  log::get("mwk.app")->info("诊断包已导出：{}", package.string());
  return package;
}

void register_diag_routes(HttpService& http, ServiceContext& context, DiagnosticsFacts& facts) {
  // A failed export propagates out of the handler. A missing reveal function, or one that throws,
  // is only logged at debug level, and the reply still carries the path.
  http.post("/api/diag/export", [&context, &facts](const httplib::Request&, httplib::Response& response) {
    auto package = export_diagnostics(context, facts);
    try {
      if (!facts.reveal) throw std::runtime_error("no file browser");
      facts.reveal(package);
    } catch (const std::exception&) {
      log::get("mwk.app")->debug("打开文件管理器失败，只返回路径");
    }
    send_json(response, ok_reply({{"path", package.string()}}));
  });
}

}  // namespace mwk::service
