// The entry's wiring of the writer document endpoints: the document model and the locator reached
// through the office-call worker (long polls by try_call, writes by call).
#pragma once

#include "docmodel/doc_model.h"
#include "office/com_worker.h"
#include "service/doc_routes.h"
#include "writer/locator.h"
#include "writer/view_tracking.h"

namespace mwk::app {

void wire_doc_operations(service::DocOperations& ops, docmodel::DocModel& model, writer::Locator& locator,
                         writer::ViewTracking& view, office::ComWorker& worker);

}  // namespace mwk::app
