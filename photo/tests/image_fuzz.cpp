// libFuzzer target: any bytes given to the decoder end in a picture or BadImage, never a crash.
// Besides the raw input, the input is also laid over a valid PNG and JPEG so that the fuzzer
// reaches the decoders' inner paths without a seed corpus.
#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/errors.h"
#include "photo/image.h"

namespace {

void decode(const std::string& bytes) {
  try {
    cv::Mat m = mwk::photo::decode_image(bytes);
    if (m.empty()) __builtin_trap();
  } catch (const mwk::BadImage&) {
  }
  try {
    cv::Mat m = mwk::photo::decode_image_grey(bytes);
    if (m.empty() || m.channels() != 1) __builtin_trap();
  } catch (const mwk::BadImage&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string png = [] {
    cv::Mat m(9, 7, CV_8UC4, cv::Scalar(10, 200, 30, 128));
    return mwk::photo::encode_png(m);
  }();
  static const std::string jpeg = mwk::photo::encode_jpeg(cv::Mat(9, 7, CV_8UC3, cv::Scalar(40, 90, 250)));
  std::string raw(reinterpret_cast<const char*>(data), size);
  decode(raw);
  if (size == 0) return 0;
  std::string seeded = (data[0] & 1) ? png : jpeg;
  for (std::size_t i = 1; i < size; ++i) seeded[(i * 7919) % seeded.size()] ^= static_cast<char>(data[i]);
  if (data[0] & 2) seeded.resize(seeded.size() * (data[0] >> 2) / 64);
  decode(seeded);
  return 0;
}
