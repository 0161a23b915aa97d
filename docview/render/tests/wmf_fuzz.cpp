// libFuzzer target: any bytes given to the WMF renderer end in a picture or nothing, never a
// crash, a hang or a sanitizer report. The input is read either as a whole metafile or as records
// behind a valid placeable and metafile header, so that mutations reach the record handlers
// without first having to rebuild a header.
#include <cstddef>
#include <cstdint>
#include <string>

#include <opencv2/core.hpp>

#include "docview/render/metafile.h"
#include "docview/render/tests/wmf_writer.h"
#include "docview/render/wmf_render.h"

namespace {

// Small limits keep each run fast; the canvas limits themselves are covered by the unit tests.
constexpr double SCALE = 1.0;
constexpr int MAX_PX = 300;

void render(const std::string& bytes) {
  auto image = mwk::docview::wmf_render::render(bytes, SCALE, MAX_PX);
  if (!image) return;
  if (image->empty() || image->type() != CV_8UC3 || image->cols > MAX_PX || image->rows > MAX_PX) __builtin_trap();
  auto cropped = mwk::docview::metafile::autocrop(*image);
  if (!cropped) __builtin_trap();  // render only returns pictures with ink
}

}  // namespace

// Fontconfig keeps the patterns of every font it has matched in caches that it never frees; each
// new font size or style looks like a leak to the sanitizer. Our own allocations stay checked.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string header = [] {
    mwk::docview::testing::WmfWriter wmf;
    wmf.placeable(0, 0, 1440, 720, 1440).object_count(8);
    return wmf.bytes(false);
  }();
  // The first byte chooses: odd puts the rest behind the header, even renders the rest as it is.
  if (size == 0) return 0;
  std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  render(data[0] & 1 ? header + rest : rest);
  return 0;
}
