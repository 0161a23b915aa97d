// The tablet's view of the writer document in front of the teacher, kept current.
//
// `build_fast` is asked about every 1.5 s per tablet. A cheap probe (name, end position,
// paragraph count, character count) and, at most every DIGEST_INTERVAL, a digest of the whole
// text decide whether anything changed; if not, the cached model comes back with a fresh caret
// and view. Otherwise the whole document is fetched as one flat OPC text, parsed, the host's
// paragraph positions and page layout are attached and the result is published under a new
// `revision` (a hash of the content, not of the XML text, which differs between fetches of an
// unchanged document). Positions are refetched only when the paragraph count changed, on a forced
// build, or on the first quiet poll after a build that reused them (a typing burst would
// otherwise pay a host call per paragraph on every keystroke). Both revisions of one content
// change stay valid for taps (aliases).
//
// The tablet's positions (para, index, skip) are converted to host positions on demand, for the
// one paragraph touched (locate, backspace, scroll), and the host caret and view top back.
//
// Threads: everything except `cached_model`, `check_revision` and `view_off` runs on the
// office-call worker. The published cache is one immutable record swapped under a lock, so a
// reader sees the whole previous or the whole new model.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "docmodel/model_layout.h"
#include "docmodel/positions.h"
#include "docmodel/view_state.h"
#include "docview/picture_store.h"
#include "wps_bridge/host_object.h"
#include "writer/word_bridge.h"

namespace mwk::docmodel {

using wps_bridge::HostValue;

inline constexpr double DIGEST_INTERVAL = 0.6;
inline constexpr double DEFAULT_TEXT_HEIGHT = 700;

// MD5 of the UTF-8 text as 32 lowercase hex digits.
std::string text_hash(const std::string& text);
// "<doc#" + 4 hex digits of the name's hash + ">": documents are named in logs only this way.
std::string doc_tag(const std::string& name);
// The hash of the block list as sorted-key JSON.
std::string model_digest(const Json& blocks);

struct Picture {
  std::string mime;
  std::string bytes;
};

// One published build: immutable once published.
struct PublishedModel {
  std::string revision;
  std::string doc_name;
  Json blocks = Json::array();
  double built_at = 0;
  double build_ms = 0;
  double page_pt = 0;
  double default_sz = 10.5;
  double page_h_pt = 0;
  bool aligned = true;
  int com_paragraphs = 0;
  Json header = Json::array();
  Json footer = Json::array();
  std::vector<ParagraphRow> rows;
  bool layout_stale = false;
  std::string content_rev;
  std::vector<std::string> aliases;
  struct Gate {
    std::string name;
    std::int64_t end = 0, paragraphs = 0, characters = 0;
    // Read in the same call when the host can: the caret's position (not part of the comparison).
    std::optional<std::int64_t> selection_start;
    // The equations the host counts in the main text, to check the written-out package against.
    std::optional<std::int64_t> equations;
    bool operator==(const Gate& other) const {
      return name == other.name && end == other.end && paragraphs == other.paragraphs && characters == other.characters;
    }
  };
  std::optional<Gate> gate;
};

// The document in front of the teacher with its change probe, read together.
struct FrontDocument {
  writer::ResolvedWindow target;
  // Nothing when the probe failed on the host.
  std::optional<PublishedModel::Gate> gate;
};

// A model reply: the published build plus what each reply reads fresh. Turned into JSON only when
// it is sent (an unchanged poll answers 304 without it).
struct ModelReply {
  enum class Form { fresh, cached, stored };
  std::shared_ptr<const PublishedModel> model;
  Form form = Form::cached;
  Json caret = nullptr;
  Json view;
  const std::string& revision() const { return model->revision; }
  Json to_json() const;
};

class DocModel {
 public:
  // The host operations beyond plain members, assigned by the entry (tests assign their own).
  struct Seams {
    // (application, window, document) in front of the teacher; raises a user-facing error.
    std::function<writer::ResolvedWindow()> resolve_window;
    // Position rows of every host paragraph (`y`/`page` only with layout; the page is filled in
    // here from the page starts).
    std::function<std::vector<ParagraphRow>(const HostValue& doc, bool with_layout)> paragraph_rows;
    // Start positions of pages 2, 3, ... ascending.
    std::function<std::vector<std::int64_t>(const HostValue& doc)> page_starts;
    // The document in front of the teacher with the cheap change probe (name, end, paragraph
    // count, character count), in one host call: every unchanged poll pays it. Raises a
    // user-facing error when there is no document.
    std::function<FrontDocument()> front;
    // A position on the top line of the window's view, or nothing; never raises.
    std::function<std::optional<std::int64_t>(const HostValue& window)> view_top_pos;
    // Scrolls the view so that the position comes to its top; the method used, "" when none.
    std::function<std::string(const HostValue& window, const HostValue& doc, std::int64_t pos)> scroll_to_pos;
    // Sets the insertion anchor at a position (clearing an earlier one).
    std::function<void(const HostValue& doc, std::int64_t pos)> set_anchor;
    // OMML text of one equation -> LaTeX; throws when it cannot be converted.
    std::function<std::string(const std::string& omml)> omml_to_latex;
  };

  using Clock = std::function<double()>;
  explicit DocModel(Clock clock = nullptr);
  Seams& seams() { return seams_; }

  // The model reply (fresh or cached form).
  ModelReply build_fast(bool force, bool want_view);
  // The reply of the last successful build, without any host call; nothing before the first.
  std::optional<ModelReply> cached_model() const;
  // The picture under `key` as served, or nothing.
  std::optional<Picture> image_bytes(const std::string& key);
  // Raises Busy "stale" unless `revision` is absent, empty, current or an alias of the current.
  void check_revision(const std::optional<std::string>& revision) const;
  std::optional<std::string> revision() const;

  // Tablet positions (all raise Busy "stale" for an outdated revision).
  Json locate_by_text(std::int64_t para, std::int64_t index, std::int64_t skip,
                      const std::optional<std::string>& revision);
  Json backspace_at(std::int64_t para, std::int64_t index, std::int64_t skip,
                    const std::optional<std::string>& revision);
  // Never raises: {applied: true, how} or {applied: false, reason}.
  Json apply_scroll(std::int64_t para, std::int64_t index, std::int64_t skip, double frac, std::int64_t seq,
                    const std::optional<std::string>& revision);
  std::optional<Caret> caret_of_pos(const HostValue& doc, std::int64_t position);
  // The host caret as a triple (or null), remembered per selection start; `known` is a selection
  // start read already.
  Json pc_caret(const HostValue& doc, std::optional<std::int64_t> known = std::nullopt);
  void forget_caret();

  ViewRecord view_top(const HostValue& doc, const HostValue& window);
  ViewRecord view_off() const { return view_.off(); }
  // The worker was replaced: view positions go (seq stays).
  void abandon_view_cache();

  // The host paragraph of a tablet paragraph (its `ci`), and the model paragraph holding a position.
  std::int64_t host_paragraph(std::int64_t pi) const;

 private:
  std::optional<std::string> text_digest(const HostValue& doc);
  std::vector<std::int64_t> fetch_page_starts(const HostValue& doc);
  std::vector<ParagraphRow> fetch_rows(const HostValue& doc, std::vector<std::int64_t>& starts);
  std::string latex_of(const std::string& omml);
  std::shared_ptr<const PublishedModel> current() const;
  // (host position, the paragraph's range start and end) of a tablet position.
  std::int64_t resolve_position(const HostValue& doc, std::int64_t para, std::int64_t index, std::int64_t skip,
                                Span* paragraph = nullptr);
  // The model paragraph (pi, start, end) holding a position, top level or in tables.
  std::optional<std::tuple<std::int64_t, std::int64_t, std::int64_t>> model_paragraph_at(std::int64_t position) const;
  void check_revision_of(const PublishedModel* model, const std::optional<std::string>& revision) const;
  std::optional<Span> model_paragraph_span(std::int64_t pi) const;

  Seams seams_;
  Clock clock_;
  std::mutex build_lock_;
  mutable std::mutex publish_lock_;
  std::shared_ptr<const PublishedModel> cache_;
  std::optional<std::string> text_digest_;
  double text_at_ = -1e9;
  // Worker-thread stores: content hashes as keys, never removed.
  std::map<std::string, std::string> latex_cache_;
  bool latex_failure_logged_ = false;
  std::map<std::string, docview::StoredPicture> pictures_;
  std::map<std::string, Picture> ready_;
  std::string last_warned_content_;
  // Caret memo: the selection start read last and its triple.
  std::optional<std::int64_t> caret_position_;
  Json caret_ = nullptr;
  ViewState view_;
};

}  // namespace mwk::docmodel
