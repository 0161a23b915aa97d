// libFuzzer target for the OMML reader: fragments (strict parser), whole document parts
// (recovering parser, deep trees) and MathML text. Any input must end in LaTeX or in one of the
// converter's own failures, never a crash or a hang.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "convert/docx_equations.h"
#include "convert/mathml_to_latex.h"
#include "convert/omml_to_latex.h"
#include "foundation/errors.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  try {
    switch (data[0] % 3) {
      case 0: (void)mwk::omml_to_latex(text); break;
      case 1: (void)mwk::equations_in_document_xml(text); break;
      default: (void)mwk::mathml_text_to_latex(text); break;
    }
  } catch (const mwk::BadInput&) {
  } catch (const mwk::ConversionError&) {
  }
  return 0;
}
