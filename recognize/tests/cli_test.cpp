#include "recognize/cli.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "photo/image.h"
#include "recognize/glm_ocr_local.h"
#include "tests/support/temp_dir.h"

namespace mwk {
namespace {

namespace fs = std::filesystem;

struct CliTest : ::testing::Test {
  mwk::testing::TempDir dir;
  Folders folders{FolderInputs{Platform::linux_desktop, RunMode::development, dir.path(), dir.path()},
                  dir / "resources"};
  Config config{folders.config_path(), [](const std::string&) { return std::optional<std::string>(); }};
  std::ostringstream out, err;

  CliTest() {
    fs::path models = dir / "models/glm-ocr";
    fs::create_directories(models);
    std::ofstream(models / recognize::GLM_MODEL_FILE) << "gguf";
    std::ofstream(models / recognize::GLM_PROJECTOR_FILE) << "gguf";
    auto server = fs::read_symlink("/proc/self/exe").parent_path() / "fake_llama_server";
    setenv("MWK_LLAMA_SERVER", server.c_str(), 1);
    unsetenv("FAKE_LLAMA_LOG");
    cv::Mat image(60, 120, CV_8UC3, cv::Scalar::all(255));
    image(cv::Rect(30, 25, 60, 10)) = cv::Scalar::all(0);
    std::ofstream(dir / "formula.png", std::ios::binary) << photo::encode_png(image);
    std::ofstream(dir / "notes.txt") << "not a picture";
  }
  ~CliTest() override { unsetenv("MWK_LLAMA_SERVER"); }

  int run(std::vector<std::string> args) { return run_recognize(args, config, folders, out, err); }
};

TEST_F(CliTest, PrintsTheResultRecord) {
  config.save({{"engine", "local"}});
  EXPECT_EQ(run({(dir / "formula.png").string()}), 0) << out.str();
  auto record = nlohmann::json::parse(out.str());
  EXPECT_EQ(record, nlohmann::json({{"latex", "\\text{恒力}F=ma"}, {"engine", "local"}, {"note", ""}}));
}

TEST_F(CliTest, FailuresPrintTheErrorReplyAndExitNonZero) {
  struct Row {
    nlohmann::json settings;
    std::string file;
    std::string code;
    std::string hint_part;
  };
  const Row rows[] = {
      {{{"engine", "local"}}, "notes.txt", "bad_image", ""},
      // A path the user typed: the hint is about the path, never about reinstalling.
      {{{"engine", "local"}}, "missing.png", "image_not_found", "检查路径"},
      {{{"engine", "local"}}, ".", "image_not_found", "检查路径"},
      // No consent and no usable local engine: the consent error, nothing sent.
      {{{"engine", "official"}, {"online_consent", false}}, "formula.png", "need_consent", ""},
  };
  for (const auto& row : rows) {
    out.str("");
    config.save(row.settings);
    if (row.code == "need_consent") setenv("MWK_LLAMA_SERVER", (dir / "no-such-program").c_str(), 1);
    EXPECT_EQ(run({(dir / row.file).string()}), 1) << row.file;
    auto reply = nlohmann::json::parse(out.str());
    EXPECT_EQ(reply["ok"], false);
    EXPECT_EQ(reply["code"], row.code) << out.str();
    EXPECT_TRUE(reply.contains("error") && reply.contains("hint"));
    EXPECT_NE(reply["hint"].get<std::string>().find(row.hint_part), std::string::npos) << out.str();
  }
}

TEST_F(CliTest, WrongCommandLineShowsUsage) {
  EXPECT_EQ(run({}), 2);
  EXPECT_EQ(run({"a.png", "b.png"}), 2);
  EXPECT_NE(err.str().find("usage: mathwick recognize IMAGE"), std::string::npos);
  EXPECT_EQ(run({"--help"}), 0);
  EXPECT_NE(out.str().find("usage"), std::string::npos);
}

}  // namespace
}  // namespace mwk
