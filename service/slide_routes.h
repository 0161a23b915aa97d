// The slide endpoints of the tablet: the current slide's state (a long poll that never queues
// behind office work and falls back to the cached state), its picture, hit-testing of a tap,
// insertion of a handwritten or typed formula at the tapped place, edits of the formula just
// inserted, moves and deletes of shapes, and page turns.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "service/formula_routes.h"
#include "service/http_service.h"

namespace mwk::service {

inline constexpr double PPT_LONGPOLL_STEP = 0.15;
inline constexpr int LONGPOLL_MAX_MS = 2000;

// The slide operations, assigned by the entry; all but `cached_state` and `image` run on the
// office-call worker. `try_snapshot` answers nothing when the worker is busy or its deadline passed.
struct SlideOperations {
  std::function<std::optional<nlohmann::json>()> try_snapshot;
  std::function<std::optional<nlohmann::json>()> cached_state;
  std::function<std::shared_ptr<const std::string>()> image;
  std::function<nlohmann::json(double x, double y)> locate;
  std::function<nlohmann::json()> shapes;
  std::function<nlohmann::json(const std::string& omml, const nlohmann::json& target, std::optional<double> size)> insert;
  std::function<nlohmann::json(double size)> resize;
  std::function<nlohmann::json()> undo;
  std::function<nlohmann::json(const nlohmann::json& ids, double dx, double dy, const nlohmann::json& slide,
                               const nlohmann::json& revision)>
      move;
  std::function<nlohmann::json(const nlohmann::json& ids, const nlohmann::json& slide, const nlohmann::json& revision)>
      remove;
  std::function<nlohmann::json(std::int64_t delta)> go_to;
  std::function<nlohmann::json(const std::string& photo, const nlohmann::json& target)> insert_picture;
  // Waits at most the given seconds for news that the slide changed (no office call); absent: a
  // plain pause.
  std::function<void(double seconds)> wait_for_change;
};

// `wait` of the state poll: an integer clamped to 0..LONGPOLL_MAX_MS; anything else is 0.
int wait_parameter(const std::string& text);

void register_slide_routes(HttpService& http, SlideOperations& slides, FormulaRoutes& formulas,
                           FormulaOperations& formula_ops);

}  // namespace mwk::service
