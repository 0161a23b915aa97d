#include "foundation/log.h"

#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "foundation/threads.h"
#include "tests/support/temp_dir.h"

namespace mwk {
namespace {

using mwk::testing::read_file;
using mwk::testing::TempDir;

TEST(Redact, MasksSecretsAndKeepsTheRest) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"key sk-abcdef123456 used", "key sk-*** used"},
      {"short sk-abc stays", "short sk-abc stays"},
      {"t=0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef end", "t=*** end"},
      {"31 hex 0123456789abcdef0123456789abcde stays", "31 hex 0123456789abcdef0123456789abcde stays"},
      {"https://relay.example/r/room_1234-xy/poll?x=1", "https://relay.example/r/***/poll?x=1"},
      {"GET /api/doc/model?token=abc&rev=3 HTTP/1.1", "GET /api/doc/model?token=***&rev=3 HTTP/1.1"},
      {"key sk-abcdef-123456_x9 used", "key sk-*** used"},
      {"relay https://relay.example/x#pc=ComputerKey_1234567890 saved", "relay https://relay.example/x#pc=*** saved"},
      {"relay https://relay.example/x?pc_key=ComputerKey_1234&a=1", "relay https://relay.example/x?pc_key=***&a=1"},
  };
  for (const auto& c : cases) EXPECT_EQ(log::redact(c.in), c.out) << c.in;
}

class LogFile : public ::testing::Test {
 protected:
  void TearDown() override { log::shutdown_for_tests(); }
  TempDir dir;
};

TEST_F(LogFile, WritesRedactedLinesInTheFixedFormatOnce) {
  auto path = log::setup(dir.path() / "logs", spdlog::level::info, false);
  EXPECT_EQ(log::setup(dir.path() / "other", spdlog::level::info, false), path);
  EXPECT_EQ(log::current_path(), path);
  auto worker = start_thread("com-worker", [] { log::get("mwk.com")->warn("密钥 sk-abcdefghij 出现"); });
  worker.join();
  log::get("mwk.app")->debug("not shown at INFO");
  log::get("mwk.app")->error("出错 {}", 42);
  auto text = read_file(path);
  std::regex line(R"((\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3}) (INFO|WARNING|ERROR) \[([^\]]+)\] (mwk[.a-z]*): (.*))");
  std::vector<std::string> lines;
  std::smatch m;
  std::string rest = text;
  std::istringstream stream(text);
  for (std::string l; std::getline(stream, l);) {
    ASSERT_TRUE(std::regex_match(l, m, line)) << l;
    lines.push_back(l);
  }
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("mwk: 日志开始："), std::string::npos);
  EXPECT_NE(lines[1].find("WARNING [com-worker] mwk.com: 密钥 sk-*** 出现"), std::string::npos);
  EXPECT_NE(lines[2].find("ERROR"), std::string::npos);
  EXPECT_NE(lines[2].find("mwk.app: 出错 42"), std::string::npos);
  EXPECT_EQ(text.find("abcdefghij"), std::string::npos);
}

TEST_F(LogFile, RotatesIntoThreeNumberedFiles) {
  auto path = log::setup(dir.path(), spdlog::level::info, false);
  std::string chunk(100000, 'x');
  for (int i = 0; i < 5242880 / 100000 * 5; ++i) log::get("mwk.app")->info("{} {}", i, chunk);
  for (int i = 1; i <= 3; ++i) {
    auto numbered = std::filesystem::path(path.string() + "." + std::to_string(i));
    ASSERT_TRUE(std::filesystem::exists(numbered)) << numbered;
    EXPECT_LE(std::filesystem::file_size(numbered), log::MAX_BYTES);
  }
  EXPECT_FALSE(std::filesystem::exists(path.string() + ".4"));
  EXPECT_LE(std::filesystem::file_size(path), log::MAX_BYTES);
}

TEST_F(LogFile, FailureEscapingANamedThreadIsLogged) {
  auto path = log::setup(dir.path(), spdlog::level::info, false);
  start_thread("MathwickRelay", [] { throw std::runtime_error("relay exploded"); }).join();
  auto text = read_file(path);
  EXPECT_NE(text.find("ERROR [MathwickRelay] mwk.crash: 线程 MathwickRelay 未捕获的异常"), std::string::npos) << text;
  EXPECT_NE(text.find("relay exploded"), std::string::npos);
}

}  // namespace
}  // namespace mwk
