// libFuzzer target: MathML text from anywhere into the OMML converter. Input that is not XML
// fails with WrongForm; everything else converts.
#include <cstddef>
#include <cstdint>
#include <string>

#include "convert/mathml_to_omml.h"
#include "foundation/errors.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string mathml(reinterpret_cast<const char*>(data), size);
  try {
    mwk::mathml_to_omml(mathml);
  } catch (const mwk::WrongForm&) {
  }
  return 0;
}
