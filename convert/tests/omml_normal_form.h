// The OMML normal form the round-trip checks compare in: what no reader of the equation sees is
// left out.
#pragma once

#include <deque>
#include <string>
#include <string_view>

namespace mwk {

namespace normal_form_detail {

constexpr std::string_view RUN = "<m:r>", RUN_END = "</m:r>", PROPS = "<m:rPr>", PROPS_END = "</m:rPr>";
constexpr std::string_view TEXT = "<m:t>", TEXT_END = "</m:t>", NO_TEXT = "<m:t/>";

// A run in the plain form the converter writes: `<m:r>`, properties, `<m:t>` text or `<m:t/>`.
struct Run {
  std::string_view props;  // `<m:rPr>...</m:rPr>` or empty
  std::string_view text;
  bool empty = false;
  std::size_t end = 0;  // just after `</m:r>`
};

inline bool read_run(std::string_view s, std::size_t at, Run& run) {
  if (s.substr(at, RUN.size()) != RUN) return false;
  std::size_t i = at + RUN.size();
  run.props = {};
  if (s.substr(i, PROPS.size()) == PROPS) {
    const std::size_t close = s.find(PROPS_END, i);
    if (close == std::string_view::npos) return false;
    run.props = s.substr(i, close + PROPS_END.size() - i);
    i = close + PROPS_END.size();
  }
  if (s.substr(i, NO_TEXT.size()) == NO_TEXT) {
    run.empty = true;
    run.text = {};
    i += NO_TEXT.size();
  } else if (s.substr(i, TEXT.size()) == TEXT) {
    const std::size_t close = s.find('<', i + TEXT.size());
    if (close == std::string_view::npos || s.substr(close, TEXT_END.size()) != TEXT_END) return false;
    run.empty = false;
    run.text = s.substr(i + TEXT.size(), close - i - TEXT.size());
    i = close + TEXT_END.size();
  } else {
    return false;
  }
  if (s.substr(i, RUN_END.size()) != RUN_END) return false;
  run.end = i + RUN_END.size();
  return true;
}

inline bool is_ascii_punctuation(char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  return u >= 0x20 && u < 0x7F && !(u >= '0' && u <= '9') && !(u >= 'a' && u <= 'z') && !(u >= 'A' && u <= 'Z');
}

// Text without letters: ASCII digits, punctuation and spaces (no `<`), or U+FFFD.
inline bool has_no_letters(std::string_view text) {
  if (text.empty()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (text.substr(i, 3) == "\xEF\xBF\xBD") {
      i += 2;
      continue;
    }
    const bool allowed = (c >= 0x20 && c <= 0x3B) || (c >= 0x3D && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
                         (c >= 0x7B && c <= 0x7E);
    if (!allowed) return false;
  }
  return true;
}

}  // namespace normal_form_detail

// The normal form: invisible operators (function application, invisible times) go, `m:sty p` on
// normal text goes (it is upright anyway), runs without text go (and an argument they leave
// empty is written as one empty element), an empty `m:rPr` is no `m:rPr` (both are the default
// style), adjacent runs with the same properties are one run, and runs without letters (digits,
// punctuation, operators, the replacement character) are upright with or without `m:sty p`: the
// style only changes the shape of letters.
inline std::string normal_form(std::string_view omml) {
  using namespace normal_form_detail;
  constexpr std::string_view UPRIGHT = "<m:rPr><m:sty m:val=\"p\"/></m:rPr>";
  std::string plain;
  plain.reserve(omml.size());
  for (std::size_t i = 0; i < omml.size();) {
    if (omml.substr(i, 8) == "<m:rPr/>") {
      i += 8;
    } else if (omml.substr(i, 29) == "<m:nor/><m:sty m:val=\"p\"/></") {
      plain += "<m:nor/>";  // normal text is upright anyway
      i += 27;
    } else if (omml.substr(i, 2) == "\xE2\x81" && i + 2 < omml.size() && omml[i + 2] >= '\xA1' && omml[i + 2] <= '\xA4') {
      i += 3;  // invisible operators (U+2061..U+2064) draw nothing
    } else {
      plain += omml[i++];
    }
  }
  // Runs: empty ones dropped, letterless ones plain, neighbours with the same properties merged.
  std::string runs;
  runs.reserve(plain.size());
  const std::string_view s = plain;
  std::string_view open_props;
  std::deque<std::string> scratch;  // properties made here (their views stay valid)
  bool in_run = false;  // `runs` ends with an open run's text (its `</m:t></m:r>` not yet written)
  auto close_run = [&] {
    if (in_run) runs += "</m:t></m:r>";
    in_run = false;
  };
  for (std::size_t i = 0; i < s.size();) {
    Run run;
    if (s[i] == '<' && read_run(s, i, run)) {
      i = run.end;
      if (run.empty) continue;
      auto add = [&](std::string_view props, std::string_view text) {
        if (props == UPRIGHT && has_no_letters(text)) props = {};
        if (in_run && props == open_props) {
          runs += text;
          return;
        }
        close_run();
        runs += RUN;
        runs += props;
        runs += TEXT;
        runs += text;
        open_props = props;
        in_run = true;
      };
      // A script (double-struck, sans-serif ...) has no forms for ASCII punctuation: there the
      // run's script is left out.
      const std::size_t script = run.props.find("<m:scr ");
      if (script == std::string_view::npos) {
        add(run.props, run.text);
        continue;
      }
      std::string unscripted(run.props);
      unscripted.erase(script, unscripted.find("/>", script) + 2 - script);
      if (unscripted == "<m:rPr></m:rPr>") unscripted.clear();
      scratch.push_back(std::move(unscripted));
      for (std::size_t at = 0; at < run.text.size();) {
        const bool punctuation = is_ascii_punctuation(run.text[at]);
        std::size_t end = at;
        while (end < run.text.size() && is_ascii_punctuation(run.text[end]) == punctuation) ++end;
        add(punctuation ? std::string_view(scratch.back()) : run.props, run.text.substr(at, end - at));
        at = end;
      }
      continue;
    }
    close_run();
    runs += s[i++];
  }
  close_run();
  // An element left empty is written `<m:X/>`.
  std::string out;
  out.reserve(runs.size());
  for (std::size_t i = 0; i < runs.size();) {
    if (runs.compare(i, 3, "<m:") == 0) {
      const std::size_t close = runs.find('>', i);
      if (close != std::string::npos && runs[close - 1] != '/') {
        const std::string_view name = std::string_view(runs).substr(i + 1, close - i - 1);
        const std::string end = "</" + std::string(name) + ">";
        if (name.find(' ') == std::string_view::npos && runs.compare(close + 1, end.size(), end) == 0) {
          out += '<';
          out += name;
          out += "/>";
          i = close + 1 + end.size();
          continue;
        }
      }
    }
    out += runs[i++];
  }
  return out;
}

}  // namespace mwk
