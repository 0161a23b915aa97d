// Text rules that turn a model's answer into bare LaTeX.
//
// `clean_latex` strips the wrappers models put around a formula (code fences, `$$`, `\[ \]`,
// `\( \)`, `$`); `clean_cloud_text` first flattens a chat reply's `content` (a string, or a list of
// parts). Every engine that returns model text uses these, so the official service and the
// own-key cloud engines can never clean differently. `fix_cjk` and `tidy_spaces` undo two habits
// of the local OCR model: Chinese written as `\mathrm{恒 力}` and a space around every token.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace mwk::recognize {

std::string clean_latex(std::string_view text);
std::string clean_cloud_text(const nlohmann::json& content);

std::string fix_cjk(std::string_view latex);
std::string tidy_spaces(std::string_view latex);

}  // namespace mwk::recognize
