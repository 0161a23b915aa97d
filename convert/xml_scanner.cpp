#include "convert/xml_scanner.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "convert/unicode_text.h"

namespace mwk::xml_scanner {

namespace {

// Deeper documents are left to the general parser and its own limits.
constexpr std::size_t MAX_OPEN_ELEMENTS = 1000;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// Bytes that end a name: white space, '>', '/', '='.
constexpr auto NAME_ENDS = [] {
  std::array<bool, 256> table{};
  for (const unsigned char c : {' ', '\t', '\n', '>', '/', '='}) table[c] = true;
  return table;
}();

bool is_name_start(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }

bool is_name_char(unsigned char c) {
  return is_name_start(c) || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == ':';
}

// Word processors write ASCII names with at most one prefix; anything else goes the long way.
bool plain_name(std::string_view name) {
  if (name.empty() || !is_name_start(static_cast<unsigned char>(name.front()))) return false;
  std::size_t colons = 0;
  for (const char c : name) {
    if (!is_name_char(static_cast<unsigned char>(c))) return false;
    if (c == ':') ++colons;
  }
  return colons == 0 || (colons == 1 && name.back() != ':');
}

bool is_xml_char(std::uint32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

// UTF-8, XML characters only, and no carriage return (the general parser rewrites line ends).
bool clean_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    // Eight ASCII bytes at a time, none of them a control character.
    if (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, 8);
      constexpr std::uint64_t high = 0x8080808080808080ULL;
      constexpr std::uint64_t ones = 0x0101010101010101ULL;
      const std::uint64_t below_space = (word - ones * 0x20) & ~word & high;
      if ((word & high) == 0 && below_space == 0) {
        p += 8;
        continue;
      }
    }
    const unsigned char c = *p;
    if (c < 0x80) {
      if (c < 0x20 && c != '\t' && c != '\n') return false;
      ++p;
      continue;
    }
    std::uint32_t code = 0;
    int extra = 0;
    if ((c & 0xE0) == 0xC0) {
      code = c & 0x1F;
      extra = 1;
    } else if ((c & 0xF0) == 0xE0) {
      code = c & 0x0F;
      extra = 2;
    } else if ((c & 0xF8) == 0xF0) {
      code = c & 0x07;
      extra = 3;
    } else {
      return false;
    }
    if (end - p <= extra) return false;
    for (int i = 1; i <= extra; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      code = (code << 6) | (p[i] & 0x3F);
    }
    static constexpr std::uint32_t smallest[] = {0, 0x80, 0x800, 0x10000};
    if (code < smallest[extra] || (code >= 0xD800 && code <= 0xDFFF) || !is_xml_char(code)) return false;
    p += extra + 1;
  }
  return true;
}

// The reference starting at `text[at]` (an '&'): its length up to and including ';' and the
// character it stands for, or a length of 0 when it is not one this reader replaces.
struct Reference {
  std::size_t length = 0;
  std::uint32_t code = 0;
};

Reference reference_at(std::string_view text, std::size_t at) {
  const std::size_t semicolon = text.find(';', at + 1);
  if (semicolon == std::string_view::npos || semicolon - at > 12) return {};
  const std::string_view body = text.substr(at + 1, semicolon - at - 1);
  const std::size_t length = semicolon - at + 1;
  if (body == "lt") return {length, '<'};
  if (body == "gt") return {length, '>'};
  if (body == "amp") return {length, '&'};
  if (body == "quot") return {length, '"'};
  if (body == "apos") return {length, '\''};
  if (body.size() < 2 || body[0] != '#') return {};
  const bool hex = body[1] == 'x';
  const std::string_view digits = body.substr(hex ? 2 : 1);
  if (digits.empty()) return {};
  std::uint32_t code = 0;
  for (const char c : digits) {
    std::uint32_t digit;
    if (c >= '0' && c <= '9') digit = static_cast<std::uint32_t>(c - '0');
    else if (hex && c >= 'a' && c <= 'f') digit = static_cast<std::uint32_t>(c - 'a' + 10);
    else if (hex && c >= 'A' && c <= 'F') digit = static_cast<std::uint32_t>(c - 'A' + 10);
    else return {};
    code = code * (hex ? 16 : 10) + digit;
    if (code > 0x10FFFF) return {};
  }
  if (!is_xml_char(code)) return {};
  return {length, code};
}

// Every '&' of a text run or attribute value starts a reference this reader replaces.
bool references_known(std::string_view text) {
  for (std::size_t at = text.find('&'); at != std::string_view::npos; at = text.find('&', at + 1)) {
    if (reference_at(text, at).length == 0) return false;
  }
  return true;
}

void decode_into(std::string_view raw, bool attribute, std::string& out) {
  out.clear();
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size();) {
    const char c = raw[i];
    if (c == '&') {
      const Reference ref = reference_at(raw, i);
      text::append_utf8(out, static_cast<char32_t>(ref.code));
      i += ref.length;
      continue;
    }
    out += attribute && (c == '\t' || c == '\n') ? ' ' : c;
    ++i;
  }
}

class Reader {
 public:
  Reader(std::string_view text, Events& events) : text_(text), events_(&events) {}

  bool run() {
    if (text_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;
    bool declaration_allowed = true;
    while (pos_ < text_.size()) {
      const std::size_t lt = text_.find('<', pos_);
      const std::size_t run_end = lt == std::string_view::npos ? text_.size() : lt;
      if (run_end > pos_ && !text_run(text_.substr(pos_, run_end - pos_))) return false;
      if (lt == std::string_view::npos) break;
      pos_ = lt;
      if (!markup(declaration_allowed)) return false;
      declaration_allowed = false;
    }
    return open_.empty() && saw_root_;
  }

 private:
  bool text_run(std::string_view run) {
    if (open_.empty()) {
      // Outside the root only white space is allowed.
      for (const char c : run) {
        if (!is_space(c)) return false;
      }
      return true;
    }
    if (!events_->wants_text()) return run.find("]]>") == std::string_view::npos && references_known(run);
    if (run.find("]]>") != std::string_view::npos) return false;
    if (run.find('&') == std::string_view::npos) {
      events_->text(run);
    } else {
      if (!references_known(run)) return false;
      decode_into(run, false, scratch_);
      events_->text(scratch_);
    }
    return true;
  }

  bool skip_past(std::string_view terminator, std::size_t from) {
    const std::size_t found = text_.find(terminator, from);
    if (found == std::string_view::npos) return false;
    pos_ = found + terminator.size();
    return true;
  }

  bool markup(bool declaration_allowed) {
    const std::string_view rest = text_.substr(pos_);
    if (rest.substr(0, 4) == "<!--") {
      const std::size_t close = text_.find("--", pos_ + 4);
      if (close == std::string_view::npos || text_.substr(close, 3) != "-->") return false;
      pos_ = close + 3;
      return true;
    }
    if (rest.substr(0, 9) == "<![CDATA[") {
      if (open_.empty()) return false;
      const std::size_t close = text_.find("]]>", pos_ + 9);
      if (close == std::string_view::npos) return false;
      if (events_->wants_text() && close > pos_ + 9) {
        events_->text(text_.substr(pos_ + 9, close - pos_ - 9));
      }
      pos_ = close + 3;
      return true;
    }
    if (rest.substr(0, 2) == "<?") {
      std::size_t name_end = pos_ + 2;
      while (name_end < text_.size() && is_name_char(static_cast<unsigned char>(text_[name_end]))) ++name_end;
      const std::string_view target = text_.substr(pos_ + 2, name_end - pos_ - 2);
      if (target.empty()) return false;
      const bool xml_target = target.size() == 3 && (target[0] | 0x20) == 'x' && (target[1] | 0x20) == 'm' &&
                              (target[2] | 0x20) == 'l';
      if (xml_target && (target != "xml" || !declaration_allowed)) return false;
      if (xml_target) {
        const std::size_t close = text_.find("?>", name_end);
        if (close == std::string_view::npos || !plain_declaration(text_.substr(name_end, close - name_end))) return false;
      }
      return skip_past("?>", name_end);
    }
    if (rest.substr(0, 2) == "<!") return false;  // DOCTYPE and the like
    if (rest.substr(0, 2) == "</") return end_tag();
    return start_tag();
  }

  // An XML declaration libxml2 reads without remarks: version 1.0, then optionally a UTF-8
  // encoding and a standalone flag, in that order. Anything else is left to libxml2.
  static bool plain_declaration(std::string_view body) {
    std::size_t at = 0;
    auto pseudo_attribute = [&](std::string_view name, auto accept) {
      const std::size_t before = at;
      while (at < body.size() && is_space(body[at])) ++at;
      if (at == before || body.substr(at, name.size()) != name) {
        at = before;
        return false;
      }
      std::size_t i = at + name.size();
      while (i < body.size() && is_space(body[i])) ++i;
      if (i >= body.size() || body[i] != '=') return false;
      ++i;
      while (i < body.size() && is_space(body[i])) ++i;
      if (i >= body.size() || (body[i] != '"' && body[i] != '\'')) return false;
      const char quote = body[i];
      const std::size_t end = body.find(quote, i + 1);
      if (end == std::string_view::npos || !accept(body.substr(i + 1, end - i - 1))) return false;
      at = end + 1;
      return true;
    };
    auto utf8 = [](std::string_view v) {
      return v.size() == 5 && (v[0] | 0x20) == 'u' && (v[1] | 0x20) == 't' && (v[2] | 0x20) == 'f' && v[3] == '-' &&
             v[4] == '8';
    };
    if (!pseudo_attribute("version", [](std::string_view v) { return v == "1.0"; })) return false;
    const std::size_t after_version = at;
    if (!pseudo_attribute("encoding", utf8)) at = after_version;
    const std::size_t after_encoding = at;
    if (!pseudo_attribute("standalone", [](std::string_view v) { return v == "yes" || v == "no"; })) at = after_encoding;
    while (at < body.size() && is_space(body[at])) ++at;
    return at == body.size();
  }

  std::string_view name_at(std::size_t& at) const {
    const std::size_t begin = at;
    while (at < text_.size() && !NAME_ENDS[static_cast<unsigned char>(text_[at])]) ++at;
    return text_.substr(begin, at - begin);
  }

  void skip_space(std::size_t& at) const {
    while (at < text_.size() && is_space(text_[at])) ++at;
  }

  bool end_tag() {
    std::size_t at = pos_ + 2;
    const std::string_view name = name_at(at);
    skip_space(at);
    if (at >= text_.size() || text_[at] != '>') return false;
    if (open_.empty() || open_.back() != name) return false;
    open_.pop_back();
    pos_ = at + 1;
    events_->end();
    return true;
  }

  bool start_tag() {
    if (open_.empty() && saw_root_) return false;  // a second root
    std::size_t at = pos_ + 1;
    const std::string_view name = name_at(at);
    if (!plain_name(name)) return false;
    attributes_.clear();
    bool self_closing = false;
    while (true) {
      const std::size_t before_space = at;
      skip_space(at);
      if (at >= text_.size()) return false;
      if (text_[at] == '>') {
        ++at;
        break;
      }
      if (text_[at] == '/') {
        if (at + 1 >= text_.size() || text_[at + 1] != '>') return false;
        at += 2;
        self_closing = true;
        break;
      }
      if (at == before_space) return false;  // attributes are separated by white space
      const std::string_view attribute_name = name_at(at);
      if (!plain_name(attribute_name)) return false;
      skip_space(at);
      if (at >= text_.size() || text_[at] != '=') return false;
      ++at;
      skip_space(at);
      if (at >= text_.size() || (text_[at] != '"' && text_[at] != '\'')) return false;
      const char quote = text_[at];
      const std::size_t close = text_.find(quote, at + 1);
      if (close == std::string_view::npos) return false;
      const std::string_view raw = text_.substr(at + 1, close - at - 1);
      if (raw.find('<') != std::string_view::npos || !references_known(raw)) return false;
      for (const Attribute& earlier : attributes_) {
        if (earlier.name == attribute_name) return false;
      }
      attributes_.push_back({attribute_name, raw});
      at = close + 1;
    }
    if (open_.size() >= MAX_OPEN_ELEMENTS) return false;
    saw_root_ = true;
    pos_ = at;
    events_->start(name, attributes_);
    if (self_closing) {
      events_->end();
    } else {
      open_.push_back(name);
    }
    return true;
  }

  std::string_view text_;
  Events* events_;
  std::size_t pos_ = 0;
  bool saw_root_ = false;
  std::vector<std::string_view> open_;
  std::vector<Attribute> attributes_;
  std::string scratch_;
};

}  // namespace

bool scan(std::string_view text, Events& events) { return clean_utf8(text) && Reader(text, events).run(); }

void decode_attribute(std::string_view raw, std::string& out) { decode_into(raw, true, out); }

}  // namespace mwk::xml_scanner
