// The page templates (`templates/*.html`), rendered with `{{ name }}` placeholders whose values
// are HTML-escaped. The pages' scripts and styles live in `static/`.
#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace mwk::service {

using TemplateValues = std::map<std::string, std::string>;

std::string html_escape(const std::string& text);

// Replaces every `{{ name }}` by its escaped value (unknown names by nothing).
std::string render_template_text(const std::string& text, const TemplateValues& values);

// Renders `templates/<name>` from the resource folder; throws when the file is missing.
std::string render_template(const std::filesystem::path& templates_dir, const std::string& name,
                            const TemplateValues& values);

}  // namespace mwk::service
