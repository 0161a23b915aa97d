#include "recognize/model_download.h"

#include <gtest/gtest.h>

#include <fstream>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "recognize/tests/stand_in.h"
#include "tests/support/temp_dir.h"

namespace mwk::recognize {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string pattern(size_t size, int seed) {
  std::string s(size, '\0');
  std::uint32_t x = 2463534242u + static_cast<std::uint32_t>(seed);
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

// A download mirror on 127.0.0.1 that can drop connections, corrupt files, refuse ranges or
// answer with an error status.
struct Mirror {
  testing::StandIn http;
  std::map<std::string, std::string> files;
  std::mutex mutex;
  std::vector<std::string> ranges;  // Range header of every request ("" when none)
  int status = 200;
  size_t drop_after = 0;  // close each reply after this many bytes (0: never)
  bool corrupt = false;
  bool ignore_range = false;
  std::chrono::milliseconds slow{0};  // pause between 16 KiB pieces
  std::atomic<bool> stall{false};      // say nothing after the first piece until released
  std::atomic<bool> stalling{false};

  explicit Mirror(std::map<std::string, std::string> content) : files(std::move(content)) {
    http.server().Get(R"(.*/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex);
      ranges.push_back(req.get_header_value("Range"));
      if (status != 200) {
        res.status = status;
        res.set_content("no", "text/plain");
        return;
      }
      auto it = files.find(req.matches[1]);
      if (it == files.end()) {
        res.status = 404;
        return;
      }
      std::string body = it->second;
      if (corrupt) body[body.size() / 2] ^= 0x5A;
      size_t from = 0;
      std::string range = req.get_header_value("Range");
      if (!range.empty() && !ignore_range) {
        from = std::stoull(range.substr(6));
        res.status = 206;
        res.set_header("Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(body.size() - 1) +
                                            "/" + std::to_string(body.size()));
      } else {
        res.status = 200;
      }
      auto data = std::make_shared<std::string>(body.substr(from));
      size_t limit = drop_after ? std::min(drop_after, data->size()) : data->size();
      auto pause = slow;
      auto* stall_flag = &stall;
      auto* stalling_flag = &stalling;
      // Declares the whole remainder but may stop early: the client sees a cut connection.
      res.set_chunked_content_provider("application/octet-stream",
                                       [data, limit, pause, stall_flag, stalling_flag, sent = size_t{0}](size_t, httplib::DataSink& sink) mutable {
                                         if (sent > 0 && stall_flag->load()) {
                                           *stalling_flag = true;
                                           while (stall_flag->load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
                                           *stalling_flag = false;
                                         }
                                         if (sent >= limit) {
                                           if (limit < data->size()) return false;  // drop the connection
                                           sink.done();
                                           return true;
                                         }
                                         size_t n = std::min<size_t>(16384, limit - sent);
                                         if (pause.count()) std::this_thread::sleep_for(pause);
                                         sink.write(data->data() + sent, n);
                                         sent += n;
                                         return true;
                                       });
    });
    http.start();
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return ranges;
  }
};

struct ModelDownloadTest : ::testing::Test {
  mwk::testing::TempDir dir;
  std::string small = pattern(300000, 1), large = pattern(200000, 2);
  std::vector<ModelFile> files;
  std::unique_ptr<Mirror> a, b, c;

  ModelDownloadTest() {
    std::map<std::string, std::string> content = {{"one.gguf", small}, {"two.gguf", large}};
    a = std::make_unique<Mirror>(content);
    b = std::make_unique<Mirror>(content);
    c = std::make_unique<Mirror>(content);
    fs::create_directories(dir / "data");
    std::ofstream(dir / "data/one.ref", std::ios::binary) << small;
    std::ofstream(dir / "data/two.ref", std::ios::binary) << large;
    files = {{"one.gguf", static_cast<std::int64_t>(small.size()), file_sha256(dir / "data/one.ref")},
             {"two.gguf", static_cast<std::int64_t>(large.size()), file_sha256(dir / "data/two.ref")}};
  }

  std::unique_ptr<ModelDownload> make() {
    std::vector<DownloadSource> sources = {
        {"魔搭 ModelScope", a->http.base(), "/models/ggml-org/GLM-OCR-GGUF/resolve/master/{name}"},
        {"HF 镜像", b->http.base(), "/ggml-org/GLM-OCR-GGUF/resolve/main/{name}"},
        {"Hugging Face", c->http.base(), "/ggml-org/GLM-OCR-GGUF/resolve/main/{name}"},
    };
    auto d = std::make_unique<ModelDownload>(dir / "models", files, sources);
    d->timeouts.connect = 2s;
    d->timeouts.read = 2s;
    return d;
  }

  fs::path target() { return dir / "models"; }
  std::string read(const std::string& name) { return mwk::testing::read_file(target() / name); }
  bool exists(const std::string& name) { return fs::exists(target() / name); }
};

TEST_F(ModelDownloadTest, InterruptedTwiceAndResumedOnOtherMirrorsYieldsTheRightFiles) {
  a->drop_after = 100000;
  b->drop_after = 100000;
  auto d = make();
  d->start();
  d->wait();
  auto s = d->state();
  EXPECT_EQ(s.state, "done") << s.error;
  EXPECT_EQ(s.done, s.total);
  EXPECT_EQ(s.total, 500000);
  EXPECT_EQ(read("one.gguf"), small);
  EXPECT_EQ(read("two.gguf"), large);
  EXPECT_FALSE(exists("one.gguf.part"));
  EXPECT_FALSE(exists("two.gguf.part"));
  // one.gguf: cut at 100000 on the first mirror, resumed and cut again on the second, finished on
  // the third. two.gguf: cut on the first, finished on the second.
  EXPECT_EQ(a->seen(), (std::vector<std::string>{"", ""}));
  EXPECT_EQ(b->seen(), (std::vector<std::string>{"bytes=100000-", "bytes=100000-"}));
  EXPECT_EQ(c->seen(), (std::vector<std::string>{"bytes=200000-"}));
  EXPECT_EQ(s.source, "HF 镜像");
}

TEST_F(ModelDownloadTest, PresentFilesAreNotFetchedAgain) {
  fs::create_directories(target());
  std::ofstream(target() / "one.gguf", std::ios::binary) << small;
  std::ofstream(target() / "two.gguf", std::ios::binary) << large;
  auto d = make();
  d->start();
  d->wait();
  EXPECT_EQ(d->state().state, "done");
  EXPECT_EQ(d->state().done, d->state().total);
  EXPECT_TRUE(a->seen().empty());
}

TEST_F(ModelDownloadTest, ACorruptFileIsRefusedAndFetchedFromTheNextMirror) {
  a->corrupt = true;
  auto d = make();
  d->start();
  d->wait();
  EXPECT_EQ(d->state().state, "done") << d->state().error;
  EXPECT_EQ(read("one.gguf"), small);
  EXPECT_EQ(read("two.gguf"), large);
  // The corrupt copy was deleted, so the next mirror started from the beginning.
  EXPECT_EQ(b->seen(), (std::vector<std::string>{"", ""}));
}

TEST_F(ModelDownloadTest, CorruptEverywhereEndsInErrorWithoutAFileThatLooksDone) {
  a->corrupt = b->corrupt = c->corrupt = true;
  auto d = make();
  d->start();
  d->wait();
  auto s = d->state();
  EXPECT_EQ(s.state, "error");
  EXPECT_EQ(s.error,
            "几个下载源都没下成功。魔搭 ModelScope：文件校验没通过（下到的内容不对）；"
            "HF 镜像：文件校验没通过（下到的内容不对）；Hugging Face：文件校验没通过（下到的内容不对）");
  EXPECT_FALSE(exists("one.gguf"));
  EXPECT_FALSE(exists("one.gguf.part"));
  EXPECT_FALSE(exists("two.gguf"));
}

TEST_F(ModelDownloadTest, ErrorStatusesAreListedPerSource) {
  a->status = 404;
  b->status = 503;
  c->status = 403;
  auto d = make();
  d->start();
  d->wait();
  EXPECT_EQ(d->state().state, "error");
  EXPECT_EQ(d->state().error, "几个下载源都没下成功。魔搭 ModelScope：HTTP 404；HF 镜像：HTTP 503；Hugging Face：HTTP 403");
}

TEST_F(ModelDownloadTest, PartialFilesResumeOrRestartAsTheSourceAllows) {
  struct Row {
    std::string part;       // what lies in one.gguf.part before the start
    bool ignore_range;
    std::string first_range;  // Range of the first request
  };
  const Row rows[] = {
      {small.substr(0, 120000), false, "bytes=120000-"},
      {small.substr(0, 120000), true, "bytes=120000-"},            // answered 200: rewritten from 0
      {std::string(120000, 'x'), true, "bytes=120000-"},           // garbage prefix is replaced too
      {small + "extra", false, ""},                                // longer than the file: deleted
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.first_range + (row.ignore_range ? " ignored" : ""));
    fs::remove_all(target());
    fs::create_directories(target());
    std::ofstream(target() / "one.gguf.part", std::ios::binary) << row.part;
    a = std::make_unique<Mirror>(std::map<std::string, std::string>{{"one.gguf", small}, {"two.gguf", large}});
    a->ignore_range = row.ignore_range;
    auto d = make();
    d->start();
    d->wait();
    EXPECT_EQ(d->state().state, "done") << d->state().error;
    EXPECT_EQ(read("one.gguf"), small);
    ASSERT_FALSE(a->seen().empty());
    EXPECT_EQ(a->seen()[0], row.first_range);
  }
}

TEST_F(ModelDownloadTest, CancelKeepsThePartAndALaterStartResumesIt) {
  a->slow = 50ms;
  auto d = make();
  d->start();
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (d->state().done < 50000 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  auto running = d->state();
  EXPECT_EQ(d->start().state, "downloading");  // a second start while running changes nothing
  d->cancel();
  d->wait();
  auto s = d->state();
  EXPECT_EQ(s.state, "cancelled");
  EXPECT_EQ(s.error, "");
  EXPECT_FALSE(exists("one.gguf"));
  ASSERT_TRUE(exists("one.gguf.part"));
  auto kept = fs::file_size(target() / "one.gguf.part");
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, small.size());
  EXPECT_EQ(a->seen().size(), 1u);

  a->slow = 0ms;
  d->start();
  d->wait();
  EXPECT_EQ(d->state().state, "done") << d->state().error;
  EXPECT_EQ(read("one.gguf"), small);
  ASSERT_GE(a->seen().size(), 2u);
  EXPECT_EQ(a->seen()[1], "bytes=" + std::to_string(kept) + "-");
}

TEST_F(ModelDownloadTest, CancelEndsAStalledTransferWithoutWaitingForTheSource) {
  a->stall = true;
  auto d = make();
  d->timeouts.read = 60s;  // the silence alone would not end it
  d->start();
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!a->stalling && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(a->stalling);
  d->cancel();
  d->wait();
  EXPECT_EQ(d->state().state, "cancelled");
  EXPECT_TRUE(a->stalling) << "the download only ended because the source spoke again";
  EXPECT_TRUE(exists("one.gguf.part"));
  EXPECT_FALSE(exists("one.gguf"));
  a->stall = false;
}

TEST_F(ModelDownloadTest, NotEnoughDiskSpaceDownloadsNothing) {
  auto d = make();
  d->free_space = [](const fs::path&) -> std::int64_t { return 1073741824 / 10; };  // 0.1 GB
  d->start();
  d->wait();
  EXPECT_EQ(d->state().state, "error");
  EXPECT_EQ(d->state().error, "磁盘空间不够：还要 0.3 GB，" + target().string() + " 盘只剩 0.1 GB");
  EXPECT_TRUE(a->seen().empty());
}

TEST(DiskSpaceText, UsesTheDriveLetterWhereThereIsOne) {
  EXPECT_EQ(disk_space_problem(100, 50, 1000, "C:\\Users\\t\\models"), "");
  EXPECT_EQ(disk_space_problem(1073741824, 314572800, 536870912, "D:\\Mathwick\\models"),
            "磁盘空间不够：还要 1.3 GB，D: 盘只剩 0.5 GB");
}

TEST(PublishedModelFiles, SizesAndOrderMatchTheRelease) {
  const auto& files = glm_ocr_files();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].name, "mmproj-GLM-OCR-Q8_0.gguf");
  EXPECT_EQ(files[0].size, 484403648);
  EXPECT_EQ(files[1].name, "GLM-OCR-Q8_0.gguf");
  EXPECT_EQ(files[1].size, 950433408);
  for (const auto& f : files) {
    EXPECT_EQ(f.sha256.size(), 64u);
    EXPECT_EQ(f.sha256.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  const auto& sources = glm_ocr_sources();
  ASSERT_EQ(sources.size(), 3u);
  EXPECT_EQ(sources[0].url_for("x.gguf"), "https://modelscope.cn/models/ggml-org/GLM-OCR-GGUF/resolve/master/x.gguf");
  EXPECT_EQ(sources[1].label, "HF 镜像");
  EXPECT_EQ(sources[2].url_for("x.gguf"), "https://huggingface.co/ggml-org/GLM-OCR-GGUF/resolve/main/x.gguf");
}

}  // namespace
}  // namespace mwk::recognize
