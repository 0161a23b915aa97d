// The quick tree against libxml2's own tree of the same text: what the quick reader takes it
// must build node for node as libxml2 does (compared through libxml2's serialiser, which shows
// names, namespaces and their declarations, attributes in order, and text), and what it would
// read differently it must leave to libxml2.
#include <gtest/gtest.h>

#include <libxml/parser.h>

#include <string>

#include "docview/quick_xml.h"

namespace mwk::docview {
namespace {

const std::string W = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
const std::string M = "http://schemas.openxmlformats.org/officeDocument/2006/math";

std::string serialised(xmlNode* node) {
  xmlBufferPtr buffer = xmlBufferCreate();
  xmlNodeDump(buffer, node->doc, node, 0, 0);
  std::string out(reinterpret_cast<const char*>(xmlBufferContent(buffer)), static_cast<std::size_t>(xmlBufferLength(buffer)));
  xmlBufferFree(buffer);
  return out;
}

// Every node below `node` serialised on its own: libxml2 prints an element with the declarations
// it carries, so this also shows where each namespace is declared.
void each_node(xmlNode* node, std::string& out) {
  for (xmlNode* c = node->children; c != nullptr; c = c->next) {
    out += std::to_string(c->type) + ":" + serialised(c) + "|";
    if (c->type == XML_ELEMENT_NODE) {
      out += c->ns != nullptr ? std::string(reinterpret_cast<const char*>(c->ns->href)) : "-";
      for (xmlAttr* a = c->properties; a != nullptr; a = a->next) {
        out += std::string(" ") + reinterpret_cast<const char*>(a->name) + "@" +
               (a->ns != nullptr ? reinterpret_cast<const char*>(a->ns->href) : "-");
      }
      out += "\n";
      each_node(c, out);
    }
  }
}

std::string libxml2_view(const std::string& text, const char* encoding) {
  xmlDoc* doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, encoding,
                              XML_PARSE_NONET | XML_PARSE_NOWARNING | XML_PARSE_NOERROR | XML_PARSE_COMPACT | XML_PARSE_HUGE);
  if (doc == nullptr) return "unreadable";
  xmlNode* root = xmlDocGetRootElement(doc);
  std::string out = serialised(root) + "\n";
  each_node(root, out);
  xmlFreeDoc(doc);
  return out;
}

TEST(QuickXml, BuildsTheTreeLibxml2Builds) {
  const std::string ns = " xmlns:w=\"" + W + "\" xmlns:m=\"" + M + "\"";
  const std::string cases[] = {
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<w:document" + ns +
          "><w:body><w:p><w:r><w:t xml:space=\"preserve\"> 第1题 &amp; &lt;x&gt; &#x4E00;&#20108; </w:t></w:r>"
          "<m:oMath><m:nary><m:naryPr><m:chr m:val=\"∑\"/></m:naryPr></m:nary></m:oMath></w:p></w:body></w:document>",
      // No declaration; white space between elements; attribute values with references, tabs and
      // line breaks; empty values; single quotes.
      "<w:document" + ns + ">\n  <w:p w:rsidR=''>\n    <w:jc\tw:val = \"&#99;en\tter\nx&quot;\"/>\n  </w:p>\n</w:document>",
      // A default namespace, a redeclared prefix, unprefixed attributes, a foreign namespace.
      "<document xmlns=\"" + W + "\"><p><r xmlns:w=\"urn:other\" w:x=\"1\" y=\"2\"><oMath xmlns=\"" + M +
          "\"><r><t>x</t></r></oMath></r></p></document>",
      "\xEF\xBB\xBF<w:document" + ns + "><w:body/></w:document>",
      // Non-ASCII attribute values: the serialiser escapes them unless the document has an encoding.
      "<w:document" + ns + "><m:chr m:val=\"∑ α\"/></w:document>",
      "<?xml version='1.0' encoding='utf-8'?><w:document" + ns + "><w:t>&#x1F600;</w:t></w:document>",
  };
  for (const std::string& text : cases) {
    for (const char* encoding : {static_cast<const char*>(nullptr), "UTF-8"}) {
      const auto quick = QuickXml::read(text, encoding);
      ASSERT_NE(quick, nullptr) << text;
      std::string view = serialised(quick->root()) + "\n";
      each_node(quick->root(), view);
      EXPECT_EQ(view, libxml2_view(text, encoding)) << text;
    }
  }
}

TEST(QuickXml, LeavesToLibxml2WhatItWouldReadDifferently) {
  const std::string ns = " xmlns:w=\"" + W + "\"";
  const std::string cases[] = {
      "<w:document" + ns + "><w:t>a<!-- note -->b</w:t></w:document>",         // a comment node
      "<w:document" + ns + "><w:t><![CDATA[<a>]]></w:t></w:document>",        // a CDATA node
      "<w:document" + ns + "><?pi data?></w:document>",                        // a processing instruction
      "<w:document" + ns + "><x:t/></w:document>",                             // undeclared prefix
      "<w:document" + ns + "><w:t x:a=\"1\"/></w:document>",                   // undeclared attribute prefix
      "<w:document" + ns + " xmlns:v=\"" + W + "\"><w:t w:a=\"1\" v:a=\"2\"/></w:document>",  // one attribute twice
      "<w:document" + ns + " xmlns:e=\"\"/>",                                  // an empty namespace name
      "<w:document xmlns=\"\"/>",
      "<w:document" + ns + "><w:t>a\r\nb</w:t></w:document>",                 // line ends libxml2 rewrites
      "<w:document" + ns + "><w:t>&nbsp;</w:t></w:document>",                 // an entity it does not know
      "<w:document" + ns + "><w:t w:9a=\"1\"/></w:document>",                 // a local part that is no name
      "<w:document" + ns + " xmlns:10=\"urn:x\"/>",                             // nor is this prefix
      "<w:document xmlns:w=\"urn:a&amp;b\"/>",                               // a reference in a namespace name
      "<?xmlx version=\"1.0\"?><w:document" + ns + "/>",                     // a PI where the declaration goes
      "<?xml version=\"1.0\" encoding=\"GBK\"?><w:document" + ns + "/>",
      "<w:document" + ns + "><w:t></w:document>",                              // not well-formed
      "<!DOCTYPE w:document><w:document" + ns + "/>",
      "",
  };
  for (const std::string& text : cases) EXPECT_EQ(QuickXml::read(text, "UTF-8"), nullptr) << text;
}

}  // namespace
}  // namespace mwk::docview
