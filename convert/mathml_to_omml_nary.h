// MathML to OMML, first pass: n-ary grouping. A large operator with scripts (∑ from 1 to n, ∫
// from 0 to 1) takes the children after it in its row as its body, as OMML's `m:nary` holds its
// body in `m:e`. The pass reads a row and returns its items, each a child on its own or an
// operator with the range of children that form its body; emission (mathml_to_omml.cpp) then
// writes one item at a time. Also the MathML reading helpers both passes share. Private to the
// converter; `Tree` is a MathView or a MathNodeView.
#pragma once

#include <boost/container/small_vector.hpp>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "convert/mathml_view.h"
#include "convert/unicode_text.h"

// Internal linkage: only the converter includes this, and its helpers inline as its own would.
namespace mwk::omml_conversion {
namespace {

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

// How a row's children are read: `row` merges adjacent tokens into runs and gives an operator a
// run of tokens as its body; `one_by_one` takes children singly (arguments, delimiter groups).
enum class Mode { row, one_by_one };

// The text's only code point, or nothing when it has none or several.
inline std::optional<char32_t> single_code_point(std::string_view s) {
  if (s.empty()) return std::nullopt;
  size_t pos = 0;
  char32_t c = text::next_code_point(s, pos);
  if (pos != s.size()) return std::nullopt;
  return c;
}

// ---------------------------------------------------------------------------------------------
// MathML reading helpers

template <class Node>
bool is_mathml(const Node* node) { return node->mathml; }

template <class Node>
bool is(const Node* node, MathTag tag) { return node->mathml && node->kind == tag; }

template <class Node>
bool is_token(const Node* node) { return node->mathml && is_token_tag(node->kind); }

template <class Node>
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

inline std::string_view trim_xml_space(std::string_view s) {
  while (!s.empty() && text::is_xml_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && text::is_xml_space(s.back())) s.remove_suffix(1);
  return s;
}

// Case-insensitive "true", spaces around allowed.
inline bool is_true(std::string_view value) {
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
inline bool is_normalized_space(std::string_view s) {
  if (s.empty()) return true;
  if (text::is_xml_space(s.front()) || text::is_xml_space(s.back())) return false;
  for (size_t i = 1; i < s.size(); ++i) {
    if (text::is_xml_space(s[i]) && (s[i] != ' ' || text::is_xml_space(s[i - 1]))) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// N-ary operators

struct NaryOperator {
  char32_t character;
  bool grows;
};
inline constexpr NaryOperator kNaryOperators[] = {
    {0x220F, true},  {0x2210, false}, {0x2211, true},  {0x2229, true},  {0x222A, true},
    {0x222B, true},  {0x222C, false}, {0x222D, false}, {0x222E, true},  {0x222F, true},
    {0x2230, false}, {0x2231, false}, {0x2232, true},  {0x2233, true},  {0x22C0, true},
    {0x22C1, true},  {0x22C2, true},  {0x22C3, true},
};

inline const NaryOperator* find_nary(std::string_view text) {
  std::optional<char32_t> c = single_code_point(text);
  if (!c) return nullptr;
  for (const NaryOperator& op : kNaryOperators) {
    if (op.character == *c) return &op;
  }
  return nullptr;
}

// One item of a row: child `index` on its own, or, when `nary` is set, the n-ary element that
// child acts as (itself, or the only child of an mstyle) with the children in
// [`body_begin`, `body_end`) as its body.
template <class Node>
struct RowItem {
  size_t index = 0;
  const Node* nary = nullptr;
  size_t body_begin = 0;
  size_t body_end = 0;
};

template <class Tree>
class NaryGrouping {
 public:
  using Node = typename Tree::Node;
  using Kids = typename Tree::Children;
  using Items = boost::container::small_vector<RowItem<Node>, 8>;

  explicit NaryGrouping(const Tree& view) : view_(view) {}

  // The items of the children at `indices`, skipping those `consumed` holds; bodies are added
  // to `consumed` (rows split by a delimiter's separators share one).
  Items group(const Kids& children, const Indices& indices, Mode mode, Consumed& consumed) const;

  // The operator `mo` under a scripted base (through single-child rows and styles), or nullptr.
  const Node* operator_of(const Node* base) const;
  bool is_nary(const Node* el) const;
  const Node* acts_as_nary(const Node* el) const;
  // The end of the body of the operator at child `i`: the next child, or a run of tokens in a
  // row; an operator right after it takes the rest, and its end is the first's too.
  size_t body_end(const Kids& children, size_t i, Mode mode) const;
  // Whether child `i` is the body of an n-ary operator before it, read one by one.
  bool consumed_one_by_one(const Kids& children, size_t i) const;

 private:
  // The only MathML child, or nullptr when there are none or several.
  const Node* only_child(const Node* n) const {
    Kids kids = view_.children(n);
    return kids.size() == 1 ? kids[0] : nullptr;
  }
  bool attribute_true(const Node* n, std::string_view name) const {
    return is_true(view_.attribute_or_empty(n, name));
  }

  const Tree& view_;
};

template <class Tree>
typename NaryGrouping<Tree>::Items NaryGrouping<Tree>::group(const Kids& children,
                                                             const Indices& indices, Mode mode,
                                                             Consumed& consumed) const {
  Items items;
  for (size_t idx : indices) {
    if (consumed.count(idx)) continue;
    RowItem<Node> item;
    item.index = idx;
    if (const Node* op = acts_as_nary(children[idx])) {
      item.nary = op;
      item.body_begin = idx + 1;
      item.body_end = body_end(children, idx, mode);
      for (size_t k = item.body_begin; k < item.body_end; ++k) consumed.insert(k);
    }
    items.push_back(item);
  }
  return items;
}

template <class Tree>
const typename Tree::Node* NaryGrouping<Tree>::operator_of(const Node* base) const {
  const Node* node = base;
  for (int level = 0; level < 16 && node != nullptr; ++level) {
    if (is(node, MathTag::mo)) {
      const NaryOperator* entry = is_normalized_space(view_.text(node))
                                      ? find_nary(view_.text(node))
                                      : find_nary(text::normalize_space(view_.text(node)));
      return entry ? node : nullptr;
    }
    if (is(node, MathTag::mrow) || is(node, MathTag::mstyle)) {
      node = only_child(node);
      continue;
    }
    return nullptr;
  }
  return nullptr;
}

template <class Tree>
bool NaryGrouping<Tree>::is_nary(const Node* el) const {
  if (!is_script_element(el)) return false;
  MathTag name = el->kind;
  if ((name == MathTag::mover || name == MathTag::munderover) && attribute_true(el, "accent")) {
    return false;
  }
  if (name == MathTag::munder && attribute_true(el, "accentunder")) return false;
  const Node* first = view_.children(el).empty() ? nullptr : view_.children(el)[0];
  return first != nullptr && operator_of(first) != nullptr;
}

template <class Tree>
const typename Tree::Node* NaryGrouping<Tree>::acts_as_nary(const Node* el) const {
  if (is_nary(el)) return el;
  if (is(el, MathTag::mstyle)) {
    const Node* only = only_child(el);
    if (only != nullptr && is_nary(only)) return only;
  }
  return nullptr;
}

template <class Tree>
size_t NaryGrouping<Tree>::body_end(const Kids& children, size_t i, Mode mode) const {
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

template <class Tree>
bool NaryGrouping<Tree>::consumed_one_by_one(const Kids& children, size_t i) const {
  // Operators are taken in order, each with its body: only those before `i` can take it.
  size_t k = 0;
  while (k < i) {
    if (acts_as_nary(children[k])) {
      size_t end = body_end(children, k, Mode::one_by_one);
      if (i < end) return true;
      k = std::max(end, k + 1);
    } else {
      ++k;
    }
  }
  return false;
}

}  // namespace
}  // namespace mwk::omml_conversion
