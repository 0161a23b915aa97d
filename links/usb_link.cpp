#include "links/usb_link.h"

namespace mwk::links {

std::string usb_device_url() { return "http://127.0.0.1:" + std::to_string(USB_DEVICE_PORT); }

}  // namespace mwk::links
