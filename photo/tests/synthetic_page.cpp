#include "photo/tests/synthetic_page.h"

#include <cairo.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <memory>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "convert/chain.h"
#include "photo/image.h"

namespace mwk::photo::testing {

namespace {

// A typeset piece: its advance width, height above and depth below the baseline, and how to
// draw it with its baseline's left end at (x, y).
struct Piece {
  double width = 0, ascent = 0, descent = 0;
  std::function<void(cairo_t*, double, double)> draw = [](cairo_t*, double, double) {};
};

std::string node_text(xmlNode* node) {
  xmlChar* text = xmlNodeGetContent(node);
  std::string out = text ? reinterpret_cast<const char*>(text) : "";
  xmlFree(text);
  // Trim the blanks that indentation leaves around token text.
  auto first = out.find_first_not_of(" \n\t\r");
  if (first == std::string::npos) return "";
  return out.substr(first, out.find_last_not_of(" \n\t\r") - first + 1);
}

std::vector<xmlNode*> element_children(xmlNode* node) {
  std::vector<xmlNode*> out;
  for (xmlNode* c = node->children; c; c = c->next)
    if (c->type == XML_ELEMENT_NODE) out.push_back(c);
  return out;
}

class MathSetter {
 public:
  explicit MathSetter(cairo_t* measure) : measure_(measure) {}

  Piece set(xmlNode* node, double size) {
    std::string name = reinterpret_cast<const char*>(node->name);
    auto kids = element_children(node);
    if (name == "mi") {
      std::string t = node_text(node);
      // One-letter identifiers are italic, as in print.
      return text(t, size, t.size() == 1 ? "DejaVu Serif Italic" : "DejaVu Serif");
    }
    if (name == "mn") return text(node_text(node), size, "DejaVu Serif");
    if (name == "mtext") return text(node_text(node), size, "Noto Serif CJK SC, DejaVu Serif");
    if (name == "mo") {
      Piece p = text(node_text(node), size, "DejaVu Serif");
      double pad = size * 0.18;
      auto draw = p.draw;
      p.width += 2 * pad;
      p.draw = [draw, pad](cairo_t* cr, double x, double y) { draw(cr, x + pad, y); };
      return p;
    }
    if ((name == "msup" || name == "msub" || name == "msubsup") && kids.size() >= 2) {
      Piece base = set(kids[0], size);
      Piece sub, sup;
      bool has_sub = name != "msup", has_sup = name != "msub";
      if (has_sub) sub = set(kids[1], size * 0.7);
      if (has_sup) sup = set(kids[name == "msubsup" ? 2 : 1], size * 0.7);
      double up = size * 0.45, down = size * 0.25;
      Piece p;
      p.width = base.width + std::max(has_sub ? sub.width : 0, has_sup ? sup.width : 0) + size * 0.05;
      p.ascent = std::max(base.ascent, has_sup ? sup.ascent + up : 0);
      p.descent = std::max(base.descent, has_sub ? sub.descent + down : 0);
      double bw = base.width;
      p.draw = [=](cairo_t* cr, double x, double y) {
        base.draw(cr, x, y);
        if (has_sup) sup.draw(cr, x + bw + size * 0.03, y - up);
        if (has_sub) sub.draw(cr, x + bw + size * 0.03, y + down);
      };
      return p;
    }
    if (name == "mfrac" && kids.size() == 2) {
      Piece num = set(kids[0], size * 0.9), den = set(kids[1], size * 0.9);
      double axis = size * 0.28, gap = size * 0.15, rule = std::max(1.5, size * 0.05);
      double width = std::max(num.width, den.width) + size * 0.3;
      Piece p;
      p.width = width;
      p.ascent = axis + gap + num.descent + num.ascent;
      p.descent = std::max(0.0, den.ascent + gap + den.descent - axis);
      p.draw = [=](cairo_t* cr, double x, double y) {
        num.draw(cr, x + (width - num.width) / 2, y - axis - gap - num.descent);
        den.draw(cr, x + (width - den.width) / 2, y - axis + gap + den.ascent);
        cairo_set_line_width(cr, rule);
        cairo_move_to(cr, x + size * 0.05, y - axis);
        cairo_line_to(cr, x + width - size * 0.05, y - axis);
        cairo_stroke(cr);
      };
      return p;
    }
    if (name == "msqrt") {
      Piece body = row(kids, size);
      double sign = size * 0.6, over = size * 0.12, line = std::max(1.5, size * 0.05);
      Piece p;
      p.width = sign + body.width + size * 0.1;
      p.ascent = body.ascent + over + line;
      p.descent = body.descent + size * 0.05;
      p.draw = [=](cairo_t* cr, double x, double y) {
        double top = y - body.ascent - over, bottom = y + body.descent;
        cairo_set_line_width(cr, line);
        cairo_move_to(cr, x, y - size * 0.2);
        cairo_line_to(cr, x + sign * 0.3, y - size * 0.3);
        cairo_line_to(cr, x + sign * 0.6, bottom);
        cairo_line_to(cr, x + sign, top);
        cairo_line_to(cr, x + p.width, top);
        cairo_stroke(cr);
        body.draw(cr, x + sign + size * 0.05, y);
      };
      return p;
    }
    if (name == "semantics" && !kids.empty()) return set(kids[0], size);
    if (name == "annotation" || name == "annotation-xml") return Piece{};
    // math, mrow, mstyle and anything else: children side by side.
    return row(kids, size);
  }

 private:
  Piece row(const std::vector<xmlNode*>& kids, double size) {
    std::vector<Piece> parts;
    Piece p;
    for (xmlNode* k : kids) {
      parts.push_back(set(k, size));
      p.width += parts.back().width;
      p.ascent = std::max(p.ascent, parts.back().ascent);
      p.descent = std::max(p.descent, parts.back().descent);
    }
    p.draw = [parts](cairo_t* cr, double x, double y) {
      for (const Piece& part : parts) {
        part.draw(cr, x, y);
        x += part.width;
      }
    };
    return p;
  }

  Piece text(const std::string& t, double size, const std::string& family) {
    if (t.empty()) return Piece{};
    auto layout = std::shared_ptr<PangoLayout>(pango_cairo_create_layout(measure_), g_object_unref);
    PangoFontDescription* font = pango_font_description_from_string(family.c_str());
    pango_font_description_set_absolute_size(font, size * PANGO_SCALE);
    pango_layout_set_font_description(layout.get(), font);
    pango_font_description_free(font);
    pango_layout_set_text(layout.get(), t.c_str(), -1);
    PangoRectangle ink, logical;
    pango_layout_get_pixel_extents(layout.get(), &ink, &logical);
    double baseline = double(pango_layout_get_baseline(layout.get())) / PANGO_SCALE;
    Piece p;
    p.width = logical.width;
    // Heights from the ink, as a typesetter stacks a fraction's parts: the font's line spacing
    // would leave gaps wider than any printed or handwritten fraction has.
    p.ascent = std::max(0.0, baseline - ink.y);
    p.descent = std::max(0.0, ink.y + ink.height - baseline);
    p.draw = [layout, baseline](cairo_t* cr, double x, double y) {
      cairo_move_to(cr, x, y - baseline);
      pango_cairo_update_layout(cr, layout.get());
      pango_cairo_show_layout(cr, layout.get());
    };
    return p;
  }

  cairo_t* measure_;
};

Piece set_latex(cairo_t* cr, const std::string& latex, double size) {
  std::string mathml = latex_to_mathml(latex);
  std::unique_ptr<xmlDoc, void (*)(xmlDoc*)> doc(
      xmlReadMemory(mathml.data(), static_cast<int>(mathml.size()), "formula.xml", nullptr, XML_PARSE_NONET),
      xmlFreeDoc);
  if (!doc) throw std::runtime_error("converter gave MathML that does not parse: " + mathml);
  MathSetter setter(cr);
  return setter.set(xmlDocGetRootElement(doc.get()), size);
}

Piece set_line(cairo_t* cr, const std::string& text, double size) {
  auto layout = std::shared_ptr<PangoLayout>(pango_cairo_create_layout(cr), g_object_unref);
  PangoFontDescription* font = pango_font_description_from_string("Noto Sans CJK SC");
  pango_font_description_set_absolute_size(font, size * PANGO_SCALE);
  pango_layout_set_font_description(layout.get(), font);
  pango_font_description_free(font);
  pango_layout_set_text(layout.get(), text.c_str(), -1);
  PangoRectangle logical;
  pango_layout_get_pixel_extents(layout.get(), nullptr, &logical);
  double baseline = double(pango_layout_get_baseline(layout.get())) / PANGO_SCALE;
  Piece p;
  p.width = logical.width;
  p.ascent = baseline;
  p.descent = logical.height - baseline;
  p.draw = [layout, baseline](cairo_t* c, double x, double y) {
    cairo_move_to(c, x, y - baseline);
    pango_cairo_update_layout(c, layout.get());
    pango_cairo_show_layout(c, layout.get());
  };
  return p;
}

// Tight box of the non-white pixels of a grey picture, normalised; nothing when blank.
std::optional<Box> ink_box(const cv::Mat& grey, uchar below) {
  cv::Mat mask = grey < below;
  std::vector<cv::Point> points;
  cv::findNonZero(mask, points);
  if (points.empty()) return std::nullopt;
  cv::Rect r = cv::boundingRect(points);
  return Box{double(r.x) / grey.cols, double(r.y) / grey.rows, double(r.x + r.width) / grey.cols,
             double(r.y + r.height) / grey.rows};
}

// The stored pixels whose display, after `orientation`, is `upright`.
cv::Mat stored_for(const cv::Mat& upright, int orientation) {
  int inverse = orientation == 6 ? 8 : orientation == 8 ? 6 : orientation;
  return apply_orientation(upright, inverse);
}

}  // namespace

Page draw_page(const std::vector<Block>& blocks, cv::Size size, bool sheet_outline, cv::Scalar desk_colour) {
  Page page;
  // Each block is drawn alone on a blank page first, to know its ink box.
  cv::Mat ink_total(size, CV_8UC1, cv::Scalar(255));
  for (const Block& block : blocks) {
    auto one = std::unique_ptr<cairo_surface_t, void (*)(cairo_surface_t*)>(
        cairo_image_surface_create(CAIRO_FORMAT_A8, size.width, size.height), cairo_surface_destroy);
    auto c = std::unique_ptr<cairo_t, void (*)(cairo_t*)>(cairo_create(one.get()), cairo_destroy);
    double font = block.size * size.height;
    Piece piece = block.kind == Block::formula ? set_latex(c.get(), block.content, font)
                                               : set_line(c.get(), block.content, font);
    double x = block.x * size.width, baseline = block.y * size.height + piece.ascent;
    cairo_set_source_rgba(c.get(), 0, 0, 0, 1);
    piece.draw(c.get(), x, baseline);
    cairo_surface_flush(one.get());
    cv::Mat alpha(size, CV_8UC1, cairo_image_surface_get_data(one.get()),
                  static_cast<size_t>(cairo_image_surface_get_stride(one.get())));
    cv::Mat grey = 255 - alpha;
    auto box = ink_box(grey, 160);
    if (!box) throw std::runtime_error("block drew nothing: " + block.content);
    page.boxes.push_back(*box);
    cv::min(ink_total, grey, ink_total);
  }
  // Dark blue-black ink on slightly warm paper.
  cv::Mat paper(size, CV_8UC3, cv::Scalar(228, 240, 246));
  cv::Mat ink_colour(size, CV_8UC3, cv::Scalar(70, 35, 30));
  cv::Mat alpha;
  ink_total.convertTo(alpha, CV_32F, 1.0 / 255);
  cv::Mat alpha3;
  cv::merge(std::vector<cv::Mat>{alpha, alpha, alpha}, alpha3);
  cv::Mat paper_f, ink_f;
  paper.convertTo(paper_f, CV_32FC3);
  ink_colour.convertTo(ink_f, CV_32FC3);
  cv::Mat mixed = paper_f.mul(alpha3) + ink_f.mul(cv::Scalar::all(1) - alpha3);
  mixed.convertTo(page.image, CV_8UC3);
  page.ink = ink_total < 128;
  if (sheet_outline) {
    int margin_x = size.width / 10, margin_y = size.height / 10;
    cv::Mat desk(size, CV_8UC3, desk_colour);
    cv::Rect sheet(margin_x, margin_y, size.width - 2 * margin_x, size.height - 2 * margin_y);
    page.image(sheet).copyTo(desk(sheet));
    page.image = desk;
  }
  return page;
}

Photo photograph(const Page& page, const Shot& shot) {
  Photo photo;
  const cv::Size size = page.image.size();
  cv::Point2f centre(size.width / 2.f, size.height / 2.f);
  cv::Mat turn = cv::getRotationMatrix2D(centre, shot.turn_degrees, 1.0);
  cv::Mat turned;
  cv::warpAffine(page.image, turned, turn, size, cv::INTER_LINEAR, cv::BORDER_REPLICATE);
  cv::warpAffine(page.ink, photo.ink, turn, size, cv::INTER_NEAREST, cv::BORDER_CONSTANT, cv::Scalar(0));
  for (const Box& b : page.boxes) {
    std::vector<cv::Point2f> corners = {{float(b[0] * size.width), float(b[1] * size.height)},
                                        {float(b[2] * size.width), float(b[1] * size.height)},
                                        {float(b[0] * size.width), float(b[3] * size.height)},
                                        {float(b[2] * size.width), float(b[3] * size.height)}};
    cv::transform(corners, corners, turn);
    float left = corners[0].x, right = left, top = corners[0].y, bottom = top;
    for (const auto& p : corners) {
      left = std::min(left, p.x), right = std::max(right, p.x), top = std::min(top, p.y), bottom = std::max(bottom, p.y);
    }
    cv::Rect2f r(left, top, right - left, bottom - top);
    photo.boxes.push_back({std::clamp(r.x / size.width, 0.f, 1.f) * 1.0, std::clamp(r.y / size.height, 0.f, 1.f) * 1.0,
                           std::clamp((r.x + r.width) / size.width, 0.f, 1.f) * 1.0,
                           std::clamp((r.y + r.height) / size.height, 0.f, 1.f) * 1.0});
  }
  // Uneven light: bright at the top left, a soft shadow towards the bottom right corner.
  cv::Mat light(size, CV_32FC1);
  for (int y = 0; y < size.height; ++y) {
    float* row = light.ptr<float>(y);
    for (int x = 0; x < size.width; ++x) {
      double dx = double(x) / size.width, dy = double(y) / size.height;
      double shadow = std::clamp((dx + dy - 0.6) / 1.4, 0.0, 1.0);
      row[x] = static_cast<float>(1.0 - shot.shade * std::pow(shadow, 0.8));
    }
  }
  if (!shot.hard_shadow.empty()) {
    cv::Mat shadow(size, CV_32FC1, cv::Scalar(1.0));
    cv::Rect r(cv::Point(int(shot.hard_shadow.x * size.width), int(shot.hard_shadow.y * size.height)),
               cv::Point(int(shot.hard_shadow.br().x * size.width), int(shot.hard_shadow.br().y * size.height)));
    shadow(r & cv::Rect(cv::Point(), size)).setTo(shot.hard_shadow_light);
    // A short penumbra, as the shadow of something held close over the page has.
    cv::GaussianBlur(shadow, shadow, {0, 0}, 0.004 * size.width);
    light = light.mul(shadow);
  }
  cv::Mat shaded_f;
  turned.convertTo(shaded_f, CV_32FC3);
  cv::Mat light3;
  cv::merge(std::vector<cv::Mat>{light, light, light}, light3);
  shaded_f = shaded_f.mul(light3);
  cv::GaussianBlur(shaded_f, shaded_f, {0, 0}, shot.blur_sigma);
  cv::Mat noise(size, CV_32FC3);
  cv::RNG rng(1234);
  rng.fill(noise, cv::RNG::NORMAL, 0, 3);
  shaded_f += noise;
  shaded_f.convertTo(photo.upright, CV_8UC3);
  photo.jpeg = with_exif_orientation(encode_jpeg(stored_for(photo.upright, shot.orientation), shot.jpeg_quality),
                                     shot.orientation);
  return photo;
}

std::string with_exif_orientation(const std::string& jpeg, int orientation) {
  // Big-endian TIFF: header, one IFD with the orientation entry, no next IFD.
  std::string tiff("MM\0\x2a\0\0\0\x08", 8);
  tiff += std::string("\0\x01", 2);
  tiff += std::string("\x01\x12\0\x03\0\0\0\x01", 8);
  tiff += static_cast<char>(0);
  tiff += static_cast<char>(orientation);
  tiff += std::string("\0\0", 2);
  tiff += std::string("\0\0\0\0", 4);
  std::string payload = std::string("Exif\0\0", 6) + tiff;
  size_t length = payload.size() + 2;
  std::string app1 = "\xFF\xE1";
  app1 += static_cast<char>(length >> 8);
  app1 += static_cast<char>(length & 0xFF);
  return jpeg.substr(0, 2) + app1 + payload + jpeg.substr(2);
}

double coverage(const Box& e, const Box& f) {
  double w = std::min(e[2], f[2]) - std::max(e[0], f[0]);
  double h = std::min(e[3], f[3]) - std::max(e[1], f[1]);
  double area = (e[2] - e[0]) * (e[3] - e[1]);
  if (w <= 0 || h <= 0 || area <= 0) return 0;
  return w * h / area;
}

BenchWorksheet bench_worksheet() {
  BenchWorksheet sheet;
  sheet.blocks = {
      {Block::text, "已知物体的质量和速度，求下列各量", 0.06, 0.04, 0.03},
      {Block::formula, "E_k=\\frac{1}{2}mv^2", 0.08, 0.15, 0.04},
      {Block::formula, "p=mv", 0.6, 0.15, 0.04},
      {Block::formula, "x^2+2x+1=0", 0.08, 0.35, 0.04},
      {Block::formula, "\\sqrt{a^2+b^2}", 0.6, 0.35, 0.04},
      {Block::formula, "v=\\frac{s}{t}", 0.08, 0.55, 0.04},
      {Block::formula, "F=ma", 0.6, 0.55, 0.04},
      {Block::formula, "x=\\frac{-b\\pm\\sqrt{b^2-4ac}}{2a}", 0.08, 0.75, 0.04},
  };
  sheet.page = draw_page(sheet.blocks, {4000, 3000});
  Shot shot;
  shot.orientation = BENCH_ORIENTATION;
  shot.jpeg_quality = 90;
  sheet.photo = photograph(sheet.page, shot);
  return sheet;
}

}  // namespace mwk::photo::testing
