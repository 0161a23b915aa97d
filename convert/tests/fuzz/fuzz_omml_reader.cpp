// libFuzzer target for the OMML reader: fragments (strict parser), whole document parts
// (recovering parser, deep trees) and MathML text. Any input must end in LaTeX or in one of the
// converter's own failures, never a crash or a hang; a document part must give the same equations
// through the quick reader as through libxml2 alone.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "convert/docx_equations.h"
#include "convert/mathml_to_latex.h"
#include "convert/omml_to_latex.h"
#include "foundation/errors.h"

namespace {

std::vector<std::string> document_equations(std::string_view text, mwk::omml_xml::DocumentReader reader) {
  std::vector<std::string> found;
  try {
    for (const auto& e : mwk::equations_in_document_xml(text, reader)) found.push_back(e.latex);
  } catch (const mwk::BadInput&) {
    found.push_back("refused");
  } catch (const mwk::ConversionError&) {
    found.push_back("refused");
  }
  return found;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  try {
    switch (data[0] % 3) {
      case 0: (void)mwk::omml_to_latex(text); break;
      case 1:
        if (document_equations(text, mwk::omml_xml::DocumentReader::quick_when_plain) !=
            document_equations(text, mwk::omml_xml::DocumentReader::libxml2)) {
          std::abort();
        }
        break;
      default: (void)mwk::mathml_text_to_latex(text); break;
    }
  } catch (const mwk::BadInput&) {
  } catch (const mwk::ConversionError&) {
  }
  return 0;
}
