/*
 * Turns flat OPC text or ZIP bytes into one Package of parsed XML parts and raw media parts. Each
 * XML text is tried with QuickXml first, then with libxml2 strict and then recovering. Docs keeps
 * every parsed tree, so the xmlNode pointers in parts_ stay valid while the Package lives.
 * binary_order_ records where each media name was first seen, for the file-name fallback of
 * media_by_rid. read_rels runs once all parts are loaded.
 */
#include "docview/flat_opc.h"

#include <libxml/parser.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <climits>
#include <new>

#include "docview/ooxml.h"
#include "docview/quick_xml.h"
#include "foundation/errors.h"
#include "foundation/log.h"

namespace mwk::docview {

namespace {

struct DocFree {
  void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
using DocPtr = std::unique_ptr<xmlDoc, DocFree>;

auto logger() { return log::get("mwk.docview"); }

std::string first_chars(std::string_view text, std::size_t n) {
  // Cut at a character boundary so that a log line never carries half a UTF-8 sequence.
  if (text.size() <= n) return std::string(text);
  std::size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

std::string error_message(const xmlParserCtxt* context) {
  if (context->lastError.message == nullptr) return "unknown error";
  std::string message = context->lastError.message;
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
  return message;
}

// These options allow no network access and suppress warning and error output. XML_PARSE_HUGE
// lifts libxml2's own size limits, leaving the bounds to PackageLimits and the int length check.
constexpr int BASE_OPTIONS = XML_PARSE_NONET | XML_PARSE_NOWARNING | XML_PARSE_NOERROR | XML_PARSE_COMPACT |
                             XML_PARSE_HUGE;

struct ContextFree {
  void operator()(xmlParserCtxt* context) const { xmlFreeParserCtxt(context); }
};

// Strict parse, then the recovering one; nullptr when neither yields a root element.
// `encoding` nullptr honours the text's own declaration.
DocPtr parse_with_recovery(std::string_view text, const char* encoding) {
  // xmlCtxtReadMemory takes an int length, so longer text is refused rather than cut short by the
  // cast.
  if (text.size() > static_cast<std::size_t>(INT_MAX)) return nullptr;
  std::unique_ptr<xmlParserCtxt, ContextFree> context(xmlNewParserCtxt());
  if (!context) throw std::bad_alloc();
  DocPtr doc(xmlCtxtReadMemory(context.get(), text.data(), static_cast<int>(text.size()), nullptr, encoding,
                               BASE_OPTIONS));
  // A strict parse counts only when the context reports well-formed input and a root element
  // exists. Otherwise a fresh context parses again with recovery, without the first attempt's
  // error state.
  if (doc && context->wellFormed && xmlDocGetRootElement(doc.get()) != nullptr) return doc;
  logger()->warn("文档 XML 不是良构的（{}），改用容错模式重新解析", first_chars(error_message(context.get()), 120));
  doc.reset();
  context.reset(xmlNewParserCtxt());
  if (!context) throw std::bad_alloc();
  doc.reset(xmlCtxtReadMemory(context.get(), text.data(), static_cast<int>(text.size()), nullptr, encoding,
                              BASE_OPTIONS | XML_PARSE_RECOVER));
  // A recovering parse can still return a document without a root element, and that counts as
  // failure.
  if (!doc || xmlDocGetRootElement(doc.get()) == nullptr) {
    logger()->warn("容错解析也失败：{}", first_chars(error_message(context.get()), 120));
    return nullptr;
  }
  return doc;
}

NotReady unreadable_document() {
  return NotReady("这份文档暂时无法映射到平板", "保存后重新打开文档再试", "bad_xml");
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::string last_segment(std::string_view name) {
  const auto slash = name.rfind('/');
  return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

xmlNode* first_element_child(const xmlNode* node) {
  for (xmlNode* c = node->children; c != nullptr; c = c->next) {
    if (c->type == XML_ELEMENT_NODE) return c;
  }
  return nullptr;
}

// Entries without an Id are skipped, a missing Target maps to an empty string, and emplace keeps
// the first of duplicate Ids.
std::map<std::string, std::string, std::less<>> read_relationships(const xmlNode* root) {
  std::map<std::string, std::string, std::less<>> out;
  if (root == nullptr) return out;
  for (const xmlNode* c = root->children; c != nullptr; c = c->next) {
    if (!ooxml::is_element(c)) continue;
    auto id = ooxml::attr(c, nullptr, "Id");
    if (!id || id->empty()) continue;
    out.emplace(*id, ooxml::attr(c, nullptr, "Target").value_or(""));
  }
  return out;
}

}  // namespace

struct Package::Docs {
  std::vector<DocPtr> docs;
  std::vector<std::unique_ptr<QuickXml>> quick;
};

Package::Package() : docs_(std::make_unique<Docs>()) {}
Package::Package(Package&&) noexcept = default;
Package& Package::operator=(Package&&) noexcept = default;
Package::~Package() = default;

// Skips a UTF-8 byte order mark, whitespace, processing instructions (the XML declaration
// included) and comments, and then the first other markup decides. Worked: "<?xml
// version='1.0'?><!DOCTYPE d>" gives true, while "<!-- c --><w:document>" gives false. Text not
// starting with markup, or an unterminated declaration or comment, also gives false.
bool has_doctype(std::string_view xml) {
  std::size_t i = 0;
  if (xml.substr(0, 3) == "\xEF\xBB\xBF") i = 3;
  while (i < xml.size()) {
    const char c = xml[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      ++i;
      continue;
    }
    if (c != '<') return false;
    const std::string_view rest = xml.substr(i);
    if (rest.substr(0, 2) == "<?") {
      const auto end = rest.find("?>");
      if (end == std::string_view::npos) return false;
      i += end + 2;
    } else if (rest.substr(0, 4) == "<!--") {
      const auto end = rest.find("-->", 4);
      if (end == std::string_view::npos) return false;
      i += end + 3;
    } else {
      return rest.substr(0, 2) == "<!";  // a DOCTYPE (or anything else that is not an element)
    }
  }
  return false;
}

// Each character adds six bits to buffer, and a byte is emitted whenever eight are pending. Older
// bits shift off the top; only the low eight at bits are read. Worked: "TQ==" has count 2 and 12
// bits, giving one byte, while "T" alone has count 1 and is refused.
std::optional<std::string> decode_base64(std::string_view text, std::size_t max_bytes) {
  static const std::array<signed char, 256> table = [] {
    std::array<signed char, 256> t{};
    t.fill(-1);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
    return t;
  }();
  std::string out;
  out.reserve(std::min(max_bytes, text.size() / 4 * 3 + 3));
  unsigned int buffer = 0;
  int bits = 0, count = 0;
  bool padding = false;
  for (const char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    if (c == '=') {
      padding = true;
      continue;
    }
    const int value = table[c];
    if (value < 0 || padding) return std::nullopt;
    buffer = (buffer << 6) | static_cast<unsigned int>(value);
    bits += 6;
    ++count;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
      // The size is checked after every byte, so decoding stops as soon as the output passes
      // max_bytes; an output of exactly max_bytes is accepted.
      if (out.size() > max_bytes) return std::nullopt;
    }
  }
  if (count % 4 == 1) return std::nullopt;
  return out;
}

// A text that is too large or carries a document type declaration is refused before parsing, and
// the rest is parsed with UTF-8 forced. Only pkg:part children of the root are read. Past
// max_parts, counted over XML and media parts together, the remaining parts are ignored without
// error.
Package Package::from_flat_opc(std::string_view xml, const PackageLimits& limits) {
  if (xml.size() > limits.max_text_bytes || has_doctype(xml)) {
    logger()->warn("文档 XML 过大或带有文档类型声明，不解析");
    throw unreadable_document();
  }
  Package package;
  const xmlNode* root = package.read_xml(xml, "UTF-8");
  if (root == nullptr) throw unreadable_document();
  std::size_t total = 0;
  for (const xmlNode* part = root->children; part != nullptr; part = part->next) {
    if (!ooxml::is(part, ooxml::PKG, "part")) continue;
    if (package.parts_.size() + package.binaries_.size() >= limits.max_parts) break;
    std::string name = ooxml::attr(part, ooxml::PKG, "name").value_or("");
    if (const xmlNode* binary = ooxml::child(part, ooxml::PKG, "binaryData")) {
      const std::string encoded = ooxml::direct_text(binary);
      // An empty binaryData falls through to the xmlData check, while a non-empty one ends the
      // part whether it decodes or not.
      if (!encoded.empty()) {
        auto bytes = decode_base64(encoded, limits.max_part_bytes);
        // The total budget counts decoded media only. A part that breaks it or fails to decode is
        // skipped, and later, smaller parts may still fit.
        if (!bytes || total + bytes->size() > limits.max_total_bytes) {
          logger()->debug("媒体部件 {} 的 base64 解不开，跳过", name);
          continue;
        }
        total += bytes->size();
        // A repeated name keeps its first position in binary_order_ but takes the later bytes.
        if (!package.binaries_.count(name)) package.binary_order_.push_back(name);
        package.binaries_[name] = std::move(*bytes);
        continue;
      }
    }
    if (const xmlNode* data = ooxml::child(part, ooxml::PKG, "xmlData")) {
      // The part root is the first element inside xmlData, a node of the single tree read above,
      // so it lives as long as that tree.
      if (xmlNode* first = first_element_child(data)) package.parts_[name] = first;
    }
  }
  package.read_rels();
  return package;
}

xmlNode* Package::read_xml(std::string_view text, const char* encoding) {
  // Plain XML goes the quick way; anything else through libxml2 with its recovery.
  if (auto quick = QuickXml::read(text, encoding)) {
    xmlNode* root = quick->root();
    docs_->quick.push_back(std::move(quick));
    return root;
  }
  DocPtr doc = parse_with_recovery(text, encoding);
  if (!doc) return nullptr;
  xmlNode* root = xmlDocGetRootElement(doc.get());
  docs_->docs.push_back(std::move(doc));
  return root;
}

// An oversized or DTD-bearing part is only logged and skipped, and an unreadable one is simply
// absent from parts_, so one bad part does not refuse the package.
void Package::add_xml_part(std::string name, std::string_view text, const PackageLimits& limits) {
  if (text.size() > limits.max_text_bytes || has_doctype(text)) {
    logger()->warn("部件 {} 过大或带有文档类型声明，跳过", name);
    return;
  }
  if (xmlNode* root = read_xml(text, nullptr)) parts_[std::move(name)] = root;
}

// The archive reads zip_bytes in place, since the buffer source is created with freep 0, and it is
// discarded before returning. The strings filled in the loop are all the package keeps.
Package Package::from_docx_bytes(std::string_view zip_bytes, const PackageLimits& limits) {
  const BadInput not_a_package("无法读取这个文档", "请确认文件是 .docx 文档或扁平 XML 文档");
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(zip_bytes.data(), zip_bytes.size(), 0, &error);
  if (source == nullptr) {
    zip_error_fini(&error);
    throw not_a_package;
  }
  zip_t* raw = zip_open_from_source(source, ZIP_RDONLY, &error);
  zip_error_fini(&error);
  // When the open fails, the source still belongs to the caller, so it is freed here.
  if (raw == nullptr) {
    zip_source_free(source);
    throw not_a_package;
  }
  struct Discard {
    void operator()(zip_t* z) const { zip_discard(z); }
  };
  std::unique_ptr<zip_t, Discard> archive(raw);
  const zip_int64_t entries = zip_get_num_entries(archive.get(), 0);
  // Unlike flat OPC, too many entries refuse the whole package.
  if (entries < 0 || static_cast<std::size_t>(entries) > limits.max_parts) throw not_a_package;

  Package package;
  std::size_t total = 0;
  for (zip_int64_t i = 0; i < entries; ++i) {
    const char* raw_name = zip_get_name(archive.get(), static_cast<zip_uint64_t>(i), 0);
    if (raw_name == nullptr) continue;
    const std::string member = raw_name;
    if (member.empty() || member.back() == '/') continue;
    zip_file_t* file = zip_fopen_index(archive.get(), static_cast<zip_uint64_t>(i), 0);
    if (file == nullptr) continue;
    std::string bytes;
    std::array<char, 1 << 16> chunk;
    bool too_large = false;
    while (true) {
      const zip_int64_t n = zip_fread(file, chunk.data(), chunk.size());
      if (n <= 0) break;
      // The kind of part is not known while reading, so the larger per-part limit applies. total
      // counts every earlier part, XML parts included.
      bytes.append(chunk.data(), static_cast<std::size_t>(n));
      // The sizes in the directory may lie; the data decides.
      if (bytes.size() > std::max(limits.max_part_bytes, limits.max_text_bytes) ||
          total + bytes.size() > limits.max_total_bytes) {
        too_large = true;
        break;
      }
    }
    zip_fclose(file);
    // An oversized part refuses the whole .docx, where flat OPC would skip that part and go on.
    if (too_large) throw BadInput("文档内容过大", "请拆分文档后再试");
    total += bytes.size();
    // Worked: "word/document.xml" becomes "/word/document.xml", the form that part() and the
    // relationship lookups use.
    std::string name = "/" + member;
    const std::string lower = ooxml::lowercase(name);
    // The extension test ignores case. Any other part is kept as media only up to max_part_bytes;
    // a larger one is dropped, though its size stays counted in total.
    if (ends_with(lower, ".xml") || ends_with(lower, ".rels")) {
      package.add_xml_part(std::move(name), bytes, limits);
    } else if (bytes.size() <= limits.max_part_bytes) {
      if (!package.binaries_.count(name)) package.binary_order_.push_back(name);
      package.binaries_[name] = std::move(bytes);
    }
  }
  if (package.parts_.empty()) throw not_a_package;
  package.read_rels();
  return package;
}

void Package::read_rels() { rels_ = read_relationships(part("/word/_rels/document.xml.rels")); }

xmlNode* Package::part(std::string_view name) const {
  const auto it = parts_.find(name);
  return it == parts_.end() ? nullptr : it->second;
}

const std::string* Package::binary(std::string_view name) const {
  const auto it = binaries_.find(name);
  return it == binaries_.end() ? nullptr : &it->second;
}

// Worked: "/word/header1.xml" looks up "/word/_rels/header1.xml.rels". The map is built from the
// tree on each call and returned by value.
std::map<std::string, std::string, std::less<>> Package::rels_of(std::string_view part_name) const {
  const auto slash = part_name.rfind('/');
  if (slash == std::string_view::npos) return {};
  const std::string rels_name = std::string(part_name.substr(0, slash)) + "/_rels/" +
                                std::string(part_name.substr(slash + 1)) + ".rels";
  return read_relationships(part(rels_name));
}

// Relative targets are taken as relative to /word, with leading dots and slashes stripped. So
// "../media/a.png" and "media/a.png" both give "/word/media/a.png", while "/media/a.png" is kept
// as it is.
std::string Package::part_name_of_target(std::string_view target) {
  if (!target.empty() && target.front() == '/') return std::string(target);
  while (!target.empty() && (target.front() == '.' || target.front() == '/')) target.remove_prefix(1);
  return "/word/" + std::string(target);
}

// An exact part name wins first. Failing that, the first media part in package order with the same
// file name is used; for example, target "media/a.png" with only "/word/media2/a.png" stored
// returns that part.
std::optional<std::pair<std::string, const std::string*>> Package::media_by_rid(
    std::string_view rid, const std::map<std::string, std::string, std::less<>>* rels) const {
  const auto& table = rels != nullptr ? *rels : rels_;
  const auto it = table.find(rid);
  if (it == table.end() || it->second.empty()) return std::nullopt;
  const std::string name = part_name_of_target(it->second);
  if (const std::string* bytes = binary(name)) return std::make_pair(name, bytes);
  const std::string wanted = last_segment(name);
  for (const auto& candidate : binary_order_) {
    if (last_segment(candidate) == wanted) return std::make_pair(candidate, binary(candidate));
  }
  return std::nullopt;
}

}  // namespace mwk::docview
