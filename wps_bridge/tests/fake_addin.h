// A scripted stand-in for the WPS add-in on the service side of the channel: it attaches as an
// instance, takes batches like a connection would, records them and answers each operation with
// the given function.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "wps_bridge/bridge_channel.h"

namespace mwk::wps_bridge::testing {

class FakeAddin {
 public:
  using Answer = std::function<nlohmann::json(const nlohmann::json& op)>;

  FakeAddin(Bridge& bridge, std::string app, std::string inst, Answer answer)
      : bridge_(bridge), app_(std::move(app)), inst_(std::move(inst)), answer_(std::move(answer)) {
    record_ = bridge_.attach(app_, inst_);
    ++record_->waiting;
    loop_ = std::thread([this] {
      while (!stop_.load()) {
        auto batch = bridge_.take_batch(*record_, inst_, 0.02);
        if (!batch) continue;
        {
          std::lock_guard lock(mutex_);
          batches_.push_back(*batch);
        }
        auto results = nlohmann::json::array();
        for (const auto& op : (*batch)["ops"]) results.push_back(answer_(op));
        bridge_.deliver({{"id", (*batch)["id"]}, {"inst", inst_}, {"results", results}});
      }
    });
  }
  ~FakeAddin() {
    stop_ = true;
    loop_.join();
    --record_->waiting;
  }

  std::vector<nlohmann::json> batches() {
    std::lock_guard lock(mutex_);
    return batches_;
  }
  std::vector<nlohmann::json> ops() {
    std::vector<nlohmann::json> all;
    for (const auto& batch : batches()) {
      for (const auto& op : batch["ops"]) all.push_back(op);
    }
    return all;
  }

  static nlohmann::json ok(nlohmann::json value) { return {{"ok", true}, {"v", std::move(value)}}; }

 private:
  Bridge& bridge_;
  std::string app_, inst_;
  Answer answer_;
  std::shared_ptr<Bridge::Instance> record_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<nlohmann::json> batches_;
  std::thread loop_;
};

}  // namespace mwk::wps_bridge::testing
