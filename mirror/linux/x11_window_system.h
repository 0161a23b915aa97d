// The mirror's window system on an X11 desktop (also XWayland): top-level windows from the
// window manager's stacking list (or the server's window tree without one), their class,
// program, title and state, and pictures of a window's content through the Composite
// extension, which keeps a covered window's content off screen; the screen itself as the
// fallback. Under a reparenting window manager the picture and the state are those of the
// application's own window, without the manager's frame.
//
// Without an X display (a Wayland session without XWayland) or without Composite, nothing is
// listed and `unavailable_reason` says why. Calls are serialised on one connection, opened on
// first use and again after the server went away.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "mirror/window_system.h"

namespace mwk::mirror {

class X11WindowSystem : public WindowSystem {
 public:
  // `display`: the X display name, empty for none; `wayland_session`: the desktop is a
  // Wayland session (only used to explain a missing display).
  X11WindowSystem(std::string display, bool wayland_session);
  ~X11WindowSystem() override;

  std::string unavailable_reason() override;
  std::vector<TopWindow> top_level_windows(const std::function<bool(const TopWindow&)>& worth_detail) override;
  std::optional<WindowState> window_state(WindowId window) override;
  cv::Mat capture_window(WindowId window) override;
  cv::Mat capture_screen(int left, int top, int width, int height) override;

 private:
  struct Connection;
  // Under `mutex_`; nullptr (with `reason_` set) when no usable connection can be had.
  Connection* connection();

  std::string display_;
  bool wayland_session_;
  std::mutex mutex_;
  std::unique_ptr<Connection> connection_;
  std::string reason_;
};

}  // namespace mwk::mirror
