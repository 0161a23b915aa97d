#include "service/pages.h"

#include <fstream>
#include <sstream>

namespace mwk::service {

std::string html_escape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string render_template_text(const std::string& text, const TemplateValues& values) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (true) {
    auto open = text.find("{{", pos);
    if (open == std::string::npos) break;
    auto close = text.find("}}", open + 2);
    if (close == std::string::npos) break;
    out.append(text, pos, open - pos);
    std::string name = text.substr(open + 2, close - open - 2);
    auto first = name.find_first_not_of(' ');
    auto last = name.find_last_not_of(' ');
    name = first == std::string::npos ? "" : name.substr(first, last - first + 1);
    if (auto it = values.find(name); it != values.end()) out += html_escape(it->second);
    pos = close + 2;
  }
  out.append(text, pos, std::string::npos);
  return out;
}

std::string render_template(const std::filesystem::path& templates_dir, const std::string& name,
                            const TemplateValues& values) {
  auto path = templates_dir / name;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw std::filesystem::filesystem_error("template", path, std::make_error_code(std::errc::no_such_file_or_directory));
  }
  std::stringstream buffer;
  buffer << in.rdbuf();
  return render_template_text(buffer.str(), values);
}

}  // namespace mwk::service
