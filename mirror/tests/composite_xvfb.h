// A private X server with the Composite extension for the mirror's tests and bench, on a free
// display number of :81-:89, and a stand-in writer window that paints a known pattern and
// repaints whatever the server asks for.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/xvfb.h"

namespace mwk::mirror::testing {

class CompositeXvfb {
 public:
  explicit CompositeXvfb(const std::string& screen = "1920x1200x24")
      : server_(81, 90, screen, {"+extension", "Composite"}) {}
  const std::string& display() const { return server_.display(); }

 private:
  mwk::testing::Xvfb server_;
};

// Colour of the stand-in's pattern at a point: four bands of 64 pixels across, repeated, and a
// darker row every 128 pixels down.
inline unsigned long pattern_rgb(int x, int y) {
  static const unsigned long bands[] = {0xd03030, 0x30a040, 0x3050d0, 0xe0c020};
  unsigned long colour = bands[(x / 64) % 4];
  if ((y / 128) % 2 == 1) colour = (colour >> 1) & 0x7f7f7f;
  return colour;
}

// One window on its own connection and thread: a class, a title, a position and a pattern
// painted on every exposure. With `framed`, it sits inside a parent window as under a
// reparenting window manager (the parent carries a title bar of 24 pixels).
class StandInWindow {
 public:
  struct Options {
    std::string display;
    std::string res_name = "wps";
    std::string res_class = "Wps";
    std::string title = "期中练习.docx - WPS 文字";
    int x = 100, y = 100, width = 800, height = 600;
    enum class Paint { pattern, flat, document } paint = Paint::pattern;  // flat: grey (a covering window)
    bool framed = false;
  };

  explicit StandInWindow(Options options) : options_(std::move(options)) {
    display_ = XOpenDisplay(options_.display.c_str());
    if (!display_) throw std::runtime_error("cannot open " + options_.display);
    Window root = DefaultRootWindow(display_);
    int top_bar = options_.framed ? 24 : 0;
    if (options_.framed) {
      frame_ = XCreateSimpleWindow(display_, root, options_.x, options_.y - top_bar, options_.width,
                                   options_.height + top_bar, 0, 0, 0x404040);
    }
    window_ = XCreateSimpleWindow(display_, options_.framed ? frame_ : root, options_.framed ? 0 : options_.x,
                                  options_.framed ? top_bar : options_.y, options_.width, options_.height, 0, 0,
                                  0xffffff);
    XClassHint hint{options_.res_name.data(), options_.res_class.data()};
    XSetClassHint(display_, window_, &hint);
    set_title(options_.title);
    long normal = 1;  // WM_STATE NormalState, as a window manager sets it
    Atom wm_state = XInternAtom(display_, "WM_STATE", False);
    XChangeProperty(display_, window_, wm_state, wm_state, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&normal), 1);
    XSelectInput(display_, window_, ExposureMask);
    gc_ = XCreateGC(display_, window_, 0, nullptr);
    XMapWindow(display_, window_);
    if (frame_) XMapWindow(display_, frame_);
    XSync(display_, False);
    painter_ = std::thread([this] { run(); });
  }
  ~StandInWindow() {
    stop_ = true;
    painter_.join();
    XFreeGC(display_, gc_);
    XCloseDisplay(display_);
  }

  unsigned long id() const { return window_; }
  unsigned long frame() const { return frame_; }

  void set_title(const std::string& title) {
    std::lock_guard lock(lock_);
    XChangeProperty(display_, window_, XInternAtom(display_, "_NET_WM_NAME", False),
                    XInternAtom(display_, "UTF8_STRING", False), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
    XSync(display_, False);
  }
  // Marks the window minimized the way a window manager does (it stays mapped here).
  void set_hidden(bool hidden) {
    std::lock_guard lock(lock_);
    Atom state = XInternAtom(display_, "_NET_WM_STATE", False);
    Atom value = XInternAtom(display_, "_NET_WM_STATE_HIDDEN", False);
    XChangeProperty(display_, window_, state, XA_ATOM, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&value),
                    hidden ? 1 : 0);
    XSync(display_, False);
  }
  void raise() {
    std::lock_guard lock(lock_);
    XRaiseWindow(display_, frame_ ? frame_ : window_);
    XSync(display_, False);
  }

 private:
  void paint() {
    if (options_.paint == Options::Paint::flat) {
      XSetForeground(display_, gc_, 0x808080);
      XFillRectangle(display_, window_, gc_, 0, 0, options_.width, options_.height);
      return;
    }
    if (options_.paint == Options::Paint::document) {
      paint_document();
      return;
    }
    for (int y = 0; y < options_.height; y += 128) {
      for (int x = 0; x < options_.width; x += 64) {
        XSetForeground(display_, gc_, pattern_rgb(x, y));
        XFillRectangle(display_, window_, gc_, x, y, 64, 128);
      }
    }
  }

  // A grey desk with a white page of text lines (words of varied length), like a writer window.
  void paint_document() {
    XSetForeground(display_, gc_, 0xe6e8eb);
    XFillRectangle(display_, window_, gc_, 0, 0, options_.width, options_.height);
    int page_left = options_.width / 8, page_width = options_.width * 3 / 4;
    XSetForeground(display_, gc_, 0xffffff);
    XFillRectangle(display_, window_, gc_, page_left, 20, page_width, options_.height - 20);
    unsigned seed = 12345;
    XSetForeground(display_, gc_, 0x202020);
    for (int y = 80; y < options_.height - 20; y += 26) {
      int x = page_left + 60;
      int right = page_left + page_width - 60 - static_cast<int>(seed % 200);
      while (x < right) {
        seed = seed * 1103515245 + 12345;
        int word = 12 + static_cast<int>((seed >> 16) % 70);
        XFillRectangle(display_, window_, gc_, x, y, std::min(word, right - x), 14);
        x += word + 9;
      }
    }
  }

  void run() {
    {
      std::lock_guard lock(lock_);
      paint();
      XSync(display_, False);
    }
    while (!stop_) {
      {
        std::lock_guard lock(lock_);
        bool exposed = false;
        while (XPending(display_)) {
          XEvent event;
          XNextEvent(display_, &event);
          exposed |= event.type == Expose;
        }
        if (exposed) {
          paint();
          XSync(display_, False);
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  Options options_;
  Display* display_ = nullptr;
  Window window_ = 0;
  Window frame_ = 0;
  GC gc_{};
  std::mutex lock_;
  std::atomic<bool> stop_{false};
  std::thread painter_;
};

// Publishes a window manager's stacking list on the root window (bottom first).
inline void set_client_list_stacking(const std::string& display_name, const std::vector<unsigned long>& bottom_first) {
  Display* display = XOpenDisplay(display_name.c_str());
  if (!display) throw std::runtime_error("cannot open " + display_name);
  std::vector<long> ids(bottom_first.begin(), bottom_first.end());
  XChangeProperty(display, DefaultRootWindow(display), XInternAtom(display, "_NET_CLIENT_LIST_STACKING", False),
                  XA_WINDOW, 32, PropModeReplace, reinterpret_cast<unsigned char*>(ids.data()),
                  static_cast<int>(ids.size()));
  XSync(display, False);
  XCloseDisplay(display);
}

}  // namespace mwk::mirror::testing
