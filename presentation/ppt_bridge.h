// The paste path into the presentation program: the equation package is opened hidden inside the
// program, its shape copied to the clipboard and pasted into the editing window the teacher sees.
// Everything that touches a host object runs on the office-call worker; `cleanup_files` alone
// may run anywhere.
//
// Callers may rely on:
//  - `omml_to_clipboard` holds the opened package until the next insertion or `shutdown`; the
//    previous one is closed and its file deleted first.
//  - `paste_into_active_ppt` tries the window captured before the package opened, then the active
//    window, then every window that does not show the held package, and returns the label of the
//    one that took the paste, once a new shape showing the equation's text is on the slide; when
//    none does it raises NotReady "no_ppt_view" (this build never falls back to simulated keys),
//    "paste_ignored" when the pastes raised nothing but left nothing, "not_native" (after taking
//    the pasted shapes back) when a picture or other text arrived. A paste WPS received but did not
//    answer in time is never repeated in another window.
//  - `abandon_cache` (the worker's reset callback) never calls into the program and never
//    releases what it drops: the objects move to a keep-alive list that is never emptied.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "wps_bridge/host_object.h"
#include "presentation/temp_files.h"

namespace mwk::presentation {

using wps_bridge::HostValue;

// The presentation the teacher is looking at; the window may be absent.
struct BoundPresentation {
  HostValue application;
  HostValue presentation;
  std::optional<HostValue> window;
};

class PptBridge {
 public:
  // Platform seams, replaced once at start.
  struct Seams {
    // The running presentation program's application object; never starts one.
    std::function<HostValue()> get_wpp;
    std::function<BoundPresentation()> bound_presentation;
    // Whether the foreground window is a presentation window (the key-paste fallback).
    std::function<bool()> foreground_is_presentation = [] { return false; };
  };

  PptBridge(std::filesystem::path template_path, std::function<std::filesystem::path()> temp_folder);

  Seams& seams() { return seams_; }
  TempFiles& files() { return files_; }

  std::filesystem::path build_equation_pptx(const std::string& omml);
  BoundPresentation bound_presentation() const;
  void omml_to_clipboard(const std::string& omml);
  std::string paste_into_active_ppt();

  // Closes the held package and deletes the remembered files (worker thread).
  void shutdown();
  // Deletes the remembered files; touches no host object.
  std::size_t cleanup_files() { return files_.cleanup(); }
  void abandon_cache();

  // Closes the packages of earlier runs: open presentations whose full path lies in a process
  // folder "mwk_*" below `temp_root` other than `own_folder`. Returns how many were closed.
  int close_stale_packages(const std::filesystem::path& temp_root, const std::filesystem::path& own_folder);

  std::optional<std::filesystem::path> held_path() const;
  std::size_t kept_alive() const;

 private:
  // The slide a window shows (its id) and how many shapes it holds.
  struct SlideShapes {
    HostValue slide_id;
    std::int64_t count = 0;
  };
  static SlideShapes slide_shapes(const HostValue& window);
  // After a paste that did not throw: true when a new shape holding the formula's text arrived;
  // false when nothing arrived; anything else is taken back and raises NotReady "not_native".
  static bool arrived_as_equation(const std::string& label, const HostValue& window, const SlideShapes& before,
                                  const std::optional<std::string>& expected);
  // Deletes the shapes a failed paste left on the window's slide (same slide only).
  static void take_back_added(const HostValue& window, const SlideShapes& before);
  std::optional<HostValue> capture_paste_target(const HostValue& app);
  void close_held();

  std::filesystem::path template_path_;
  std::function<std::filesystem::path()> temp_folder_;
  Seams seams_;
  TempFiles files_;

  // Written on the worker; the reset callback clears it from another thread.
  mutable std::mutex state_lock_;
  std::optional<HostValue> held_;
  std::optional<std::filesystem::path> held_path_;
  std::optional<HostValue> paste_target_;
  // The normalised text of the copied equation, which the pasted shape must show.
  std::optional<std::string> expected_text_;
  std::vector<HostValue> keep_alive_;
};

// The macOS temporary root below the user's Downloads folder, which the sandboxed program can read.
std::filesystem::path mac_temp_root(const std::filesystem::path& home);

// The slide export width on a screen with this backing scale (1280 becomes 640 at 2x).
int export_width_for_scale(int width, double scale);

}  // namespace mwk::presentation
