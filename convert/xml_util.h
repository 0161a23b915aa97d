// Small RAII and tree helpers over libxml2 shared by the converters.
//
// A Document owns one libxml2 document; nodes handed out by the helpers stay valid while it
// lives. Parsing never loads external entities or touches the network, and a text that is not
// well-formed XML fails with mwk::WrongForm naming what was being parsed.
#pragma once

#include <libxml/tree.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace mwk::xml {

inline constexpr const char* MATHML_NS = "http://www.w3.org/1998/Math/MathML";
inline constexpr const char* OMML_NS = "http://schemas.openxmlformats.org/officeDocument/2006/math";

struct DocumentDeleter {
  void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
using Document = std::unique_ptr<xmlDoc, DocumentDeleter>;

// Parses UTF-8 XML text; `what` names the text in the failure ("MathML", "OMML"). `deep`
// lifts libxml2's nesting limit, for trees whose depth the caller has already bounded.
Document parse(std::string_view text, const char* what, bool deep = false);

// A fresh document whose serialisation writes non-ASCII characters as themselves.
Document new_utf8_document();

// Root element of a document (nullptr when it has none).
xmlNode* root_of(const Document& doc);

// The element's name without prefix; "" for nodes that are not elements.
std::string_view local_name(const xmlNode* node);

// True for an element in the given namespace (by URI).
bool in_namespace(const xmlNode* node, const char* ns_uri);

// Element children in the given namespace, in document order.
std::vector<xmlNode*> element_children(const xmlNode* node, const char* ns_uri);
// All element children, any namespace.
std::vector<xmlNode*> element_children(const xmlNode* node);

// Every text (and CDATA) inside the node at any depth, in document order.
std::string string_value(const xmlNode* node);

// The attribute's value without namespace; nullptr-like absent is reported by `found`.
std::string attribute(const xmlNode* node, const char* name, bool* found = nullptr);
bool has_attribute(const xmlNode* node, const char* name);

// Plain serialisation of one element: no declaration, no indentation.
std::string serialize(xmlNode* node);

// The same bytes as `serialize` for a tree of elements and text in a document whose encoding is
// UTF-8, written directly (libxml2's output buffers cost more than the conversion itself).
// Namespace declarations come from each element's own declarations, as in libxml2's output.
std::string serialize_compact(const xmlNode* node);

// The entity text that stands for `c` in serialised XML (libxml2's choices), or nullptr when the
// character stays as it is.
inline const char* escape_replacement(char c, bool attribute) {
  switch (c) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '\r': return "&#13;";
    case '"': return attribute ? "&quot;" : nullptr;
    case '\n': return attribute ? "&#10;" : nullptr;
    case '\t': return attribute ? "&#9;" : nullptr;
    default: return nullptr;
  }
}

}  // namespace mwk::xml
