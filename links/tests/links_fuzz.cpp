// libFuzzer target for what the links read from outside: relay addresses typed into the settings
// and the device list adb prints. Any text ends in a verdict, never a crash, and a valid relay
// address never hands its computer key on in its public form.
#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/errors.h"
#include "links/pairing.h"
#include "links/qr_png.h"
#include "links/relay_url.h"
#include "links/usb_link.h"

namespace {

bool has_pc_key_parameter(const std::string& url) {
  auto question = url.find('?');
  if (question == std::string::npos) return false;
  std::size_t start = question + 1;
  while (true) {
    auto end = url.find('&', start);
    auto pair = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (pair.substr(0, pair.find('=')) == "pc_key") return true;
    if (end == std::string::npos) return false;
    start = end + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto check = mwk::links::validate_relay_url(text);
  auto target = mwk::links::parse_relay_url(text);
  auto shown = mwk::links::public_relay_url(text);
  if (check.valid != check.reason.empty()) __builtin_trap();
  if (target) {
    if (!check.valid || target->pc_key.empty()) __builtin_trap();
    for (const auto& form : {shown, target->public_url, target->api_root}) {
      if (form.find('#') != std::string::npos || has_pc_key_parameter(form)) __builtin_trap();
    }
  }
  try {
    if (size < 512) mwk::links::qr_png(mwk::links::relay_pair_payload(text));
  } catch (const mwk::BadInput&) {
  }
  for (const auto& device : mwk::links::parse_devices(text)) {
    if (device.serial.empty() || device.state.empty()) __builtin_trap();
    mwk::links::state_hint(device);
    if (mwk::links::mask_serial(device.serial).size() > 8) __builtin_trap();
  }
  return 0;
}
