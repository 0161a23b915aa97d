// Namespace-aware lookups over libxml2 trees of WordprocessingML packages.
//
// Elements and attributes are matched by namespace URI and local name, never by prefix, so a
// package that binds unusual prefixes reads the same. Comments, processing instructions and text
// are skipped wherever children are walked.
#pragma once

#include <libxml/tree.h>

#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace mwk::docview::ooxml {

inline constexpr const char* PKG = "http://schemas.microsoft.com/office/2006/xmlPackage";
inline constexpr const char* W = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
inline constexpr const char* M = "http://schemas.openxmlformats.org/officeDocument/2006/math";
inline constexpr const char* R = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
inline constexpr const char* A = "http://schemas.openxmlformats.org/drawingml/2006/main";
inline constexpr const char* V = "urn:schemas-microsoft-com:vml";
inline constexpr const char* WP = "http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing";
inline constexpr const char* RELS = "http://schemas.openxmlformats.org/package/2006/relationships";
inline constexpr const char* MC = "http://schemas.openxmlformats.org/markup-compatibility/2006";

inline bool is_element(const xmlNode* node) { return node != nullptr && node->type == XML_ELEMENT_NODE; }

inline std::string_view local_name(const xmlNode* node) {
  return is_element(node) ? std::string_view(reinterpret_cast<const char*>(node->name)) : std::string_view();
}

// Whether the name is `local`, without measuring the name first: names are compared very often.
inline bool name_is(const xmlChar* name, std::string_view local) {
  const char* text = reinterpret_cast<const char*>(name);
  return std::strncmp(text, local.data(), local.size()) == 0 && text[local.size()] == '\0';
}

// Namespace names are long and mostly equal up to their last part; the quick reader gives the
// known ones the very pointers above, so that most tests end at the pointer.
inline bool same_uri(const xmlChar* href, const char* ns_uri) {
  const char* text = reinterpret_cast<const char*>(href);
  return text == ns_uri || std::strcmp(text, ns_uri) == 0;
}

inline bool in_ns(const xmlNode* node, const char* ns_uri) {
  if (node->ns == nullptr || node->ns->href == nullptr) return ns_uri == nullptr;
  return ns_uri != nullptr && same_uri(node->ns->href, ns_uri);
}

inline bool is(const xmlNode* node, const char* ns_uri, std::string_view local) {
  return is_element(node) && name_is(node->name, local) && in_ns(node, ns_uri);
}

// The namespace names above, for a reader that wants to hand out their pointers.
inline constexpr const char* KNOWN_NAMESPACES[] = {PKG, W, M, R, A, V, WP, RELS, MC};

// First element child / first element descendant (document order) with that name, or nullptr.
xmlNode* child(const xmlNode* node, const char* ns_uri, std::string_view local);
xmlNode* descendant(const xmlNode* node, const char* ns_uri, std::string_view local);
// Last element descendant with that name, or nullptr.
xmlNode* last_descendant(const xmlNode* node, const char* ns_uri, std::string_view local);
// First element descendant (document order) for which `match` is true, or nullptr. Iterative, so
// deep trees cannot exhaust the stack.
template <typename Match>
xmlNode* find_descendant(const xmlNode* root, Match&& match) {
  if (root == nullptr) return nullptr;
  xmlNode* node = root->children;
  while (node != nullptr) {
    if (node->type == XML_ELEMENT_NODE) {
      if (match(node)) return node;
      if (node->children != nullptr) {
        node = node->children;
        continue;
      }
    }
    while (node != nullptr && node->next == nullptr) {
      node = node->parent;
      if (node == root) return nullptr;
    }
    if (node != nullptr) node = node->next;
  }
  return nullptr;
}

// First element descendant with that local name in any namespace.
xmlNode* descendant_any_ns(const xmlNode* node, std::string_view local);

// Attribute value; `ns_uri` nullptr means an attribute without namespace. nullopt when absent.
std::optional<std::string> attr(const xmlNode* node, const char* ns_uri, std::string_view local);
// The `w:val` of an element (nullopt when the element or the attribute is absent).
std::optional<std::string> w_val(const xmlNode* node);
// `w:` attribute of an element, or "" when absent.
std::string w_attr(const xmlNode* node, std::string_view local);

// Direct text of an element (text and CDATA children only).
std::string direct_text(const xmlNode* node);
// All text at any depth, in document order.
void append_all_text(const xmlNode* node, std::string& out);

// Numbers as the package writes them: optional sign, digits, optional fraction. Whitespace
// around is allowed; anything else is not a number.
std::optional<double> number(std::string_view text);
// Whole numbers only ("12", "-3"), as Python's int() reads them.
std::optional<long long> integer(std::string_view text);

inline std::optional<double> number(const std::string& text) { return number(std::string_view(text)); }
inline std::optional<long long> integer(const std::string& text) { return integer(std::string_view(text)); }
inline std::optional<double> number(const char* text) { return number(std::string_view(text)); }
inline std::optional<long long> integer(const char* text) { return integer(std::string_view(text)); }
inline std::optional<double> number(const std::optional<std::string>& text) {
  return text ? number(std::string_view(*text)) : std::nullopt;
}
inline std::optional<long long> integer(const std::optional<std::string>& text) {
  return text ? integer(std::string_view(*text)) : std::nullopt;
}

std::string lowercase(std::string_view text);

// A VML `style` attribute as a map: keys lowercased and trimmed, values trimmed.
std::map<std::string, std::string, std::less<>> css_style(std::string_view style);
// A VML length in points ("12.5pt", "12.5"); nullopt when unreadable.
std::optional<double> points(std::string_view value);
std::string_view trim(std::string_view text);

}  // namespace mwk::docview::ooxml
