// The OMML normal form the round-trip checks compare in: what no reader of the equation sees is
// left out.
#pragma once

#include <regex>
#include <string>

namespace mwk {

// The normal form: runs without text go (and an argument they leave empty is written as one
// empty element), an empty `m:rPr` is no `m:rPr` (both are the default style), adjacent runs
// with the same properties are one run, and runs without letters (digits, punctuation,
// operators, the replacement character) are upright with or without `m:sty p`: the style only
// changes the shape of letters.
inline std::string normal_form(std::string omml) {
  static const std::regex empty_run(R"(<m:r>(?:<m:rPr>(?:(?!</m:rPr>).)*</m:rPr>)?<m:t/></m:r>)");
  static const std::regex upright_digits(
      "<m:r><m:rPr><m:sty m:val=\"p\"/></m:rPr><m:t>((?:[\\x20-\\x3B\\x3D-\\x40\\x5B-\\x60\\x7B-\\x7E]|\xEF\xBF\xBD)+)</m:t>");
  static const std::regex adjacent(
      R"(<m:r>((?:<m:rPr>(?:(?!</m:rPr>).)*</m:rPr>)?)<m:t>([^<]*)</m:t></m:r><m:r>\1<m:t>([^<]*)</m:t></m:r>)");
  static const std::regex emptied(R"(<(m:[A-Za-z]+)></\1>)");
  omml = std::regex_replace(omml, empty_run, "");
  omml = std::regex_replace(omml, emptied, "<$1/>");
  for (std::size_t at; (at = omml.find("<m:rPr/>")) != std::string::npos;) omml.erase(at, 8);
  omml = std::regex_replace(omml, upright_digits, "<m:r><m:t>$1</m:t>");
  for (std::string before; before != omml;) {
    before = omml;
    omml = std::regex_replace(omml, adjacent, "<m:r>$1<m:t>$2$3</m:t></m:r>");
  }
  return omml;
}

}  // namespace mwk
