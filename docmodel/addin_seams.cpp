/*
 * Wires the document model's host seams to the writer components and the add-in's batched calls,
 * and turns the add-in's JSON answers into paragraph rows and change probes. `install` fills each
 * seam with a lambda that captures the word bridge, locator or view tracker by reference, so those
 * objects must outlive every use of the model's seams. It also registers named reset callbacks on
 * the office worker, so that when the worker is replaced the model's view cache and the locator's
 * and view tracker's caches are dropped.
 */
#include "docmodel/addin_seams.h"

#include "convert/omml_to_latex.h"
#include "foundation/errors.h"
#include "foundation/log.h"

namespace mwk::docmodel {
namespace {

auto logger() { return log::get("mwk.doc"); }

}  // namespace

std::vector<ParagraphRow> rows_from_plain(const nlohmann::json& plain) {
  // A non-array answer is treated as a host failure (HostCallError with code 0), not as a document
  // with no paragraphs.
  if (!plain.is_array()) throw HostCallError(0, "paraRanges 的结果不是列表");
  std::vector<ParagraphRow> rows;
  rows.reserve(plain.size());
  for (const auto& row : plain) {
    // Each row needs two numeric leading entries; one malformed row rejects the whole answer
    // instead of being skipped.
    if (!row.is_array() || row.size() < 2 || !row[0].is_number() || !row[1].is_number()) {
      throw HostCallError(0, "paraRanges 的结果格式不对");
    }
    ParagraphRow out{row[0].get<std::int64_t>(), row[1].get<std::int64_t>(), -1, 0};
    // A null or missing third entry leaves y at -1, which fetch_rows reads as a paragraph without
    // layout.
    if (row.size() > 2 && row[2].is_number()) out.y = row[2].get<double>();
    rows.push_back(out);
  }
  return rows;
}

std::optional<PublishedModel::Gate> gate_from_plain(const nlohmann::json& plain) {
  // Unlike the rows, a malformed probe gives nothing instead of throwing; build_fast then never
  // takes the quiet path and refetches the rows.
  if (!plain.is_array() || plain.size() < 4 || !plain[0].is_string()) return std::nullopt;
  for (int i = 1; i < 4; ++i) {
    if (!plain[i].is_number()) return std::nullopt;
  }
  PublishedModel::Gate gate{plain[0].get<std::string>(), plain[1].get<std::int64_t>(), plain[2].get<std::int64_t>(),
                            plain[3].get<std::int64_t>(), std::nullopt};
  // The caret and the equation count are optional trailing entries, taken only when they are
  // integers, so a null leaves them unset.
  if (plain.size() > 4 && plain[4].is_number_integer()) gate.selection_start = plain[4].get<std::int64_t>();
  if (plain.size() > 5 && plain[5].is_number_integer()) gate.equations = plain[5].get<std::int64_t>();
  return gate;
}

void install(DocModel& model, writer::WordBridge& word, writer::Locator& locator, writer::ViewTracking& view,
             office::ComWorker& worker) {
  auto& seams = model.seams();
  seams.resolve_window = [&locator] { return locator.resolve_window(); };
  seams.paragraph_rows = [](const HostValue& doc, bool with_layout) {
    return rows_from_plain(wps_bridge::call_fn(doc, "paraRanges", {with_layout}, 60.0).to_plain());
  };
  seams.page_starts = [](const HostValue& doc) {
    const auto plain = wps_bridge::call_fn(doc, "pageStarts").to_plain();
    std::vector<std::int64_t> starts;
    // A non-array answer and any non-numeric entry are dropped silently, giving fewer or no page
    // starts rather than an error.
    if (!plain.is_array()) return starts;
    for (const auto& start : plain) {
      if (start.is_number()) starts.push_back(start.get<std::int64_t>());
    }
    return starts;
  };
  seams.front = [&word]() -> FrontDocument {
    // One call resolves the front window and may already bring the probe under "gate" in its
    // facts, which saves a second host call.
    auto resolved = writer::resolve_active_window_with(word, "frontDocGate");
    FrontDocument front{std::move(resolved.target), std::nullopt};
    try {
      // When the facts are not an object, the probe is asked for separately with `docGate`.
      const nlohmann::json plain = resolved.facts.is_object()
                                       ? resolved.facts.value("gate", nlohmann::json())
                                       : wps_bridge::call_fn(front.target.document, "docGate").to_plain();
      front.gate = gate_from_plain(plain);
    } catch (const HostCallError& e) {
      logger()->debug("变化探针失败：{}", e.what());
    }
    return front;
  };
  seams.view_top_pos = [&view](const HostValue& window) { return view.view_top_pos(window); };
  seams.scroll_to_pos = [&view](const HostValue& window, const HostValue& doc, std::int64_t pos) {
    return view.scroll_to_pos(window, doc, pos);
  };
  seams.set_anchor = [&locator](const HostValue& doc, std::int64_t pos) { locator.set_anchor(doc, pos); };
  seams.omml_to_latex = [](const std::string& omml) { return omml_to_latex(omml); };
  // Each named reset drops one component's cache when the worker is replaced.
  worker.register_reset("doc_view", [&model] { model.abandon_view_cache(); });
  worker.register_reset("writer_locator", [&locator] { locator.abandon_cache(); });
  worker.register_reset("writer_view", [&view] { view.abandon_cache(); });
}

}  // namespace mwk::docmodel
