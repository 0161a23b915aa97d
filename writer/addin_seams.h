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

// The active window and its document with what the add-in's batch function `fn` read from them, in
// one exchange: `fn` runs on the application and answers {window, document, ...} (both objects
// handed back) or null when the writer shows no document, which raises NotReady "no_writer". An
// add-in page older than `fn` (WPS keeps a loaded page until it restarts) is resolved member by
// member instead, with `facts` null.
struct ResolvedWithFacts {
  ResolvedWindow target;
  nlohmann::json facts;
};
ResolvedWithFacts resolve_active_window_with(WordBridge& word, const std::string& fn);

void install(WordBridge& word, wps_bridge::Bridge& bridge, office::ComWorker& worker);

}  // namespace mwk::writer
