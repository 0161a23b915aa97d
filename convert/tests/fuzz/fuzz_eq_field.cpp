// libFuzzer target for the EQ field parser: any field code converts, is handed back as text, or
// is not an EQ field; nothing throws, crashes or hangs.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "convert/eq_field.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view code(reinterpret_cast<const char*>(data), size);
  (void)mwk::convert_field(code);
  return 0;
}
