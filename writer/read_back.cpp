#include "writer/read_back.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cmath>
#include <memory>
#include <string_view>

#include "writer/flat_opc.h"

namespace mwk::writer {
namespace {

// The structures of Office Math (ECMA-376 Part 1, 22.1.2); everything else inside an m:oMath is
// runs, their properties and argument containers.
constexpr std::string_view STRUCTURES[] = {"acc",  "bar", "borderBox", "box",   "d",      "eqArr",   "f",
                                           "func", "groupChr", "limLow", "limUpp", "m", "nary", "phant",
                                           "rad",  "sPre", "sSub", "sSubSup", "sSup"};

bool in_math(const xmlNode* node) {
  return node->type == XML_ELEMENT_NODE && node->ns && node->ns->href && xmlStrEqual(node->ns->href, BAD_CAST M_NS);
}

bool is_structure(const xmlNode* node) {
  if (!in_math(node)) return false;
  const std::string_view name(reinterpret_cast<const char*>(node->name));
  for (auto s : STRUCTURES) {
    if (name == s) return true;
  }
  return false;
}

bool holds_structure(const xmlNode* node) {
  for (const xmlNode* child = node->children; child; child = child->next) {
    if (child->type != XML_ELEMENT_NODE) continue;
    if (is_structure(child) || holds_structure(child)) return true;
  }
  return false;
}

void survey(const xmlNode* node, MathShape& shape) {
  for (const xmlNode* child = node->children; child; child = child->next) {
    if (child->type != XML_ELEMENT_NODE) continue;
    if (in_math(child) && xmlStrEqual(child->name, BAD_CAST "oMath")) {
      shape.equations += 1;
      if (holds_structure(child)) {
        shape.structured = true;
        if (shape.equations == 1) shape.first_structured = true;
      }
      continue;
    }
    survey(child, shape);
  }
}

}  // namespace

MathShape math_shape(const std::string& xml) {
  MathShape shape;
  std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)> doc(
      xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "math.xml", "UTF-8",
                    XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_HUGE),
      xmlFreeDoc);
  if (!doc) return shape;
  const xmlNode* root = xmlDocGetRootElement(doc.get());
  if (!root) return shape;
  if (in_math(root) && xmlStrEqual(root->name, BAD_CAST "oMath")) {
    shape.equations = 1;
    shape.structured = shape.first_structured = holds_structure(root);
    return shape;
  }
  survey(root, shape);
  return shape;
}

bool left_linear(const MathShape& inserted, const MathShape& read_back) {
  return inserted.first_structured && read_back.equations > 0 && !read_back.structured;
}

bool answer_on_tapped_line(double y, const std::array<double, 4>& box) {
  const double top = box[1];
  const double line = box[3];
  return std::abs(y - (top + line / 2)) <= line;
}

}  // namespace mwk::writer
