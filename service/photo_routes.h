// The photo endpoints of the phone: formula boxes proposed on a photo, a batch recognition of the
// boxes the teacher kept, and the chosen formulas inserted in one go into the slide (clear of
// each other, or as on the photo) or at the writer's caret; and the photo heads of the tablet's
// actions (the photo as a picture on the slide, or a black-and-white preview).
//
// Callers may rely on:
//  - Image work (decoding, turning, scanning, detection, crops) runs on the request thread; only
//    the insertions reach the office-call worker, each batch as one task.
//  - A box whose recognition fails fails alone, inside its item; the request succeeds.
//  - An insertion refused for bad input (no formula, LaTeX that does not convert) inserts nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "photo/formula_boxes.h"
#include "service/formula_routes.h"
#include "service/http_service.h"

namespace mwk::service {

// Recognitions at a time for the online engines; the local engine runs one at a time.
inline constexpr int PARALLEL_CLOUD = 4;

// The office work of the photo endpoints, assigned by the entry; each runs as one task on the
// office-call worker.
struct PhotoOperations {
  // The insertion record of the slide's batch insertion.
  std::function<nlohmann::json(const std::vector<std::string>& ommls, const std::string& layout,
                               const std::vector<photo::Box>& boxes, double photo_aspect)>
      insert_ppt;
  // How many formulas went in at the writer's caret.
  std::function<std::int64_t(const std::vector<std::string>& ommls)> insert_word;
  // The picture insertion record of the slide.
  std::function<nlohmann::json(const std::string& photo, const nlohmann::json& target)> insert_picture;
};

// How many recognitions run at once for the configured engine.
int recognition_parallelism(const std::string& engine);

// Registers the photo routes and hands the photo heads of /api/mobile_action to `formulas`.
void register_photo_routes(HttpService& http, ServiceContext& context, PhotoOperations& photos,
                           FormulaRoutes& formulas, FormulaOperations& formula_ops, EngineMemo& memo);

}  // namespace mwk::service
