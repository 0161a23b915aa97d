// The writer seams of the add-in build: the writer is the add-in's "word" proxy (never started
// for the teacher), the window the teacher sees is its active window, and insertion takes the
// inline route.
#pragma once

#include "wps_bridge/bridge_channel.h"
#include "office/com_worker.h"
#include "writer/word_bridge.h"

namespace mwk::writer {

// The add-in build's window resolution over an application object.
ResolvedWindow resolve_active_window(const HostValue& app);

void install(WordBridge& word, wps_bridge::Bridge& bridge, office::ComWorker& worker);

}  // namespace mwk::writer
