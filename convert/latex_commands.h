// The command table of the LaTeX converter: every command other than plain symbols and
// operator names is declared here once, with its argument shape and how it is built.
//
// Argument shapes are strings, one letter per argument: `m` a math argument (a group or a
// single token), `o` an optional math argument in brackets, `r` a braced raw string (a colour,
// a length, a column spec), `t` a braced text-mode argument, `d` a TeX dimension with or
// without braces (\kern1em, \kern{1em}), `s` an optional star, `c` a braced chemistry formula.
// An entry either has a builder, which turns the parsed arguments into one MathML node, or a
// `special` kind that the parser handles itself because it reads beyond its own arguments
// (\left, \begin, ...). Infix commands (\over, \choose, \atop) have both: the parser takes
// what stands before and after them in the group as two arguments and hands them to the builder
// of the command they stand for (\frac, \binom). How the parser treats an entry beyond its
// shape is stated by the fields after `group`, each with a named value.
#pragma once

#include <boost/container/small_vector.hpp>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "convert/mathml_node.h"

namespace mwk::latex {

enum class Special {
  none,
  left,
  right,
  middle,
  big_delimiter,  // \big( and friends; data = size
  begin_environment,
  end_environment,
  infix,           // \over, \choose, \atop: the two sides go to the entry's builder
  limits,          // \limits, \nolimits
  style_switch,    // \displaystyle ...; rest of the group in an mstyle
  color_switch,    // \color{c}
  font_switch,     // \rm, \bf ...; rest of the group in a variant
  negation,        // \not
  operator_name,   // \operatorname{..} and \operatorname*{..}
  tag,             // \tag{..}, \tag*{..}
  ignored,         // \notag, \nonumber, \nolinebreak ...
  new_row,         // \\, \cr
  horizontal_line,  // \hline, \hdashline
  substack,
  multicolumn,      // only at the start of a table cell, where the parser reads it
  chemistry,  // \ce{..}: mhchem notation, rewritten into LaTeX (chemistry.h)
};

// Commands take at most a few arguments: they are kept inline, without a heap allocation.
struct Invocation {
  std::string_view name;
  boost::container::small_vector<std::optional<MathNode>, 3> args;  // one per shape letter;
                                                                    // absent optional = nullopt
  boost::container::small_vector<std::string, 3> raw;  // `r` strings, `d` lengths, `s` "*" or
                                                       // "" (else "")
};

struct CommandSpec;
using Builder = MathNode (*)(const CommandSpec& spec, Invocation& call);

// Where scripts go on what the command builds: beside it (x_1), or under and over it as limits
// (\overbrace{..}^{n}, \mathop{..}_{x}).
enum class ScriptPlacement : unsigned char { beside, limits };

// How `t` arguments are read: plain text, or text in the font the entry's `data` names
// (\textbf: "bold"); \fbox and \textcircled read plain text and build around it.
enum class TextFont : unsigned char { plain, from_data };

// What an `r` argument must be beyond a braced string: a TeX length (\hspace{1em}), checked
// where it is written so that a wrong one is reported at its position.
enum class RawArgument : unsigned char { any, length };

// The style a style switch or a styled fraction sets: TeX's four math styles, or the style of
// the surroundings.
enum class MathStyle : unsigned char { inherit, display, text, script, scriptscript };

struct CommandSpec {
  const char* name;
  const char* shape;
  Builder build;        // nullptr when `special` is not none
  Special special;
  const char* data;     // the entry's character, variant, width ...
  bool starts_operand;  // may be the argument of a function such as \sin
  const char* group;    // heading in the command list
  ScriptPlacement scripts = ScriptPlacement::beside;
  TextFont text_font = TextFont::plain;
  RawArgument raw_argument = RawArgument::any;
  MathStyle style = MathStyle::inherit;  // \tfrac, \displaystyle ...
};

const CommandSpec* find_command(std::string_view name);
std::span<const CommandSpec> all_commands();

// Environments: the table rows and how they are framed.
struct EnvironmentSpec {
  const char* name;
  const char* open;         // delimiter before the table ("" for none)
  const char* close;        // delimiter after it
  const char* column_align;  // repeated per column: "c", "l", "rl" (alternating); "" = default
  bool takes_column_spec;    // array, subarray
  bool display_style;
  bool small;  // smallmatrix
};

const EnvironmentSpec* find_environment(std::string_view name);
std::span<const EnvironmentSpec> all_environments();

// What a style applies to: the rest of a group (\textstyle ...) or one fraction (\tfrac).
enum class StyleScope : unsigned char { group, fraction };

// Sets a math style on an `mstyle`, the one place that spells these attributes. Display and text
// style reset the script level to 0, script and scriptscript style set it to 1 and 2; a fraction
// in text style (\tfrac, \tbinom) sets no level: an explicit level is copied onto every OMML
// argument below it, which would set the fraction's parts at full size.
void set_math_style(MathNode& mstyle, MathStyle style, StyleScope scope = StyleScope::group);

// Applies a `mathvariant` to the identifiers and numbers inside a node (font commands).
void apply_variant(MathNode& node, std::string_view variant);

// The width of a TeX length ("2cm", "1.5em", "10pt") in em, e.g. "2.845em"; nullopt when it
// does not read as a length.
std::optional<std::string> length_in_em(std::string_view length);

// The command list as Markdown, generated from the tables (docs/latex-commands.md).
std::string command_list_markdown();

}  // namespace mwk::latex
