/*
 * Tests how Recognizer chooses between an injected local engine (FakeLocal) and the online
 * engines: two cloud chat APIs and the official service. OnlineStandIns is one local HTTP server
 * that answers both chat-completion paths and the official recognize path, and counts the requests
 * that reach it. RecognizerTest builds folders and config under a temporary directory and points
 * MWK_CLOUD_BASE and MWK_OFFICIAL_BASE at that server. make() injects a fresh FakeLocal and keeps
 * it in `local`, so a test can read its counts. The tests cover the consent rule, fallback notes,
 * error rewording, warm-up, saved samples and local status.
 */
#include "recognize/recognizer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <fstream>

#include "foundation/errors.h"
#include "photo/image.h"
#include "recognize/tests/env_map.h"
#include "recognize/tests/stand_in.h"
#include "recognize/tests/test_keys.h"
#include "tests/support/temp_dir.h"

namespace mwk::recognize {
namespace {

using nlohmann::json;

// A local engine of the test: answers, or has no model, or fails otherwise.
class FakeLocal : public LocalEngine {
 public:
  // With no_engine, recognize throws the NotReady code Recognizer rewords. With broken, it throws
  // an HttpClientError, which is not a NotReady, to show that other local failures pass through
  // unchanged.
  enum class Mode { answers, no_engine, broken };
  explicit FakeLocal(Mode mode) : mode_(mode) {}
  std::string recognize(const cv::Mat&) override {
    ++calls;
    if (mode_ == Mode::no_engine) throw NotReady("本地识别模型没有装好", "在电脑端「设置」里改用在线识别（DeepSeek 或千问）", "no_engine");
    if (mode_ == Mode::broken) throw HttpClientError(HttpClientError::Kind::timeout, "local server slow");
    return "y=\\text{本地}";
  }
  bool can_warm() const override { return true; }
  // The count rises before the throw, so a failed warm-up is still counted.
  void warm() override {
    ++warms;
    if (mode_ != Mode::answers) throw NotReady("本地识别模型没有装好", "", "no_engine");
  }
  std::atomic<int> calls{0}, warms{0};

 private:
  Mode mode_;
};

// Stand-ins for every online engine, counting what reaches them.
struct OnlineStandIns {
  testing::StandIn http;
  // These counts and statuses are atomic because the server thread and the test share them without
  // a lock; only the two strings use the mutex.
  std::atomic<int> cloud_requests{0}, official_requests{0};
  std::atomic<int> cloud_status{200}, official_status{200};
  std::mutex mutex;
  std::string official_upload, official_filename;

  OnlineStandIns() {
    // Both chat paths share one handler, so either cloud engine gets the same reply. The expected
    // result "E=mc^2" shows the $$ delimiters are stripped.
    auto chat = [this](const httplib::Request&, httplib::Response& res) {
      ++cloud_requests;
      res.status = cloud_status;
      res.set_content(R"({"choices":[{"message":{"content":"$$E=mc^2$$"}}]})", "application/json");
    };
    http.server().Post("/compatible-mode/v1/chat/completions", chat);
    http.server().Post("/chat/completions", chat);
    http.server().Post("/mathwick/api/v1/recognize", [this](const httplib::Request& req, httplib::Response& res) {
      ++official_requests;
      if (req.has_file("image")) {
        std::lock_guard lock(mutex);
        official_upload = req.get_file_value("image").content;
        official_filename = req.get_file_value("image").filename;
      }
      res.status = official_status;
      if (official_status == 200) {
        // The fenced latex block must come back as plain "a^2+b^2".
        res.set_content(R"({"ok":true,"text":"```latex\na^2+b^2\n```"})", "application/json");
      } else {
        res.set_content(R"({"ok":false,"code":"upstream_failed","error":"上游模型出错"})", "application/json");
      }
    });
    http.start();
  }
};

struct RecognizerTest : ::testing::Test {
  mwk::testing::TempDir dir;
  mwk::testing::EnvMap env;
  OnlineStandIns online;
  // Development mode rooted in the temporary directory puts samples under data/mac_samples and
  // models under models/glm-ocr, as later tests check.
  Folders folders{FolderInputs{Platform::linux_desktop, RunMode::development, dir.path(), dir.path(), env.lookup()},
                  dir / "resources"};
  Config config{folders.config_path(), [](const std::string&) { return std::optional<std::string>(); }};
  std::shared_ptr<FakeLocal> local;

  RecognizerTest() {
    env.set("MWK_CLOUD_BASE", online.http.base());
    env.set("MWK_OFFICIAL_BASE", online.http.base() + "/mathwick");
  }

  // The factory hands out the same shared FakeLocal on each call. `local` is replaced each time
  // make() runs, so counts always refer to the most recent recognizer.
  std::unique_ptr<Recognizer> make(FakeLocal::Mode mode) {
    auto r = std::make_unique<Recognizer>(config, folders, env.lookup());
    local = std::make_shared<FakeLocal>(mode);
    r->set_local_engine_factory([l = local] { return l; });
    return r;
  }

  // The image is 80x40, 3-channel and all white.
  static cv::Mat image() { return cv::Mat(40, 80, CV_8UC3, cv::Scalar::all(255)); }
};

// DeepSeek is chosen but has no key, so nothing could be sent. The local engine answers without a
// note, and no consent is asked for.
TEST_F(RecognizerTest, CloudEngineWithoutKeyStaysOnTheComputer) {
  config.save({{"engine", "deepseek"}, {"online_consent", false}});
  auto r = make(FakeLocal::Mode::answers);
  auto result = r->recognize(image());
  EXPECT_EQ(result.engine, "local");
  EXPECT_EQ(result.note, "");
  EXPECT_EQ(result.latex, "y=\\text{本地}");
  EXPECT_FALSE(needs_consent(config.load()));
  EXPECT_FALSE(r->consent_wanted());
  EXPECT_EQ(online.cloud_requests + online.official_requests, 0);
}

// For each online engine, keys are present but consent is not given. With a local engine, the
// local result carries NOTE_CONSENT_LOCAL and the consent flag stays set until it is cleared.
// Without one, the call throws need_consent with status 409 and still sets the flag. No request
// reaches the server in either case.
TEST_F(RecognizerTest, WithoutConsentNoImageLeaves) {
  for (const char* engine : {"deepseek", "qwen", "official"}) {
    SCOPED_TRACE(engine);
    config.save({{"engine", engine}, {"qwen_api_key", testing::QWEN_TEST_KEY},
                 {"deepseek_api_key", testing::DEEPSEEK_TEST_KEY}, {"online_consent", false}});
    EXPECT_TRUE(needs_consent(config.load()));
    auto r = make(FakeLocal::Mode::answers);
    auto result = r->recognize(image());
    EXPECT_EQ(result.engine, "local");
    EXPECT_EQ(result.note, NOTE_CONSENT_LOCAL);
    EXPECT_TRUE(r->consent_wanted());
    r->clear_consent_wanted();
    EXPECT_FALSE(r->consent_wanted());

    auto without_local = make(FakeLocal::Mode::no_engine);
    try {
      without_local->recognize(image());
      ADD_FAILURE() << "recognised without consent and without a local engine";
    } catch (const NotReady& e) {
      EXPECT_EQ(e.code(), "need_consent");
      EXPECT_EQ(e.message(), "用在线识别前，要先在电脑上点一下「同意」");
      EXPECT_EQ(e.hint(), "电脑上的 Mathwick 窗口里会弹出说明，点「同意」后再识别一次");
      EXPECT_EQ(e.status(), 409);
    }
    EXPECT_TRUE(without_local->consent_wanted());
  }
  EXPECT_EQ(online.cloud_requests + online.official_requests, 0);
}

// Consent is needed only when the chosen engine would actually send. Official always would. Qwen
// would only with a non-blank key, so "  " counts as none. DeepSeek with only a Qwen key would
// not. Local and unknown engines never would.
TEST_F(RecognizerTest, ConsentRuleTable) {
  struct Row {
    json settings;
    bool needs;
  };
  const Row rows[] = {
      {{{"engine", "official"}, {"online_consent", false}}, true},
      {{{"engine", "official"}, {"online_consent", true}}, false},
      {{{"engine", "qwen"}, {"qwen_api_key", "  "}, {"online_consent", false}}, false},
      {{{"engine", "qwen"}, {"qwen_api_key", "k"}, {"online_consent", false}}, true},
      {{{"engine", "deepseek"}, {"qwen_api_key", "k"}, {"online_consent", false}}, false},
      {{{"qwen_api_key", "k"}}, true},  // missing engine counts as qwen
      {{{"engine", "local"}, {"qwen_api_key", "k"}}, false},
      {{{"engine", "other"}}, false},
  };
  for (const auto& row : rows) EXPECT_EQ(needs_consent(row.settings), row.needs) << row.settings.dump();
}

TEST_F(RecognizerTest, OnlineEnginesAnswerWithConsent) {
  config.save({{"engine", "qwen"}, {"qwen_api_key", testing::QWEN_TEST_KEY}, {"online_consent", true}});
  auto r = make(FakeLocal::Mode::answers);
  auto result = r->recognize(image());
  // The saved engine is re-read on each call, so switching to official on the same Recognizer
  // applies at once.
  EXPECT_EQ(to_json(result).dump(), R"({"latex":"E=mc^2","engine":"qwen","note":""})");
  config.save({{"engine", "official"}});
  result = r->recognize(cv::Mat(100, 3200, CV_8UC1, cv::Scalar(255)));
  EXPECT_EQ(to_json(result).dump(), R"({"latex":"a^2+b^2","engine":"official","note":""})");
  {
    std::lock_guard lock(online.mutex);
    cv::Mat sent = photo::decode_image(online.official_upload);
    // The 3200x100 grey image is halved to 1600x50 and made 3-channel before upload.
    EXPECT_EQ(sent.size(), cv::Size(1600, 50));  // the upload image: colour, at most 1600 wide
    EXPECT_EQ(sent.channels(), 3);
    EXPECT_EQ(online.official_filename, "formula.png");
  }
  EXPECT_EQ(local->calls, 0);
  // recognize_image returns the pair of latex and engine name.
  EXPECT_EQ(r->recognize_image(image()), std::make_pair(std::string("a^2+b^2"), std::string("official")));
}

// Failed online engines: with a local engine the note says why; without one the caller gets the
// reworded or the online error.
struct FallbackRow {
  std::string engine;
  int cloud_status, official_status;
  bool official_unreachable;
  std::string note;                                   // with a local engine
  std::string code, message, hint_prefix;             // without one
};

// With a local engine, each failure is named in the note. Without one, cloud failures become a
// no_engine error naming the local problem, while official failures keep the service's code,
// message and hint. Only the start of each hint is compared.
TEST_F(RecognizerTest, FailedOnlineEnginesFallBackWithTheirReason) {
  const FallbackRow rows[] = {
      {"qwen", 401, 200, false, "云端识别失败（千问 API Key 无效或未授权），这次用的是本地引擎",
       "no_engine", "在线识别没成功，本地识别也用不了（本地识别模型没有装好）", "检查网络"},
      {"deepseek", 429, 200, false, "云端识别失败（DeepSeek额度用完或请求太频繁），这次用的是本地引擎",
       "no_engine", "在线识别没成功，本地识别也用不了（本地识别模型没有装好）", "检查网络"},
      {"deepseek", 500, 200, false, "云端识别失败（网络连接失败），这次用的是本地引擎",
       "no_engine", "在线识别没成功，本地识别也用不了（本地识别模型没有装好）", "检查网络"},
      {"official", 200, 502, false, "在线识别没成功（上游模型出错），这次用的是本地识别",
       "upstream_failed", "上游模型出错", "稍后再试"},
      {"official", 200, 200, true, "在线识别没成功（连不上在线识别服务器），这次用的是本地识别",
       "official_offline", "连不上在线识别服务器", "检查网络后再试"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.engine + " " + row.note);
    online.cloud_status = row.cloud_status;
    online.official_status = row.official_status;
    // The official base is reset for each row, so only the unreachable row points at a closed
    // port.
    env.set("MWK_OFFICIAL_BASE", row.official_unreachable
                                     ? "http://127.0.0.1:" + std::to_string(testing::closed_port())
                                     : online.http.base() + "/mathwick");
    config.save({{"engine", row.engine}, {"qwen_api_key", testing::QWEN_TEST_KEY},
                 {"deepseek_api_key", testing::DEEPSEEK_TEST_KEY}, {"online_consent", true}});
    auto r = make(FakeLocal::Mode::answers);
    auto result = r->recognize(image());
    EXPECT_EQ(result.engine, "local");
    EXPECT_EQ(result.note, row.note);

    auto without_local = make(FakeLocal::Mode::no_engine);
    try {
      without_local->recognize(image());
      ADD_FAILURE() << "no failure";
    } catch (const UserFacingError& e) {
      EXPECT_EQ(e.code(), row.code);
      EXPECT_EQ(e.message(), row.message);
      EXPECT_TRUE(e.hint().starts_with(row.hint_prefix)) << e.hint();
      // No test key may appear anywhere in the serialized friendly reply.
      for (const char* key : testing::TEST_KEYS) {
        EXPECT_EQ(friendly(e).reply().dump().find(key), std::string::npos);
      }
    }
  }
}

// When the chosen engine is local, its own NotReady text passes through. When Qwen has an empty
// key or the engine is unknown, the error is reworded to say no engine is set up, with a hint
// pointing to the official service or a DeepSeek key.
TEST_F(RecognizerTest, NoEngineAtAllIsReworded) {
  struct Row {
    json settings;
    std::string message, hint;
  };
  const Row rows[] = {
      {{{"engine", "qwen"}, {"qwen_api_key", ""}},
       "这台电脑还没有设置识别引擎",
       "本地识别模型没有装好。在电脑端「设置 → 识别方式」里选「在线识别（官方）」，或填上自己的 DeepSeek Key"},
      {{{"engine", "local"}}, "本地识别模型没有装好", "在电脑端「设置」里改用在线识别（DeepSeek 或千问）"},
      {{{"engine", "unlisted"}},
       "这台电脑还没有设置识别引擎",
       "本地识别模型没有装好。在电脑端「设置 → 识别方式」里选「在线识别（官方）」，或填上自己的 DeepSeek Key"},
  };
  for (const auto& row : rows) {
    config.save(row.settings);
    auto r = make(FakeLocal::Mode::no_engine);
    try {
      r->recognize(image());
      ADD_FAILURE() << row.settings.dump();
    } catch (const NotReady& e) {
      EXPECT_EQ(e.code(), "no_engine");
      EXPECT_EQ(e.message(), row.message);
      EXPECT_EQ(e.hint(), row.hint);
    }
  }
}

// The official service fails, and the local fallback then throws. The local HttpClientError
// reaches the caller rather than the online error, and the same happens when local is chosen
// directly.
TEST_F(RecognizerTest, OtherLocalFailuresPassThroughUnchanged) {
  config.save({{"engine", "official"}, {"online_consent", true}});
  online.official_status = 502;
  auto r = make(FakeLocal::Mode::broken);
  try {
    r->recognize(image());
    ADD_FAILURE() << "no failure";
  } catch (const HttpClientError& e) {
    EXPECT_EQ(e.kind(), HttpClientError::Kind::timeout);
  }
  config.save({{"engine", "local"}});
  EXPECT_THROW(r->recognize(image()), HttpClientError);
}

// Warm-up runs only when local is the engine.
TEST_F(RecognizerTest, WarmUpOnlyForTheLocalEngineAndNeverThrows) {
  config.save({{"engine", "official"}});
  auto r = make(FakeLocal::Mode::answers);
  r->warm_up();
  EXPECT_EQ(local->warms, 0);
  config.save({{"engine", "local"}});
  r->warm_up();
  EXPECT_EQ(local->warms, 1);
  auto broken = make(FakeLocal::Mode::no_engine);
  EXPECT_NO_THROW(broken->warm_up());
  // `local` is now the broken instance. Its warm was tried once and threw, yet warm_up let nothing
  // escape.
  EXPECT_EQ(local->warms, 1);
}

TEST_F(RecognizerTest, SamplesAreKeptWhenAsked) {
  // "1" turns sample saving on. The end of the test shows "true" leaves samples_dir empty.
  env.set("MWK_SAVE_SAMPLES", "1");
  config.save({{"engine", "local"}});
  auto r = make(FakeLocal::Mode::answers);
  ASSERT_EQ(r->samples_dir(), dir.path() / "data" / "mac_samples");
  r->recognize(image());
  std::vector<std::filesystem::path> pngs, jsons;
  for (const auto& e : std::filesystem::directory_iterator(r->samples_dir())) {
    (e.path().extension() == ".png" ? pngs : jsons).push_back(e.path());
  }
  ASSERT_EQ(pngs.size(), 1u);
  ASSERT_EQ(jsons.size(), 1u);
  EXPECT_EQ(pngs[0].stem(), jsons[0].stem());
  // The stem must have the same length as a 15-character date-time stamp.
  EXPECT_EQ(pngs[0].stem().string().size(), std::string("20261216-123456").size());
  std::string text = mwk::testing::read_file(jsons[0]);
  EXPECT_NE(text.find("本地"), std::string::npos);  // non-ASCII written as itself
  auto record = json::parse(text);
  EXPECT_EQ(record["engine"], "local");
  EXPECT_EQ(record["latex"], "y=\\text{本地}");
  EXPECT_TRUE(record["seconds"].is_number());

  // A failed recognition keeps its image but writes no result.
  std::filesystem::remove_all(r->samples_dir());
  std::filesystem::create_directories(r->samples_dir());
  auto broken = make(FakeLocal::Mode::broken);
  EXPECT_THROW(broken->recognize(image()), HttpClientError);
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(r->samples_dir())) {
    EXPECT_EQ(e.path().extension(), ".png");
    ++files;
  }
  EXPECT_EQ(files, 1);

  env.set("MWK_SAVE_SAMPLES", "true");
  EXPECT_TRUE(make(FakeLocal::Mode::answers)->samples_dir().empty());
}

}  // namespace
}  // namespace mwk::recognize

namespace mwk::recognize {
namespace {

// local_status only inspects files. With none present, it reports the model missing. Once both GLM
// files exist, it reports the model present and the runtime as the missing part. The download
// stays idle, and its total is checked against the sum of two fixed counts.
TEST_F(RecognizerTest, LocalStatusFollowsTheFilesWithoutStartingAnything) {
  auto r = std::make_unique<Recognizer>(config, folders, env.lookup());
  auto status = r->local_status();
  EXPECT_EQ(status.to_json().dump(),
            R"({"supported":true,"runtime":false,"model":false,"gpu":"","reason":"本地识别模型没有装好","running":false})");
  EXPECT_EQ(r->local_reason(), "本地识别模型没有装好");
  std::filesystem::create_directories(dir / "models/glm-ocr");
  std::ofstream(dir / "models/glm-ocr" / GLM_MODEL_FILE) << "x";
  std::ofstream(dir / "models/glm-ocr" / GLM_PROJECTOR_FILE) << "x";
  EXPECT_EQ(r->local_reason(), "本地识别程序没有装好");
  EXPECT_TRUE(r->local_status().model);
  EXPECT_EQ(r->model_download().state().state, "idle");
  EXPECT_EQ(r->model_download().state().total, 484403648 + 950433408);
}

}  // namespace
}  // namespace mwk::recognize
