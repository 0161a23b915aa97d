// libFuzzer target for the texts the phone sends with a photo: the action string, the box list
// and the recognised LaTeX judged as text. Each ends in a result or BadInput, never a crash, and
// what is accepted keeps its promises (crops inside 0..1, boxes ordered and at most 40).
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "foundation/errors.h"
#include "photo/formula_boxes.h"
#include "photo/photo_actions.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  using namespace mwk::photo;
  for (const std::string& action : {text, "ppt_picture?" + text}) {
    try {
      PhotoAction parsed = parse_action(action);
      if (parsed.params && parsed.params->crop) {
        const Crop& c = *parsed.params->crop;
        if (!(0 <= c.x0 && c.x0 < c.x1 && c.x1 <= 1 && 0 <= c.y0 && c.y0 < c.y1 && c.y1 <= 1)) __builtin_trap();
      }
      if (parsed.params && parsed.params->rot % 90 != 0) __builtin_trap();
    } catch (const mwk::BadInput&) {
    }
  }
  auto json = nlohmann::json::parse(text, nullptr, false);
  if (!json.is_discarded()) {
    auto boxes = valid_boxes(json);
    if (boxes.size() > MAX_BOXES) __builtin_trap();
    for (const Box& b : boxes) {
      if (!(0 <= b[0] && b[0] < b[2] && b[2] <= 1 && 0 <= b[1] && b[1] < b[3] && b[3] <= 1)) __builtin_trap();
    }
  }
  looks_like_text(text);
  return 0;
}
