// The equations of a Word document (.docx), in document order, as LaTeX: native OMML equations
// (each outermost `m:oMath`) and legacy `EQ` fields (simple and complex fields).
//
// Reads `word/document.xml` from the package with libzip and scans it as omml_xml::scan_document
// does (the quick reader for plain XML, the recovering parser for anything else). A package that
// cannot be read throws BadInput; an equation that cannot be converted throws ConversionError.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "convert/omml_xml_tree.h"

namespace mwk {

struct DocumentEquation {
  enum class Source { omml, eq_field };
  Source source = Source::omml;
  // LaTeX; for an EQ field that did not convert, its field code as plain text.
  std::string latex;
  bool converted = true;
};

// One package member as bytes. Members larger than `max_bytes` are refused (BadInput).
std::string read_package_member(const std::filesystem::path& package, const std::string& member,
                                std::size_t max_bytes = 256u << 20);

// Equations in the text of a WordprocessingML main part.
std::vector<DocumentEquation> equations_in_document_xml(
    std::string_view document_xml, omml_xml::DocumentReader reader = omml_xml::DocumentReader::quick_when_plain);

// Equations of a .docx file.
std::vector<DocumentEquation> docx_equations(const std::filesystem::path& docx);

}  // namespace mwk
