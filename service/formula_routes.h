// The formula endpoints: recognise an image or take typed LaTeX, then insert it into the slide
// or the writer document, put it on the clipboard, or only show it; and the history routes.
// The work itself is done by other subsystems reached through the operations below, which the
// entry assigns before the first request.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "foundation/errors.h"
#include "recognize/engines.h"
#include "service/context.h"
#include "service/http_service.h"

namespace mwk::service {

using recognize::Recognition;

struct FormulaOperations {
  std::function<Recognition(const std::string& image_bytes)> recognize;
  std::function<std::string(const std::string& latex)> latex_to_omml;
  // The converter's MathML, shown as the preview of what will be inserted.
  std::function<std::string(const std::string& latex)> latex_to_mathml;
  std::function<std::string(const std::string& latex, const std::string& mode)> latex_to_markdown;
  // One office task: the equation onto the clipboard, then pasted into the current slide.
  // Returns where it went.
  std::function<std::string(const std::string& omml)> insert_into_presentation;
  // One office task: the equation onto the clipboard only.
  std::function<void(const std::string& omml)> equation_to_clipboard;
  // One office task: the equation at the writer's caret. Returns where it went.
  std::function<std::string(const std::string& omml)> insert_into_writer;
  std::function<void(const std::string& text)> set_clipboard_text;
  // The clipboard's image as PNG bytes, or nothing.
  std::function<std::optional<std::string>()> clipboard_image;
  // "data:image/png;base64,..." thumbnail of an image, at most 380 pixels wide.
  std::function<std::string(const std::string& image_bytes)> thumbnail;
  // Shows recognised LaTeX in the desktop window without waiting; never fails.
  std::function<void(const std::string& latex)> push_to_window;
};

// Remembers which engine recognised a formula, so a later copy or insertion of the same
// formula can name it in the history.
class EngineMemo {
 public:
  static constexpr std::size_t MAX_ENTRIES = 200;
  static constexpr double TTL_SECONDS = 7200;
  using Clock = std::function<double()>;

  explicit EngineMemo(Clock clock = {});
  void record(const std::string& latex, const std::string& label);
  std::string lookup(const std::string& latex) const;
  std::size_t size() const;

 private:
  Clock clock_;
  mutable std::mutex mutex_;
  std::map<std::string, std::pair<std::string, double>> entries_;
};

// Helpers of the insertion endpoints that take either an uploaded handwriting image or JSON:
// the JSON `insert` flag (false, null, 0 and "" mean no) and the required `latex` (trimmed).
bool insert_flag(const nlohmann::json& value);
std::string required_latex(const nlohmann::json& body);

// The office programs are reached through the add-in; until it is attached these are the
// failures a caller sees.
NotReady presentation_not_connected();
NotReady writer_not_connected();
// Before the entry has wired the converters.
NotReady converter_not_ready();

// An operation the entry wires once the office side exists; until then, the caller's
// not-connected failure.
template <class F>
const F& require_operation(const F& operation, NotReady (*not_connected)()) {
  if (!operation) throw not_connected();
  return operation;
}

// The target record {kind, label, detail} of where a formula or picture went ("ppt", "word",
// "clipboard", "recognize"); `detail` only when not empty.
nlohmann::json target_record(const std::string& kind, const std::string& detail = "");

// Answers a tablet action that carries a photo instead of handwriting: the reply's members, or
// nothing when the action is not a photo action.
using PhotoActionHandler =
    std::function<std::optional<nlohmann::json>(const std::string& action, const httplib::Request& request)>;

class FormulaRoutes {
 public:
  FormulaRoutes(ServiceContext& context, FormulaOperations& operations, EngineMemo& memo);
  void register_routes(HttpService& http);

  // Shared with the document, slide and photo endpoints.
  Recognition recognition_stage(const std::string& image_bytes);
  // Adds to the history; returns the warning text when the write failed.
  std::string remember(const std::string& latex, const std::string& action, const std::string& engine_label = "",
                       const std::string& source = "");
  std::string insert_presentation(const std::string& latex);
  std::string insert_writer(const std::string& latex);

  // Runs a formula action of the tablet: returns the target and the history warning.
  nlohmann::json run_action(const std::string& action, const std::string& latex, const std::string& engine_label,
                            std::string& warning);
  // Shows the LaTeX in the desktop window too; a failure there never fails the request.
  void push(const std::string& latex);
  // The photo heads of /api/mobile_action go here, before any recognition.
  void set_photo_actions(PhotoActionHandler handler) { photo_actions_ = std::move(handler); }

 private:
  PhotoActionHandler photo_actions_;

  ServiceContext& context_;
  FormulaOperations& ops_;
  EngineMemo& memo_;
};

}  // namespace mwk::service
