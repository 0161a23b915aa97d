// libFuzzer target: the whole LaTeX -> MathML -> OMML chain. Any input either fails with the
// converter's own error (or the blank-input error) or gives a complete OMML string.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "convert/chain.h"
#include "foundation/errors.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string latex(reinterpret_cast<const char*>(data), size);
  try {
    std::string omml = mwk::latex_to_omml(latex);
    if (omml.rfind("<m:oMath", 0) != 0) std::abort();
  } catch (const mwk::ConversionError&) {
  } catch (const std::invalid_argument&) {
  }
  return 0;
}
