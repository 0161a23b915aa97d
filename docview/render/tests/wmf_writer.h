// Builds Windows Metafile bytes record by record, so tests make the pictures they need instead of
// storing binary fixtures. Coordinates are logical units; parameters are written in the order the
// format stores them (y before x for the single-point records).
//
//   WmfWriter wmf;
//   wmf.placeable(0, 0, 1440, 720, 1440).window(0, 0, 1440, 720);
//   wmf.create_pen(0, 10, 0x000000).select(0).line(0, 0, 1440, 720);
//   std::string bytes = wmf.bytes();
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mwk::docview::testing {

class WmfWriter {
 public:
  using Words = std::vector<std::uint16_t>;

  // The 22-byte placeable header: bounding box and units per inch.
  WmfWriter& placeable(int left, int top, int right, int bottom, int units_per_inch = 1440) {
    placeable_ = {left, top, right, bottom, units_per_inch};
    has_placeable_ = true;
    return *this;
  }
  // Object count written in the metafile header (default: one more than the objects created).
  WmfWriter& object_count(int count) {
    object_count_ = count;
    return *this;
  }

  // Any record: function and parameter words; the size is computed.
  WmfWriter& record(std::uint16_t function, const Words& params) {
    std::string r;
    put32(r, static_cast<std::uint32_t>(3 + params.size()));
    put16(r, function);
    for (auto w : params) put16(r, w);
    records_ += r;
    return *this;
  }
  // A record whose bytes are given as they are (for malformed records).
  WmfWriter& raw(std::string_view bytes) {
    records_ += bytes;
    return *this;
  }

  WmfWriter& window(int org_x, int org_y, int ext_x, int ext_y) {
    record(0x020B, {w(org_y), w(org_x)});
    return record(0x020C, {w(ext_y), w(ext_x)});
  }
  WmfWriter& window_ext(int ext_x, int ext_y) { return record(0x020C, {w(ext_y), w(ext_x)}); }
  WmfWriter& offset_window_org(int dx, int dy) { return record(0x020F, {w(dy), w(dx)}); }

  // Colours are 0xRRGGBB.
  WmfWriter& create_pen(int style, int width, std::uint32_t rgb) {
    ++created_;
    auto [lo, hi] = colorref(rgb);
    return record(0x02FA, {w(style), w(width), 0, lo, hi});
  }
  WmfWriter& create_brush(int style, std::uint32_t rgb) {
    ++created_;
    auto [lo, hi] = colorref(rgb);
    return record(0x02FC, {w(style), lo, hi, 0});
  }
  WmfWriter& create_font(int height, int weight, bool italic, int charset, std::string_view face) {
    ++created_;
    std::string b;
    put16(b, w(height));
    put16(b, 0);  // width
    put16(b, 0);  // escapement
    put16(b, 0);  // orientation
    put16(b, w(weight));
    b += static_cast<char>(italic ? 1 : 0);
    b += '\0';  // underline
    b += '\0';  // strike-out
    b += static_cast<char>(charset);
    b += std::string(4, '\0');  // precisions, quality, pitch and family
    b += face;
    b += '\0';
    if (b.size() % 2) b += '\0';
    return record(0x02FB, to_words(b));
  }
  WmfWriter& create_pattern_brush() {
    ++created_;
    return record(0x01F9, {0, 0, 0, 0});
  }
  WmfWriter& select(int slot) { return record(0x012D, {w(slot)}); }
  WmfWriter& remove(int slot) { return record(0x01F0, {w(slot)}); }
  WmfWriter& save_dc() { return record(0x001E, {}); }
  WmfWriter& restore_dc(int n) { return record(0x0127, {w(n)}); }
  WmfWriter& text_color(std::uint32_t rgb) {
    auto [lo, hi] = colorref(rgb);
    return record(0x0209, {lo, hi});
  }
  WmfWriter& text_align(int flags) { return record(0x012E, {w(flags), 0}); }
  WmfWriter& bk_mode(int mode) { return record(0x0102, {w(mode), 0}); }

  WmfWriter& move_to(int x, int y) { return record(0x0214, {w(y), w(x)}); }
  WmfWriter& line_to(int x, int y) { return record(0x0213, {w(y), w(x)}); }
  WmfWriter& line(int x0, int y0, int x1, int y1) { return move_to(x0, y0).line_to(x1, y1); }
  WmfWriter& polygon(const std::vector<std::pair<int, int>>& points) { return poly(0x0324, points); }
  WmfWriter& polyline(const std::vector<std::pair<int, int>>& points) { return poly(0x0325, points); }
  WmfWriter& poly_polygon(const std::vector<std::vector<std::pair<int, int>>>& rings) {
    Words p{w(static_cast<int>(rings.size()))};
    for (const auto& r : rings) p.push_back(w(static_cast<int>(r.size())));
    for (const auto& r : rings)
      for (auto [x, y] : r) p.push_back(w(x)), p.push_back(w(y));
    return record(0x0538, p);
  }
  WmfWriter& rectangle(int left, int top, int right, int bottom) {
    return record(0x041B, {w(bottom), w(right), w(top), w(left)});
  }
  WmfWriter& ellipse(int left, int top, int right, int bottom) {
    return record(0x0418, {w(bottom), w(right), w(top), w(left)});
  }
  WmfWriter& round_rect(int left, int top, int right, int bottom, int corner_w, int corner_h) {
    return record(0x061C, {w(corner_h), w(corner_w), w(bottom), w(right), w(top), w(left)});
  }
  WmfWriter& text_out(int x, int y, std::string_view text) {
    std::string b;
    put16(b, w(static_cast<int>(text.size())));
    b += text;
    if (b.size() % 2) b += '\0';
    put16(b, w(y));
    put16(b, w(x));
    return record(0x0521, to_words(b));
  }
  // Options 0, or with bit 2 / 4 followed by a clipping rectangle; advances one per byte, or none.
  WmfWriter& ext_text_out(int x, int y, std::string_view text, const std::vector<int>& advances = {},
                          int options = 0) {
    std::string b;
    put16(b, w(y));
    put16(b, w(x));
    put16(b, w(static_cast<int>(text.size())));
    put16(b, w(options));
    if (options & 6)
      for (int i = 0; i < 4; ++i) put16(b, 0);
    b += text;
    if (b.size() % 2) b += '\0';
    for (int a : advances) put16(b, w(a));
    return record(0x0A32, to_words(b));
  }
  WmfWriter& eof() { return record(0x0000, {}); }

  // The metafile: placeable header (if set), metafile header, records, and an end record unless
  // `with_eof` is false.
  std::string bytes(bool with_eof = true) const {
    std::string body = records_;
    if (with_eof) {
      put32(body, 3);
      put16(body, 0);
    }
    std::string out;
    if (has_placeable_) {
      std::string p;
      put32(p, 0x9AC6CDD7);
      put16(p, 0);
      put16(p, w(placeable_[0]));
      put16(p, w(placeable_[1]));
      put16(p, w(placeable_[2]));
      put16(p, w(placeable_[3]));
      put16(p, w(placeable_[4]));
      put32(p, 0);
      std::uint16_t checksum = 0;
      for (std::size_t i = 0; i < p.size(); i += 2)
        checksum ^= static_cast<std::uint16_t>(static_cast<unsigned char>(p[i]) | static_cast<unsigned char>(p[i + 1]) << 8);
      put16(p, checksum);
      out += p;
    }
    put16(out, 1);  // memory metafile
    put16(out, 9);  // header size in words
    put16(out, 0x0300);
    put32(out, static_cast<std::uint32_t>((18 + body.size()) / 2));
    put16(out, w(object_count_ >= 0 ? object_count_ : created_ + 1));
    put32(out, 0);  // largest record, unused here
    put16(out, 0);
    return out + body;
  }

  static std::uint16_t w(int v) { return static_cast<std::uint16_t>(static_cast<std::int16_t>(v)); }

 private:
  WmfWriter& poly(std::uint16_t function, const std::vector<std::pair<int, int>>& points) {
    Words p{w(static_cast<int>(points.size()))};
    for (auto [x, y] : points) p.push_back(w(x)), p.push_back(w(y));
    return record(function, p);
  }
  static std::pair<std::uint16_t, std::uint16_t> colorref(std::uint32_t rgb) {
    std::uint8_t r = rgb >> 16 & 0xFF, g = rgb >> 8 & 0xFF, b = rgb & 0xFF;
    return {static_cast<std::uint16_t>(r | g << 8), b};
  }
  static Words to_words(const std::string& b) {
    Words out;
    for (std::size_t i = 0; i + 1 < b.size(); i += 2)
      out.push_back(static_cast<std::uint16_t>(static_cast<unsigned char>(b[i]) | static_cast<unsigned char>(b[i + 1]) << 8));
    return out;
  }
  static void put16(std::string& s, std::uint16_t v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>(v >> 8);
  }
  static void put32(std::string& s, std::uint32_t v) {
    put16(s, static_cast<std::uint16_t>(v & 0xFFFF));
    put16(s, static_cast<std::uint16_t>(v >> 16));
  }

  bool has_placeable_ = false;
  std::array<int, 5> placeable_{};
  int object_count_ = -1;
  int created_ = 0;
  std::string records_;
};

}  // namespace mwk::docview::testing
