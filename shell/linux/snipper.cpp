/*
 * Runs the snip as one blocking pass: it reads the whole root window into a Cairo image and covers
 * the screen with an override-redirect window that shows that image dimmed. It then follows the
 * pointer until a left-button drag ends, Esc or a right click cancels, or the time-out passes. The
 * chosen box is cut from the captured image, not from the live screen, encoded as PNG and handed
 * to put_png_on_clipboard. Overlay keeps server-side copies (plain, dimmed, frame), so each
 * repaint only composites them. It must be shown before select and destroyed before the display is
 * closed.
 */
#include "shell/linux/snipper.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <cairo-xlib.h>
#include <cairo.h>
#include <pango/pangocairo.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <optional>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include "shell/linux/clipboard_owner.h"

namespace mwk::shell {
namespace {

using Clock = std::chrono::steady_clock;

struct Rgb {
  double r, g, b;
};
// Splits 0xRRGGBB into channels in [0, 1]: rgb(0x1f8fff) gives r = 31/255 ≈ 0.12, g = 143/255 ≈
// 0.56, b = 1.0.
constexpr Rgb rgb(unsigned hex) { return {((hex >> 16) & 0xff) / 255.0, ((hex >> 8) & 0xff) / 255.0, (hex & 0xff) / 255.0}; }

constexpr Rgb CROSSHAIR = rgb(0x79d2ff);
constexpr Rgb SELECTION_LINE = rgb(0x1f8fff);
constexpr Rgb HANDLE = rgb(0xffffff);
constexpr Rgb OVERLAY = rgb(SNIP_OVERLAY_RGB);
constexpr Rgb HINT_TEXT = rgb(0xdbe6f5);
constexpr Rgb LABEL_TEXT = rgb(0xeaf2ff);
constexpr Rgb LABEL_BOX = rgb(0x11151c);
// Pango font strings: comma-separated families tried in order, and the trailing number is the size
// in points.
constexpr const char* HINT_FONT = "Noto Sans CJK SC, Microsoft YaHei, sans-serif 12";
constexpr const char* LABEL_FONT = "DejaVu Sans Mono, Consolas, monospace 10";

void set_colour(cairo_t* cr, Rgb c, double alpha = 1.0) { cairo_set_source_rgba(cr, c.r, c.g, c.b, alpha); }

struct SurfaceDeleter {
  void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
using Surface = std::unique_ptr<cairo_surface_t, SurfaceDeleter>;

// The whole screen (all monitors: they are parts of the root window) as it looks now.
Surface capture_screen(Display* d, int width, int height) {
  // Returns null when the server refuses the read; run_snipper then cancels.
  XImage* image = XGetImage(d, DefaultRootWindow(d), 0, 0, width, height, AllPlanes, ZPixmap);
  if (!image) return nullptr;
  // Cairo's rule for direct pixel access: flush before writing the data, mark_dirty afterwards.
  Surface surface(cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height));
  cairo_surface_flush(surface.get());
  auto* pixels = cairo_image_surface_get_data(surface.get());
  int stride = cairo_image_surface_get_stride(surface.get());
  // When the server's pixel words already hold 0x00RRGGBB in LSB-first order, each row is copied
  // as bytes instead of going through XGetPixel.
  bool native = image->bits_per_pixel == 32 && image->red_mask == 0xff0000 && image->green_mask == 0xff00 &&
                image->blue_mask == 0xff && image->byte_order == LSBFirst;
  // Finds a mask's shift and its unshifted width: the 565 red mask 0xf800 gives shift 11 and max
  // 0x1f.
  auto shift_of = [](unsigned long mask) {
    int shift = 0;
    while (mask && !(mask & 1)) mask >>= 1, ++shift;
    return std::pair{shift, mask};
  };
  auto [red_shift, red_max] = shift_of(image->red_mask);
  auto [green_shift, green_max] = shift_of(image->green_mask);
  auto [blue_shift, blue_max] = shift_of(image->blue_mask);
  for (int y = 0; y < height; ++y) {
    auto* row = reinterpret_cast<std::uint32_t*>(pixels + static_cast<std::ptrdiff_t>(y) * stride);
    if (native) {
      // Copies width × 4 bytes per row; each side advances by its own stride, because row padding
      // may differ.
      std::memcpy(row, image->data + static_cast<std::ptrdiff_t>(y) * image->bytes_per_line, static_cast<std::size_t>(width) * 4);
      continue;
    }
    for (int x = 0; x < width; ++x) {
      unsigned long p = XGetPixel(image, x, y);
      // Scales a field to 0..255: with max 0x1f, a value of 16 becomes 16·255/31 = 131. A zero
      // mask gives 0.
      auto channel = [p](int shift, unsigned long max) {
        return max ? static_cast<std::uint32_t>(((p >> shift) & max) * 255 / max) : 0u;
      };
      row[x] = channel(red_shift, red_max) << 16 | channel(green_shift, green_max) << 8 | channel(blue_shift, blue_max);
    }
  }
  cairo_surface_mark_dirty(surface.get());
  XDestroyImage(image);
  return surface;
}

// Appends each chunk Cairo emits to the string. The callback always reports success, and
// run_snipper treats an empty result as a failure.
std::string encode_png(cairo_surface_t* surface) {
  std::string png;
  cairo_surface_write_to_png_stream(
      surface,
      [](void* closure, const unsigned char* data, unsigned int length) {
        static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
        return CAIRO_STATUS_SUCCESS;
      },
      &png);
  return png;
}

// Rectangle in overlay pixels; when it comes from selection(), w and h are never negative.
struct Box {
  int x = 0, y = 0, w = 0, h = 0;
};

// Builds a fresh layout on each call. With measure_only set, it reports the pixel size without
// drawing, so plates can be sized first.
void draw_text(cairo_t* cr, const char* font, const std::string& text, double x, double y, double box_w, Rgb colour,
               double* text_w = nullptr, double* text_h = nullptr, bool measure_only = false) {
  PangoLayout* layout = pango_cairo_create_layout(cr);
  PangoFontDescription* description = pango_font_description_from_string(font);
  pango_layout_set_font_description(layout, description);
  pango_font_description_free(description);
  pango_layout_set_text(layout, text.c_str(), -1);
  int w = 0, h = 0;
  pango_layout_get_pixel_size(layout, &w, &h);
  if (text_w) *text_w = w;
  if (text_h) *text_h = h;
  if (!measure_only) {
    set_colour(cr, colour);
    // A positive box_w centres the text in [x, x + box_w]: with box_w 92 and a text 70 wide, it
    // starts at x + 11.
    cairo_move_to(cr, box_w > 0 ? x + (box_w - w) / 2 : x, y);
    pango_cairo_show_layout(cr, layout);
  }
  g_object_unref(layout);
}

// Four quarter arcs, starting at the top right. The new sub-path keeps the first arc from joining
// the previous current point.
void rounded_rectangle(cairo_t* cr, double x, double y, double w, double h, double r) {
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
  cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

class Overlay {
 public:
  // Override-redirect keeps the window manager from placing or decorating the window. A None
  // background leaves exposed areas uncleared until paint() draws them.
  Overlay(Display* d, const Surface& screen, int width, int height) : d_(d), width_(width), height_(height) {
    int screen_number = DefaultScreen(d);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.background_pixmap = None;
    attributes.event_mask = ExposureMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask | KeyPressMask;
    window_ = XCreateWindow(d, DefaultRootWindow(d), 0, 0, width, height, 0, CopyFromParent, InputOutput, CopyFromParent,
                            CWOverrideRedirect | CWBackPixmap | CWEventMask, &attributes);
    Xutf8SetWMProperties(d, window_, "Mathwick 截图", nullptr, nullptr, 0, nullptr, nullptr, nullptr);
    XClassHint hint{const_cast<char*>("mathwick-snip"), const_cast<char*>("Mathwick")};
    XSetClassHint(d, window_, &hint);
    // The pointer is drawn as the crosshair: the system's cursor is hidden.
    char empty[1] = {0};
    // A 1×1 all-zero bitmap, used as both source and mask, gives a cursor with no visible pixels.
    Pixmap blank = XCreateBitmapFromData(d, window_, empty, 1, 1);
    XColor black{};
    cursor_ = XCreatePixmapCursor(d, blank, blank, &black, &black, 0, 0);
    XFreePixmap(d, blank);
    XDefineCursor(d, window_, cursor_);

    target_ = Surface(cairo_xlib_surface_create(d, window_, DefaultVisual(d, screen_number), width, height));
    // Server-side copies: repainting a frame is then a few compositions, also on large screens.
    plain_ = Surface(cairo_surface_create_similar(target_.get(), CAIRO_CONTENT_COLOR, width, height));
    dimmed_ = Surface(cairo_surface_create_similar(target_.get(), CAIRO_CONTENT_COLOR, width, height));
    frame_ = Surface(cairo_surface_create_similar(target_.get(), CAIRO_CONTENT_COLOR, width, height));
    cairo_t* cr = cairo_create(plain_.get());
    cairo_set_source_surface(cr, screen.get(), 0, 0);
    cairo_paint(cr);
    cairo_destroy(cr);
    // dimmed_ is the capture with OVERLAY laid over it at SNIP_DIM_ALPHA, so each channel becomes
    // 0.55·pixel + 0.45·overlay.
    cr = cairo_create(dimmed_.get());
    cairo_set_source_surface(cr, screen.get(), 0, 0);
    cairo_paint(cr);
    set_colour(cr, OVERLAY, SNIP_DIM_ALPHA);
    cairo_paint(cr);
    cairo_destroy(cr);
  }

  // The Cairo surfaces are released before the window they draw into is destroyed.
  ~Overlay() {
    frame_.reset();
    dimmed_.reset();
    plain_.reset();
    target_.reset();
    XDestroyWindow(d_, window_);
    XFreeCursor(d_, cursor_);
  }

  void show() {
    XMapRaised(d_, window_);
    // XSync makes the window mapped before the grabs, because X refuses to grab for a window that
    // is not viewable.
    XSync(d_, False);
    // Right after the hotkey the keyboard may still be grabbed by whoever saw it: keep trying a
    // little. Without the keyboard, Esc is lost but the right click still cancels.
    auto until = Clock::now() + std::chrono::seconds(2);
    bool pointer = false, keyboard = false;
    // Retries every 20 ms for up to 2 s. A grab, once obtained, is kept while the other is
    // retried.
    while (Clock::now() < until && !(pointer && keyboard)) {
      if (!pointer) {
        pointer = XGrabPointer(d_, window_, False, ButtonPressMask | ButtonReleaseMask | PointerMotionMask, GrabModeAsync,
                               GrabModeAsync, None, cursor_, CurrentTime) == GrabSuccess;
      }
      if (!keyboard) keyboard = XGrabKeyboard(d_, window_, False, GrabModeAsync, GrabModeAsync, CurrentTime) == GrabSuccess;
      if (!(pointer && keyboard)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!keyboard) std::fprintf(stderr, "截图遮罩没拿到键盘（Esc 不起作用，右键仍可取消）\n");
    Window root_return, child;
    int root_x = 0, root_y = 0, win_x = 0, win_y = 0;
    unsigned mask = 0;
    // Starts the crosshair where the pointer already is, before any motion arrives.
    if (XQueryPointer(d_, window_, &root_return, &child, &root_x, &root_y, &win_x, &win_y, &mask)) {
      pointer_x_ = win_x;
      pointer_y_ = win_y;
    }
    paint();
  }

  void hide() {
    // Releases the grabs before unmapping; XFlush sends the requests, because the display is
    // closed soon after.
    XUngrabPointer(d_, CurrentTime);
    XUngrabKeyboard(d_, CurrentTime);
    XUnmapWindow(d_, window_);
    XFlush(d_);
  }

  // Runs until a selection is made (returns it) or the snip is cancelled (nothing).
  std::optional<Box> select(std::chrono::seconds timeout) {
    // The deadline covers the whole selection, not the idle time between events.
    auto deadline = Clock::now() + timeout;
    while (true) {
      // Drains Xlib's queue first: events it has already read sit in memory, and poll on the
      // socket would not see them.
      while (XPending(d_)) {
        XEvent event;
        XNextEvent(d_, &event);
        switch (event.type) {
          case Expose:
            // count 0 marks the last Expose of a series, so a series costs one repaint.
            if (event.xexpose.count == 0) paint();
            break;
          case MotionNotify: {
            XEvent later;
            while (XCheckTypedWindowEvent(d_, window_, MotionNotify, &later)) event = later;
            pointer_x_ = event.xmotion.x;
            pointer_y_ = event.xmotion.y;
            paint();
            break;
          }
          case ButtonPress:
            // A right click cancels, even in the middle of a drag.
            if (event.xbutton.button == Button3) return std::nullopt;
            if (event.xbutton.button == Button1) {
              pressed_ = true;
              start_x_ = pointer_x_ = event.xbutton.x;
              start_y_ = pointer_y_ = event.xbutton.y;
              paint();
            }
            break;
          case ButtonRelease:
            if (event.xbutton.button != Button1) break;
            // A left release with no press seen by the overlay cancels instead of selecting.
            if (!pressed_) return std::nullopt;
            pointer_x_ = event.xbutton.x;
            pointer_y_ = event.xbutton.y;
            return selection();
          case KeyPress:
            // Index 0 reads the unshifted keysym, so Esc counts whatever the modifiers.
            if (XLookupKeysym(&event.xkey, 0) == XK_Escape) return std::nullopt;
            break;
          default:
            break;
        }
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{ConnectionNumber(d_), POLLIN, 0};
      // Waits until the socket is readable or the deadline passes. EINTR loops again; other errors
      // and a hang-up end the snip with nothing.
      int n = ::poll(&p, 1, static_cast<int>(left.count()));
      if (n < 0 && errno != EINTR) return std::nullopt;
      if (p.revents & (POLLERR | POLLHUP)) return std::nullopt;
    }
  }

 private:
  // Orders the corners so a drag in any direction works, then clamps to the screen. From (500,
  // 300) to (-20, 400) on a 1920-wide screen this gives {0, 300, 500, 100}.
  Box selection() const {
    auto clamp_x = [this](int v) { return std::clamp(v, 0, width_); };
    auto clamp_y = [this](int v) { return std::clamp(v, 0, height_); };
    int x1 = clamp_x(std::min(start_x_, pointer_x_)), x2 = clamp_x(std::max(start_x_, pointer_x_));
    int y1 = clamp_y(std::min(start_y_, pointer_y_)), y2 = clamp_y(std::max(start_y_, pointer_y_));
    return {x1, y1, x2 - x1, y2 - y1};
  }

  void paint() {
    // The frame is composed off-screen and copied to the window in one paint, so partial frames
    // never show.
    cairo_t* cr = cairo_create(frame_.get());
    cairo_set_source_surface(cr, dimmed_.get(), 0, 0);
    cairo_paint(cr);
    if (pressed_) {
      Box s = selection();
      // Inside the selection the screen shows undimmed.
      cairo_rectangle(cr, s.x, s.y, s.w, s.h);
      cairo_set_source_surface(cr, plain_.get(), 0, 0);
      cairo_fill(cr);
      cairo_set_line_width(cr, 2);
      set_colour(cr, SELECTION_LINE);
      // A 2-pixel line centred one pixel outside the box covers x-2..x, leaving the selected
      // pixels visible.
      cairo_rectangle(cr, s.x - 1, s.y - 1, s.w + 2, s.h + 2);
      cairo_stroke(cr);
      draw_handles(cr, s);
      draw_size_label(cr, s);
    } else {
      draw_hint(cr);
    }
    draw_crosshair(cr);
    cairo_destroy(cr);

    cr = cairo_create(target_.get());
    cairo_set_source_surface(cr, frame_.get(), 0, 0);
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_flush(target_.get());
    XFlush(d_);
  }

  void draw_crosshair(cairo_t* cr) {
    set_colour(cr, CROSSHAIR);
    double x = pointer_x_, y = pointer_y_;
    // Four 10×2 arms with a 3-pixel gap around the pointer: the left arm spans x-13 to x-3.
    cairo_rectangle(cr, x - 13, y - 1, 10, 2);
    cairo_rectangle(cr, x + 3, y - 1, 10, 2);
    cairo_rectangle(cr, x - 1, y - 13, 2, 10);
    cairo_rectangle(cr, x - 1, y + 3, 2, 10);
    cairo_fill(cr);
  }

  void draw_handles(cairo_t* cr, const Box& s) {
    cairo_set_line_width(cr, 1);
    for (double fx : {0.0, 0.5, 1.0}) {
      for (double fy : {0.0, 0.5, 1.0}) {
        if (fx == 0.5 && fy == 0.5) continue;
        // Eight handles at the corners and edge midpoints. Coordinates are rounded so the 8-pixel
        // squares fall on whole pixels.
        double cx = std::round(s.x + s.w * fx), cy = std::round(s.y + s.h * fy);
        cairo_rectangle(cr, cx - 4, cy - 4, 8, 8);
        set_colour(cr, HANDLE);
        cairo_fill_preserve(cr);
        set_colour(cr, SELECTION_LINE);
        cairo_stroke(cr);
      }
    }
  }

  void draw_size_label(cairo_t* cr, const Box& s) {
    constexpr int BOX_W = 92, BOX_H = 18;
    // Kept on screen horizontally. The label sits above the box when 24 pixels of room exist,
    // otherwise just inside it: s.y = 10 gives y = 16.
    double x = std::clamp(s.x, 0, std::max(0, width_ - BOX_W));
    double y = s.y >= 24 ? s.y - 24 : s.y + 6;
    set_colour(cr, LABEL_BOX);
    cairo_rectangle(cr, x, y, BOX_W, BOX_H);
    cairo_fill(cr);
    std::string text = std::to_string(s.w) + " × " + std::to_string(s.h);
    double text_h = 0;
    // Measured first to centre vertically: with a text height of 14, the text starts at y + 2.
    draw_text(cr, LABEL_FONT, text, 0, 0, 0, LABEL_TEXT, nullptr, &text_h, true);
    draw_text(cr, LABEL_FONT, text, x, y + (BOX_H - text_h) / 2, BOX_W, LABEL_TEXT);
  }

  void draw_hint(cairo_t* cr) {
    double text_w = 0, text_h = 0;
    draw_text(cr, HINT_FONT, SNIP_HINT, 0, 0, 0, HINT_TEXT, &text_w, &text_h, true);
    // On a light screen the dimmed background is mid-grey: a dark plate keeps the hint legible.
    double pad_x = 14, pad_y = 6;
    // Centred horizontally, with the text's top 34 pixels below the screen's top.
    double x = (width_ - text_w) / 2;
    set_colour(cr, LABEL_BOX, 0.82);
    rounded_rectangle(cr, x - pad_x, 34 - pad_y, text_w + 2 * pad_x, text_h + 2 * pad_y, 8);
    cairo_fill(cr);
    draw_text(cr, HINT_FONT, SNIP_HINT, x, 34, 0, HINT_TEXT);
  }

  Display* d_;
  int width_, height_;
  Window window_ = 0;
  Cursor cursor_ = 0;
  Surface target_, plain_, dimmed_, frame_;
  bool pressed_ = false;
  int start_x_ = 0, start_y_ = 0, pointer_x_ = 0, pointer_y_ = 0;
};

}  // namespace

int run_snipper(const SnipperOptions& options) {
  Display* d = XOpenDisplay(options.display.c_str());
  if (!d) {
    std::fprintf(stderr, "截图遮罩连不上 X 显示 %s\n", options.display.c_str());
    return SNIP_CANCELLED;
  }
  // The size of the default screen, whose root window spans all of its monitors.
  int width = DisplayWidth(d, DefaultScreen(d)), height = DisplayHeight(d, DefaultScreen(d));
  Surface screen = capture_screen(d, width, height);
  if (!screen) {
    std::fprintf(stderr, "截图遮罩没能读取屏幕内容\n");
    XCloseDisplay(d);
    return SNIP_CANCELLED;
  }
  std::optional<Box> chosen;
  {
    Overlay overlay(d, screen, width, height);
    overlay.show();
    chosen = overlay.select(options.timeout);
    overlay.hide();
  }
  XCloseDisplay(d);
  // Less than 3 pixels in either direction counts as a cancel; a click without a drag gives 0×0.
  if (!chosen || chosen->w < 3 || chosen->h < 3) return SNIP_CANCELLED;

  // Cut from the picture taken before the overlay opened: the overlay itself is never in it.
  Surface region(cairo_image_surface_create(CAIRO_FORMAT_RGB24, chosen->w, chosen->h));
  cairo_t* cr = cairo_create(region.get());
  // The negative offset puts the chosen corner at the region's origin.
  cairo_set_source_surface(cr, screen.get(), -chosen->x, -chosen->y);
  cairo_paint(cr);
  cairo_destroy(cr);
  std::string png = encode_png(region.get());
  // An empty encoding is reported with the clipboard-busy code.
  if (png.empty()) return SNIP_CLIPBOARD_BUSY;
  ClipboardOwnerOptions clipboard;
  clipboard.display = options.display;
  if (!put_png_on_clipboard(png, clipboard)) {
    std::fprintf(stderr, "截图没能放进剪贴板\n");
    return SNIP_CLIPBOARD_BUSY;
  }
  return SNIP_ON_CLIPBOARD;
}

}  // namespace mwk::shell
