// The LaTeX converter's failure: a short Chinese reason with the character position.
#pragma once

#include <string>

namespace mwk::latex {

// Throws ConversionError("<reason>（第 N 个字符）").
[[noreturn]] void fail(const std::string& reason, size_t position);

}  // namespace mwk::latex
