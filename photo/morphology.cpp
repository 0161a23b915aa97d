#include "photo/morphology.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include <opencv2/core/utility.hpp>

namespace mwk::photo {

std::vector<int> ellipse_half_widths(int k) {
  int r = k / 2;
  std::vector<int> half(static_cast<size_t>(k), 0);
  if (r == 0) return half;
  double inv_r2 = 1.0 / (double(r) * r);
  for (int i = 0; i < k; ++i) {
    int dy = i - r;
    half[static_cast<size_t>(i)] = static_cast<int>(std::nearbyint(r * std::sqrt((double(r) * r - dy * dy) * inv_r2)));
  }
  return half;
}

namespace {

struct MaxOp {
  static void apply(const cv::Mat& a, const cv::Mat& b, cv::Mat& out) { cv::max(a, b, out); }
  static constexpr uchar identity = 0;
};
struct MinOp {
  static void apply(const cv::Mat& a, const cv::Mat& b, cv::Mat& out) { cv::min(a, b, out); }
  static constexpr uchar identity = 255;
};

// One morphological pass with the elliptical kernel: for each half width d in increasing order,
// `run` holds the extreme over [x - d, x + d] of every row, and is folded into the result rows
// that the kernel rows of half width d reach. Every step is one whole-block operation, which
// OpenCV runs with vector instructions. The result is made in bands of rows small enough for
// the cache (each band widening its own copy of the rows it reaches), the bands in parallel.
template <class Op>
cv::Mat ellipse_pass(const cv::Mat& src, const std::vector<int>& half) {
  constexpr int BAND = 64;
  const int rows = src.rows, cols = src.cols, k = static_cast<int>(half.size()), r = k / 2;
  const int max_d = *std::max_element(half.begin(), half.end());
  cv::Mat out(rows, cols, CV_8UC1, cv::Scalar(Op::identity));
  cv::parallel_for_(cv::Range(0, (rows + BAND - 1) / BAND), [&](const cv::Range& bands) {
    for (int band = bands.start; band < bands.end; ++band) {
      const int y0 = band * BAND, y1 = std::min(rows, y0 + BAND);
      const int a = std::max(0, y0 - r), b = std::min(rows, y1 + r);  // source rows reached
      cv::Mat reach = src.rowRange(a, b);
      cv::Mat run = reach.clone();
      for (int d = 0; d <= max_d; ++d) {
        if (d > 0 && d < cols) {
          // Extreme over [x-d, x+d] = extreme of the one over [x-d+1, x+d-1], src(x-d) and
          // src(x+d); columns outside the image take no part.
          cv::Mat left = run.colRange(0, cols - d), right = run.colRange(d, cols);
          Op::apply(left, reach.colRange(d, cols), left);
          Op::apply(right, reach.colRange(0, cols - d), right);
        }
        for (int i = 0; i < k; ++i) {
          if (half[static_cast<size_t>(i)] != d) continue;
          const int shift = i - r;  // result row y takes run row y + shift
          const int first = std::max(y0, a - shift), last = std::min(y1, b - shift);
          if (first >= last) continue;
          cv::Mat target = out.rowRange(first, last);
          Op::apply(target, run.rowRange(first + shift - a, last + shift - a), target);
        }
      }
    }
  });
  return out;
}

}  // namespace

cv::Mat close_ellipse(const cv::Mat& grey, int k) {
  if (grey.type() != CV_8UC1) throw std::invalid_argument("close_ellipse: 8-bit grey image expected");
  if (k < 1 || k % 2 == 0) throw std::invalid_argument("close_ellipse: odd kernel size expected");
  if (grey.empty()) return grey.clone();
  std::vector<int> half = ellipse_half_widths(k);
  return ellipse_pass<MinOp>(ellipse_pass<MaxOp>(grey, half), half);
}

namespace {

struct Tap {
  int index;
  float weight;
};

// For each output position, the input positions it covers and their weights (cover / scale).
std::vector<std::vector<Tap>> area_taps(int in, int out) {
  std::vector<std::vector<Tap>> taps(static_cast<size_t>(out));
  double s = double(in) / out;
  for (int j = 0; j < out; ++j) {
    double start = j * s, end = (j + 1) * s;
    for (int p = static_cast<int>(std::floor(start)); p < in && p < end; ++p) {
      double cover = std::min<double>(p + 1, end) - std::max<double>(p, start);
      if (cover > 0.001) taps[static_cast<size_t>(j)].push_back({p, static_cast<float>(cover / s)});
    }
  }
  return taps;
}

}  // namespace

cv::Mat area_shrink(const cv::Mat& grey, cv::Size size) {
  if (grey.type() != CV_8UC1) throw std::invalid_argument("area_shrink: 8-bit grey image expected");
  if (size.width < 1 || size.height < 1 || size.width > grey.cols || size.height > grey.rows) {
    throw std::invalid_argument("area_shrink: size out of range");
  }
  const int w = grey.cols;
  // Rows first: every output row is a weighted sum of whole input rows, which vectorises.
  auto row_taps = area_taps(grey.rows, size.height);
  cv::Mat rows_done(size.height, w, CV_32FC1, cv::Scalar(0));
  cv::parallel_for_(cv::Range(0, size.height), [&](const cv::Range& out_rows) {
    for (int j = out_rows.start; j < out_rows.end; ++j) {
      float* acc = rows_done.ptr<float>(j);
      for (const Tap& t : row_taps[static_cast<size_t>(j)]) {
        const uchar* s = grey.ptr<uchar>(t.index);
        const float wt = t.weight;
        for (int x = 0; x < w; ++x) acc[x] += s[x] * wt;
      }
    }
  });
  auto col_taps = area_taps(w, size.width);
  cv::Mat out(size, CV_8UC1);
  for (int y = 0; y < size.height; ++y) {
    const float* s = rows_done.ptr<float>(y);
    uchar* o = out.ptr<uchar>(y);
    for (int i = 0; i < size.width; ++i) {
      float v = 0.f;
      for (const Tap& t : col_taps[static_cast<size_t>(i)]) v += s[t.index] * t.weight;
      o[i] = static_cast<uchar>(std::clamp(std::nearbyint(v), 0.f, 255.f));
    }
  }
  return out;
}

}  // namespace mwk::photo
