// The platform layer of the Linux desktop: the substitute layer (no COM, no registry, no window
// tree of a Windows office suite) plus the one thing X11 can answer for the shared office code,
// which window is in front: its title, its process and that process's program. This is what
// lets host identification tell the desktop page whether WPS Presentation or WPS Writer was in
// front. Under Wayland, or without a display, no window is ever in front ("other").
#pragma once

#include <memory>
#include <mutex>

#include "office/substitute_platform.h"

namespace mwk::office {

class X11Platform : public SubstitutePlatform {
 public:
  // `display` is the X display name; empty: no display, every foreground question finds none.
  explicit X11Platform(std::string display);
  ~X11Platform() override;

  WindowHandle foreground_window() override;
  bool is_window(WindowHandle window) override;
  bool is_window_visible(WindowHandle window) override { return is_window(window); }
  std::string window_text(WindowHandle window) override;
  std::string class_name(WindowHandle window) override;
  std::uint32_t window_process_id(WindowHandle window) override;
  // /proc/<pid>/exe: the program's full path.
  std::string process_image_path(std::uint32_t pid) override;

 private:
  struct Connection;
  // Opened on first use and again after the server went away; nothing when it cannot be.
  Connection* connection();

  std::string display_;
  std::mutex mutex_;
  std::unique_ptr<Connection> connection_;
};

}  // namespace mwk::office
