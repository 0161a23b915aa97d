/*
 * Reduces a frame to a 48 x 48 grid of mean grey values and uses it both for an MD5 fingerprint
 * and for the test for a black capture. It also shrinks frames to a width and encodes them as JPEG
 * with TurboJPEG. grey_cells can be computed once and passed to both hash_of_cells and
 * cells_look_black; frame_hash and looks_black compute the grid themselves.
 */
#include "mirror/frame_image.h"

#include "foundation/digest.h"

#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <vector>
#include <cstdint>

#include <opencv2/imgproc.hpp>

namespace mwk::mirror {
namespace {

// Cell boundaries: cell i covers [edges[i], edges[i + 1]).
std::vector<int> cell_edges(int length, int side) {
  // Integer arithmetic spreads the remainder across cells. For length 100 and side 48, the edges
  // run 0, 2, 4, … 97, 100, so each cell is 2 or 3 pixels wide. The long long product keeps i *
  // length from overflowing.
  std::vector<int> edges(static_cast<std::size_t>(side) + 1);
  for (int i = 0; i <= side; ++i) edges[static_cast<std::size_t>(i)] = static_cast<int>(static_cast<long long>(i) * length / side);
  return edges;
}

}  // namespace

cv::Mat grey_cells(const cv::Mat& frame) {
  const int side = HASH_SIDE;
  cv::Mat out(side, side, CV_8UC1, cv::Scalar(0));
  // A frame narrower or shorter than 48 pixels goes through an area resize, which here enlarges
  // the image. An empty frame gives an all-zero grid.
  if (frame.empty() || frame.cols < side || frame.rows < side) {
    if (!frame.empty()) {
      cv::Mat grey;
      // Four channels are read as BGRA and anything else as BGR.
      cv::cvtColor(frame, grey, frame.channels() == 4 ? cv::COLOR_BGRA2GRAY : cv::COLOR_BGR2GRAY);
      cv::resize(grey, out, out.size(), 0, 0, cv::INTER_AREA);
    }
    return out;
  }
  const int channels = frame.channels();
  auto xs = cell_edges(frame.cols, side), ys = cell_edges(frame.rows, side);
  std::vector<std::uint64_t> sums(static_cast<std::size_t>(side));
  for (int cy = 0; cy < side; ++cy) {
    // Each band of pixel rows (one row of cells) starts from zero sums.
    std::fill(sums.begin(), sums.end(), 0);
    for (int y = ys[static_cast<std::size_t>(cy)]; y < ys[static_cast<std::size_t>(cy) + 1]; ++y) {
      const unsigned char* row = frame.ptr<unsigned char>(y);
      for (int cx = 0; cx < side; ++cx) {
        // BT.601 luma in 1/256 steps: 0.114 B + 0.587 G + 0.299 R; a cell row fits 32 bits.
        std::uint32_t sum = 0;
        const unsigned char* p = row + static_cast<std::ptrdiff_t>(xs[static_cast<std::size_t>(cx)]) * channels;
        const unsigned char* end = row + static_cast<std::ptrdiff_t>(xs[static_cast<std::size_t>(cx) + 1]) * channels;
        // The weights add up to 256, so a white pixel adds 255 × 256. p[0] is blue in BGR or BGRX
        // order.
        for (; p < end; p += channels) sum += 29u * p[0] + 150u * p[1] + 77u * p[2];
        sums[static_cast<std::size_t>(cx)] += sum;
      }
    }
    auto rows = static_cast<std::uint64_t>(ys[static_cast<std::size_t>(cy) + 1] - ys[static_cast<std::size_t>(cy)]);
    for (int cx = 0; cx < side; ++cx) {
      auto count = rows * static_cast<std::uint64_t>(xs[static_cast<std::size_t>(cx) + 1] - xs[static_cast<std::size_t>(cx)]);
      // sum / count gives the mean luma in 1/256 steps, truncated; + 128 then >> 8 rounds it. For
      // example, a scaled mean of 25728 (luma 100.5) gives 101.
      out.at<unsigned char>(cy, cx) = static_cast<unsigned char>((sums[static_cast<std::size_t>(cx)] / count + 128) >> 8);
    }
  }
  return out;
}

std::string frame_hash(const cv::Mat& frame) { return hash_of_cells(grey_cells(frame)); }

std::string hash_of_cells(const cv::Mat& cells) {
  // Cloning guarantees contiguous data, so data and total() cover all 48 × 48 single-byte cells in
  // order.
  cv::Mat small = cells.isContinuous() ? cells : cells.clone();
  return md5_hex(std::string_view(reinterpret_cast<const char*>(small.data), small.total()));
}

// An empty frame counts as black.
bool looks_black(const cv::Mat& frame) { return frame.empty() || cells_look_black(grey_cells(frame)); }

bool cells_look_black(const cv::Mat& cells) {
  // 48 = 3 x 16: each probe pixel is the mean of 3 x 3 cells.
  cv::Mat probe;
  // 48 to 16 is an exact factor of 3, so INTER_AREA averages whole 3 x 3 blocks.
  cv::resize(cells, probe, cv::Size(BLACK_PROBE_SIDE, BLACK_PROBE_SIDE), 0, 0, cv::INTER_AREA);
  double peak = 0;
  cv::minMaxLoc(probe, nullptr, &peak);
  // The test is strict: a brightest probe of exactly 12 is not black.
  return peak < BLACK_LEVEL;
}

// With max_width ≤ 0, or a frame already narrow enough, the input Mat itself is returned with no
// copy. For example, 2560 x 1600 fitted to 1000 gives height 625 and factor 2. The area shrink
// gives 1280 x 800, remaining is 1.28, so the blur sigma is about 0.40, and a bilinear resize
// gives 1000 x 625.
cv::Mat fit_width(const cv::Mat& frame, int max_width) {
  if (max_width <= 0 || frame.cols <= max_width) return frame;
  int height = std::max(1, static_cast<int>(std::lround(static_cast<double>(frame.rows) * max_width / frame.cols)));
  // Whole-number shrinks average exact pixel blocks (fast); the rest of the way is bilinear
  // after a blur matched to the remaining scale, so thin strokes of text neither vanish nor
  // shimmer. A general area or Lanczos filter costs ten times as much on a 2560-pixel frame.
  cv::Mat source = frame;
  int factor = frame.cols / max_width;
  if (factor >= 2 && frame.rows >= factor) {
    // The crop drops up to factor − 1 columns and rows at the right and bottom, so every block is
    // whole.
    cv::Mat cropped = frame(cv::Rect(0, 0, frame.cols / factor * factor, frame.rows / factor * factor));
    cv::resize(cropped, source, cv::Size(cropped.cols / factor, cropped.rows / factor), 0, 0, cv::INTER_AREA);
  }
  double remaining = static_cast<double>(source.cols) / max_width;
  if (remaining > 1.05 && source.rows > 2) {
    cv::Mat blurred;
    cv::GaussianBlur(source, blurred, cv::Size(3, 3), 0.5 * std::sqrt(remaining * remaining - 1));
    source = blurred;
  }
  // An exact integer shrink, such as 2000 to 1000 wide, needs no final resize.
  if (source.cols == max_width && source.rows == height) return source;
  cv::Mat out;
  cv::resize(source, out, cv::Size(max_width, height), 0, 0, cv::INTER_LINEAR);
  return out;
}

// Throws on an empty frame or on any depth other than 8 bits. Four channels are sent as BGRX (the
// fourth byte is ignored), three as BGR, and any other count as grey. Colour uses 4:2:0
// subsampling. Quality is clamped, so 0 becomes 1 and 150 becomes 100.
std::string encode_jpeg(const cv::Mat& frame, int quality) {
  if (frame.empty() || frame.depth() != CV_8U) throw std::invalid_argument("encode_jpeg: 8-bit frame expected");
  int format = frame.channels() == 4 ? TJPF_BGRX : frame.channels() == 3 ? TJPF_BGR : TJPF_GRAY;
  // The handle is destroyed on every exit path, including the throws below.
  std::unique_ptr<void, int (*)(tjhandle)> tj(tjInitCompress(), tjDestroy);
  if (!tj) throw std::runtime_error("JPEG encoder could not start");
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  int rc = tjCompress2(tj.get(), frame.data, frame.cols, static_cast<int>(frame.step[0]), frame.rows, format, &buffer,
                       &size, format == TJPF_GRAY ? TJSAMP_GRAY : TJSAMP_420, std::clamp(quality, 1, 100), 0);
  // The buffer allocated by tjCompress2 is freed by tjFree on every path. The bytes are copied
  // into the returned string before that happens.
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> owned(buffer, [](unsigned char* p) { tjFree(p); });
  if (rc != 0) throw std::runtime_error(std::string("JPEG encode: ") + tjGetErrorStr2(tj.get()));
  return std::string(reinterpret_cast<char*>(buffer), size);
}

}  // namespace mwk::mirror
