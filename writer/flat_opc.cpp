#include "writer/flat_opc.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <memory>

#include "foundation/errors.h"

namespace mwk::writer {
namespace {

bool is_math(const xmlNode* node, const char* local) {
  return node && node->type == XML_ELEMENT_NODE && node->ns && node->ns->href &&
         xmlStrEqual(node->ns->href, BAD_CAST M_NS) && xmlStrEqual(node->name, BAD_CAST local);
}

xmlNode* first_omath(xmlNode* node) {
  for (xmlNode* child = node->children; child; child = child->next) {
    if (child->type != XML_ELEMENT_NODE) continue;
    if (is_math(child, "oMath")) return child;
    if (auto* found = first_omath(child)) return found;
  }
  return nullptr;
}

std::string serialise(xmlDoc* doc, xmlNode* node) {
  std::unique_ptr<xmlBuffer, decltype(&xmlBufferFree)> buffer(xmlBufferCreate(), xmlBufferFree);
  xmlNodeDump(buffer.get(), doc, node, 0, 0);
  return std::string(reinterpret_cast<const char*>(xmlBufferContent(buffer.get())), xmlBufferLength(buffer.get()));
}

std::string m_declaration() { return std::string(" xmlns:m=\"") + M_NS + "\""; }

}  // namespace

std::string formula_paragraph(const std::string& omml) {
  std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)> doc(
      xmlReadMemory(omml.data(), static_cast<int>(omml.size()), "omml.xml", "UTF-8",
                    XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_HUGE),
      xmlFreeDoc);
  xmlNode* root = doc ? xmlDocGetRootElement(doc.get()) : nullptr;
  if (!root) throw BadInput("公式转换结果不是合法的 XML", "换一种写法再试");
  if (is_math(root, "oMathPara")) return serialise(doc.get(), root);
  xmlNode* omath = is_math(root, "oMath") ? root : first_omath(root);
  if (!omath) throw BadInput("公式转换结果里没有 Office 公式", "检查 LaTeX 写法");
  if (omath == root) return "<m:oMathPara" + m_declaration() + ">" + serialise(doc.get(), omath) + "</m:oMathPara>";
  // A copy as the root of its own document carries the namespace declarations of its ancestors.
  std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)> alone(xmlNewDoc(BAD_CAST "1.0"), xmlFreeDoc);
  xmlNode* copy = xmlDocCopyNode(omath, alone.get(), 1);
  xmlDocSetRootElement(alone.get(), copy);
  return "<m:oMathPara" + m_declaration() + ">" + serialise(alone.get(), copy) + "</m:oMathPara>";
}

std::string inline_formula(const std::string& paragraph) {
  std::size_t start = std::string::npos;
  for (std::size_t at = paragraph.find("<m:oMath"); at != std::string::npos; at = paragraph.find("<m:oMath", at + 1)) {
    char next = at + 8 < paragraph.size() ? paragraph[at + 8] : '\0';
    if (next == '>' || next == ' ') {
      start = at;
      break;
    }
  }
  const std::string close = "</m:oMath>";
  std::size_t end = paragraph.rfind(close);
  if (start == std::string::npos || end == std::string::npos || end < start) return paragraph;
  std::string cut = paragraph.substr(start, end + close.size() - start);
  std::size_t tag_end = cut.find('>');
  if (cut.substr(0, tag_end).find("xmlns:m=") == std::string::npos) cut.insert(8, m_declaration());
  return cut;
}

std::string insertion_package(const std::string& formula_xml) {
  std::string out;
  out += "<?xml version=\"1.0\" standalone=\"yes\"?>";
  out += "<?mso-application progid=\"Word.Document\"?>";
  out += std::string("<pkg:package xmlns:pkg=\"") + PKG_NS + "\">";
  out += "<pkg:part pkg:name=\"/_rels/.rels\" pkg:contentType=\"application/vnd.openxmlformats-package.relationships+xml\">";
  out += std::string("<pkg:xmlData><Relationships xmlns=\"") + PACKAGE_RELS_NS + "\">";
  out += std::string("<Relationship Id=\"rId1\" Type=\"") + OFFICE_DOCUMENT_REL + "\" Target=\"word/document.xml\"/>";
  out += "</Relationships></pkg:xmlData></pkg:part>";
  out += "<pkg:part pkg:name=\"/word/document.xml\" "
         "pkg:contentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\">";
  out += std::string("<pkg:xmlData><w:document xmlns:w=\"") + W_NS + "\"" + m_declaration() + ">";
  out += "<w:body><w:p>" + formula_xml + "</w:p></w:body></w:document></pkg:xmlData></pkg:part>";
  out += "</pkg:package>";
  return out;
}

}  // namespace mwk::writer
