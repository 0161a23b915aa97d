#include "convert/mathml_to_latex.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "convert/omml_utf8.h"
#include "convert/omml_xml.h"
#include "foundation/errors.h"

namespace mwk {

namespace {

struct SymbolEntry {
  char32_t character;
  const char* command;
};

// Characters written as commands (each followed by one space).
constexpr SymbolEntry SYMBOLS[] = {
    {0x03B1, "\\alpha"},   {0x03B2, "\\beta"},    {0x03B3, "\\gamma"},      {0x03B4, "\\delta"},
    {0x03B5, "\\varepsilon"}, {0x03B6, "\\zeta"}, {0x03B7, "\\eta"},        {0x03B8, "\\theta"},
    {0x03B9, "\\iota"},    {0x03BA, "\\kappa"},   {0x03BB, "\\lambda"},     {0x03BC, "\\mu"},
    {0x03BD, "\\nu"},      {0x03BE, "\\xi"},      {0x03C0, "\\pi"},         {0x03C1, "\\rho"},
    {0x03C3, "\\sigma"},   {0x03C4, "\\tau"},     {0x03C5, "\\upsilon"},    {0x03C6, "\\varphi"},
    {0x03C7, "\\chi"},     {0x03C8, "\\psi"},     {0x03C9, "\\omega"},
    {0x0393, "\\Gamma"},   {0x0394, "\\Delta"},   {0x0398, "\\Theta"},      {0x039B, "\\Lambda"},
    {0x039E, "\\Xi"},      {0x03A0, "\\Pi"},      {0x03A3, "\\Sigma"},      {0x03A6, "\\Phi"},
    {0x03A8, "\\Psi"},     {0x03A9, "\\Omega"},
    {0x00D7, "\\times"},   {0x00F7, "\\div"},     {0x00B1, "\\pm"},         {0x2213, "\\mp"},
    {0x22C5, "\\cdot"},
    {0x2260, "\\neq"},     {0x2264, "\\leq"},     {0x2265, "\\geq"},        {0x2248, "\\approx"},
    {0x2261, "\\equiv"},   {0x221D, "\\propto"},  {0x221E, "\\infty"},      {0x2220, "\\angle"},
    {0x00B0, "^\\circ"},
    {0x2192, "\\rightarrow"}, {0x2190, "\\leftarrow"}, {0x2194, "\\leftrightarrow"},
    {0x21D2, "\\Rightarrow"}, {0x21D4, "\\Leftrightarrow"},
    {0x2211, "\\sum"},     {0x220F, "\\prod"},    {0x222B, "\\int"},        {0x222C, "\\iint"},
    {0x222E, "\\oint"},    {0x221A, "\\sqrt"},    {0x2202, "\\partial"},    {0x2207, "\\nabla"},
    {0x2208, "\\in"},      {0x2209, "\\notin"},   {0x2282, "\\subset"},     {0x2286, "\\subseteq"},
    {0x222A, "\\cup"},     {0x2229, "\\cap"},     {0x2205, "\\emptyset"},
    {0x2200, "\\forall"},  {0x2203, "\\exists"},  {0x00AC, "\\neg"},        {0x2227, "\\wedge"},
    {0x2228, "\\vee"},
    {0x2016, "\\|"},       {0x2026, "\\dots"},    {0x22EF, "\\cdots"},      {0x22EE, "\\vdots"},
    {0x22F1, "\\ddots"},
};
static_assert(std::size(SYMBOLS) == 77);

// Over-marks written as accent commands (U+203E is the overline pandoc writes for \\bar).
constexpr SymbolEntry ACCENTS[] = {
    {0x20D7, "\\vec"},  {0x0302, "\\hat"},   {0x0303, "\\tilde"}, {0x0304, "\\bar"},
    {0x0305, "\\bar"},  {0x0307, "\\dot"},   {0x0308, "\\ddot"},  {0x030C, "\\check"},
    {0x0306, "\\breve"}, {0x0301, "\\acute"}, {0x0300, "\\grave"}, {0x2192, "\\vec"},
    {U'^', "\\hat"},    {U'~', "\\tilde"},   {0x00AF, "\\bar"},   {0x02D9, "\\dot"},
    {0x00A8, "\\ddot"},  {0x203E, "\\bar"},
};

// Characters that must be escaped in LaTeX (backslash, ^ and ~ are deliberately left alone).
const char* escape_for(char32_t c) {
  switch (c) {
    case U'&': return "\\&";
    case U'%': return "\\%";
    case U'$': return "\\$";
    case U'#': return "\\#";
    case U'_': return "\\_";
    case U'{': return "\\{";
    case U'}': return "\\}";
    default: return nullptr;
  }
}

const char* symbol_for(char32_t c) {
  for (const SymbolEntry& e : SYMBOLS) {
    if (e.character == c) return e.command;
  }
  return nullptr;
}

const char* accent_for(std::string_view mark) {
  const std::u32string cps = omml_utf8::decode(mark);
  if (cps.size() != 1) return nullptr;
  for (const SymbolEntry& e : ACCENTS) {
    if (e.character == cps[0]) return e.command;
  }
  return nullptr;
}

// Symbols such as ∞ or ∂ that are upright anyway: their command is written, not \\mathrm{∞}.
bool is_upright_by_nature(std::string_view text) {
  const std::u32string cps = omml_utf8::decode(text);
  return !cps.empty() && std::all_of(cps.begin(), cps.end(), [](char32_t c) {
    return symbol_for(c) != nullptr && !(c >= 0x0391 && c <= 0x03C9);
  });
}

// Invisible operators (function application, invisible times/separator/plus) draw nothing.
bool is_invisible_operator(char32_t c) { return c >= 0x2061 && c <= 0x2064; }

std::string symbol_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : omml_utf8::decode(text)) {
    if (c < 0x80 && escape_for(c) == nullptr) {  // ASCII has no symbol commands
      out.push_back(static_cast<char>(c));
      continue;
    }
    if (const char* command = symbol_for(c)) {
      out += command;
      out += ' ';
    } else if (const char* escape = escape_for(c)) {
      out += escape;
    } else if (!is_invisible_operator(c)) {
      omml_utf8::append(out, c);
    }
  }
  return out;
}

std::string escaped_text(std::string_view text) {
  std::string out;
  for (char32_t c : omml_utf8::decode(text)) {
    if (const char* escape = escape_for(c)) out += escape;
    else omml_utf8::append(out, c);
  }
  return out;
}

bool ends_with_control_word(std::string_view latex) {
  std::size_t i = latex.size();
  while (i > 0 && ((latex[i - 1] >= 'a' && latex[i - 1] <= 'z') || (latex[i - 1] >= 'A' && latex[i - 1] <= 'Z'))) --i;
  if (i == latex.size() || i == 0 || latex[i - 1] != '\\') return false;
  std::size_t backslashes = 0;
  while (i > backslashes && latex[i - backslashes - 1] == '\\') ++backslashes;
  return backslashes % 2 == 1;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_plain_ascii_edge(unsigned char c) { return c < 0x80 && c != ' ' && !(c >= 0x09 && c <= 0x0D) && !(c >= 0x1C && c <= 0x1F); }

std::string trim(std::string_view text) {
  // Most texts start and end with a visible ASCII character: nothing to remove.
  if (text.empty() || (is_plain_ascii_edge(static_cast<unsigned char>(text.front())) &&
                       is_plain_ascii_edge(static_cast<unsigned char>(text.back())))) {
    return std::string(text);
  }
  const std::u32string cps = omml_utf8::decode(text);
  std::size_t first = 0;
  std::size_t last = cps.size();
  while (first < last && is_unicode_space(cps[first])) ++first;
  while (last > first && is_unicode_space(cps[last - 1])) --last;
  return omml_utf8::encode(std::u32string_view(cps).substr(first, last - first));
}

std::size_t code_points(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char ch) {
    return (static_cast<unsigned char>(ch) & 0xC0) != 0x80;
  }));
}

// An operator's symbol text, trimmed; a trailing command keeps its space so that it cannot run
// into a following letter (`\\times b`, never `\\timesb`).
std::string operator_text(std::string_view text) {
  std::string out = trim(symbol_text(text));
  if (ends_with_control_word(out)) out += ' ';
  return out;
}

std::string braced(std::string_view latex) { return "{" + trim(latex) + "}"; }

bool is_control_word(std::string_view text) {
  if (text.size() < 2 || text[0] != '\\') return false;
  return std::all_of(text.begin() + 1, text.end(), [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
  });
}

// A script base: bare when it is one character or one control word, braced otherwise.
std::string atom(std::string_view latex) {
  std::string t = trim(latex);
  if (code_points(t) <= 1 || is_control_word(t)) return t;
  return "{" + t + "}";
}

// Multi-letter upright names that LaTeX typesets as operators.
constexpr std::string_view FUNCTION_NAMES[] = {
    "arccos", "arcsin", "arctan", "arg", "cos", "cosh", "cot", "coth", "csc", "deg", "det", "dim",
    "exp",    "gcd",    "hom",    "inf", "ker", "lg",   "lim", "liminf", "limsup", "ln", "log",
    "max",    "min",    "Pr",     "sec", "sin", "sinh", "sup", "tan", "tanh",
};

bool is_function_name(std::string_view word) {
  return std::find(std::begin(FUNCTION_NAMES), std::end(FUNCTION_NAMES), word) != std::end(FUNCTION_NAMES);
}

// Bases below which limits are written as a subscript.
bool takes_limits(std::string_view base) {
  static constexpr std::string_view names[] = {
      "\\sum", "\\prod", "\\lim", "\\int", "\\max", "\\min", "\\sup", "\\inf",
      "\\liminf", "\\limsup", "\\det", "\\gcd", "\\Pr"};
  return std::find(std::begin(names), std::end(names), base) != std::end(names);
}

bool is_ascii_letter(std::string_view text) {
  return text.size() == 1 && ((text[0] >= 'a' && text[0] <= 'z') || (text[0] >= 'A' && text[0] <= 'Z'));
}

bool is_upright_letter(const MathmlNode& node) {
  const std::string* variant = node.attribute("mathvariant");
  return node.name == "mi" && variant != nullptr && *variant == "normal" && is_ascii_letter(node.text);
}

bool is_zero_thickness(const MathmlNode& node) {
  const std::string* thickness = node.attribute("linethickness");
  return thickness != nullptr && (*thickness == "0" || *thickness == "0pt");
}

// The bar-less two-part fraction this node is or holds alone (a delimiter's argument), or null.
const MathmlNode* barless_fraction(const MathmlNode& node) {
  const MathmlNode* candidate = &node;
  if (candidate->name == "mrow" && candidate->children.size() == 1) candidate = &candidate->children[0];
  if (candidate->name == "mfrac" && candidate->children.size() == 2 && is_zero_thickness(*candidate)) return candidate;
  return nullptr;
}

bool is_operator(const MathmlNode& node, std::string_view text) {
  return node.name == "mo" && trim(node.text) == text;
}

// The text of an over/under mark: its own text, or that of the one token a limit's row holds
// (a lower limit that is just `_` or a brace character is a mark too).
std::string mark_text(const MathmlNode& mark) {
  const MathmlNode* node = &mark;
  while (node->name == "mrow" && node->children.size() == 1) node = &node->children[0];
  return trim(node->text);
}

bool is_table(const MathmlNode& node) {
  const MathmlNode* inner = &node;
  while ((inner->name == "mrow" || inner->name == "mstyle") && inner->children.size() == 1) inner = &inner->children[0];
  return inner->name == "mtable";
}

// Delimiter characters that \\left and \\right accept, as LaTeX; nullptr for others.
const char* stretchy_delimiter(std::string_view text) {
  static constexpr std::pair<std::string_view, const char*> delimiters[] = {
      {"", "."},          {"(", "("},          {")", ")"},          {"[", "["},
      {"]", "]"},         {"{", "\\{"},        {"}", "\\}"},        {"|", "|"},
      {"\xE2\x80\x96", "\\|"},  // ‖
      {"\xE2\x9F\xA8", "\\langle "}, {"\xE2\x9F\xA9", "\\rangle "},  // ⟨ ⟩
      {"\xE2\x8C\x8A", "\\lfloor "}, {"\xE2\x8C\x8B", "\\rfloor "},  // ⌊ ⌋
      {"\xE2\x8C\x88", "\\lceil "},  {"\xE2\x8C\x89", "\\rceil "},   // ⌈ ⌉
  };
  for (const auto& [character, latex] : delimiters) {
    if (character == text) return latex;
  }
  return nullptr;
}

class Writer {
 public:
  std::string convert(const MathmlNode& node) {
    if (++depth_ > omml_xml::MAX_DEPTH * 4) throw ConversionError("公式嵌套过深");
    std::string out = convert_element(node);
    --depth_;
    return out;
  }

 private:
  std::string convert_element(const MathmlNode& node) {
    const std::string& name = node.name;
    const auto& kids = node.children;
    if (name == "mi" || name == "mn") {
      const std::string* variant = node.attribute("mathvariant");
      const bool upright = variant != nullptr && *variant == "normal";
      // Function names are upright as written or italic only because they stood in a function
      // name without a style of their own.
      if (name == "mi" && (upright || (variant != nullptr && *variant == "italic")) && is_function_name(node.text)) {
        return "\\" + node.text + " ";
      }
      if (upright && !node.text.empty() && !is_upright_by_nature(node.text)) {
        return "\\mathrm{" + escaped_text(node.text) + "}";
      }
      return symbol_text(node.text);
    }
    if (name == "mo") return operator_text(node.text);
    if (name == "mtext") {
      if (!trim(node.text).empty()) return "\\text{" + escaped_text(node.text) + "}";
      return "\\ ";
    }
    if (name == "mspace") return "\\,";
    if (name == "mfrac" && kids.size() == 2) {
      // A fraction without a bar is a plain stack; \binom would add parentheses the document does
      // not have (the parenthesised form is recognised in children()).
      const char* command = is_zero_thickness(node) ? "\\genfrac{}{}{0pt}{}" : "\\frac";
      return command + braced(convert(kids[0])) + braced(convert(kids[1]));
    }
    if (name == "msqrt") return "\\sqrt" + braced(children(kids));
    if (name == "mroot" && kids.size() == 2) {
      const std::string degree = convert(kids[1]);
      if (trim(degree).empty()) return "\\sqrt" + braced(convert(kids[0]));
      return "\\sqrt[" + degree + "]" + braced(convert(kids[0]));
    }
    if (name == "msup" && kids.size() == 2) return atom(convert(kids[0])) + "^" + braced(convert(kids[1]));
    if (name == "msub" && kids.size() == 2) return atom(convert(kids[0])) + "_" + braced(convert(kids[1]));
    if (name == "msubsup" && kids.size() == 3) {
      return atom(convert(kids[0])) + "_" + braced(convert(kids[1])) + "^" + braced(convert(kids[2]));
    }
    if (name == "mover" && kids.size() == 2) {
      const std::string base = convert(kids[0]);
      const std::string mark = mark_text(kids[1]);
      if (mark == "\xE2\x8F\x9E") return "\\overbrace" + braced(base);  // U+23DE
      if (const char* command = accent_for(mark)) {
        std::string accent = command;
        if (accent == "\\bar" && code_points(trim(base)) > 1) accent = "\\overline";
        return accent + braced(base);
      }
      const std::string over = convert(kids[1]);
      if (trim(over).empty()) return base;  // an empty upper limit adds nothing
      return "\\overset" + braced(over) + braced(base);
    }
    if (name == "munder" && kids.size() == 2) {
      const std::string base = convert(kids[0]);
      const std::string mark = mark_text(kids[1]);
      if (takes_limits(trim(base))) return base + "_" + braced(convert(kids[1]));
      if (mark == "\xE2\x8F\x9F") return "\\underbrace" + braced(base);  // U+23DF
      if (mark == "_" || mark == "\xCC\xB2") return "\\underline" + braced(base);
      const std::string under = convert(kids[1]);
      if (trim(under).empty()) return base;
      return "\\underset" + braced(under) + braced(base);
    }
    if (name == "munderover" && kids.size() == 3) {
      const std::string base = kids.empty() ? std::string() : convert(kids[0]);
      return base + "_" + braced(convert(kids[1])) + "^" + braced(convert(kids[2]));
    }
    if (name == "mfenced") {
      auto side = [&](const char* attribute, const char* fallback) {
        const std::string* value = node.attribute(attribute);
        if (value == nullptr) return std::string(fallback);
        return value->empty() ? std::string(".") : *value;
      };
      std::string out = "\\left" + side("open", "(");
      for (std::size_t i = 0; i < kids.size(); ++i) {
        if (i > 0) out += ",";
        out += convert(kids[i]);
      }
      return out + "\\right" + side("close", ")");
    }
    if (name == "menclose") {
      const std::string* notation = node.attribute("notation");
      const bool box = notation != nullptr && notation->find("box") != std::string::npos;
      return (box ? "\\boxed" : "\\overline") + braced(children(kids));
    }
    if (name == "mtable") {
      std::string out = "\\begin{matrix}";
      for (std::size_t r = 0; r < kids.size(); ++r) {
        if (r > 0) out += " \\\\ ";
        for (std::size_t c = 0; c < kids[r].children.size(); ++c) {
          if (c > 0) out += " & ";
          out += convert(kids[r].children[c]);
        }
      }
      return out + "\\end{matrix}";
    }
    if (name == "mrow" && kids.size() >= 3) {
      if (std::string fenced; stretchy_around_table(kids, fenced)) return fenced;
    }
    return children(kids);
  }

  // A delimiter around a table (a matrix in parentheses, cases) must grow with it: `\\left(`
  // … `\\right)` instead of two small characters.
  bool stretchy_around_table(const std::vector<MathmlNode>& kids, std::string& out) {
    const MathmlNode& open = kids.front();
    const MathmlNode& close = kids.back();
    if (open.name != "mo" || close.name != "mo") return false;
    const char* left = stretchy_delimiter(trim(open.text));
    const char* right = stretchy_delimiter(trim(close.text));
    if (left == nullptr || right == nullptr) return false;
    if (std::none_of(kids.begin() + 1, kids.end() - 1, is_table)) return false;
    out = std::string("\\left") + left + " ";
    for (std::size_t i = 1; i + 1 < kids.size(); ++i) out += convert(kids[i]);
    out += std::string(" \\right") + right;
    return true;
  }

  // The children concatenated. Upright single letters in a row are joined into one name, so that a
  // function name typed as separate runs reads `\sin`, and `(` + bar-less fraction + `)` is a
  // binomial.
  std::string children(const std::vector<MathmlNode>& kids) {
    std::string out;
    for (std::size_t i = 0; i < kids.size(); ++i) {
      const MathmlNode& kid = kids[i];
      const MathmlNode* stack = i + 2 < kids.size() ? barless_fraction(kids[i + 1]) : nullptr;
      if (stack != nullptr && is_operator(kid, "(") && is_operator(kids[i + 2], ")")) {
        const auto& parts = stack->children;
        out += "\\binom" + braced(convert(parts[0])) + braced(convert(parts[1]));
        i += 2;
        continue;
      }
      if (is_upright_letter(kid) && i + 1 < kids.size() && is_upright_letter(kids[i + 1])) {
        std::string word;
        std::size_t j = i;
        while (j < kids.size() && is_upright_letter(kids[j])) word += kids[j++].text;
        out += is_function_name(word) ? "\\" + word + " " : "\\mathrm{" + word + "}";
        i = j - 1;
        continue;
      }
      out += convert(kid);
    }
    return out;
  }

  int depth_ = 0;
};

// One backslash in front (not two) makes the following space a control space.
bool is_control_space(const std::u32string& s, std::size_t space_index) {
  std::size_t backslashes = 0;
  while (space_index > backslashes && s[space_index - backslashes - 1] == U'\\') ++backslashes;
  return backslashes % 2 == 1;
}

std::string tidy(std::string_view latex) {
  const std::u32string in = omml_utf8::decode(latex);
  std::u32string collapsed;
  collapsed.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (is_unicode_space(in[i])) {
      if (collapsed.empty() || collapsed.back() != U' ') collapsed.push_back(U' ');
      // A control space swallows its run of spaces but stays.
    } else {
      collapsed.push_back(in[i]);
    }
  }
  std::u32string out;
  out.reserve(collapsed.size());
  for (std::size_t i = 0; i < collapsed.size(); ++i) {
    const char32_t c = collapsed[i];
    if (c == U' ' && !is_control_space(collapsed, i)) {
      if (out.empty()) continue;
      const char32_t next = i + 1 < collapsed.size() ? collapsed[i + 1] : U'\0';
      if (next == U'\0' || next == U'_' || next == U'^' || next == U'{' || next == U'}') continue;
      const char32_t previous = out.back();
      if ((previous == U'{' || previous == U'}')) continue;
      out.push_back(c);
    } else {
      out.push_back(c);
    }
  }
  return omml_utf8::encode(out);
}

void collect_text(const xmlNode* node, std::string& out) {
  for (const xmlNode* c = node->children; c != nullptr; c = c->next) {
    if ((c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) && c->content) {
      out += reinterpret_cast<const char*>(c->content);
    } else if (c->type == XML_ELEMENT_NODE) {
      collect_text(c, out);
    }
  }
}

bool is_token(std::string_view name) {
  return name == "mi" || name == "mn" || name == "mo" || name == "mtext" || name == "ms";
}

MathmlNode from_xml(const xmlNode* element, int depth) {
  if (depth > omml_xml::MAX_DEPTH * 4) throw ConversionError("公式嵌套过深");
  std::string_view name = omml_xml::local_name(element);
  if (const std::size_t colon = name.find(':'); colon != std::string_view::npos) name.remove_prefix(colon + 1);
  MathmlNode node{std::string(name)};
  for (const xmlAttr* a = element->properties; a != nullptr; a = a->next) {
    std::string value;
    for (const xmlNode* t = a->children; t != nullptr; t = t->next) {
      if (t->content) value += reinterpret_cast<const char*>(t->content);
    }
    node.set(reinterpret_cast<const char*>(a->name), std::move(value));
  }
  if (is_token(node.name)) {
    collect_text(element, node.text);
    return node;
  }
  node.text = omml_xml::direct_text(element);
  for (const xmlNode* c = element->children; c != nullptr; c = c->next) {
    if (c->type == XML_ELEMENT_NODE) node.children.push_back(from_xml(c, depth + 1));
  }
  return node;
}

}  // namespace

std::string mathml_to_latex(const MathmlNode& math) {
  Writer writer;
  return tidy(writer.convert(math));
}

MathmlNode parse_mathml(std::string_view mathml) {
  omml_xml::DocPtr doc;
  try {
    doc = omml_xml::parse(mathml, omml_xml::ParseMode::fragment);
  } catch (const omml_xml::UndeclaredPrefix&) {
    // Prefixed MathML without its declaration: read it without namespaces.
    doc = omml_xml::parse(mathml, omml_xml::ParseMode::document);
  }
  return from_xml(xmlDocGetRootElement(doc.get()), 0);
}

std::string mathml_text_to_latex(std::string_view mathml) { return mathml_to_latex(parse_mathml(mathml)); }

}  // namespace mwk
