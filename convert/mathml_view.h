// Read-only views of a MathML tree, the one interface the OMML converter reads.
//
// MathView is a flat copy of a libxml2 element: MathML element children (contiguous, in
// document order), attributes without namespace, the string value of token elements, whether
// other elements hold any text, and the parent chain, the element's ancestors included.
// MathNodeView reads the parser's MathNode tree in place through the same calls. Views of the
// same tree read alike whichever way it arrives. A view refers to the source tree's strings:
// the tree must outlive it and stay unchanged.
#pragma once

#include <libxml/tree.h>

#include <cstdint>
#include <forward_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "convert/mathml_node.h"

namespace mwk {

// Indexable run of a node's MathML children, handed out as pointers.
template <class N>
class NodeRun {
 public:
  NodeRun() = default;
  NodeRun(const N* first, size_t count) : first_(first), count_(count) {}
  const N* operator[](size_t i) const { return first_ + i; }
  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  const N* front() const { return first_; }
  const N* back() const { return first_ + count_ - 1; }

  class iterator {
   public:
    explicit iterator(const N* at) : at_(at) {}
    const N* operator*() const { return at_; }
    iterator& operator++() {
      ++at_;
      return *this;
    }
    bool operator!=(const iterator& other) const { return at_ != other.at_; }

   private:
    const N* at_;
  };
  iterator begin() const { return iterator(first_); }
  iterator end() const { return iterator(first_ + count_); }

 private:
  const N* first_ = nullptr;
  size_t count_ = 0;
};

class MathView {
 public:
  struct Node {
    std::string_view tag;   // local name
    MathTag kind = MathTag::other;  // the name as a MathTag, whatever the namespace
    std::string_view text;  // string value; filled for token elements (mi mn mo ms mtext) only
    bool mathml = false;    // in the MathML namespace
    bool blank = true;      // no character but XML white space anywhere inside
    uint32_t parent = kNone;
    uint32_t first_child = 0, child_count = 0;  // MathML element children
    uint32_t first_attribute = 0, attribute_count = 0;
  };

  using Children = NodeRun<Node>;

  // `element` may be any element of a document; nodes outside the MathML namespace are kept
  // only as the root or its ancestors.
  explicit MathView(const xmlNode* element);

  MathView(const MathView&) = delete;
  MathView& operator=(const MathView&) = delete;

  const Node* root() const { return &nodes_[root_]; }
  Children children(const Node* n) const {
    return Children(nodes_.data() + n->first_child, n->child_count);
  }
  const Node* parent(const Node* n) const {
    return n->parent == kNone ? nullptr : &nodes_[n->parent];
  }
  // The value of the attribute without namespace, nullopt when absent.
  std::optional<std::string_view> attribute(const Node* n, std::string_view name) const {
    for (uint32_t i = n->first_attribute; i < n->first_attribute + n->attribute_count; ++i) {
      if (attributes_[i].first == name) return attributes_[i].second;
    }
    return std::nullopt;
  }
  std::string_view attribute_or_empty(const Node* n, std::string_view name) const {
    return attribute(n, name).value_or(std::string_view());
  }
  bool has_attributes(const Node* n) const { return n->attribute_count > 0; }
  std::string_view text(const Node* n) const { return n->text; }
  bool blank(const Node* n) const { return n->blank; }
  // Whether any mstyle sets a script level.
  bool has_script_level() const;

 private:
  static constexpr uint32_t kNone = UINT32_MAX;

  void add_children(uint32_t index, const xmlNode* source);
  bool fill(uint32_t index, const xmlNode* source);
  void add_attributes(Node& node, const xmlNode* source);
  std::string_view keep(std::string text);

  std::vector<Node> nodes_;
  std::vector<std::pair<std::string_view, std::string_view>> attributes_;
  // Text joined from several pieces. A list, because its strings must not move and an empty
  // one costs no allocation.
  std::forward_list<std::string> owned_;
  uint32_t root_ = 0;
};

// The parser's tree read in place, with the same interface as MathView: the OMML converter
// reads either without a copy of the nodes.
class MathNodeView {
 public:
  using Node = MathNode;
  using Children = NodeRun<MathNode>;

  explicit MathNodeView(const MathNode& root) : root_(&root) {}
  MathNodeView(const MathNodeView&) = delete;
  MathNodeView& operator=(const MathNodeView&) = delete;

  const Node* root() const { return root_; }
  Children children(const Node* n) const {
    return Children(n->children.data(), n->children.size());
  }
  // Found through an index of the children's blocks, built on first use: only formulas that
  // set a script level ask for parents.
  const Node* parent(const Node* n) const;
  std::optional<std::string_view> attribute(const Node* n, std::string_view name) const {
    if (const std::string* value = n->attribute(name)) return std::string_view(*value);
    return std::nullopt;
  }
  std::string_view attribute_or_empty(const Node* n, std::string_view name) const {
    const std::string* value = n->attribute(name);
    return value ? std::string_view(*value) : std::string_view();
  }
  bool has_attributes(const Node* n) const { return !n->attributes.empty(); }
  // A token's string value: its text, with the text of any child elements after it. Empty for
  // other elements.
  std::string_view text(const Node* n) const {
    if (!is_token_tag(n->kind)) return {};
    return n->children.empty() ? std::string_view(n->text) : joined_text(n);
  }
  bool blank(const Node* n) const;
  bool has_script_level() const;

 private:
  struct Block {
    const Node* first;
    const Node* end;
    const Node* parent;
  };
  std::string_view joined_text(const Node* n) const;

  const MathNode* root_;
  mutable std::vector<Block> blocks_;  // sorted by address
  mutable std::forward_list<std::string> joined_;
};

}  // namespace mwk
