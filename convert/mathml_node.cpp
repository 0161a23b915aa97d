#include "convert/mathml_node.h"

#include "convert/xml_util.h"

namespace mwk {

MathNode& MathNode::set(std::string_view name, std::string_view value) {
  for (auto& [k, v] : attributes) {
    if (k == name) {
      v = value;
      return *this;
    }
  }
  attributes.emplace_back(std::string(name), std::string(value));
  return *this;
}

const std::string* MathNode::attribute(std::string_view name) const {
  for (const auto& [k, v] : attributes) {
    if (k == name) return &v;
  }
  return nullptr;
}

bool MathNode::is_token() const {
  return tag == "mi" || tag == "mn" || tag == "mo" || tag == "mtext" || tag == "ms";
}

namespace {

void escape_into(std::string& out, std::string_view s, bool attribute) {
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"':
        if (attribute) {
          out += "&quot;";
        } else {
          out += c;
        }
        break;
      default: out += c;
    }
  }
}

void write_node(std::string& out, const MathNode& n, bool root) {
  out += '<';
  out += n.tag;
  if (root) {
    out += " xmlns=\"";
    out += xml::MATHML_NS;
    out += '"';
  }
  for (const auto& [k, v] : n.attributes) {
    out += ' ';
    out += k;
    out += "=\"";
    escape_into(out, v, true);
    out += '"';
  }
  if (n.text.empty() && n.children.empty()) {
    out += "/>";
    return;
  }
  out += '>';
  escape_into(out, n.text, false);
  for (const MathNode& c : n.children) write_node(out, c, false);
  out += "</";
  out += n.tag;
  out += '>';
}

}  // namespace

std::string write_mathml(const MathNode& root) {
  std::string out;
  out.reserve(256);
  write_node(out, root, true);
  return out;
}

}  // namespace mwk
