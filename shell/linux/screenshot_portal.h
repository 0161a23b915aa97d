// The desktop's screenshot portal (org.freedesktop.portal.Screenshot on the session bus). Under
// Wayland a program cannot read the screen itself: through XWayland it sees only X11 windows and
// the rest comes out black, so the snipper asks the portal for the picture of the screen instead.
#pragma once

#include <chrono>
#include <string>

namespace mwk::shell {

struct PortalScreenshot {
  std::string file;   // local path of the picture the portal saved; empty on failure
  std::string error;  // why there is none, for the log
};

// Asks for a picture of the whole screen without the portal's own selection dialog (the snipper
// selects). Waits at most `timeout` for the answer (the desktop may first ask the teacher).
PortalScreenshot screenshot_through_portal(std::chrono::milliseconds timeout);

}  // namespace mwk::shell
