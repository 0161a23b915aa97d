#include "convert/mathml_normalize.h"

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
bool single_of(const std::string& text, const char32_t (&set)[N]) {
  std::vector<char32_t> cps = text::code_points(text);
  if (cps.size() != 1) return false;
  for (char32_t c : set) {
    if (c == cps[0]) return true;
  }
  return false;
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
xmlNode* new_mathml_before(xmlNode* anchor, const char* name, const std::string& text) {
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
    if (single_of(mark, kBarCharacters)) {
      set_text(mo, "\u00AF");
      set_attribute(mo, "stretchy", "true");
      remove_attribute(mo, "accent");
      remove_attribute(el, "accent");
      if (name == "munder") set_attribute(el, "accentunder", "true");
      continue;
    }
    if (single_of(mark, kAccentCharacters)) set_attribute(el, "accent", "true");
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
    std::vector<char32_t> cps = text::code_points(content);
    bool all_cjk = true;
    for (char32_t c : cps) all_cjk = all_cjk && text::is_cjk(c);
    if (all_cjk || !has_element_parent(el)) {
      set_attribute(el, "mathvariant", "normal");
      continue;
    }
    std::string run;
    bool run_cjk = text::is_cjk(cps[0]);
    auto flush = [&] {
      xmlNode* mi = new_mathml_before(el, "mi", run);
      if (run_cjk) set_attribute(mi, "mathvariant", "normal");
      run.clear();
    };
    for (char32_t c : cps) {
      if (text::is_cjk(c) != run_cjk) {
        flush();
        run_cjk = text::is_cjk(c);
      }
      text::append_utf8(run, c);
    }
    flush();
    graveyard.bury(el);
  }
}

void fix_spaces(xmlNode* root) {
  Graveyard graveyard;
  for (xmlNode* el : all_elements(root)) {
    if (xml::local_name(el) != "mspace" || !has_element_parent(el)) continue;
    std::string width = xml::attribute(el, "width");
    bool thin = width.rfind("0.1", 0) == 0 || width.rfind("0.2", 0) == 0;
    new_mathml_before(el, "mtext", thin ? "\u2009" : " ");
    graveyard.bury(el);
  }
}

xmlNode* normalize_mathml_tree(xmlNode* root) {
  fix_accents(root);
  fix_cjk_upright(root);
  fix_spaces(root);
  return root;
}

}  // namespace mwk
