#include "convert/latex_errors.h"

#include "foundation/errors.h"

namespace mwk::latex {

void fail(const std::string& reason, size_t position) {
  throw ConversionError(reason + "（第 " + std::to_string(position) + " 个字符）");
}

}  // namespace mwk::latex
