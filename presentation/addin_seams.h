// The presentation seams of the add-in build: the application is the add-in's "powerpoint"
// proxy, the bound presentation is the program's active window (or active presentation), the
// temporary folder is one the sandboxed program can read, and packages left open by an earlier
// run are closed when the add-in attaches.
#pragma once

#include <filesystem>

#include "foundation/folders.h"
#include "wps_bridge/bridge_channel.h"
#include "office/com_worker.h"
#include "presentation/ppt_bridge.h"

namespace mwk::presentation {

inline constexpr int SLIDE_EXPORT_WIDTH = 1280;
inline constexpr double STALE_CLEANUP_DELAY = 1.0;

struct SeamInputs {
  Platform platform = Platform::linux_desktop;
  std::filesystem::path home;
  double backing_scale = 1.0;  // the main screen's; 0 or unknown counts as 1
  double stale_cleanup_delay = STALE_CLEANUP_DELAY;
};

// The add-in rule of bound_presentation over an application object.
BoundPresentation bound_presentation_of(const HostValue& app);

// Installs the seams and the attach callback, registers the reset callback with `worker`.
// Returns the slide export width for this screen.
int install(PptBridge& ppt, wps_bridge::Bridge& bridge, Folders& folders, office::ComWorker& worker, const SeamInputs& in);

}  // namespace mwk::presentation
