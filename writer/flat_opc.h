// The text the writer program's InsertXML takes for a formula: a flat-OPC package (one XML
// document holding the package's parts) whose document body is one paragraph with the formula.
//
// Callers may rely on:
//  - OMML that is not XML, or holds no m:oMath, raises BadInput.
//  - `formula_paragraph` is always an m:oMathPara that declares the m prefix.
//  - `inline_formula` cuts the m:oMath elements out of that paragraph, so the program places the
//    equation inline in the running text instead of on a line of its own.
#pragma once

#include <string>

namespace mwk::writer {

inline constexpr const char* W_NS = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
inline constexpr const char* M_NS = "http://schemas.openxmlformats.org/officeDocument/2006/math";
inline constexpr const char* PKG_NS = "http://schemas.microsoft.com/office/2006/xmlPackage";
inline constexpr const char* PACKAGE_RELS_NS = "http://schemas.openxmlformats.org/package/2006/relationships";
inline constexpr const char* OFFICE_DOCUMENT_REL =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument";

std::string formula_paragraph(const std::string& omml);
std::string inline_formula(const std::string& paragraph);
// The whole package with `formula_xml` inside the document's one w:p.
std::string insertion_package(const std::string& formula_xml);

}  // namespace mwk::writer
