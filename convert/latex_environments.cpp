// The parser's environments and tables: rows and cells, \multicolumn, rules, \substack.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "convert/latex_commands.h"
#include "convert/latex_errors.h"
#include "convert/latex_parser_state.h"
#include "convert/latex_tokenizer.h"
#include "convert/unicode_text.h"

namespace mwk::latex::parsing {
namespace {

// Reduces an array column spec to its columns (l c r) and rules (|): *{n}{...} repeats,
// p{..} m{..} b{..} are left-aligned text columns, and @{..} !{..} >{..} <{..} only add material
// between or inside cells, which a formula does without. False when anything else is there.
bool expand_column_spec(std::string_view spec, std::string& out, int depth = 0) {
  // The output is capped at 256 letters and rules, so a repeat count or nested repeats cannot
  // build an unbounded string; the check after each repeat and after each character returns false
  // once the cap is passed.
  constexpr int kMaxColumns = 256;
  // Each *{n}{...} body is expanded by a recursive call, and nesting deeper than four levels is
  // refused.
  if (depth > 4) return false;
  size_t i = 0;
  // Skips spaces and then reads one balanced {...} group, counting inner braces. On success
  // `group` is its inside and `i` points past the closing brace. An unbalanced or missing group
  // returns false.
  auto braced = [&](std::string_view& group) {
    while (i < spec.size() && spec[i] == ' ') ++i;
    if (i >= spec.size() || spec[i] != '{') return false;
    int level = 0;
    for (size_t j = i; j < spec.size(); ++j) {
      if (spec[j] == '{') ++level;
      if (spec[j] == '}' && --level == 0) {
        group = spec.substr(i + 1, j - i - 1);
        i = j + 1;
        return true;
      }
    }
    return false;
  };
  std::string_view group;
  while (i < spec.size()) {
    char c = spec[i++];
    switch (c) {
      case 'l': case 'c': case 'r': case '|': out += c; break;
      case ':': out += '|'; break;  // a dashed rule, drawn as a line
      case ' ': break;
      case 'p': case 'm': case 'b':
        if (!braced(group)) return false;
        out += 'l';
        break;
      case '@': case '!': case '>': case '<':
        if (!braced(group)) return false;
        break;
      case '*': {
        std::string_view count_text, body;
        if (!braced(count_text) || !braced(body)) return false;
        int count = 0;
        for (char d : count_text) {
          if (d == ' ') continue;
          // The cap is checked before each digit is added, so the count cannot overflow. An empty
          // count reads as 0 and adds nothing.
          if (d < '0' || d > '9' || count > kMaxColumns) return false;
          count = count * 10 + (d - '0');
        }
        // For example, *{3}{c|} appends "c|c|c|".
        for (int k = 0; k < count; ++k) {
          size_t before = out.size();
          if (!expand_column_spec(body, out, depth + 1)) return false;
          if (out.size() == before) break;  // an empty body stays empty however often repeated
          if (out.size() > static_cast<size_t>(kMaxColumns)) return false;
        }
        break;
      }
      default:
        return false;
    }
    // The spec has been reduced to its columns and rules, so a leftover `:` or `|` counts towards
    // the cap like a letter.
    if (out.size() > static_cast<size_t>(kMaxColumns)) return false;
  }
  return true;
}

}  // namespace

// --- environments ----------------------------------------------------------------------------

Parser::Rows Parser::parse_rows(bool until_brace, const std::string& environment,
                                size_t begin_position) {
  // `cells` and `line_above` run in parallel, with one flag per row meaning "a rule above this
  // row". The table starts with one empty row.
  ++table_depth_;
  Rows rows;
  rows.cells.emplace_back();
  rows.line_above.push_back(false);
  // The surrounding \tag is set aside so that a \tag inside this table attaches to the row where
  // it is written. The outer one is restored before returning.
  std::optional<std::string> outer_tag = std::move(tag_);
  bool outer_tag_seen = tag_seen_;
  tag_.reset();
  tag_seen_ = false;
  for (;;) {
    skip_spaces();
    while (current().is_command("hline") || current().is_command("hdashline")) {
      // A rule only marks the row when no cell of that row has been read yet. Rules met after an
      // `&` are consumed without effect.
      if (rows.cells.back().empty()) rows.line_above.back() = true;
      advance();
      skip_spaces();
    }
    Cell cell;
    // \multicolumn is only recognised as the first item of a cell. Whatever follows its argument
    // is appended to the same cell.
    if (current().is_command("multicolumn")) parse_multicolumn(cell);
    std::vector<MathNode> rest = parse_list(Stop{});
    if (cell.items.empty()) {
      cell.items = std::move(rest);
    } else {
      for (MathNode& n : rest) cell.items.push_back(std::move(n));
    }
    const Token& t = current();
    if (t.kind == TokenKind::align_tab) {
      rows.cells.back().push_back(std::move(cell));
      advance();
      continue;
    }
    bool row_end = t.is_command("\\") || t.is_command("cr");
    // A \substack body (until_brace) ends at its closing brace, and an environment ends at \end.
    bool table_end = until_brace ? t.kind == TokenKind::end_group : t.is_command("end");
    if (!row_end && !table_end) {
      if (t.kind == TokenKind::end) {
        if (until_brace) fail("缺少右花括号", begin_position);
        fail("环境 " + environment + " 缺少 \\end{" + environment + "}", begin_position);
      }
      fail_at_stop(begin_position, "{");
    }
    // Any \tag read in the row goes on its last cell.
    attach_tag(cell.items);
    rows.cells.back().push_back(std::move(cell));
    if (table_end) break;
    advance();
    // \\[4pt]: extra space between rows, not content.
    skip_spaces();
    // `pairs_` must give a matching `]` after this one. The bracket is skipped only when its
    // tokens read as a length (\\[4pt]); otherwise it stays and is parsed as content of the next
    // row.
    if (current().is_char('[') && pairs_[pos_] != kNone && pairs_[pos_] > pos_) {
      size_t close = pairs_[pos_];
      std::string length;
      for (size_t i = pos_ + 1; i < close; ++i) length += tokens_[i].text;
      if (length_in_em(length)) pos_ = close + 1;
    }
    rows.cells.emplace_back();
    rows.line_above.push_back(false);
  }
  // A final \\ leaves an empty last row.
  if (rows.cells.size() > 1 && rows.cells.back().size() == 1 &&
      rows.cells.back()[0].items.empty() && rows.cells.back()[0].span == 1 &&
      rows.cells.back()[0].align == 0) {
    rows.cells.pop_back();
    rows.line_above.pop_back();
  }
  tag_ = std::move(outer_tag);
  tag_seen_ = outer_tag_seen;
  --table_depth_;
  return rows;
}

// \multicolumn{n}{c}{content} opening a cell: the count, the alignment and the content.
void Parser::parse_multicolumn(Cell& cell) {
  advance();
  size_t count_position = current().position;
  std::string count = text::trim_xml_space(parse_raw_argument("\\multicolumn"));
  size_t span = 0;
  for (char c : count) {
    if (c < '0' || c > '9') {
      span = 0;
      break;
    }
    // Clamping to one past the limit keeps large counts from overflowing while still failing the
    // range check. Text that is empty or not a number leaves span 0.
    span = std::min<size_t>(span * 10 + (c - '0'), kMaxColumnSpan + 1);
  }
  if (span < 1 || span > kMaxColumnSpan) {
    fail("\\multicolumn 的列数应是 1 到 " + std::to_string(kMaxColumnSpan) + " 的整数",
         count_position);
  }
  size_t spec_position = current().position;
  std::string spec = parse_raw_argument("\\multicolumn");
  char align = 0;
  // Exactly one of l, c or r is allowed, with any `|` and spaces around it. For example, "|c|"
  // gives 'c', while "lc" fails.
  for (char c : spec) {
    if ((c == 'l' || c == 'c' || c == 'r') && align == 0) {
      align = c;
    } else if (c != '|' && c != ' ') {
      align = 0;
      break;
    }
  }
  if (align == 0) fail("\\multicolumn 的列格式只能是 l、c 或 r", spec_position);
  skip_spaces();
  // A braced argument is parsed as a list, so its items become the cell directly rather than one
  // nested group.
  if (current().kind == TokenKind::begin_group) {
    // The braces only delimit the argument: its content is the cell's.
    size_t open = current().position;
    advance();
    cell.items = parse_list(Stop{});
    if (current().kind != TokenKind::end_group) fail_at_stop(open, "{");
    advance();
  } else {
    cell.items.push_back(parse_math_argument("\\multicolumn"));
  }
  cell.span = span;
  cell.align = align;
}

MathNode Parser::table(Rows rows, const std::string& column_align, bool display) {
  MathNode t("mtable");
  // The column count is the widest row, with spanned cells counted by their span.
  size_t columns = 0;
  for (const auto& r : rows.cells) {
    size_t width = 0;
    for (const Cell& c : r) width += c.span;
    columns = std::max(columns, width);
  }
  if (!column_align.empty()) {
    std::string aligns;
    for (size_t j = 0; j < columns; ++j) {
      // The alignment letters cycle over the columns: "rl" over four columns gives r, l, r, l.
      char a = column_align[j % column_align.size()];
      if (!aligns.empty()) aligns += ' ';
      aligns += alignment_name(a);
    }
    if (!aligns.empty()) t.set("columnalign", aligns);
  }
  bool any_line = false;
  std::string lines;
  // MathML `rowlines` lists only the gaps between rows, so the first flag (a rule above the first
  // row) has no place here. For example, flags {true, false, true} give "none solid".
  for (size_t i = 1; i < rows.line_above.size(); ++i) {
    if (!lines.empty()) lines += ' ';
    lines += rows.line_above[i] ? "solid" : "none";
    any_line = any_line || rows.line_above[i];
  }
  if (any_line) t.set("rowlines", lines);
  if (display) t.set("displaystyle", "true");
  for (auto& r : rows.cells) {
    MathNode tr("mtr");
    for (Cell& c : r) {
      MathNode td = MathNode::with_children("mtd", std::move(c.items));
      if (c.span > 1) td.set("columnspan", std::to_string(c.span));
      // A \multicolumn alignment overrides the column's alignment for that cell.
      if (c.align) td.set("columnalign", alignment_name(c.align));
      tr.children.push_back(std::move(td));
    }
    t.children.push_back(std::move(tr));
  }
  return t;
}

MathNode Parser::parse_environment(const Token& begin) {
  size_t begin_position = begin.position;
  advance();
  std::string name = parse_raw_argument("\\begin");
  const EnvironmentSpec* env = find_environment(name);
  if (env == nullptr) fail("未知环境 " + name, begin_position);
  std::string column_align = env->column_align;
  std::string column_lines;
  // The starred matrix forms take an optional [l], [c] or [r] that replaces the environment's
  // column alignment. The letter must be a single token followed directly by `]`, and both are
  // then skipped.
  if (name.ends_with("matrix*")) {
    skip_spaces();
    if (current().is_char('[')) {
      size_t open = current().position;
      advance();
      const Token& align = current();
      if (!(align.is_char('l') || align.is_char('c') || align.is_char('r')) ||
          !at(pos_ + 1).is_char(']')) {
        fail("\\begin{" + name + "} 的对齐方式只能是 [l]、[c] 或 [r]", open);
      }
      column_align = std::string(align.text);
      advance();
      advance();
    }
  }
  if (env->takes_column_spec) {
    size_t spec_position = current().position;
    std::string spec = parse_raw_argument("\\begin{" + name + "}");
    // For names beginning with "align", the argument is a count, and the columns alternate right
    // and left.
    if (name.rfind("align", 0) == 0) {
      column_align = "rl";  // alignat{n}: the argument is a count
    } else {
      column_align.clear();
      std::string columns;
      if (!expand_column_spec(spec, columns)) fail("表格列格式写法有误", spec_position);
      // Rules become separators between columns. For example, "|c|c|" gives alignment "cc" and
      // lines "solid"; leading and trailing rules are dropped. Spaces were already removed by
      // expand_column_spec.
      bool pending_line = false;
      for (char c : columns) {
        if (c == 'l' || c == 'c' || c == 'r') {
          if (!column_align.empty()) {
            if (!column_lines.empty()) column_lines += ' ';
            column_lines += pending_line ? "solid" : "none";
          }
          column_align += c;
          pending_line = false;
        } else {
          pending_line = true;
        }
      }
      // A spec made only of rules has no column.
      if (column_align.empty()) fail("表格列格式写法有误", spec_position);
    }
  }
  Rows rows = parse_rows(false, name, begin_position);
  // parse_rows stopped at \end
  size_t end_position = current().position;
  advance();
  std::string end_name = parse_raw_argument("\\end");
  if (end_name != name) {
    fail("环境不匹配：\\begin{" + name + "} 以 \\end{" + end_name + "} 结束", end_position);
  }
  MathNode t = table(std::move(rows), column_align, env->display_style);
  // Only "solid" contains an 's', so `columnlines` is set only when at least one separator is
  // drawn.
  if (std::count(column_lines.begin(), column_lines.end(), 's') > 0) {
    t.set("columnlines", column_lines);
  }
  // Small environments are wrapped at script level 1.
  if (env->small) {
    MathNode style("mstyle");
    style.set("scriptlevel", "1");
    style.children.push_back(std::move(t));
    t = std::move(style);
  }
  // Environments without delimiters return the bare table. Otherwise the table is wrapped in an
  // mrow with fences around it.
  if (*env->open == '\0' && *env->close == '\0') return t;
  MathNode row("mrow");
  if (*env->open) row.children.push_back(fence(env->open));
  row.children.push_back(std::move(t));
  if (*env->close) row.children.push_back(fence(env->close));
  return row;
}

MathNode Parser::parse_substack() {
  // Skips \substack itself. The rows are read until the matching brace, centred, and set at script
  // level 1.
  advance();
  skip_spaces();
  if (current().kind != TokenKind::begin_group) fail("\\substack 缺少参数", current().position);
  size_t open = current().position;
  advance();
  Rows rows = parse_rows(true, "substack", open);
  advance();  // }
  MathNode t = table(std::move(rows), "c", false);
  MathNode style("mstyle");
  style.set("scriptlevel", "1");
  style.children.push_back(std::move(t));
  return style;
}

}  // namespace mwk::latex::parsing
