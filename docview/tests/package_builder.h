// Small flat OPC packages for the document view tests: a body, optional styles, numbering,
// relationships and media parts.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace mwk::docview::testing {

// Every root element repeats all these declarations, so body, style and numbering fragments may
// use any of these prefixes.
inline const char* const NAMESPACES =
    " xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\""
    " xmlns:m=\"http://schemas.openxmlformats.org/officeDocument/2006/math\""
    " xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\""
    " xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\""
    " xmlns:pic=\"http://schemas.openxmlformats.org/drawingml/2006/picture\""
    " xmlns:wp=\"http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing\""
    " xmlns:wps=\"http://schemas.microsoft.com/office/word/2010/wordprocessingShape\""
    " xmlns:wpg=\"http://schemas.microsoft.com/office/word/2010/wordprocessingGroup\""
    " xmlns:mc=\"http://schemas.openxmlformats.org/markup-compatibility/2006\""
    " xmlns:v=\"urn:schemas-microsoft-com:vml\""
    " xmlns:o=\"urn:schemas-microsoft-com:office:office\""
    " xmlns:w10=\"urn:schemas-microsoft-com:office:word\"";

// All fields are spliced in verbatim with no escaping, so each fragment must already be
// well-formed XML for its place.
struct PackageBuilder {
  std::string body;                                        // inside w:body
  std::string styles;                                      // inside w:styles, or empty for none
  std::string numbering;                                   // inside w:numbering, or empty for none
  std::vector<std::pair<std::string, std::string>> rels;   // Id, Target
  std::vector<std::pair<std::string, std::string>> media;  // part name, base64 text
  std::vector<std::pair<std::string, std::string>> xml_parts;  // part name, whole XML element

  // Parts come out in a fixed order: document, then styles and numbering only when non-empty, then
  // the relationships part (always, even with no entries), the extra XML parts, and finally the
  // media.
  std::string build() const {
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
                      "<pkg:package xmlns:pkg=\"http://schemas.microsoft.com/office/2006/xmlPackage\">";
    out += "<pkg:part pkg:name=\"/word/document.xml\"><pkg:xmlData><w:document";
    out += NAMESPACES;
    out += "><w:body>" + body + "</w:body></w:document></pkg:xmlData></pkg:part>";
    if (!styles.empty()) {
      out += "<pkg:part pkg:name=\"/word/styles.xml\"><pkg:xmlData><w:styles";
      out += NAMESPACES;
      out += ">" + styles + "</w:styles></pkg:xmlData></pkg:part>";
    }
    if (!numbering.empty()) {
      out += "<pkg:part pkg:name=\"/word/numbering.xml\"><pkg:xmlData><w:numbering";
      out += NAMESPACES;
      out += ">" + numbering + "</w:numbering></pkg:xmlData></pkg:part>";
    }
    out += "<pkg:part pkg:name=\"/word/_rels/document.xml.rels\"><pkg:xmlData><Relationships "
           "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
    for (const auto& [id, target] : rels) {
      // Targets are written as given; the tests use paths relative to /word, for example
      // "media/p.gif" for the part "/word/media/p.gif".
      out += "<Relationship Id=\"" + id + "\" Type=\"t\" Target=\"" + target + "\"/>";
    }
    out += "</Relationships></pkg:xmlData></pkg:part>";
    for (const auto& [name, xml] : xml_parts) {
      out += "<pkg:part pkg:name=\"" + name + "\"><pkg:xmlData>" + xml + "</pkg:xmlData></pkg:part>";
    }
    for (const auto& [name, base64] : media) {
      // Media go in as pkg:binaryData, so the strings must be base64 text, not raw bytes.
      out += "<pkg:part pkg:name=\"" + name + "\"><pkg:binaryData>" + base64 + "</pkg:binaryData></pkg:part>";
    }
    out += "</pkg:package>";
    return out;
  }
};

// A paragraph with one run of text.
inline std::string para(const std::string& text, const std::string& ppr = "") {
  // xml:space="preserve" keeps leading and trailing spaces of the run. The text is not escaped, so
  // it must not contain '<' or '&'.
  return "<w:p>" + (ppr.empty() ? "" : "<w:pPr>" + ppr + "</w:pPr>") + "<w:r><w:t xml:space=\"preserve\">" + text +
         "</w:t></w:r></w:p>";
}

}  // namespace mwk::docview::testing
