#include "convert/xml_util.h"
#include "convert/mathml_to_omml.h"

#include <boost/container/small_vector.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "convert/mathml_view.h"
#include "convert/unicode_text.h"

namespace mwk {
namespace {

using xml::OMML_NS;
// The output tree: OMML elements in an arena owned by the conversion, written out as text or
// turned into libxml2 nodes at the end (building libxml2 nodes one by one costs more than the
// conversion).
struct ONode {
  std::string_view name;  // local name (a literal); the prefix is always m
  bool has_value = false;  // m:val, kept in `value`
  std::string value;
  std::string text;  // content of m:t
  boost::container::small_vector<ONode*, 4> children;
};

// Child lists are short; keeping them inline saves an allocation per structure.
using Nodes = boost::container::small_vector<ONode*, 8>;
// The MathML side is read through the view: nodes, and runs of a node's MathML children.
using Node = MathView::Node;
using Kids = MathView::Children;
using NodeList = boost::container::small_vector<const Node*, 8>;
using Indices = boost::container::small_vector<size_t, 8>;
// Child indices already taken as the body of an n-ary operator.
class Consumed {
 public:
  size_t count(size_t i) const { return i < taken_.size() && taken_[i] ? 1 : 0; }
  void insert(size_t i) {
    if (i >= taken_.size()) taken_.resize(i + 1, false);
    taken_[i] = true;
  }

 private:
  std::vector<bool> taken_;
};

enum class Mode { row, one_by_one };

// Up to a short formula's worth of code points without a heap allocation.
using CodePoints = boost::container::small_vector<char32_t, 32>;

CodePoints code_points(std::string_view s) {
  CodePoints out;
  size_t pos = 0;
  while (pos < s.size()) out.push_back(text::next_code_point(s, pos));
  return out;
}

// The text's only code point, or nothing when it has none or several.
std::optional<char32_t> single_code_point(std::string_view s) {
  if (s.empty()) return std::nullopt;
  size_t pos = 0;
  char32_t c = text::next_code_point(s, pos);
  if (pos != s.size()) return std::nullopt;
  return c;
}


// ---------------------------------------------------------------------------------------------
// Tables

struct Variant {
  const char* name;
  const char* script;  // "" = none
  const char* style;   // "" = none
};
constexpr Variant kVariants[] = {
    {"normal", "", "p"},
    {"bold", "", "b"},
    {"italic", "", ""},
    {"bold-italic", "", "bi"},
    {"double-struck", "double-struck", "p"},
    {"bold-fraktur", "fraktur", "b"},
    {"script", "script", ""},
    {"bold-script", "script", "b"},
    {"fraktur", "fraktur", "p"},
    {"sans-serif", "sans-serif", "p"},
    {"bold-sans-serif", "sans-serif", "b"},
    {"sans-serif-italic", "sans-serif", ""},
    {"sans-serif-bold-italic", "sans-serif", "bi"},
};

const Variant* find_variant(std::string_view name) {
  for (const Variant& v : kVariants) {
    if (name == v.name) return &v;
  }
  return nullptr;
}

struct NaryOperator {
  char32_t character;
  bool grows;
};
constexpr NaryOperator kNaryOperators[] = {
    {0x220F, true},  {0x2210, false}, {0x2211, true},  {0x2229, true},  {0x222A, true},
    {0x222B, true},  {0x222C, false}, {0x222D, false}, {0x222E, true},  {0x222F, true},
    {0x2230, false}, {0x2231, false}, {0x2232, true},  {0x2233, true},  {0x22C0, true},
    {0x22C1, true},  {0x22C2, true},  {0x22C3, true},
};

const NaryOperator* find_nary(std::string_view text) {
  std::optional<char32_t> c = single_code_point(text);
  if (!c) return nullptr;
  for (const NaryOperator& op : kNaryOperators) {
    if (op.character == *c) return &op;
  }
  return nullptr;
}

// Opening delimiter -> partner, closing delimiter -> partner.
const std::pair<const char*, const char*> kOpening[] = {
    {"(", ")"}, {"[", "]"}, {"]", "["}, {"{", "}"}, {"<", ">"},
    {"\u2308", "\u2309"}, {"\u230A", "\u230B"}, {"\u27E6", "\u27E7"},
};
const std::pair<const char*, const char*> kClosing[] = {
    {")", "("}, {"]", "["}, {"[", "]"}, {"}", "{"}, {">", "<"},
    {"\u2309", "\u2308"}, {"\u230B", "\u230A"}, {"\u27E7", "\u27E6"},
};

const char* opening_partner(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  for (const auto& [open, partner] : kOpening) {
    if (std::string_view(*text) == open) return partner;
  }
  return nullptr;
}

const char* closing_partner(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  for (const auto& [close, partner] : kClosing) {
    if (std::string_view(*text) == close) return partner;
  }
  return nullptr;
}

bool is_bar(const std::optional<std::string>& text) {
  return text && (std::string_view(*text) == "|" || std::string_view(*text) == "\u2016");
}

const std::pair<char32_t, char32_t> kAccentMap[] = {
    {0x002D, 0x0305}, {0x002E, 0x0307}, {0x005E, 0x0302}, {0x0060, 0x0300}, {0x007E, 0x0303},
    {0x00A8, 0x0308}, {0x00AF, 0x0305}, {0x00B4, 0x0301}, {0x00B8, 0x0312}, {0x02C7, 0x030C},
    {0x02D8, 0x0306}, {0x02D9, 0x0307}, {0x02DC, 0x0303}, {0x02DD, 0x030B}, {0x2190, 0x20D6},
    {0x2192, 0x20D7}, {0x2212, 0x0305}, {0x27F6, 0x20D7},
};

std::string accent_character(const std::string& mark) {
  if (std::optional<char32_t> c = single_code_point(mark)) {
    for (const auto& [from, to] : kAccentMap) {
      if (from == *c) return text::to_utf8(to);
    }
  }
  return mark;
}

// ---------------------------------------------------------------------------------------------
// MathML reading helpers

bool is_mathml(const Node* node) { return node->mathml; }

bool is(const Node* node, MathTag tag) { return node->mathml && node->kind == tag; }

bool is_token(const Node* node) { return node->mathml && is_token_tag(node->kind); }

bool is_script_element(const Node* node) {
  if (!node->mathml) return false;
  switch (node->kind) {
    case MathTag::msub: case MathTag::msup: case MathTag::msubsup: case MathTag::munder:
    case MathTag::mover: case MathTag::munderover:
      return true;
    default:
      return false;
  }
}

std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

std::string_view trim_xml_space(std::string_view s) {
  while (!s.empty() && text::is_xml_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && text::is_xml_space(s.back())) s.remove_suffix(1);
  return s;
}

// Case-insensitive "true", spaces around allowed.
bool is_true(std::string_view value) {
  value = trim_xml_space(value);
  if (value.size() != 4) return false;
  for (size_t i = 0; i < 4; ++i) {
    char c = value[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != "true"[i]) return false;
  }
  return true;
}

// The text with runs of XML white space folded to one space and none at the ends. Most token
// texts are already so: they are returned as they are, without a copy.
bool is_normalized_space(std::string_view s) {
  if (s.empty()) return true;
  if (text::is_xml_space(s.front()) || text::is_xml_space(s.back())) return false;
  for (size_t i = 1; i < s.size(); ++i) {
    if (text::is_xml_space(s[i]) && (s[i] != ' ' || text::is_xml_space(s[i - 1]))) return false;
  }
  return true;
}

// Normalised text of an `mo`, or nothing for any other node.
std::optional<std::string> mo_text(const Node* node) {
  if (!is(node, MathTag::mo)) return std::nullopt;
  return text::normalize_space(node->text);
}

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
  return s;
}

std::string token_text(const MathView& view, const Node* el) {
  std::string t = is_normalized_space(el->text) ? std::string(el->text)
                                                : text::normalize_space(el->text);
  // The replaced characters all start with byte C2 or E2; most texts have neither.
  bool replaceable = t.find_first_of("\xC2\xE2") != std::string::npos;
  if (replaceable) {
    t = replace_all(std::move(t), "\u00A0", " ");
    t = replace_all(std::move(t), "\u200B", "");
    t = replace_all(std::move(t), "\u2062", "");
    t = replace_all(std::move(t), "\u2A75", "==");
  }
  if (el->kind == MathTag::ms) {
    std::optional<std::string_view> l = view.attribute(el, "lquote");
    std::optional<std::string_view> r = view.attribute(el, "rquote");
    t = std::string(l ? *l : "\"") + t + std::string(r ? *r : "\"");
  }
  return t;
}

// Optional XML space, optional minus, digits[.digits] or .digits, optional exponent.
bool matches_number(std::string_view s) {
  CodePoints cps = code_points(s);
  size_t i = 0, n = cps.size();
  auto space = [](char32_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  auto digits = [&]() {
    size_t start = i;
    while (i < n && text::is_decimal_digit(cps[i])) ++i;
    return i > start;
  };
  while (i < n && space(cps[i])) ++i;
  if (i < n && cps[i] == '-') ++i;
  if (digits()) {
    if (i < n && cps[i] == '.') {
      size_t save = i;
      ++i;
      if (!digits()) i = save;
    }
  } else {
    if (i < n && cps[i] == '.') {
      ++i;
      if (!digits()) return false;
    } else {
      return false;
    }
  }
  if (i < n && (cps[i] == 'e' || cps[i] == 'E')) {
    size_t save = i;
    ++i;
    if (i < n && (cps[i] == '+' || cps[i] == '-')) ++i;
    if (!digits()) i = save;
  }
  while (i < n && space(cps[i])) ++i;
  return i == n;
}

// Script and style are the literals of the variant table, or "".
struct RunStyle {
  bool normal_text = false;
  std::string_view script;
  std::string_view style;
  bool operator==(const RunStyle&) const = default;
};
using Style = std::optional<RunStyle>;

Style run_style(const MathView& view, const Node* el, std::string_view text) {
  MathTag name = el->kind;
  bool normal_text = name == MathTag::mtext;
  std::string_view variant = trim_xml_space(view.attribute_or_empty(el, "mathvariant"));
  if (!variant.empty()) {
    const Variant* v = find_variant(variant);
    if (v == nullptr) return RunStyle{normal_text, "", ""};
    std::string_view style = v->style;
    if (name == MathTag::mtext && variant == "normal") style = "";
    if (!normal_text && *v->script == '\0' && style.empty()) return std::nullopt;
    return RunStyle{normal_text, v->script, style};
  }
  std::string_view font_style = trim_xml_space(view.attribute_or_empty(el, "fontstyle"));
  bool italic;
  if (font_style == "normal") {
    italic = false;
  } else if (font_style == "italic") {
    italic = true;
  } else if (name == MathTag::mi) {
    italic = text::count_code_points(text) <= 1;
  } else if (name == MathTag::mn) {
    italic = matches_number(text);
  } else if (name == MathTag::ms) {
    italic = false;
  } else {
    italic = true;
  }
  std::string_view style;
  if (trim_xml_space(view.attribute_or_empty(el, "fontweight")) == "bold") {
    style = italic ? "bi" : "b";
  } else if (!italic) {
    style = "p";
  }
  if (normal_text || !style.empty()) return RunStyle{normal_text, "", style};
  return std::nullopt;
}

// Tokens merge into one run when their keys are equal. `extra` points into the view.
std::pair<Style, std::string_view> merge_key(const MathView& view, const Node* el,
                                             const Style& style) {
  std::string_view extra;
  if (el->kind == MathTag::mtext) {
    std::string_view variant = trim_xml_space(view.attribute_or_empty(el, "mathvariant"));
    if (variant == "italic" || (!variant.empty() && find_variant(variant) == nullptr)) {
      extra = variant;
    }
  }
  return {style, extra};
}

bool is_zero_length(std::string_view value) {
  bool any_digit = false;
  for (char c : value) {
    if (c >= '0' && c <= '9') {
      any_digit = true;
      if (c != '0') return false;
    }
  }
  return any_digit;
}

// A token read for a run: its text, style and the key that decides merging with neighbours.
struct TokenPiece {
  size_t index;
  std::string text;
  Style style;
  std::pair<Style, std::string_view> key;
};

// ---------------------------------------------------------------------------------------------
// The converter

// ONodes in blocks that never move: one allocation per block rather than per few nodes, and
// only the nodes handed out are ever constructed.
class ONodeArena {
 public:
  ONodeArena() = default;
  ONodeArena(const ONodeArena&) = delete;
  ONodeArena& operator=(const ONodeArena&) = delete;
  ~ONodeArena() {
    for (size_t b = 0; b < blocks_.size(); ++b) {
      size_t used = b + 1 == blocks_.size() ? used_ : kBlockSize;
      for (size_t i = 0; i < used; ++i) blocks_[b]->node(i)->~ONode();
    }
  }

  ONode& emplace() {
    if (blocks_.empty() || used_ == kBlockSize) {
      blocks_.push_back(std::unique_ptr<Block>(new Block));  // raw storage: not zeroed
      used_ = 0;
    }
    return *new (blocks_.back()->at(used_++)) ONode;  // members set by the caller
  }

 private:
  static constexpr size_t kBlockSize = 64;
  struct Block {
    alignas(ONode) std::byte bytes[kBlockSize * sizeof(ONode)];
    void* at(size_t i) { return bytes + i * sizeof(ONode); }
    ONode* node(size_t i) { return std::launder(reinterpret_cast<ONode*>(at(i))); }
  };
  std::vector<std::unique_ptr<Block>> blocks_;
  size_t used_ = 0;
};

class OmmlBuilder {
 public:
  explicit OmmlBuilder(const MathView& view) : view_(view) {
    // Most formulas set no script level anywhere: then no argument needs to look for one.
    for (const Node& n : view.nodes()) {
      if (is(&n, MathTag::mstyle) && view.attribute(&n, "scriptlevel")) any_script_level_ = true;
    }
  }

  ONode* element(const char* name) {
    ONode& n = arena_.emplace();
    n.name = name;
    return &n;
  }

  // The attribute's value as a string; `found` tells whether it is there.
  std::string attribute(const Node* n, std::string_view name, bool* found) const {
    std::optional<std::string_view> value = view_.attribute(n, name);
    *found = value.has_value();
    return std::string(value.value_or(std::string_view()));
  }
  // The only MathML child, or nullptr when there are none or several.
  const Node* only_child(const Node* n) const {
    Kids kids = view_.children(n);
    return kids.size() == 1 ? kids[0] : nullptr;
  }
  bool attribute_true(const Node* n, std::string_view name) const {
    return is_true(view_.attribute_or_empty(n, name));
  }

  ONode* property(const char* name, std::string_view value) {
    ONode* el = element(name);
    el->has_value = true;
    el->value.assign(value);
    return el;
  }

  static void add(ONode* parent, ONode* child) { parent->children.push_back(child); }
  static void append(ONode* parent, const Nodes& children) {
    for (ONode* c : children) add(parent, c);
  }

  Nodes convert(const Node* el, bool accents_allowed = true);
  Nodes row(const Node* el);

 private:
  Nodes render(const Kids& children, const Indices& indices, Mode mode, Consumed& consumed,
               bool body);
  Nodes slot(const Kids& children, size_t i);
  ONode* arg(const char* name, const Node* owner, const Nodes& content);
  std::optional<std::string> script_level(const Node* owner);
  ONode* make_run(const Style& style, std::string text);
  ONode* token_run(const Node* el);
  TokenPiece token_piece(size_t index, const Node* el) {
    std::string text = token_text(view_, el);
    Style style = run_style(view_, el, text);
    auto key = merge_key(view_, el, style);
    return TokenPiece{index, std::move(text), style, key};
  }

  // N-ary operators
  const Node* operator_of(const Node* base);
  bool is_nary(const Node* el);
  const Node* acts_as_nary(const Node* el);
  size_t body_end(const Kids& children, size_t i, Mode mode);
  Consumed consumed_one_by_one(const Kids& children);
  ONode* nary(const Node* op_el, const Kids& body_children, const Indices& body, Mode mode);

  // Structures
  Nodes mrow(const Node* el);
  bool delimited(const Kids& kids);
  ONode* delimiter(const Node* el, const Kids& kids);
  void add_delimiter_properties(ONode* d, const std::string& open, const std::string& sep,
                                const std::string& close);
  ONode* mfrac(const Node* el);
  ONode* radical(const Node* el, bool with_degree);
  ONode* script(const Node* el);
  ONode* mover(const Node* el, bool accents_allowed);
  ONode* munder(const Node* el);
  ONode* munderover(const Node* el);
  Nodes menclose(const Node* el);
  ONode* mtable(const Node* el);
  ONode* mfenced(const Node* el);
  Nodes mmultiscripts(const Node* el);
  ONode* mphantom(const Node* el);
  ONode* mpadded(const Node* el);

  const MathView& view_;
  bool any_script_level_ = false;
  ONodeArena arena_;
};

ONode* OmmlBuilder::make_run(const Style& style, std::string text) {
  ONode* r = element("r");
  if (style) {
    ONode* rpr = element("rPr");
    if (style->normal_text) add(rpr, element("nor"));
    if (!style->script.empty()) add(rpr, property("scr", std::string(style->script)));
    if (!style->style.empty()) add(rpr, property("sty", std::string(style->style)));
    add(r, rpr);
  }
  ONode* t = element("t");
  t->text = std::move(text);
  add(r, t);
  return r;
}

ONode* OmmlBuilder::token_run(const Node* el) {
  std::string text = token_text(view_, el);
  Style style = run_style(view_, el, text);
  return make_run(style, std::move(text));
}

std::optional<std::string> OmmlBuilder::script_level(const Node* owner) {
  if (!any_script_level_) return std::nullopt;
  std::optional<std::string> nearest;
  bool any_valid = false;
  for (const Node* a = view_.parent(owner); a != nullptr; a = view_.parent(a)) {
    if (!is(a, MathTag::mstyle)) continue;
    std::optional<std::string_view> level = view_.attribute(a, "scriptlevel");
    if (!level) continue;
    if (!nearest) nearest = std::string(*level);
    if (*level == "0" || *level == "1" || *level == "2") any_valid = true;
  }
  if (nearest && any_valid) return nearest;
  return std::nullopt;
}

ONode* OmmlBuilder::arg(const char* name, const Node* owner, const Nodes& content) {
  ONode* container = element(name);
  if (owner != nullptr) {
    if (std::optional<std::string> level = script_level(owner)) {
      ONode* arg_pr = element("argPr");
      add(arg_pr, property("scrLvl", *level));
      add(container, arg_pr);
    }
  }
  append(container, content);
  return container;
}

// --- n-ary operators -------------------------------------------------------------------------

const Node* OmmlBuilder::operator_of(const Node* base) {
  const Node* node = base;
  for (int level = 0; level < 16 && node != nullptr; ++level) {
    if (is(node, MathTag::mo)) {
      return find_nary(text::normalize_space(node->text)) ? node : nullptr;
    }
    if (is(node, MathTag::mrow) || is(node, MathTag::mstyle)) {
      node = only_child(node);
      continue;
    }
    return nullptr;
  }
  return nullptr;
}

bool OmmlBuilder::is_nary(const Node* el) {
  if (!is_script_element(el)) return false;
  MathTag name = el->kind;
  if ((name == MathTag::mover || name == MathTag::munderover) && attribute_true(el, "accent")) {
    return false;
  }
  if (name == MathTag::munder && attribute_true(el, "accentunder")) return false;
  const Node* first = view_.children(el).empty() ? nullptr : view_.children(el)[0];
  return first != nullptr && operator_of(first) != nullptr;
}

const Node* OmmlBuilder::acts_as_nary(const Node* el) {
  if (is_nary(el)) return el;
  if (is(el, MathTag::mstyle)) {
    const Node* only = only_child(el);
    if (only != nullptr && is_nary(only)) return only;
  }
  return nullptr;
}

size_t OmmlBuilder::body_end(const Kids& children, size_t i, Mode mode) {
  const size_t n = children.size();
  for (;;) {
    size_t j = i + 1;
    if (j >= n) return n;
    if (acts_as_nary(children[j])) {
      i = j;  // the next operator takes the rest; its end is ours
      continue;
    }
    if (mode == Mode::row && is_token(children[j])) {
      size_t k = j;
      while (k < n && is_token(children[k])) ++k;
      return k;
    }
    return j + 1;
  }
}

Consumed OmmlBuilder::consumed_one_by_one(const Kids& children) {
  Consumed consumed;
  size_t i = 0;
  while (i < children.size()) {
    if (!consumed.count(i) && acts_as_nary(children[i])) {
      size_t end = body_end(children, i, Mode::one_by_one);
      for (size_t k = i + 1; k < end; ++k) consumed.insert(k);
      i = std::max(end, i + 1);
    } else {
      ++i;
    }
  }
  return consumed;
}

ONode* OmmlBuilder::nary(const Node* op_el, const Kids& body_children, const Indices& body,
                           Mode mode) {
  Kids own = view_.children(op_el);
  const Node* op = operator_of(own[0]);
  std::string chr = text::normalize_space(op->text);
  const NaryOperator* entry = find_nary(chr);
  std::string stretchy =
      lower(std::string(trim_xml_space(view_.attribute_or_empty(op, "stretchy"))));
  bool grow = stretchy == "true" ? true : stretchy == "false" ? false : entry->grows;

  MathTag name = op_el->kind;
  bool under_over =
      name == MathTag::munder || name == MathTag::mover || name == MathTag::munderover;
  std::optional<size_t> lower_limit, upper_limit;
  if (name == MathTag::msub || name == MathTag::munder) lower_limit = 1;
  if (name == MathTag::msup || name == MathTag::mover) upper_limit = 1;
  if (name == MathTag::msubsup || name == MathTag::munderover) {
    lower_limit = 1;
    upper_limit = 2;
  }

  ONode* n = element("nary");
  ONode* pr = element("naryPr");
  add(pr, property("chr", chr));
  add(pr, property("limLoc", under_over ? "undOvr" : "subSup"));
  add(pr, property("grow", grow ? "1" : "0"));
  add(pr, property("subHide", lower_limit ? "off" : "on"));
  add(pr, property("supHide", upper_limit ? "off" : "on"));
  add(n, pr);
  add(n, arg("sub", op_el, lower_limit ? slot(own, *lower_limit) : Nodes{}));
  add(n, arg("sup", op_el, upper_limit ? slot(own, *upper_limit) : Nodes{}));
  Consumed fresh;
  Nodes content = body.empty() ? Nodes{} : render(body_children, body, mode, fresh, true);
  add(n, arg("e", op_el, content));
  return n;
}

// --- rendering -------------------------------------------------------------------------------

Nodes OmmlBuilder::render(const Kids& children, const Indices& indices, Mode mode,
                          Consumed& consumed, bool body) {
  Nodes out;
  std::optional<TokenPiece> ahead;
  for (size_t pos = 0; pos < indices.size(); ++pos) {
    size_t idx = indices[pos];
    if (consumed.count(idx)) continue;
    const Node* child = children[idx];
    if (const Node* op = acts_as_nary(child)) {
      size_t end = body_end(children, idx, mode);
      Indices body_indices;
      for (size_t k = idx + 1; k < end; ++k) {
        body_indices.push_back(k);
        consumed.insert(k);
      }
      out.push_back(nary(op, children, body_indices, mode));
      continue;
    }
    if (mode == Mode::row && is_token(child)) {
      // The token that ended the previous run starts this one: it is read only once.
      TokenPiece piece = ahead && ahead->index == idx ? std::move(*ahead) : token_piece(idx, child);
      ahead.reset();
      size_t last = idx;
      size_t p = pos + 1;
      for (; p < indices.size(); ++p) {
        size_t next = indices[p];
        if (next != last + 1 || consumed.count(next) || !is_token(children[next])) break;
        TokenPiece next_piece = token_piece(next, children[next]);
        if (next_piece.key != piece.key) {
          ahead = std::move(next_piece);
          break;
        }
        piece.text += next_piece.text;
        last = next;
      }
      out.push_back(make_run(piece.style, std::move(piece.text)));
      pos = p - 1;
      continue;
    }
    Nodes converted = (body && is(child, MathTag::mover)) ? convert(child, false) : convert(child);
    out.insert(out.end(), converted.begin(), converted.end());
  }
  return out;
}

Nodes OmmlBuilder::row(const Node* el) {
  Kids kids = view_.children(el);
  Indices all(kids.size());
  for (size_t i = 0; i < kids.size(); ++i) all[i] = i;
  Consumed consumed;
  return render(kids, all, Mode::row, consumed, false);
}

Nodes OmmlBuilder::slot(const Kids& children, size_t i) {
  if (i >= children.size()) return {};
  if (consumed_one_by_one(children).count(i)) return {};
  if (const Node* op = acts_as_nary(children[i])) {
    size_t end = body_end(children, i, Mode::one_by_one);
    Indices body;
    for (size_t k = i + 1; k < end; ++k) body.push_back(k);
    return {nary(op, children, body, Mode::one_by_one)};
  }
  return convert(children[i]);
}

Nodes OmmlBuilder::convert(const Node* el, bool accents_allowed) {
  if (!is_mathml(el)) return {};
  if (is_script_element(el) && is_nary(el)) return {nary(el, {}, {}, Mode::row)};
  MathTag name = el->kind;
  if (is_token(el)) return {token_run(el)};
  if (name == MathTag::mrow) return mrow(el);
  if (name == MathTag::mfrac) return {mfrac(el)};
  if (name == MathTag::msqrt) return {radical(el, false)};
  if (name == MathTag::mroot) return {radical(el, true)};
  if (name == MathTag::msub || name == MathTag::msup || name == MathTag::msubsup) {
    return {script(el)};
  }
  if (name == MathTag::mover) return {mover(el, accents_allowed)};
  if (name == MathTag::munder) return {munder(el)};
  if (name == MathTag::munderover) return {munderover(el)};
  if (name == MathTag::menclose) return menclose(el);
  if (name == MathTag::mtable) return {mtable(el)};
  if (name == MathTag::mfenced) return {mfenced(el)};
  if (name == MathTag::mmultiscripts) return mmultiscripts(el);
  if (name == MathTag::mphantom) return {mphantom(el)};
  if (name == MathTag::mpadded) return {mpadded(el)};
  if (name == MathTag::mglyph) return {make_run(RunStyle{true, "", ""}, "")};
  if (name == MathTag::malignmark) return {make_run(std::nullopt, "&")};
  if (name == MathTag::mspace || name == MathTag::none || name == MathTag::mprescripts ||
      name == MathTag::maligngroup || name == MathTag::annotation ||
      name == MathTag::annotation_xml) {
    return {};
  }
  if (name == MathTag::semantics || name == MathTag::maction) {
    Kids kids = view_.children(el);
    return kids.empty() ? Nodes{} : convert(kids[0]);
  }
  return row(el);  // mstyle, merror, math and every other element
}

// --- mrow: linear fraction, function application, delimiters --------------------------------

Nodes OmmlBuilder::mrow(const Node* el) {
  Kids kids = view_.children(el);
  if (kids.size() == 3) {
    std::optional<std::string> middle = mo_text(kids[1]);
    if (middle && *middle == "/") {
      ONode* f = element("f");
      ONode* pr = element("fPr");
      add(pr, property("type", "lin"));
      add(f, pr);
      add(f, arg("num", el, slot(kids, 0)));
      add(f, arg("den", el, slot(kids, 2)));
      return {f};
    }
    if (middle && *middle == "\u2061") {
      ONode* func = element("func");
      add(func, arg("fName", nullptr, slot(kids, 0)));
      add(func, arg("e", nullptr, slot(kids, 2)));
      return {func};
    }
  }
  if (delimited(kids)) return {delimiter(el, kids)};
  return row(el);
}

bool OmmlBuilder::delimited(const Kids& kids) {
  if (kids.size() < 2) return false;
  std::optional<std::string> first = mo_text(kids.front());
  std::optional<std::string> last = mo_text(kids.back());
  auto middle_has = [&](const std::string& text) {
    for (size_t i = 1; i + 1 < kids.size(); ++i) {
      std::optional<std::string> t = mo_text(kids[i]);
      if (t && *t == text) return true;
    }
    return false;
  };
  if (const char* partner = opening_partner(first)) {
    if (last && *last == partner) return true;
    if (closing_partner(last) || is_bar(last)) return false;
    return !middle_has(partner);
  }
  if (is_bar(first)) return last && *last == *first;
  if (const char* partner = closing_partner(last)) return !middle_has(partner);
  return false;
}

void OmmlBuilder::add_delimiter_properties(ONode* d, const std::string& open,
                                           const std::string& sep, const std::string& close) {
  Nodes props;
  if (open != "(") props.push_back(property("begChr", open));
  if (sep != "|") props.push_back(property("sepChr", sep));
  if (close != ")") props.push_back(property("endChr", close));
  if (!props.empty()) {
    ONode* pr = element("dPr");
    append(pr, props);
    add(d, pr);
  }
}

ONode* OmmlBuilder::delimiter(const Node* el, const Kids& kids) {
  bool first_is_mo = is(kids.front(), MathTag::mo);
  bool last_is_mo = is(kids.back(), MathTag::mo);
  std::string open = first_is_mo ? *mo_text(kids.front()) : "";
  std::string close = last_is_mo ? *mo_text(kids.back()) : "";
  size_t begin = first_is_mo ? 1 : 0;
  size_t end = last_is_mo ? kids.size() - 1 : kids.size();
  Indices middle;
  for (size_t i = begin; i < end; ++i) middle.push_back(i);

  std::optional<std::string> separator_text;
  bool any_mo = false;
  bool all_same = true;
  for (size_t i : middle) {
    std::optional<std::string> t = mo_text(kids[i]);
    if (!t) continue;
    if (!any_mo) {
      separator_text = t;
      any_mo = true;
    } else if (*t != *separator_text) {
      all_same = false;
    }
  }
  std::string sep_text = (any_mo && all_same) ? *separator_text : "";
  std::vector<bool> is_separator(kids.size(), false);
  size_t separator_count = 0;
  for (size_t i : middle) {
    std::optional<std::string> t = mo_text(kids[i]);
    if (t && *t == sep_text && any_mo && all_same) {
      is_separator[i] = true;
      ++separator_count;
    }
  }
  std::string sep_char;
  if (!sep_text.empty()) {
    size_t pos = 0;
    sep_char = text::to_utf8(text::next_code_point(sep_text, pos));
  }

  std::vector<Indices> groups;
  if (separator_count > 0) {
    Indices rest = middle;
    if (!last_is_mo && !rest.empty() &&
        kids.back()->blank) {
      rest.pop_back();
    }
    groups.emplace_back();
    for (size_t i : rest) {
      if (is_separator[i]) {
        groups.emplace_back();
      } else {
        groups.back().push_back(i);
      }
    }
  } else {
    groups.push_back(middle);
  }
  // A row opening with the separator itself (| a | b |) keeps its groups' count but not their
  // content. An empty opening mo with no separator at all is not such a row: emptying it would
  // silently drop the whole content.
  if (first_is_mo && open == sep_text && !sep_text.empty()) {
    for (Indices& g : groups) g.clear();
  }

  ONode* d = element("d");
  add_delimiter_properties(d, open, sep_char, close);
  Consumed consumed;
  for (const Indices& g : groups) {
    add(d, arg("e", el, render(kids, g, Mode::one_by_one, consumed, false)));
  }
  return d;
}

ONode* OmmlBuilder::mfenced(const Node* el) {
  bool has_open = false, has_close = false, has_sep = false;
  std::string open = attribute(el, "open", &has_open);
  std::string close = attribute(el, "close", &has_close);
  std::string separators = attribute(el, "separators", &has_sep);
  if (!has_open) open = "(";
  if (!has_close) close = ")";
  if (!has_sep) separators = ",";
  std::string sep_char;
  if (!separators.empty()) {
    size_t pos = 0;
    sep_char = text::to_utf8(text::next_code_point(separators, pos));
  }
  ONode* d = element("d");
  add_delimiter_properties(d, open, sep_char, close);
  Kids kids = view_.children(el);
  for (size_t i = 0; i < kids.size(); ++i) add(d, arg("e", el, slot(kids, i)));
  return d;
}

// --- fractions, radicals, scripts ------------------------------------------------------------

ONode* OmmlBuilder::mfrac(const Node* el) {
  bool has_thickness = false;
  std::string thickness =
      lower(text::trim_xml_space(attribute(el, "linethickness", &has_thickness)));
  bool no_bar = false;
  if (has_thickness && !thickness.empty() && thickness != "thin" && thickness != "medium" &&
      thickness != "thick") {
    bool any_digit = thickness.find_first_of("0123456789") != std::string::npos;
    no_bar = !any_digit || is_zero_length(thickness);
  }
  std::string type =
      no_bar ? "noBar" : (view_.attribute_or_empty(el, "bevelled") == "true" ? "skw" : "bar");
  Kids kids = view_.children(el);
  ONode* f = element("f");
  ONode* pr = element("fPr");
  add(pr, property("type", type));
  add(f, pr);
  add(f, arg("num", el, slot(kids, 0)));
  add(f, arg("den", el, slot(kids, 1)));
  return f;
}

ONode* OmmlBuilder::radical(const Node* el, bool with_degree) {
  ONode* rad = element("rad");
  ONode* pr = element("radPr");
  add(pr, property("degHide", with_degree ? "off" : "on"));
  add(rad, pr);
  if (with_degree) {
    Kids kids = view_.children(el);
    add(rad, arg("deg", el, slot(kids, 1)));
    add(rad, arg("e", el, slot(kids, 0)));
  } else {
    add(rad, arg("deg", el, {}));
    add(rad, arg("e", el, row(el)));
  }
  return rad;
}

ONode* OmmlBuilder::script(const Node* el) {
  MathTag name = el->kind;
  Kids kids = view_.children(el);
  if (name == MathTag::msup) {
    ONode* s = element("sSup");
    add(s, arg("e", el, slot(kids, 0)));
    add(s, arg("sup", el, slot(kids, 1)));
    return s;
  }
  if (name == MathTag::msub) {
    ONode* s = element("sSub");
    add(s, arg("e", el, slot(kids, 0)));
    add(s, arg("sub", el, slot(kids, 1)));
    return s;
  }
  ONode* s = element("sSubSup");
  add(s, arg("e", el, slot(kids, 0)));
  add(s, arg("sub", el, slot(kids, 1)));
  add(s, arg("sup", el, slot(kids, 2)));
  return s;
}

ONode* OmmlBuilder::mover(const Node* el, bool accents_allowed) {
  Kids kids = view_.children(el);
  if (kids.size() >= 2 && is(kids[1], MathTag::mo)) {
    std::string mark(kids[1]->text);
    bool flag = view_.attribute(kids[1], "accent") ? attribute_true(kids[1], "accent")
                                                   : attribute_true(el, "accent");
    if (accents_allowed && text::count_code_points(mark) <= 1 && flag) {
      ONode* acc = element("acc");
      ONode* pr = element("accPr");
      add(pr, property("chr", accent_character(mark)));
      add(acc, pr);
      add(acc, arg("e", el, slot(kids, 0)));
      return acc;
    }
    if ((mark == "\u00AF" || mark == "\u0305") && !flag) {
      ONode* bar = element("bar");
      ONode* pr = element("barPr");
      add(pr, property("pos", "top"));
      add(bar, pr);
      add(bar, arg("e", el, slot(kids, 0)));
      return bar;
    }
  }
  ONode* lim = element("limUpp");
  add(lim, arg("e", el, slot(kids, 0)));
  add(lim, arg("lim", el, slot(kids, 1)));
  return lim;
}

ONode* OmmlBuilder::munder(const Node* el) {
  Kids kids = view_.children(el);
  if (kids.size() >= 2 && is(kids[1], MathTag::mo) && !attribute_true(el, "accentunder")) {
    std::string mark(kids[1]->text);
    if (mark == "_" || mark == "\u0332") {
      ONode* bar = element("bar");
      ONode* pr = element("barPr");
      add(pr, property("pos", "bot"));
      add(bar, pr);
      add(bar, arg("e", el, slot(kids, 0)));
      return bar;
    }
  }
  ONode* lim = element("limLow");
  add(lim, arg("e", el, slot(kids, 0)));
  add(lim, arg("lim", el, slot(kids, 1)));
  return lim;
}

ONode* OmmlBuilder::munderover(const Node* el) {
  Kids kids = view_.children(el);
  ONode* low = element("limLow");
  add(low, arg("e", el, slot(kids, 0)));
  add(low, arg("lim", el, slot(kids, 1)));
  ONode* upp = element("limUpp");
  add(upp, arg("e", el, {low}));
  add(upp, arg("lim", el, slot(kids, 2)));
  return upp;
}

// --- enclosures, tables, multiscripts, phantoms ----------------------------------------------

Nodes OmmlBuilder::menclose(const Node* el) {
  bool has_notation = false;
  std::string notation = attribute(el, "notation", &has_notation);
  std::vector<std::string> words;
  if (!has_notation) {
    words.push_back("radical");
  } else {
    std::string word;
    for (char c : notation + " ") {
      if (text::is_xml_space(c)) {
        if (!word.empty()) words.push_back(word);
        word.clear();
      } else {
        word += c;
      }
    }
  }
  auto has = [&](const char* w) { return std::find(words.begin(), words.end(), w) != words.end(); };
  if (words.empty() || has("radical")) return {radical(el, false)};
  bool only_division = std::all_of(words.begin(), words.end(), [](const std::string& w) {
    return w == "longdiv" || w == "actuarial";
  });
  if (only_division) return {};
  bool all_sides = has("box") || has("circle") || has("roundedbox");
  Nodes props;
  const std::pair<const char*, const char*> sides[] = {
      {"top", "hideTop"}, {"bottom", "hideBot"}, {"left", "hideLeft"}, {"right", "hideRight"}};
  for (const auto& [side, prop] : sides) {
    if (!all_sides && !has(side)) props.push_back(property(prop, "on"));
  }
  const std::pair<const char*, const char*> strikes[] = {{"horizontalstrike", "strikeH"},
                                                         {"verticalstrike", "strikeV"},
                                                         {"updiagonalstrike", "strikeBLTR"},
                                                         {"downdiagonalstrike", "strikeTLBR"}};
  for (const auto& [word, prop] : strikes) {
    if (has(word)) props.push_back(property(prop, "on"));
  }
  ONode* box = element("borderBox");
  if (!props.empty()) {
    ONode* pr = element("borderBoxPr");
    append(pr, props);
    add(box, pr);
  }
  add(box, arg("e", el, row(el)));
  return {box};
}

ONode* OmmlBuilder::mtable(const Node* el) {
  struct Row {
    NodeList cells;
    size_t raw_count;
  };
  std::vector<Row> rows;
  for (const Node* r : view_.children(el)) {
    bool labelled = is(r, MathTag::mlabeledtr);
    if (!is(r, MathTag::mtr) && !labelled) continue;
    NodeList cells;
    for (const Node* c : view_.children(r)) {
      if (is(c, MathTag::mtd)) cells.push_back(c);
    }
    size_t raw = cells.size();
    if (labelled && !cells.empty()) cells.erase(cells.begin());
    rows.push_back({std::move(cells), raw});
  }
  bool single_column =
      std::all_of(rows.begin(), rows.end(), [](const Row& r) { return r.raw_count == 1; });
  if (single_column) {
    ONode* arr = element("eqArr");
    for (const Row& r : rows) {
      add(arr, arg("e", nullptr, r.cells.empty() ? Nodes{} : row(r.cells[0])));
    }
    return arr;
  }
  size_t columns = 0;
  for (const Row& r : rows) columns = std::max(columns, r.cells.size());
  ONode* m = element("m");
  ONode* pr = element("mPr");
  add(pr, property("baseJc", "center"));
  add(pr, property("plcHide", "on"));
  ONode* mcs = element("mcs");
  ONode* mc = element("mc");
  ONode* mc_pr = element("mcPr");
  add(mc_pr, property("count", std::to_string(columns)));
  add(mc_pr, property("mcJc", "center"));
  add(mc, mc_pr);
  add(mcs, mc);
  add(pr, mcs);
  add(m, pr);
  for (const Row& r : rows) {
    ONode* mr = element("mr");
    for (size_t j = 0; j < columns; ++j) {
      add(mr, arg("e", nullptr, j < r.cells.size() ? row(r.cells[j]) : Nodes{}));
    }
    add(m, mr);
  }
  return m;
}

Nodes OmmlBuilder::mmultiscripts(const Node* el) {
  Kids kids = view_.children(el);
  if (kids.empty()) return {};
  std::vector<size_t> post, pre;
  bool after_prescripts = false;
  for (size_t i = 1; i < kids.size(); ++i) {
    if (is(kids[i], MathTag::mprescripts)) {
      after_prescripts = true;
      continue;
    }
    (after_prescripts ? pre : post).push_back(i);
  }
  auto present = [&](const std::vector<size_t>& list, size_t k) {
    return k < list.size() && !is(kids[list[k]], MathTag::none);
  };
  Nodes core = slot(kids, 0);
  bool sub = present(post, 0), sup = present(post, 1);
  if (sub && sup) {
    ONode* s = element("sSubSup");
    add(s, arg("e", el, core));
    add(s, arg("sub", el, slot(kids, post[0])));
    add(s, arg("sup", el, slot(kids, post[1])));
    core = {s};
  } else if (sup) {
    ONode* s = element("sSup");
    add(s, arg("e", el, core));
    add(s, arg("sup", el, slot(kids, post[1])));
    core = {s};
  } else if (sub) {
    ONode* s = element("sSub");
    add(s, arg("e", el, core));
    add(s, arg("sub", el, slot(kids, post[0])));
    core = {s};
  }
  if (pre.empty()) return core;
  ONode* s = element("sPre");
  add(s, arg("e", nullptr, core));
  add(s, arg("sub", el, present(pre, 0) ? slot(kids, pre[0]) : Nodes{}));
  add(s, arg("sup", el, present(pre, 1) ? slot(kids, pre[1]) : Nodes{}));
  return {s};
}

ONode* OmmlBuilder::mphantom(const Node* el) {
  ONode* ph = element("phant");
  ONode* pr = element("phantPr");
  add(pr, property("show", "off"));
  add(ph, pr);
  add(ph, arg("e", nullptr, row(el)));
  return ph;
}

ONode* OmmlBuilder::mpadded(const Node* el) {
  Nodes props;
  const std::pair<const char*, const char*> zeroes[] = {
      {"width", "zeroWid"}, {"height", "zeroAsc"}, {"depth", "zeroDesc"}};
  for (const auto& [attr, prop] : zeroes) {
    if (is_zero_length(view_.attribute_or_empty(el, attr))) props.push_back(property(prop, "on"));
  }
  ONode* ph = element("phant");
  if (!props.empty()) {
    ONode* pr = element("phantPr");
    append(pr, props);
    add(ph, pr);
  }
  add(ph, arg("e", nullptr, row(el)));
  return ph;
}


void escape_into(std::string& out, const std::string& s, bool attribute) {
  size_t run = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const char* replacement = xml::escape_replacement(s[i], attribute);
    if (replacement == nullptr) continue;
    out.append(s, run, i - run);
    out += replacement;
    run = i + 1;
  }
  out.append(s, run, s.size() - run);
}

// Writes the same bytes as libxml2's plain serialisation of the equivalent tree.
void write(std::string& out, const ONode* n, bool root) {
  out += "<m:";
  out += n->name;
  if (root) {
    out += " xmlns:m=\"";
    out += OMML_NS;
    out += '"';
  }
  if (n->has_value) {
    out += " m:val=\"";
    escape_into(out, n->value, true);
    out += '"';
  }
  if (n->children.empty() && n->text.empty()) {
    out += "/>";
    return;
  }
  out += '>';
  escape_into(out, n->text, false);
  for (const ONode* c : n->children) write(out, c, false);
  out += "</m:";
  out += n->name;
  out += '>';
}

xmlNode* to_libxml(const ONode* n, xmlDoc* doc, xmlNs* ns, xmlNode* existing = nullptr) {
  xmlNode* el =
      existing ? existing : xmlNewDocNode(doc, ns, BAD_CAST std::string(n->name).c_str(), nullptr);
  if (n->has_value) xmlNewNsProp(el, ns, BAD_CAST "val", BAD_CAST n->value.c_str());
  if (!n->text.empty()) {
    xmlNodeAddContentLen(el, BAD_CAST n->text.data(), static_cast<int>(n->text.size()));
  }
  for (const ONode* c : n->children) xmlAddChild(el, to_libxml(c, doc, ns));
  return el;
}

// The OMML root for the view's root element; its nodes live in the builder's arena.
ONode* convert_tree(const MathView& view, OmmlBuilder& builder) {
  const Node* root = view.root();
  bool is_math = is(root, MathTag::math);
  bool block = is_math && view.attribute_or_empty(root, "display") == "block";
  ONode* top = builder.element(block ? "oMathPara" : "oMath");
  ONode* omath = top;
  if (block) {
    omath = builder.element("oMath");
    OmmlBuilder::add(top, omath);
  }
  OmmlBuilder::append(omath, is_math ? builder.row(root) : builder.convert(root));
  return top;
}

std::string write_omml(const MathView& view) {
  OmmlBuilder builder(view);
  ONode* top = convert_tree(view, builder);
  std::string out;
  out.reserve(512);
  write(out, top, true);
  return out;
}


}  // namespace

xml::Document mathml_tree_to_omml(const xmlNode* root) {
  MathView view(root);
  OmmlBuilder builder(view);
  ONode* omml = convert_tree(view, builder);
  xml::Document doc = xml::new_utf8_document();
  std::string name(omml->name);
  xmlNode* top = xmlNewDocNode(doc.get(), nullptr, BAD_CAST name.c_str(), nullptr);
  xmlDocSetRootElement(doc.get(), top);
  xmlNs* ns = xmlNewNs(top, BAD_CAST OMML_NS, BAD_CAST "m");
  xmlSetNs(top, ns);
  to_libxml(omml, doc.get(), ns, top);
  return doc;
}

std::string mathml_tree_to_omml_string(const xmlNode* root) { return write_omml(MathView(root)); }

std::string math_node_to_omml_string(const MathNode& root) { return write_omml(MathView(root)); }

std::string serialize_omml(const xml::Document& omml) {
  return xml::serialize_compact(xml::root_of(omml));
}

std::string mathml_to_omml(const xml::Document& mathml) {
  return mathml_tree_to_omml_string(xml::root_of(mathml));
}

std::string mathml_to_omml(std::string_view mathml) {
  return mathml_to_omml(xml::parse(mathml, "MathML"));
}

}  // namespace mwk
