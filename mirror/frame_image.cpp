#include "mirror/frame_image.h"

#include <openssl/evp.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

namespace mwk::mirror {
namespace {

cv::Mat grey_of(const cv::Mat& frame) {
  cv::Mat grey;
  switch (frame.channels()) {
    case 4: cv::cvtColor(frame, grey, cv::COLOR_BGRA2GRAY); break;
    case 3: cv::cvtColor(frame, grey, cv::COLOR_BGR2GRAY); break;
    default: grey = frame;
  }
  return grey;
}

cv::Mat reduced_grey(const cv::Mat& frame, int side) {
  cv::Mat small;
  cv::resize(grey_of(frame), small, cv::Size(side, side), 0, 0, cv::INTER_AREA);
  return small;
}

}  // namespace

std::string frame_hash(const cv::Mat& frame) {
  cv::Mat small = reduced_grey(frame, HASH_SIDE);
  if (!small.isContinuous()) small = small.clone();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(small.data, small.total(), digest, &size, EVP_md5(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < size; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

bool looks_black(const cv::Mat& frame) {
  if (frame.empty()) return true;
  double peak = 0;
  cv::minMaxLoc(reduced_grey(frame, BLACK_PROBE_SIDE), nullptr, &peak);
  return peak < BLACK_LEVEL;
}

cv::Mat fit_width(const cv::Mat& frame, int max_width) {
  if (max_width <= 0 || frame.cols <= max_width) return frame;
  int height = std::max(1, static_cast<int>(std::lround(static_cast<double>(frame.rows) * max_width / frame.cols)));
  cv::Mat out;
  cv::resize(frame, out, cv::Size(max_width, height), 0, 0, cv::INTER_AREA);
  return out;
}

std::string encode_jpeg(const cv::Mat& frame, int quality) {
  if (frame.empty() || frame.depth() != CV_8U) throw std::invalid_argument("encode_jpeg: 8-bit frame expected");
  int format = frame.channels() == 4 ? TJPF_BGRX : frame.channels() == 3 ? TJPF_BGR : TJPF_GRAY;
  std::unique_ptr<void, int (*)(tjhandle)> tj(tjInitCompress(), tjDestroy);
  if (!tj) throw std::runtime_error("JPEG encoder could not start");
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  int rc = tjCompress2(tj.get(), frame.data, frame.cols, static_cast<int>(frame.step[0]), frame.rows, format, &buffer,
                       &size, format == TJPF_GRAY ? TJSAMP_GRAY : TJSAMP_420, std::clamp(quality, 1, 100), 0);
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> owned(buffer, [](unsigned char* p) { tjFree(p); });
  if (rc != 0) throw std::runtime_error(std::string("JPEG encode: ") + tjGetErrorStr2(tj.get()));
  return std::string(reinterpret_cast<char*>(buffer), size);
}

}  // namespace mwk::mirror
