// The LaTeX -> OMML chain used by every insertion and clipboard path.
//
// latex_to_omml trims the LaTeX, converts it to MathML with our own converter, parses and
// normalises that tree and converts it to OMML. It either returns a complete OMML string or
// throws: std::invalid_argument "LaTeX 为空" for blank input, ConversionError (the converter's
// short Chinese reason with position) for malformed LaTeX. No state is kept between calls; any
// number of threads may call at once.
#pragma once

#include <string>
#include <string_view>

namespace mwk {

std::string latex_to_omml(std::string_view latex);

// The converter's MathML for the LaTeX as given (no trimming, default display mode).
std::string latex_to_mathml(std::string_view latex);

// `inline`: $latex$; anything else (default `block`): $$, newline, latex, newline, $$.
std::string latex_to_markdown(std::string_view latex, std::string_view mode = "block");

}  // namespace mwk
