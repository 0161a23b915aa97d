// Text onto the desktop clipboard. With the window open the window's toolkit owns the clipboard;
// otherwise the desktop's own tool does (`wl-copy` on Wayland, `xclip` on X11). Without any of
// them the copy fails with a clear error instead of pretending to succeed.
#pragma once

#include <filesystem>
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

// The clipboard's image as PNG bytes. With the window open the window's toolkit answers; otherwise
// the desktop's own tool (`wl-paste` on Wayland, `xclip` on X11), asked only for a PNG so that text
// on the clipboard is never taken for a picture. Files copied in a file manager count too: the
// first one is taken when it is a picture (its bytes in its own format then).
class ClipboardImage {
 public:
  // `window_clipboard` reads the image through the open window: nothing when there is no window
  // or no image.
  explicit ClipboardImage(EnvLookup env = process_env,
                          std::function<std::optional<std::string>()> window_clipboard = {});

  // The image, or nothing when the clipboard holds none (or no clipboard is reachable).
  std::optional<std::string> png() const;

 private:
  EnvLookup env_;
  std::function<std::optional<std::string>()> window_clipboard_;
};

// The first local file named in a copied-files list (text/uri-list, or a file manager's own list
// with "copy"/"cut" before the addresses), or nothing.
std::optional<std::filesystem::path> first_copied_file(const std::string& list);

// The file's bytes when it is a picture of a kind recognition reads (PNG, JPEG, BMP, GIF, WebP,
// TIFF) and not larger than `max_bytes`; otherwise nothing.
std::optional<std::string> read_picture_file(const std::filesystem::path& file, std::size_t max_bytes);

// Runs a program (no shell) and collects its standard output, up to `max_bytes`; the output, or
// nothing when it could not start, failed, wrote more, or did not finish in time.
std::optional<std::string> run_for_output(const std::vector<std::string>& argv, const EnvLookup& env,
                                          std::size_t max_bytes, int timeout_ms = 5000);

// Runs a program (no shell) with `input` on its standard input; returns its exit status, or -1
// when it could not start or did not finish in time.
int run_with_input(const std::vector<std::string>& argv, const std::string& input, const EnvLookup& env,
                   int timeout_ms = 5000);

// The full path of a program on the search path of `env`, or nothing.
std::optional<std::string> find_program(const std::string& name, const EnvLookup& env);

}  // namespace mwk::shell
