// A flat, read-only view of a MathML tree, the one shape the OMML converter reads.
//
// Built once per conversion either from the parser's MathNode tree (no copies of its strings)
// or from a libxml2 element. The view keeps only what the converter looks at: MathML element
// children (contiguous, in document order), attributes without namespace, the string value of
// token elements, whether other elements hold any text, and the parent chain (for a libxml2
// element, its ancestors too). Views of the same tree read alike whichever way it arrives.
// A view refers to the source tree's strings: the tree must outlive it and stay unchanged.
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

// The MathML element names the converter tells apart; `other` for every other name.
enum class MathTag : uint8_t {
  other, math, mi, mn, mo, ms, mtext, mrow, mstyle, mfrac, msqrt, mroot, msub, msup, msubsup,
  munder, mover, munderover, menclose, mtable, mtr, mtd, mlabeledtr, mfenced, mmultiscripts,
  mprescripts, none, mphantom, mpadded, mglyph, malignmark, mspace, maligngroup, annotation,
  annotation_xml, semantics, maction,
};
MathTag math_tag(std::string_view local_name);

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

  // Indexable run of a node's MathML children, handed out as pointers.
  class Children {
   public:
    Children() = default;
    Children(const Node* first, size_t count) : first_(first), count_(count) {}
    const Node* operator[](size_t i) const { return first_ + i; }
    size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    const Node* front() const { return first_; }
    const Node* back() const { return first_ + count_ - 1; }

    class iterator {
     public:
      explicit iterator(const Node* at) : at_(at) {}
      const Node* operator*() const { return at_; }
      iterator& operator++() {
        ++at_;
        return *this;
      }
      bool operator!=(const iterator& other) const { return at_ != other.at_; }

     private:
      const Node* at_;
    };
    iterator begin() const { return iterator(first_); }
    iterator end() const { return iterator(first_ + count_); }

   private:
    const Node* first_ = nullptr;
    size_t count_ = 0;
  };

  explicit MathView(const MathNode& root);
  // `element` may be any element of a document; nodes outside the MathML namespace are kept
  // only as the root or its ancestors.
  explicit MathView(const xmlNode* element);

  MathView(const MathView&) = delete;
  MathView& operator=(const MathView&) = delete;

  const Node* root() const { return &nodes_[root_]; }
  // Every node, ancestors of the root included, in no particular order.
  const std::vector<Node>& nodes() const { return nodes_; }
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

 private:
  static constexpr uint32_t kNone = UINT32_MAX;

  void add_children(uint32_t index, const MathNode& source);
  bool fill(uint32_t index, const MathNode& source);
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

// The MathML token elements (mi mn mo ms mtext), whose content is text.
bool is_token_tag(MathTag tag);

}  // namespace mwk
