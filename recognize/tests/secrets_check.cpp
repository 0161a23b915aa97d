// Sends every log line of the whole test run to one file and, when all tests are done, checks
// that no key the tests used appears in it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "foundation/log.h"
#include "recognize/tests/test_keys.h"
#include "tests/support/temp_dir.h"

namespace {

class LogWithoutSecrets : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("mwk_recognize_log_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    log_ = mwk::log::setup(dir_, spdlog::level::debug, false);
  }
  void TearDown() override {
    auto logger = mwk::log::get("mwk.recognizer");
    logger->flush();
    std::string text;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) text += mwk::testing::read_file(entry.path());
    EXPECT_FALSE(text.empty()) << "the run wrote no log at all";
    for (const char* key : mwk::testing::TEST_KEYS) {
      EXPECT_EQ(text.find(key), std::string::npos) << "key in clear in the log: " << key;
    }
    mwk::log::shutdown_for_tests();
    std::filesystem::remove_all(dir_);
  }

 private:
  std::filesystem::path dir_;
  std::filesystem::path log_;
};

[[maybe_unused]] auto* const registered = ::testing::AddGlobalTestEnvironment(new LogWithoutSecrets);

}  // namespace
