#include "photo/formula_boxes.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>
#include <opencv2/imgproc.hpp>

#include "foundation/errors.h"
#include "foundation/log.h"
#include "foundation/threads.h"
#include "photo/image.h"
#include "photo/morphology.h"

namespace mwk::photo {

namespace {

cv::Mat grey_of(const cv::Mat& image) {
  cv::Mat grey;
  switch (image.channels()) {
    case 1: return image;
    case 3: cv::cvtColor(image, grey, cv::COLOR_BGR2GRAY); return grey;
    case 4: cv::cvtColor(to_bgr(image), grey, cv::COLOR_BGR2GRAY); return grey;
    default: throw std::invalid_argument("detect: 1, 3 or 4 channels expected");
  }
}

double area(const Box& b) { return (b[2] - b[0]) * (b[3] - b[1]); }

// Ink statistics of one connected component of the dilated image.
struct InkStats {
  int count = 0;
  int x0 = INT32_MAX, y0 = INT32_MAX, x1 = -1, y1 = -1;  // inclusive
};

// The sheet of paper when the photo shows it lying on a darker desk: 255 inside the sheet (less
// a thin rim along its edge), 0 on the desk. Empty when no distinct sheet is seen, e.g. when
// the paper fills the picture.
//
// Works on the ink-free background at a quarter of the working size. A pixel belongs to the
// sheet when it is at least 60% as bright as the brightest background near it: paper in deep
// shade still passes against paper nearby, while the desk, far darker than the paper beside it,
// does not. The sheet is the convex hull of the largest such region: holes and bites (a hard
// shadow reaching in from an edge) stay part of it, while the desk's edges and shaded corners,
// where the adaptive threshold sees noise and edges as ink, fall outside it.
cv::Mat paper_region(const cv::Mat& background) {
  constexpr int SHRINK = 4;
  constexpr double SHEET_RATIO = 0.6;
  constexpr double LEAST_SHEET = 0.2, LEAST_DESK = 0.03;
  const int W = background.cols, H = background.rows;
  cv::Size small_size(std::max(1, W / SHRINK), std::max(1, H / SHRINK));
  if (std::min(small_size.width, small_size.height) < 16) return {};
  cv::Mat small, nearby_max, ratio, bright;
  cv::resize(background, small, small_size, 0, 0, cv::INTER_AREA);
  int reach = std::min(small.cols, small.rows) / 6 * 2 + 1;
  cv::dilate(small, nearby_max, cv::getStructuringElement(cv::MORPH_RECT, {reach, reach}));
  small.convertTo(ratio, CV_32F);
  cv::Mat reference;
  nearby_max.convertTo(reference, CV_32F);
  cv::max(reference, 1.0, reference);
  cv::divide(ratio, reference, ratio);
  bright = ratio >= SHEET_RATIO;

  cv::Mat labels, stats, centroids;
  int count = cv::connectedComponentsWithStats(bright, labels, stats, centroids, 4, CV_32S);
  int largest = 0;
  for (int label = 1; label < count; ++label)
    if (!largest || stats.at<int>(label, cv::CC_STAT_AREA) > stats.at<int>(largest, cv::CC_STAT_AREA)) largest = label;
  if (!largest) return {};
  const double total = double(small.cols) * small.rows;
  if (stats.at<int>(largest, cv::CC_STAT_AREA) < LEAST_SHEET * total) return {};

  cv::Mat sheet = labels == largest;
  std::vector<std::vector<cv::Point>> outline;
  cv::findContours(sheet.clone(), outline, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
  std::vector<cv::Point> points, hull;
  for (const auto& part : outline) points.insert(points.end(), part.begin(), part.end());
  cv::convexHull(points, hull);
  sheet.setTo(0);
  cv::fillConvexPoly(sheet, hull, cv::Scalar(255));
  if (cv::countNonZero(sheet) > (1 - LEAST_DESK) * total) return {};
  // The rim: the blurred step from paper to desk, where the edge reads as ink as far as the
  // adaptive threshold's half block (15 px) reaches.
  constexpr int RIM = 4;
  cv::erode(sheet, sheet, cv::getStructuringElement(cv::MORPH_RECT, {2 * RIM + 1, 2 * RIM + 1}), {-1, -1}, 1,
            cv::BORDER_CONSTANT, cv::Scalar(255));
  cv::Mat full;
  cv::resize(sheet, full, background.size(), 0, 0, cv::INTER_NEAREST);
  return full;
}

}  // namespace

bool same_formula(const Box& a, const Box& b) {
  if (a[0] < b[2] && b[0] < a[2] && a[1] < b[3] && b[1] < a[3]) return true;
  double overlap = std::min(a[3], b[3]) - std::max(a[1], b[1]);
  double shorter = std::min(a[3] - a[1], b[3] - b[1]);
  double gap = std::max(a[0], b[0]) - std::min(a[2], b[2]);
  return shorter > 0 && overlap >= ROW_OVERLAP * shorter && gap <= ROW_GAP;
}

std::vector<Box> merge_boxes(std::vector<Box> boxes) {
  bool changed = true;
  while (changed) {
    changed = false;
    for (size_t i = 0; i < boxes.size() && !changed; ++i) {
      for (size_t j = i + 1; j < boxes.size(); ++j) {
        if (!same_formula(boxes[i], boxes[j])) continue;
        Box& a = boxes[i];
        const Box& b = boxes[j];
        a = {std::min(a[0], b[0]), std::min(a[1], b[1]), std::max(a[2], b[2]), std::max(a[3], b[3])};
        boxes.erase(boxes.begin() + static_cast<std::ptrdiff_t>(j));
        changed = true;
        break;
      }
    }
  }
  return boxes;
}

void sort_boxes(std::vector<Box>& boxes) {
  auto key = [](const Box& b) { return std::make_pair(std::nearbyint(b[1] * 20), b[0]); };
  std::stable_sort(boxes.begin(), boxes.end(), [&](const Box& a, const Box& b) { return key(a) < key(b); });
}

std::vector<Box> detect(const cv::Mat& image) {
  if (image.empty()) return {};
  cv::Mat grey = grey_of(image);
  double scale = std::min(1.0, double(DETECT_MAX_EDGE) / std::max(grey.cols, grey.rows));
  if (scale < 1) {
    cv::Mat small;
    cv::Size size(std::max(1, static_cast<int>(grey.cols * scale)), std::max(1, static_cast<int>(grey.rows * scale)));
    cv::resize(grey, small, size, 0, 0, cv::INTER_AREA);
    grey = small;
  }
  const int W = grey.cols, H = grey.rows;
  int k = std::max(15, std::min(W, H) / 25 | 1);
  // Same closing as morphologyEx(MORPH_CLOSE) with an elliptical kernel, at a cost linear in k.
  cv::Mat background = close_ellipse(grey, k);
  cv::Mat normalised, ink, cleaned, joined;
  cv::divide(grey, background, normalised, 255);
  cv::adaptiveThreshold(normalised, ink, 255, cv::ADAPTIVE_THRESH_GAUSSIAN_C, cv::THRESH_BINARY_INV, 31, 15);
  cv::morphologyEx(ink, cleaned, cv::MORPH_OPEN, cv::Mat::ones(2, 2, CV_8U));
  // A sheet lying on a desk: nothing outside it is writing, whatever the angle of its edges.
  if (cv::Mat sheet = paper_region(background); !sheet.empty()) cleaned.setTo(0, sheet == 0);
  int kx = std::max(9, static_cast<int>(0.03 * W)), ky = std::max(5, static_cast<int>(0.015 * H));
  cv::dilate(cleaned, joined, cv::getStructuringElement(cv::MORPH_RECT, {kx, ky}));
  cv::Mat labels, stats, centroids;
  int count = cv::connectedComponentsWithStats(joined, labels, stats, centroids, 8, CV_32S);

  // Undilated ink of each component: how much, and its tight box.
  std::vector<InkStats> inks(static_cast<size_t>(count));
  for (int y = 0; y < H; ++y) {
    const uchar* c = cleaned.ptr<uchar>(y);
    const int* l = labels.ptr<int>(y);
    for (int x = 0; x < W; ++x) {
      if (!c[x]) continue;
      InkStats& s = inks[static_cast<size_t>(l[x])];
      ++s.count;
      s.x0 = std::min(s.x0, x);
      s.x1 = std::max(s.x1, x);
      s.y0 = std::min(s.y0, y);
      s.y1 = std::max(s.y1, y);
    }
  }

  std::vector<Box> boxes;
  for (int label = 1; label < count; ++label) {
    int x = stats.at<int>(label, cv::CC_STAT_LEFT), y = stats.at<int>(label, cv::CC_STAT_TOP);
    int bw = stats.at<int>(label, cv::CC_STAT_WIDTH), bh = stats.at<int>(label, cv::CC_STAT_HEIGHT);
    if (double(bw) * bh < 0.0015 * W * H) continue;                      // a speck
    if (bw > 0.97 * W && bh > 0.9 * H) continue;                         // the sheet's outline
    if (bh < 0.012 * H && bw > 0.6 * W) continue;                        // a ruled line, a paper edge
    if (bw < 0.012 * W && bh > 0.6 * H) continue;                        // a vertical line
    bool touches = x <= 2 || y <= 2 || x + bw >= W - 2 || y + bh >= H - 2;
    if (touches && std::min(double(bw) / W, double(bh) / H) < 0.04) continue;  // edge clutter
    const InkStats& s = inks[static_cast<size_t>(label)];
    if (s.count < 20) continue;
    boxes.push_back({double(s.x0) / W, double(s.y0) / H, double(s.x1 + 1) / W, double(s.y1 + 1) / H});
  }

  boxes = merge_boxes(std::move(boxes));
  double m = BOX_MARGIN * std::min(W, H) / std::max(W, H);
  for (Box& b : boxes) {
    b = {b[0] - m, b[1] - m, b[2] + m, b[3] + m};
    for (double& v : b) v = std::nearbyint(std::clamp(v, 0.0, 1.0) * 10000) / 10000;
  }
  sort_boxes(boxes);
  if (boxes.size() > MAX_BOXES) {
    log::get("mwk.photo")->info("照片上找到 {} 个框，只保留最大的 {} 个", boxes.size(), MAX_BOXES);
    std::stable_sort(boxes.begin(), boxes.end(), [](const Box& a, const Box& b) { return area(a) > area(b); });
    boxes.resize(MAX_BOXES);
    sort_boxes(boxes);
  }
  return boxes;
}

std::vector<Box> valid_boxes(const nlohmann::json& raw) {
  std::vector<Box> out;
  if (!raw.is_array()) return out;
  for (const auto& item : raw) {
    if (out.size() >= MAX_BOXES) break;
    if (!item.is_array() || item.size() != 4) continue;
    if (!std::all_of(item.begin(), item.end(), [](const nlohmann::json& v) { return v.is_number(); })) continue;
    double x0 = item[0].get<double>(), y0 = item[1].get<double>(), x1 = item[2].get<double>(), y1 = item[3].get<double>();
    if (x0 > x1) std::swap(x0, x1);
    if (y0 > y1) std::swap(y0, y1);
    bool inside = 0 <= x0 && x0 < x1 && x1 <= 1 && 0 <= y0 && y0 < y1 && y1 <= 1;
    if (!inside || (x1 - x0) * (y1 - y0) <= 0.0001) continue;
    out.push_back({x0, y0, x1, y1});
  }
  return out;
}

cv::Mat crop(const cv::Mat& image, const Box& box) {
  if (image.empty()) throw std::invalid_argument("crop: empty image");
  cv::Mat colour = image.channels() == 3 ? image : to_bgr(image);
  auto unit = [](double v) { return std::isfinite(v) ? std::clamp(v, 0.0, 1.0) : 0.0; };
  double x0 = unit(box[0]), y0 = unit(box[1]), x1 = unit(box[2]), y1 = unit(box[3]);
  if (x0 > x1) std::swap(x0, x1);
  if (y0 > y1) std::swap(y0, y1);
  const int w = colour.cols, h = colour.rows;
  int left = static_cast<int>(std::floor(x0 * w)), top = static_cast<int>(std::floor(y0 * h));
  int right = std::max(static_cast<int>(std::floor(x1 * w)), left + 2);
  int bottom = std::max(static_cast<int>(std::floor(y1 * h)), top + 2);
  // A box on the very edge can reach past the picture by the two-pixel minimum; that part is
  // paper-white.
  cv::Mat out(bottom - top, right - left, CV_8UC3, cv::Scalar(255, 255, 255));
  cv::Rect inside = cv::Rect(left, top, right - left, bottom - top) & cv::Rect(0, 0, w, h);
  if (inside.area() > 0) colour(inside).copyTo(out(inside - cv::Point(left, top)));
  if (std::max(out.cols, out.rows) > CROP_MAX_EDGE) {
    double scale = double(CROP_MAX_EDGE) / std::max(out.cols, out.rows);
    cv::Size size(std::clamp(static_cast<int>(out.cols * scale), 1, CROP_MAX_EDGE),
                  std::clamp(static_cast<int>(out.rows * scale), 1, CROP_MAX_EDGE));
    cv::Mat shrunk;
    cv::resize(out, shrunk, size, 0, 0, cv::INTER_AREA);
    return shrunk;
  }
  return out;
}

std::vector<BoxResult> recognize_boxes(const cv::Mat& image, const std::vector<Box>& boxes,
                                       const RecognizeCrop& recognize, int parallel) {
  std::vector<cv::Mat> crops;
  crops.reserve(boxes.size());
  for (const Box& box : boxes) crops.push_back(crop(image, box));
  std::vector<BoxResult> results(crops.size());
  auto run_one = [&](size_t i) {
    BoxResult& r = results[i];
    try {
      BoxRecognition found = recognize(crops[i]);
      r.ok = true;
      r.latex = std::move(found.latex);
      r.engine = std::move(found.engine);
      r.note = std::move(found.note);
    } catch (...) {
      r = BoxResult{};
      r.error = friendly(std::current_exception()).error;
    }
  };
  if (parallel <= 1 || crops.size() <= 1) {
    for (size_t i = 0; i < crops.size(); ++i) run_one(i);
    return results;
  }
  // Workers take the next box in turn; each writes only its own result slot.
  std::atomic<size_t> next{0};
  size_t workers = std::min(static_cast<size_t>(parallel), crops.size());
  auto drain = [&] {
    for (size_t i = next++; i < crops.size(); i = next++) run_one(i);
  };
  std::vector<std::thread> pool;
  pool.reserve(workers);
  for (size_t w = 0; w < workers; ++w) {
    try {
      pool.push_back(start_thread("photo-recognize-" + std::to_string(w + 1), drain));
    } catch (const std::system_error& e) {
      // Out of threads: the workers already running share the rest.
      log::get("mwk.photo")->warn("识别线程开不出来：{}", e.what());
      break;
    }
  }
  if (pool.empty()) drain();
  for (auto& t : pool) t.join();
  return results;
}

namespace {

// Next UTF-8 code point at `i` (advancing it); a broken byte counts as itself.
char32_t next_code_point(std::string_view s, size_t& i) {
  auto u = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = u(i);
  int extra = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
  if (extra <= 0 || i + static_cast<size_t>(extra) >= s.size()) {
    ++i;
    return c;
  }
  char32_t cp = c & (0x3F >> extra);
  for (int k = 1; k <= extra; ++k) {
    if ((u(i + k) & 0xC0) != 0x80) {
      ++i;
      return c;
    }
    cp = (cp << 6) | (u(i + k) & 0x3F);
  }
  i += static_cast<size_t>(extra) + 1;
  return cp;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_space(char32_t c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000 || (c >= 0x1C && c <= 0x1F);
}

// Every \text{...} (blanks allowed before the brace, no nested braces) replaced by its content
// (keep_content) or removed.
std::string replace_text_commands(std::string_view latex, bool keep_content) {
  std::string out;
  size_t i = 0;
  while (i < latex.size()) {
    if (latex.compare(i, 5, "\\text") == 0) {
      size_t j = i + 5;
      while (j < latex.size() && (latex[j] == ' ' || latex[j] == '\t' || latex[j] == '\n' || latex[j] == '\r' ||
                                  latex[j] == '\f' || latex[j] == '\v'))
        ++j;
      if (j < latex.size() && latex[j] == '{') {
        size_t close = latex.find_first_of("{}", j + 1);
        if (close != std::string_view::npos && latex[close] == '}') {
          if (keep_content) out.append(latex.substr(j + 1, close - j - 1));
          i = close + 1;
          continue;
        }
      }
    }
    out += latex[i++];
  }
  return out;
}

}  // namespace

bool looks_like_text(std::string_view latex) {
  std::string body = replace_text_commands(latex, true);
  size_t cjk = 0, length = 0;
  for (size_t i = 0; i < body.size();) {
    if (body[i] == '\\' && i + 1 < body.size() && is_ascii_letter(body[i + 1])) {
      ++i;
      while (i < body.size() && is_ascii_letter(body[i])) ++i;
      continue;  // a control word does not count towards the length
    }
    char32_t c = next_code_point(body, i);
    if (c >= 0x3400 && c <= 0x9FFF) ++cjk;
    if (!is_space(c) && c != '{' && c != '}') ++length;
  }
  if (cjk < 4 || double(cjk) < 0.5 * std::max<size_t>(1, length)) return false;
  std::string rest = replace_text_commands(latex, false);
  if (rest.find_first_of("=+-^_<>") != std::string::npos) return false;
  static const char* const math_commands[] = {"frac",  "sqrt",  "sum",    "int",  "times", "cdot",   "Delta",
                                              "alpha", "beta",  "theta",  "omega", "mu",   "pi",     "lambda",
                                              "sigma", "rho",   "varepsilon", "left", "right"};
  for (size_t i = rest.find('\\'); i != std::string::npos; i = rest.find('\\', i + 1)) {
    for (const char* name : math_commands) {
      if (rest.compare(i + 1, std::strlen(name), name) == 0) return false;
    }
  }
  return true;
}

}  // namespace mwk::photo
