/*
 * Turns the bytes of a Windows metafile into a BGR picture drawn with cairo and pango, or nothing
 * when the bytes are an enhanced metafile, are unreadable or leave no visible ink. `render` reads
 * the optional placeable header and the standard header, then walks the records in file order and
 * hands each one to an `Interpreter`. The `Interpreter` keeps the drawing state, a stack of saved
 * states and a table of created objects, and creates its canvas lazily on the first drawing
 * record. Every drawing step adds to a work count, and the walk stops once the budget is spent. A
 * record with too few parameters is skipped; any other failure abandons the whole picture.
 */
#include "docview/render/wmf_render.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <set>
#include <stdexcept>
#include <variant>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "docview/render/cairo_canvas.h"
#include "docview/render/wmf_text.h"
#include "foundation/log.h"
#include "foundation/text.h"
#include "docview/render/png_writer.h"

namespace mwk::docview::wmf_render {
namespace {

using namespace render_detail;

// Marks a placeable header of PLACEABLE_SIZE bytes ahead of the standard one; without it the file
// begins with the standard header.
constexpr std::uint32_t PLACEABLE_KEY = 0x9AC6CDD7;
constexpr std::size_t PLACEABLE_SIZE = 22;
// Used when there is no placeable header, or when its units-per-inch word is zero.
constexpr int DEFAULT_UNITS_PER_INCH = 1440;
// Pixels per inch at scale 1; the canvas is drawn at BASE_DPI times the requested scale.
constexpr double BASE_DPI = 96.0;
// Mapped coordinates are kept within cairo's fixed-point range.
constexpr double COORDINATE_LIMIT = 1.0e6;
// Drawing work per picture, in device pixels touched: generous for clip art that overlaps many
// filled shapes, yet a crafted file of a million full-canvas fills stops in about a second.
constexpr double WORK_PER_CANVAS_PIXEL = 256.0;
// Floor of the budget, so a small canvas still has room for many overlapping shapes.
constexpr double MIN_WORK_BUDGET = 16.0e6;
constexpr double TEXT_WORK = 16384.0;  // a text layout costs about as much as filling this many pixels

// Record functions.
enum Function : std::uint16_t {
  // Only the functions handled in Interpreter::record are drawn or tracked; any other function
  // reaches the default branch and is skipped.
  EOF_RECORD = 0x0000,
  SAVE_DC = 0x001E,
  CREATE_PALETTE = 0x00F7,
  SET_BK_MODE = 0x0102,
  RESTORE_DC = 0x0127,
  SELECT_OBJECT = 0x012D,
  SET_TEXT_ALIGN = 0x012E,
  DIB_CREATE_PATTERN_BRUSH = 0x0142,
  DELETE_OBJECT = 0x01F0,
  CREATE_PATTERN_BRUSH = 0x01F9,
  SET_TEXT_COLOR = 0x0209,
  SET_WINDOW_ORG = 0x020B,
  SET_WINDOW_EXT = 0x020C,
  OFFSET_WINDOW_ORG = 0x020F,
  LINE_TO = 0x0213,
  MOVE_TO = 0x0214,
  CREATE_PEN_INDIRECT = 0x02FA,
  CREATE_FONT_INDIRECT = 0x02FB,
  CREATE_BRUSH_INDIRECT = 0x02FC,
  POLYGON = 0x0324,
  POLYLINE = 0x0325,
  ELLIPSE = 0x0418,
  RECTANGLE = 0x041B,
  TEXT_OUT = 0x0521,
  POLY_POLYGON = 0x0538,
  ROUND_RECT = 0x061C,
  CREATE_REGION = 0x06FF,
  EXT_TEXT_OUT = 0x0A32,
};

// Text alignment flags.
constexpr int TA_UPDATECP = 1;
// TA_CENTER holds TA_RIGHT's bit and TA_BASELINE holds TA_BOTTOM's bit, so text() tests their full
// masks before the single bits.
constexpr int TA_RIGHT = 2;
constexpr int TA_CENTER = 6;
constexpr int TA_BOTTOM = 8;
constexpr int TA_BASELINE = 24;
// A pen of style PS_NULL draws no outline, and only a brush of style BS_SOLID fills.
constexpr int PS_NULL = 5;
constexpr int BS_SOLID = 0;
// When either option is set, EXT_TEXT_OUT carries an 8-byte rectangle ahead of its string, which
// moves the string's offset.
constexpr int ETO_OPAQUE = 2;
constexpr int ETO_CLIPPED = 4;

// A RecordError makes render skip just that record, while any other exception, HeaderError
// included, ends the whole picture.
struct RecordError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
struct HeaderError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Little-endian reads with no bounds check; callers check the size first.
std::uint16_t read_u16(std::string_view d, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(d[at]) | static_cast<unsigned char>(d[at + 1]) << 8);
}
std::uint32_t read_u32(std::string_view d, std::size_t at) {
  return read_u16(d, at) | static_cast<std::uint32_t>(read_u16(d, at + 2)) << 16;
}

// The parameters of one record, every read checked against what the record holds.
class Params {
 public:
  // A view of a record's bytes after its 6-byte size-and-function header. Every read out of range
  // throws RecordError instead of reading past the record.
  explicit Params(std::string_view bytes) : bytes_(bytes) {}
  std::size_t size() const { return bytes_.size(); }
  std::size_t words() const { return bytes_.size() / 2; }
  std::uint16_t u(std::size_t word) const {
    if (word >= words()) throw RecordError("record too short");
    return read_u16(bytes_, word * 2);
  }
  std::int16_t s(std::size_t word) const { return static_cast<std::int16_t>(u(word)); }
  unsigned char byte(std::size_t at) const {
    if (at >= bytes_.size()) throw RecordError("record too short");
    return static_cast<unsigned char>(bytes_[at]);
  }
  std::string_view bytes(std::size_t at, std::size_t count) const {
    // Written as a subtraction, so that a huge count cannot overflow at + count and slip past the
    // check.
    if (at > bytes_.size() || count > bytes_.size() - at) throw RecordError("string beyond the record");
    return bytes_.substr(at, count);
  }
  // Called before allocating from a count read out of the record, so a count larger than the
  // record fails early instead of allocating.
  void need_words(std::size_t count) const {
    if (count > words()) throw RecordError("fewer parameters than the record's counts say");
  }

 private:
  std::string_view bytes_;
};

// The defaults act until a pen is selected: a solid pen one logical unit wide, in black.
struct Pen {
  int style = 0;
  int width = 1;
  Rgb colour{0, 0, 0};
};
// Colour components range from 0 to 1, so the default brush fills white.
struct Brush {
  int style = BS_SOLID;
  Rgb colour{1, 1, 1};
};
struct Font {
  int height = 0;
  int weight = 400;
  bool italic = false;
  int charset = 0;
  std::string face;  // UTF-8
};
// Fills an object slot for records whose object is never drawn, so that later slot numbers still
// match the file's.
struct Placeholder {};
using Object = std::variant<Pen, Brush, Font, Placeholder>;

struct Point {
  double x = 0, y = 0;
};

// The whole state is copied by SAVE_DC and brought back by RESTORE_DC. While extent is empty, the
// window comes from the logical bounds worked out in ensure_canvas.
struct DrawingState {
  double origin_x = 0, origin_y = 0;
  std::optional<Point> extent;
  Pen pen;
  Brush brush;
  std::optional<Font> font;
  Rgb text_colour{0, 0, 0};
  int text_align = 0;
  int background_mode = 1;
  // Current position in logical units, set by MOVE_TO and LINE_TO and advanced by text drawn with
  // TA_UPDATECP.
  double position_x = 0, position_y = 0;
};

// Object slots: a new object takes the lowest empty slot, or a new one at the end. Slots that
// have never held an object all lie at the end, so the header's object count need not be
// allocated up front (it may say 65535).
class ObjectTable {
 public:
  // std::set keeps freed slots in order, so begin() is the lowest. For example, with slots 0 to 2
  // filled and slot 1 deleted, the next object goes to slot 1.
  void add(Object object) {
    std::size_t slot = slots_.size();
    if (!freed_.empty()) {
      slot = *freed_.begin();
      freed_.erase(freed_.begin());
      slots_[slot] = std::move(object);
      return;
    }
    slots_.push_back(std::move(object));
  }
  // An out-of-range or already empty slot is ignored, so deleting the same slot twice frees it
  // once.
  void remove(std::size_t slot) {
    if (slot >= slots_.size() || !slots_[slot]) return;
    slots_[slot].reset();
    freed_.insert(slot);
  }
  // Returns nullptr for an empty or out-of-range slot, which SELECT_OBJECT treats as nothing to
  // select.
  const Object* at(std::size_t slot) const {
    if (slot >= slots_.size() || !slots_[slot]) return nullptr;
    return &*slots_[slot];
  }

 private:
  std::vector<std::optional<Object>> slots_;
  std::set<std::size_t> freed_;  // emptied slots, all below slots_.size()
};

struct Headers {
  std::optional<std::array<int, 4>> bounds;  // left, top, right, bottom of the placeable header
  int units_per_inch = DEFAULT_UNITS_PER_INCH;
  std::size_t records_at = 0;
};

// With a placeable header, the bounds are four signed words at bytes 6 to 12 and units per inch is
// the word at byte 14. The standard header then starts at byte 22. Its second word gives its own
// size in words, so a size of 9 puts the first record at 22 + 18 = 40.
Headers read_headers(std::string_view data) {
  Headers h;
  std::size_t at = 0;
  if (data.size() >= PLACEABLE_SIZE && read_u32(data, 0) == PLACEABLE_KEY) {
    auto s16 = [&](std::size_t o) { return static_cast<int>(static_cast<std::int16_t>(read_u16(data, o))); };
    h.bounds = std::array<int, 4>{s16(6), s16(8), s16(10), s16(12)};
    int upi = read_u16(data, 14);
    h.units_per_inch = upi == 0 ? DEFAULT_UNITS_PER_INCH : upi;
    at = PLACEABLE_SIZE;
  }
  // The standard header must be 12 bytes or more long; anything shorter throws HeaderError, which
  // ends the render.
  if (data.size() < at + 12) throw HeaderError("metafile header missing or cut short");
  h.records_at = at + static_cast<std::size_t>(read_u16(data, at + 2)) * 2;
  return h;
}

// NaN and infinities become 0, so that no value passed to cairo is non-finite or outside its
// coordinate range.
double clamp_coordinate(double v) {
  if (!std::isfinite(v)) return 0;
  return std::clamp(v, -COORDINATE_LIMIT, COORDINATE_LIMIT);
}

// Families standing in for the Windows and Mac fonts that equation editors name: SimSun and the
// Song faces are Noto Serif CJK SC here, Times New Roman is DejaVu Serif Condensed (close to its
// widths) and STIX, which carries the Symbol font's Greek and operators, is DejaVu Serif. Pango
// falls back by itself for characters a family lacks.
enum class Face { east_asian, times, general };

// An East Asian charset, or a character in the range 0x3400 to 0x9FFF, picks the CJK face. A
// "times" face name picks the condensed serif only for code points below 0x370, so Greek and later
// scripts take the general face.
Face face_for(const Font* font, char32_t c) {
  int charset = font ? font->charset : 0;
  if (charset == wmf_text::CHARSET_SHIFTJIS || charset == wmf_text::CHARSET_HANGUL ||
      charset == wmf_text::CHARSET_GB2312 || charset == wmf_text::CHARSET_BIG5 || (c >= 0x3400 && c <= 0x9FFF))
    return Face::east_asian;
  if (font && to_lower(font->face).find("times") != std::string::npos && c < 0x370) return Face::times;
  return Face::general;
}

// There is one Interpreter per picture: render calls record for each record in file order, then
// calls finish once. The canvas is created on the first drawing record, so window settings made
// before it decide the logical area when the file has no placeable header.
class Interpreter {
 public:
  Interpreter(const Headers& headers, double scale, int max_px)
      : headers_(headers), scale_(scale), max_px_(max_px) {}

  void record(std::uint16_t function, const Params& p);
  // Always false before the canvas exists, since no drawing work has been counted yet.
  bool over_budget() const { return canvas_ && work_ > budget_; }
  // The drawing as BGR, or nothing when nothing was drawn.
  std::optional<cv::Mat> finish();

 private:
  void ensure_canvas();
  // Maps a logical coordinate onto the unshrunk canvas. For example, with window origin 0, width
  // 1440 and a canvas 288 wide, x = 720 maps to 144.
  double map_x(double x) const {
    return clamp_coordinate((x - window_x()) * canvas_w_ / window_w());
  }
  double map_y(double y) const {
    return clamp_coordinate((y - window_y()) * canvas_h_ / window_h());
  }
  double window_x() const { return state_.extent ? state_.origin_x : logical_left_; }
  double window_y() const { return state_.extent ? state_.origin_y : logical_top_; }
  // A zero extent counts as 1, so that the mappings never divide by zero.
  double window_w() const {
    double w = state_.extent ? state_.extent->x : logical_w_;
    return w == 0 ? 1 : w;
  }
  double window_h() const {
    double h = state_.extent ? state_.extent->y : logical_h_;
    return h == 0 ? 1 : h;
  }
  // Absolute values, so that a flipped window (negative extent) still gives positive line widths
  // and font sizes.
  double scale_x() const { return std::abs(canvas_w_ / window_w()); }
  double scale_y() const { return std::abs(canvas_h_ / window_h()); }

  void add_work(double x0, double y0, double x1, double y1, double extra);
  double line_width() const;
  bool snap_outline() const;
  Point device(double x, double y, bool snap) const;
  void figure(const std::vector<std::vector<Point>>& rings, bool closed);
  void box(const Params& p, std::size_t first_word, int kind);
  void paint_path(double x0, double y0, double x1, double y1, bool fillable);
  void text(double x, double y, std::string_view bytes, const std::vector<int>* advances);
  FontDescription font_description(Face face, double pixels) const;

  Headers headers_;
  double scale_;
  int max_px_;
  DrawingState state_;
  std::vector<DrawingState> saved_;
  ObjectTable objects_;

  Surface surface_;
  Context cairo_;
  Layout layout_;
  // Set once in ensure_canvas from the placeable bounds, the window or a 1000-unit square, and
  // used as the window while no extent has been set.
  double logical_left_ = 0, logical_top_ = 0, logical_w_ = 1, logical_h_ = 1;
  double canvas_w_ = 0, canvas_h_ = 0;  // the canvas before the shrink to max_px
  double shrink_ = 1;
  // work_ counts output pixels touched plus fixed costs; budget_ is fixed when the canvas is
  // created.
  double work_ = 0, budget_ = 0;
  bool canvas_ = false;
};

// For example, bounds 0 to 1440 at 1440 units per inch and scale 3 give 288 dpi, so the canvas is
// 288 pixels a side. A max_px of 200 then sets shrink_ to 200/288, and the surface is 200 by 200.
void Interpreter::ensure_canvas() {
  if (canvas_) return;
  double left = 0, top = 0, right = 1000, bottom = 1000;
  if (headers_.bounds) {
    left = (*headers_.bounds)[0], top = (*headers_.bounds)[1];
    right = (*headers_.bounds)[2], bottom = (*headers_.bounds)[3];
  } else if (state_.extent) {
    left = state_.origin_x, top = state_.origin_y;
    right = left + state_.extent->x, bottom = top + state_.extent->y;
  }
  logical_left_ = left, logical_top_ = top;
  // A zero-width or zero-height logical area counts as 1 unit, so the sizes below stay finite.
  logical_w_ = right - left == 0 ? 1 : right - left;
  logical_h_ = bottom - top == 0 ? 1 : bottom - top;
  double dpi = BASE_DPI * scale_;
  double want_w = std::abs(logical_w_) / headers_.units_per_inch * dpi;
  double want_h = std::abs(logical_h_) / headers_.units_per_inch * dpi;
  // A side beyond the limit shrinks both, so that the picture keeps its proportions.
  double longer_wanted = std::max(want_w, want_h);
  if (longer_wanted > MAX_CANVAS_SIDE) {
    want_w *= MAX_CANVAS_SIDE / longer_wanted;
    want_h *= MAX_CANVAS_SIDE / longer_wanted;
  }
  auto side = [](double pixels) {
    pixels = std::round(pixels);
    // A NaN or infinite size becomes 0 before the clamp, which then raises it to the smallest
    // allowed side.
    return std::clamp(std::isfinite(pixels) ? pixels : 0.0, double(MIN_CANVAS_SIDE), double(MAX_CANVAS_SIDE));
  };
  canvas_w_ = side(want_w);
  canvas_h_ = side(want_h);
  // The shrink to max_px is drawn directly at the smaller size rather than resampled afterwards.
  double longer = std::max(canvas_w_, canvas_h_);
  shrink_ = longer > max_px_ ? max_px_ / longer : 1.0;
  int out_w = std::max(1, static_cast<int>(std::lround(canvas_w_ * shrink_)));
  int out_h = std::max(1, static_cast<int>(std::lround(canvas_h_ * shrink_)));
  // The RGB24 surface has no alpha and is painted white first, so has_ink can later measure
  // drawing as darkness.
  surface_ = make_surface(CAIRO_FORMAT_RGB24, out_w, out_h);
  cairo_ = make_context(surface_.get());
  cairo_set_source_rgb(cairo_.get(), 1, 1, 1);
  cairo_paint(cairo_.get());
  // All later drawing uses unshrunk canvas coordinates; this scale maps them onto the smaller
  // surface.
  cairo_scale(cairo_.get(), static_cast<double>(out_w) / canvas_w_, static_cast<double>(out_h) / canvas_h_);
  cairo_set_line_join(cairo_.get(), CAIRO_LINE_JOIN_ROUND);
  cairo_set_line_cap(cairo_.get(), CAIRO_LINE_CAP_ROUND);
  // Even-odd filling lets the inner rings of a POLY_POLYGON cut holes.
  cairo_set_fill_rule(cairo_.get(), CAIRO_FILL_RULE_EVEN_ODD);
  layout_ = make_layout(cairo_.get());
  // For example, a 1000 by 1000 surface gets a budget of 256 million; anything under 62,500 pixels
  // gets MIN_WORK_BUDGET.
  budget_ = std::max(MIN_WORK_BUDGET, WORK_PER_CANVAS_PIXEL * out_w * out_h);
  canvas_ = true;
}

void Interpreter::add_work(double x0, double y0, double x1, double y1, double extra) {
  // Only the part of the box inside the canvas counts. Multiplying by shrink_ squared converts
  // canvas pixels into surface pixels.
  double w = std::clamp(std::max(x0, x1), 0.0, canvas_w_) - std::clamp(std::min(x0, x1), 0.0, canvas_w_);
  double h = std::clamp(std::max(y0, y1), 0.0, canvas_h_) - std::clamp(std::min(y0, y1), 0.0, canvas_h_);
  work_ += w * h * shrink_ * shrink_ + extra;
}

// Outlines of odd whole-pixel width are drawn through pixel centres, as the device lights the
// pixel right of and below a coordinate: a 1-pixel line then covers one pixel row, not two grey ones.
bool Interpreter::snap_outline() const {
  // Snapping needs a one-to-one canvas: once shrunk, canvas pixel centres no longer fall on
  // surface pixel centres.
  if (shrink_ != 1.0 || state_.pen.style == PS_NULL) return false;
  return static_cast<long>(line_width()) % 2 == 1;
}

Point Interpreter::device(double x, double y, bool snap) const {
  double px = map_x(x), py = map_y(y);
  if (snap) px = std::floor(px) + 0.5, py = std::floor(py) + 0.5;
  return {px, py};
}

double Interpreter::line_width() const {
  // A zero-width pen draws one pixel wide. Other widths follow the horizontal scale, rounded to at
  // least 1, so width 15 at scale 0.2 gives 3, which is odd and so gets snapped.
  if (state_.pen.width == 0) return 1;
  double w = std::max(1.0, std::round(std::abs(state_.pen.width) * scale_x()));
  return std::min(w, double(MAX_CANVAS_SIDE));
}

// Builds every ring into one cairo path while tracking its device bounding box for the work count.
// Open figures (LINE_TO, POLYLINE) are stroked but never filled.
void Interpreter::figure(const std::vector<std::vector<Point>>& rings, bool closed) {
  ensure_canvas();
  cairo_t* c = cairo_.get();
  cairo_new_path(c);
  double x0 = 1e18, y0 = 1e18, x1 = -1e18, y1 = -1e18;
  bool any = false;
  bool snap = snap_outline();
  for (const auto& ring : rings) {
    // A ring of fewer than two points adds nothing; if every ring is like that, nothing is
    // painted.
    if (ring.size() < 2) continue;
    any = true;
    for (std::size_t i = 0; i < ring.size(); ++i) {
      auto [x, y] = device(ring[i].x, ring[i].y, snap);
      x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
      if (i == 0) cairo_move_to(c, x, y);
      else cairo_line_to(c, x, y);
    }
    if (closed) cairo_close_path(c);
  }
  if (!any) return;
  paint_path(x0, y0, x1, y1, closed);
}

// Rectangle (kind 0), ellipse (1) or rounded rectangle (2) from bottom, right, top, left.
void Interpreter::box(const Params& p, std::size_t first, int kind) {
  // The record stores its corners as bottom, right, top, left, in that order from first_word.
  double bottom = p.s(first), right = p.s(first + 1), top = p.s(first + 2), left = p.s(first + 3);
  ensure_canvas();
  bool snap = snap_outline();
  auto [xa, ya] = device(left, top, snap);
  auto [xb, yb] = device(right, bottom, snap);
  // Ordering the corners keeps w and h positive when the window flips an axis.
  double x0 = std::min(xa, xb), x1 = std::max(xa, xb), y0 = std::min(ya, yb), y1 = std::max(ya, yb);
  double w = x1 - x0, h = y1 - y0;
  cairo_t* c = cairo_.get();
  cairo_new_path(c);
  if (kind == 1) {
    if (w < 1e-3 || h < 1e-3) {
      cairo_move_to(c, x0, y0);  // a degenerate ellipse is its outline: a line
      cairo_line_to(c, x1, y1);
    } else {
      // The unit circle is scaled only while the path is built. Restoring the matrix before the
      // stroke keeps the pen width even instead of stretched.
      cairo_save(c);
      cairo_translate(c, (x0 + x1) / 2, (y0 + y1) / 2);
      cairo_scale(c, w / 2, h / 2);
      cairo_arc(c, 0, 0, 1, 0, 2 * M_PI);
      cairo_restore(c);
    }
  } else if (kind == 2) {
    // The corner radius is a sixth of the shorter side. The two words ROUND_RECT holds ahead of
    // its corners are skipped and do not size the corners.
    double r = std::min(w, h) / 6;
    cairo_new_sub_path(c);
    cairo_arc(c, x1 - r, y0 + r, r, -M_PI / 2, 0);
    cairo_arc(c, x1 - r, y1 - r, r, 0, M_PI / 2);
    cairo_arc(c, x0 + r, y1 - r, r, M_PI / 2, M_PI);
    cairo_arc(c, x0 + r, y0 + r, r, M_PI, 3 * M_PI / 2);
    cairo_close_path(c);
  } else {
    cairo_rectangle(c, x0, y0, w, h);
  }
  paint_path(x0, y0, x1, y1, true);
}

// Fills the current path with the brush (when it may be filled) and strokes it with the pen,
// counting the work of its box (x0, y0)-(x1, y1); leaves no path behind.
void Interpreter::paint_path(double x0, double y0, double x1, double y1, bool fillable) {
  // Every shape adds its box, grown by the line width, plus a fixed cost of 256.
  cairo_t* c = cairo_.get();
  double lw = line_width();
  add_work(x0 - lw, y0 - lw, x1 + lw, y1 + lw, 256);
  bool outline = state_.pen.style != PS_NULL;
  if (fillable && state_.brush.style == BS_SOLID) {
    cairo_set_source_rgb(c, state_.brush.colour.r, state_.brush.colour.g, state_.brush.colour.b);
    // fill_preserve keeps the path for the stroke that follows; without an outline the path is
    // simply consumed by the fill.
    if (outline) cairo_fill_preserve(c);
    else cairo_fill(c);
  }
  if (outline) {
    cairo_set_source_rgb(c, state_.pen.colour.r, state_.pen.colour.g, state_.pen.colour.b);
    cairo_set_line_width(c, lw);
    cairo_stroke(c);
  }
  cairo_new_path(c);
}

FontDescription Interpreter::font_description(Face face, double pixels) const {
  // Maps a Face to its family. Weights of 600 and up become bold and italic is kept, but not for
  // the CJK face.
  const Font* font = state_.font ? &*state_.font : nullptr;
  FontDescription d(pango_font_description_new());
  switch (face) {
    case Face::east_asian:
      pango_font_description_set_family(d.get(), "Noto Serif CJK SC");
      break;
    case Face::times:
      pango_font_description_set_family(d.get(), "DejaVu Serif");
      pango_font_description_set_stretch(d.get(), PANGO_STRETCH_CONDENSED);
      break;
    case Face::general:
      pango_font_description_set_family(d.get(), "DejaVu Serif");
      break;
  }
  if (face != Face::east_asian && font) {
    if (font->weight >= 600) pango_font_description_set_weight(d.get(), PANGO_WEIGHT_BOLD);
    if (font->italic) pango_font_description_set_style(d.get(), PANGO_STYLE_ITALIC);
  }
  // Absolute size is in device pixels times PANGO_SCALE, not in points.
  pango_font_description_set_absolute_size(d.get(), pixels * PANGO_SCALE);
  return d;
}

// Decodes the string with the selected font's charset and draws it at the mapped point, using the
// alignment flags and, when present, per-character advances.
void Interpreter::text(double x, double y, std::string_view bytes, const std::vector<int>* advances) {
  ensure_canvas();
  const Font* font = state_.font ? &*state_.font : nullptr;
  std::vector<wmf_text::Char> chars =
      wmf_text::decode(bytes, font ? font->charset : 0, font ? std::string_view(font->face) : std::string_view());
  std::string utf8;
  for (const auto& ch : chars) wmf_text::append_utf8(utf8, ch.code);
  // Text that is empty or only whitespace after decoding is not drawn and does not move the
  // current position.
  if (trim_view(utf8).empty()) return;
  // With TA_UPDATECP, the record's own coordinates are ignored and the text starts at the current
  // position.
  if (state_.text_align & TA_UPDATECP) x = state_.position_x, y = state_.position_y;

  double pixels;
  if (font) {
    // A negative height is the character height itself; a positive one includes leading, so 82% of
    // it is used. For example, height 100 at scale_y 0.2 gives round(16.4) = 16 pixels, while -20
    // gives 4.
    double k = font->height < 0 ? 1.0 : 0.82;  // a positive height is the cell, leading included
    pixels = std::max(4.0, std::round(std::abs(font->height) * scale_y() * k));
  } else {
    pixels = std::max(4.0, std::round(12 * scale_y()));
  }
  // The size is capped at the largest canvas side before cacheable_font_size adjusts it.
  pixels = cacheable_font_size(std::min(pixels, double(MAX_CANVAS_SIDE)));

  int align = state_.text_align;
  enum { top, bottom, baseline } vertical =
      (align & TA_BASELINE) == TA_BASELINE ? baseline : (align & TA_BOTTOM) ? bottom : top;
  enum { left, centre, right } horizontal =
      (align & TA_CENTER) == TA_CENTER ? centre : (align & TA_RIGHT) ? right : left;

  cairo_t* c = cairo_.get();
  PangoLayout* layout = layout_.get();
  cairo_set_source_rgb(c, state_.text_colour.r, state_.text_colour.g, state_.text_colour.b);
  // Draws `piece` with its anchor at (px, py); returns its width.
  auto draw = [&](const std::string& piece, Face face, double px, double py, bool anchored) {
    FontDescription d = font_description(face, pixels);
    pango_layout_set_font_description(layout, d.get());
    pango_layout_set_text(layout, piece.data(), static_cast<int>(piece.size()));
    PangoRectangle logical;
    pango_layout_get_extents(layout, nullptr, &logical);
    double width = logical.width / double(PANGO_SCALE), height = logical.height / double(PANGO_SCALE);
    double baseline_y = pango_layout_get_baseline(layout) / double(PANGO_SCALE);
    double left_x = px;
    if (anchored && horizontal == centre) left_x -= width / 2;
    if (anchored && horizontal == right) left_x -= width;
    // For baseline alignment the layout's baseline is lifted to py; for bottom, its full logical
    // height is.
    double top_y = vertical == baseline ? py - baseline_y : vertical == bottom ? py - height : py;
    left_x = clamp_coordinate(left_x), top_y = clamp_coordinate(top_y);
    add_work(left_x, top_y, left_x + width, top_y + height, TEXT_WORK);
    cairo_move_to(c, left_x, top_y);
    pango_cairo_show_layout(c, layout);
    return width;
  };

  double start_x = map_x(x), start_y = map_y(y);
  // Per-character advances are per byte: a double-byte character moves by the sum of its two.
  bool per_byte = advances && advances->size() >= bytes.size();
  bool per_char = advances && (per_byte || advances->size() >= chars.size());
  // Advances are used only for left-aligned text; centred or right-aligned text is laid out as one
  // piece.
  if (per_char && horizontal == left) {
    double pen_x = start_x, moved = 0;
    std::size_t byte_index = 0;
    for (std::size_t i = 0; i < chars.size(); ++i) {
      std::string piece;
      wmf_text::append_utf8(piece, chars[i].code);
      // Spaces are not drawn, but they still advance the pen.
      if (chars[i].code != U' ') draw(piece, face_for(font, chars[i].code), pen_x, start_y, false);
      double advance = 0;
      if (per_byte)
        for (int b = 0; b < chars[i].bytes; ++b) advance += (*advances)[byte_index + b];
      else
        advance = (*advances)[i];
      byte_index += chars[i].bytes;
      // Advances are in logical units, so they are scaled to canvas pixels; the budget check lets
      // a long string stop partway.
      pen_x = clamp_coordinate(pen_x + advance * scale_x());
      moved += advance;
      if (over_budget()) break;
    }
    // The current position moves by the logical advances actually walked, even when the budget cut
    // the loop short.
    if (align & TA_UPDATECP) state_.position_x += moved;
    return;
  }
  // chars cannot be empty here, since the trimmed text was not empty. The whole string takes the
  // face chosen for its first character.
  double width = draw(utf8, face_for(font, chars.front().code), start_x, start_y, true);
  // The measured pixel width is turned back into logical units to move the current position.
  if (align & TA_UPDATECP) state_.position_x += width / scale_x();
}

// Applies one record: state and object records change state_ or objects_, and drawing records call
// figure, box or text. Params throws RecordError when a record is too short.
void Interpreter::record(std::uint16_t function, const Params& p) {
  switch (function) {
    case SET_WINDOW_ORG:
      // Window and position records store y before x.
      state_.origin_y = p.s(0), state_.origin_x = p.s(1);
      break;
    case SET_WINDOW_EXT:
      state_.extent = Point{double(p.s(1)), double(p.s(0))};
      break;
    case OFFSET_WINDOW_ORG:
      state_.origin_y += p.s(0), state_.origin_x += p.s(1);
      break;
    case SET_TEXT_COLOR:
      // The colour's bytes are red, green and blue, in that order.
      state_.text_colour = Rgb{p.byte(0) / 255.0, p.byte(1) / 255.0, p.byte(2) / 255.0};
      break;
    case SET_TEXT_ALIGN:
      state_.text_align = p.u(0);
      break;
    case SET_BK_MODE:
      state_.background_mode = p.u(0);
      break;
    case SAVE_DC:
      saved_.push_back(state_);
      break;
    case RESTORE_DC: {
      // A positive n is an absolute stack index, counting from 1; zero or a negative n counts back
      // from the top. For example, n = -1 with 3 saved states restores index 2. The stack is then
      // cut to that index, dropping the restored state and all above it; out-of-range values are
      // clamped.
      int n = p.s(0);
      if (saved_.empty()) break;
      long count = static_cast<long>(saved_.size());
      long index = n > 0 ? n - 1 : count + n;
      index = std::clamp(index, 0L, count - 1);
      state_ = saved_[static_cast<std::size_t>(index)];
      saved_.resize(static_cast<std::size_t>(index));
      break;
    }
    case CREATE_PEN_INDIRECT: {
      Pen pen;
      // Only the low four bits of the style are kept. The width is word 1, and the colour starts
      // at byte 6, past word 2.
      pen.style = p.u(0) & 15;
      pen.width = p.s(1);
      pen.colour = Rgb{p.byte(6) / 255.0, p.byte(7) / 255.0, p.byte(8) / 255.0};
      objects_.add(pen);
      break;
    }
    case CREATE_BRUSH_INDIRECT: {
      Brush brush;
      // The colour bytes follow the style word; the hatch word after them is not read.
      brush.style = p.u(0);
      brush.colour = Rgb{p.byte(2) / 255.0, p.byte(3) / 255.0, p.byte(4) / 255.0};
      objects_.add(brush);
      break;
    }
    case CREATE_FONT_INDIRECT: {
      Font font;
      font.height = p.s(0);
      font.weight = p.s(4);
      font.italic = p.byte(10) != 0;
      font.charset = p.byte(13);
      // The face name is at most 32 bytes from byte 18, cut at the first NUL. When there is no
      // NUL, find returns npos and the min keeps the whole name.
      std::size_t name_bytes = std::min<std::size_t>(32, p.size() > 18 ? p.size() - 18 : 0);
      std::string_view name = p.bytes(18, name_bytes);
      name = name.substr(0, std::min(name.size(), name.find('\0')));
      font.face = wmf_text::decode_face(name, font.charset);
      objects_.add(std::move(font));
      break;
    }
    case CREATE_PALETTE:
    case CREATE_PATTERN_BRUSH:
    case DIB_CREATE_PATTERN_BRUSH:
    case CREATE_REGION:
      // Objects that are never drawn still take a slot, so that slot numbers in later
      // SELECT_OBJECT and DELETE_OBJECT records match.
      objects_.add(Placeholder{});
      break;
    case SELECT_OBJECT: {
      // An empty slot, or one holding a Placeholder, leaves the state unchanged.
      const Object* object = objects_.at(p.u(0));
      if (!object) break;
      if (auto* pen = std::get_if<Pen>(object)) state_.pen = *pen;
      else if (auto* brush = std::get_if<Brush>(object)) state_.brush = *brush;
      else if (auto* font = std::get_if<Font>(object)) state_.font = *font;
      break;
    }
    case DELETE_OBJECT:
      objects_.remove(p.u(0));
      break;
    case MOVE_TO:
      state_.position_y = p.s(0), state_.position_x = p.s(1);
      break;
    case LINE_TO: {
      Point to{double(p.s(1)), double(p.s(0))};
      // Draws from the current position, then moves the position to the end point.
      figure({{Point{state_.position_x, state_.position_y}, to}}, false);
      state_.position_x = to.x, state_.position_y = to.y;
      break;
    }
    case POLYGON:
    case POLYLINE: {
      // Points are stored as x then y after the count; need_words checks them all before
      // allocating.
      int count = p.s(0);
      if (count < 0) throw RecordError("negative point count");
      p.need_words(1 + 2 * static_cast<std::size_t>(count));
      std::vector<Point> points(static_cast<std::size_t>(count));
      for (std::size_t i = 0; i < points.size(); ++i) points[i] = Point{double(p.s(1 + 2 * i)), double(p.s(2 + 2 * i))};
      figure({std::move(points)}, function == POLYGON);
      break;
    }
    case POLY_POLYGON: {
      // The per-polygon counts come first, then all the points. Each u16 count is summed before
      // one need_words check covers every point.
      std::size_t polygons = p.u(0);
      p.need_words(1 + polygons);
      std::size_t total = 0;
      for (std::size_t i = 0; i < polygons; ++i) total += p.u(1 + i);
      p.need_words(1 + polygons + 2 * total);
      std::vector<std::vector<Point>> rings(polygons);
      std::size_t word = 1 + polygons;
      for (std::size_t i = 0; i < polygons; ++i) {
        rings[i].resize(p.u(1 + i));
        for (auto& pt : rings[i]) {
          pt = Point{double(p.s(word)), double(p.s(word + 1))};
          word += 2;
        }
      }
      // One path, so that inner rings cut holes as the alternate fill mode does.
      figure(rings, true);
      break;
    }
    case RECTANGLE:
      box(p, 0, 0);
      break;
    case ELLIPSE:
      box(p, 0, 1);
      break;
    case ROUND_RECT:
      // ROUND_RECT's first two words come ahead of the corners, so its corners start at word 2.
      box(p, 2, 2);
      break;
    case TEXT_OUT: {
      // The string starts at byte 2 and is padded to an even length; y and x follow it. For
      // example, a count of 5 puts y at word (2 + 5 + 1) / 2 = 4 and x at word 5.
      std::size_t count = p.u(0);
      std::string_view string = p.bytes(2, count);
      std::size_t after = (2 + count + 1) / 2;  // word after the padded string
      text(p.s(after + 1), p.s(after), string, nullptr);
      break;
    }
    case EXT_TEXT_OUT: {
      // EXT_TEXT_OUT holds y, x, the byte count and the options, then the string.
      double y = p.s(0), x = p.s(1);
      std::size_t count = p.u(2);
      int options = p.u(3);
      std::size_t at = 8;
      // The rectangle is skipped over but not used to paint or clip.
      if (options & (ETO_OPAQUE | ETO_CLIPPED)) at += 8;
      std::string_view string = p.bytes(at, count);
      // Advances start after the string padded to an even length. For example, a count of 3 at
      // byte 8 puts them at byte 12, which is word 6; they are used only if all count of them fit.
      std::size_t advances_at = at + count + (count & 1);
      std::vector<int> advances;
      if (p.size() >= advances_at && (p.size() - advances_at) / 2 >= count) {
        advances.resize(count);
        for (std::size_t i = 0; i < count; ++i) advances[i] = p.s(advances_at / 2 + i);
      }
      text(x, y, string, advances.empty() ? nullptr : &advances);
      break;
    }
    default:
      break;
  }
}

// Nothing is returned when no drawing record ever created a canvas. A cairo error throws, and
// render turns it into no picture.
std::optional<cv::Mat> Interpreter::finish() {
  if (!canvas_) return std::nullopt;
  if (cairo_status(cairo_.get()) != CAIRO_STATUS_SUCCESS)
    throw std::runtime_error(std::string("cairo: ") + cairo_status_to_string(cairo_status(cairo_.get())));
  // The layout and the context are released before the surface is converted.
  layout_.reset();
  cairo_.reset();
  return to_mat(surface_.get());
}

// The canvas starts white, so a grey value below 240 anywhere means something visible was drawn.
bool has_ink(const cv::Mat& bgr) {
  cv::Mat grey;
  cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);
  double darkest = 255;
  cv::minMaxLoc(grey, &darkest);
  return darkest < 240;
}

}  // namespace

// Enhanced metafiles have " EMF" at byte 40 of their header; render leaves them alone.
bool is_emf(std::string_view bytes) { return bytes.size() >= 44 && bytes.substr(40, 4) == " EMF"; }

// A scale that is not a positive finite number becomes 3, and max_px is raised to at least the
// smallest canvas side.
std::optional<cv::Mat> render(std::string_view bytes, double scale, int max_px) {
  if (is_emf(bytes)) return std::nullopt;
  if (!(scale > 0) || !std::isfinite(scale)) scale = 3.0;
  max_px = std::max(max_px, MIN_CANVAS_SIDE);
  auto logger = log::get("mwk.doc");
  try {
    Headers headers = read_headers(bytes);
    Interpreter interpreter(headers, scale, max_px);
    std::size_t at = headers.records_at;
    // Each record starts with its size in words (a 32-bit value) and its function word, and its
    // parameters follow at byte 6.
    while (at <= bytes.size() && bytes.size() - at >= 6) {
      std::uint64_t record_bytes = static_cast<std::uint64_t>(read_u32(bytes, at)) * 2;
      std::uint16_t function = read_u16(bytes, at + 4);
      // A size below 6 bytes would never move the offset forward, so the walk stops there.
      if (record_bytes < 6) break;
      // A record claiming more bytes than remain gets the bytes that are present, and the walk
      // then stops after it.
      std::size_t held = static_cast<std::size_t>(std::min<std::uint64_t>(record_bytes, bytes.size() - at));
      try {
        // A too-short record is only logged at debug level and the walk goes on; other exceptions
        // reach the outer handler.
        interpreter.record(function, Params(bytes.substr(at + 6, held - 6)));
      } catch (const RecordError& e) {
        logger->debug("WMF 记录 0x{:04X} 解析失败：{}", function, e.what());
      }
      // The end-of-file record ends the walk even if bytes follow.
      if (function == EOF_RECORD) break;
      // The budget is checked after each record, so one record can overshoot it before drawing
      // stops.
      if (interpreter.over_budget()) {
        logger->debug("WMF 绘制量超出上限，其余记录不再绘制");
        break;
      }
      if (record_bytes > bytes.size() - at) break;
      at += static_cast<std::size_t>(record_bytes);
    }
    std::optional<cv::Mat> image = interpreter.finish();
    // A picture with no ink gives nothing, as though nothing had been drawn.
    if (!image || !has_ink(*image)) return std::nullopt;
    return image;
  } catch (const std::exception& e) {
    logger->warn("WMF 渲染失败：{}", e.what());
    return std::nullopt;
  }
}

// Uses render's default size limit and encodes the BGR picture as PNG; it is nothing whenever
// render gives nothing.
std::optional<std::string> render_png(std::string_view bytes, double scale) {
  auto image = render(bytes, scale);
  if (!image) return std::nullopt;
  return render_detail::encode_png(*image);
}

}  // namespace mwk::docview::wmf_render
