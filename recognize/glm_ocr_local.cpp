#include "recognize/glm_ocr_local.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <system_error>

#include <nlohmann/json.hpp>

#include "foundation/errors.h"
#include "foundation/log.h"
#include "foundation/threads.h"
#include "recognize/child_process.h"
#include "recognize/clean.h"
#include "recognize/image_prep.h"
#include "photo/image.h"

namespace mwk::recognize {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get("mwk.recognizer"); }

bool is_executable_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec) && access(p.c_str(), X_OK) == 0;
}

[[noreturn]] void no_engine(const std::string& message, const std::string& hint) {
  throw NotReady(message, hint, "no_engine");
}

int version_key(const std::string& version) {
  int major = 0, minor = 0;
  if (std::sscanf(version.c_str(), "%d.%d", &major, &minor) < 1) return 0;
  return major * 1000 + minor;
}

}  // namespace

// The right to start, use or stop the server; one holder at a time.
class GlmOcrLocal::Turn {
 public:
  explicit Turn(GlmOcrLocal& engine) : engine_(engine) {
    std::unique_lock lock(engine_.state_mutex_);
    engine_.turn_free_.wait(lock, [this] { return !engine_.busy_; });
    engine_.busy_ = true;
  }
  ~Turn() {
    {
      std::lock_guard lock(engine_.state_mutex_);
      engine_.busy_ = false;
    }
    engine_.turn_free_.notify_one();
  }
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;

 private:
  GlmOcrLocal& engine_;
};

GlmOcrLocal::GlmOcrLocal(std::function<LocalServerLookup()> lookup, GlmOcrSettings settings)
    : lookup_(std::move(lookup)), settings_(std::move(settings)) {
  timer_ = start_thread("llama-idle", [this] { idle_loop(); });
}

GlmOcrLocal::~GlmOcrLocal() {
  {
    std::lock_guard lock(timer_mutex_);
    timer_quit_ = true;
  }
  timer_wake_.notify_all();
  if (timer_.joinable()) timer_.join();
  stop();
}

bool GlmOcrLocal::alive() { return server_running(); }

bool GlmOcrLocal::server_running() {
  std::lock_guard lock(state_mutex_);
  if (pid_ == 0) return false;
  if (child_running(pid_)) return true;
  logger()->info("本地识别服务已经退出（pid {}），下次识别时重开", pid_);
  pid_ = 0;
  port_ = 0;
  return false;
}

pid_t GlmOcrLocal::server_pid() {
  if (!server_running()) return 0;
  std::lock_guard lock(state_mutex_);
  return pid_;
}

int GlmOcrLocal::port() {
  if (!server_running()) return 0;
  std::lock_guard lock(state_mutex_);
  return port_;
}

void GlmOcrLocal::stop() {
  Turn turn(*this);
  stop_server();
}

void GlmOcrLocal::stop_server() {
  pid_t pid;
  {
    // Detached first: from here on the engine counts as not running, whatever kill reports.
    std::lock_guard lock(state_mutex_);
    pid = pid_;
    pid_ = 0;
    port_ = 0;
  }
  if (pid <= 0) return;
  if (settings_.tether == ServerTether::watchdog_shell) {
    kill_group(pid);  // the shell and the server together
  } else {
    kill_child(pid);
  }
}

void GlmOcrLocal::start_server() {
  LocalServerLookup where = lookup_();
  if (!where.unavailable_reason.empty()) {
    no_engine(where.unavailable_reason, "在电脑端「设置」里改用在线识别（DeepSeek 或千问）");
  }
  int port = free_loopback_port();
  auto command = llama_server_command(where, port);
  logger()->info("启动本地识别服务，端口 {}", port);
  auto started = Clock::now();
  pid_t pid = 0;
  try {
    pid = settings_.tether == ServerTether::watchdog_shell ? spawn_watched(command, getpid())
                                                           : spawn_tethered(command);
  } catch (const std::system_error& e) {
    logger()->warn("本地识别服务没能启动：{}", e.what());
    no_engine("本地识别服务没能启动", settings_.start_failed_hint);
  }
  {
    std::lock_guard lock(state_mutex_);
    pid_ = pid;
    port_ = port;
  }
  const std::string health = "http://127.0.0.1:" + std::to_string(port) + "/health";
  HttpRequestOptions options;
  options.timeouts.connect = std::chrono::seconds(1);
  options.timeouts.read = std::chrono::seconds(1);
  options.timeouts.total = std::chrono::seconds(1);
  while (Clock::now() - started < settings_.start_timeout) {
    if (!server_running()) {
      logger()->warn("本地识别服务启动中途退出");
      no_engine("本地识别服务没能启动", settings_.start_failed_hint);
    }
    try {
      if (http_.get(health, options).status == 200) {
        double seconds = std::chrono::duration<double>(Clock::now() - started).count();
        logger()->info("本地识别服务就绪，用时 {:.1f} 秒", seconds);
        return;
      }
    } catch (const HttpClientError&) {
      // not listening yet
    }
    std::this_thread::sleep_for(settings_.health_interval);
  }
  logger()->warn("本地识别服务 {} 秒内没有就绪，停止它",
                 std::chrono::duration_cast<std::chrono::seconds>(settings_.start_timeout).count());
  stop_server();
  no_engine("本地识别服务启动超时", "改用在线识别，或重启电脑端");
}

std::string GlmOcrLocal::recognize(const cv::Mat& image) {
  std::string content;
  {
    Turn turn(*this);
    if (!server_running()) {
      start_server();
      // A started server is idle from now on, even when this first request fails.
      {
        std::lock_guard lock(state_mutex_);
        last_use_ = Clock::now();
      }
      arm_idle_timer();
    }
    std::string data_url = png_data_url(photo::encode_png(crop_to_ink(image)));
    nlohmann::json body = {
        {"messages",
         nlohmann::json::array({{{"role", "user"},
                                 {"content", nlohmann::json::array({
                                                 {{"type", "image_url"}, {"image_url", {{"url", data_url}}}},
                                                 {{"type", "text"}, {"text", GLM_INSTRUCTION}},
                                             })}}})},
        {"temperature", 0},
        {"max_tokens", GLM_MAX_TOKENS},
    };
    HttpRequestOptions options;
    options.timeouts.connect = settings_.request_timeout;
    options.timeouts.read = settings_.request_timeout;
    int port;
    {
      std::lock_guard lock(state_mutex_);
      port = port_;
    }
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/v1/chat/completions";
    HttpResponse reply = http_.post_json(url, body, options);
    reply.raise_for_status(url);
    auto parsed = nlohmann::json::parse(reply.body);
    const auto& value = parsed.at("choices").at(0).at("message").at("content");
    content = value.is_string() ? value.get<std::string>() : "";
    {
      std::lock_guard lock(state_mutex_);
      last_use_ = Clock::now();
    }
    arm_idle_timer();
  }
  return tidy_spaces(fix_cjk(clean_latex(content)));
}

void GlmOcrLocal::warm() {
  Turn turn(*this);
  if (!server_running()) start_server();
  {
    std::lock_guard lock(state_mutex_);
    last_use_ = Clock::now();
  }
  arm_idle_timer();
}

void GlmOcrLocal::arm_idle_timer() {
  {
    std::lock_guard lock(timer_mutex_);
    idle_deadline_ = Clock::now() + settings_.idle_limit + std::chrono::seconds(1);
  }
  timer_wake_.notify_all();
}

void GlmOcrLocal::idle_loop() {
  std::unique_lock lock(timer_mutex_);
  while (!timer_quit_) {
    if (!idle_deadline_) {
      timer_wake_.wait(lock);
      continue;
    }
    auto deadline = *idle_deadline_;
    if (timer_wake_.wait_until(lock, deadline) == std::cv_status::timeout && idle_deadline_ == deadline) {
      idle_deadline_.reset();
      lock.unlock();
      idle_check();
      lock.lock();
    }
  }
}

void GlmOcrLocal::idle_check() {
  Turn turn(*this);
  if (!server_running()) return;
  bool idle;
  {
    std::lock_guard lock(state_mutex_);
    idle = Clock::now() - last_use_ >= settings_.idle_limit;
  }
  if (idle) {
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(settings_.idle_limit).count();
    logger()->info("本地识别服务闲置 {} 秒，关闭以释放内存（下次识别时自动重开）", seconds);
    stop_server();
  }
}

int free_loopback_port() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    int err = errno;
    close(fd);
    throw std::system_error(err, std::generic_category(), "bind 127.0.0.1:0");
  }
  close(fd);
  return ntohs(addr.sin_port);
}

std::vector<std::string> llama_server_command(const LocalServerLookup& where, int port) {
  return {where.program.string(),
          "-m", (where.model_dir / GLM_MODEL_FILE).string(),
          "--mmproj", (where.model_dir / GLM_PROJECTOR_FILE).string(),
          "--host", "127.0.0.1",
          "--port", std::to_string(port),
          "-ngl", "99",
          "--temp", "0",
          "-c", "4096"};
}

std::optional<fs::path> find_model_dir(const std::vector<fs::path>& candidates) {
  for (const auto& dir : candidates) {
    std::error_code ec;
    if (fs::is_regular_file(dir / GLM_MODEL_FILE, ec) && fs::is_regular_file(dir / GLM_PROJECTOR_FILE, ec)) {
      return dir;
    }
  }
  return std::nullopt;
}

std::optional<fs::path> find_executable(const std::vector<fs::path>& candidates) {
  for (const auto& p : candidates) {
    if (!p.empty() && is_executable_file(p)) return p;
  }
  return std::nullopt;
}

std::optional<fs::path> find_on_path(const std::string& name, const std::string& path_list) {
  size_t pos = 0;
  while (pos <= path_list.size()) {
    auto colon = path_list.find(':', pos);
    std::string dir = path_list.substr(pos, colon == std::string::npos ? std::string::npos : colon - pos);
    pos = colon == std::string::npos ? path_list.size() + 1 : colon + 1;
    if (dir.empty()) continue;
    fs::path candidate = fs::path(dir) / name;
    if (is_executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

namespace {

std::optional<fs::path> linux_model(const Folders& folders) {
  return find_model_dir({folders.data_dir() / "models" / "glm-ocr", folders.resource("models/glm-ocr")});
}

std::optional<fs::path> linux_program(const Folders& folders, const EnvLookup& env) {
  std::vector<fs::path> programs;
  if (auto v = env("MWK_LLAMA_SERVER")) programs.emplace_back(*v);
  programs.push_back(folders.resource("llama/llama-server"));
  auto program = find_executable(programs);
  if (!program) {
    if (auto path = env("PATH")) program = find_on_path("llama-server", *path);
  }
  return program;
}

}  // namespace

nlohmann::ordered_json LocalStatus::to_json() const {
  nlohmann::ordered_json out;
  out["supported"] = supported;
  out["runtime"] = runtime;
  out["model"] = model;
  out["gpu"] = gpu;
  out["reason"] = reason;
  out["running"] = running;
  return out;
}

LocalStatus linux_local_status(const Folders& folders, const EnvLookup& env, bool running) {
  LocalStatus status;
  status.runtime = linux_program(folders, env).has_value();
  status.model = linux_model(folders).has_value();
  status.reason = linux_server_lookup(folders, env).unavailable_reason;
  status.running = running;
  return status;
}

LocalServerLookup linux_server_lookup(const Folders& folders, const EnvLookup& env) {
  LocalServerLookup out;
  auto model = linux_model(folders);
  auto program = linux_program(folders, env);
  if (!model) {
    out.unavailable_reason = "本地识别模型没有装好";
  } else if (!program) {
    out.unavailable_reason = "本地识别程序没有装好";
  } else {
    out.program = *program;
    out.model_dir = *model;
  }
  return out;
}

bool apple_silicon(const MacFacts& facts) { return facts.system == "Darwin" && facts.machine == "arm64"; }

std::string mac_unavailable_reason(const MacFacts& facts) {
  if (!apple_silicon(facts)) return "这台 Mac 不是 Apple 芯片，本地识别太慢（约 20 秒一张）";
  if (version_key(facts.system_version) < version_key("13.3")) return "本地识别要 macOS 13.3 或更新的系统";
  if (!facts.model_found) return "本地识别模型没有装好";
  if (!facts.program_found) return "本地识别程序没有装好";
  return "";
}

std::vector<fs::path> mac_server_candidates(const EnvLookup& env, const fs::path& resource_dir,
                                            const fs::path& project_dir, const fs::path& home,
                                            const std::string& machine) {
  std::vector<fs::path> out;
  if (auto v = env("MWK_LLAMA_SERVER")) out.emplace_back(*v);
  out.push_back(resource_dir / "llama" / "llama-server");
  out.push_back(project_dir / "mac" / "bin" / "llama-server");
  if (auto path = env("PATH")) {
    if (auto found = find_on_path("llama-server", *path)) out.push_back(*found);
  }
  out.emplace_back("/opt/homebrew/bin/llama-server");
  out.push_back(home / "MWK" / "tools" / "llama-release" / (machine == "arm64" ? "arm64" : "x64") /
                "llama-b11175" / "llama-server");
  return out;
}

std::vector<fs::path> mac_model_dirs(const fs::path& data_dir, const fs::path& resource_dir,
                                     const fs::path& project_dir) {
  return {data_dir / "models" / "glm-ocr", resource_dir / "models" / "glm-ocr", project_dir / "models" / "glm-ocr"};
}

LocalServerLookup mac_server_lookup(MacFacts facts, const std::vector<fs::path>& programs,
                                    const std::vector<fs::path>& model_dirs) {
  LocalServerLookup out;
  auto model = find_model_dir(model_dirs);
  auto program = find_executable(programs);
  facts.model_found = model.has_value();
  facts.program_found = program.has_value();
  out.unavailable_reason = mac_unavailable_reason(facts);
  if (out.unavailable_reason.empty()) {
    out.program = *program;
    out.model_dir = *model;
  }
  return out;
}

GlmOcrSettings mac_settings() {
  GlmOcrSettings settings;
  settings.can_warm = false;
  settings.tether = ServerTether::watchdog_shell;
  return settings;
}

fs::path model_dir_for_download(const Folders& folders) { return folders.data_dir() / "models" / "glm-ocr"; }

}  // namespace mwk::recognize
