/*
 * Builds and publishes the tablet's model of the front document, and maps tablet positions to host
 * positions and back. build_fast probes the front document and returns the cached model when the
 * probe and text digest show no change; otherwise it parses the document's flat OPC text, attaches
 * paragraph rows and page starts, and swaps a new immutable PublishedModel into cache_ under
 * publish_lock_. The position methods read that published model to find a paragraph by its `pi` or
 * by a host position, then ask the host about that one paragraph through HostParagraphText.
 * Pictures and LaTeX are memoised in maps keyed by picture key or content hash.
 */
#include "docmodel/doc_model.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <libxml/tree.h>

#include "docview/doc_settings.h"
#include "docview/docx_content.h"
#include "docview/render/metafile.h"
#include "docview/render/png_writer.h"
#include "docview/render/vector_shape.h"
#include "foundation/digest.h"
#include "foundation/errors.h"
#include "foundation/log.h"
#include "foundation/text.h"
#include "convert/omml_to_latex.h"
#include "photo/image.h"
#include "writer/com_step.h"

namespace mwk::docmodel {
namespace {

using wps_bridge::com_step;

auto logger() { return log::get("mwk.doc"); }

// Steady-clock seconds are the default clock, so the digest interval is not disturbed by changes
// of the wall clock.
double monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// UTF-16 length of UTF-8 text: what the host and the tablet count as characters.
std::int64_t utf16_length(const std::string& text) {
  std::int64_t n = 0;
  for (unsigned char c : text) {
    // Counts every byte that is not a continuation byte; a four-byte lead (0xF0 and up) is a code
    // point outside the basic plane and counts 2, so "a€😀" gives 1 + 1 + 2 = 4.
    if ((c & 0xC0) != 0x80) n += (c >= 0xF0) ? 2 : 1;
  }
  return n;
}

// The first `count` characters (code points) of UTF-8 text.
std::string first_characters(const std::string& text, int count) {
  std::size_t i = 0;
  for (int n = 0; n < count && i < text.size(); ++n) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // Steps by the length the lead byte announces: a count of 2 over "中文x" stops at byte 6 and
    // returns "中文".
    i += c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  }
  // The min keeps a truncated last sequence, whose announced length runs past the end, inside the
  // string.
  return text.substr(0, std::min(i, text.size()));
}

// Raised whenever a tap's revision is neither the current one nor an alias of it; "stale" is the
// code the caller sees.
Busy stale_error() { return Busy("文档刚变过，平板还没同步", "等一下再点", "stale"); }

std::string node_text(const xmlNode* node) {
  xmlBufferPtr buffer = xmlBufferCreate();
  // Serialises the element with its markup, not just its text, because the LaTeX converter takes
  // OMML; the buffer is freed once copied.
  xmlNodeDump(buffer, node->doc, const_cast<xmlNode*>(node), 0, 0);
  std::string out(reinterpret_cast<const char*>(xmlBufferContent(buffer)), static_cast<std::size_t>(xmlBufferLength(buffer)));
  xmlBufferFree(buffer);
  return out;
}

// The four integers after the first "_c" of a picture key, when all four parse.
std::optional<docview::Crop> crop_of(const std::string& key) {
  // Key "img3_c100_200_0_50" gives 100, 200, 0, 50 in key order; a missing '_' between values or a
  // non-number gives nothing.
  auto at = key.find("_c");
  if (at == std::string::npos) return std::nullopt;
  std::vector<long long> values;
  std::size_t pos = at + 2;
  while (values.size() < 4) {
    std::size_t used = 0;
    try {
      // stoll reports in `used` how many characters it consumed, which moves `pos` to the
      // separator.
      values.push_back(std::stoll(key.substr(pos), &used));
    } catch (const std::exception&) {
      return std::nullopt;
    }
    pos += used;
    if (values.size() < 4) {
      if (pos >= key.size() || key[pos] != '_') return std::nullopt;
      ++pos;
    }
  }
  return docview::Crop{values[0], values[1], values[2], values[3]};
}

bool ends_with(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string lowercase(std::string s) {
  // The cast to unsigned char keeps tolower defined for bytes above 127.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The host's text and object ranges of one document.
class HostParagraphText : public ParagraphText {
 public:
  // Holds only the document handle; every query goes to the host and nothing is remembered between
  // calls.
  explicit HostParagraphText(const HostValue& doc) : doc_(doc) {}

  std::optional<std::int64_t> text_length(std::int64_t a, std::int64_t b) override {
    // An empty or reversed range is length 0 without a host call.
    if (b <= a) return 0;
    try {
      HostValue text = doc_["Range"](a, b)["Text"];
      // Measured in UTF-16 units to match host positions; a non-string Text counts as 0.
      return text.is_string() ? utf16_length(text.as_string()) : 0;
    } catch (const HostCallError&) {
      return std::nullopt;
    } catch (const WrongForm&) {
      return std::nullopt;
    }
  }

  // Collects the ranges of inline pictures, equations and fields that start inside [p_start,
  // p_end), merged; an object that only ends inside is not counted.
  std::vector<Span> object_spans(std::int64_t p_start, std::int64_t p_end) override {
    std::vector<Span> spans;
    const auto inside = [&](std::int64_t s) { return p_start <= s && s < p_end; };
    try {
      HostValue range = doc_["Range"](p_start, p_end);
      // The fast path asks only the paragraph's own range for its collections.
      for (const char* collection : {"InlineShapes", "OMaths"}) {
        for (HostValue item : range[collection]) {
          HostValue r = item["Range"];
          const std::int64_t s = r["Start"].as_int();
          if (inside(s)) spans.push_back({s, r["End"].as_int()});
        }
      }
      try {
        std::int64_t index = 0;
        for (HostValue field : range["Fields"]) {
          ++index;
          HostValue code = field["Code"];
          // One position is added on each side of the code range to take in the field's opening
          // and closing marks: code 101–120 gives 100–121.
          std::int64_t s = code["Start"].as_int() - 1;
          std::int64_t e = code["End"].as_int() + 1;
          try {
            HostValue result = field["Result"];
            const std::int64_t result_end = result["End"].as_int();
            // A non-empty result lying beyond the code moves the end to one past the result: code
            // 101–120 with result 121–130 gives 100–131.
            if (result["End"].as_int() > result["Start"].as_int() && result_end > code["End"].as_int()) e = result_end + 1;
          } catch (const HostCallError&) {
            logger()->debug("域 {} 取不到 Result，按无结果处理", index);
          }
          // The end is clipped to the paragraph end, so a field crossing it cannot stretch the
          // span past the paragraph.
          if (inside(s)) spans.push_back({s, std::min(e, p_end)});
        }
      } catch (const HostCallError&) {
        logger()->warn("这一段的域取不到，只按内嵌对象定位");
      }
      return merge_spans(std::move(spans));
    } catch (const HostCallError&) {
      logger()->warn("Range 作用域集合不可用，退回全文扫描（会慢约 0.9 秒）");
    }
    // Spans from the failed scoped pass are discarded so nothing is counted twice.
    spans.clear();
    for (const char* collection : {"InlineShapes", "OMaths"}) {
      // Each collection fails on its own here, and fields are not scanned in this pass.
      try {
        for (HostValue item : doc_[collection]) {
          HostValue r = item["Range"];
          const std::int64_t s = r["Start"].as_int();
          if (inside(s)) spans.push_back({s, r["End"].as_int()});
        }
      } catch (const HostCallError&) {
        logger()->warn("全文扫描 {} 失败", collection);
      }
    }
    return merge_spans(std::move(spans));
  }

 private:
  HostValue doc_;
};

}  // namespace

std::string text_hash(const std::string& text) { return md5_hex(text); }

std::string doc_tag(const std::string& name) { return "<doc#" + text_hash(name).substr(0, 4) + ">"; }

std::string model_digest(const Json& blocks) { return text_hash(docview::description_text(blocks)); }

// A stored reply, read with no host call, leaves out caret, header and footer; `cached` is true
// for both cached and stored forms, and only fresh builds carry com_paragraphs.
Json ModelReply::to_json() const {
  const PublishedModel& m = *model;
  Json out{{"ok", true}, {"cached", form != Form::fresh}, {"revision", m.revision}};
  if (form != Form::stored) out["caret"] = caret;
  out["view"] = view;
  out["doc_name"] = m.doc_name;
  out["blocks"] = m.blocks;
  out["build_ms"] = m.build_ms;
  out["page_pt"] = m.page_pt;
  out["default_sz"] = m.default_sz;
  out["page_h_pt"] = m.page_h_pt;
  if (form != Form::stored) {
    out["header"] = m.header;
    out["footer"] = m.footer;
  }
  out["aligned"] = m.aligned;
  if (form == Form::fresh) out["com_paragraphs"] = m.com_paragraphs;
  return out;
}

// A null clock falls back to the steady clock; view_ is built from clock_, which works because
// clock_ is declared before view_.
DocModel::DocModel(Clock clock) : clock_(clock ? std::move(clock) : Clock(monotonic_seconds)), view_(clock_) {
  // A default converter is set so equations convert even before install assigns the seams.
  seams_.omml_to_latex = [](const std::string& omml) { return omml_to_latex(omml); };
}

std::shared_ptr<const PublishedModel> DocModel::current() const {
  // Only the pointer copy is locked; the model itself is immutable, so readers use it after the
  // lock is released.
  std::lock_guard lock(publish_lock_);
  return cache_;
}

std::optional<ModelReply> DocModel::cached_model() const {
  auto model = current();
  if (!model) return std::nullopt;
  // Reads nothing from the host: the caret stays null and the view is the "off" record.
  ModelReply reply{model, ModelReply::Form::stored, nullptr, view_off().to_json()};
  return reply;
}

std::optional<std::string> DocModel::revision() const {
  auto model = current();
  if (!model) return std::nullopt;
  return model->revision;
}

void DocModel::check_revision_of(const PublishedModel* model, const std::optional<std::string>& revision) const {
  // An absent or empty revision means the caller pinned none, and it always passes.
  if (!revision || revision->empty()) return;
  // A pinned revision cannot match before the first build.
  if (model == nullptr) throw stale_error();
  if (*revision == model->revision) return;
  // Aliases keep earlier revisions of the same content valid, such as a build that reused rows
  // followed by one with fresh rows.
  if (std::find(model->aliases.begin(), model->aliases.end(), *revision) != model->aliases.end()) return;
  throw stale_error();
}

void DocModel::check_revision(const std::optional<std::string>& revision) const {
  auto model = current();
  check_revision_of(model.get(), revision);
}

std::optional<std::string> DocModel::text_digest(const HostValue& doc) {
  try {
    HostValue text = doc["Content"]["Text"];
    // A non-string text is hashed as empty; a host failure gives nothing, which build_fast does
    // not count as a change.
    return text.is_string() ? text_hash(text.as_string()) : text_hash("");
  } catch (const HostCallError&) {
    return std::nullopt;
  }
}

std::vector<std::int64_t> DocModel::fetch_page_starts(const HostValue& doc) {
  try {
    // A failure gives no page starts, so page_of has nothing to place paragraphs against.
    return seams_.page_starts(doc);
  } catch (const HostCallError& e) {
    logger()->debug("取分页位置失败：{}", e.what());
    return {};
  }
}

std::vector<ParagraphRow> DocModel::fetch_rows(const HostValue& doc, std::vector<std::int64_t>& starts) {
  starts = fetch_page_starts(doc);
  // Rows are always asked for with layout here; only rows with y ≥ 0 get a page.
  std::vector<ParagraphRow> rows = seams_.paragraph_rows(doc, true);
  for (auto& row : rows) {
    if (row.y < 0) {
      // A row without a top is normalised to page 0 and y -1, marking it as unplaced.
      row.page = 0;
      row.y = -1;
      continue;
    }
    // The page of the paragraph's last character decides, so a paragraph split by a page break
    // goes to the page where it ends; start 100 and end 100 or 101 both use 100.
    row.page = page_of(std::max(row.start, row.end - 1), starts);
  }
  return rows;
}

std::string DocModel::latex_of(const std::string& omml) {
  // Keyed by a hash of the OMML, so an equation converts once across all builds; failures are not
  // stored and are tried again on the next build.
  const std::string key = text_hash(omml);
  if (auto hit = latex_cache_.find(key); hit != latex_cache_.end()) return hit->second;
  try {
    std::string latex = seams_.omml_to_latex(omml);
    latex_cache_.emplace(key, latex);
    return latex;
  } catch (const std::exception& e) {
    // Only the first failure warns; later ones go to debug so a document full of unreadable
    // equations does not flood the log.
    if (!latex_failure_logged_) {
      latex_failure_logged_ = true;
      logger()->warn("原生公式无法解析，平板上以占位符显示：{}", e.what());
    } else {
      logger()->debug("原生公式无法解析：{}", e.what());
    }
    // Rethrows to the converter call inside the parse in build_fast.
    throw;
  }
}

ModelReply DocModel::build_fast(bool force, bool want_view) {
  // Builds run one at a time, so the probe state, the caches and the caret memo are touched by one
  // build only.
  std::lock_guard build(build_lock_);
  const double started = clock_();
  const FrontDocument front = seams_.front();
  const writer::ResolvedWindow& target = front.target;
  const HostValue& doc = target.document;
  const std::optional<PublishedModel::Gate>& gate = front.gate;
  // Without a probe the name is read from the document.
  const std::string name = gate ? gate->name : doc["Name"].as_string();
  const std::string tag = doc_tag(name);
  auto cached = current();
  const bool warm = cached && cached->doc_name == name;
  // Quiet needs no force, the same document and an equal probe (name, end, paragraphs,
  // characters); the probe's caret is not compared.
  bool quiet = !force && gate && warm && cached->gate == gate;
  // Edits that keep all four counts, such as replacing one letter, are caught by the full-text
  // digest, read at most once per DIGEST_INTERVAL.
  if (quiet && clock_() - text_at_ >= DIGEST_INTERVAL) {
    auto digest = text_digest(doc);
    // The time is stamped even when the digest failed, so a failing host is not asked again on
    // every poll.
    text_at_ = clock_();
    if (digest && digest != text_digest_) quiet = false;
  }
  // Caret and view are read fresh for every reply; the probe's selection start is reused when
  // present to spare a host call.
  const auto fresh_caret_and_view = [&](ModelReply& reply) {
    reply.caret = pc_caret(doc, gate ? gate->selection_start : std::nullopt);
    reply.view = (want_view ? view_top(doc, target.window) : view_off()).to_json();
  };
  // A quiet poll still rebuilds when the last build reused old rows, so positions catch up on the
  // first pause after typing.
  if (quiet && !cached->layout_stale) {
    ModelReply reply{cached, ModelReply::Form::cached, nullptr, nullptr};
    fresh_caret_and_view(reply);
    return reply;
  }

  logger()->debug("重建模型 {} quiet={} layout_stale={} force={}", tag, quiet, cached ? cached->layout_stale : false, force);
  const std::string xml = com_step("读取文档内容", [&] { return doc["Content"]["WordOpenXML"].as_string(); });
  std::int64_t written_equations = 0;
  // Counts every equation handed to the converter, including ones whose conversion throws, for
  // comparison with the host's count.
  docview::OmmlConverter converter = [this, &written_equations](const xmlNode* omath) {
    ++written_equations;
    return latex_of(node_text(omath));
  };
  docview::ParseResult parsed = docview::parse(xml, converter);
  // Some WPS builds write equations out as their plain text: the tablet would show a wrong
  // formula as if it were the document's.
  if (gate && gate->equations && *gate->equations > written_equations) {
    // Thrown before anything is published, so the previous model stays current.
    throw NotReady("WPS 导出的文档里少了公式（文档有 " + std::to_string(*gate->equations) + " 个，导出了 " +
                       std::to_string(written_equations) + " 个），平板上会显示错",
                   "改用「文字同屏」看这份文档；更新 WPS 后再试", "bad_xml");
  }
  const docview::DocxContent& content = *parsed.content;
  Json blocks = std::move(parsed.blocks);
  // content_rev links builds of the same content, for the aliases and for warning once per
  // content.
  const std::string content_rev = text_hash(name + "|" + model_digest(blocks));

  // At this point `quiet` is true only when the cached model had layout_stale, so that rebuild
  // refreshes the reused rows.
  const bool refetch = force || !cached || cached->rows.empty() || !gate || cached->doc_name != name ||
                       gate->paragraphs != static_cast<std::int64_t>(cached->rows.size()) || quiet;
  std::vector<ParagraphRow> rows;
  std::vector<std::int64_t> starts;
  bool layout_stale = false;
  if (refetch) {
    rows = fetch_rows(doc, starts);
  } else {
    // The paragraph count is unchanged: the old rows are reused and marked stale, while the page
    // starts are still read.
    rows = cached->rows;
    layout_stale = true;
    starts = fetch_page_starts(doc);
  }
  // The top margin is read only when there are rows to place.
  const double top_margin = rows.empty() ? 0 : docview::page_top_margin_pt(content.package());
  attach_positions(blocks, rows, starts, top_margin, parsed.page_text_height_pt);

  auto model = std::make_shared<PublishedModel>();
  // Aligned when the host reports at least as many paragraphs as the XML implies.
  model->aligned = content.com_paragraphs() <= static_cast<int>(rows.size());
  // Warns once per content_rev, and not when the cached model already had this content.
  if (content.com_paragraphs() != static_cast<int>(rows.size()) && (!cached || cached->content_rev != content_rev) &&
      last_warned_content_ != content_rev) {
    last_warned_content_ = content_rev;
    logger()->warn("{} 段落数对不上：XML 推算 {}，WPS 给 {}（表格结构可能没算全）", tag, content.com_paragraphs(), rows.size());
  }
  model->revision = text_hash(name + "|" + model_digest(blocks));
  Json header_footer = Json::object();
  try {
    header_footer = parsed.content->header_footer();
  } catch (const std::exception& e) {
    logger()->debug("页眉页脚解析失败，跳过");
  }
  // Pictures accumulate across builds and documents; emplace keeps the first picture stored under
  // a key.
  for (const auto& [key, picture] : content.images().pictures()) pictures_.emplace(key, picture);

  model->doc_name = name;
  model->blocks = std::move(blocks);
  model->built_at = clock_();
  // Whole milliseconds: started 10.0 and built 10.2346 give round(234.6) = 235.
  model->build_ms = std::round((model->built_at - started) * 1000.0);
  model->page_pt = parsed.page_text_width_pt;
  model->default_sz = parsed.default_sz;
  model->page_h_pt = parsed.page_text_height_pt;
  model->com_paragraphs = content.com_paragraphs();
  model->header = header_footer.value("header", Json::array());
  model->footer = header_footer.value("footer", Json::array());
  model->rows = std::move(rows);
  model->layout_stale = layout_stale;
  model->content_rev = content_rev;
  model->gate = gate;
  // Same content keeps the earlier revisions as aliases so taps pinned to them still pass; new
  // content starts a fresh list.
  if (cached && cached->content_rev == content_rev) model->aliases = cached->aliases;
  if (std::find(model->aliases.begin(), model->aliases.end(), model->revision) == model->aliases.end()) {
    model->aliases.push_back(model->revision);
  }
  // The digest is refreshed after every build, so the next quiet poll compares against this text.
  text_digest_ = text_digest(doc);
  text_at_ = clock_();
  {
    // Publication is the last step, after every field is set.
    std::lock_guard lock(publish_lock_);
    cache_ = model;
  }
  // The remembered caret was worked out against the old paragraph positions: an insertion moves
  // the later ones, and the same selection start then lies in another paragraph.
  forget_caret();
  ModelReply reply{model, ModelReply::Form::fresh, nullptr, nullptr};
  fresh_caret_and_view(reply);
  return reply;
}

std::optional<Picture> DocModel::image_bytes(const std::string& key) {
  // Served forms, crop included, are memoised per key in ready_.
  if (auto ready = ready_.find(key); ready != ready_.end()) return ready->second;
  auto stored = pictures_.find(key);
  if (stored == pictures_.end()) return std::nullopt;
  const docview::StoredPicture& picture = stored->second;
  // The crop comes from the key itself, not from the stored picture.
  const auto crop = crop_of(key);
  std::optional<cv::Mat> image;
  // Vector shapes are rendered to PNG and returned uncropped; a failed render is not memoised and
  // is tried again.
  if (picture.part_name == docview::VECTOR_PART) {
    try {
      Picture out{"image/png", docview::vector_shape::render_png(picture.bytes)};
      ready_.emplace(key, out);
      return out;
    } catch (const std::exception& e) {
      logger()->warn("矢量图 {} 渲染失败", key);
      return std::nullopt;
    }
  }
  // A metafile must be rendered; when rendering fails, nothing is served rather than the raw
  // bytes.
  if (docview::metafile::looks_like_metafile(picture.part_name, picture.bytes)) {
    image = docview::metafile::render(picture.bytes);
    if (!image) return std::nullopt;
  } else if (crop) {
    try {
      image = photo::decode_image(picture.bytes);
    } catch (const std::exception&) {
      image.reset();
    }
  }
  Picture out;
  if (image && crop) {
    const int w = image->cols;
    const int h = image->rows;
    // Crop values are in 1/100000 of the size from each edge: width 1000 with left 10000 and right
    // 20000 keeps columns 100 to 800.
    const int left = static_cast<int>(std::floor(w * static_cast<double>(crop->left) / 100000.0));
    const int top = static_cast<int>(std::floor(h * static_cast<double>(crop->top) / 100000.0));
    const int right = w - static_cast<int>(std::floor(w * static_cast<double>(crop->right) / 100000.0));
    const int bottom = h - static_cast<int>(std::floor(h * static_cast<double>(crop->bottom) / 100000.0));
    // Clamping keeps every edge inside the image, whatever the key's values.
    const int box_left = std::clamp(left, 0, w);
    const int box_top = std::clamp(top, 0, h);
    const int box_right = std::clamp(right, 0, w);
    const int box_bottom = std::clamp(bottom, 0, h);
    // A box narrower or shorter than 2 pixels leaves the image uncropped.
    if (box_right - box_left >= 2 && box_bottom - box_top >= 2) {
      *image = (*image)(cv::Rect(box_left, box_top, box_right - box_left, box_bottom - box_top)).clone();
    }
  }
  if (image) {
    // Anything decoded or rendered is re-encoded as PNG.
    out = {"image/png", docview::render_detail::encode_png(*image)};
  } else {
    // Raw bytes are typed by the part name's extension, case-insensitively; anything not JPEG or
    // GIF is labelled PNG.
    const std::string part = lowercase(picture.part_name);
    out.bytes = picture.bytes;
    out.mime = ends_with(part, ".jpg") || ends_with(part, ".jpeg") ? "image/jpeg" : ends_with(part, ".gif") ? "image/gif" : "image/png";
  }
  ready_.emplace(key, out);
  return out;
}

// ---- positions

std::optional<Span> DocModel::model_paragraph_span(std::int64_t pi) const {
  // Walks top-level and table paragraphs for the first one with this pi and a non-empty range; a
  // match without a valid range is passed over.
  auto model = current();
  if (!model) return std::nullopt;
  std::optional<Span> found;
  for (const auto& block : model->blocks) {
    for_each_paragraph(block, [&](const Json& p, bool) {
      if (found || p.value("pi", -1LL) != pi) return;
      const long long start = p.value("start", -1LL);
      const long long end = p.value("end", -1LL);
      if (start >= 0 && end > start) found = Span{start, end};
    });
    if (found) break;
  }
  return found;
}

std::optional<std::tuple<std::int64_t, std::int64_t, std::int64_t>> DocModel::model_paragraph_at(std::int64_t position) const {
  auto model = current();
  if (!model) return std::nullopt;
  std::optional<std::tuple<std::int64_t, std::int64_t, std::int64_t>> found;
  for (const auto& block : model->blocks) {
    for_each_paragraph(block, [&](const Json& p, bool) {
      if (found) return;
      const long long start = p.value("start", -1LL);
      const long long end = p.value("end", -1LL);
      // Ranges are half-open: a position equal to a paragraph's end belongs to the next paragraph.
      if (start >= 0 && start <= position && position < end) found = std::make_tuple(p.value("pi", -1LL), start, end);
    });
    if (found) break;
  }
  return found;
}

std::int64_t DocModel::host_paragraph(std::int64_t pi) const {
  auto model = current();
  if (!model) return pi;
  std::optional<std::int64_t> ci;
  for (const auto& block : model->blocks) {
    for_each_paragraph(block, [&](const Json& p, bool) {
      if (!ci && p.value("pi", -1LL) == pi) ci = p.value("ci", 0LL);
    });
    if (ci) break;
  }
  // A missing, zero or negative ci, or no model at all, falls back to pi itself.
  return ci && *ci > 0 ? *ci : pi;
}

std::int64_t DocModel::resolve_position(const HostValue& doc, std::int64_t para, std::int64_t index, std::int64_t skip,
                                        Span* paragraph) {
  // The host paragraph comes from the model's ci, so tablet and host numbering may differ.
  const std::int64_t ci = host_paragraph(para);
  std::int64_t p_start = 0;
  std::int64_t p_end = 0;
  try {
    HostValue range = doc["Paragraphs"](ci)["Range"];
    p_start = range["Start"].as_int();
    p_end = range["End"].as_int();
  } catch (const HostCallError&) {
    // A paragraph index the host no longer has means the document changed after the model was
    // built.
    throw Busy("第 " + std::to_string(para) + " 段不存在，文档可能已改动", "下拉刷新后再点", "stale");
  }
  if (paragraph != nullptr) *paragraph = {p_start, p_end};
  HostParagraphText text(doc);
  // The offset inside the paragraph is worked out against the host's live text of that paragraph.
  return resolve_in_paragraph(text, p_start, p_end, index, skip);
}

std::optional<Caret> DocModel::caret_of_pos(const HostValue& doc, std::int64_t position) {
  auto found = model_paragraph_at(position);
  if (!found) return std::nullopt;
  const auto [pi, start, end] = *found;
  HostParagraphText text(doc);
  // The host position becomes a text index plus skip within the model paragraph, counted from its
  // start.
  const TextIndex at = text_index_of(text, start, end, position);
  return Caret{pi, at.index, at.skip};
}

Json DocModel::pc_caret(const HostValue& doc, std::optional<std::int64_t> known) {
  std::int64_t position = 0;
  try {
    position = known ? *known : doc["ActiveWindow"]["Selection"]["Start"].as_int();
  } catch (const std::exception& e) {
    // Only host and wrong-form errors fall back to the last remembered caret; any other error
    // propagates.
    if (!dynamic_cast<const HostCallError*>(&e) && !dynamic_cast<const WrongForm*>(&e)) throw;
    return caret_;
  }
  // The same selection start as last time reuses the remembered triple with no host calls.
  if (caret_position_ && *caret_position_ == position) return caret_;
  try {
    auto caret = caret_of_pos(doc, position);
    caret_ = caret ? Json(caret->to_json()) : Json(nullptr);
  } catch (const HostCallError&) {
    logger()->debug("电脑光标换算失败");
    // A failed conversion is remembered as a null caret for this selection start.
    caret_ = nullptr;
  }
  caret_position_ = position;
  return caret_;
}

void DocModel::forget_caret() {
  caret_position_.reset();
  caret_ = nullptr;
}

Json DocModel::locate_by_text(std::int64_t para, std::int64_t index, std::int64_t skip,
                              const std::optional<std::string>& revision) {
  // Checked before any host call, so a stale tap moves nothing.
  check_revision(revision);
  const writer::ResolvedWindow target = seams_.resolve_window();
  const HostValue& doc = target.document;
  Span paragraph;
  const std::int64_t position = resolve_position(doc, para, index, skip, &paragraph);
  com_step("移动光标", [&] {
    doc["Range"](position, position)["Select"]();
    // The insertion anchor is set at the same position as the new selection.
    seams_.set_anchor(doc, position);
  });
  std::string preview;
  try {
    std::string text = doc["Range"](paragraph.start, paragraph.end)["Text"].as_string();
    // Drops the final paragraph mark, skips \x07 characters and turns inner \r into spaces; the
    // first 40 code points of the trimmed text remain.
    if (!text.empty() && text.back() == '\r') text.pop_back();
    std::string cleaned;
    for (char c : text) {
      if (c == '\x07') continue;
      cleaned.push_back(c == '\r' ? ' ' : c);
    }
    preview = first_characters(trim(cleaned), 40);
  } catch (const std::exception&) {
    logger()->debug("段落预览取不到");
  }
  std::string doc_name;
  try {
    doc_name = doc["Name"].as_string();
  } catch (const HostCallError&) {
  }
  // text_index is reported as at least 0, even when a negative index was passed.
  return {{"start", position}, {"para", para}, {"text_index", std::max<std::int64_t>(0, index)}, {"skip", skip},
          {"preview", preview}, {"doc_name", doc_name}};
}

Json DocModel::backspace_at(std::int64_t para, std::int64_t index, std::int64_t skip,
                            const std::optional<std::string>& revision) {
  // Moves the caret first, revision check included, then reads back where the host placed it.
  locate_by_text(para, index, skip, revision);
  const writer::ResolvedWindow target = seams_.resolve_window();
  const HostValue& doc = target.document;
  const std::int64_t position = doc["ActiveWindow"]["Selection"]["Start"].as_int();
  auto holder = model_paragraph_at(position);
  // A caret outside every model paragraph deletes nothing.
  if (!holder) return {{"deleted", "none"}, {"caret", nullptr}};
  const auto [pi, start, end] = *holder;
  HostParagraphText text(doc);
  const std::vector<Span> spans = text.object_spans(start, end);
  std::string deleted = "none";
  std::int64_t new_position = position;
  com_step("退格删除", [&] {
    // An object whose span ends exactly at the caret is deleted whole, and the caret moves to its
    // start.
    auto object = std::find_if(spans.begin(), spans.end(), [&](const Span& s) { return s.end == position; });
    if (object != spans.end()) {
      doc["Range"](object->start, object->end)["Delete"]();
      deleted = "object";
      new_position = object->start;
      return;
    }
    // Otherwise one character before the caret is deleted, never a paragraph mark and never across
    // the paragraph start.
    if (position > start) {
      HostValue before = doc["Range"](position - 1, position)["Text"];
      if (before.is_string() && !before.as_string().empty() && before.as_string() != "\r") {
        doc["Range"](position - 1, position)["Delete"]();
        deleted = "char";
        new_position = position - 1;
      }
    }
  });
  try {
    doc["Range"](new_position, new_position)["Select"]();
  } catch (const HostCallError&) {
    logger()->debug("退格后移动光标失败");
  }
  // The remembered caret refers to the old text, so it is dropped before the new one is worked
  // out.
  forget_caret();
  Json caret = nullptr;
  try {
    if (auto c = caret_of_pos(doc, new_position)) caret = c->to_json();
  } catch (const HostCallError&) {
    caret = nullptr;
  }
  return {{"deleted", deleted}, {"caret", caret}};
}

ViewRecord DocModel::view_top(const HostValue& doc, const HostValue& window) {
  // Between probes the last record comes back without host calls.
  if (!view_.probe_due()) return view_.record();
  std::optional<std::int64_t> position;
  try {
    position = seams_.view_top_pos(window);
  } catch (const std::exception&) {
    position.reset();
  }
  if (!position) {
    // No top position marks the view off.
    view_.mark_off();
    return view_.record();
  }
  // An unchanged top position skips the conversion.
  if (view_.same_position(*position)) return view_.record();
  std::optional<Caret> caret;
  double frac = 0;
  try {
    caret = caret_of_pos(doc, *position);
  } catch (const HostCallError&) {
    logger()->debug("视口顶端换算失败");
  }
  if (caret) {
    // frac is where the top position lies inside its model paragraph.
    if (auto span = model_paragraph_span(caret->para)) frac = paragraph_fraction(span->start, span->end, *position);
  }
  view_.observe(*position, caret, frac);
  return view_.record();
}

Json DocModel::apply_scroll(std::int64_t para, std::int64_t index, std::int64_t skip, double frac, std::int64_t seq,
                            const std::optional<std::string>& revision) {
  const auto refused = [](const std::string& reason) { return Json{{"applied", false}, {"reason", reason}}; };
  // An old frame is refused before any other check.
  if (!view_.tablet_frame_is_new(seq)) return refused("old_seq");
  try {
    check_revision(revision);
  } catch (const UserFacingError&) {
    return refused("stale");
  }
  try {
    const writer::ResolvedWindow target = seams_.resolve_window();
    const HostValue& doc = target.document;
    std::optional<std::int64_t> position;
    // A negative index means only the fraction is usable; otherwise the exact position is tried
    // first, falling back to the fraction when it cannot be resolved.
    if (index >= 0) {
      try {
        position = resolve_position(doc, para, index, skip);
      } catch (const UserFacingError&) {
        logger()->debug("滚动目标段落定位失败，退回段内比例");
      }
    }
    if (!position) {
      auto span = model_paragraph_span(para);
      if (!span) return refused("no_para");
      const double f = std::clamp(frac, 0.0, 1.0);
      // The fraction is clamped to [0, 1] and kept before the paragraph's last position: span
      // 100–121 with frac 0.5 gives 100 + 0.5 × 20 = 110.
      position = span->start + static_cast<std::int64_t>(f * static_cast<double>(std::max<std::int64_t>(0, span->end - 1 - span->start)));
    }
    const std::string how = seams_.scroll_to_pos(target.window, doc, *position);
    // An empty method name means the host offered no way to scroll.
    if (how.empty()) return refused("unsupported");
    double at_frac = 0;
    if (auto span = model_paragraph_span(para)) at_frac = paragraph_fraction(span->start, span->end, *position);
    // The applied frame is recorded with the tablet's triple and the fraction at the position
    // reached.
    view_.applied(seq, *position, Caret{para, index, skip}, at_frac);
    return {{"applied", true}, {"how", how}};
  } catch (const UserFacingError& e) {
    // A user-facing error without a code is reported as not_ready.
    return refused(e.code().empty() ? "not_ready" : e.code());
  } catch (const HostCallError&) {
    logger()->debug("滚动同步：执行失败");
    return refused("com");
  } catch (const std::exception& e) {
    logger()->debug("滚动同步：执行失败：{}", e.what());
    return refused("com");
  }
}

// Only the view positions reset; the model, picture and LaTeX caches stay.
void DocModel::abandon_view_cache() { view_.reset(); }

}  // namespace mwk::docmodel
