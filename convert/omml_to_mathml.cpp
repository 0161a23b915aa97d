#include "convert/omml_to_mathml.h"

#include <algorithm>
#include <array>
#include <optional>

#include "convert/omml_utf8.h"
#include "convert/omml_xml.h"
#include "convert/omml_xml_tree.h"
#include "foundation/errors.h"

namespace mwk {

namespace {

using omml_xml::Node;
using omml_xml::Ns;


struct CodeRange {
  char32_t first;
  char32_t last;
};

// Characters that become `mo`; everything else but the ASCII digits is an identifier.
constexpr CodeRange OPERATOR_RANGES[] = {
    {0x0021, 0x0023}, {0x0026, 0x0026}, {0x0028, 0x0029}, {0x002B, 0x002F}, {0x003A, 0x0040},
    {0x005B, 0x0060}, {0x007B, 0x007E}, {0x00A1, 0x00A1}, {0x00A6, 0x00A6}, {0x00A8, 0x00A8},
    {0x00AC, 0x00AC}, {0x00AF, 0x00B4}, {0x00B7, 0x00B7}, {0x00B9, 0x00B9}, {0x00BF, 0x00BF},
    {0x00D7, 0x00D7}, {0x00F7, 0x00F7}, {0x02C7, 0x02C7}, {0x02D8, 0x02D9}, {0x02DC, 0x02DD},
    {0x0300, 0x0338}, {0x033F, 0x033F}, {0x2000, 0x2006}, {0x2009, 0x200A}, {0x2010, 0x2010},
    {0x2012, 0x2014}, {0x2016, 0x2016}, {0x2020, 0x2022}, {0x2024, 0x2026}, {0x2032, 0x2034},
    {0x203C, 0x203C}, {0x2040, 0x2040}, {0x2044, 0x2044}, {0x204E, 0x2050}, {0x2057, 0x2057},
    {0x2061, 0x2063}, {0x2070, 0x2070}, {0x2074, 0x207E}, {0x2080, 0x208E}, {0x20D0, 0x20E1},
    {0x20E4, 0x20EA}, {0x2140, 0x2140}, {0x2146, 0x2146}, {0x2190, 0x21B3}, {0x21B6, 0x21B7},
    {0x21BA, 0x21E9}, {0x21F3, 0x2204}, {0x2206, 0x220D}, {0x220F, 0x221D}, {0x2223, 0x223E},
    {0x2240, 0x22A3}, {0x22A5, 0x22BD}, {0x22C0, 0x22FF}, {0x2305, 0x2306}, {0x2308, 0x230B},
    {0x231C, 0x231F}, {0x2322, 0x2323}, {0x2329, 0x232A}, {0x233D, 0x233D}, {0x233F, 0x233F},
    {0x23B0, 0x23B1}, {0x23DC, 0x23E0}, {0x2502, 0x2502}, {0x251C, 0x251C}, {0x2524, 0x2524},
    {0x252C, 0x252C}, {0x2534, 0x2534}, {0x2581, 0x2581}, {0x2588, 0x2588}, {0x2592, 0x2592},
    {0x25A0, 0x25A1}, {0x25AD, 0x25AD}, {0x25B2, 0x25B9}, {0x25BC, 0x25C5}, {0x25CA, 0x25CB},
    {0x25E6, 0x25E6}, {0x25EB, 0x25EC}, {0x25F8, 0x25FF}, {0x2605, 0x2606}, {0x2772, 0x2773},
    {0x27D1, 0x27EB}, {0x27F0, 0x27FF}, {0x2900, 0x2980}, {0x2982, 0x299A}, {0x29B6, 0x29B9},
    {0x29C0, 0x29C1}, {0x29C4, 0x29C8}, {0x29CE, 0x29DB}, {0x29DF, 0x29DF}, {0x29E1, 0x29E6},
    {0x29EB, 0x29EB}, {0x29F4, 0x2AE0}, {0x2AE2, 0x2AF0}, {0x2AF2, 0x2AFF}, {0x2B04, 0x2B04},
    {0x2B06, 0x2B07}, {0x2B0C, 0x2B0D}, {0x3014, 0x3019}, {0xFF01, 0xFF01}, {0xFF06, 0xFF06},
    {0xFF08, 0xFF09}, {0xFF0B, 0xFF0F}, {0xFF1A, 0xFF20}, {0xFF3B, 0xFF3F}, {0xFF5B, 0xFF5D},
};

bool is_operator_char(char32_t c) {
  auto it = std::upper_bound(std::begin(OPERATOR_RANGES), std::end(OPERATOR_RANGES), c,
                             [](char32_t value, const CodeRange& r) { return value < r.first; });
  if (it == std::begin(OPERATOR_RANGES)) return false;
  --it;
  return c <= it->last;
}

bool is_digit(char32_t c) { return c >= U'0' && c <= U'9'; }

// Combining marks found in accents, written as their spacing forms.
char32_t reverse_accent(char32_t c) {
  switch (c) {
    case 0x0300: case 0x0316: return 0x0060;
    case 0x0301: case 0x0317: return 0x00B4;
    case 0x0302: case 0x032D: return 0x005E;
    case 0x0303: case 0x0330: return 0x007E;
    case 0x0305: case 0x0332: return 0x002D;
    case 0x0306: case 0x032E: return 0x02D8;
    case 0x0307: return 0x02D9;
    case 0x0308: case 0x0324: return 0x00A8;
    case 0x030B: return 0x02DD;
    case 0x030C: case 0x032C: return 0x02C7;
    case 0x0323: return 0x002E;
    case 0x20D6: case 0x20EE: return 0x2190;
    case 0x20D7: case 0x20EF: return 0x2192;
    default: return c;
  }
}

// A property element inside a property container: absent, present without m:val, or with one.
struct Property {
  bool present = false;
  bool has_value = false;
  std::string value;  // empty when present without m:val

  // Loose flag: present and not switched off explicitly.
  bool loose() const { return present && !(value == "off" || value == "0" || value == "false"); }
  // Strict flag: only an explicit yes.
  bool strict() const { return present && (value == "on" || value == "1" || value == "true"); }
  bool equals(std::string_view v) const { return present && value == v; }
};

bool read_val(const Node* element, std::string& out) {
  if (omml_xml::attribute(element, "val", Ns::omml, out)) return true;
  return omml_xml::attribute(element, "val", Ns::none, out);
}

Property property(const Node* container, const char* name) {
  Property p;
  const Node* element = omml_xml::child(container, Ns::omml, name);
  if (element == nullptr) return p;
  p.present = true;
  p.has_value = read_val(element, p.value);
  return p;
}

std::string text_with_nbsp(const Node* t) {
  std::string out;
  for (const Node* c = t->child; c != nullptr; c = c->next) {
    if (!c->is_text) continue;
    for (char ch : c->text) {
      if (ch == ' ') out += "\xC2\xA0";
      else out.push_back(ch);
    }
  }
  return out;
}

std::vector<std::string> run_texts(const Node* run) {
  std::vector<std::string> texts;
  for (const Node* c = run->child; c != nullptr; c = c->next) {
    if (c->is(Ns::omml, "t")) texts.push_back(text_with_nbsp(c));
  }
  return texts;
}

struct Token {
  const char* kind;  // "mi", "mn" or "mo"
  std::string text;
};

// Calls emit(kind, text) for each token, left to right.
template <typename Emit>
void each_token(std::string_view text, bool group_letters, Emit&& emit) {
  const std::size_t n = text.size();
  std::size_t i = 0;
  // Works on bytes: every token is a slice of the text.
  auto peek = [&](std::size_t at, std::size_t* after = nullptr) {
    std::size_t j = at;
    const char32_t c = omml_utf8::next(text, j);
    if (after) *after = j;
    return c;
  };
  while (i < n) {
    std::size_t after = 0;
    const char32_t c = peek(i, &after);
    if (is_digit(c)) {
      std::size_t j = after;
      while (j < n && text[j] >= '0' && text[j] <= '9') ++j;
      while (j + 1 < n && (text[j] == '.' || text[j] == ',') && text[j + 1] >= '0' && text[j + 1] <= '9') {
        // "1,2,3" is a list, not a number with two group separators.
        if (j >= 2 && text[j - 2] == text[j]) break;
        j += 1;
        while (j < n && text[j] >= '0' && text[j] <= '9') ++j;
      }
      emit("mn", text.substr(i, j - i));
      i = j;
    } else if (is_operator_char(c)) {
      emit("mo", text.substr(i, after - i));
      i = after;
    } else {
      std::size_t j = after;
      if (group_letters) {
        while (j < n) {
          std::size_t next = 0;
          const char32_t d = peek(j, &next);
          if (is_digit(d) || is_operator_char(d)) break;
          j = next;
        }
      }
      emit("mi", text.substr(i, j - i));
      i = j;
    }
  }
}

std::vector<Token> tokenize(std::string_view text, bool group_letters) {
  std::vector<Token> tokens;
  each_token(text, group_letters, [&](const char* kind, std::string_view token) {
    tokens.push_back({kind, std::string(token)});
  });
  return tokens;
}

std::size_t code_point_count(std::string_view text) {
  std::size_t count = 0;
  for (char ch : text) {
    if ((static_cast<unsigned char>(ch) & 0xC0) != 0x80) ++count;
  }
  return count;
}

// Style of a run from its m:scr and m:sty; empty for none.
std::string run_variant(const Node* rpr) {
  const Property scr = property(rpr, "scr");
  const Property sty = property(rpr, "sty");
  const std::string& s = sty.value;
  const bool bold = sty.present && (s == "b" || s == "bi");
  if (!scr.present || scr.value.empty() || scr.value == "roman") {
    if (!sty.present) return "";
    if (s == "p") return "normal";
    if (s == "b") return "bold";
    if (s == "bi") return "bold-italic";
    return "";
  }
  const std::string& script = scr.value;
  if (script == "script") return bold ? "bold-script" : "script";
  if (script == "fraktur") return bold ? "bold-fraktur" : "fraktur";
  if (script == "double-struck") return "double-struck";
  if (script == "sans-serif") {
    if (sty.present && s == "b") return "bold-sans-serif";
    if (sty.present && s == "i") return "sans-serif-italic";
    if (sty.present && s == "bi") return "sans-serif-bold-italic";
    return "sans-serif";
  }
  if (script == "monospace") return "monospace";
  return "";
}

bool is_falsy(const std::string& v) { return v == "off" || v == "0" || v == "false"; }

class Converter {
 public:
  // Children of a container, in document order. `row_counter` is set only for the direct
  // children of an equation-array row.
  void content(const Node* container, bool in_function, std::vector<MathmlNode>& out,
               int* row_counter = nullptr) {
    if (container == nullptr) return;
    DepthGuard guard(depth_);
    std::size_t elements = 0;
    for (const Node* c = container->child; c != nullptr; c = c->next) elements += c->is_text ? 0 : 1;
    out.reserve(out.size() + elements);
    for (const Node* c = container->child; c != nullptr; c = c->next) {
      if (c->is_text) continue;
      if (row_counter != nullptr && c->is(Ns::omml, "r")) {
        row_run(c, *row_counter, out);
        continue;
      }
      if (!c->in(Ns::omml)) {
        if (c->is(Ns::word, "del")) continue;
        content(c, in_function, out);
        continue;
      }
      element(c, in_function, out);
    }
  }

 private:
  struct DepthGuard {
    explicit DepthGuard(int& depth) : depth_(depth) {
      if (++depth_ > omml_xml::MAX_DEPTH) {
        --depth_;
        throw ConversionError("公式嵌套过深");
      }
    }
    ~DepthGuard() { --depth_; }
    int& depth_;
  };

  std::vector<MathmlNode> arg(const Node* element, bool in_function, bool allow_style) {
    std::vector<MathmlNode> nodes;
    if (element == nullptr) return nodes;
    content(element, in_function, nodes);
    if (allow_style) {
      const Node* arg_pr = omml_xml::child(element, Ns::omml, "argPr");
      const Node* level = omml_xml::child(arg_pr, Ns::omml, "scrLvl");
      std::string value;
      if (level != nullptr && read_val(level, value)) {
        MathmlNode style("mstyle");
        style.set("scriptlevel", value);
        style.children = std::move(nodes);
        nodes.clear();
        nodes.push_back(std::move(style));
      }
    }
    return nodes;
  }

  MathmlNode mrow(const Node* element, bool in_function, bool allow_style = true) {
    MathmlNode row("mrow");
    row.children = arg(element, in_function, allow_style);
    return row;
  }

  MathmlNode part(const Node* parent, const char* name, bool in_function, bool allow_style = true) {
    return mrow(omml_xml::child(parent, Ns::omml, name), in_function, allow_style);
  }

  static const Node* props(const Node* element, const char* name) {
    return omml_xml::child(element, Ns::omml, name);
  }

  void element(const Node* el, bool fn, std::vector<MathmlNode>& out) {
    const std::string_view name = el->name;
    if (omml_xml::same_text(name, "r")) return run(el, fn, out);
    if (omml_xml::same_text(name, "f")) return out.push_back(fraction(el, fn));
    if (omml_xml::same_text(name, "rad")) return out.push_back(radical(el, fn));
    if (omml_xml::same_text(name, "sSup")) return out.push_back(scripts("msup", el, fn, {"e", "sup"}));
    if (omml_xml::same_text(name, "sSub")) return out.push_back(scripts("msub", el, fn, {"e", "sub"}));
    if (omml_xml::same_text(name, "sSubSup")) return out.push_back(scripts("msubsup", el, fn, {"e", "sub", "sup"}));
    if (omml_xml::same_text(name, "sPre")) return out.push_back(prescripts(el, fn));
    if (omml_xml::same_text(name, "acc")) return out.push_back(accent(el, fn));
    if (omml_xml::same_text(name, "bar")) return out.push_back(bar(el, fn));
    if (omml_xml::same_text(name, "groupChr")) return out.push_back(group_character(el, fn));
    if (omml_xml::same_text(name, "limLow")) return out.push_back(scripts("munder", el, fn, {"e", "lim"}));
    if (omml_xml::same_text(name, "limUpp")) return out.push_back(scripts("mover", el, fn, {"e", "lim"}));
    if (omml_xml::same_text(name, "func")) return out.push_back(function(el, fn));
    if (omml_xml::same_text(name, "box")) {
      for (MathmlNode& n : arg(omml_xml::child(el, Ns::omml, "e"), fn, true)) out.push_back(std::move(n));
      return;
    }
    if (omml_xml::same_text(name, "borderBox")) return out.push_back(border_box(el, fn));
    if (omml_xml::same_text(name, "phant")) return out.push_back(phantom(el, fn));
    if (omml_xml::same_text(name, "d")) return out.push_back(delimiter(el, fn));
    if (omml_xml::same_text(name, "nary")) return out.push_back(nary(el, fn));
    if (omml_xml::same_text(name, "m")) return out.push_back(matrix(el, fn));
    if (omml_xml::same_text(name, "eqArr")) return out.push_back(equation_array(el, fn));
    if (omml_xml::same_text(name, "oMath") || omml_xml::same_text(name, "oMathPara")) return content(el, fn, out);
    // Property containers and stray arguments give nothing.
  }

  // Digits in a style of their own (a bold zero vector, a double-struck one) keep it; upright is
  // how digits are set anyway.
  static bool styled_number(const std::string& variant) { return !variant.empty() && variant != "normal"; }

  void run(const Node* r, bool fn, std::vector<MathmlNode>& out) {
    const Node* rpr = props(r, "rPr");
    const bool normal_text = property(rpr, "nor").loose();
    std::string variant;
    if (!normal_text) variant = run_variant(rpr);
    for (const Node* t = r->child; t != nullptr; t = t->next) {
      if (!t->is(Ns::omml, "t")) continue;
      std::string text = text_with_nbsp(t);
      if (normal_text) {  // one mtext with the first text; further texts of the run are dropped
        MathmlNode& node = out.emplace_back("mtext", std::move(text));
        // Bold or sans-serif text (\textbf, \textsf) keeps its look.
        const std::string text_variant = run_variant(rpr);
        if (text_variant == "bold" || text_variant == "sans-serif") node.attributes.emplace_back("mathvariant", text_variant);
        return;
      }
      each_token(text, fn, [&](const char* kind, std::string_view token) {
        MathmlNode& node = out.emplace_back(kind, std::string(token));
        if (kind[1] == 'n' && styled_number(variant)) node.attributes.emplace_back("mathvariant", variant);
        if (kind[1] != 'i') return;  // only identifiers (and styled numbers) are styled
        if (!variant.empty()) {
          node.attributes.emplace_back("mathvariant", variant);
        } else if (fn && code_point_count(node.text) > 1) {
          node.attributes.emplace_back("mathvariant", "italic");
        }
      });
    }
    if (normal_text) out.emplace_back("mtext");
  }

  // The run's style is kept as in any other run: an aligned row with \mathbb{R} must not come back
  // as a plain R.
  void row_run(const Node* r, int& counter, std::vector<MathmlNode>& out) {
    std::string joined;
    for (const std::string& text : run_texts(r)) joined += text;
    const Node* rpr = props(r, "rPr");
    const bool normal_text = property(rpr, "nor").loose();
    const std::string variant = normal_text ? std::string() : run_variant(rpr);
    std::size_t start = 0;
    bool first = true;
    while (true) {
      const std::size_t amp = joined.find('&', start);
      const std::string_view piece =
          std::string_view(joined).substr(start, amp == std::string::npos ? std::string::npos : amp - start);
      if (!first) {
        ++counter;
        out.emplace_back(counter % 2 == 1 ? "malignmark" : "maligngroup");
      }
      first = false;
      for (Token& token : tokenize(piece, false)) {
        MathmlNode& node = out.emplace_back(normal_text ? "mtext" : token.kind, std::move(token.text));
        if ((!variant.empty() && omml_xml::same_text(node.name, "mi")) ||
            (omml_xml::same_text(node.name, "mn") && styled_number(variant))) {
          node.attributes.emplace_back("mathvariant", variant);
        }
      }
      if (amp == std::string::npos) break;
      start = amp + 1;
    }
  }

  MathmlNode fraction(const Node* el, bool fn) {
    const Property type = property(props(el, "fPr"), "type");
    MathmlNode num = part(el, "num", fn);
    MathmlNode den = part(el, "den", fn);
    MathmlNode result("mfrac");
    if (type.equals("lin")) {
      // A row, marked as one fraction so that LaTeX written from it keeps the parts together.
      result = MathmlNode("mrow");
      result.set("class", "linear-fraction");
      result.children.push_back(std::move(num));
      result.children.emplace_back("mo", "/");
      result.children.push_back(std::move(den));
      return result;
    }
    if (type.equals("skw")) result.set("bevelled", "true");
    if (type.equals("noBar")) result.set("linethickness", "0pt");
    result.children.push_back(std::move(num));
    result.children.push_back(std::move(den));
    return result;
  }

  MathmlNode radical(const Node* el, bool fn) {
    if (property(props(el, "radPr"), "degHide").loose()) {
      MathmlNode root("msqrt");
      root.children = arg(omml_xml::child(el, Ns::omml, "e"), fn, true);
      return root;
    }
    MathmlNode root("mroot");
    root.children.push_back(part(el, "e", fn));
    root.children.push_back(part(el, "deg", fn, false));
    return root;
  }

  MathmlNode scripts(const char* tag, const Node* el, bool fn, std::initializer_list<const char*> parts) {
    MathmlNode node(tag);
    for (const char* p : parts) node.children.push_back(part(el, p, fn));
    return node;
  }

  MathmlNode prescripts(const Node* el, bool fn) {
    MathmlNode node("mmultiscripts");
    node.children.push_back(part(el, "e", fn));
    node.children.emplace_back("mprescripts");
    for (const char* name : {"sub", "sup"}) {
      const Node* script = omml_xml::child(el, Ns::omml, name);
      bool has_element = false;
      for (const Node* c = script ? script->child : nullptr; c != nullptr; c = c->next) {
        if (!c->is_text) has_element = true;
      }
      if (has_element) node.children.push_back(mrow(script, fn));
      else node.children.emplace_back("none");
    }
    return node;
  }

  static std::string accent_mark_variant(const Node* base, const std::string& mark_kind) {
    std::vector<const Node*> rprs;
    for (const Node* c = base ? base->child : nullptr; c != nullptr; c = c->next) {
      if (!c->is(Ns::omml, "r")) continue;
      if (const Node* rpr = omml_xml::child(c, Ns::omml, "rPr")) rprs.push_back(rpr);
    }
    bool any_normal_text = false;
    std::optional<std::string> first_valued_normal_text;
    for (const Node* rpr : rprs) {
      const Property nor = property(rpr, "nor");
      if (!nor.present) continue;
      any_normal_text = true;
      if (nor.has_value && !first_valued_normal_text) first_valued_normal_text = nor.value;
    }
    if (any_normal_text && !(first_valued_normal_text && is_falsy(*first_valued_normal_text))) {
      return "normal";
    }
    if (mark_kind != "mi") return "";
    std::vector<std::string> styles;
    std::vector<std::string> scripts;
    for (const Node* rpr : rprs) {
      const Property sty = property(rpr, "sty");
      if (sty.present) styles.push_back(sty.value);
      const Property scr = property(rpr, "scr");
      if (scr.present) scripts.push_back(scr.value);
    }
    auto has = [](const std::vector<std::string>& list, std::string_view v) {
      return std::find(list.begin(), list.end(), v) != list.end();
    };
    const bool bold = has(styles, "b") || has(styles, "bi");
    if (has(scripts, "monospace")) return "monospace";
    if (has(scripts, "sans-serif")) {
      if (has(styles, "i")) return "sans-serif-italic";
      if (has(styles, "b")) return "bold-sans-serif";
      if (has(styles, "bi")) return "sans-serif-bold-italic";
      return "sans-serif";
    }
    if (has(scripts, "fraktur")) return bold ? "bold-fraktur" : "fraktur";
    if (has(scripts, "double-struck")) return "double-struck";
    if (has(scripts, "script")) return bold ? "bold-script" : "script";
    if (scripts.empty() || has(scripts, "") || has(scripts, "roman")) {
      if (has(styles, "b")) return "bold";
      if (has(styles, "i")) return "";
      if (has(styles, "p")) return "normal";
      if (has(styles, "bi")) return "bold-italic";
    }
    return "";
  }

  MathmlNode accent(const Node* el, bool fn) {
    const Property chr = property(props(el, "accPr"), "chr");
    std::optional<char32_t> mark_char;
    if (!chr.present) {
      mark_char = 0x0302;
    } else if (!chr.value.empty()) {
      mark_char = omml_utf8::decode(chr.value).front();
    }
    std::string kind = "mo";
    std::string text;
    if (mark_char) {
      const char32_t c = reverse_accent(*mark_char);
      kind = is_digit(c) ? "mn" : is_operator_char(c) ? "mo" : "mi";
      text = omml_utf8::encode(c);
    }
    const Node* base = omml_xml::child(el, Ns::omml, "e");
    MathmlNode mark(kind, text);
    if (mark_char) {
      const std::string variant = accent_mark_variant(base, kind);
      if (!variant.empty()) mark.set("mathvariant", variant);
    }
    MathmlNode over("mover");
    over.set("accent", "true");
    over.children.push_back(mrow(base, fn));
    over.children.push_back(std::move(mark));
    return over;
  }

  MathmlNode bar(const Node* el, bool fn) {
    const bool top = property(props(el, "barPr"), "pos").equals("top");
    MathmlNode node(top ? "mover" : "munder");
    node.set(top ? "accent" : "underaccent", "false");
    node.children.push_back(part(el, "e", fn));
    node.children.emplace_back("mo", top ? "\xC2\xAF" : "_");
    return node;
  }

  MathmlNode group_character(const Node* el, bool fn) {
    const Node* pr = props(el, "groupChrPr");
    const Property chr = property(pr, "chr");
    std::string mark_text = "\xE2\x8F\x9F";  // U+23DF bottom curly bracket
    if (chr.present) {
      mark_text = chr.value.empty() ? std::string() : omml_utf8::encode(omml_utf8::decode(chr.value).front());
    }
    const bool top = property(pr, "pos").equals("top");
    MathmlNode mark("mo", mark_text);
    MathmlNode body = part(el, "e", fn);
    MathmlNode node;
    if (property(pr, "vertJc").equals("bot")) {
      node = MathmlNode("mover");
      node.set("accent", "false");
    } else {
      node = MathmlNode("munder");
      node.set("accentunder", "false");
    }
    const bool mark_first = node.name == "mover" ? !top : top;
    if (mark_first) {
      node.children.push_back(std::move(mark));
      node.children.push_back(std::move(body));
    } else {
      node.children.push_back(std::move(body));
      node.children.push_back(std::move(mark));
    }
    return node;
  }

  MathmlNode function(const Node* el, bool fn) {
    MathmlNode row("mrow");
    row.children.push_back(part(el, "fName", true, false));
    row.children.emplace_back("mo", "\xE2\x81\xA1");  // U+2061 function application
    row.children.push_back(part(el, "e", fn));
    return row;
  }

  MathmlNode border_box(const Node* el, bool fn) {
    const Node* pr = props(el, "borderBoxPr");
    const bool hide_left = property(pr, "hideLeft").strict();
    const bool hide_right = property(pr, "hideRight").strict();
    const bool hide_top = property(pr, "hideTop").strict();
    const bool hide_bottom = property(pr, "hideBot").strict();
    std::vector<std::string> words;
    if (!hide_left && !hide_right && !hide_top && !hide_bottom) {
      words.push_back("box");
    } else {
      if (!hide_left) words.push_back("left");
      if (!hide_right) words.push_back("right");
      if (!hide_top) words.push_back("top");
      if (!hide_bottom) words.push_back("bottom");
    }
    if (property(pr, "strikeH").strict()) words.push_back("horizontalstrike");
    if (property(pr, "strikeV").strict()) words.push_back("verticalstrike");
    if (property(pr, "strikeBLTR").strict()) words.push_back("updiagonalstrike");
    if (property(pr, "strikeTLBR").strict()) words.push_back("downdiagonalstrike");
    std::vector<MathmlNode> body = arg(omml_xml::child(el, Ns::omml, "e"), fn, true);
    MathmlNode node(words.empty() ? "mrow" : "menclose");
    if (!words.empty()) {
      std::string notation;
      for (const std::string& w : words) notation += (notation.empty() ? "" : " ") + w;
      node.set("notation", notation);
    }
    node.children = std::move(body);
    return node;
  }

  MathmlNode phantom(const Node* el, bool fn) {
    const Node* pr = props(el, "phantPr");
    MathmlNode padded("mpadded");
    if (property(pr, "zeroWid").loose()) padded.set("width", "0in");
    if (property(pr, "zeroAsc").loose()) padded.set("height", "0in");
    if (property(pr, "zeroDesc").loose()) padded.set("depth", "0in");
    MathmlNode body = part(el, "e", fn);
    const Property show = property(pr, "show");
    const bool shown = !(show.present && is_falsy(show.value));
    const bool has_attributes = !padded.attributes.empty();
    if (shown || has_attributes) padded.children.push_back(std::move(body));
    if (shown) return padded;
    MathmlNode hidden("mphantom");
    hidden.children.push_back(has_attributes ? std::move(padded) : std::move(body));
    return hidden;
  }

  MathmlNode delimiter(const Node* el, bool fn) {
    const Node* pr = props(el, "dPr");
    auto character = [&](const char* name, const char* fallback) {
      const Property p = property(pr, name);
      return p.has_value ? p.value : std::string(fallback);
    };
    MathmlNode row("mrow");
    row.children.emplace_back("mo", character("begChr", "(")).set("fence", "true");
    // The separator is the document's own (a comma in an interval stays a comma); the OMML
    // default is a vertical bar.
    const std::string separator = character("sepChr", "|");
    bool first = true;
    for (const Node* c = el->child; c != nullptr; c = c->next) {
      if (!c->is(Ns::omml, "e")) continue;
      if (!first && !separator.empty()) row.children.emplace_back("mo", separator).set("separator", "true");
      first = false;
      row.children.push_back(mrow(c, fn));
    }
    row.children.emplace_back("mo", character("endChr", ")")).set("fence", "true");
    return row;
  }

  MathmlNode nary(const Node* el, bool fn) {
    const Node* pr = props(el, "naryPr");
    const Property chr = property(pr, "chr");
    MathmlNode op("mo", chr.value.empty() ? std::string("\xE2\x88\xAB") : chr.value);
    op.set("stretchy", property(pr, "grow").loose() ? "true" : "false");
    const Property location = property(pr, "limLoc");
    const bool under_over = location.present && location.value != "subSup";
    const bool hide_sub = property(pr, "subHide").loose();
    const bool hide_sup = property(pr, "supHide").loose();
    MathmlNode head;
    if (hide_sub && hide_sup) {
      head = std::move(op);
    } else if (hide_sub) {
      head = MathmlNode(under_over ? "mover" : "msup");
      head.children.push_back(std::move(op));
      head.children.push_back(part(el, "sup", fn));
    } else if (hide_sup) {
      head = MathmlNode(under_over ? "munder" : "msub");
      head.children.push_back(std::move(op));
      head.children.push_back(part(el, "sub", fn));
    } else {
      head = MathmlNode(under_over ? "munderover" : "msubsup");
      head.children.push_back(std::move(op));
      head.children.push_back(part(el, "sub", fn));
      head.children.push_back(part(el, "sup", fn));
    }
    MathmlNode row("mrow");
    row.children.push_back(std::move(head));
    row.children.push_back(part(el, "e", fn));
    return row;
  }

  MathmlNode matrix(const Node* el, bool fn) {
    MathmlNode table("mtable");
    const Node* pr = props(el, "mPr");
    const Node* mc = omml_xml::child(omml_xml::child(pr, Ns::omml, "mcs"), Ns::omml, "mc");
    const Property justification = property(omml_xml::child(mc, Ns::omml, "mcPr"), "mcJc");
    if (!justification.value.empty() && justification.value != "center") {
      table.set("columnalign", justification.value);
    }
    for (const Node* r = el->child; r != nullptr; r = r->next) {
      if (!r->is(Ns::omml, "mr")) continue;
      MathmlNode row("mtr");
      for (const Node* e = r->child; e != nullptr; e = e->next) {
        if (!e->is(Ns::omml, "e")) continue;
        MathmlNode cell("mtd");
        cell.children = arg(e, fn, true);
        row.children.push_back(std::move(cell));
      }
      table.children.push_back(std::move(row));
    }
    return table;
  }

  MathmlNode equation_array(const Node* el, bool fn) {
    MathmlNode table("mtable");
    for (const Node* e = el->child; e != nullptr; e = e->next) {
      if (!e->is(Ns::omml, "e")) continue;
      const Property level = property(props(e, "argPr"), "scrLvl");
      MathmlNode line(level.has_value && level.value == "0" ? "mstyle" : "mrow");
      if (line.name == "mstyle") line.set("scriptlevel", "0");
      line.children.emplace_back("maligngroup");
      int counter = 0;
      content(e, fn, line.children, &counter);
      MathmlNode cell("mtd");
      cell.children.push_back(std::move(line));
      MathmlNode row("mtr");
      row.children.push_back(std::move(cell));
      table.children.push_back(std::move(row));
    }
    return table;
  }

  int depth_ = 0;
};

void escape_into(std::string& out, std::string_view text, bool attribute) {
  for (char ch : text) {
    switch (ch) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"':
        if (attribute) out += "&quot;";
        else out.push_back(ch);
        break;
      default: out.push_back(ch);
    }
  }
}

void serialize_into(std::string& out, const MathmlNode& node, bool outermost) {
  out += '<';
  out += node.name;
  if (outermost) {
    out += " xmlns=\"";
    out += omml_xml::MATHML_NS;
    out += '"';
  }
  for (const auto& [name, value] : node.attributes) {
    out += ' ';
    out += name;
    out += "=\"";
    escape_into(out, value, true);
    out += '"';
  }
  if (node.text.empty() && node.children.empty()) {
    out += "/>";
    return;
  }
  out += '>';
  escape_into(out, node.text, false);
  for (const MathmlNode& c : node.children) serialize_into(out, c, false);
  out += "</";
  out += node.name;
  out += '>';
}

}  // namespace

const std::string* MathmlNode::attribute(std::string_view attribute_name) const {
  for (const auto& [name, value] : attributes) {
    if (omml_xml::same_text(name, attribute_name)) return &value;
  }
  return nullptr;
}

MathmlNode& MathmlNode::set(std::string attribute_name, std::string value) {
  for (auto& [name, existing] : attributes) {
    if (name == attribute_name) {
      existing = std::move(value);
      return *this;
    }
  }
  attributes.emplace_back(std::move(attribute_name), std::move(value));
  return *this;
}

MathmlNode omml_node_to_mathml(const omml_xml::Node* root) {
  MathmlNode math("math");
  if (root == nullptr || root->is_text) return math;
  Converter converter;
  const bool para = root->is(Ns::omml, "oMathPara");
  if (para) math.set("display", "block");
  if (para || root->is(Ns::omml, "oMath")) {
    converter.content(root, false, math.children);
  } else {
    for (const Node* equation : omml_xml::outermost_equations(root)) {
      converter.content(equation, false, math.children);
    }
  }
  return math;
}

MathmlNode omml_tree_to_mathml(const xmlNode* root) {
  const omml_xml::Tree tree = omml_xml::tree_from_libxml(root);
  return omml_node_to_mathml(tree.root());
}

MathmlNode omml_text_to_mathml_tree(std::string_view omml) {
  const omml_xml::ParsedTree parsed = omml_xml::parse_omml_tree(omml);
  return omml_node_to_mathml(parsed.root);
}

std::string omml_to_mathml(std::string_view omml) {
  return serialize_mathml(omml_text_to_mathml_tree(omml));
}

std::string serialize_mathml(const MathmlNode& math) {
  std::string out;
  serialize_into(out, math, true);
  return out;
}

}  // namespace mwk
