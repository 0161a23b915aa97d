// The local OCR engine: the GLM-OCR model served by a `llama-server` process on the loopback
// address, started on demand, health-polled, stopped after ten idle minutes and tied to the
// service's life (the server is killed with the service, however the service ends).
//
// One engine object per process serialises all its work (start, recognition, warm-up, idle
// stop): concurrent callers share one server and recognise one after another. The turn is taken
// by waiting on a condition, so no mutex is held while the server starts or answers and status
// questions (`alive`) never wait behind a recognition. The platform decides where the program and the
// model files are and why the engine cannot run (`LocalServerLookup`); this class only starts the
// server and speaks to it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/folders.h"
#include "foundation/http_client.h"
#include "recognize/local_engine.h"

namespace mwk::recognize {

inline constexpr const char* GLM_MODEL_FILE = "GLM-OCR-Q8_0.gguf";
inline constexpr const char* GLM_PROJECTOR_FILE = "mmproj-GLM-OCR-Q8_0.gguf";
inline constexpr const char* GLM_INSTRUCTION = "Formula Recognition:";
inline constexpr int GLM_MAX_TOKENS = 512;

// Where the server program and the model are, or why the engine cannot run.
struct LocalServerLookup {
  std::string unavailable_reason;  // empty: usable
  std::filesystem::path program;
  std::filesystem::path model_dir;
};

// How the server is tied to the service's life.
enum class ServerTether {
  parent_death_signal,  // Linux: the kernel kills the server with the service
  watchdog_shell,       // macOS: a shell watchdog in the server's own process group
};

struct GlmOcrSettings {
  std::chrono::milliseconds start_timeout{60000};
  std::chrono::milliseconds request_timeout{60000};
  std::chrono::milliseconds idle_limit{600000};
  std::chrono::milliseconds health_interval{200};
  std::string start_failed_hint = "改用在线识别，或重启电脑端";
  // Whether the engine starts its server ahead of the first recognition when asked to warm.
  bool can_warm = true;
  ServerTether tether = ServerTether::parent_death_signal;
};

class GlmOcrLocal : public LocalEngine {
 public:
  GlmOcrLocal(std::function<LocalServerLookup()> lookup, GlmOcrSettings settings = {});
  ~GlmOcrLocal() override;
  GlmOcrLocal(const GlmOcrLocal&) = delete;
  GlmOcrLocal& operator=(const GlmOcrLocal&) = delete;

  std::string recognize(const cv::Mat& image) override;
  bool can_warm() const override { return settings_.can_warm; }
  void warm() override;

  bool alive() override;
  void stop();
  // Process id and port of the running server (0 when none); for status pages and tests.
  pid_t server_pid();
  int port();

 private:
  class Turn;
  void start_server();
  void stop_server();
  bool server_running();
  void arm_idle_timer();
  void idle_loop();
  void idle_check();

  std::function<LocalServerLookup()> lookup_;
  GlmOcrSettings settings_;
  HttpClient http_{HttpClient::Proxy::ignore};

  std::mutex state_mutex_;  // the members below, held only briefly
  std::condition_variable turn_free_;
  bool busy_ = false;  // a caller has the turn
  pid_t pid_ = 0;
  int port_ = 0;
  std::chrono::steady_clock::time_point last_use_{};

  std::mutex timer_mutex_;
  std::condition_variable timer_wake_;
  std::optional<std::chrono::steady_clock::time_point> idle_deadline_;
  bool timer_quit_ = false;
  std::thread timer_;
};

// A free TCP port on 127.0.0.1 (bound to port 0, read back, released).
int free_loopback_port();

// The command line that starts the server.
std::vector<std::string> llama_server_command(const LocalServerLookup& where, int port);

// Linux: the program from MWK_LLAMA_SERVER, `llama/llama-server` under the resource folder, or
// `llama-server` on the search path (each must be an executable file); the model in
// `models/glm-ocr` under the data folder, then under the resource folder.
LocalServerLookup linux_server_lookup(const Folders& folders, const EnvLookup& env);
std::optional<std::filesystem::path> find_model_dir(const std::vector<std::filesystem::path>& candidates);
std::optional<std::filesystem::path> find_executable(const std::vector<std::filesystem::path>& candidates);
// `name` on a PATH-style list of folders.
std::optional<std::filesystem::path> find_on_path(const std::string& name, const std::string& path_list);

// macOS rules, as plain functions of the machine's facts.
struct MacFacts {
  std::string system;          // "Darwin" on macOS
  std::string machine;         // "arm64" on Apple silicon
  std::string system_version;  // e.g. "14.2.1"; unreadable -> counts as 0.0
  bool model_found = false;
  bool program_found = false;
};
bool apple_silicon(const MacFacts& facts);
// Empty when the macOS engine can run.
std::string mac_unavailable_reason(const MacFacts& facts);
std::vector<std::filesystem::path> mac_server_candidates(const EnvLookup& env,
                                                         const std::filesystem::path& resource_dir,
                                                         const std::filesystem::path& project_dir,
                                                         const std::filesystem::path& home,
                                                         const std::string& machine);
std::vector<std::filesystem::path> mac_model_dirs(const std::filesystem::path& data_dir,
                                                  const std::filesystem::path& resource_dir,
                                                  const std::filesystem::path& project_dir);
// The macOS engine's lookup: the first executable program candidate and the first model folder
// holding both files, checked in the order of `mac_unavailable_reason`. `facts` gives the
// machine; its found flags are filled in here.
LocalServerLookup mac_server_lookup(MacFacts facts, const std::vector<std::filesystem::path>& programs,
                                    const std::vector<std::filesystem::path>& model_dirs);
// macOS: 60 s time-outs, no warm-up, the watchdog shell.
GlmOcrSettings mac_settings();

// The local engine's status record for the settings page.
struct LocalStatus {
  bool supported = true;  // this system has a local engine at all
  bool runtime = false;   // server program found
  bool model = false;     // model files found
  std::string gpu;        // name of the graphics device used, empty when not probed
  std::string reason;     // why the engine cannot run, empty when it can
  bool running = false;   // a server is running now

  nlohmann::ordered_json to_json() const;
};
LocalStatus linux_local_status(const Folders& folders, const EnvLookup& env, bool running);

// `models/glm-ocr` under the data folder: the download target.
std::filesystem::path model_dir_for_download(const Folders& folders);

}  // namespace mwk::recognize
