/*
 * Implements the namespace-aware lookups and the small text and number readers declared in the
 * header. Every tree search except `child` goes through `find_descendant`, which walks the subtree
 * without recursion; `child` looks only at direct children. `attr` matches an attribute by local
 * name and namespace, then joins the attribute's text children into one value. `number` and
 * `integer` trim, drop one leading '+', and accept only text that `std::from_chars` reads to its
 * end. `css_style` and `points` build on `trim`, `lowercase` and `number` to read VML style
 * strings.
 */
#include "docview/ooxml.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace mwk::docview::ooxml {

xmlNode* child(const xmlNode* node, const char* ns_uri, std::string_view local) {
  if (node == nullptr) return nullptr;
  for (xmlNode* c = node->children; c != nullptr; c = c->next) {
    if (is(c, ns_uri, local)) return c;
  }
  return nullptr;
}

xmlNode* descendant(const xmlNode* node, const char* ns_uri, std::string_view local) {
  return find_descendant(node, [&](const xmlNode* n) { return is(n, ns_uri, local); });
}

xmlNode* last_descendant(const xmlNode* node, const char* ns_uri, std::string_view local) {
  xmlNode* last = nullptr;
  // The predicate always returns false, so the walk visits every element and `last` ends up
  // holding the final match in document order.
  find_descendant(node, [&](xmlNode* n) {
    if (is(n, ns_uri, local)) last = n;
    return false;
  });
  return last;
}

xmlNode* descendant_any_ns(const xmlNode* node, std::string_view local) {
  return find_descendant(node, [&](const xmlNode* n) { return local_name(n) == local; });
}

std::optional<std::string> attr(const xmlNode* node, const char* ns_uri, std::string_view local) {
  if (!is_element(node)) return std::nullopt;
  for (const xmlAttr* a = node->properties; a != nullptr; a = a->next) {
    if (!name_is(a->name, local)) continue;
    // An attribute without namespace matches only when the caller passes nullptr; a namespaced one
    // needs a non-null `ns_uri` with the same URI.
    const bool ns_matches = a->ns == nullptr || a->ns->href == nullptr ? ns_uri == nullptr
                                                                       : ns_uri != nullptr && same_uri(a->ns->href, ns_uri);
    if (!ns_matches) continue;
    std::string value;
    // libxml2 can store an attribute value as several child nodes, so they are joined in order.
    for (const xmlNode* c = a->children; c != nullptr; c = c->next) {
      if (c->content != nullptr) value += reinterpret_cast<const char*>(c->content);
    }
    return value;
  }
  return std::nullopt;
}

std::optional<std::string> w_val(const xmlNode* node) { return attr(node, W, "val"); }

std::string w_attr(const xmlNode* node, std::string_view local) { return attr(node, W, local).value_or(""); }

std::string direct_text(const xmlNode* node) {
  std::string out;
  if (node == nullptr) return out;
  for (const xmlNode* c = node->children; c != nullptr; c = c->next) {
    if ((c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) && c->content != nullptr) {
      out += reinterpret_cast<const char*>(c->content);
    }
  }
  return out;
}

void append_all_text(const xmlNode* root, std::string& out) {
  if (root == nullptr) return;
  const xmlNode* node = root->children;
  while (node != nullptr) {
    if ((node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE) && node->content != nullptr) {
      out += reinterpret_cast<const char*>(node->content);
    } else if (node->type == XML_ELEMENT_NODE && node->children != nullptr) {
      node = node->children;
      continue;
    }
    // With no next sibling, climb until an ancestor has one; reaching `root` ends the walk, so
    // text beside `root` is never read.
    while (node != nullptr && node->next == nullptr) {
      node = node->parent;
      if (node == root) return;
    }
    if (node != nullptr) node = node->next;
  }
}

std::string_view trim(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

std::optional<double> number(std::string_view text) {
  text = trim(text);
  // `std::from_chars` does not accept a leading '+', so it is removed first.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check rejects trailing text such as "12px", and `isfinite` rejects "inf" and "nan",
  // which `from_chars` can read.
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::optional<long long> integer(std::string_view text) {
  text = trim(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  long long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A value out of range for long long sets `error`, giving nullopt.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Only ASCII letters change; the bytes of multibyte UTF-8 characters are left as they are.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::map<std::string, std::string, std::less<>> css_style(std::string_view style) {
  std::map<std::string, std::string, std::less<>> out;
  while (!style.empty()) {
    const auto semicolon = style.find(';');
    const std::string_view entry = style.substr(0, semicolon);
    // The last entry needs no ';'. Empty entries such as ";;" have no ':' and are skipped, and a
    // repeated key keeps its later value. Example: "Width: 12pt ;height:3pt" gives {"width":
    // "12pt", "height": "3pt"}.
    style = semicolon == std::string_view::npos ? std::string_view() : style.substr(semicolon + 1);
    const auto colon = entry.find(':');
    if (colon == std::string_view::npos) continue;
    out[lowercase(trim(entry.substr(0, colon)))] = std::string(trim(entry.substr(colon + 1)));
  }
  return out;
}

std::optional<double> points(std::string_view value) {
  value = trim(value);
  // Only a lowercase "pt" suffix is removed; any other unit makes `number` fail, so the result is
  // nullopt.
  if (value.size() >= 2 && value.substr(value.size() - 2) == "pt") value.remove_suffix(2);
  return number(value);
}

}  // namespace mwk::docview::ooxml
