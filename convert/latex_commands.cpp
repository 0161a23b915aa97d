#include "convert/latex_commands.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "convert/latex_symbols.h"
#include "convert/name_index.h"
#include "convert/unicode_text.h"

namespace mwk::latex {
namespace {

MathNode take(Invocation& call, size_t i) {
  if (i < call.args.size() && call.args[i]) return std::move(*call.args[i]);
  return MathNode("mrow");
}

MathNode mo(std::string text) { return MathNode("mo", std::move(text)); }

MathNode two(const char* tag, MathNode a, MathNode b) {
  MathNode n(tag);
  n.children.reserve(2);
  n.children.push_back(std::move(a));
  n.children.push_back(std::move(b));
  return n;
}

// --- builders --------------------------------------------------------------------------------

// \dfrac, \tfrac, \dbinom, \tbinom: the built node in the entry's style.
MathNode styled(const CommandSpec& spec, MathNode built) {
  if (spec.style == MathStyle::inherit) return built;
  MathNode n("mstyle");
  set_math_style(n, spec.style, StyleScope::fraction);
  n.children.push_back(std::move(built));
  return n;
}

MathNode build_frac(const CommandSpec& spec, Invocation& call) {
  return styled(spec, two("mfrac", take(call, 0), take(call, 1)));
}

// \atop: a fraction without its bar.
MathNode build_stack(const CommandSpec&, Invocation& call) {
  MathNode f("mfrac");
  f.set("linethickness", "0");
  f.children.reserve(2);
  f.children.push_back(take(call, 0));
  f.children.push_back(take(call, 1));
  return f;
}

MathNode build_binom(const CommandSpec& spec, Invocation& call) {
  MathNode f("mfrac");
  f.set("linethickness", "0");
  f.children.reserve(2);
  f.children.push_back(take(call, 0));
  f.children.push_back(take(call, 1));
  MathNode row("mrow");
  row.children.push_back(mo("("));
  row.children.push_back(std::move(f));
  row.children.push_back(mo(")"));
  return styled(spec, std::move(row));
}

MathNode build_sqrt(const CommandSpec&, Invocation& call) {
  MathNode body = take(call, 1);
  if (call.args[0]) return two("mroot", std::move(body), std::move(*call.args[0]));
  MathNode root("msqrt");
  root.children.push_back(std::move(body));
  return root;
}

MathNode build_accent(const CommandSpec& spec, Invocation& call) {
  MathNode mark = mo(spec.data);
  MathNode n = two("mover", take(call, 0), std::move(mark));
  n.set("accent", "true");
  return n;
}

MathNode build_wide_accent(const CommandSpec& spec, Invocation& call) {
  MathNode mark = mo(spec.data);
  mark.set("stretchy", "true");
  MathNode n = two("mover", take(call, 0), std::move(mark));
  n.set("accent", "true");
  return n;
}

MathNode build_bar(const CommandSpec& spec, Invocation& call) {
  // A macron or overline: OMML draws it as a bar over the whole argument.
  MathNode mark = mo(spec.data);
  mark.set("stretchy", "true");
  return two("mover", take(call, 0), std::move(mark));
}

MathNode build_under_mark(const CommandSpec& spec, Invocation& call) {
  MathNode mark = mo(spec.data);
  mark.set("stretchy", "true");
  return two("munder", take(call, 0), std::move(mark));
}

MathNode build_brace_over(const CommandSpec& spec, Invocation& call) {
  MathNode mark = mo(spec.data);
  mark.set("stretchy", "true");
  return two("mover", take(call, 0), std::move(mark));
}

MathNode build_overset(const CommandSpec&, Invocation& call) {
  MathNode over = take(call, 0);
  return two("mover", take(call, 1), std::move(over));
}

MathNode build_underset(const CommandSpec&, Invocation& call) {
  MathNode under = take(call, 0);
  return two("munder", take(call, 1), std::move(under));
}

MathNode build_extensible_arrow(const CommandSpec& spec, Invocation& call) {
  MathNode arrow = mo(spec.data);
  arrow.set("stretchy", "true");
  MathNode above = take(call, 1);
  bool has_above = !(above.tag == "mrow" && above.children.empty());
  if (call.args[0]) {
    MathNode below = std::move(*call.args[0]);
    if (!has_above) return two("munder", std::move(arrow), std::move(below));
    MathNode n("munderover");
    n.children.push_back(std::move(arrow));
    n.children.push_back(std::move(below));
    n.children.push_back(std::move(above));
    return n;
  }
  return two("mover", std::move(arrow), std::move(above));
}

MathNode build_font(const CommandSpec& spec, Invocation& call) {
  MathNode n = take(call, 0);
  apply_variant(n, spec.data);
  return n;
}

MathNode build_text(const CommandSpec&, Invocation& call) { return take(call, 0); }

// \mathbin{..} and friends only change TeX's spacing class; the content stays as it is.
MathNode build_class(const CommandSpec&, Invocation& call) { return take(call, 0); }

MathNode build_enclose(const CommandSpec& spec, Invocation& call) {
  MathNode n("menclose");
  n.set("notation", spec.data);
  n.children.push_back(take(call, 0));
  return n;
}

// Laps and raised boxes only shift their content (the last argument); it shows in place.
MathNode build_shifted(const CommandSpec&, Invocation& call) {
  return take(call, call.args.size() - 1);
}

MathNode build_colorbox(const CommandSpec&, Invocation& call) {
  MathNode n("mstyle");
  n.set("mathbackground", call.raw[0]);
  n.children.push_back(take(call, 1));
  return n;
}

// \fcolorbox{frame}{background}{text}: the frame as a box; its colours are left to the slide.
MathNode build_fcolorbox(const CommandSpec&, Invocation& call) {
  MathNode n("menclose");
  n.set("notation", "box");
  n.children.push_back(take(call, 2));
  return n;
}

// \smash only hides the height from the line spacing; the content shows as it is.
MathNode build_smash(const CommandSpec&, Invocation& call) { return take(call, 1); }

// The circled characters Unicode has: 0-20 and Latin letters. Others are drawn as a circle.
std::optional<char32_t> circled(std::string_view text) {
  if (text.size() == 1) {
    char c = text[0];
    if (c == '0') return 0x24EA;
    if (c >= '1' && c <= '9') return 0x2460 + (c - '1');
    if (c >= 'A' && c <= 'Z') return 0x24B6 + (c - 'A');
    if (c >= 'a' && c <= 'z') return 0x24D0 + (c - 'a');
    return std::nullopt;
  }
  if (text.size() == 2 && text[0] >= '1' && text[0] <= '2' && text[1] >= '0' && text[1] <= '9') {
    int n = (text[0] - '0') * 10 + (text[1] - '0');
    if (n <= 20) return 0x2460 + (n - 1);
  }
  return std::nullopt;
}

MathNode build_circled(const CommandSpec&, Invocation& call) {
  MathNode inner = take(call, 0);
  if (inner.tag == "mtext") {
    if (std::optional<char32_t> c = circled(inner.text)) {
      inner.text = text::to_utf8(*c);
      return inner;
    }
  }
  MathNode n("menclose");
  n.set("notation", "circle");
  n.children.push_back(std::move(inner));
  return n;
}

MathNode build_phantom(const CommandSpec& spec, Invocation& call) {
  MathNode phantom("mphantom");
  phantom.children.push_back(take(call, 0));
  std::string_view kind = spec.data;
  if (kind.empty()) return phantom;
  MathNode padded("mpadded");
  if (kind == "h") {
    padded.set("height", "0").set("depth", "0");
  } else {
    padded.set("width", "0");
  }
  padded.children.push_back(std::move(phantom));
  return padded;
}

MathNode build_space(const CommandSpec& spec, Invocation&) {
  MathNode n("mspace");
  n.set("width", spec.data);
  return n;
}

MathNode build_text_space(const CommandSpec& spec, Invocation&) {
  return MathNode("mtext", spec.data);
}

MathNode build_hspace(const CommandSpec&, Invocation& call) {
  // The parser has checked the length already; it is the last argument (after \hspace's star).
  MathNode n("mspace");
  n.set("width", length_in_em(call.raw.back()).value_or("0em"));
  return n;
}

MathNode build_textcolor(const CommandSpec&, Invocation& call) {
  MathNode n("mstyle");
  n.set("mathcolor", call.raw[0]);
  n.children.push_back(take(call, 1));
  return n;
}

MathNode thin_space() {
  MathNode n("mspace");
  n.set("width", "0.167em");
  return n;
}

MathNode build_mod(const CommandSpec& spec, Invocation& call) {
  MathNode row("mrow");
  std::string_view kind = spec.data;
  if (kind == "p") {
    // The bracketed part is a row of its own so that it becomes one delimiter, and its inside is
    // one more row, as for any parenthesised group: an operator in the argument (`\pmod{+}`) must
    // not become the delimiter's separator, or the formula reads back differently.
    MathNode inside("mrow");
    inside.children.push_back(MathNode("mi", "mod"));
    inside.children.push_back(thin_space());
    inside.children.push_back(take(call, 0));
    MathNode bracketed("mrow");
    bracketed.children.push_back(mo("("));
    bracketed.children.push_back(std::move(inside));
    bracketed.children.push_back(mo(")"));
    row.children.push_back(thin_space());
    row.children.push_back(std::move(bracketed));
    return row;
  }
  row.children.push_back(thin_space());
  row.children.push_back(MathNode("mi", "mod"));
  row.children.push_back(thin_space());
  return row;
}

// --- the table -------------------------------------------------------------------------------

constexpr const char* kFractions = "Fractions and binomials";
constexpr const char* kRoots = "Roots";
constexpr const char* kAccents = "Accents and marks";
constexpr const char* kStacks = "Stacked and extensible";
constexpr const char* kFonts = "Fonts";
constexpr const char* kText = "Text";
constexpr const char* kSpaces = "Spacing";
constexpr const char* kBoxes = "Boxes, phantoms, colour";
constexpr const char* kDelims = "Delimiters";
constexpr const char* kStructure = "Structure and styles";
constexpr const char* kChemistry = "Chemistry";

#define B(name, shape, builder, data, operand, group) \
  {name, shape, builder, Special::none, data, operand, group}
#define S(name, shape, special, data, operand, group) \
  {name, shape, nullptr, special, data, operand, group}

// The behaviour fields, each set by name on a row.
constexpr CommandSpec in_style(MathStyle style, CommandSpec spec) {
  spec.style = style;
  return spec;
}
constexpr CommandSpec limits_scripts(CommandSpec spec) {
  spec.scripts = ScriptPlacement::limits;
  return spec;
}
constexpr CommandSpec text_in_font(CommandSpec spec) {
  spec.text_font = TextFont::from_data;
  return spec;
}
constexpr CommandSpec length_argument(CommandSpec spec) {
  spec.raw_argument = RawArgument::length;
  return spec;
}
// \over and its kind: the builder is the one of the command it stands for.
constexpr CommandSpec infix(CommandSpec spec) {
  spec.special = Special::infix;
  return spec;
}

const CommandSpec kCommands[] = {
    B("frac", "mm", build_frac, "", true, kFractions),
    in_style(MathStyle::display, B("dfrac", "mm", build_frac, "", true, kFractions)),
    in_style(MathStyle::text, B("tfrac", "mm", build_frac, "", true, kFractions)),
    in_style(MathStyle::display, B("cfrac", "mm", build_frac, "", true, kFractions)),
    B("binom", "mm", build_binom, "", true, kFractions),
    in_style(MathStyle::display, B("dbinom", "mm", build_binom, "", true, kFractions)),
    in_style(MathStyle::text, B("tbinom", "mm", build_binom, "", true, kFractions)),
    infix(B("over", "", build_frac, "", false, kFractions)),
    infix(B("choose", "", build_binom, "", false, kFractions)),
    infix(B("atop", "", build_stack, "", false, kFractions)),
    B("sqrt", "om", build_sqrt, "", true, kRoots),

    B("hat", "m", build_accent, "^", true, kAccents),
    B("widehat", "m", build_wide_accent, "^", true, kAccents),
    B("check", "m", build_accent, "\u02C7", true, kAccents),
    B("widecheck", "m", build_wide_accent, "\u02C7", true, kAccents),
    B("tilde", "m", build_accent, "~", true, kAccents),
    B("widetilde", "m", build_wide_accent, "~", true, kAccents),
    B("acute", "m", build_accent, "\u00B4", true, kAccents),
    B("grave", "m", build_accent, "`", true, kAccents),
    B("dot", "m", build_accent, "\u02D9", true, kAccents),
    B("ddot", "m", build_accent, "\u00A8", true, kAccents),
    B("dddot", "m", build_accent, "\u20DB", true, kAccents),
    B("breve", "m", build_accent, "\u02D8", true, kAccents),
    B("mathring", "m", build_accent, "\u02DA", true, kAccents),
    B("vec", "m", build_accent, "\u2192", true, kAccents),
    B("overrightarrow", "m", build_wide_accent, "\u2192", true, kAccents),
    B("overleftarrow", "m", build_wide_accent, "\u2190", true, kAccents),
    B("overleftrightarrow", "m", build_wide_accent, "\u2194", true, kAccents),
    B("overrightharpoon", "m", build_wide_accent, "\u21C0", true, kAccents),
    // The arc over two points of a circle, as Chinese geometry writes it.
    B("overparen", "m", build_wide_accent, "\u23DC", true, kAccents),
    B("wideparen", "m", build_wide_accent, "\u23DC", true, kAccents),
    B("overarc", "m", build_wide_accent, "\u23DC", true, kAccents),
    B("bar", "m", build_bar, "\u00AF", true, kAccents),
    B("overline", "m", build_bar, "\u00AF", true, kAccents),
    B("underline", "m", build_under_mark, "_", true, kAccents),
    B("underrightarrow", "m", build_under_mark, "\u2192", true, kAccents),
    B("underleftarrow", "m", build_under_mark, "\u2190", true, kAccents),
    B("underleftrightarrow", "m", build_under_mark, "\u2194", true, kAccents),

    limits_scripts(B("overbrace", "m", build_brace_over, "\u23DE", true, kStacks)),
    limits_scripts(B("underbrace", "m", build_under_mark, "\u23DF", true, kStacks)),
    limits_scripts(B("overbracket", "m", build_brace_over, "\u23B4", true, kStacks)),
    limits_scripts(B("underbracket", "m", build_under_mark, "\u23B5", true, kStacks)),
    B("underparen", "m", build_under_mark, "\u23DD", true, kStacks),
    B("overset", "mm", build_overset, "", true, kStacks),
    B("underset", "mm", build_underset, "", true, kStacks),
    B("stackrel", "mm", build_overset, "", false, kStacks),
    B("xrightarrow", "om", build_extensible_arrow, "\u2192", false, kStacks),
    B("xleftarrow", "om", build_extensible_arrow, "\u2190", false, kStacks),
    B("xRightarrow", "om", build_extensible_arrow, "\u21D2", false, kStacks),
    B("xLeftarrow", "om", build_extensible_arrow, "\u21D0", false, kStacks),
    B("xleftrightarrow", "om", build_extensible_arrow, "\u2194", false, kStacks),
    B("xLeftrightarrow", "om", build_extensible_arrow, "\u21D4", false, kStacks),
    B("xmapsto", "om", build_extensible_arrow, "\u21A6", false, kStacks),
    B("xhookrightarrow", "om", build_extensible_arrow, "\u21AA", false, kStacks),
    B("xrightleftharpoons", "om", build_extensible_arrow, "\u21CC", false, kStacks),
    B("xlongequal", "om", build_extensible_arrow, "=", false, kStacks),
    B("xlongrightarrow", "om", build_extensible_arrow, "\u2192", false, kStacks),
    B("xlongleftarrow", "om", build_extensible_arrow, "\u2190", false, kStacks),
    B("xLongrightarrow", "om", build_extensible_arrow, "\u21D2", false, kStacks),
    B("xLongleftarrow", "om", build_extensible_arrow, "\u21D0", false, kStacks),
    B("xlongleftrightarrow", "om", build_extensible_arrow, "\u2194", false, kStacks),
    B("xLongleftrightarrow", "om", build_extensible_arrow, "\u21D4", false, kStacks),
    S("substack", "", Special::substack, "", true, kStacks),

    B("mathrm", "m", build_font, "normal", true, kFonts),
    B("mathup", "m", build_font, "normal", true, kFonts),
    B("mathbf", "m", build_font, "bold", true, kFonts),
    B("mathit", "m", build_font, "italic", true, kFonts),
    B("mathsf", "m", build_font, "sans-serif", true, kFonts),
    B("mathtt", "m", build_font, "monospace", true, kFonts),
    B("mathbb", "m", build_font, "double-struck", true, kFonts),
    B("Bbb", "m", build_font, "double-struck", true, kFonts),
    B("mathcal", "m", build_font, "script", true, kFonts),
    B("mathscr", "m", build_font, "script", true, kFonts),
    B("mathfrak", "m", build_font, "fraktur", true, kFonts),
    B("boldsymbol", "m", build_font, "bold-italic", true, kFonts),
    B("bm", "m", build_font, "bold-italic", true, kFonts),
    B("pmb", "m", build_font, "bold-italic", true, kFonts),
    S("rm", "", Special::font_switch, "normal", false, kFonts),
    S("bf", "", Special::font_switch, "bold", false, kFonts),
    S("it", "", Special::font_switch, "italic", false, kFonts),
    S("sf", "", Special::font_switch, "sans-serif", false, kFonts),
    S("tt", "", Special::font_switch, "monospace", false, kFonts),
    S("cal", "", Special::font_switch, "script", false, kFonts),
    S("operatorname", "", Special::operator_name, "", true, kFonts),
    limits_scripts(B("mathop", "m", build_class, "", true, kFonts)),
    B("mathbin", "m", build_class, "", false, kFonts),
    B("mathrel", "m", build_class, "", false, kFonts),
    B("mathord", "m", build_class, "", true, kFonts),
    B("mathpunct", "m", build_class, "", false, kFonts),
    B("mathinner", "m", build_class, "", true, kFonts),

    text_in_font(B("text", "t", build_text, "", true, kText)),
    text_in_font(B("mbox", "t", build_text, "", true, kText)),
    text_in_font(B("textrm", "t", build_text, "", true, kText)),
    text_in_font(B("textnormal", "t", build_text, "", true, kText)),
    text_in_font(B("textup", "t", build_text, "", true, kText)),
    text_in_font(B("textbf", "t", build_text, "bold", true, kText)),
    text_in_font(B("textit", "t", build_text, "italic", true, kText)),
    text_in_font(B("emph", "t", build_text, "italic", true, kText)),
    text_in_font(B("textsf", "t", build_text, "sans-serif", true, kText)),
    text_in_font(B("texttt", "t", build_text, "monospace", true, kText)),

    B(",", "", build_space, "0.167em", false, kSpaces),
    B("thinspace", "", build_space, "0.167em", false, kSpaces),
    B(":", "", build_space, "0.222em", false, kSpaces),
    B(">", "", build_space, "0.222em", false, kSpaces),
    B("medspace", "", build_space, "0.222em", false, kSpaces),
    B(";", "", build_space, "0.278em", false, kSpaces),
    B("thickspace", "", build_space, "0.278em", false, kSpaces),
    B("negmedspace", "", build_space, "-0.222em", false, kSpaces),
    B("negthickspace", "", build_space, "-0.278em", false, kSpaces),
    B("!", "", build_space, "-0.167em", false, kSpaces),
    B("negthinspace", "", build_space, "-0.167em", false, kSpaces),
    B("enspace", "", build_space, "0.5em", false, kSpaces),
    B("quad", "", build_space, "1em", false, kSpaces),
    B("qquad", "", build_space, "2em", false, kSpaces),
    B(" ", "", build_text_space, "\u00A0", false, kSpaces),
    B("nobreakspace", "", build_text_space, "\u00A0", false, kSpaces),
    length_argument(B("hspace", "sr", build_hspace, "", false, kSpaces)),
    // `glue` also reads and drops stretch and shrink (\hskip 1em plus 1fil).
    B("kern", "d", build_hspace, "", false, kSpaces),
    B("mkern", "d", build_hspace, "", false, kSpaces),
    B("hskip", "d", build_hspace, "glue", false, kSpaces),
    B("mskip", "d", build_hspace, "glue", false, kSpaces),

    B("boxed", "m", build_enclose, "box", true, kBoxes),
    B("fbox", "t", build_enclose, "box", true, kBoxes),
    B("textcircled", "t", build_circled, "", true, kBoxes),
    B("circled", "t", build_circled, "", true, kBoxes),
    B("cancel", "m", build_enclose, "updiagonalstrike", true, kBoxes),
    B("bcancel", "m", build_enclose, "downdiagonalstrike", true, kBoxes),
    B("xcancel", "m", build_enclose, "updiagonalstrike downdiagonalstrike", true, kBoxes),
    B("sout", "m", build_enclose, "horizontalstrike", true, kBoxes),
    B("phantom", "m", build_phantom, "", true, kBoxes),
    B("hphantom", "m", build_phantom, "h", true, kBoxes),
    B("vphantom", "m", build_phantom, "v", true, kBoxes),
    B("smash", "om", build_smash, "", true, kBoxes),
    B("mathllap", "m", build_shifted, "", true, kBoxes),
    B("mathrlap", "m", build_shifted, "", true, kBoxes),
    B("mathclap", "m", build_shifted, "", true, kBoxes),
    B("llap", "t", build_shifted, "", true, kBoxes),
    B("rlap", "t", build_shifted, "", true, kBoxes),
    B("clap", "t", build_shifted, "", true, kBoxes),
    B("raisebox", "rt", build_shifted, "", true, kBoxes),
    B("colorbox", "rt", build_colorbox, "", true, kBoxes),
    B("fcolorbox", "rrt", build_fcolorbox, "", true, kBoxes),
    B("textcolor", "rm", build_textcolor, "", true, kBoxes),
    S("color", "r", Special::color_switch, "", false, kBoxes),

    S("left", "", Special::left, "", true, kDelims),
    S("right", "", Special::right, "", false, kDelims),
    S("middle", "", Special::middle, "", false, kDelims),
    S("big", "", Special::big_delimiter, "1.2em", false, kDelims),
    S("bigl", "", Special::big_delimiter, "1.2em", false, kDelims),
    S("bigr", "", Special::big_delimiter, "1.2em", false, kDelims),
    S("bigm", "", Special::big_delimiter, "1.2em", false, kDelims),
    S("Big", "", Special::big_delimiter, "1.8em", false, kDelims),
    S("Bigl", "", Special::big_delimiter, "1.8em", false, kDelims),
    S("Bigr", "", Special::big_delimiter, "1.8em", false, kDelims),
    S("Bigm", "", Special::big_delimiter, "1.8em", false, kDelims),
    S("bigg", "", Special::big_delimiter, "2.4em", false, kDelims),
    S("biggl", "", Special::big_delimiter, "2.4em", false, kDelims),
    S("biggr", "", Special::big_delimiter, "2.4em", false, kDelims),
    S("biggm", "", Special::big_delimiter, "2.4em", false, kDelims),
    S("Bigg", "", Special::big_delimiter, "3em", false, kDelims),
    S("Biggl", "", Special::big_delimiter, "3em", false, kDelims),
    S("Biggr", "", Special::big_delimiter, "3em", false, kDelims),
    S("Biggm", "", Special::big_delimiter, "3em", false, kDelims),

    S("begin", "r", Special::begin_environment, "", true, kStructure),
    S("end", "r", Special::end_environment, "", false, kStructure),
    S("\\", "", Special::new_row, "", false, kStructure),
    S("cr", "", Special::new_row, "", false, kStructure),
    S("hline", "", Special::horizontal_line, "", false, kStructure),
    S("hdashline", "", Special::horizontal_line, "", false, kStructure),
    S("multicolumn", "rrm", Special::multicolumn, "", false, kStructure),
    S("limits", "", Special::limits, "limits", false, kStructure),
    S("nolimits", "", Special::limits, "nolimits", false, kStructure),
    in_style(MathStyle::display, S("displaystyle", "", Special::style_switch, "", false, kStructure)),
    in_style(MathStyle::text, S("textstyle", "", Special::style_switch, "", false, kStructure)),
    in_style(MathStyle::script, S("scriptstyle", "", Special::style_switch, "", false, kStructure)),
    in_style(MathStyle::scriptscript, S("scriptscriptstyle", "", Special::style_switch, "", false, kStructure)),
    S("not", "", Special::negation, "", false, kStructure),
    S("tag", "", Special::tag, "", false, kStructure),
    S("notag", "", Special::ignored, "", false, kStructure),
    S("nonumber", "", Special::ignored, "", false, kStructure),
    S("label", "r", Special::ignored, "", false, kStructure),
    // Page layout that vision models copy from documents; nothing to show in a formula.
    S("vspace", "sr", Special::ignored, "", false, kStructure),
    S("hfill", "", Special::ignored, "", false, kStructure),
    S("mathstrut", "", Special::ignored, "", false, kStructure),
    S("strut", "", Special::ignored, "", false, kStructure),
    S("leftroot", "r", Special::ignored, "", false, kStructure),
    S("uproot", "r", Special::ignored, "", false, kStructure),
    // Text sizes have no effect in math mode (LaTeX ignores them there too).
    S("tiny", "", Special::ignored, "", false, kStructure),
    S("scriptsize", "", Special::ignored, "", false, kStructure),
    S("footnotesize", "", Special::ignored, "", false, kStructure),
    S("small", "", Special::ignored, "", false, kStructure),
    S("normalsize", "", Special::ignored, "", false, kStructure),
    S("large", "", Special::ignored, "", false, kStructure),
    S("Large", "", Special::ignored, "", false, kStructure),
    S("LARGE", "", Special::ignored, "", false, kStructure),
    S("huge", "", Special::ignored, "", false, kStructure),
    S("Huge", "", Special::ignored, "", false, kStructure),
    B("mod", "", build_mod, "", false, kStructure),
    B("bmod", "", build_mod, "", false, kStructure),
    B("pmod", "m", build_mod, "p", false, kStructure),

    S("ce", "c", Special::chemistry, "", true, kChemistry),
};

#undef B
#undef S

const EnvironmentSpec kEnvironments[] = {
    {"matrix", "", "", "", false, false, false},
    {"pmatrix", "(", ")", "", false, false, false},
    {"bmatrix", "[", "]", "", false, false, false},
    {"Bmatrix", "{", "}", "", false, false, false},
    {"vmatrix", "|", "|", "", false, false, false},
    {"Vmatrix", "\u2016", "\u2016", "", false, false, false},
    // mathtools' starred matrices take their column alignment as [l], [c] or [r].
    {"matrix*", "", "", "", false, false, false},
    {"pmatrix*", "(", ")", "", false, false, false},
    {"bmatrix*", "[", "]", "", false, false, false},
    {"Bmatrix*", "{", "}", "", false, false, false},
    {"vmatrix*", "|", "|", "", false, false, false},
    {"Vmatrix*", "\u2016", "\u2016", "", false, false, false},
    {"smallmatrix", "", "", "", false, false, true},
    {"cases", "{", "", "l", false, false, false},
    {"dcases", "{", "", "l", false, true, false},
    {"rcases", "", "}", "l", false, false, false},
    {"aligned", "", "", "rl", false, true, false},
    {"align", "", "", "rl", false, true, false},
    {"align*", "", "", "rl", false, true, false},
    {"alignat", "", "", "rl", true, true, false},
    {"alignat*", "", "", "rl", true, true, false},
    {"alignedat", "", "", "rl", true, true, false},
    {"split", "", "", "rl", false, true, false},
    {"gathered", "", "", "c", false, true, false},
    {"gather", "", "", "c", false, true, false},
    {"gather*", "", "", "c", false, true, false},
    {"equation", "", "", "c", false, true, false},
    {"equation*", "", "", "c", false, true, false},
    {"displaymath", "", "", "c", false, true, false},
    {"math", "", "", "c", false, false, false},
    {"multline", "", "", "c", false, true, false},
    {"multline*", "", "", "c", false, true, false},
    {"flalign", "", "", "rl", false, true, false},
    {"flalign*", "", "", "rl", false, true, false},
    {"eqnarray", "", "", "rcl", false, true, false},
    {"eqnarray*", "", "", "rcl", false, true, false},
    {"array", "", "", "c", true, false, false},
    {"subarray", "", "", "c", true, false, true},
};

}  // namespace

const CommandSpec* find_command(std::string_view name) {
  static const auto* index = [] {
    auto* m = new NameIndex<CommandSpec>();
    for (const CommandSpec& c : kCommands) m->add(c.name, &c);
    return m;
  }();
  return index->find(name);
}

std::span<const CommandSpec> all_commands() { return kCommands; }

const EnvironmentSpec* find_environment(std::string_view name) {
  for (const EnvironmentSpec& e : kEnvironments) {
    if (name == e.name) return &e;
  }
  return nullptr;
}

std::span<const EnvironmentSpec> all_environments() { return kEnvironments; }

void apply_variant(MathNode& node, std::string_view variant) {
  if (node.tag == "mtext") return;
  if (node.tag == "mi" || node.tag == "mn") {
    std::string chosen(variant);
    if (variant == "bold-italic") {
      // \boldsymbol keeps upright things upright: numbers, names, capital Greek.
      const std::string* current = node.attribute("mathvariant");
      bool upright = node.tag == "mn" || text::count_code_points(node.text) > 1 ||
                     (current && *current == "normal");
      if (upright) chosen = "bold";
    }
    node.set("mathvariant", chosen);
    return;
  }
  for (MathNode& c : node.children) apply_variant(c, variant);
}

void set_math_style(MathNode& mstyle, MathStyle style, StyleScope scope) {
  switch (style) {
    case MathStyle::inherit: break;
    case MathStyle::display: mstyle.set("displaystyle", "true").set("scriptlevel", "0"); break;
    case MathStyle::text:
      mstyle.set("displaystyle", "false");
      if (scope == StyleScope::group) mstyle.set("scriptlevel", "0");
      break;
    case MathStyle::script: mstyle.set("displaystyle", "false").set("scriptlevel", "1"); break;
    case MathStyle::scriptscript:
      mstyle.set("displaystyle", "false").set("scriptlevel", "2");
      break;
  }
}

std::optional<std::string> length_in_em(std::string_view length) {
  std::string s = text::trim_xml_space(length);
  std::string spaced;
  for (char c : s) {
    if (c != ' ') spaced += c;
  }
  if (spaced.empty()) return std::nullopt;
  const char* begin = spaced.c_str();
  char* end = nullptr;
  double value = std::strtod(begin, &end);
  if (end == begin) return std::nullopt;
  std::string unit(end);
  static const std::map<std::string, double> kEmPerUnit = {
      {"em", 1.0},         {"ex", 0.431},      {"pt", 0.1},   {"pc", 1.2},    {"mm", 0.2845},
      {"cm", 2.845},       {"in", 7.227},      {"bp", 0.1004}, {"dd", 0.107}, {"cc", 1.284},
      {"sp", 0.1 / 65536}, {"mu", 1.0 / 18.0}, {"px", 0.075},
  };
  auto it = kEmPerUnit.find(unit);
  if (it == kEmPerUnit.end() || value != value || value > 1e6 || value < -1e6) return std::nullopt;
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.3fem", value * it->second);
  std::string out = buffer;
  // 0.500em -> 0.5em
  size_t dot = out.find('.');
  size_t em = out.find("em");
  size_t last = em;
  while (last > dot + 1 && out[last - 1] == '0') --last;
  if (last == dot + 1) last = dot;
  return out.substr(0, last) + "em";
}

std::string command_list_markdown() {
  std::string out =
      "# LaTeX commands understood by the converter\n\n"
      "Generated from the converter's tables (`convert/latex_symbols.cpp`, "
      "`convert/latex_commands.cpp`);\nthe test `LatexCommandList.DocumentMatchesTables` fails "
      "when this file and the tables drift.\nRegenerate with `MWK_WRITE_COMMAND_LIST=1 "
      "build/tests/convert_forward_tests --gtest_filter=LatexCommandList.*`.\n";
  auto code = [&](const std::string& s) {
    if (s.find('`') != std::string::npos) return std::string("`` ") + s + " ``";
    return "`" + s + "`";
  };
  auto cell = [](std::string s) {
    std::string o;
    for (char c : s) {
      if (c == '|') o += "\\|";
      else o += c;
    }
    return o;
  };
  const char* class_names[] = {"ordinary",    "ordinary (upright)", "binary operator",
                               "relation",    "opening",            "closing",
                               "punctuation", "large operator",     "integral"};
  out += "\n## Symbols\n\n| Command | Character | Class |\n|---|---|---|\n";
  for (const Symbol& s : all_symbols()) {
    out += "| " + cell(code(std::string("\\") + s.name)) + " | " + cell(code(s.text)) + " | " +
           class_names[static_cast<int>(s.symbol_class)] + " |\n";
  }
  out += "\n## Operator names\n\n| Command | Text | Limits under |\n|---|---|---|\n";
  for (const OperatorName& o : all_operator_names()) {
    out += "| " + code(std::string("\\") + o.name) + " | " + o.text + " | " +
           (o.limits ? "yes" : "no") + " |\n";
  }
  std::string group;
  for (const CommandSpec& c : all_commands()) {
    if (group != c.group) {
      group = c.group;
      out += "\n## " + group + "\n\n";
      if (group == kChemistry) {
        out +=
            "`\\ce` reads mhchem notation: formulas with counts, brackets and charges "
            "(`[Cu(NH3)4]^2+`, `Cl-`),\ncoefficients (`2H2`, `1/2O2`), `+` between species, "
            "arrows `->` `<-` `<->` `<-->` `<=>` `<=>>` `<<=>` `=`\nwith `[above][below]`, states "
            "`(aq)`, gas `^` and precipitate `v` as separate items, adducts `*` `.`,\nbonds `-` "
            "`=` `#`, isotopes `^{14}_{6}C`, CJK text and `$...$` math.\n\n";
      }
      out += "| Command | Arguments |\n|---|---|\n";
    }
    std::string args;
    for (const char* p = c.shape; *p; ++p) {
      args += *p == 'm'   ? "{math}"
              : *p == 'o' ? "[math]"
              : *p == 'r' ? "{value}"
              : *p == 'd' ? "length"
              : *p == 's' ? "[*]"
              : *p == 'c' ? "{chemistry}"
                          : "{text}";
    }
    out += "| " + cell(code(std::string("\\") + c.name)) + " | " + (args.empty() ? "—" : args) +
           " |\n";
  }
  out += "\n## Environments\n\n| Environment | Delimiters |\n|---|---|\n";
  for (const EnvironmentSpec& e : all_environments()) {
    std::string delims = std::string(e.open) + " " + e.close;
    out += "| " + code(e.name) + " | " + cell(text::trim_xml_space(delims).empty() ? "—" : delims) +
           " |\n";
  }
  return out;
}

}  // namespace mwk::latex
