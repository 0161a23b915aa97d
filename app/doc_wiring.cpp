/*
 * Fills the document-route operation table with closures that reach the document model, the
 * locator and view tracking only through the office-call worker. Model builds and scroll applies
 * use try_call with a timeout and may yield an empty optional, and the cached-model read skips the
 * worker entirely. Every other operation is queued with call. Model replies become answers whose
 * JSON body is rendered later, with a stale flag added on request. Everything is captured by
 * reference, so the model, locator, view and worker must outlive the operations.
 */
#include "app/doc_wiring.h"

#include <chrono>

#include "foundation/log.h"

namespace mwk::app {
namespace {

using nlohmann::json;

// Revision, view and caret are copied out before the reply is moved into the body closure. The
// closure then owns the reply, so the body can be rendered later, stale or not, without building
// the model again.
service::DocModelAnswer answer_of(docmodel::ModelReply reply) {
  service::DocModelAnswer answer;
  answer.revision = reply.revision();
  answer.view = reply.view;
  answer.caret = reply.caret;
  answer.body = [reply = std::move(reply)](bool stale) {
    auto body = reply.to_json();
    if (stale) body["stale"] = true;
    // Invalid UTF-8 in document text is replaced instead of making dump throw, so one bad
    // character cannot stop the whole body from serializing.
    return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  };
  return answer;
}

double milliseconds_since(std::chrono::steady_clock::time_point start) {
  // Fractional milliseconds on the monotonic clock, so a step of 1.5 ms reads 1.5, not 1.
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

void wire_doc_operations(service::DocOperations& ops, docmodel::DocModel& model, writer::Locator& locator,
                         writer::ViewTracking& view, office::ComWorker& worker) {
  ops.try_model = [&model, &worker](bool force, bool want_view) -> std::optional<service::DocModelAnswer> {
    auto reply = worker.try_call("doc_model", [&model, force, want_view] { return model.build_fast(force, want_view); },
                                 service::DOC_MODEL_TIMEOUT);
    // When try_call yields no reply, no answer is produced and nothing is converted.
    if (!reply) return std::nullopt;
    return answer_of(std::move(*reply));
  };
  ops.cached_model = [&model]() -> std::optional<service::DocModelAnswer> {
    // Reads the model's cached reply directly rather than queuing on the worker, so it answers
    // even while office work is running.
    auto reply = model.cached_model();
    if (!reply) return std::nullopt;
    return answer_of(std::move(*reply));
  };
  ops.image = [&model, &worker](const std::string& key) -> std::optional<std::pair<std::string, std::string>> {
    auto picture = worker.call("doc_image", [&model, key] { return model.image_bytes(key); });
    // No picture for the key gives an empty optional; otherwise the mime type and bytes come back
    // as a pair.
    if (!picture) return std::nullopt;
    return std::make_pair(picture->mime, picture->bytes);
  };
  ops.locate = [&model, &worker](const service::DocPosition& at, const std::optional<std::string>& revision) {
    return worker.call("doc_locate", [&model, at, revision] {
      return json(model.locate_by_text(at.para, at.index, at.skip, revision));
    });
  };
  ops.backspace = [&model, &worker](const service::DocPosition& at, const std::optional<std::string>& revision) {
    return worker.call("doc_backspace", [&model, at, revision] {
      return json(model.backspace_at(at.para, at.index, at.skip, revision));
    });
  };
  ops.try_scroll = [&model, &worker](const service::DocPosition& at, double frac, std::int64_t seq,
                                     const std::optional<std::string>& revision) -> std::optional<json> {
    // The scroll carries its sequence number and revision into the model and runs under
    // SCROLL_APPLY_TIMEOUT, like try_model; an empty try_call result passes straight back.
    return worker.try_call("doc_scroll", [&model, at, frac, seq, revision] {
      return json(model.apply_scroll(at.para, at.index, at.skip, frac, seq, revision));
    }, service::SCROLL_APPLY_TIMEOUT);
  };
  ops.mirror_locate = [&locator, &worker](double nx, double ny) {
    return worker.call("mirror_locate", [&locator, nx, ny] { return locator.locate(nx, ny); });
  };
  ops.mirror_scroll = [&view, &worker](std::int64_t lines) {
    return worker.call("mirror_scroll", [&view, lines] { return view.scroll(lines); });
  };
  // Located and inserted in one office task, so that no model poll can move the anchor between.
  ops.insert = [&model, &locator, &worker](const std::string& omml, const std::optional<service::DocPosition>& caret,
                                           const std::optional<std::string>& revision) {
    return worker.call("mirror_insert", [&model, &locator, omml, caret, revision] {
      const auto started = std::chrono::steady_clock::now();
      // Without a caret the insert goes at whatever anchor the locator already holds; the locate
      // result itself is discarded, and only its effect on the anchor matters.
      if (caret) model.locate_by_text(caret->para, caret->index, caret->skip, revision);
      const double locate_ms = milliseconds_since(started);
      const auto inserting = std::chrono::steady_clock::now();
      json record = locator.insert_omml_at_anchor(omml);
      const double insert_ms = milliseconds_since(inserting);
      const auto reading = std::chrono::steady_clock::now();
      // Starts as null so the record always has the key, even when reading the selection below
      // fails.
      record["caret"] = nullptr;
      try {
        // Reads the selection start from the live document after the insert and maps it to a model
        // caret, then clears the model's remembered caret.
        auto target = locator.resolve_window();
        const auto position = target.document["ActiveWindow"]["Selection"]["Start"].as_int();
        if (auto at = model.caret_of_pos(target.document, position)) record["caret"] = at->to_json();
        model.forget_caret();
      } catch (const std::exception&) {
        log::get("mwk.doc")->debug("插入后取光标位置失败（平板下次轮询会自己对齐）");
      }
      // The three phases are logged apart: locate, insert, and the caret read, which is timed from
      // reading until this line.
      log::get("mwk.doc")->info("Word 插入耗时：定位 {:.0f} ms · 插入 {:.0f} ms · 光标 {:.0f} ms", locate_ms, insert_ms,
                                milliseconds_since(reading));
      return record;
    });
  };
  ops.replace = [&locator, &worker](const std::string& omml) {
    return worker.call("mirror_replace", [&locator, omml] { return locator.replace_last_with(omml); });
  };
  ops.undo = [&locator, &worker] { return worker.call("mirror_undo", [&locator] { return locator.undo(); }); };
}

}  // namespace mwk::app
