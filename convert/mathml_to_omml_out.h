// MathML to OMML: the output writer. Private to the converter (mathml_to_omml.cpp).
#pragma once

#include <libxml/tree.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

#include "convert/xml_util.h"

// Internal linkage: only the converter includes this, and its helpers inline as its own would.
namespace mwk::omml_conversion {
namespace {

// Where the OMML goes as it is converted: straight into text (the same bytes as libxml2's plain
// serialisation), or into libxml2 nodes for callers that want a document. Elements are opened and
// closed in document order, so neither form needs an intermediate tree. Element names are string
// literals (libxml2 is given their data as C strings).
class OmmlOut {
 public:
  explicit OmmlOut(std::string& text) : text_(&text) { text_->resize(512); }
  explicit OmmlOut(xmlDoc* doc) : doc_(doc) {}
  OmmlOut(const OmmlOut&) = delete;
  OmmlOut& operator=(const OmmlOut&) = delete;

  // Gives the text its final length.
  void finish() {
    if (text_ != nullptr) text_->resize(length_);
  }

  // Opens the root element, which declares the namespace. Returns the mark for close().
  size_t open_root(std::string_view name) {
    if (doc_ != nullptr) {
      xmlNode* top = xmlNewDocNode(doc_, nullptr, BAD_CAST name.data(), nullptr);
      xmlDocSetRootElement(doc_, top);
      ns_ = xmlNewNs(top, BAD_CAST xml::OMML_NS, BAD_CAST "m");
      xmlSetNs(top, ns_);
      current_ = top;
      return 0;
    }
    put("<m:", name, " xmlns:m=\"", std::string_view(xml::OMML_NS), "\">");
    return length_;
  }

  // Opens an element; what is written until close() with the returned mark is its content.
  size_t open(std::string_view name) {
    if (doc_ != nullptr) {
      xmlNode* el = xmlNewDocNode(doc_, ns_, BAD_CAST name.data(), nullptr);
      xmlAddChild(current_, el);
      current_ = el;
      return 0;
    }
    put("<m:", name, '>');
    return length_;
  }

  // An element left empty closes as <m:name/>.
  void close(std::string_view name, size_t mark) {
    if (doc_ != nullptr) {
      current_ = current_->parent;
      return;
    }
    if (length_ == mark) {
      (*text_)[length_ - 1] = '/';
      put('>');
      return;
    }
    put("</m:", name, '>');
  }

  // An element whose only content is its m:val attribute.
  void property(std::string_view name, std::string_view value) {
    if (doc_ != nullptr) {
      xmlNode* el = xmlNewDocNode(doc_, ns_, BAD_CAST name.data(), nullptr);
      xmlNewNsProp(el, ns_, BAD_CAST "val", BAD_CAST std::string(value).c_str());
      xmlAddChild(current_, el);
      return;
    }
    put("<m:", name, " m:val=\"");
    escaped(value, true);
    put("\"/>");
  }

  // Character content of the open element.
  void text(std::string_view content) {
    if (content.empty()) return;
    if (doc_ != nullptr) {
      xmlNodeAddContentLen(current_, BAD_CAST content.data(), static_cast<int>(content.size()));
      return;
    }
    escaped(content, false);
  }

 private:
  // Appends the pieces with one capacity check; the text grows by doubling and is cut to its
  // length by finish(). Pieces are characters, literals (their size known when compiling) or
  // string views.
  template <class... Pieces>
  void put(const Pieces&... pieces) {
    size_t total = (size_of(pieces) + ...);
    if (length_ + total > text_->size()) text_->resize(std::max(2 * text_->size(), length_ + total));
    char* at = text_->data() + length_;
    ((at = copy(at, pieces)), ...);
    length_ += total;
  }
  static size_t size_of(char) { return 1; }
  template <size_t N>
  static size_t size_of(const char (&)[N]) { return N - 1; }
  static size_t size_of(std::string_view piece) { return piece.size(); }
  static char* copy(char* at, char c) {
    *at = c;
    return at + 1;
  }
  template <size_t N>
  static char* copy(char* at, const char (&literal)[N]) {
    std::memcpy(at, literal, N - 1);
    return at + N - 1;
  }
  static char* copy(char* at, std::string_view piece) {
    std::memcpy(at, piece.data(), piece.size());
    return at + piece.size();
  }

  void escaped(std::string_view s, bool attribute) {
    size_t run = 0;
    for (size_t i = 0; i < s.size(); ++i) {
      const char* replacement = xml::escape_replacement(s[i], attribute);
      if (replacement == nullptr) continue;
      put(s.substr(run, i - run), std::string_view(replacement));
      run = i + 1;
    }
    put(s.substr(run));
  }

  std::string* text_ = nullptr;
  size_t length_ = 0;
  xmlDoc* doc_ = nullptr;
  xmlNs* ns_ = nullptr;
  xmlNode* current_ = nullptr;
};

}  // namespace
}  // namespace mwk::omml_conversion
