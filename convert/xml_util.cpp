#include "convert/xml_util.h"

#include <libxml/parser.h>

#include <cstring>

#include "foundation/errors.h"

namespace mwk::xml {

Document parse(std::string_view text, const char* what, bool deep) {
  int options = XML_PARSE_NONET | XML_PARSE_NOWARNING | XML_PARSE_NOERROR | XML_PARSE_NOCDATA;
  if (deep) options |= XML_PARSE_HUGE;
  xmlDoc* doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, "UTF-8", options);
  if (doc == nullptr || xmlDocGetRootElement(doc) == nullptr) {
    if (doc) xmlFreeDoc(doc);
    throw WrongForm(std::string(what) + " is not well-formed XML");
  }
  return Document(doc);
}

Document new_utf8_document() {
  xmlDoc* doc = xmlNewDoc(BAD_CAST "1.0");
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

std::string attribute(const xmlNode* node, const char* name, bool* found) {
  xmlAttr* attr = xmlHasNsProp(const_cast<xmlNode*>(node), BAD_CAST name, nullptr);
  if (found) *found = attr != nullptr;
  if (attr == nullptr) return {};
  xmlChar* value = xmlNodeGetContent(reinterpret_cast<xmlNode*>(attr));
  std::string out = value ? reinterpret_cast<const char*>(value) : "";
  xmlFree(value);
  return out;
}

bool has_attribute(const xmlNode* node, const char* name) {
  return xmlHasNsProp(const_cast<xmlNode*>(node), BAD_CAST name, nullptr) != nullptr;
}

std::string serialize(xmlNode* node) {
  xmlBuffer* buffer = xmlBufferCreate();
  xmlNodeDump(buffer, node->doc, node, 0, 0);
  std::string out(reinterpret_cast<const char*>(xmlBufferContent(buffer)),
                  static_cast<size_t>(xmlBufferLength(buffer)));
  xmlBufferFree(buffer);
  return out;
}

}  // namespace mwk::xml
