// The equation package: a copy of the one-slide template presentation whose first shape's text
// frame holds the given equation. The presentation program has no call that turns OMML into a
// native equation, so it opens this package and copies the shape from there.
//
// Callers may rely on:
//  - OMML that is not XML, or holds no m:oMath, raises BadInput before any file is written.
//  - Every m:oMath of the input (several, from an m:oMathPara) lands in the one equation, in order;
//    comments and processing instructions inside are dropped.
//  - Every member of the template is copied in its order with its name, compression and time;
//    only the first placeholder of the slide part is replaced.
#pragma once

#include <filesystem>
#include <string>

#include "presentation/temp_files.h"

namespace mwk::presentation {

inline constexpr const char* TEMPLATE_NAME = "template.pptx";
inline constexpr const char* PLACEHOLDER = "__OMATH__";
inline constexpr const char* SLIDE_PART = "ppt/slides/slide1.xml";
inline constexpr const char* PACKAGE_PREFIX = "mwkdeck_eq_";
inline constexpr const char* MATH_NS = "http://schemas.openxmlformats.org/officeDocument/2006/math";

// The serialised element children of every m:oMath of `omml`, joined.
std::string equation_content(const std::string& omml);

// Writes a new package into `folder` (named mwkdeck_eq_<unique>.pptx), remembers it in `files`
// and returns its path.
std::filesystem::path build_equation_pptx(const std::string& omml, const std::filesystem::path& template_path,
                                          const std::filesystem::path& folder, TempFiles& files);

}  // namespace mwk::presentation
