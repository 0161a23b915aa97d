#include "writer/addin_seams.h"

#include <string_view>

#include "foundation/errors.h"
#include "foundation/log.h"

namespace mwk::writer {
namespace {

const char* const REOPEN_HINT = "在 WPS 里打开要插公式的文档；刚装好 Mathwick 的话，把 WPS 完全退出再打开一次";

NotReady no_writer_window() { return NotReady("没有找到 WPS 文字窗口", REOPEN_HINT, "no_writer"); }
NotReady no_document() { return NotReady("WPS 文字里没有打开的文档", REOPEN_HINT, "no_writer"); }

}  // namespace

ResolvedWindow resolve_active_window(const HostValue& app) {
  try {
    HostValue window = app["ActiveWindow"];
    HostValue document = window["Document"];
    document["Name"];
    return {app, window, document};
  } catch (const HostCallError&) {
    throw no_document();
  }
}

ResolvedWithFacts resolve_active_window_with(WordBridge& word, const std::string& fn) {
  HostValue app = word.seams().get_word(false);
  nlohmann::json facts;
  try {
    facts = wps_bridge::call_fn(app, fn).to_plain();
  } catch (const HostCallError& e) {
    if (std::string_view(e.what()).find(wps_bridge::UNKNOWN_FUNCTION) == std::string_view::npos) throw no_document();
    ResolvedWithFacts older{resolve_active_window(app), nullptr};
    word.remember_application(app);
    return older;
  }
  if (!facts.is_object()) throw no_document();
  ResolvedWithFacts out{{app, wps_bridge::handed_back(app, facts["window"]), wps_bridge::handed_back(app, facts["document"])},
                        std::move(facts)};
  word.remember_application(app);
  return out;
}

void install(WordBridge& word, wps_bridge::Bridge& bridge, office::ComWorker& worker) {
  word.seams().get_word = [&bridge](bool) -> HostValue {
    // WPS cannot be started for the teacher here: only a connected add-in counts.
    if (!bridge.connected("word")) throw no_writer_window();
    try {
      return bridge.application("word");
    } catch (const NotReady&) {
      throw no_writer_window();
    }
  };
  word.seams().resolve_window = [&word](std::optional<std::int64_t>) {
    auto resolved = resolve_active_window(word.seams().get_word(false));
    word.remember_application(resolved.application);
    return resolved;
  };
  word.seams().insert_omml_into = [&word](const HostValue& app, const HostValue& doc, std::int64_t pos,
                                         const std::string& omml, std::optional<double> size) {
    return word.insert_inline(app, doc, pos, omml, size);
  };
  worker.register_reset("writer", [&word] { word.abandon_cache(); });
  log::get("mwk.word_bridge")->info("Mac Word 接缝已替换");
}

}  // namespace mwk::writer
