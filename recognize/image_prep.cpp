#include "recognize/image_prep.h"

#include <algorithm>

#include <opencv2/imgproc.hpp>

#include "photo/image.h"
#include "recognize/base64.h"

namespace mwk::recognize {

cv::Mat limit_width(const cv::Mat& image, int max_width) {
  cv::Mat bgr = photo::to_bgr(image);
  if (bgr.cols <= max_width) return bgr;
  int height = std::max(1, static_cast<int>(static_cast<long long>(bgr.rows) * max_width / bgr.cols));
  cv::Mat out;
  cv::resize(bgr, out, cv::Size(max_width, height), 0, 0, cv::INTER_AREA);
  return out;
}

std::string upload_png(const cv::Mat& image) { return photo::encode_png(limit_width(image)); }

cv::Mat crop_to_ink(const cv::Mat& image, int margin) {
  cv::Mat bgr = photo::to_bgr(image);
  cv::Mat grey, ink;
  cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);
  cv::compare(grey, INK_THRESHOLD, ink, cv::CMP_LT);
  if (cv::countNonZero(ink) > 0) {
    cv::Rect box = cv::boundingRect(ink);
    int x0 = std::max(0, box.x - margin), y0 = std::max(0, box.y - margin);
    int x1 = std::min(bgr.cols, box.x + box.width + margin);
    int y1 = std::min(bgr.rows, box.y + box.height + margin);
    bgr = bgr(cv::Rect(x0, y0, x1 - x0, y1 - y0)).clone();
  }
  return limit_width(bgr);
}

std::string png_data_url(const std::string& png) { return "data:image/png;base64," + base64_encode(png); }

}  // namespace mwk::recognize
