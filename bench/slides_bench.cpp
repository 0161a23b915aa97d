// Slide routes bench: the built service with the real add-in in Node driving the simulated
// presentation (the slide tests' lesson), over the WebSocket and over HTTP long-poll, in one run.
// Prints beside the targets: the state poll of an unchanged slide (answered 304) p50 and p99,
// back to back (polls within 0.1 s share one check) and spaced so that each checks afresh,
// locate p50, insertion of typed LaTeX at a tapped point p50, that insertion again while 50
// tablets hold long polls open, eight formulas from a photo inserted and placed in one batch
// against eight single insertions, and the whole photo path for a 12-megapixel phone photo of a
// worksheet: detection, recognition of its eight boxes by an online stand-in (four at a time) and
// the batch placed as on the photo.
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "photo/tests/synthetic_page.h"
#include "bench/timing.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace {

using json = nlohmann::json;
using mwk::bench::Clock;
using mwk::bench::ms_since;
using mwk::bench::Spread;
using mwk::bench::spread;
using mwk::bench::timed;

constexpr int POLLS = 1000;
constexpr int FRESH_POLLS = 60;
constexpr int LOCATES = 100;
constexpr int INSERTS = 40;
constexpr int TABLETS = 50;
constexpr int BATCHES = 10;

// Unwinds to main, so that the service and the add-in started here are stopped on the way.
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

json post(httplib::Client& client, const std::string& path, const json& body) {
  auto reply = client.Post(path, body.dump(), "application/json");
  if (!reply || reply->status != 200) fail(path + " failed: " + (reply ? reply->body : "no reply"));
  return json::parse(reply->body);
}

// A stand-in for the Qwen cloud API (OpenAI-compatible), answering each crop after
// `delay_ms` with one of the worksheet's formulas.
class CloudStandIn {
 public:
  explicit CloudStandIn(int delay_ms) {
    server_.Post("/compatible-mode/v1/chat/completions", [this, delay_ms](const httplib::Request&, httplib::Response& response) {
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
      static const char* answers[] = {"E_k=\\frac{1}{2}mv^2", "p=mv", "x^2+2x+1=0", "F=ma"};
      json reply = {{"choices", {{{"message", {{"role", "assistant"}, {"content", answers[requests_++ % 4]}}}}}}};
      response.set_content(reply.dump(), "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~CloudStandIn() {
    server_.stop();
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server server_;
  std::atomic<int> requests_{0};
  int port_ = 0;
  std::thread thread_;
};

json post_photo(httplib::Client& client, const std::string& path, const std::string& jpeg, const std::string& boxes = "") {
  httplib::MultipartFormDataItems form = {{"image", jpeg, "photo.jpg", "image/jpeg"}};
  if (!boxes.empty()) form.push_back({"boxes", boxes, "", ""});
  auto reply = client.Post(path, form);
  if (!reply || reply->status != 200) fail(path + " failed: " + (reply ? reply->body : "no reply"));
  return json::parse(reply->body);
}

}  // namespace

int run() {
  mwk::testing::TempDir data;
  mwk::testing::TempDir home;
  const int ONLINE_MS = 200;
  CloudStandIn cloud(ONLINE_MS);
  const std::string photo = mwk::photo::testing::bench_worksheet().photo.jpeg;
  mwk::testing::write_file(data / "Mathwick/config.json",
                           R"({"engine": "qwen", "qwen_api_key": "sk-bench-0000", "online_consent": true})");
  std::string program = std::string(MWK_BINARY_DIR) + "/mathwick";
  mwk::testing::ChildProcess service({program, "--headless"},
                                     {{"XDG_DATA_HOME", data.path().string()},
                                      {"HOME", home.path().string()},
                                      {"MWK_CLOUD_BASE", cloud.base()},
                                      {"no_proxy", "*"}});
  auto ready = service.wait_for_line("已就绪", std::chrono::seconds(15));
  auto at = ready.find("127.0.0.1:");
  if (at == std::string::npos) fail("the service did not start");
  int port = std::atoi(ready.c_str() + at + 10);
  std::string base = "http://127.0.0.1:" + std::to_string(port);

  double load[1] = {0};
  getloadavg(load, 1);
  std::printf("Slide routes bench: built service, real add-in in Node, simulated presentation (load average %.1f on %u cores)\n",
              load[0], std::thread::hardware_concurrency());
  std::printf("%-10s %-44s %9s %9s   %s\n", "path", "measure", "p50 ms", "p99 ms", "target");

  for (const char* mode : {"ws", "poll"}) {
    mwk::testing::ChildProcess addin(
        {"/usr/bin/env", "node", std::string(MWK_SOURCE_ROOT) + "/tests/js/bench_addin.js", base, mode, "lesson"}, {});
    if (addin.wait_for_line("add-in loaded", std::chrono::seconds(20)).empty()) fail("the add-in did not load");
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(30, 0);
    // Work queued when the add-in attached (closing packages of earlier runs) ends before this
    // call does; then a fresh (not cached) state gives the revision the polls hold.
    bool attached = false;
    for (int i = 0; i < 500 && !attached; ++i) {
      auto reply = client.Post("/api/ppt/locate", R"({"x":0.5,"y":0.5})", "application/json");
      attached = reply && reply->status == 200;
      if (!attached) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!attached) fail(std::string("the add-in did not attach over ") + mode);
    std::string revision;
    for (int i = 0; i < 500 && revision.empty(); ++i) {
      auto reply = client.Get("/api/ppt/state");
      if (reply && reply->status == 200 && !json::parse(reply->body).value("stale", false)) {
        revision = json::parse(reply->body)["revision"].get<std::string>();
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    if (revision.empty()) fail(std::string("no slide state over ") + mode);
    const char* label = std::string(mode) == "ws" ? "WebSocket" : "long-poll";
    auto row = [&](const char* what, Spread s, bool p99, double target) {
      bool met = s.p50 < target;
      std::printf("%-10s %-44s %9.3f %9s   p50 < %g ms: %s\n", label, what, s.p50,
                  p99 ? std::to_string(s.p99).substr(0, 6).c_str() : "", target, met ? "met" : "NOT met");
      std::fflush(stdout);
    };

    // Within the export interval the answer comes from the gate; afterwards it re-exports the
    // unchanged slide, finds the same revision and still answers 304.
    std::string poll = "/api/ppt/state?revision=" + revision;
    auto polls = timed(POLLS, [&] {
      auto reply = client.Get(poll);
      if (!reply || reply->status != 304) fail("an unchanged slide did not answer 304");
    });
    row("state poll, unchanged slide (304)", spread(polls), true, 1.0);
    // Polls further apart than the window in which polls share one check: each asks the add-in.
    std::vector<double> fresh;
    for (int i = 0; i < FRESH_POLLS; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(120));
      auto t0 = Clock::now();
      auto reply = client.Get(poll);
      fresh.push_back(ms_since(t0));
      if (!reply || reply->status != 304) fail("an unchanged slide did not answer 304");
    }
    row("state poll, unchanged, each checked afresh", spread(fresh), true, 1.0);

    json tap = {{"x", 150.0 / 960}, {"y", 155.0 / 540}};
    auto locates = timed(LOCATES, [&] { post(client, "/api/ppt/locate", tap); });
    row("locate, second line of a text box", spread(locates), false, 10.0);

    auto insert_once = [&] {
      json target = post(client, "/api/ppt/locate", {{"x", 700.0 / 960}, {"y", 120.0 / 540}});
      auto t0 = Clock::now();
      post(client, "/api/ppt/insert", {{"latex", "\\frac{a}{b}"}, {"target", target}});
      return ms_since(t0);
    };
    std::vector<double> inserts;
    for (int i = 0; i < INSERTS; ++i) inserts.push_back(insert_once());
    row("insert typed LaTeX at a blank spot", spread(inserts), false, 50.0);

    // 50 tablets long-polling at once.
    std::atomic<bool> polling{true};
    std::vector<std::thread> tablets;
    for (int i = 0; i < TABLETS; ++i) {
      tablets.emplace_back([&] {
        httplib::Client tablet("127.0.0.1", port);
        tablet.set_read_timeout(10, 0);
        std::string held = revision;
        while (polling) {
          auto reply = tablet.Get("/api/ppt/state?wait=2000&revision=" + held);
          if (reply && reply->status == 200) held = json::parse(reply->body).value("revision", held);
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::vector<double> crowded;
    for (int i = 0; i < INSERTS / 2; ++i) crowded.push_back(insert_once());
    polling = false;
    for (auto& t : tablets) t.join();
    row("insert while 50 tablets long-poll", spread(crowded), false, 50.0);

    // Eight formulas from a photo in one batch, against eight single insertions of the same
    // formulas measured just before; each batch is deleted again so every run finds the lesson.
    const std::vector<std::string> eight = {"x", "a^{2}+b^{2}=c^{2}", "\\frac{1}{2}mv^{2}", "E=mc^{2}",
                                            "\\sqrt{x^{2}+y^{2}}", "F=ma", "v=\\frac{s}{t}", "\\int_{0}^{1} x\\,dx"};
    json items = json::array();
    for (const auto& latex : eight) items.push_back({{"latex", latex}});
    std::vector<double> singles;
    for (int i = 0; i < BATCHES; ++i) {
      json target = post(client, "/api/ppt/locate", {{"x", 700.0 / 960}, {"y", 120.0 / 540}});
      json ids = json::array();
      auto t0 = Clock::now();
      for (const auto& latex : eight) ids.push_back(post(client, "/api/ppt/insert", {{"latex", latex}, {"target", target}})["shape"]);
      singles.push_back(ms_since(t0));
      post(client, "/api/ppt/delete", {{"ids", ids}});
    }
    auto batch_row = [&](const char* what, const json& body) {
      std::vector<double> runs;
      for (int i = 0; i < BATCHES; ++i) {
        auto t0 = Clock::now();
        json placed = post(client, "/api/photo/insert", body);
        runs.push_back(ms_since(t0));
        json ids = json::array();
        for (const auto& shape : placed["shapes"]) ids.push_back(shape["id"]);
        post(client, "/api/ppt/delete", {{"ids", ids}});
      }
      Spread s = spread(runs);
      std::printf("%-10s %-44s %9.3f %9s   vs %.1f ms for 8 single insertions (%.1fx)\n", label, what, s.p50, "",
                  spread(singles).p50, spread(singles).p50 / s.p50);
      std::fflush(stdout);
    };
    batch_row("photo batch: 8 formulas placed clear", {{"items", items}});
    json boxed = items;
    for (std::size_t i = 0; i < boxed.size(); ++i) {
      double x = 0.05 + 0.5 * static_cast<double>(i % 2), y = 0.05 + 0.12 * static_cast<double>(i / 2);
      boxed[i]["box"] = {x, y, x + 0.3, y + 0.08};
    }
    batch_row("photo batch: 8 formulas as on the photo", {{"items", boxed}, {"layout", "photo"}, {"photo_aspect", 4.0 / 3}});

    // The whole photo path as the phone drives it.
    std::vector<double> detect_runs, recognise_runs, insert_runs, whole_runs;
    std::size_t boxes_found = 0;
    for (int i = 0; i < BATCHES / 2; ++i) {
      auto t0 = Clock::now();
      json detected = post_photo(client, "/api/photo/detect", photo);
      detect_runs.push_back(ms_since(t0));
      boxes_found = detected["boxes"].size();
      auto t1 = Clock::now();
      json recognised = post_photo(client, "/api/photo/recognize", photo, detected["boxes"].dump());
      recognise_runs.push_back(ms_since(t1));
      json chosen = json::array();
      for (std::size_t b = 0; b < recognised["items"].size(); ++b) {
        const json& item = recognised["items"][b];
        if (item.value("ok", false) && !item.value("text_like", false)) {
          chosen.push_back({{"latex", item["latex"]}, {"box", detected["boxes"][b]}});
        }
      }
      if (chosen.empty()) fail("nothing recognised on the photo: " + recognised.dump());
      auto t2 = Clock::now();
      json placed = post(client, "/api/photo/insert",
                         {{"items", chosen},
                          {"layout", "photo"},
                          {"photo_aspect", detected["w"].get<double>() / detected["h"].get<double>()}});
      insert_runs.push_back(ms_since(t2));
      whole_runs.push_back(ms_since(t0));
      json ids = json::array();
      for (const auto& shape : placed["shapes"]) ids.push_back(shape["id"]);
      post(client, "/api/ppt/delete", {{"ids", ids}});
    }
    std::printf("%-10s %-44s %9.3f %9s   detect %.0f + recognise %.0f (%zu boxes, %d ms each online, 4 at a time) + insert %.0f\n",
                label, "photo path: 12 MP photo to placed formulas", spread(whole_runs).p50, "", spread(detect_runs).p50,
                spread(recognise_runs).p50, boxes_found, ONLINE_MS, spread(insert_runs).p50);
    std::fflush(stdout);
    addin.stop_with(SIGTERM, std::chrono::seconds(5));
  }
  service.stop_with(SIGTERM, std::chrono::seconds(10));
  return 0;
}

int main() {
  try {
    return run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
