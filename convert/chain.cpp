#include "convert/chain.h"

#include <stdexcept>

#include "convert/latex_parser.h"
#include "convert/mathml_node.h"
#include "convert/mathml_normalize.h"
#include "convert/mathml_to_omml.h"
#include "convert/unicode_text.h"
#include "foundation/text.h"

namespace mwk {
namespace {

// Only empty groups and comments (`{}`, `%...`): an empty equation would be inserted as success.
bool holds_nothing(const MathNode& node) {
  if (node.tag != "math" && node.tag != "mrow" && node.tag != "mstyle") return false;
  for (const MathNode& child : node.children) {
    if (!holds_nothing(child)) return false;
  }
  return true;
}

}  // namespace

std::string latex_to_mathml(std::string_view latex) { return write_mathml(latex::parse(latex)); }

std::string latex_to_omml(std::string_view latex) {
  std::string_view trimmed = trim_view(latex);
  if (trimmed.empty()) throw std::invalid_argument("LaTeX 为空");
  // The parser's tree is normalised and converted as it is, without a libxml2 copy: the same
  // OMML as the MathML text route (a test holds them equal), at a fraction of the cost.
  MathNode tree = latex::parse(trimmed);
  if (holds_nothing(tree)) throw std::invalid_argument("LaTeX 为空");
  normalize_mathml_tree(tree);
  return math_node_to_omml_string(tree);
}

std::string latex_to_markdown(std::string_view latex, std::string_view mode) {
  std::string_view trimmed = trim_view(latex);
  if (trimmed.empty()) throw std::invalid_argument("LaTeX is empty.");
  if (mode == "inline") return "$" + std::string(trimmed) + "$";
  return "$$\n" + std::string(trimmed) + "\n$$";
}

}  // namespace mwk
