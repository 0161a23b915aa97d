// A quick reader for the plain XML that word processors write (document parts of .docx packages),
// used before the general parser when a whole document is scanned for its equations.
//
// It reads UTF-8 XML made of elements, attributes, text, the five predefined entities, character
// references, comments, processing instructions and CDATA sections, and reports elements and text
// exactly as libxml2 would. Anything else (a DOCTYPE, another entity, a carriage return, a byte that
// is not UTF-8 or not an XML character, a mismatched tag, …) stops it, and the caller goes on with the
// general parser, so the quick path never decides how odd input is read.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace mwk::xml_scanner {

struct Attribute {
  std::string_view name;
  std::string_view raw_value;  // as written between the quotes; `decode_attribute` gives its value
};

class Events {
 public:
  virtual ~Events() = default;
  virtual void start(std::string_view name, std::span<const Attribute> attributes) = 0;
  virtual void end() = 0;
  // Asked before each text run; only wanted text is decoded and delivered.
  virtual bool wants_text() const = 0;
  virtual void text(std::string_view decoded) = 0;
};

// Delivers the elements and wanted text of `text` in order, and answers whether it read the whole
// text. It stops, answering false, at the first thing it does not read exactly as the general
// parser would; everything delivered before that point is what the general parser delivers too.
// Text that is not clean UTF-8 is refused before anything is delivered.
bool scan(std::string_view text, Events& events);

// The value of an attribute of a checked text (literal white space becomes a space, references are
// replaced).
void decode_attribute(std::string_view raw, std::string& out);

}  // namespace mwk::xml_scanner
