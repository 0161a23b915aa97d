// A compact, read-only element tree for the reverse converters, built straight from libxml2's
// SAX events (no libxml2 document is built, which is most of the cost of reading a .docx), or
// copied from a libxml2 element that a caller has already parsed.
//
// Nodes are elements and text; comments and processing instructions are not kept. Every node
// knows its namespace as one of the few the converters care about. A Tree is immutable once
// built; nodes, names, texts and attribute values stay valid as long as the Tree lives (also
// after a move).
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <libxml/tree.h>

#include "convert/omml_xml.h"

namespace mwk::omml_xml {

enum class Ns : std::uint8_t { none, omml, word, other };

struct Attribute {
  Ns ns = Ns::none;
  std::string_view name;
  std::string_view value;
  std::uint32_t value_begin = 0, value_end = 0;  // while building
};

struct Node {
  bool is_text = false;
  Ns ns = Ns::none;
  std::string_view name;  // local name of an element
  std::string_view text;  // content of a text node
  const Node* child = nullptr;
  const Node* next = nullptr;
  const Attribute* attributes = nullptr;
  std::uint32_t attribute_count = 0;

  // While building: indices into the tree's arrays.
  std::uint32_t first_index = UINT32_MAX, last_index = UINT32_MAX, next_index = UINT32_MAX;
  std::uint32_t attribute_begin = 0;
  std::uint32_t text_begin = 0, text_end = 0;

  bool is(Ns wanted, std::string_view local) const { return !is_text && ns == wanted && same_text(name, local); }
  bool in(Ns wanted) const { return !is_text && ns == wanted; }
};

class Tree {
 public:
  Tree() = default;
  Tree(Tree&&) = default;
  Tree& operator=(Tree&&) = default;
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  const Node* root() const { return root_; }
  bool empty() const { return nodes_.empty(); }
  void keep_alive(std::shared_ptr<void> owner) { dictionary_ = std::move(owner); }

  // Filled by the builders in omml_xml_tree.cpp.
  struct Builder;

  // Room for the elements of a text with `tags` tags (each element has one or two, and may hold
  // one text node), so that building never moves the arrays.
  void nodes_reserve_hint(std::size_t tags, std::size_t text_bytes) {
    nodes_.reserve(tags + 16);
    text_.reserve(text_bytes / 4 + 64);
  }

 private:
  friend struct Builder;
  std::vector<Node> nodes_;
  std::vector<Attribute> attributes_;
  std::vector<char> text_;
  std::shared_ptr<void> dictionary_;                 // keeps SAX names alive
  const Node* root_ = nullptr;
};

// First element child with the namespace and local name, or nullptr.
inline const Node* child(const Node* parent, Ns ns, std::string_view local) {
  if (parent == nullptr) return nullptr;
  for (const Node* c = parent->child; c != nullptr; c = c->next) {
    if (c->is(ns, local)) return c;
  }
  return nullptr;
}

// Attribute value; `ns` none means an attribute without prefix.
inline bool attribute(const Node* node, std::string_view local, Ns ns, std::string& out) {
  for (std::uint32_t i = 0; i < node->attribute_count; ++i) {
    const Attribute& a = node->attributes[i];
    if (a.ns == ns && same_text(a.name, local)) {
      out.assign(a.value);
      return true;
    }
  }
  return false;
}

inline std::string direct_text(const Node* node) {
  std::string out;
  for (const Node* c = node->child; c != nullptr; c = c->next) {
    if (c->is_text) out += c->text;
  }
  return out;
}

// Every outermost m:oMath at or below `node`, in document order.
std::vector<const Node*> outermost_equations(const Node* node);

// Parses XML text into a tree (ParseMode as for parse()); failures throw ConversionError, an
// undeclared prefix in a fragment UndeclaredPrefix.
Tree parse_tree(std::string_view text, ParseMode mode);

// Receives, in document order, what the reverse converters need from a whole document: each
// m:oMath (whole subtree), each w:instrText (with its text), and the start tag alone of each
// w:fldChar and w:fldSimple. Nothing else of the document is kept, and the nodes are valid only
// during the call. An exception thrown by the visitor stops the scan and reaches the caller.
class DocumentVisitor {
 public:
  virtual ~DocumentVisitor() = default;
  virtual void element(const Node* node) = 0;
};

// Scans a WordprocessingML part. Plain XML, which is what word processors write, goes through a
// quick reader; anything else through the recovering parser used for documents, which reads the
// same documents the same way (`libxml2` forces it, for comparison).
enum class DocumentReader { quick_when_plain, libxml2 };
void scan_document(std::string_view text, DocumentVisitor& visitor,
                   DocumentReader reader = DocumentReader::quick_when_plain);

// OMML text as omml_to_latex accepts it: a fragment whose m:/w: prefixes may be undeclared is
// read with the declarations supplied. `root` is the element to convert.
struct ParsedTree {
  Tree tree;
  const Node* root = nullptr;
};
ParsedTree parse_omml_tree(std::string_view text);

// A copy of an element already parsed by libxml2. Element and attribute names are views into the
// libxml2 tree, which must outlive the copy.
Tree tree_from_libxml(const xmlNode* element);

}  // namespace mwk::omml_xml
