#include "convert/mathml_view.h"

#include <algorithm>

#include "convert/unicode_text.h"
#include "convert/xml_util.h"

namespace mwk {
namespace {

bool is_blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return text::is_xml_space(c); });
}

bool is_text(const xmlNode* n) {
  return n->type == XML_TEXT_NODE || n->type == XML_CDATA_SECTION_NODE;
}

std::string_view content_of(const xmlNode* n) {
  return n->content ? std::string_view(reinterpret_cast<const char*>(n->content)) : "";
}

// Whether all the text inside (the string value) is white space.
bool xml_blank(const xmlNode* node) {
  for (const xmlNode* c = node->children; c != nullptr; c = c->next) {
    if (is_text(c) && !is_blank(content_of(c))) return false;
    if (c->type == XML_ELEMENT_NODE && !xml_blank(c)) return false;
  }
  return true;
}

}  // namespace

std::string_view MathView::keep(std::string text) { return owned_.emplace_front(std::move(text)); }

// --- from a libxml2 element ------------------------------------------------------------------

MathView::MathView(const xmlNode* element) {
  if (element == nullptr) {  // a document without a root: nothing to read
    nodes_.emplace_back();
    return;
  }
  std::vector<const xmlNode*> ancestors;
  for (const xmlNode* a = element->parent; a != nullptr && a->type == XML_ELEMENT_NODE;
       a = a->parent) {
    ancestors.push_back(a);
  }
  nodes_.reserve(ancestors.size() + 64);
  uint32_t parent = kNone;
  for (auto it = ancestors.rbegin(); it != ancestors.rend(); ++it) {
    Node& n = nodes_.emplace_back();
    n.tag = xml::local_name(*it);
    n.kind = math_tag(n.tag);
    n.mathml = xml::in_namespace(*it, xml::MATHML_NS);
    n.parent = parent;
    add_attributes(n, *it);
    parent = static_cast<uint32_t>(nodes_.size() - 1);
  }
  root_ = static_cast<uint32_t>(nodes_.size());
  nodes_.emplace_back().parent = parent;
  fill(root_, element);
}

void MathView::add_attributes(Node& node, const xmlNode* source) {
  node.first_attribute = static_cast<uint32_t>(attributes_.size());
  for (const xmlAttr* a = source->properties; a != nullptr; a = a->next) {
    if (a->ns != nullptr) continue;
    std::string_view value;
    if (a->children != nullptr && a->children->next == nullptr) {
      value = content_of(a->children);
    } else if (a->children != nullptr) {
      std::string joined;
      for (const xmlNode* c = a->children; c != nullptr; c = c->next) joined += content_of(c);
      value = keep(std::move(joined));
    }
    attributes_.emplace_back(reinterpret_cast<const char*>(a->name), value);
  }
  node.attribute_count = static_cast<uint32_t>(attributes_.size()) - node.first_attribute;
}

bool MathView::fill(uint32_t index, const xmlNode* source) {
  {
    Node& n = nodes_[index];
    n.tag = xml::local_name(source);
    n.kind = math_tag(n.tag);
    n.mathml = xml::in_namespace(source, xml::MATHML_NS);
    add_attributes(n, source);
    // Elements of other vocabularies are opaque: the converter reads nothing inside them.
    if (!n.mathml) return xml_blank(source);
    if (is_token_tag(n.kind)) {
      const xmlNode* only = source->children;
      if (only != nullptr && only->next == nullptr && is_text(only)) {
        n.text = content_of(only);
      } else {
        n.text = keep(xml::string_value(source));
      }
    }
  }
  add_children(index, source);
  bool blank = true;
  uint32_t next = nodes_[index].first_child;
  for (const xmlNode* c = source->children; c != nullptr; c = c->next) {
    if (xml::in_namespace(c, xml::MATHML_NS)) {
      blank = fill(next++, c) && blank;
    } else if (is_text(c)) {
      blank = blank && is_blank(content_of(c));
    } else if (c->type == XML_ELEMENT_NODE) {
      blank = blank && xml_blank(c);
    }
  }
  nodes_[index].blank = blank;
  return blank;
}

void MathView::add_children(uint32_t index, const xmlNode* source) {
  auto first = static_cast<uint32_t>(nodes_.size());
  uint32_t count = 0;
  for (const xmlNode* c = source->children; c != nullptr; c = c->next) {
    if (xml::in_namespace(c, xml::MATHML_NS)) ++count;
  }
  nodes_.resize(first + count);
  for (uint32_t i = first; i < first + count; ++i) nodes_[i].parent = index;
  nodes_[index].first_child = first;
  nodes_[index].child_count = count;
}

bool MathView::has_script_level() const {
  for (const Node& n : nodes_) {
    if (n.mathml && n.kind == MathTag::mstyle && attribute(&n, "scriptlevel")) return true;
  }
  return false;
}

// --- the parser's tree in place --------------------------------------------------------------

namespace {

bool sets_script_level(const MathNode& n) {
  if (n.kind == MathTag::mstyle && n.attribute("scriptlevel") != nullptr) return true;
  for (const MathNode& c : n.children) {
    if (sets_script_level(c)) return true;
  }
  return false;
}

bool node_blank(const MathNode& n) {
  if (!is_blank(n.text)) return false;
  for (const MathNode& c : n.children) {
    if (!node_blank(c)) return false;
  }
  return true;
}

}  // namespace

bool MathNodeView::has_script_level() const { return sets_script_level(*root_); }

bool MathNodeView::blank(const Node* n) const { return node_blank(*n); }

std::string_view MathNodeView::joined_text(const Node* n) const {
  std::string joined;
  n->append_string_value(joined);
  return joined_.emplace_front(std::move(joined));
}

const MathNode* MathNodeView::parent(const Node* n) const {
  if (n == root_) return nullptr;
  if (blocks_.empty()) {
    std::vector<const MathNode*> pending{root_};
    while (!pending.empty()) {
      const MathNode* p = pending.back();
      pending.pop_back();
      if (p->children.empty()) continue;
      const MathNode* first = p->children.data();
      blocks_.push_back(Block{first, first + p->children.size(), p});
      for (const MathNode& c : p->children) pending.push_back(&c);
    }
    std::sort(blocks_.begin(), blocks_.end(),
              [](const Block& a, const Block& b) { return std::less<>()(a.first, b.first); });
  }
  auto after = std::upper_bound(
      blocks_.begin(), blocks_.end(), n,
      [](const MathNode* x, const Block& b) { return std::less<>()(x, b.first); });
  if (after == blocks_.begin()) return nullptr;
  const Block& b = *(after - 1);
  return std::less<>()(n, b.end) ? b.parent : nullptr;
}

}  // namespace mwk
