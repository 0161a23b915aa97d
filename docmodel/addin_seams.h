// The document model's host operations on this build: the writer's front window, and the
// position rows, page starts and change probe as one batched add-in call each.
#pragma once

#include "docmodel/doc_model.h"
#include "office/com_worker.h"
#include "writer/addin_seams.h"
#include "writer/locator.h"
#include "writer/view_tracking.h"
#include "writer/word_bridge.h"

namespace mwk::docmodel {

// Position rows from the add-in's `paraRanges` answer ([start, end, top or null] per paragraph).
std::vector<ParagraphRow> rows_from_plain(const nlohmann::json& plain);

// The change probe from the add-in's `docGate` answer ([name, end, paragraphs, characters, caret or
// null, equations or null]); nothing when it is not of that form.
std::optional<PublishedModel::Gate> gate_from_plain(const nlohmann::json& plain);

void install(DocModel& model, writer::WordBridge& word, writer::Locator& locator, writer::ViewTracking& view,
             office::ComWorker& worker);

}  // namespace mwk::docmodel
