// One WordprocessingML package as the document view reads it: the XML parts as parsed trees, the
// media parts as bytes and the main document's relationships.
//
// Two sources give the same Package: the flat OPC text the writer host returns for a whole
// document (every part inline, media as base64), and a .docx file. Reading never touches the
// network, never loads external entities or DTDs, and bounds every size: the text, each decoded
// part and the whole unpacked package. Trees stay valid as long as the Package lives.
#pragma once

#include <libxml/tree.h>

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mwk::docview {

struct PackageLimits {
  std::size_t max_text_bytes = 512u << 20;     // the flat OPC text or one XML part
  std::size_t max_part_bytes = 128u << 20;     // one decoded media part
  std::size_t max_total_bytes = 768u << 20;    // everything unpacked from a .docx
  std::size_t max_parts = 20000;
};

class Package {
 public:
  // Reads flat OPC text. A text that is not well-formed is parsed again in recovering mode;
  // when even that gives no root element, throws NotReady (code `bad_xml`).
  static Package from_flat_opc(std::string_view xml, const PackageLimits& limits = {});
  // Reads a .docx (ZIP) held in memory. Throws BadInput when it is not a readable package.
  static Package from_docx_bytes(std::string_view zip_bytes, const PackageLimits& limits = {});

  Package(Package&&) noexcept;
  Package& operator=(Package&&) noexcept;
  ~Package();

  // Root element of an XML part (such as "/word/document.xml"), or nullptr.
  xmlNode* part(std::string_view name) const;
  xmlNode* document() const { return part("/word/document.xml"); }
  // Decoded bytes of a media part, or nullptr.
  const std::string* binary(std::string_view name) const;
  // Main document relationships: Id -> Target.
  const std::map<std::string, std::string, std::less<>>& rels() const { return rels_; }
  // Relationships of another part ("/word/header1.xml"), read on first use; empty when it has none.
  std::map<std::string, std::string, std::less<>> rels_of(std::string_view part_name) const;

  // The media part a relationship names: (part name, bytes), or nullopt. `rels` defaults to the
  // main document's relationships.
  std::optional<std::pair<std::string, const std::string*>> media_by_rid(
      std::string_view rid, const std::map<std::string, std::string, std::less<>>* rels = nullptr) const;
  // The part name a relationship target stands for ("../media/a.png" -> "/word/media/a.png").
  static std::string part_name_of_target(std::string_view target);

 private:
  Package();
  // Root element of the XML text, kept with the package; nullptr when it cannot be read.
  // `encoding` nullptr honours the text's own declaration.
  xmlNode* read_xml(std::string_view text, const char* encoding);
  void add_xml_part(std::string name, std::string_view text, const PackageLimits& limits);
  void read_rels();

  struct Docs;
  std::unique_ptr<Docs> docs_;  // owns every parsed document
  std::map<std::string, xmlNode*, std::less<>> parts_;
  std::map<std::string, std::string, std::less<>> binaries_;
  std::vector<std::string> binary_order_;  // package order, for the file-name fallback
  std::map<std::string, std::string, std::less<>> rels_;
};

// Base64 with whitespace allowed anywhere and padding optional; nullopt on any other character
// or a dangling single character.
std::optional<std::string> decode_base64(std::string_view text, std::size_t max_bytes);

// True when the text has a document type declaration before its root element. Packages never
// carry one; refusing it keeps entity expansion out of the reader altogether.
bool has_doctype(std::string_view xml);

}  // namespace mwk::docview
