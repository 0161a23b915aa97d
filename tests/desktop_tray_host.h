// A stand-in for the desktop's tray (a StatusNotifier watcher and host on a session bus): it
// records the icon the program announces and clicks its menu items as a panel would.
#pragma once

#include <chrono>
#include <memory>
#include <string>

namespace mwk::testing {

class FakeTrayHost {
 public:
  explicit FakeTrayHost(const std::string& bus_address);
  ~FakeTrayHost();

  // True once an icon registered, within the limit.
  bool wait_for_item(std::chrono::milliseconds limit);
  // The icon's menu labels, "|"-separated, in order.
  std::string menu_labels();
  // Clicks the menu item with this label; "" on success, else what went wrong.
  std::string click(const std::string& label);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace mwk::testing
