// Puts a PNG on the X clipboard from a short-lived program. On X the clipboard's content lives in
// the program that owns it: a program that exits right after copying would take the picture with
// it. So a background process of its own takes the clipboard and serves it (large pictures in
// increments) until another program copies something, a clipboard manager has saved it, or an
// hour has passed; the caller is free to exit as soon as the clipboard is taken.
#pragma once

#include <chrono>
#include <string>

namespace mwk::shell {

struct ClipboardOwnerOptions {
  std::string display;  // X display name
  // Taking the clipboard is tried this many times, this far apart, before giving up.
  int attempts = 8;
  std::chrono::milliseconds retry_interval{50};
  std::chrono::seconds serve_for{3600};
};

// True once the clipboard holds the PNG (served by a background process); false when the
// clipboard could not be taken or the display not opened.
bool put_png_on_clipboard(const std::string& png, const ClipboardOwnerOptions& options);

}  // namespace mwk::shell
