#include "photo/photo_actions.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <new>

#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include "foundation/errors.h"
#include "foundation/text.h"
#include "photo/image.h"
#include "photo/morphology.h"

namespace mwk::photo {

namespace {

constexpr const char* PARAMS_HINT = "把平板 App 更新到和电脑端匹配的版本";
constexpr const char* PHOTO_HINT = "重新拍一张再试";

[[noreturn]] void bad_params(const std::string& message) {
  throw BadInput(message, PARAMS_HINT, "bad_photo_params");
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form-style decoding: '+' is a space, %XX a byte; a broken escape stays as written.
std::string url_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
               hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Query keys and values, blank values kept; a later value of a key replaces an earlier one.
std::map<std::string, std::string> parse_query(std::string_view query) {
  std::map<std::string, std::string> out;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view field = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (field.empty()) continue;
    size_t eq = field.find('=');
    std::string key = url_decode(field.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string() : url_decode(field.substr(eq + 1));
    out[key] = value;
  }
  return out;
}

std::optional<long long> parse_whole(std::string_view text) {
  text = trim_view(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  long long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<double> parse_number(std::string_view text) {
  text = trim_view(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

Crop parse_crop(std::string_view text) {
  std::vector<double> numbers;
  while (true) {
    size_t comma = text.find(',');
    auto number = parse_number(text.substr(0, comma));
    if (!number) bad_params("裁剪框格式不对");
    numbers.push_back(*number);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (numbers.size() != 4) bad_params("裁剪框格式不对");
  Crop c{numbers[0], numbers[1], numbers[2], numbers[3]};
  // Written so that NaN fails too.
  bool inside = 0 <= c.x0 && c.x0 < c.x1 && c.x1 <= 1 && 0 <= c.y0 && c.y0 < c.y1 && c.y1 <= 1;
  if (!inside) bad_params("裁剪框超出照片范围");
  if (c.x1 - c.x0 < MIN_CROP_SIDE || c.y1 - c.y0 < MIN_CROP_SIDE) bad_params("裁剪框太小了");
  return c;
}

// The photo's pixels as 8-bit grey (BT.601 luminance).
cv::Mat to_grey(const cv::Mat& image) {
  cv::Mat grey;
  switch (image.channels()) {
    case 1: return image;
    case 3: cv::cvtColor(image, grey, cv::COLOR_BGR2GRAY); return grey;
    case 4: cv::cvtColor(to_bgr(image), grey, cv::COLOR_BGR2GRAY); return grey;
    default: throw std::invalid_argument("scan: 1, 3 or 4 channels expected");
  }
}

int quarter_turn(int rot) { return ((rot % 360) + 360) % 360; }

// Size that fits within edge x edge keeping the proportions; never larger than `size`.
cv::Size fitted_size(cv::Size size, int edge) {
  int longest = std::max(size.width, size.height);
  if (longest <= edge) return size;
  double scale = double(edge) / longest;
  return {std::clamp(static_cast<int>(std::lround(size.width * scale)), 1, edge),
          std::clamp(static_cast<int>(std::lround(size.height * scale)), 1, edge)};
}

// The pixels of the picture before the turn that end up inside the crop after it: the crop's
// pixel box is computed on the turned picture (rounded half to even, ignored under 8 pixels a
// side) and mapped back, so that the turn only moves the pixels that are kept.
cv::Rect source_box(cv::Size original, int rot, const std::optional<Crop>& crop) {
  const cv::Rect whole(0, 0, original.width, original.height);
  if (!crop) return whole;
  const int turn = quarter_turn(rot);
  const bool sideways = turn == 90 || turn == 270;
  const double w = sideways ? original.height : original.width, h = sideways ? original.width : original.height;
  // A crop from elsewhere than parse_action may reach past the picture: kept inside.
  auto px = [](double v, double size) {
    double c = std::isfinite(v) ? std::clamp(v, 0.0, 1.0) : 0.0;
    return static_cast<int>(std::nearbyint(c * size));
  };
  int l = px(crop->x0, w), t = px(crop->y0, h), r = px(crop->x1, w), b = px(crop->y1, h);
  if (r - l < MIN_CROP_PIXELS || b - t < MIN_CROP_PIXELS) return whole;
  const int W = original.width, H = original.height;
  switch (turn) {
    case 90: return {t, H - r, b - t, r - l};       // turned (x, y) is original (y, H-1-x)
    case 180: return {W - r, H - b, r - l, b - t};  // turned (x, y) is original (W-1-x, H-1-y)
    case 270: return {W - b, l, b - t, r - l};      // turned (x, y) is original (W-1-y, x)
    default: return {l, t, r - l, b - t};
  }
}

// Final value of a scan pixel for its grey value g and background b: normalised against the
// paper, then levelled between the black and white levels.
struct ScanTable {
  uchar value[256][256];  // [background][grey]
  ScanTable() {
    for (int b = 0; b < 256; ++b) {
      float divisor = static_cast<float>(std::max(b, 1));
      for (int g = 0; g < 256; ++g) {
        float n = std::min(std::nearbyint(static_cast<float>(g) * 255.f / divisor), 255.f);
        float v = (n - SCAN_BLACK_LEVEL) * 255.f / float(SCAN_WHITE_LEVEL - SCAN_BLACK_LEVEL);
        value[b][g] = static_cast<uchar>(std::clamp(v, 0.f, 255.f));
      }
    }
  }
};

// The decoder's result, its failures turned into the photo's own refusals. Oversized pictures
// are refused by the decoder from their header, before any pixel buffer exists.
cv::Mat decoded(std::string_view bytes, cv::Mat (*decoder)(std::string_view)) {
  if (bytes.empty()) throw BadInput("没有收到照片", PHOTO_HINT, "no_image");
  try {
    return decoder(bytes);
  } catch (const ImageTooLarge&) {
    // Retaking it the same way would fail again: the teacher needs the reason.
    throw BadInput("收到的不是能打开的图片", "照片超过 1 亿像素，请把相机调回普通分辨率再拍一张", "bad_image");
  } catch (const BadImage&) {
  } catch (const std::bad_alloc&) {
  } catch (const cv::Exception&) {
  }
  throw BadInput("收到的不是能打开的图片", PHOTO_HINT, "bad_image");
}

// The scan needs only the luminance, which is much cheaper to decode than colour.
cv::Mat load_grey(std::string_view bytes) { return decoded(bytes, decode_image_grey); }

const char BASE64_DIGITS[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  auto u = [&](size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned v = (u(i) << 16) | (u(i + 1) << 8) | u(i + 2);
    out += BASE64_DIGITS[(v >> 18) & 63];
    out += BASE64_DIGITS[(v >> 12) & 63];
    out += BASE64_DIGITS[(v >> 6) & 63];
    out += BASE64_DIGITS[v & 63];
  }
  if (size_t rest = bytes.size() - i) {
    unsigned v = u(i) << 16;
    if (rest == 2) v |= u(i + 1) << 8;
    out += BASE64_DIGITS[(v >> 18) & 63];
    out += BASE64_DIGITS[(v >> 12) & 63];
    out += rest == 2 ? BASE64_DIGITS[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace

bool PhotoParams::any() const { return rot != 0 || crop.has_value() || scan; }

PhotoAction parse_action(std::string_view action) {
  std::string_view text = trim_view(action);
  size_t mark = text.find('?');
  PhotoAction out;
  out.head = to_lower(text.substr(0, mark));
  if (out.head != PPT_PICTURE && out.head != PHOTO_SCAN_PREVIEW) return out;
  auto query = parse_query(mark == std::string_view::npos ? std::string_view{} : text.substr(mark + 1));
  PhotoParams params;
  if (auto it = query.find("rot"); it != query.end() && !it->second.empty()) {
    auto rot = parse_whole(it->second);
    if (!rot || (*rot != 0 && *rot != 90 && *rot != 180 && *rot != 270)) bad_params("旋转角度不对");
    params.rot = static_cast<int>(*rot);
  }
  if (auto it = query.find("crop"); it != query.end() && !it->second.empty()) params.crop = parse_crop(it->second);
  if (auto it = query.find("scan"); it != query.end()) params.scan = it->second == "1";
  out.params = params;
  return out;
}

cv::Mat load(std::string_view bytes) {
  cv::Mat image = decoded(bytes, decode_image);
  if (image.channels() == 4) return to_bgr(image);
  return image;
}

cv::Mat rotate_crop(const cv::Mat& image, int rot, const std::optional<Crop>& crop) {
  cv::Rect box = source_box(image.size(), rot, crop);
  cv::Mat part = image(box);
  if (quarter_turn(rot) == 0) return box.size() == image.size() ? image : part.clone();
  return rotate_clockwise(part, rot);
}

cv::Mat scan_bw(const cv::Mat& image) {
  static const ScanTable table;
  cv::Mat grey = to_grey(image);
  if (grey.empty()) return grey.clone();
  const int w = grey.cols, h = grey.rows;
  cv::Mat small = area_shrink(grey, {std::max(1, w / 4), std::max(1, h / 4)});
  int k = std::max(7, std::min(small.cols, small.rows) / 25 | 1);
  cv::Mat background = close_ellipse(small, k);
  cv::Mat smoothed, enlarged;
  cv::medianBlur(background, smoothed, 5);
  cv::resize(smoothed, enlarged, grey.size(), 0, 0, cv::INTER_LINEAR);
  cv::Mat out(grey.size(), CV_8UC1);
  cv::parallel_for_(cv::Range(0, h), [&](const cv::Range& rows) {
    for (int y = rows.start; y < rows.end; ++y) {
      const uchar* g = grey.ptr<uchar>(y);
      const uchar* b = enlarged.ptr<uchar>(y);
      uchar* o = out.ptr<uchar>(y);
      for (int x = 0; x < w; ++x) o[x] = table.value[b[x]][g[x]];
    }
  });
  return out;
}

std::string process(std::string_view bytes, const PhotoParams& params) {
  if (params.scan) {
    return encode_png(scan_bw(rotate_crop(load_grey(bytes), params.rot, params.crop)), PngCompression::scan);
  }
  return encode_jpeg(rotate_crop(load(bytes), params.rot, params.crop), PHOTO_JPEG_QUALITY);
}

std::string preview_data_url(std::string_view bytes, int rot, const std::optional<Crop>& crop) {
  cv::Mat source = load_grey(bytes);
  cv::Mat part = source(source_box(source.size(), rot, crop));
  // Shrunk before the turn, so that only the preview's pixels are turned.
  const bool sideways = quarter_turn(rot) == 90 || quarter_turn(rot) == 270;
  cv::Size turned(sideways ? part.rows : part.cols, sideways ? part.cols : part.rows);
  cv::Size fitted = fitted_size(turned, PREVIEW_MAX_EDGE);
  if (fitted != turned) {
    cv::Mat shrunk;
    cv::resize(part, shrunk, sideways ? cv::Size(fitted.height, fitted.width) : fitted, 0, 0, cv::INTER_AREA);
    part = shrunk;
  }
  cv::Mat image = rotate_clockwise(part, rot);
  return "data:image/png;base64," + base64(encode_png(scan_bw(image), PngCompression::scan));
}

}  // namespace mwk::photo
