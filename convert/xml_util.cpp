#include "convert/xml_util.h"

#include <libxml/parser.h>

#include <cstring>
#include <limits>
#include <new>

#include "foundation/errors.h"

namespace mwk::xml {

Document parse(std::string_view text, const char* what, bool deep) {
  int options = XML_PARSE_NONET | XML_PARSE_NOWARNING | XML_PARSE_NOERROR | XML_PARSE_NOCDATA;
  if (deep) options |= XML_PARSE_HUGE;
  // One parser context per thread: creating a context (and its dictionary) per call costs more
  // than parsing a formula.
  struct ContextHolder {
    xmlParserCtxt* context = xmlNewParserCtxt();
    ~ContextHolder() { xmlFreeParserCtxt(context); }
  };
  thread_local ContextHolder holder;
  if (holder.context == nullptr) throw std::bad_alloc();
  if (text.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
    throw WrongForm(std::string(what) + " is too large");
  }
  xmlDoc* doc = xmlCtxtReadMemory(holder.context, text.data(), static_cast<int>(text.size()),
                                  nullptr, nullptr, options);
  if (doc == nullptr || xmlDocGetRootElement(doc) == nullptr) {
    if (doc) xmlFreeDoc(doc);
    throw WrongForm(std::string(what) + " is not well-formed XML");
  }
  return Document(doc);
}

Document new_utf8_document() {
  xmlDoc* doc = xmlNewDoc(BAD_CAST "1.0");
  // Element names come from a per-thread dictionary instead of one copy per node. Each
  // document holds a reference, so the dictionary outlives the thread when a document does.
  struct DictionaryHolder {
    xmlDict* dict = xmlDictCreate();
    ~DictionaryHolder() { xmlDictFree(dict); }
  };
  thread_local DictionaryHolder holder;
  if (holder.dict != nullptr && xmlDictReference(holder.dict) == 0) doc->dict = holder.dict;
  // With a declared encoding libxml2 writes characters outside ASCII as themselves, also
  // inside attribute values.
  doc->encoding = xmlStrdup(BAD_CAST "UTF-8");
  return Document(doc);
}

xmlNode* root_of(const Document& doc) { return doc ? xmlDocGetRootElement(doc.get()) : nullptr; }

std::string_view local_name(const xmlNode* node) {
  if (node == nullptr || node->type != XML_ELEMENT_NODE) return {};
  return reinterpret_cast<const char*>(node->name);
}

bool in_namespace(const xmlNode* node, const char* ns_uri) {
  return node != nullptr && node->type == XML_ELEMENT_NODE && node->ns != nullptr &&
         node->ns->href != nullptr &&
         std::strcmp(reinterpret_cast<const char*>(node->ns->href), ns_uri) == 0;
}

std::vector<xmlNode*> element_children(const xmlNode* node, const char* ns_uri) {
  std::vector<xmlNode*> out;
  for (xmlNode* c = node->children; c != nullptr; c = c->next) {
    if (in_namespace(c, ns_uri)) out.push_back(c);
  }
  return out;
}

std::vector<xmlNode*> element_children(const xmlNode* node) {
  std::vector<xmlNode*> out;
  for (xmlNode* c = node->children; c != nullptr; c = c->next) {
    if (c->type == XML_ELEMENT_NODE) out.push_back(c);
  }
  return out;
}

static void collect_text(const xmlNode* node, std::string& out) {
  for (const xmlNode* c = node->children; c != nullptr; c = c->next) {
    if (c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) {
      if (c->content) out += reinterpret_cast<const char*>(c->content);
    } else if (c->type == XML_ELEMENT_NODE) {
      collect_text(c, out);
    }
  }
}

std::string string_value(const xmlNode* node) {
  std::string out;
  if (node != nullptr) collect_text(node, out);
  return out;
}

static const xmlAttr* find_attribute(const xmlNode* node, const char* name) {
  if (node == nullptr || node->type != XML_ELEMENT_NODE) return nullptr;
  for (const xmlAttr* a = node->properties; a != nullptr; a = a->next) {
    if (a->ns == nullptr && std::strcmp(reinterpret_cast<const char*>(a->name), name) == 0) return a;
  }
  return nullptr;
}

std::string attribute(const xmlNode* node, const char* name, bool* found) {
  const xmlAttr* attr = find_attribute(node, name);
  if (found) *found = attr != nullptr;
  if (attr == nullptr) return {};
  std::string out;
  for (const xmlNode* c = attr->children; c != nullptr; c = c->next) {
    if (c->content) out += reinterpret_cast<const char*>(c->content);
  }
  return out;
}

bool has_attribute(const xmlNode* node, const char* name) {
  return find_attribute(node, name) != nullptr;
}

std::string serialize(xmlNode* node) {
  xmlBuffer* buffer = xmlBufferCreate();
  xmlNodeDump(buffer, node->doc, node, 0, 0);
  std::string out(reinterpret_cast<const char*>(xmlBufferContent(buffer)),
                  static_cast<size_t>(xmlBufferLength(buffer)));
  xmlBufferFree(buffer);
  return out;
}

namespace {

void write_escaped(std::string& out, const xmlChar* text, bool attribute) {
  if (text == nullptr) return;
  const char* p = reinterpret_cast<const char*>(text);
  const char* run = p;  // start of the pending stretch that needs no escaping
  for (; *p; ++p) {
    const char* replacement = escape_replacement(*p, attribute);
    if (replacement == nullptr) continue;
    out.append(run, p);
    out += replacement;
    run = p + 1;
  }
  out.append(run, p);
}

void write_qualified(std::string& out, const xmlNs* ns, const xmlChar* name) {
  if (ns != nullptr && ns->prefix != nullptr) {
    out += reinterpret_cast<const char*>(ns->prefix);
    out += ':';
  }
  out += reinterpret_cast<const char*>(name);
}

void write_node(std::string& out, const xmlNode* node) {
  if (node->type == XML_TEXT_NODE) {
    write_escaped(out, node->content, false);
    return;
  }
  if (node->type != XML_ELEMENT_NODE) return;
  out += '<';
  write_qualified(out, node->ns, node->name);
  for (const xmlNs* d = node->nsDef; d != nullptr; d = d->next) {
    out += " xmlns";
    if (d->prefix != nullptr) {
      out += ':';
      out += reinterpret_cast<const char*>(d->prefix);
    }
    out += "=\"";
    write_escaped(out, d->href, true);
    out += '"';
  }
  for (const xmlAttr* a = node->properties; a != nullptr; a = a->next) {
    out += ' ';
    write_qualified(out, a->ns, a->name);
    out += "=\"";
    for (const xmlNode* c = a->children; c != nullptr; c = c->next) {
      write_escaped(out, c->content, true);
    }
    out += '"';
  }
  if (node->children == nullptr) {
    out += "/>";
    return;
  }
  out += '>';
  for (const xmlNode* c = node->children; c != nullptr; c = c->next) write_node(out, c);
  out += "</";
  write_qualified(out, node->ns, node->name);
  out += '>';
}

}  // namespace

std::string serialize_compact(const xmlNode* node) {
  std::string out;
  out.reserve(512);
  write_node(out, node);
  return out;
}

}  // namespace mwk::xml
