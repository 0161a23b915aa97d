// Small libxml2 helpers shared by the readers of OMML, MathML and WordprocessingML in this folder
// (the reverse converters only). Everything here is header-only and internal: owning pointers for
// libxml2 objects, namespace names, and a parser that turns libxml2's failures into
// mwk::ConversionError instead of printing them.
#pragma once

#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include "foundation/errors.h"

namespace mwk::omml_xml {

inline constexpr const char* OMML_NS = "http://schemas.openxmlformats.org/officeDocument/2006/math";
inline constexpr const char* WORD_NS = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
inline constexpr const char* MATHML_NS = "http://www.w3.org/1998/Math/MathML";

struct DocFree {
  void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
using DocPtr = std::unique_ptr<xmlDoc, DocFree>;

struct ContextFree {
  void operator()(xmlParserCtxt* ctxt) const { xmlFreeParserCtxt(ctxt); }
};

// How deep the converters follow nested elements; deeper input is refused rather than risking the
// stack of a request thread.
inline constexpr int MAX_DEPTH = 400;

// Equality of short names without a call to memcmp (names are compared very often).
inline bool same_text(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

inline bool namespace_is(const xmlNs* declaration, const char* ns) {
  return declaration != nullptr && declaration->href != nullptr &&
         std::strcmp(reinterpret_cast<const char*>(declaration->href), ns) == 0;
}

// The local name is compared first: it is short and tells most elements apart.
inline bool is_named(const xmlNode* node, const char* ns, const char* local) {
  return node != nullptr && node->type == XML_ELEMENT_NODE && node->name != nullptr &&
         std::strcmp(reinterpret_cast<const char*>(node->name), local) == 0 &&
         namespace_is(node->ns, ns);
}

inline bool in_namespace(const xmlNode* node, const char* ns) {
  return node != nullptr && node->type == XML_ELEMENT_NODE && namespace_is(node->ns, ns);
}

inline std::string_view local_name(const xmlNode* node) {
  return node->name ? std::string_view(reinterpret_cast<const char*>(node->name)) : std::string_view();
}

// First direct element child in the given namespace with the given local name.
inline xmlNode* child(const xmlNode* parent, const char* ns, const char* local) {
  if (parent == nullptr) return nullptr;
  for (xmlNode* c = parent->children; c != nullptr; c = c->next) {
    if (is_named(c, ns, local)) return c;
  }
  return nullptr;
}

// Attribute value in the given namespace, or nothing.
inline bool attribute(const xmlNode* node, const char* local, const char* ns, std::string& out) {
  for (xmlAttr* a = node->properties; a != nullptr; a = a->next) {
    if (!xmlStrEqual(a->name, BAD_CAST local)) continue;
    if (ns != nullptr && (a->ns == nullptr || !xmlStrEqual(a->ns->href, BAD_CAST ns))) continue;
    if (ns == nullptr && a->ns != nullptr) continue;
    out.clear();
    for (xmlNode* t = a->children; t != nullptr; t = t->next) {
      if (t->content) out += reinterpret_cast<const char*>(t->content);
    }
    return true;
  }
  return false;
}

// Concatenated text of the node's direct text and CDATA children.
inline std::string direct_text(const xmlNode* node) {
  std::string out;
  for (xmlNode* c = node->children; c != nullptr; c = c->next) {
    if ((c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) && c->content) {
      out += reinterpret_cast<const char*>(c->content);
    }
  }
  return out;
}

inline void ensure_parser_ready() {
  static const bool ready = [] {
    xmlInitParser();
    return true;
  }();
  (void)ready;
}

// A fragment that uses a namespace prefix it never declares (a bare `<m:oMath>` cut out of a
// document); the caller may retry with the declarations supplied.
class UndeclaredPrefix : public ConversionError {
 public:
  using ConversionError::ConversionError;
};

enum class ParseMode {
  fragment,  // strict: a formula fragment, any error fails
  document,  // recovering, very large trees allowed: a whole document part
};

// Parses XML text. Never reads the network or expands external entities. Failures throw
// ConversionError with libxml2's message and line.
inline DocPtr parse(std::string_view text, ParseMode mode) {
  ensure_parser_ready();
  std::unique_ptr<xmlParserCtxt, ContextFree> ctxt(xmlNewParserCtxt());
  if (!ctxt) throw std::bad_alloc();
  int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NOCDATA;
  if (mode == ParseMode::document) options |= XML_PARSE_RECOVER | XML_PARSE_HUGE;
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) throw ConversionError("XML 文本过大");
  DocPtr doc(xmlCtxtReadMemory(ctxt.get(), text.data(), static_cast<int>(text.size()), nullptr,
                               "UTF-8", options));
  const xmlError* error = xmlCtxtGetLastError(ctxt.get());
  bool failed = doc == nullptr || xmlDocGetRootElement(doc.get()) == nullptr;
  if (mode == ParseMode::fragment && (!ctxt->wellFormed || (error && error->level >= XML_ERR_ERROR))) {
    failed = true;
  }
  const bool only_namespace_fault = !failed || (ctxt->wellFormed && !ctxt->nsWellFormed);
  if (failed) {
    std::string reason = "XML 解析失败";
    if (error != nullptr && error->message != nullptr) {
      std::string message = error->message;
      while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
      reason += " (line " + std::to_string(error->line) + "): " + message;
    }
    if (only_namespace_fault && doc != nullptr) throw UndeclaredPrefix(reason);
    throw ConversionError(reason);
  }
  return doc;
}

// Strips a byte-order mark and an XML declaration so that the text can be wrapped in an element.
inline std::string_view without_declaration(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  if (first != std::string_view::npos && text.substr(first, 5) == "<?xml") {
    const std::size_t end = text.find("?>", first);
    if (end != std::string_view::npos) return text.substr(end + 2);
  }
  return text;
}

// Every outermost m:oMath at or below `node`, in document order (an explicit stack: document
// trees may be deep).
inline std::vector<const xmlNode*> outermost_equations(const xmlNode* node) {
  std::vector<const xmlNode*> found;
  if (node == nullptr) return found;
  if (is_named(node, OMML_NS, "oMath")) {
    found.push_back(node);
    return found;
  }
  std::vector<const xmlNode*> pending{node->children};
  while (!pending.empty()) {
    const xmlNode* current = pending.back();
    pending.pop_back();
    if (current == nullptr) continue;
    pending.push_back(current->next);
    if (current->type != XML_ELEMENT_NODE) continue;
    if (is_named(current, OMML_NS, "oMath")) {
      found.push_back(current);
    } else {
      pending.push_back(current->children);
    }
  }
  return found;
}

}  // namespace mwk::omml_xml
