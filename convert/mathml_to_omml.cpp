#include "convert/xml_util.h"
#include "convert/mathml_to_omml.h"

#include <boost/container/small_vector.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "convert/mathml_to_omml_nary.h"
#include "convert/mathml_to_omml_out.h"
#include "convert/mathml_view.h"
#include "convert/unicode_text.h"
#include "foundation/text.h"

namespace mwk {
namespace {

// The MathML side is read through the view: nodes, and runs of a node's MathML children.
// The converter reads a MathView (a libxml2 tree) or a MathNodeView (the parser's tree in place)
// through the same interface: `Tree` below is either. Rows are grouped first (n-ary operators
// and their bodies, mathml_to_omml_nary.h), then written one item at a time.
using namespace omml_conversion;

// Up to a short formula's worth of code points without a heap allocation.
using CodePoints = boost::container::small_vector<char32_t, 32>;

CodePoints code_points(std::string_view s) {
  CodePoints out;
  size_t pos = 0;
  while (pos < s.size()) out.push_back(text::next_code_point(s, pos));
  return out;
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
// MathML reading helpers (the shared ones are in mathml_to_omml_nary.h)

// Normalised text of an `mo`, or nothing for any other node.
template <class Tree>
std::optional<std::string> mo_text(const Tree& view, const typename Tree::Node* node) {
  if (!is(node, MathTag::mo)) return std::nullopt;
  return text::normalize_space(view.text(node));
}

// Whether respell_invisible would change the text: it holds U+00A0, U+200B, U+2062 or U+2A75.
// Many math characters share their first byte (E2) with these, so whole sequences are compared.
bool needs_respelling(std::string_view s) {
  for (size_t i = 0; i + 1 < s.size(); ++i) {
    if (s[i] == '\xC2') {
      if (s[i + 1] == '\xA0') return true;
    } else if (s[i] == '\xE2' && i + 2 < s.size()) {
      char b1 = s[i + 1], b2 = s[i + 2];
      if ((b1 == '\x80' && b2 == '\x8B') || (b1 == '\x81' && b2 == '\xA2') ||
          (b1 == '\xA9' && b2 == '\xB5')) {
        return true;
      }
    }
  }
  return false;
}

// Whether the no-break space at `at` belongs to a run of them that starts or ends the text.
bool at_edge_of_no_break_spaces(std::string_view s, size_t at) {
  size_t first = at, last = at + 2;
  while (first >= 2 && s.substr(first - 2, 2) == "\u00A0") first -= 2;
  while (s.substr(last, 2) == "\u00A0") last += 2;
  return first == 0 || last == s.size();
}

// A no-break space becomes a space, zero-width space and invisible times go, and ⩵ is
// spelled "==", in one pass that copies only when one of them is there. No-break spaces at either
// end stay: an ordinary space there would be trimmed, and `\text{ 或 }` or `~` lose their width.
std::string respell_invisible(std::string s) {
  static constexpr std::pair<std::string_view, std::string_view> kRespelled[] = {
      {"\u00A0", " "}, {"\u200B", ""}, {"\u2062", ""}, {"\u2A75", "=="}};
  std::string out;
  size_t copied = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\xC2' && s[i] != '\xE2') continue;
    std::string_view rest = std::string_view(s).substr(i);
    if (rest.starts_with("\u00A0") && at_edge_of_no_break_spaces(s, i)) {
      ++i;
      continue;
    }
    for (const auto& [from, to] : kRespelled) {
      if (!rest.starts_with(from)) continue;
      out.append(s, copied, i - copied);
      out += to;
      copied = i + from.size();
      i = copied - 1;
      break;
    }
  }
  if (copied == 0) return s;
  out.append(s, copied, std::string::npos);
  return out;
}

// The text a token shows. Most texts need no change and are returned as they stand in the view;
// the others are written into `storage`.
template <class Tree>
std::string_view token_text(const Tree& view, const typename Tree::Node* el,
                            std::string& storage) {
  std::string_view raw = view.text(el);
  // The respelled characters all start with byte C2 or E2; most texts have neither.
  bool respell = needs_respelling(raw);
  if (is_normalized_space(raw) && !respell && el->kind != MathTag::ms) return raw;
  std::string t = is_normalized_space(raw) ? std::string(raw) : text::normalize_space(raw);
  if (respell) t = respell_invisible(std::move(t));
  if (el->kind == MathTag::ms) {
    std::optional<std::string_view> l = view.attribute(el, "lquote");
    std::optional<std::string_view> r = view.attribute(el, "rquote");
    t = std::string(l ? *l : "\"") + t + std::string(r ? *r : "\"");
  }
  storage = std::move(t);
  return storage;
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

template <class Tree>
Style run_style(const Tree& view, const typename Tree::Node* el, std::string_view text) {
  MathTag name = el->kind;
  bool normal_text = name == MathTag::mtext;
  const bool plain = !view.has_attributes(el);  // most tokens: no attribute to look up
  std::string_view variant =
      plain ? std::string_view() : trim_xml_space(view.attribute_or_empty(el, "mathvariant"));
  if (!variant.empty()) {
    const Variant* v = find_variant(variant);
    if (v == nullptr) return RunStyle{normal_text, "", ""};
    std::string_view style = v->style;
    if (name == MathTag::mtext && variant == "normal") style = "";
    if (!normal_text && *v->script == '\0' && style.empty()) return std::nullopt;
    return RunStyle{normal_text, v->script, style};
  }
  std::string_view font_style =
      plain ? std::string_view() : trim_xml_space(view.attribute_or_empty(el, "fontstyle"));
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
  if (!plain && trim_xml_space(view.attribute_or_empty(el, "fontweight")) == "bold") {
    style = italic ? "bi" : "b";
  } else if (!italic) {
    style = "p";
  }
  if (normal_text || !style.empty()) return RunStyle{normal_text, "", style};
  return std::nullopt;
}

// Tokens merge into one run when their keys are equal. `extra` points into the view.
template <class Tree>
std::pair<Style, std::string_view> merge_key(const Tree& view, const typename Tree::Node* el,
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

// How a token is styled in a run, and the key that decides merging with neighbours.
struct TokenLook {
  size_t index;
  Style style;
  std::pair<Style, std::string_view> key;
};

// ---------------------------------------------------------------------------------------------
// The converter

// Each conversion writes its OMML to the output in document order. Content that depends on other
// nodes is passed as a callable, written inside the element that holds it.
template <class Tree>
class OmmlBuilder {
 public:
  using Node = typename Tree::Node;
  using Kids = typename Tree::Children;
  using NodeList = boost::container::small_vector<const Node*, 8>;

  // Most formulas set no script level anywhere: then no argument needs to look for one.
  OmmlBuilder(const Tree& view, OmmlOut& out)
      : view_(view), out_(out), grouping_(view), any_script_level_(view.has_script_level()) {}

  template <class Content>
  void element(std::string_view name, Content&& content) {
    size_t mark = out_.open(name);
    content();
    out_.close(name, mark);
  }
  void empty_element(std::string_view name) { out_.close(name, out_.open(name)); }

  void convert(const Node* el, bool accents_allowed = true);
  void row(const Node* el);

 private:
  // The attribute's value as a string; `found` tells whether it is there.
  std::string attribute(const Node* n, std::string_view name, bool* found) const {
    std::optional<std::string_view> value = view_.attribute(n, name);
    *found = value.has_value();
    return std::string(value.value_or(std::string_view()));
  }
  bool attribute_true(const Node* n, std::string_view name) const {
    return is_true(view_.attribute_or_empty(n, name));
  }

  // An argument element (e, sub, num, ...): the script level of `owner`'s surroundings, if any,
  // then the content.
  template <class Content>
  void arg(std::string_view name, const Node* owner, Content&& content) {
    size_t mark = out_.open(name);
    if (owner != nullptr) {
      if (std::optional<std::string> level = script_level(owner)) {
        element("argPr", [&] { out_.property("scrLvl", *level); });
      }
    }
    content();
    out_.close(name, mark);
  }
  void empty_arg(std::string_view name, const Node* owner) {
    arg(name, owner, [] {});
  }
  void slot_arg(std::string_view name, const Node* owner, const Kids& kids, size_t i) {
    arg(name, owner, [&] { slot(kids, i); });
  }

  void render(const Kids& children, const Indices& indices, Mode mode, Consumed& consumed,
              bool body);
  void slot(const Kids& children, size_t i);
  std::optional<std::string> script_level(const Node* owner);
  void make_run(const Style& style, std::string_view text);
  void token_run(const Node* el);
  TokenLook token_look(size_t index, const Node* el, std::string_view text) {
    Style style = run_style(view_, el, text);
    return TokenLook{index, style, merge_key(view_, el, style)};
  }

  // N-ary operators: grouped by the pass in mathml_to_omml_nary.h, then written here.
  void nary(const Node* op_el, const Kids& body_children, const Indices& body, Mode mode);

  // Structures
  void mrow(const Node* el);
  bool delimited(const Kids& kids);
  void delimiter(const Node* el, const Kids& kids);
  void delimiter_properties(std::string_view open, std::string_view sep,
                            std::string_view close);
  void mfrac(const Node* el);
  void radical(const Node* el, bool with_degree);
  void script(const Node* el);
  void mover(const Node* el, bool accents_allowed);
  void munder(const Node* el);
  void munderover(const Node* el);
  // The base under or over a bar, and the base with a limit above or below.
  void bar(const Node* el, const Kids& kids, const char* position) {
    element("bar", [&] {
      element("barPr", [&] { out_.property("pos", position); });
      slot_arg("e", el, kids, 0);
    });
  }
  void limit(const char* name, const Node* el, const Kids& kids) {
    element(name, [&] {
      slot_arg("e", el, kids, 0);
      slot_arg("lim", el, kids, 1);
    });
  }
  void menclose(const Node* el);
  void mtable(const Node* el);
  void mfenced(const Node* el);
  void mmultiscripts(const Node* el);
  void mphantom(const Node* el);
  void mpadded(const Node* el);
  // Properties that are all "on"; the holder element is left out when there are none.
  void on_properties(const char* holder, const std::vector<const char*>& names) {
    if (names.empty()) return;
    element(holder, [&] {
      for (const char* name : names) out_.property(name, "on");
    });
  }

  const Tree& view_;
  OmmlOut& out_;
  NaryGrouping<Tree> grouping_;
  bool any_script_level_ = false;
};

template <class Tree>
void OmmlBuilder<Tree>::make_run(const Style& style, std::string_view text) {
  element("r", [&] {
    if (style) {
      element("rPr", [&] {
        if (style->normal_text) empty_element("nor");
        if (!style->script.empty()) out_.property("scr", style->script);
        if (!style->style.empty()) out_.property("sty", style->style);
      });
    }
    element("t", [&] { out_.text(text); });
  });
}

template <class Tree>
void OmmlBuilder<Tree>::token_run(const Node* el) {
  std::string storage;
  std::string_view text = token_text(view_, el, storage);
  Style style = run_style(view_, el, text);
  make_run(style, text);
}

template <class Tree>
std::optional<std::string> OmmlBuilder<Tree>::script_level(const Node* owner) {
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

// --- n-ary operators -------------------------------------------------------------------------

template <class Tree>
void OmmlBuilder<Tree>::nary(const Node* op_el, const Kids& body_children, const Indices& body,
                       Mode mode) {
  Kids own = view_.children(op_el);
  const Node* op = grouping_.operator_of(own[0]);
  std::string chr = text::normalize_space(view_.text(op));
  const NaryOperator* entry = find_nary(chr);
  std::string stretchy =
      to_lower(trim_xml_space(view_.attribute_or_empty(op, "stretchy")));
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

  element("nary", [&] {
    element("naryPr", [&] {
      out_.property("chr", chr);
      out_.property("limLoc", under_over ? "undOvr" : "subSup");
      out_.property("grow", grow ? "1" : "0");
      out_.property("subHide", lower_limit ? "off" : "on");
      out_.property("supHide", upper_limit ? "off" : "on");
    });
    arg("sub", op_el, [&] {
      if (lower_limit) slot(own, *lower_limit);
    });
    arg("sup", op_el, [&] {
      if (upper_limit) slot(own, *upper_limit);
    });
    arg("e", op_el, [&] {
      if (body.empty()) return;
      Consumed fresh;
      render(body_children, body, mode, fresh, true);
    });
  });
}

// --- rendering -------------------------------------------------------------------------------

template <class Tree>
void OmmlBuilder<Tree>::render(const Kids& children, const Indices& indices, Mode mode,
                         Consumed& consumed, bool body) {
  const typename NaryGrouping<Tree>::Items items = grouping_.group(children, indices, mode, consumed);
  std::optional<TokenLook> ahead;
  std::string storage, next_storage, merged;
  for (size_t pos = 0; pos < items.size(); ++pos) {
    const RowItem<Node>& item = items[pos];
    if (item.nary != nullptr) {
      Indices body_indices;
      for (size_t k = item.body_begin; k < item.body_end; ++k) body_indices.push_back(k);
      nary(item.nary, children, body_indices, mode);
      continue;
    }
    size_t idx = item.index;
    const Node* child = children[idx];
    if (mode == Mode::row && is_token(child)) {
      // Adjacent tokens that look alike are one run. The token that ended the previous run
      // starts this one: it is styled only once.
      std::string_view text = token_text(view_, child, storage);
      TokenLook look = ahead && ahead->index == idx ? *ahead : token_look(idx, child, text);
      ahead.reset();
      bool merging = false;
      size_t last = idx;
      size_t p = pos + 1;
      for (; p < items.size(); ++p) {
        size_t next = items[p].index;
        if (next != last + 1 || items[p].nary != nullptr || !is_token(children[next])) break;
        std::string_view next_text = token_text(view_, children[next], next_storage);
        TokenLook next_look = token_look(next, children[next], next_text);
        if (next_look.key != look.key) {
          ahead = next_look;
          break;
        }
        if (!merging) {
          merged.assign(text);
          merging = true;
        }
        merged += next_text;
        last = next;
      }
      make_run(look.style, merging ? std::string_view(merged) : text);
      pos = p - 1;
      continue;
    }
    if (body && is(child, MathTag::mover)) {
      convert(child, false);
    } else {
      convert(child);
    }
  }
}

template <class Tree>
void OmmlBuilder<Tree>::row(const Node* el) {
  Kids kids = view_.children(el);
  Indices all(kids.size());
  for (size_t i = 0; i < kids.size(); ++i) all[i] = i;
  Consumed consumed;
  render(kids, all, Mode::row, consumed, false);
}

template <class Tree>
void OmmlBuilder<Tree>::slot(const Kids& children, size_t i) {
  if (i >= children.size()) return;
  if (grouping_.consumed_one_by_one(children, i)) return;
  if (const Node* op = grouping_.acts_as_nary(children[i])) {
    size_t end = grouping_.body_end(children, i, Mode::one_by_one);
    Indices body;
    for (size_t k = i + 1; k < end; ++k) body.push_back(k);
    nary(op, children, body, Mode::one_by_one);
    return;
  }
  convert(children[i]);
}

template <class Tree>
void OmmlBuilder<Tree>::convert(const Node* el, bool accents_allowed) {
  if (!is_mathml(el)) return;
  if (is_script_element(el) && grouping_.is_nary(el)) return nary(el, {}, {}, Mode::row);
  MathTag name = el->kind;
  if (is_token(el)) return token_run(el);
  switch (name) {
    case MathTag::mrow: return mrow(el);
    case MathTag::mfrac: return mfrac(el);
    case MathTag::msqrt: return radical(el, false);
    case MathTag::mroot: return radical(el, true);
    case MathTag::msub: case MathTag::msup: case MathTag::msubsup: return script(el);
    case MathTag::mover: return mover(el, accents_allowed);
    case MathTag::munder: return munder(el);
    case MathTag::munderover: return munderover(el);
    case MathTag::menclose: return menclose(el);
    case MathTag::mtable: return mtable(el);
    case MathTag::mfenced: return mfenced(el);
    case MathTag::mmultiscripts: return mmultiscripts(el);
    case MathTag::mphantom: return mphantom(el);
    case MathTag::mpadded: return mpadded(el);
    case MathTag::mglyph: return make_run(RunStyle{true, "", ""}, "");
    case MathTag::malignmark: return make_run(std::nullopt, "&");
    case MathTag::mspace: case MathTag::none: case MathTag::mprescripts:
    case MathTag::maligngroup: case MathTag::annotation: case MathTag::annotation_xml:
      return;
    case MathTag::semantics: case MathTag::maction: {
      Kids kids = view_.children(el);
      if (!kids.empty()) convert(kids[0]);
      return;
    }
    default:
      return row(el);  // mstyle, merror, math and every other element
  }
}

// --- mrow: linear fraction, function application, delimiters --------------------------------

template <class Tree>
void OmmlBuilder<Tree>::mrow(const Node* el) {
  Kids kids = view_.children(el);
  if (kids.size() == 3) {
    std::optional<std::string> middle = mo_text(view_, kids[1]);
    if (middle && *middle == "/") {
      element("f", [&] {
        element("fPr", [&] { out_.property("type", "lin"); });
        slot_arg("num", el, kids, 0);
        slot_arg("den", el, kids, 2);
      });
      return;
    }
    if (middle && *middle == "\u2061") {
      element("func", [&] {
        slot_arg("fName", nullptr, kids, 0);
        slot_arg("e", nullptr, kids, 2);
      });
      return;
    }
  }
  if (delimited(kids)) return delimiter(el, kids);
  row(el);
}

template <class Tree>
bool OmmlBuilder<Tree>::delimited(const Kids& kids) {
  if (kids.size() < 2) return false;
  std::optional<std::string> first = mo_text(view_, kids.front());
  std::optional<std::string> last = mo_text(view_, kids.back());
  auto middle_has = [&](const std::string& text) {
    for (size_t i = 1; i + 1 < kids.size(); ++i) {
      std::optional<std::string> t = mo_text(view_, kids[i]);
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

template <class Tree>
void OmmlBuilder<Tree>::delimiter_properties(std::string_view open, std::string_view sep,
                                       std::string_view close) {
  bool begin = open != "(", separator = sep != "|", end = close != ")";
  if (!begin && !separator && !end) return;
  element("dPr", [&] {
    if (begin) out_.property("begChr", open);
    if (separator) out_.property("sepChr", sep);
    if (end) out_.property("endChr", close);
  });
}

template <class Tree>
void OmmlBuilder<Tree>::delimiter(const Node* el, const Kids& kids) {
  bool first_is_mo = is(kids.front(), MathTag::mo);
  bool last_is_mo = is(kids.back(), MathTag::mo);
  std::string open = first_is_mo ? *mo_text(view_, kids.front()) : "";
  std::string close = last_is_mo ? *mo_text(view_, kids.back()) : "";
  size_t begin = first_is_mo ? 1 : 0;
  size_t end = last_is_mo ? kids.size() - 1 : kids.size();
  Indices middle;
  for (size_t i = begin; i < end; ++i) middle.push_back(i);

  std::optional<std::string> separator_text;
  bool any_mo = false;
  bool all_same = true;
  for (size_t i : middle) {
    std::optional<std::string> t = mo_text(view_, kids[i]);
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
    std::optional<std::string> t = mo_text(view_, kids[i]);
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
        view_.blank(kids.back())) {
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

  element("d", [&] {
    delimiter_properties(open, sep_char, close);
    Consumed consumed;
    for (const Indices& g : groups) {
      arg("e", el, [&] { render(kids, g, Mode::one_by_one, consumed, false); });
    }
  });
}

template <class Tree>
void OmmlBuilder<Tree>::mfenced(const Node* el) {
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
  Kids kids = view_.children(el);
  element("d", [&] {
    delimiter_properties(open, sep_char, close);
    for (size_t i = 0; i < kids.size(); ++i) slot_arg("e", el, kids, i);
  });
}

// --- fractions, radicals, scripts ------------------------------------------------------------

template <class Tree>
void OmmlBuilder<Tree>::mfrac(const Node* el) {
  bool has_thickness = false;
  std::string thickness =
      to_lower(text::trim_xml_space(attribute(el, "linethickness", &has_thickness)));
  bool no_bar = false;
  if (has_thickness && !thickness.empty() && thickness != "thin" && thickness != "medium" &&
      thickness != "thick") {
    bool any_digit = thickness.find_first_of("0123456789") != std::string::npos;
    no_bar = !any_digit || is_zero_length(thickness);
  }
  const char* type =
      no_bar ? "noBar" : (view_.attribute_or_empty(el, "bevelled") == "true" ? "skw" : "bar");
  Kids kids = view_.children(el);
  element("f", [&] {
    element("fPr", [&] { out_.property("type", type); });
    slot_arg("num", el, kids, 0);
    slot_arg("den", el, kids, 1);
  });
}

template <class Tree>
void OmmlBuilder<Tree>::radical(const Node* el, bool with_degree) {
  element("rad", [&] {
    element("radPr", [&] { out_.property("degHide", with_degree ? "off" : "on"); });
    if (with_degree) {
      Kids kids = view_.children(el);
      slot_arg("deg", el, kids, 1);
      slot_arg("e", el, kids, 0);
    } else {
      empty_arg("deg", el);
      arg("e", el, [&] { row(el); });
    }
  });
}

template <class Tree>
void OmmlBuilder<Tree>::script(const Node* el) {
  MathTag name = el->kind;
  Kids kids = view_.children(el);
  if (name == MathTag::msup) {
    element("sSup", [&] {
      slot_arg("e", el, kids, 0);
      slot_arg("sup", el, kids, 1);
    });
    return;
  }
  if (name == MathTag::msub) {
    element("sSub", [&] {
      slot_arg("e", el, kids, 0);
      slot_arg("sub", el, kids, 1);
    });
    return;
  }
  element("sSubSup", [&] {
    slot_arg("e", el, kids, 0);
    slot_arg("sub", el, kids, 1);
    slot_arg("sup", el, kids, 2);
  });
}

template <class Tree>
void OmmlBuilder<Tree>::mover(const Node* el, bool accents_allowed) {
  Kids kids = view_.children(el);
  if (kids.size() >= 2 && is(kids[1], MathTag::mo)) {
    std::string mark(view_.text(kids[1]));
    bool flag = view_.attribute(kids[1], "accent") ? attribute_true(kids[1], "accent")
                                                   : attribute_true(el, "accent");
    if (accents_allowed && text::count_code_points(mark) <= 1 && flag) {
      element("acc", [&] {
        element("accPr", [&] { out_.property("chr", accent_character(mark)); });
        slot_arg("e", el, kids, 0);
      });
      return;
    }
    if ((mark == "\u00AF" || mark == "\u0305") && !flag) return bar(el, kids, "top");
  }
  limit("limUpp", el, kids);
}

template <class Tree>
void OmmlBuilder<Tree>::munder(const Node* el) {
  Kids kids = view_.children(el);
  if (kids.size() >= 2 && is(kids[1], MathTag::mo) && !attribute_true(el, "accentunder")) {
    std::string mark(view_.text(kids[1]));
    if (mark == "_" || mark == "\u0332") return bar(el, kids, "bot");
  }
  limit("limLow", el, kids);
}

template <class Tree>
void OmmlBuilder<Tree>::munderover(const Node* el) {
  Kids kids = view_.children(el);
  element("limUpp", [&] {
    arg("e", el, [&] { limit("limLow", el, kids); });
    slot_arg("lim", el, kids, 2);
  });
}

// --- enclosures, tables, multiscripts, phantoms ----------------------------------------------

template <class Tree>
void OmmlBuilder<Tree>::menclose(const Node* el) {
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
  if (words.empty() || has("radical")) return radical(el, false);
  bool only_division = std::all_of(words.begin(), words.end(), [](const std::string& w) {
    return w == "longdiv" || w == "actuarial";
  });
  if (only_division) return;
  bool all_sides = has("box") || has("circle") || has("roundedbox");
  std::vector<const char*> props;
  const std::pair<const char*, const char*> sides[] = {
      {"top", "hideTop"}, {"bottom", "hideBot"}, {"left", "hideLeft"}, {"right", "hideRight"}};
  for (const auto& [side, prop] : sides) {
    if (!all_sides && !has(side)) props.push_back(prop);
  }
  const std::pair<const char*, const char*> strikes[] = {{"horizontalstrike", "strikeH"},
                                                         {"verticalstrike", "strikeV"},
                                                         {"updiagonalstrike", "strikeBLTR"},
                                                         {"downdiagonalstrike", "strikeTLBR"}};
  for (const auto& [word, prop] : strikes) {
    if (has(word)) props.push_back(prop);
  }
  element("borderBox", [&] {
    on_properties("borderBoxPr", props);
    arg("e", el, [&] { row(el); });
  });
}

// The columns an `mtd` spans. Bounded: the count is copied into every row of the output.
template <class Tree>
size_t column_span(const Tree& view, const typename Tree::Node* cell) {
  constexpr size_t kMaxSpan = 64;
  std::string_view value = trim_xml_space(view.attribute_or_empty(cell, "columnspan"));
  size_t span = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return 1;
    span = std::min(span * 10 + static_cast<size_t>(c - '0'), kMaxSpan);
  }
  return std::max<size_t>(span, 1);
}

template <class Tree>
void OmmlBuilder<Tree>::mtable(const Node* el) {
  struct Row {
    NodeList cells;
    size_t raw_count = 0;
  };
  std::vector<Row> rows;
  for (const Node* r : view_.children(el)) {
    bool labelled = is(r, MathTag::mlabeledtr);
    if (!is(r, MathTag::mtr) && !labelled) continue;
    // Filled in place: moving a small_vector trips a false GCC warning.
    Row& entry = rows.emplace_back();
    for (const Node* c : view_.children(r)) {
      if (is(c, MathTag::mtd)) entry.cells.push_back(c);
    }
    entry.raw_count = entry.cells.size();
    if (labelled && !entry.cells.empty()) entry.cells.erase(entry.cells.begin());
  }
  auto width = [&](const Row& r) {
    size_t columns = 0;
    for (const Node* c : r.cells) columns += column_span(view_, c);
    return columns;
  };
  bool single_column = std::all_of(rows.begin(), rows.end(), [&](const Row& r) {
    return r.raw_count == 1 && width(r) <= 1;
  });
  if (single_column) {
    element("eqArr", [&] {
      for (const Row& r : rows) {
        arg("e", nullptr, [&] {
          if (!r.cells.empty()) row(r.cells[0]);
        });
      }
    });
    return;
  }
  size_t columns = 0;
  for (const Row& r : rows) columns = std::max(columns, width(r));
  element("m", [&] {
    element("mPr", [&] {
      out_.property("baseJc", "center");
      out_.property("plcHide", "on");
      element("mcs", [&] {
        element("mc", [&] {
          element("mcPr", [&] {
            out_.property("count", std::to_string(columns));
            out_.property("mcJc", "center");
          });
        });
      });
    });
    for (const Row& r : rows) {
      element("mr", [&] {
        // A spanning cell is followed by empty cells, so that the columns after it line up.
        for (const Node* c : r.cells) {
          arg("e", nullptr, [&] { row(c); });
          for (size_t k = column_span(view_, c); k > 1; --k) empty_arg("e", nullptr);
        }
        for (size_t j = width(r); j < columns; ++j) empty_arg("e", nullptr);
      });
    }
  });
}

template <class Tree>
void OmmlBuilder<Tree>::mmultiscripts(const Node* el) {
  Kids kids = view_.children(el);
  if (kids.empty()) return;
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
  bool sub = present(post, 0), sup = present(post, 1);
  // The base with its post-scripts.
  auto core = [&] {
    if (sub && sup) {
      element("sSubSup", [&] {
        slot_arg("e", el, kids, 0);
        slot_arg("sub", el, kids, post[0]);
        slot_arg("sup", el, kids, post[1]);
      });
    } else if (sup) {
      element("sSup", [&] {
        slot_arg("e", el, kids, 0);
        slot_arg("sup", el, kids, post[1]);
      });
    } else if (sub) {
      element("sSub", [&] {
        slot_arg("e", el, kids, 0);
        slot_arg("sub", el, kids, post[0]);
      });
    } else {
      slot(kids, 0);
    }
  };
  if (pre.empty()) return core();
  element("sPre", [&] {
    arg("e", nullptr, core);
    arg("sub", el, [&] {
      if (present(pre, 0)) slot(kids, pre[0]);
    });
    arg("sup", el, [&] {
      if (present(pre, 1)) slot(kids, pre[1]);
    });
  });
}

template <class Tree>
void OmmlBuilder<Tree>::mphantom(const Node* el) {
  element("phant", [&] {
    element("phantPr", [&] { out_.property("show", "off"); });
    arg("e", nullptr, [&] { row(el); });
  });
}

template <class Tree>
void OmmlBuilder<Tree>::mpadded(const Node* el) {
  std::vector<const char*> props;
  const std::pair<const char*, const char*> zeroes[] = {
      {"width", "zeroWid"}, {"height", "zeroAsc"}, {"depth", "zeroDesc"}};
  for (const auto& [attr, prop] : zeroes) {
    if (is_zero_length(view_.attribute_or_empty(el, attr))) props.push_back(prop);
  }
  element("phant", [&] {
    on_properties("phantPr", props);
    arg("e", nullptr, [&] { row(el); });
  });
}

// Converts the view's root element into `out`.
template <class Tree>
void write_omml(const Tree& view, OmmlOut& out) {
  OmmlBuilder<Tree> builder(view, out);
  const auto* root = view.root();
  bool is_math = is(root, MathTag::math);
  bool block = is_math && view.attribute_or_empty(root, "display") == "block";
  std::string_view top = block ? "oMathPara" : "oMath";
  size_t mark = out.open_root(top);
  auto content = [&] {
    if (is_math) {
      builder.row(root);
    } else {
      builder.convert(root);
    }
  };
  if (block) {
    builder.element("oMath", content);
  } else {
    content();
  }
  out.close(top, mark);
}

template <class Tree>
std::string omml_text(const Tree& view) {
  std::string text;
  OmmlOut out(text);
  write_omml(view, out);
  out.finish();
  return text;
}

}  // namespace

xml::Document mathml_tree_to_omml(const xmlNode* root) {
  MathView view(root);
  xml::Document doc = xml::new_utf8_document();
  OmmlOut out(doc.get());
  write_omml(view, out);
  return doc;
}

std::string mathml_tree_to_omml_string(const xmlNode* root) { return omml_text(MathView(root)); }

std::string math_node_to_omml_string(const MathNode& root) {
  return omml_text(MathNodeView(root));
}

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
