// libFuzzer target, differential: LaTeX that the forward converter accepts goes to OMML, back to
// LaTeX and to OMML again. A crash, the forward converter refusing the reverse's LaTeX, or a
// second OMML that differs from the first (in the normal form of omml_normal_form.h; chemistry
// aside) aborts.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "convert/chain.h"
#include "convert/omml_to_latex.h"
#include "convert/tests/omml_normal_form.h"
#include "foundation/errors.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string latex(reinterpret_cast<const char*>(data), size);
  std::string first;
  try {
    first = mwk::latex_to_omml(latex);
  } catch (const mwk::ConversionError&) {
    return 0;
  } catch (const std::invalid_argument&) {
    return 0;
  }
  std::string back;
  try {
    back = mwk::omml_to_latex(first);
  } catch (const mwk::ConversionError&) {
    return 0;  // nesting deeper than the reverse reads: refused the same way, not a fault
  }
  std::string second;
  try {
    second = mwk::latex_to_omml(back);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "refused our own LaTeX: %s\n  -> %s\n  %s\n", latex.c_str(), back.c_str(), e.what());
    std::abort();
  }
  // \ce rewrites chemistry into LaTeX before converting; it comes back as that LaTeX, grouped as
  // the reverse reads it (the round-trip test lists the same exception).
  const bool chemistry = latex.find("\\ce") != std::string::npos;
  if (!chemistry && mwk::normal_form(first) != mwk::normal_form(second)) {
    std::fprintf(stderr, "changed equation: %s\n  -> %s\n", latex.c_str(), back.c_str());
    std::abort();
  }
  return 0;
}
