#include "convert/mathml_view.h"

#include <algorithm>

#include "convert/unicode_text.h"
#include "convert/xml_util.h"

namespace mwk {
namespace {

bool is_blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return text::is_xml_space(c); });
}

void append_string_value(std::string& out, const MathNode& n) {
  out += n.text;
  for (const MathNode& c : n.children) append_string_value(out, c);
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

MathTag math_tag(std::string_view name) {
  // Names are told apart by length and first letters before one full comparison: this runs
  // for every node of every conversion.
  auto is = [&](std::string_view candidate, MathTag tag) {
    return name == candidate ? tag : MathTag::other;
  };
  if (name.size() < 2) return MathTag::other;
  if (name[0] != 'm') {
    if (name == "none") return MathTag::none;
    if (name == "semantics") return MathTag::semantics;
    if (name == "annotation") return MathTag::annotation;
    if (name == "annotation-xml") return MathTag::annotation_xml;
    return MathTag::other;
  }
  switch (name.size()) {
    case 2:
      switch (name[1]) {
        case 'i': return MathTag::mi;
        case 'n': return MathTag::mn;
        case 'o': return MathTag::mo;
        case 's': return MathTag::ms;
        default: return MathTag::other;
      }
    case 3:
      if (name == "mtr") return MathTag::mtr;
      return is("mtd", MathTag::mtd);
    case 4:
      switch (name[1]) {
        case 'a': return is("math", MathTag::math);
        case 'r': return is("mrow", MathTag::mrow);
        case 's': return name == "msub" ? MathTag::msub : is("msup", MathTag::msup);
        default: return MathTag::other;
      }
    case 5:
      switch (name[1]) {
        case 't': return is("mtext", MathTag::mtext);
        case 'f': return is("mfrac", MathTag::mfrac);
        case 's': return is("msqrt", MathTag::msqrt);
        case 'r': return is("mroot", MathTag::mroot);
        case 'o': return is("mover", MathTag::mover);
        default: return MathTag::other;
      }
    case 6:
      switch (name[1]) {
        case 's': return name == "mstyle" ? MathTag::mstyle : is("mspace", MathTag::mspace);
        case 'u': return is("munder", MathTag::munder);
        case 't': return is("mtable", MathTag::mtable);
        case 'g': return is("mglyph", MathTag::mglyph);
        default: return MathTag::other;
      }
    case 7:
      switch (name[1]) {
        case 's': return is("msubsup", MathTag::msubsup);
        case 'f': return is("mfenced", MathTag::mfenced);
        case 'p': return is("mpadded", MathTag::mpadded);
        case 'a': return is("maction", MathTag::maction);
        default: return MathTag::other;
      }
    case 8:
      return name == "menclose" ? MathTag::menclose : is("mphantom", MathTag::mphantom);
    case 10:
      if (name == "munderover") return MathTag::munderover;
      if (name == "mlabeledtr") return MathTag::mlabeledtr;
      return is("malignmark", MathTag::malignmark);
    case 11:
      if (name == "mprescripts") return MathTag::mprescripts;
      return is("maligngroup", MathTag::maligngroup);
    case 13:
      return is("mmultiscripts", MathTag::mmultiscripts);
    default:
      return MathTag::other;
  }
}

bool is_token_tag(MathTag tag) {
  switch (tag) {
    case MathTag::mi: case MathTag::mn: case MathTag::mo: case MathTag::ms: case MathTag::mtext:
      return true;
    default:
      return false;
  }
}

std::string_view MathView::keep(std::string text) { return owned_.emplace_front(std::move(text)); }

// --- from the parser's tree ------------------------------------------------------------------

MathView::MathView(const MathNode& root) {
  nodes_.reserve(64);
  attributes_.reserve(16);
  nodes_.emplace_back();
  fill(0, root);
}

bool MathView::fill(uint32_t index, const MathNode& source) {
  {
    Node& n = nodes_[index];
    n.tag = source.tag;
    n.kind = math_tag(n.tag);
    n.mathml = true;
    n.first_attribute = static_cast<uint32_t>(attributes_.size());
    n.attribute_count = static_cast<uint32_t>(source.attributes.size());
    for (const auto& [name, value] : source.attributes) attributes_.emplace_back(name, value);
    if (is_token_tag(n.kind)) {
      if (source.children.empty()) {
        n.text = source.text;
      } else {
        std::string joined;
        append_string_value(joined, source);
        n.text = keep(std::move(joined));
      }
    }
  }
  // Children are added as one block; nodes_ may grow from here on, so only indices are kept.
  add_children(index, source);
  bool blank = is_blank(source.text);
  const uint32_t first = nodes_[index].first_child;
  for (uint32_t i = 0; i < source.children.size(); ++i) {
    blank = fill(first + i, source.children[i]) && blank;
  }
  nodes_[index].blank = blank;
  return blank;
}

void MathView::add_children(uint32_t index, const MathNode& source) {
  auto first = static_cast<uint32_t>(nodes_.size());
  auto count = static_cast<uint32_t>(source.children.size());
  nodes_.resize(first + count);
  for (uint32_t i = first; i < first + count; ++i) nodes_[i].parent = index;
  nodes_[index].first_child = first;
  nodes_[index].child_count = count;
}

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

}  // namespace mwk
