/*
 * Recognises metafiles by part name or header bytes, draws WMFs through wmf_render, crops them to
 * their ink, refuses blank results and encodes PNG. render_png calls render, which for each
 * attempt runs wmf_render::render, then autocrop, then the drawn check, and hands a success to
 * encode and from there to encode_png. encode stores one grey channel when no pixel carries
 * colour. The only state kept between calls is the atomic flag behind the one-time log note.
 */
#include "docview/render/metafile.h"

#include <atomic>
#include <cstring>
#include <chrono>
#include <thread>

#include <opencv2/imgproc.hpp>

#include "docview/render/wmf_render.h"
#include "foundation/log.h"
#include "foundation/text.h"
#include "docview/render/png_writer.h"

namespace mwk::docview::metafile {
namespace {

// The first four bytes of a placeable WMF, compared byte for byte.
constexpr unsigned char PLACEABLE_KEY[4] = {0xD7, 0xCD, 0xC6, 0x9A};
constexpr int INK_LEVEL = 245;     // autocrop: this grey or darker is ink
constexpr int DRAWN_LEVEL = 240;   // an attempt succeeded when some pixel is darker than this

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

cv::Mat grey_of(const cv::Mat& image) {
  // A one-channel image is returned as it is and shares its data.
  if (image.channels() == 1) return image;
  cv::Mat grey;
  cv::cvtColor(image, grey, image.channels() == 4 ? cv::COLOR_BGRA2GRAY : cv::COLOR_BGR2GRAY);
  return grey;
}

bool drawn(const cv::Mat& image) {
  try {
    double darkest = 255;
    cv::minMaxLoc(grey_of(image), &darkest);
    return darkest < DRAWN_LEVEL;
  } catch (const cv::Exception&) {
    return true;  // an image that cannot be turned grey counts as inked
  }
}

void note_undrawable_once() {
  // exchange lets only the first caller, on any thread, write the note.
  static std::atomic<bool> noted{false};
  if (!noted.exchange(true))
    log::get("mwk.doc")->info("文档里有画不出来的图元文件（EMF 或少见的 WMF），平板上显示占位");
}

// PNG of the picture, one grey channel when it has no colour (most equations), which makes the
// file about a third of the size.
std::string encode(const cv::Mat& bgr) {
  cv::Mat grey = grey_of(bgr);
  cv::Mat back;
  // The grey is turned back into BGR so that it can be compared with the original pixel by pixel.
  cv::cvtColor(grey, back, cv::COLOR_GRAY2BGR);
  cv::Mat diff;
  cv::absdiff(back, bgr, diff);
  double largest = 0;
  // reshape(1) puts every channel into a single channel, which minMaxLoc needs; a largest
  // difference of 1 allows for rounding, while pure red (grey ≈ 76) differs by 179 and stays BGR.
  cv::minMaxLoc(diff.reshape(1), nullptr, &largest);
  return render_detail::encode_png(largest <= 1 ? grey : bgr);
}

}  // namespace

bool looks_like_metafile(std::string_view part_name, std::string_view bytes) {
  std::string name = to_lower(part_name);
  // The name is lower-cased so that ".EMF" matches too.
  if (ends_with(name, ".wmf") || ends_with(name, ".emf")) return true;
  if (bytes.empty()) return false;
  if (bytes.size() >= 4 && std::memcmp(bytes.data(), PLACEABLE_KEY, 4) == 0) return true;
  // The signature test needs more than 44 bytes, so a 44-byte prefix is rejected.
  return bytes.size() > 44 && bytes.substr(40, 4) == " EMF";
}

std::optional<cv::Mat> autocrop(const cv::Mat& image, int margin) {
  cv::Mat grey;
  try {
    grey = grey_of(image);
  } catch (const cv::Exception&) {
    return image;  // a conversion failure leaves the picture as it is
  }
  // left starts at cols and the others at -1, so that the first inked row sets every edge.
  int top = -1, bottom = -1, left = grey.cols, right = -1;
  for (int y = 0; y < grey.rows; ++y) {
    const uchar* row = grey.ptr<uchar>(y);
    int first = -1, last = -1;
    for (int x = 0; x < grey.cols; ++x)
      if (row[x] <= INK_LEVEL) {
        if (first < 0) first = x;
        last = x;
      }
    // Rows with no ink are skipped: top stays the first inked row and bottom becomes the last.
    if (first < 0) continue;
    if (top < 0) top = y;
    bottom = y;
    left = std::min(left, first);
    right = std::max(right, last);
  }
  if (top < 0) return std::nullopt;
  // Ink in columns 100..199 and rows 50..59 with margin 6 gives columns 94..205 and rows 44..65, a
  // 112 × 22 crop.
  cv::Rect box(left, top, right - left + 1, bottom - top + 1);
  margin = std::max(margin, 0);
  int x0 = std::max(0, box.x - margin), y0 = std::max(0, box.y - margin);
  int x1 = std::min(image.cols, box.x + box.width + margin);
  int y1 = std::min(image.rows, box.y + box.height + margin);
  if (x1 - x0 < 2 || y1 - y0 < 2) return image;
  // Cloned so that the result does not share memory with the input.
  return image(cv::Rect(x0, y0, x1 - x0, y1 - y0)).clone();
}

std::optional<cv::Mat> render(std::string_view bytes, double scale, int max_px, int tries) {
  if (wmf_render::is_emf(bytes)) return std::nullopt;  // no renderer for enhanced metafiles here
  tries = std::max(tries, 1);
  // Attempts are separated by 20, 40, 60 ... ms (20 × attempt), with no wait after the last one.
  for (int attempt = 1; attempt <= tries; ++attempt) {
    std::optional<cv::Mat> image;
    try {
      image = wmf_render::render(bytes, scale, max_px);
      // An inkless picture comes out of autocrop as nothing and is tried again.
      if (image) image = autocrop(*image);
    } catch (const std::exception& e) {
      log::get("mwk.doc")->debug("图元文件渲染这一次失败：{}", e.what());
      image.reset();
    }
    if (image && drawn(*image)) return image;
    if (attempt < tries) std::this_thread::sleep_for(std::chrono::milliseconds(20 * attempt));
  }
  return std::nullopt;
}

std::optional<std::string> render_png(std::string_view bytes, double scale, int max_px, int tries) {
  std::optional<cv::Mat> image = render(bytes, scale, max_px, tries);
  if (!image) {
    // Both an EMF and a WMF that failed every attempt are noted here.
    note_undrawable_once();
    return std::nullopt;
  }
  return encode(*image);
}

}  // namespace mwk::docview::metafile
