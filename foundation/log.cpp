#include "foundation/log.h"

#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <mutex>
#include <thread>

#include <spdlog/sinks/base_sink.h>

namespace mwk::log {
namespace {

thread_local std::string t_thread_name;

const char* level_name(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
    case spdlog::level::debug:
      return "DEBUG";
    case spdlog::level::info:
      return "INFO";
    case spdlog::level::warn:
      return "WARNING";
    case spdlog::level::err:
      return "ERROR";
    case spdlog::level::critical:
      return "CRITICAL";
    default:
      return "INFO";
  }
}

std::string format_time(spdlog::log_clock::time_point when) {
  auto seconds = std::chrono::system_clock::to_time_t(when);
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count() % 1000;
  std::tm local{};
  localtime_r(&seconds, &local);
  char buf[40];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  std::snprintf(buf + n, sizeof buf - n, ",%03d", static_cast<int>(millis));
  return buf;
}

// Formats every record into one redacted line and writes it to the rotating file and,
// optionally, standard error. Rotation names files `mathwick.log.1`..`.3`, which spdlog's own
// rotating sink cannot do.
class LineSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  void open(const std::filesystem::path& path, bool console) {
    std::lock_guard lock(mutex_);
    path_ = path;
    console_ = console;
    file_.open(path_, std::ios::app | std::ios::binary);
    if (!file_) throw std::filesystem::filesystem_error("cannot open log", path_,
                                                        std::make_error_code(std::errc::permission_denied));
    size_ = std::filesystem::exists(path_) ? std::filesystem::file_size(path_) : 0;
  }
  void close() {
    std::lock_guard lock(mutex_);
    if (file_.is_open()) file_.close();
    path_.clear();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (path_.empty() && !console_) return;
    std::string line = format_time(msg.time);
    line += ' ';
    line += level_name(msg.level);
    line += " [";
    line += thread_name();
    line += "] ";
    line.append(msg.logger_name.data(), msg.logger_name.size());
    line += ": ";
    line += redact(std::string_view(msg.payload.data(), msg.payload.size()));
    line += '\n';
    if (file_.is_open()) {
      if (size_ > 0 && size_ + line.size() > MAX_BYTES) rotate();
      file_.write(line.data(), static_cast<std::streamsize>(line.size()));
      file_.flush();
      size_ += line.size();
    }
    if (console_) {
      std::fwrite(line.data(), 1, line.size(), stderr);
    }
  }
  void flush_() override {
    if (file_.is_open()) file_.flush();
  }

 private:
  void rotate() {
    file_.close();
    std::error_code ec;
    auto numbered = [&](int i) { return std::filesystem::path(path_.string() + "." + std::to_string(i)); };
    std::filesystem::remove(numbered(BACKUP_COUNT), ec);
    for (int i = BACKUP_COUNT - 1; i >= 1; --i) {
      if (std::filesystem::exists(numbered(i), ec)) std::filesystem::rename(numbered(i), numbered(i + 1), ec);
    }
    std::filesystem::rename(path_, numbered(1), ec);
    file_.open(path_, std::ios::trunc | std::ios::binary);
    size_ = 0;
  }

  std::filesystem::path path_;
  bool console_ = false;
  std::ofstream file_;
  std::size_t size_ = 0;
};

struct State {
  std::mutex mutex;
  std::shared_ptr<LineSink> sink = std::make_shared<LineSink>();
  std::optional<std::filesystem::path> path;
  spdlog::level::level_enum level = spdlog::level::info;
};

State& state() {
  static State* s = new State();  // never destroyed: threads may log during exit
  return *s;
}

}  // namespace

std::shared_ptr<spdlog::logger> get(const std::string& name) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (auto existing = spdlog::get(name)) return existing;
  auto logger = std::make_shared<spdlog::logger>(name, s.sink);
  logger->set_level(s.level);
  logger->flush_on(spdlog::level::trace);
  spdlog::register_logger(logger);
  return logger;
}

std::filesystem::path setup(const std::filesystem::path& log_dir, spdlog::level::level_enum level,
                            std::optional<bool> console) {
  auto& s = state();
  {
    std::lock_guard lock(s.mutex);
    if (s.path) return *s.path;
    std::filesystem::create_directories(log_dir);
    bool to_console = console.value_or(isatty(STDERR_FILENO) == 1);
    auto path = log_dir / LOG_NAME;
    s.sink->open(path, to_console);
    s.level = level;
    spdlog::apply_all([level](std::shared_ptr<spdlog::logger> l) { l->set_level(level); });
    s.path = path;
  }
  get("mwk")->info("日志开始：{}", s.path->string());
  return *s.path;
}

std::optional<std::filesystem::path> current_path() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  return s.path;
}

namespace {

bool is_word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
bool is_alnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }
bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool is_room_char(char c) { return is_alnum(c) || c == '_' || c == '-'; }

// One redaction pass: wherever `match(text, i)` reports a secret of length n starting at i, the
// text `mask` replaces it. Hand-written scanners: logging runs on every request thread and
// std::regex is far too slow for that.
template <typename Match>
std::string mask_pass(const std::string& text, Match match, std::string_view mask) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = match(text, i);
    if (n > 0) {
      out += mask;
      i += n;
    } else {
      out += text[i++];
    }
  }
  return out;
}

std::size_t run_length(const std::string& t, std::size_t from, bool (*pred)(char)) {
  std::size_t j = from;
  while (j < t.size() && pred(t[j])) ++j;
  return j - from;
}

}  // namespace

std::string redact(std::string_view input) {
  std::string text(input);
  // Cloud API keys: keep the "sk-" prefix.
  text = mask_pass(text, [](const std::string& t, std::size_t i) -> std::size_t {
    if (t.compare(i, 3, "sk-") != 0 || (i > 0 && is_word_char(t[i - 1]))) return 0;
    // Letters or digits first; keys with inner hyphens or underscores are masked whole.
    if (run_length(t, i + 3, is_alnum) < 6) return 0;
    return 3 + run_length(t, i + 3, is_room_char);
  }, "sk-***");
  // Hexadecimal secrets of 32 characters or more, as whole words.
  text = mask_pass(text, [](const std::string& t, std::size_t i) -> std::size_t {
    if (i > 0 && is_word_char(t[i - 1])) return 0;
    std::size_t n = run_length(t, i, is_lower_hex);
    if (n < 32 || (i + n < t.size() && is_word_char(t[i + n]))) return 0;
    return n;
  }, "***");
  // Relay rooms in addresses.
  text = mask_pass(text, [](const std::string& t, std::size_t i) -> std::size_t {
    if (t.compare(i, 3, "/r/") != 0) return 0;
    std::size_t n = run_length(t, i + 3, is_room_char);
    return n >= 8 ? 3 + n : 0;
  }, "/r/***");
  // Tokens in query strings.
  text = mask_pass(text, [](const std::string& t, std::size_t i) -> std::size_t {
    if (t.compare(i, 6, "token=") != 0) return 0;
    std::size_t j = i + 6;
    while (j < t.size() && t[j] != '&' && !std::isspace(static_cast<unsigned char>(t[j]))) ++j;
    return j - i;
  }, "token=***");
  // The relay's computer key, in its two address forms: it must never leave this computer.
  for (const char* marker : {"#pc=", "pc_key="}) {
    const std::string name(marker);
    text = mask_pass(text, [&name](const std::string& t, std::size_t i) -> std::size_t {
      if (t.compare(i, name.size(), name) != 0) return 0;
      std::size_t j = i + name.size();
      while (j < t.size() && t[j] != '&' && t[j] != '#' && !std::isspace(static_cast<unsigned char>(t[j]))) ++j;
      return j > i + name.size() ? j - i : 0;
    }, name + "***");
  }
  return text;
}

void set_thread_name(const std::string& name) {
  t_thread_name = name;
  // The main thread's OS name is the process name that ps and pgrep show: leave it alone.
  if (getpid() != gettid()) pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

const std::string& thread_name() {
  if (t_thread_name.empty()) {
    char buf[32] = {};
    if (pthread_getname_np(pthread_self(), buf, sizeof buf) == 0 && buf[0]) {
      t_thread_name = getpid() == gettid() ? "MainThread" : buf;
    } else {
      t_thread_name = "thread";
    }
  }
  return t_thread_name;
}

namespace {

// Writer behind a captured standard stream: logs each complete line.
void pump_lines(int read_fd, spdlog::level::level_enum level) {
  std::string buffer;
  char chunk[4096];
  auto emit = [&](std::string line) {
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
    if (line.find_first_not_of(" \t\r\n") != std::string::npos) get("mwk.stdio")->log(level, "{}", line);
  };
  for (;;) {
    ssize_t n = ::read(read_fd, chunk, sizeof chunk);
    if (n <= 0) break;
    buffer.append(chunk, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t nl; (nl = buffer.find('\n', start)) != std::string::npos; start = nl + 1) {
      emit(buffer.substr(start, nl - start));
    }
    buffer.erase(0, start);
  }
  emit(buffer);
}

void capture_fd(int fd, spdlog::level::level_enum level, const char* thread) {
  if (isatty(fd)) return;
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return;
  std::fflush(fd == STDOUT_FILENO ? stdout : stderr);
  dup2(pipe_fds[1], fd);
  ::close(pipe_fds[1]);
  int read_fd = pipe_fds[0];
  std::thread([read_fd, level, thread] {
    set_thread_name(thread);
    pump_lines(read_fd, level);
  }).detach();
}

}  // namespace

void capture_stdio() {
  // The console copy of the log is only on when stderr is a terminal, which is exactly when
  // stderr is not captured, so the two never loop.
  capture_fd(STDOUT_FILENO, spdlog::level::info, "stdio-out");
  capture_fd(STDERR_FILENO, spdlog::level::warn, "stdio-err");
}

void shutdown_for_tests() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.sink->close();
  s.path.reset();
}

}  // namespace mwk::log
