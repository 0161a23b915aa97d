// The quick way to read a package's XML: plain XML (what word processors write) is read by the
// quick reader of convert/ (xml_scanner) straight into libxml2-shaped nodes kept in one arena,
// instead of libxml2 building, and later freeing, every node on its own.
//
// The nodes are the ones libxml2 would build for the same text: elements with their namespaces
// and namespace declarations, attributes in order with their values as text children, and text;
// the document records its encoding as libxml2 does, so that serialising a node gives the same
// text. Anything the quick reader does not read exactly as libxml2 would (a DOCTYPE, a comment,
// CDATA, an undeclared prefix, a duplicate attribute, an odd encoding or byte, very deep
// nesting, ...) gives no tree, and the caller parses the text with libxml2 instead.
//
// The nodes must never be unlinked or freed through libxml2; they live as long as the tree.
#pragma once

#include <libxml/tree.h>

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

namespace mwk::docview {

class QuickXml {
 public:
  // The tree of `text`, or nullptr when it needs the general parser. `encoding` is the one the
  // caller imposes on libxml2 (nullptr: the text's own).
  static std::unique_ptr<QuickXml> read(std::string_view text, const char* encoding);

  QuickXml(const QuickXml&) = delete;
  QuickXml& operator=(const QuickXml&) = delete;
  ~QuickXml();

  xmlNode* root() const { return root_; }

 private:
  QuickXml();
  friend class QuickXmlBuilder;

  void* allocate(std::size_t bytes);
  char* copy_text(std::string_view text);

  std::vector<std::unique_ptr<std::byte[]>> blocks_;
  std::byte* free_ = nullptr;
  std::size_t left_ = 0;
  xmlDoc* doc_ = nullptr;  // the nodes' document: holds no nodes, only gives them one
  xmlNode* root_ = nullptr;
};

}  // namespace mwk::docview
