#include "writer/flat_opc.h"

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include <string>

#include "foundation/errors.h"

namespace mwk::writer {
namespace {

const std::string DECL = std::string("xmlns:m=\"") + M_NS + "\"";
const std::string R = "<m:r><m:t>x</m:t></m:r>";

TEST(FormulaParagraph, WrapsEveryFormIntoOneDisplayParagraph) {
  struct Case {
    const char* what;
    std::string omml;
    std::string expected;
  };
  const Case cases[] = {
      {"paragraph kept unchanged", "<m:oMathPara " + DECL + "><m:oMath>" + R + "</m:oMath></m:oMathPara>",
       "<m:oMathPara " + DECL + "><m:oMath>" + R + "</m:oMath></m:oMathPara>"},
      {"equation wrapped", "<m:oMath " + DECL + ">" + R + "</m:oMath>",
       "<m:oMathPara " + DECL + "><m:oMath " + DECL + ">" + R + "</m:oMath></m:oMathPara>"},
      {"first equation below another root, with its declaration",
       "<w:p xmlns:w=\"urn:w\" " + DECL + "><w:r/><m:oMath>" + R + "</m:oMath><m:oMath><m:r><m:t>y</m:t></m:r></m:oMath></w:p>",
       "<m:oMathPara " + DECL + "><m:oMath " + DECL + ">" + R + "</m:oMath></m:oMathPara>"},
  };
  for (const auto& c : cases) EXPECT_EQ(formula_paragraph(c.omml), c.expected) << c.what;
}

TEST(FormulaParagraph, RefusesMalformedOrEmptyInput) {
  const std::pair<std::string, std::string> cases[] = {
      {"<m:oMath " + DECL + ">", "公式转换结果不是合法的 XML"},
      {"plain text", "公式转换结果不是合法的 XML"},
      {"<root><oMath/></root>", "公式转换结果里没有 Office 公式"},
  };
  for (const auto& [omml, message] : cases) {
    try {
      formula_paragraph(omml);
      ADD_FAILURE() << omml;
    } catch (const BadInput& e) {
      EXPECT_EQ(e.message(), message);
    }
  }
}

TEST(InlineFormula, CutsTheEquationsOutOfTheParagraph) {
  struct Case {
    const char* what;
    std::string paragraph;
    std::string expected;
  };
  const Case cases[] = {
      {"declaration added to the cut", "<m:oMathPara " + DECL + "><m:oMathParaPr/><m:oMath>" + R + "</m:oMath></m:oMathPara>",
       "<m:oMath " + DECL + ">" + R + "</m:oMath>"},
      {"own declaration kept once", "<m:oMathPara " + DECL + "><m:oMath " + DECL + ">" + R + "</m:oMath></m:oMathPara>",
       "<m:oMath " + DECL + ">" + R + "</m:oMath>"},
      {"two equations from first start to last end",
       "<m:oMathPara " + DECL + "><m:oMath>" + R + "</m:oMath><m:oMath>" + R + "</m:oMath></m:oMathPara>",
       "<m:oMath " + DECL + ">" + R + "</m:oMath><m:oMath>" + R + "</m:oMath>"},
      {"no equation: the whole paragraph", "<m:oMathPara " + DECL + "/>", "<m:oMathPara " + DECL + "/>"},
  };
  for (const auto& c : cases) EXPECT_EQ(inline_formula(c.paragraph), c.expected) << c.what;
}

// Evaluates an XPath over the package with the prefixes it uses.
std::string xpath_text(xmlDocPtr doc, const char* expression) {
  xmlXPathContextPtr context = xmlXPathNewContext(doc);
  xmlXPathRegisterNs(context, BAD_CAST "pkg", BAD_CAST PKG_NS);
  xmlXPathRegisterNs(context, BAD_CAST "w", BAD_CAST W_NS);
  xmlXPathRegisterNs(context, BAD_CAST "m", BAD_CAST M_NS);
  xmlXPathRegisterNs(context, BAD_CAST "r", BAD_CAST PACKAGE_RELS_NS);
  xmlXPathObjectPtr result = xmlXPathEvalExpression(BAD_CAST expression, context);
  std::string text;
  if (result) {
    xmlChar* s = xmlXPathCastToString(result);
    text = reinterpret_cast<const char*>(s);
    xmlFree(s);
    xmlXPathFreeObject(result);
  }
  xmlXPathFreeContext(context);
  return text;
}

TEST(InsertionPackage, IsAFlatPackageWithTheFormulaInTheOneParagraph) {
  auto formula = inline_formula(formula_paragraph("<m:oMath " + DECL + ">" + R + "</m:oMath>"));
  auto package = insertion_package(formula);
  EXPECT_EQ(package.rfind("<?xml version=\"1.0\" standalone=\"yes\"?><?mso-application progid=\"Word.Document\"?>", 0), 0u);
  xmlDocPtr doc = xmlReadMemory(package.data(), static_cast<int>(package.size()), "pkg.xml", nullptr, XML_PARSE_NONET);
  ASSERT_NE(doc, nullptr);
  const std::pair<const char*, std::string> checks[] = {
      {"count(/pkg:package/pkg:part)", "2"},
      {"string(/pkg:package/pkg:part[1]/@pkg:name)", "/_rels/.rels"},
      {"string(/pkg:package/pkg:part[1]/@pkg:contentType)", "application/vnd.openxmlformats-package.relationships+xml"},
      {"string(//r:Relationship/@Id)", "rId1"},
      {"string(//r:Relationship/@Type)", OFFICE_DOCUMENT_REL},
      {"string(//r:Relationship/@Target)", "word/document.xml"},
      {"string(/pkg:package/pkg:part[2]/@pkg:name)", "/word/document.xml"},
      {"string(/pkg:package/pkg:part[2]/@pkg:contentType)",
       "application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"},
      {"count(//w:document/w:body/w:p)", "1"},
      {"count(//w:body/w:p/m:oMath)", "1"},
      {"string(//w:body/w:p/m:oMath/m:r/m:t)", "x"},
  };
  for (const auto& [expression, expected] : checks) EXPECT_EQ(xpath_text(doc, expression), expected) << expression;
  xmlFreeDoc(doc);
}

}  // namespace
}  // namespace mwk::writer
