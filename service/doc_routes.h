// The writer document endpoints of the tablet: the document model (a long poll that never queues
// behind office work and falls back to the last model when the office thread is busy), its
// pictures, taps, backspace and scroll-follow by (para, index, skip), and the window mirror's
// tap, scroll, insertion, replacement and undo of the formula just inserted.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "service/formula_routes.h"
#include "service/http_service.h"

namespace mwk::service {

inline constexpr double DOC_LONGPOLL_STEP = 0.1;
inline constexpr double DOC_MODEL_TIMEOUT = 25.0;
inline constexpr double SCROLL_APPLY_TIMEOUT = 3.0;

// One model as the route needs it; the JSON text is made only when it is sent.
struct DocModelAnswer {
  std::string revision;
  nlohmann::ordered_json view;   // the view record, or null
  nlohmann::ordered_json caret;  // {para, index, skip} or null
  std::function<std::string(bool stale)> body;
};

// A tablet position; `para` absent means no position.
struct DocPosition {
  std::int64_t para = 1;
  std::int64_t index = 0;
  std::int64_t skip = 0;
};

// The document operations, assigned by the entry. `try_model` and `try_scroll` answer nothing
// when the office thread is busy or their deadline passed; all others wait for it.
struct DocOperations {
  std::function<std::optional<DocModelAnswer>(bool force, bool want_view)> try_model;
  std::function<std::optional<DocModelAnswer>()> cached_model;
  // (MIME type, bytes) or nothing.
  std::function<std::optional<std::pair<std::string, std::string>>(const std::string& key)> image;
  std::function<nlohmann::json(const DocPosition& at, const std::optional<std::string>& revision)> locate;
  std::function<nlohmann::json(const DocPosition& at, const std::optional<std::string>& revision)> backspace;
  std::function<std::optional<nlohmann::json>(const DocPosition& at, double frac, std::int64_t seq,
                                              const std::optional<std::string>& revision)>
      try_scroll;
  std::function<nlohmann::json(double nx, double ny)> mirror_locate;
  std::function<nlohmann::json(std::int64_t lines)> mirror_scroll;
  // Inserts at the tapped position (located first, in the same office task) or at the anchor.
  std::function<nlohmann::json(const std::string& omml, const std::optional<DocPosition>& caret,
                               const std::optional<std::string>& revision)>
      insert;
  std::function<nlohmann::json(const std::string& omml)> replace;
  std::function<nlohmann::json()> undo;
};

// "<seq>,<para>,<index>,<skip>,<frac>,<src>,<state>" of a view record (defaults for what is missing).
std::string view_header(const nlohmann::ordered_json& view);
// "para,index,skip" of a caret record, or "" when it has none.
std::string caret_header(const nlohmann::ordered_json& caret);

void register_doc_routes(HttpService& http, DocOperations& doc, FormulaRoutes& formulas, FormulaOperations& formula_ops);

}  // namespace mwk::service
