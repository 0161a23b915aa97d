#include "recognize/glm_ocr_local.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "foundation/errors.h"
#include "recognize/tests/env_map.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace mwk::recognize {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path helper(const std::string& name) { return fs::read_symlink("/proc/self/exe").parent_path() / name; }

// Gone, or a zombie waiting for its new parent to reap it.
bool process_gone(pid_t pid) {
  if (kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  return close == std::string::npos || line.substr(close + 2, 1) == "Z";
}

std::vector<std::string> log_lines(const fs::path& log, const std::string& kind) {
  std::vector<std::string> out;
  std::ifstream in(log);
  std::string word, pid;
  while (in >> word >> pid) {
    if (word == kind) out.push_back(pid);
  }
  return out;
}

struct LocalEngineTest : ::testing::Test {
  mwk::testing::TempDir dir;
  LocalServerLookup where;
  fs::path log;

  LocalEngineTest() {
    fs::create_directories(dir / "models/glm-ocr");
    std::ofstream(dir / "models/glm-ocr" / GLM_MODEL_FILE) << "gguf";
    std::ofstream(dir / "models/glm-ocr" / GLM_PROJECTOR_FILE) << "gguf";
    where = {"", helper("fake_llama_server"), dir / "models/glm-ocr"};
    log = dir / "llama.log";
    for (const char* v : {"FAKE_LLAMA_HEALTHY_AFTER_MS", "FAKE_LLAMA_NEVER_HEALTHY", "FAKE_LLAMA_EXIT_AFTER_MS",
                          "FAKE_LLAMA_REPLY", "FAKE_LLAMA_DELAY_MS"}) {
      unsetenv(v);
    }
    setenv("FAKE_LLAMA_LOG", log.c_str(), 1);
  }

  GlmOcrSettings quick() {
    GlmOcrSettings s;
    s.start_timeout = 5s;
    s.request_timeout = 5s;
    s.health_interval = 50ms;
    return s;
  }

  static cv::Mat formula() {
    cv::Mat m(200, 300, CV_8UC3, cv::Scalar::all(255));
    m(cv::Rect(100, 90, 80, 10)) = cv::Scalar::all(0);
    return m;
  }
};

TEST_F(LocalEngineTest, ConcurrentCallersShareOneServerAndGetCleanedLatex) {
  setenv("FAKE_LLAMA_HEALTHY_AFTER_MS", "300", 1);
  setenv("FAKE_LLAMA_DELAY_MS", "100", 1);
  GlmOcrLocal engine([this] { return where; }, quick());
  std::vector<std::string> results(4);
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i) callers.emplace_back([&, i] { results[i] = engine.recognize(formula()); });
  for (auto& t : callers) t.join();
  for (const auto& r : results) EXPECT_EQ(r, "\\text{恒力}F=ma");
  EXPECT_EQ(log_lines(log, "start").size(), 1u);
  EXPECT_EQ(log_lines(log, "request").size(), 4u);
  EXPECT_TRUE(log_lines(log, "overlap").empty()) << "two recognitions ran on the server at once";
  pid_t pid = engine.server_pid();
  ASSERT_GT(pid, 0);
  engine.stop();
  EXPECT_FALSE(engine.alive());
  EXPECT_TRUE(process_gone(pid));
}

TEST_F(LocalEngineTest, StatusQuestionsDoNotWaitBehindARecognition) {
  setenv("FAKE_LLAMA_DELAY_MS", "1500", 1);
  GlmOcrLocal engine([this] { return where; }, quick());
  std::atomic<bool> finished{false};
  std::thread caller([&] {
    engine.recognize(formula());
    finished = true;
  });
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (log_lines(log, "request").empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(log_lines(log, "request").empty());
  EXPECT_TRUE(engine.alive());
  EXPECT_GT(engine.port(), 0);
  EXPECT_FALSE(finished) << "alive() waited for the recognition to end";
  caller.join();
}

TEST_F(LocalEngineTest, StopsWhenIdleAndStartsAgainOnTheNextRecognition) {
  auto settings = quick();
  settings.idle_limit = 1s;  // the timer fires one second after the limit
  GlmOcrLocal engine([this] { return where; }, settings);
  engine.recognize(formula());
  pid_t first = engine.server_pid();
  ASSERT_GT(first, 0);
  auto deadline = std::chrono::steady_clock::now() + 6s;
  while (engine.alive() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(engine.alive());
  EXPECT_TRUE(process_gone(first));
  engine.recognize(formula());
  EXPECT_NE(engine.server_pid(), 0);
  EXPECT_NE(engine.server_pid(), first);
  EXPECT_EQ(log_lines(log, "start").size(), 2u);
}

TEST_F(LocalEngineTest, AServerThatDiedIsStartedAgain) {
  GlmOcrLocal engine([this] { return where; }, quick());
  engine.recognize(formula());
  pid_t first = engine.server_pid();
  kill(first, SIGKILL);
  auto deadline = std::chrono::steady_clock::now() + 2s;
  while (engine.alive() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(engine.recognize(formula()), "\\text{恒力}F=ma");
  EXPECT_NE(engine.server_pid(), first);
}

// Each row: how the stand-in misbehaves at start and what the caller gets.
TEST_F(LocalEngineTest, FailedStartsAreNoEngineAndLeaveNoProcess) {
  struct Row {
    std::vector<std::pair<const char*, const char*>> env;
    bool missing_model;
    std::string message;
  };
  const Row rows[] = {
      {{{"FAKE_LLAMA_NEVER_HEALTHY", "1"}}, false, "本地识别服务启动超时"},
      {{{"FAKE_LLAMA_HEALTHY_AFTER_MS", "10000"}, {"FAKE_LLAMA_EXIT_AFTER_MS", "300"}}, false, "本地识别服务没能启动"},
      {{}, true, "本地识别服务没能启动"},  // the program refuses to run without its model
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.message);
    fs::remove(log);
    for (const auto& [k, v] : row.env) setenv(k, v, 1);
    auto settings = quick();
    settings.start_timeout = 1500ms;
    auto lookup = where;
    if (row.missing_model) lookup.model_dir = dir / "nowhere";
    GlmOcrLocal engine([lookup] { return lookup; }, settings);
    try {
      engine.recognize(formula());
      ADD_FAILURE() << "started";
    } catch (const NotReady& e) {
      EXPECT_EQ(e.code(), "no_engine");
      EXPECT_EQ(e.message(), row.message);
      EXPECT_EQ(e.hint(), "改用在线识别，或重启电脑端");
    }
    EXPECT_FALSE(engine.alive());
    for (const auto& pid : log_lines(log, "start")) EXPECT_TRUE(process_gone(std::stoi(pid))) << pid;
    for (const auto& [k, v] : row.env) unsetenv(k);
  }
}

TEST_F(LocalEngineTest, UnusableEngineSaysWhyWithoutStartingAnything) {
  GlmOcrLocal engine([] { return LocalServerLookup{"本地识别程序没有装好", {}, {}}; }, quick());
  try {
    engine.recognize(formula());
    ADD_FAILURE() << "started";
  } catch (const NotReady& e) {
    EXPECT_EQ(e.code(), "no_engine");
    EXPECT_EQ(e.message(), "本地识别程序没有装好");
    EXPECT_EQ(e.hint(), "在电脑端「设置」里改用在线识别（DeepSeek 或千问）");
  }
  EXPECT_FALSE(fs::exists(log));
}

// Starts the helper that holds an engine, kills it with SIGKILL and returns how long the
// server outlived it (or a value above `limit` when it survived).
std::chrono::milliseconds server_survival(const LocalServerLookup& where, const fs::path& log, bool watchdog,
                                          std::chrono::milliseconds limit) {
  int out[2];
  if (pipe(out) != 0) return limit + 1s;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::string host = helper("local_engine_host").string();
  std::string program = where.program.string(), models = where.model_dir.string(), mode = "watchdog";
  std::vector<char*> argv = {host.data(), program.data(), models.data()};
  if (watchdog) argv.push_back(mode.data());
  argv.push_back(nullptr);
  pid_t service = 0;
  int rc = posix_spawn(&service, host.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (rc != 0) return limit + 1s;
  std::string line;
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
  close(out[0]);
  EXPECT_TRUE(line.starts_with("server ")) << line;
  auto started = log_lines(log, "start");
  EXPECT_EQ(started.size(), 1u);
  if (started.empty()) return limit + 1s;
  pid_t server = std::stoi(started.back());
  EXPECT_FALSE(process_gone(server));

  kill(service, SIGKILL);
  waitpid(service, nullptr, 0);
  auto killed_at = std::chrono::steady_clock::now();
  while (!process_gone(server) && std::chrono::steady_clock::now() - killed_at < limit + 1s) {
    std::this_thread::sleep_for(20ms);
  }
  auto lived = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killed_at);
  if (!process_gone(server)) kill(server, SIGKILL);
  return lived;
}

TEST_F(LocalEngineTest, ServerDiesWithinTwoSecondsOfAKilledService) {
  EXPECT_LE(server_survival(where, log, false, 2s), 2s) << "the server outlived the service";
}

TEST_F(LocalEngineTest, WatchdogShellKillsTheServerWhenTheServiceDies) {
  // The watchdog checks every two seconds; allow one check of slack on a busy machine.
  EXPECT_LE(server_survival(where, log, true, 3s), 3s) << "the server outlived the service";
}

TEST_F(LocalEngineTest, WatchdogStopEndsShellAndServerTogether) {
  auto settings = mac_settings();
  settings.health_interval = 50ms;
  GlmOcrLocal engine([this] { return where; }, settings);
  EXPECT_EQ(engine.recognize(formula()), "\\text{恒力}F=ma");
  pid_t shell = engine.server_pid();
  auto started = log_lines(log, "start");
  ASSERT_EQ(started.size(), 1u);
  pid_t server = std::stoi(started[0]);
  EXPECT_NE(server, shell);
  engine.stop();
  EXPECT_TRUE(process_gone(shell));
  auto deadline = std::chrono::steady_clock::now() + 1s;
  while (!process_gone(server) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(process_gone(server));
}

TEST(LocalServerCommand, IsTheServersCommandLine) {
  LocalServerLookup where{"", "/opt/llama/llama-server", "/m"};
  std::vector<std::string> expected = {"/opt/llama/llama-server", "-m", "/m/GLM-OCR-Q8_0.gguf", "--mmproj",
                                       "/m/mmproj-GLM-OCR-Q8_0.gguf", "--host", "127.0.0.1", "--port", "4242",
                                       "-ngl", "99", "--temp", "0", "-c", "4096"};
  EXPECT_EQ(llama_server_command(where, 4242), expected);
  int port = free_loopback_port();
  EXPECT_GT(port, 0);
  EXPECT_LT(port, 65536);
}

TEST(LinuxServerLookup, FindsProgramAndModelInOrder) {
  mwk::testing::TempDir dir;
  mwk::testing::EnvMap env;
  Folders folders{FolderInputs{Platform::linux_desktop, RunMode::development, dir / "data", dir / "data", env.lookup()},
                  dir / "res"};
  auto make_model = [](const fs::path& d) {
    fs::create_directories(d);
    std::ofstream(d / GLM_MODEL_FILE) << "x";
    std::ofstream(d / GLM_PROJECTOR_FILE) << "x";
  };
  auto make_program = [](const fs::path& p, bool executable = true) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "#!/bin/sh\n";
    fs::permissions(p, executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
  };
  EXPECT_EQ(linux_server_lookup(folders, env.lookup()).unavailable_reason, "本地识别模型没有装好");

  make_model(dir / "res/models/glm-ocr");
  EXPECT_EQ(linux_server_lookup(folders, env.lookup()).unavailable_reason, "本地识别程序没有装好");

  make_program(dir / "bin/llama-server");
  env.set("PATH", (dir / "nothing").string() + ":" + (dir / "bin").string());
  auto found = linux_server_lookup(folders, env.lookup());
  EXPECT_EQ(found.unavailable_reason, "");
  EXPECT_EQ(found.program, dir / "bin/llama-server");
  EXPECT_EQ(found.model_dir, dir / "res/models/glm-ocr");

  make_model(dir / "data/models/glm-ocr");  // the download folder wins
  make_program(dir / "res/llama/llama-server");
  found = linux_server_lookup(folders, env.lookup());
  EXPECT_EQ(found.program, dir / "res/llama/llama-server");
  EXPECT_EQ(found.model_dir, dir / "data/models/glm-ocr");

  make_program(dir / "env/not-executable", false);
  env.set("MWK_LLAMA_SERVER", (dir / "env/not-executable").string());
  EXPECT_EQ(linux_server_lookup(folders, env.lookup()).program, dir / "res/llama/llama-server");
  make_program(dir / "env/llama");
  env.set("MWK_LLAMA_SERVER", (dir / "env/llama").string());
  EXPECT_EQ(linux_server_lookup(folders, env.lookup()).program, dir / "env/llama");

  fs::remove(dir / "data/models/glm-ocr" / GLM_PROJECTOR_FILE);  // half a model does not count
  EXPECT_EQ(linux_server_lookup(folders, env.lookup()).model_dir, dir / "res/models/glm-ocr");
  EXPECT_EQ(model_dir_for_download(folders), dir / "data/models/glm-ocr");
}

TEST(MacEngineRules, ReasonsInOrder) {
  struct Row {
    MacFacts facts;
    std::string reason;
  };
  const Row rows[] = {
      {{"Darwin", "x86_64", "14.0", true, true}, "这台 Mac 不是 Apple 芯片，本地识别太慢（约 20 秒一张）"},
      {{"Linux", "arm64", "14.0", true, true}, "这台 Mac 不是 Apple 芯片，本地识别太慢（约 20 秒一张）"},
      {{"Darwin", "arm64", "13.2.1", true, true}, "本地识别要 macOS 13.3 或更新的系统"},
      {{"Darwin", "arm64", "garbage", true, true}, "本地识别要 macOS 13.3 或更新的系统"},
      {{"Darwin", "arm64", "13.3", false, false}, "本地识别模型没有装好"},
      {{"Darwin", "arm64", "14", true, false}, "本地识别程序没有装好"},
      {{"Darwin", "arm64", "13.10", true, true}, ""},
      {{"Darwin", "arm64", "15.1", true, true}, ""},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(mac_unavailable_reason(row.facts), row.reason) << row.facts.machine << " " << row.facts.system_version;
  }
  EXPECT_FALSE(mac_settings().can_warm);
}

TEST(MacEngineRules, LookupChecksTheMachineBeforeAnyFile) {
  mwk::testing::TempDir dir;
  fs::create_directories(dir / "res/models/glm-ocr");
  std::ofstream(dir / "res/models/glm-ocr" / GLM_MODEL_FILE) << "x";
  std::ofstream(dir / "res/models/glm-ocr" / GLM_PROJECTOR_FILE) << "x";
  fs::create_directories(dir / "bin");
  std::ofstream(dir / "bin/llama-server") << "#!/bin/sh\n";
  fs::permissions(dir / "bin/llama-server", fs::perms::owner_all);
  std::vector<fs::path> programs = {dir / "missing/llama-server", dir / "bin/llama-server"};
  std::vector<fs::path> models = {dir / "data/models/glm-ocr", dir / "res/models/glm-ocr"};
  MacFacts intel{"Darwin", "x86_64", "14.1", false, false};
  EXPECT_EQ(mac_server_lookup(intel, programs, models).unavailable_reason,
            "这台 Mac 不是 Apple 芯片，本地识别太慢（约 20 秒一张）");
  MacFacts arm{"Darwin", "arm64", "14.1", false, false};
  auto found = mac_server_lookup(arm, programs, models);
  EXPECT_EQ(found.unavailable_reason, "");
  EXPECT_EQ(found.program, dir / "bin/llama-server");
  EXPECT_EQ(found.model_dir, dir / "res/models/glm-ocr");
  EXPECT_EQ(mac_server_lookup(arm, {dir / "missing/llama-server"}, models).unavailable_reason, "本地识别程序没有装好");
  EXPECT_EQ(mac_server_lookup(arm, programs, {dir / "data/models/glm-ocr"}).unavailable_reason, "本地识别模型没有装好");
}

TEST(MacEngineRules, ProgramAndModelCandidatesInOrder) {
  mwk::testing::EnvMap env;
  env.set("MWK_LLAMA_SERVER", "/custom/llama-server");
  auto list = mac_server_candidates(env.lookup(), "/App/Resources", "/dev/project", "/Users/t", "arm64");
  std::vector<fs::path> expected = {"/custom/llama-server", "/App/Resources/llama/llama-server",
                                    "/dev/project/mac/bin/llama-server", "/opt/homebrew/bin/llama-server",
                                    "/Users/t/MWK/tools/llama-release/arm64/llama-b11175/llama-server"};
  EXPECT_EQ(list, expected);
  EXPECT_EQ(mac_server_candidates(mwk::testing::EnvMap{}.lookup(), "/R", "/P", "/H", "x86_64").back(),
            fs::path("/H/MWK/tools/llama-release/x64/llama-b11175/llama-server"));
  std::vector<fs::path> dirs = {"/D/models/glm-ocr", "/R/models/glm-ocr", "/P/models/glm-ocr"};
  EXPECT_EQ(mac_model_dirs("/D", "/R", "/P"), dirs);
}

}  // namespace
}  // namespace mwk::recognize
