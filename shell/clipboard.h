// Text onto the desktop clipboard. With the window open the window's toolkit owns the clipboard;
// otherwise the desktop's own tool does (`wl-copy` on Wayland, `xclip` on X11). Without any of
// them the copy fails with a clear error instead of pretending to succeed.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "foundation/folders.h"

namespace mwk::shell {

class ClipboardText {
 public:
  // `window_clipboard` sets the text through the open window (false when there is none).
  explicit ClipboardText(EnvLookup env = process_env,
                         std::function<bool(const std::string&)> window_clipboard = {});

  // Replaces the clipboard's content with the text; throws on failure.
  void set_text(const std::string& text) const;

 private:
  EnvLookup env_;
  std::function<bool(const std::string&)> window_clipboard_;
};

// Runs a program (no shell) with `input` on its standard input; returns its exit status, or -1
// when it could not start or did not finish in time.
int run_with_input(const std::vector<std::string>& argv, const std::string& input, const EnvLookup& env,
                   int timeout_ms = 5000);

// The full path of a program on the search path of `env`, or nothing.
std::optional<std::string> find_program(const std::string& name, const EnvLookup& env);

}  // namespace mwk::shell
