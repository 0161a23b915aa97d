// The quick document reader against libxml2: every document gives the same equations through both,
// whether the quick reader reads it whole or stops and leaves the rest to libxml2.
#include "convert/xml_scanner.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "convert/docx_equations.h"
#include "foundation/errors.h"

namespace mwk {
namespace {

constexpr const char* OMML = "http://schemas.openxmlformats.org/officeDocument/2006/math";
constexpr const char* WORD = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";

std::string document(const std::string& body, const std::string& prolog = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n") {
  return prolog + "<w:document xmlns:w=\"" + WORD + "\" xmlns:m=\"" + OMML + "\"><w:body>" + body +
         "</w:body></w:document>";
}

const std::string FRACTION = "<m:oMath><m:f><m:num><m:r><m:t>1</m:t></m:r></m:num><m:den><m:r><m:t>2</m:t></m:r></m:den></m:f></m:oMath>";
const std::string LESS = "<m:oMath><m:r><m:t>a&lt;b&#x2212;c&#45;&amp;</m:t></m:r></m:oMath>";
const std::string FIELD =
    "<w:r><w:fldChar w:fldCharType=\"begin\"/></w:r><w:r><w:instrText xml:space=\"preserve\"> EQ \\f(1,2)</w:instrText></w:r>"
    "<w:r><w:fldChar w:fldCharType=\"separate\"/></w:r><w:r><w:t>x</w:t></w:r><w:r><w:fldChar w:fldCharType=\"end\"/></w:r>";

struct Case {
  const char* name;
  std::string text;
  bool read_whole;  // the quick reader reads it without help
};

class Everything : public xml_scanner::Events {
 public:
  void start(std::string_view, std::span<const xml_scanner::Attribute>) override {}
  void end() override {}
  bool wants_text() const override { return true; }
  void text(std::string_view) override {}
};

std::vector<std::string> read(const std::string& text, omml_xml::DocumentReader reader) {
  std::vector<std::string> out;
  try {
    for (const DocumentEquation& e : equations_in_document_xml(text, reader)) {
      out.push_back(std::string(e.source == DocumentEquation::Source::omml ? "omml " : "field ") + e.latex);
    }
  } catch (const ConversionError& error) {
    out.push_back(std::string("refused ") + error.what());
  }
  return out;
}

TEST(QuickDocumentReader, ReadsWhatLibxml2Reads) {
  const std::vector<Case> cases = {
      {"plain", document("<w:p>" + FRACTION + "</w:p><w:p>" + LESS + "</w:p>" + FIELD), true},
      {"no declaration, byte order mark", "\xEF\xBB\xBF" + document(FRACTION, ""), true},
      {"comments, instructions, CDATA", document("<!-- a -- b? no --><w:p><?mso x?>" + FRACTION +
                                                 "<m:oMath><m:r><m:t><![CDATA[x<y&]]>z</m:t></m:r></m:oMath></w:p>"),
       false},
      {"CDATA and comment", document("<!-- note --><w:p><?mso x?><m:oMath><m:r><m:t><![CDATA[x<y&]]>z</m:t></m:r></m:oMath></w:p>"),
       true},
      {"other prefix and default namespace",
       document(std::string("<w:p><q:oMath xmlns:q=\"") + OMML + "\"><q:r><q:t>q</q:t></q:r></q:oMath>" +
                "<oMath xmlns=\"" + OMML + "\"><r><t>d</t></r></oMath></w:p>"),
       true},
      {"rebound prefix is not math", document(std::string("<w:p><m:oMath xmlns:m=\"urn:other\"><m:t>no</m:t></m:oMath>") + FRACTION + "</w:p>"), true},
      {"attribute values with references and white space",
       document("<w:p><w:fldSimple w:instr=\" EQ &#92;r(3,x)\n\"/>" + FRACTION + "</w:p>"), true},
      {"single quotes and spaces around =", document("<w:p><w:fldSimple w:instr = ' EQ \\r(2,y)'/></w:p>"), true},
      {"unknown entity in the second equation", document(FRACTION + "<m:oMath><m:r><m:t>&nbsp;x</m:t></m:r></m:oMath>" + LESS), false},
      {"carriage return", document(FRACTION + "\r\n" + LESS), false},
      {"invalid UTF-8 at the end", document(FRACTION + LESS + "<w:t>\xC3(</w:t>"), false},
      {"mismatched tag after an equation", document(FRACTION + "<w:p></w:r>" + LESS), false},
      {"DOCTYPE", "<!DOCTYPE w:document>" + document(FRACTION, ""), false},
      {"declaration of another version", document(LESS, "<?xml version=\"1.o0 cdne\"ing=\"UTF-8\"?>"), false},
      {"declaration of another encoding", document(LESS, "<?xml version='1.0' encoding='latin1'?>"), false},
      {"plain declaration, single quotes, no encoding", document(LESS, "<?xml version='1.0' standalone='no' ?>"), true},
      {"unclosed document", document(FRACTION).substr(0, document(FRACTION).size() - 10), false},
      {"duplicate attribute", document("<w:p a=\"1\" a=\"2\">" + FRACTION + "</w:p>"), false},
      {"second root", document(FRACTION) + "<w:x/>", false},
      {"not XML", "just text", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Everything events;
    EXPECT_EQ(xml_scanner::scan(c.text, events), c.read_whole);
    const auto quick = read(c.text, omml_xml::DocumentReader::quick_when_plain);
    EXPECT_EQ(quick, read(c.text, omml_xml::DocumentReader::libxml2));
    EXPECT_FALSE(quick.empty());
  }
}

TEST(QuickDocumentReader, AttributeValuesAreNormalisedAsXmlSays) {
  std::string value;
  xml_scanner::decode_attribute("a\tb\nc&#10;d&amp;&quot;", value);
  EXPECT_EQ(value, "a b c\nd&\"");
}

}  // namespace
}  // namespace mwk
