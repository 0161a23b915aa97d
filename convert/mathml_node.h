// A small MathML element tree built by the LaTeX parser and written out as MathML text.
//
// Token elements (mi, mn, mo, mtext, ms) keep their text in `text`; other elements keep
// children. The writer puts the MathML namespace on the root and escapes text and attributes,
// so any tree gives well-formed XML as long as its strings are valid UTF-8.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "convert/xml_util.h"

namespace mwk {

// The MathML element names the converter tells apart; `other` for every other name.
enum class MathTag : uint8_t {
  other, math, mi, mn, mo, ms, mtext, mrow, mstyle, mfrac, msqrt, mroot, msub, msup, msubsup,
  munder, mover, munderover, menclose, mtable, mtr, mtd, mlabeledtr, mfenced, mmultiscripts,
  mprescripts, none, mphantom, mpadded, mglyph, malignmark, mspace, maligngroup, annotation,
  annotation_xml, semantics, maction,
};
// Inlined so that a node built with a literal name gets its kind at compile time.
[[gnu::always_inline]] inline MathTag math_tag(std::string_view name) {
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

// The MathML token elements (mi mn mo ms mtext), whose content is text.
inline bool is_token_tag(MathTag tag) {
  switch (tag) {
    case MathTag::mi: case MathTag::mn: case MathTag::mo: case MathTag::ms: case MathTag::mtext:
      return true;
    default:
      return false;
  }
}

struct MathNode {
  // Element names are string literals (or table strings): nodes are built and moved often,
  // and a name that is never copied costs nothing to move.
  std::string_view tag;
  MathTag kind = MathTag::other;  // the tag as a MathTag, set with it
  std::string text;
  std::vector<std::pair<std::string, std::string>> attributes;
  std::vector<MathNode> children;

  MathNode() = default;
  // A literal name's length and kind are known when compiling.
  template <size_t N>
  [[gnu::always_inline]] explicit MathNode(const char (&tag_name)[N])
      : tag(tag_name, N - 1), kind(math_tag(tag)) {}
  template <size_t N>
  [[gnu::always_inline]] MathNode(const char (&tag_name)[N], std::string_view token_text)
      : tag(tag_name, N - 1), kind(math_tag(tag)), text(token_text) {}
  // Names chosen at run time must outlive the node too: they come from tables of literals.
  explicit MathNode(std::string_view tag_name) : tag(tag_name), kind(math_tag(tag)) {}
  MathNode(std::string_view tag_name, std::string_view token_text)
      : tag(tag_name), kind(math_tag(tag)), text(token_text) {}

  // Every node the parser builds is a MathML element.
  static constexpr bool mathml = true;

  static MathNode with_children(const char* tag_name, std::vector<MathNode> kids) {
    MathNode n(tag_name);
    n.children = std::move(kids);
    return n;
  }

  // Sets (or replaces) an attribute; returns *this for chaining.
  MathNode& set(std::string_view name, std::string_view value);
  // Removes the attribute if present.
  void remove(std::string_view name);
  const std::string* attribute(std::string_view name) const {
    for (const auto& [k, v] : attributes) {
      if (k == name) return &v;
    }
    return nullptr;
  }
  // The string value: this node's text, then its descendants' in document order.
  void append_string_value(std::string& out) const;
};

// `<math xmlns="..." ...>` with the root's attributes and children.
std::string write_mathml(const MathNode& root);

// The libxml2 tree that parsing write_mathml(root) would give, built directly.
xml::Document build_mathml_document(const MathNode& root);

}  // namespace mwk
