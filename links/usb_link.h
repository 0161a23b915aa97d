// The USB link: an Android tablet on a cable reaches the service at http://127.0.0.1:52700 on
// itself, which `adb reverse` forwards to the service's port on this computer.
#pragma once

#include <string>

namespace mwk::links {

inline constexpr int USB_DEVICE_PORT = 52700;

// What the pages show of the link; never a device serial.
struct UsbStatus {
  bool connected = false;
  std::string model;
  std::string hint;  // what the teacher can do; empty when all is well
};

// The service's address as a tablet on the cable sees it.
std::string usb_device_url();

}  // namespace mwk::links
