// The relay client's state as the pages show it. The client publishes here; request threads read
// copies. A state change moves `since`; a new detail alone does not.
#pragma once

#include <mutex>
#include <string>

namespace mwk::links {

struct RelayStatus {
  std::string state = "off";  // "off", "connecting", "online", "error"
  std::string detail = "未配置中继地址";
  std::string room_masked;
  double since = 0;  // wall-clock seconds of the last state change
};

class RelayStatusBoard {
 public:
  RelayStatusBoard();

  RelayStatus snapshot() const;
  void publish(const std::string& state, const std::string& detail, const std::string& room_masked);

 private:
  mutable std::mutex lock_;
  RelayStatus status_;
};

}  // namespace mwk::links
