// A stand-in for the writer's window in page tests: an X11 window with the writer's window
// class and a title naming a document, drawn like a word processor showing a worksheet (title
// bar, ribbon, a page of Chinese questions). It repaints on every exposure and runs until it is
// terminated. Usage: mirror_stand_in <display> <x> <y> <width> <height> [title] [class]
// (another class than the writer's makes a window that merely covers it).
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <cairo-xlib.h>
#include <pango/pangocairo.h>
#include <signal.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

// Runs a lone X11 window that looks like a writer showing a worksheet. main opens the display,
// names the window with a class hint and a UTF-8 title, maps it and draws it once through a cairo
// surface over the window. It then prints its id and polls for Expose events, redrawing until
// SIGTERM or SIGINT sets `stop`. `draw` repaints the whole picture each time from `rect` fills and
// `text` runs.
volatile sig_atomic_t stop = 0;

// The string is parsed as Pango markup, so it must be valid markup; the bold heading relies on
// this. A new layout and font description are made and freed on each call.
void text(cairo_t* cr, const std::string& utf8, double x, double y, const char* font, double r, double g, double b) {
  PangoLayout* layout = pango_cairo_create_layout(cr);
  PangoFontDescription* description = pango_font_description_from_string(font);
  pango_layout_set_font_description(layout, description);
  pango_layout_set_markup(layout, utf8.c_str(), -1);
  cairo_set_source_rgb(cr, r, g, b);
  cairo_move_to(cr, x, y);
  pango_cairo_show_layout(cr, layout);
  pango_font_description_free(description);
  g_object_unref(layout);
}

// rgb is 0xRRGGBB and each byte is scaled to 0..1, so 0x2b579a gives about 0.17, 0.34, 0.60.
void rect(cairo_t* cr, double x, double y, double w, double h, unsigned rgb) {
  cairo_set_source_rgb(cr, ((rgb >> 16) & 255) / 255.0, ((rgb >> 8) & 255) / 255.0, (rgb & 255) / 255.0);
  cairo_rectangle(cr, x, y, w, h);
  cairo_fill(cr);
}

void draw(cairo_surface_t* surface, int width, int height, const std::string& title) {
  cairo_t* cr = cairo_create(surface);
  rect(cr, 0, 0, width, height, 0xe9ebee);
  // title bar and ribbon
  rect(cr, 0, 0, width, 34, 0x2b579a);
  text(cr, title, 14, 7, "Noto Sans CJK SC 11", 1, 1, 1);
  rect(cr, 0, 34, width, 72, 0xf7f8fa);
  const char* tabs[] = {"开始", "插入", "页面布局", "引用", "审阅", "视图", "章节", "工具"};
  // The first tab is drawn in the title bar's blue (the same 0.17, 0.34, 0.6) and the others in
  // grey, with tabs 78 pixels apart.
  for (int i = 0; i < 8; ++i) text(cr, tabs[i], 18 + i * 78, 40, "Noto Sans CJK SC 10.5", i == 0 ? 0.17 : 0.3, i == 0 ? 0.34 : 0.3, i == 0 ? 0.6 : 0.3);
  for (int i = 0; i < 14; ++i) rect(cr, 18 + i * 46, 70, 32, 28, 0xdfe3e8);
  rect(cr, 0, 106, width, 1, 0xd0d4da);
  // the page
  double page_w = std::min(820.0, width - 80.0), page_x = (width - page_w) / 2, page_y = 130;
  // The page is at most 820 wide and centred with at least 40 pixels on each side: a width of 800
  // gives a page 720 wide at x 40. The shadow, offset by 3, is drawn first so the page covers it.
  // Both run `height` down from 130, past the bottom.
  rect(cr, page_x + 3, page_y + 3, page_w, height, 0xc9ced6);
  rect(cr, page_x, page_y, page_w, height, 0xffffff);
  double left = page_x + 70, y = page_y + 60;
  text(cr, "<b>第三单元　一元二次方程　课堂练习</b>", left + 90, y, "Noto Serif CJK SC 17", 0.1, 0.1, 0.1);
  y += 46;
  text(cr, "班级＿＿＿＿　姓名＿＿＿＿　学号＿＿＿＿", left + 110, y, "Noto Serif CJK SC 11", 0.25, 0.25, 0.25);
  y += 46;
  const char* questions[] = {
      "1. 解方程：x² − 5x + 6 = 0。",
      "2. 用配方法解方程：x² + 4x − 1 = 0。",
      "3. 已知关于 x 的方程 x² − 2mx + m² − 1 = 0，",
      "    求证：无论 m 取何值，方程总有两个不相等的实数根。",
      "4. 某商品原价 100 元，连续两次降价后售价为 81 元，",
      "    求平均每次降价的百分率。",
      "5. 若 x₁、x₂ 是方程 2x² − 3x − 1 = 0 的两根，",
      "    求 x₁² + x₂² 的值。",
  };
  for (const char* q : questions) {
    text(cr, q, left, y, "Noto Serif CJK SC 12.5", 0.08, 0.08, 0.08);
    // Indented continuation lines start with a space and are followed by 58 pixels, which leaves
    // room after a question; every other line advances 34.
    y += q[0] == ' ' ? 58 : 34;
  }
  cairo_destroy(cr);
  // Flushes cairo's drawing to the X connection before the caller's XSync.
  cairo_surface_flush(surface);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: %s display x y width height [title] [class]\n", argv[0]);
    return 2;
  }
  // The handlers only set the flag; the loop sees it within about 10 ms, then frees the surface
  // and closes the display.
  signal(SIGTERM, [](int) { stop = 1; });
  signal(SIGINT, [](int) { stop = 1; });
  Display* display = XOpenDisplay(argv[1]);
  if (!display) return 1;
  int x = std::atoi(argv[2]), y = std::atoi(argv[3]), width = std::atoi(argv[4]), height = std::atoi(argv[5]);
  std::string title = argc > 6 ? argv[6] : "第三单元练习.docx - WPS 文字";
  Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), x, y, width, height, 0, 0, 0xffffff);
  std::string name = argc > 7 ? argv[7] : "wps";
  // The class is the name with its first letter upper-cased, so the default `wps` gives `Wps`; an
  // empty name gives an empty class.
  std::string klass = name;
  if (!klass.empty()) klass[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(klass[0])));
  XClassHint hint{name.data(), klass.data()};
  XSetClassHint(display, window, &hint);
  XChangeProperty(display, window, XInternAtom(display, "_NET_WM_NAME", False), XInternAtom(display, "UTF8_STRING", False),
                  8, PropModeReplace, reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
  XSelectInput(display, window, ExposureMask);
  XMapWindow(display, window);
  // The surface keeps the size given on the command line and the default visual; it is never
  // resized.
  cairo_surface_t* surface =
      cairo_xlib_surface_create(display, window, DefaultVisual(display, DefaultScreen(display)), width, height);
  draw(surface, width, height, title);
  XSync(display, False);
  // Printed only after the first draw and XSync, so a reader of this line knows the window is
  // painted and learns its id.
  std::printf("ready %lu\n", window);
  std::fflush(stdout);
  // Polls instead of blocking, so the flag is checked about every 10 ms. All pending events are
  // drained, and any number of Expose events among them cause one full redraw.
  while (!stop) {
    bool exposed = false;
    while (XPending(display)) {
      XEvent event;
      XNextEvent(display, &event);
      exposed |= event.type == Expose;
    }
    if (exposed) {
      draw(surface, width, height, title);
      XSync(display, False);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  cairo_surface_destroy(surface);
  XCloseDisplay(display);
  return 0;
}
