// libFuzzer target: the LaTeX parser alone. Any input either fails with the converter's own
// error or gives MathML that is well-formed XML.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "convert/chain.h"
#include "convert/xml_util.h"
#include "foundation/errors.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string latex(reinterpret_cast<const char*>(data), size);
  std::string mathml;
  try {
    mathml = mwk::latex_to_mathml(latex);
  } catch (const mwk::ConversionError&) {
    return 0;
  }
  // Throws (and so crashes the run) when the converter wrote broken XML.
  mwk::xml::Document doc = mwk::xml::parse(mathml, "MathML", true);
  if (mwk::xml::local_name(mwk::xml::root_of(doc)) != "math") std::abort();
  return 0;
}
