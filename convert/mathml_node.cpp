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

void MathNode::remove(std::string_view name) {
  for (auto it = attributes.begin(); it != attributes.end(); ++it) {
    if (it->first == name) {
      attributes.erase(it);
      return;
    }
  }
}

void MathNode::append_string_value(std::string& out) const {
  out += text;
  for (const MathNode& c : children) c.append_string_value(out);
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

xmlNode* build_node(xmlDoc* doc, xmlNs* ns, const MathNode& n) {
  xmlNode* el = xmlNewDocNode(doc, ns, BAD_CAST std::string(n.tag).c_str(), nullptr);
  for (const auto& [k, v] : n.attributes) xmlNewProp(el, BAD_CAST k.c_str(), BAD_CAST v.c_str());
  if (!n.text.empty()) {
    xmlAddChild(el, xmlNewDocTextLen(doc, BAD_CAST n.text.data(), static_cast<int>(n.text.size())));
  }
  for (const MathNode& c : n.children) xmlAddChild(el, build_node(doc, ns, c));
  return el;
}

}  // namespace

xml::Document build_mathml_document(const MathNode& root) {
  xml::Document doc = xml::new_utf8_document();
  xmlNode* top = xmlNewDocNode(doc.get(), nullptr, BAD_CAST std::string(root.tag).c_str(), nullptr);
  xmlDocSetRootElement(doc.get(), top);
  xmlNs* ns = xmlNewNs(top, BAD_CAST xml::MATHML_NS, nullptr);
  xmlSetNs(top, ns);
  for (const auto& [k, v] : root.attributes) xmlNewProp(top, BAD_CAST k.c_str(), BAD_CAST v.c_str());
  if (!root.text.empty()) {
    xmlAddChild(top, xmlNewDocTextLen(doc.get(), BAD_CAST root.text.data(),
                                      static_cast<int>(root.text.size())));
  }
  for (const MathNode& c : root.children) xmlAddChild(top, build_node(doc.get(), ns, c));
  return doc;
}

std::string write_mathml(const MathNode& root) {
  std::string out;
  out.reserve(256);
  write_node(out, root, true);
  return out;
}

}  // namespace mwk
