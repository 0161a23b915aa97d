#include "convert/mathml_normalize.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "convert/unicode_text.h"
#include "convert/xml_util.h"

namespace mwk {
namespace {

constexpr char32_t kAccentCharacters[] = {0x02C6, 0x02C7, 0x02D8, 0x02D9, 0x02DC,
                                          0x20D7, 0x20DB, 0x2192, 0x2194, 0x21C0,
                                          '^',    '`',    '~',    0x00A8, 0x00B4};
constexpr char32_t kBarCharacters[] = {0x0304, 0x2014, 0x2015, 0x203E, 0x2212, 0x00AF};

template <size_t N>
bool single_of(std::string_view text, const char32_t (&set)[N]) {
  if (text.empty()) return false;
  size_t pos = 0;
  char32_t c = text::next_code_point(text, pos);
  if (pos != text.size()) return false;
  for (char32_t x : set) {
    if (x == c) return true;
  }
  return false;
}

// The rules, shared by the libxml2 and the MathNode walks below.

enum class Mark { other, bar, accent };

// What the mark over or under a base is; `mark` is already trimmed and not empty.
Mark mark_kind(std::string_view mark) {
  if (single_of(mark, kBarCharacters)) return Mark::bar;
  if (single_of(mark, kAccentCharacters)) return Mark::accent;
  return Mark::other;
}

bool all_cjk(std::string_view content) {
  size_t pos = 0;
  while (pos < content.size()) {
    if (!text::is_cjk(text::next_code_point(content, pos))) return false;
  }
  return true;
}

struct Run {
  std::string text;
  bool cjk;
};

// Mixed content split into runs of CJK and of other characters, in order.
std::vector<Run> cjk_runs(std::string_view content) {
  std::vector<Run> runs;
  size_t pos = 0;
  while (pos < content.size()) {
    char32_t c = text::next_code_point(content, pos);
    bool cjk = text::is_cjk(c);
    if (runs.empty() || runs.back().cjk != cjk) runs.push_back(Run{"", cjk});
    text::append_utf8(runs.back().text, c);
  }
  return runs;
}

// The characters a space of this width becomes: Unicode's fixed-width spaces, which OMML shows
// as they are, where an ordinary space would be trimmed away. Widths in em as the parser writes
// them (length_in_em); anything else, and negative widths, stay an ordinary space.
std::string space_text(std::string_view width) {
  if (width.size() < 3 || width.substr(width.size() - 2) != "em") return " ";
  char* end = nullptr;
  const std::string number(width.substr(0, width.size() - 2));
  const double em = std::strtod(number.c_str(), &end);
  if (end != number.c_str() + number.size() || !(em > 0)) return " ";
  if (em <= 0.2) return "\u2009";   // \, thin
  if (em < 0.25) return "\u2005";   // \: four-per-em
  if (em < 0.4) return "\u2004";    // \; three-per-em
  if (em < 0.75) return "\u2002";   // \enspace
  // \quad one em space, \qquad two, wider spaces as many as fit (a slide is not wider).
  std::string out;
  for (int n = std::clamp(static_cast<int>(em + 0.5), 1, 16); n > 0; --n) out += "\u2003";
  return out;
}

void collect_elements(xmlNode* node, std::vector<xmlNode*>& out) {
  if (node == nullptr || node->type != XML_ELEMENT_NODE) return;
  out.push_back(node);
  for (xmlNode* c = node->children; c != nullptr; c = c->next) collect_elements(c, out);
}

std::vector<xmlNode*> all_elements(xmlNode* root) {
  std::vector<xmlNode*> out;
  collect_elements(root, out);
  return out;
}

void set_attribute(xmlNode* el, const char* name, const char* value) {
  xmlSetProp(el, BAD_CAST name, BAD_CAST value);
}

void remove_attribute(xmlNode* el, const char* name) {
  if (xmlAttr* attr = xmlHasNsProp(el, BAD_CAST name, nullptr)) xmlRemoveProp(attr);
}

void set_text(xmlNode* el, const std::string& text) {
  xmlNodeSetContent(el, nullptr);
  xmlNodeAddContentLen(el, BAD_CAST text.data(), static_cast<int>(text.size()));
}

bool has_element_parent(const xmlNode* el) {
  return el->parent != nullptr && el->parent->type == XML_ELEMENT_NODE;
}

// A new element in the MathML namespace, placed right before `anchor`.
xmlNode* new_mathml_before(xmlNode* anchor, const char* name, std::string_view text) {
  xmlNode* el = xmlNewDocNode(anchor->doc, nullptr, BAD_CAST name, nullptr);
  xmlAddPrevSibling(anchor, el);
  xmlNs* ns = xmlSearchNsByHref(anchor->doc, el, BAD_CAST xml::MATHML_NS);
  if (ns == nullptr) ns = xmlNewNs(el, BAD_CAST xml::MATHML_NS, nullptr);
  xmlSetNs(el, ns);
  if (!text.empty()) xmlNodeAddContentLen(el, BAD_CAST text.data(), static_cast<int>(text.size()));
  return el;
}

}  // namespace

void fix_accents(xmlNode* root) {
  for (xmlNode* el : all_elements(root)) {
    std::string_view name = xml::local_name(el);
    if (name != "mover" && name != "munder") continue;
    std::vector<xmlNode*> kids = xml::element_children(el);
    if (kids.size() != 2 || xml::local_name(kids[1]) != "mo") continue;
    xmlNode* mo = kids[1];
    std::string mark = text::trim_xml_space(xml::string_value(mo));
    if (mark.empty()) continue;
    Mark kind = mark_kind(mark);
    if (kind == Mark::bar) {
      set_text(mo, "\u00AF");
      set_attribute(mo, "stretchy", "true");
      remove_attribute(mo, "accent");
      remove_attribute(el, "accent");
      if (name == "munder") set_attribute(el, "accentunder", "true");
      continue;
    }
    if (kind == Mark::accent) set_attribute(el, "accent", "true");
  }
}

namespace {

// Replaced elements are freed only after the walk: the snapshot may still list their
// descendants.
class Graveyard {
 public:
  ~Graveyard() {
    for (xmlNode* n : dead_) xmlFreeNode(n);
  }
  void bury(xmlNode* n) {
    xmlUnlinkNode(n);
    dead_.push_back(n);
  }

 private:
  std::vector<xmlNode*> dead_;
};

}  // namespace

void fix_cjk_upright(xmlNode* root) {
  Graveyard graveyard;
  for (xmlNode* el : all_elements(root)) {
    std::string_view name = xml::local_name(el);
    if (name != "mi" && name != "mn") continue;
    std::string content = xml::string_value(el);
    if (!text::has_cjk(content)) continue;
    if (all_cjk(content) || !has_element_parent(el)) {
      set_attribute(el, "mathvariant", "normal");
      continue;
    }
    for (const Run& run : cjk_runs(content)) {
      xmlNode* mi = new_mathml_before(el, "mi", run.text);
      if (run.cjk) set_attribute(mi, "mathvariant", "normal");
    }
    graveyard.bury(el);
  }
}

void fix_spaces(xmlNode* root) {
  Graveyard graveyard;
  for (xmlNode* el : all_elements(root)) {
    if (xml::local_name(el) != "mspace" || !has_element_parent(el)) continue;
    new_mathml_before(el, "mtext", space_text(xml::attribute(el, "width")));
    graveyard.bury(el);
  }
}

// --- the same steps on the parser's tree ------------------------------------------------------

namespace {

// The text inside, copied only when it is spread over several nodes (`joined` holds it then).
std::string_view string_value(const MathNode& n, std::string& joined) {
  if (n.children.empty()) return n.text;
  n.append_string_value(joined);
  return joined;
}

bool is_tag(const MathNode& n, MathTag tag) { return n.kind == tag; }

// Mixed CJK and other identifiers are split; `i` moves past what replaced the child.
void split_identifier(MathNode& parent, size_t& i, std::string_view content) {
  std::vector<Run> runs = cjk_runs(content);
  std::vector<MathNode> parts;
  parts.reserve(runs.size());
  for (Run& run : runs) {
    MathNode& mi = parts.emplace_back("mi", std::move(run.text));
    if (run.cjk) mi.set("mathvariant", "normal");
  }
  parent.children.erase(parent.children.begin() + static_cast<std::ptrdiff_t>(i));
  parent.children.insert(parent.children.begin() + static_cast<std::ptrdiff_t>(i),
                         std::make_move_iterator(parts.begin()),
                         std::make_move_iterator(parts.end()));
  i += parts.size();
}

bool is_identifier_or_number(const MathNode& n) {
  return is_tag(n, MathTag::mi) || is_tag(n, MathTag::mn);
}

void fix_accent(MathNode& el) {
  if ((is_tag(el, MathTag::mover) || is_tag(el, MathTag::munder)) && el.children.size() == 2 &&
      is_tag(el.children[1], MathTag::mo)) {
    MathNode& mo = el.children[1];
    std::string joined;
    std::string mark = text::trim_xml_space(string_value(mo, joined));
    Mark kind = mark.empty() ? Mark::other : mark_kind(mark);
    if (kind == Mark::bar) {
      mo.text = "\u00AF";
      mo.children.clear();
      mo.set("stretchy", "true");
      mo.remove("accent");
      el.remove("accent");
      if (is_tag(el, MathTag::munder)) el.set("accentunder", "true");
    } else if (kind == Mark::accent) {
      el.set("accent", "true");
    }
  }
}

// The three steps in one walk. A node's accent is fixed before its children are looked at,
// and the other two steps only replace identifiers, numbers and spaces (never a mover, a
// munder or an mo) or touch their attributes: so every step sees what it would see after the
// steps before it had run over the whole tree, and the result is the same.
void normalize_children(MathNode& parent) {
  for (size_t i = 0; i < parent.children.size();) {
    MathNode& child = parent.children[i];
    if (is_identifier_or_number(child)) {
      std::string joined;
      std::string_view content = string_value(child, joined);
      if (text::has_cjk(content)) {
        if (!all_cjk(content)) {
          split_identifier(parent, i, content);
          continue;
        }
        child.set("mathvariant", "normal");
      }
    } else if (is_tag(child, MathTag::mspace)) {
      const std::string* width = child.attribute("width");
      child = MathNode("mtext", space_text(width ? *width : ""));
      ++i;
      continue;
    }
    fix_accent(child);
    normalize_children(child);
    ++i;
  }
}

}  // namespace

void normalize_mathml_tree(MathNode& root) {
  fix_accent(root);
  // The root has no parent to split into or to be replaced in: it is only set upright.
  std::string joined;
  if (is_identifier_or_number(root) && text::has_cjk(string_value(root, joined))) {
    root.set("mathvariant", "normal");
  }
  normalize_children(root);
}

xmlNode* normalize_mathml_tree(xmlNode* root) {
  fix_accents(root);
  fix_cjk_upright(root);
  fix_spaces(root);
  return root;
}

}  // namespace mwk
