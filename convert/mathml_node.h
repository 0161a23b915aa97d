// A small MathML element tree built by the LaTeX parser and written out as MathML text.
//
// Token elements (mi, mn, mo, mtext, ms) keep their text in `text`; other elements keep
// children. The writer puts the MathML namespace on the root and escapes text and attributes,
// so any tree gives well-formed XML as long as its strings are valid UTF-8.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "convert/xml_util.h"

namespace mwk {

struct MathNode {
  // Element names are string literals (or table strings): nodes are built and moved often,
  // and a name that is never copied costs nothing to move.
  std::string_view tag;
  std::string text;
  std::vector<std::pair<std::string, std::string>> attributes;
  std::vector<MathNode> children;

  MathNode() = default;
  explicit MathNode(const char* tag_name) : tag(tag_name) {}
  MathNode(const char* tag_name, std::string_view token_text) : tag(tag_name), text(token_text) {}

  static MathNode with_children(const char* tag_name, std::vector<MathNode> kids) {
    MathNode n(tag_name);
    n.children = std::move(kids);
    return n;
  }

  // Sets (or replaces) an attribute; returns *this for chaining.
  MathNode& set(std::string_view name, std::string_view value);
  // Removes the attribute if present.
  void remove(std::string_view name);
  const std::string* attribute(std::string_view name) const;
  bool is_token() const;
};

// `<math xmlns="..." ...>` with the root's attributes and children.
std::string write_mathml(const MathNode& root);

// The libxml2 tree that parsing write_mathml(root) would give, built directly.
xml::Document build_mathml_document(const MathNode& root);

}  // namespace mwk
