/*
 * Builds a libxml2 document tree straight from XML text for documents whose tree would come out
 * the same as libxml2's own, and returns null for any other document. read first rejects comments,
 * CDATA and processing instructions, then feeds the text to xml_scanner, whose start, end and text
 * events the builder turns into xmlNode, xmlAttr and xmlNs records. Those records and their
 * strings live in QuickXml's bump-allocated blocks; only the xmlDoc and its encoding string come
 * from libxml2. The builder keeps a stack of open elements and of namespace declarations in scope.
 * It throws NeedsGeneralParser at any construct libxml2 would read differently, which read turns
 * into null.
 */
#include "docview/quick_xml.h"

#include <libxml/parserInternals.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>
#include <utility>

#include "convert/xml_scanner.h"
#include "docview/ooxml.h"

namespace mwk::docview {

namespace {

// Requests larger than this get a block of exactly their own size.
constexpr std::size_t BLOCK_BYTES = 1u << 20;
constexpr std::string_view XML_NAMESPACE = "http://www.w3.org/XML/1998/namespace";
constexpr std::string_view XMLNS_NAMESPACE = "http://www.w3.org/2000/xmlns/";

// Thrown by the builder at the first thing libxml2 would read differently; the scan stops there.
struct NeedsGeneralParser {};

struct QualifiedName {
  std::string_view prefix;  // empty when there is none
  const xmlChar* local = nullptr;
};

// Prefix and local part. A local part that is not a name of its own ("w:9a") makes libxml2 keep
// the whole name unprefixed, so such a name goes the long way.
std::pair<std::string_view, std::string_view> split_name(std::string_view name) {
  const auto colon = name.find(':');
  if (colon == std::string_view::npos) return {{}, name};
  const std::string_view local = name.substr(colon + 1);
  const unsigned char first = local.empty() ? 0 : static_cast<unsigned char>(local.front());
  // An empty local part ("w:") and one starting with a digit or non-ASCII byte both throw.
  if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z') || first == '_')) throw NeedsGeneralParser{};
  return {name.substr(0, colon), local};
}

}  // namespace

QuickXml::QuickXml() = default;

QuickXml::~QuickXml() {
  if (doc_ != nullptr) xmlFreeDoc(doc_);
}

void* QuickXml::allocate(std::size_t bytes) {
  // Rounds up to a multiple of 16 (17 becomes 32), so each offset within a block stays 16-aligned.
  bytes = (bytes + 15) & ~std::size_t{15};
  // The unused rest of the current block is abandoned when a request does not fit.
  if (bytes > left_) {
    const std::size_t size = std::max(bytes, BLOCK_BYTES);
    blocks_.push_back(std::make_unique_for_overwrite<std::byte[]>(size));
    free_ = blocks_.back().get();
    left_ = size;
  }
  void* out = free_;
  free_ += bytes;
  left_ -= bytes;
  return out;
}

char* QuickXml::copy_text(std::string_view text) {
  // The extra byte holds the terminator, since libxml2 reads names, hrefs and contents as
  // NUL-terminated strings.
  char* out = static_cast<char*>(allocate(text.size() + 1));
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return out;
}

class QuickXmlBuilder : public xml_scanner::Events {
 public:
  explicit QuickXmlBuilder(QuickXml& tree) : tree_(tree) {
    // The xml namespace is never pushed on scope_; it is attached directly to xml: attributes.
    xml_ns_ = new_namespace(XML_NAMESPACE, "xml");
  }

  void start(std::string_view name, std::span<const xml_scanner::Attribute> attributes) override {
    xmlNode* node = zeroed<xmlNode>();
    node->type = XML_ELEMENT_NODE;
    node->doc = tree_.doc_;
    // end() restores this size, dropping this element's declarations.
    const std::size_t scope_before = scope_.size();

    xmlNs* last_declaration = nullptr;
    for (const auto& attribute : attributes) {
      const auto [prefix, local] = split_name(attribute.name);
      const bool default_declaration = prefix.empty() && local == "xmlns";
      // This first pass takes only namespace declarations, so they are in scope for the element's
      // own name and all its attributes whatever their order.
      if (!default_declaration && prefix != "xmlns") continue;
      if (prefix == "xmlns" && (local == "xml" || local == "xmlns")) throw NeedsGeneralParser{};
      // libxml2 keeps a reference in a namespace name half-replaced ("&#38;" for "&amp;").
      if (attribute.raw_value.find('&') != std::string_view::npos) throw NeedsGeneralParser{};
      xml_scanner::decode_attribute(attribute.raw_value, value_);
      // An empty value (undeclaring a prefix) or a reserved namespace name throws.
      if (value_.empty() || value_ == XML_NAMESPACE || value_ == XMLNS_NAMESPACE) throw NeedsGeneralParser{};
      xmlNs* declaration = new_namespace(value_, default_declaration ? std::string_view() : local);
      (last_declaration == nullptr ? node->nsDef : last_declaration->next) = declaration;
      last_declaration = declaration;
      // Later entries shadow earlier ones, because lookup searches from the back.
      scope_.emplace_back(default_declaration ? std::string_view() : local, declaration);
    }

    const QualifiedName& qualified = intern(name);
    if (qualified.prefix == "xml" || qualified.prefix == "xmlns") throw NeedsGeneralParser{};
    node->name = qualified.local;
    // An unprefixed name finds the innermost default declaration, or none, leaving ns null.
    node->ns = lookup(qualified.prefix);
    if (node->ns == nullptr && !qualified.prefix.empty()) throw NeedsGeneralParser{};  // undeclared prefix

    xmlAttr* last_attribute = nullptr;
    for (const auto& attribute : attributes) {
      const QualifiedName& attribute_name = intern(attribute.name);
      // Declarations were handled in the first pass and are not attributes in libxml2's tree.
      if (attribute_name.prefix == "xmlns" || (attribute_name.prefix.empty() &&
                                               std::strcmp(reinterpret_cast<const char*>(attribute_name.local), "xmlns") == 0)) {
        continue;
      }
      xmlNs* ns = nullptr;
      if (attribute_name.prefix == "xml") {
        ns = xml_ns_;
      } else if (!attribute_name.prefix.empty()) {
        ns = lookup(attribute_name.prefix);
        if (ns == nullptr) throw NeedsGeneralParser{};
      }
      // Two prefixes bound to one namespace still name one attribute twice.
      for (const xmlAttr* earlier = node->properties; earlier != nullptr; earlier = earlier->next) {
        // Compares local name and namespace URI, so x:a and y:a with x and y bound to one URI
        // throw.
        if (earlier->ns != nullptr && ns != nullptr &&
            std::strcmp(reinterpret_cast<const char*>(earlier->name), reinterpret_cast<const char*>(attribute_name.local)) == 0 &&
            std::strcmp(reinterpret_cast<const char*>(earlier->ns->href), reinterpret_cast<const char*>(ns->href)) == 0) {
          throw NeedsGeneralParser{};
        }
      }
      xmlAttr* property = zeroed<xmlAttr>();
      property->type = XML_ATTRIBUTE_NODE;
      property->name = attribute_name.local;
      property->parent = node;
      property->doc = tree_.doc_;
      property->ns = ns;
      std::string_view value = attribute.raw_value;
      // Only values with a reference, tab or newline are decoded; the others are used as written.
      if (value.find_first_of("&\t\n") != std::string_view::npos) {
        xml_scanner::decode_attribute(value, value_);
        // value_ is reused for each attribute, but new_text copies it before the next decode.
        value = value_;
      }
      // An empty value leaves the attribute without children.
      if (!value.empty()) {
        xmlNode* text = new_text(value);
        text->parent = reinterpret_cast<xmlNode*>(property);
        property->children = property->last = text;
      }
      (last_attribute == nullptr ? node->properties : last_attribute->next) = property;
      property->prev = last_attribute;
      last_attribute = property;
    }

    if (open_.empty()) {
      // The root's parent is the document, but it is kept in root_ and not linked into the
      // document's children.
      node->parent = reinterpret_cast<xmlNode*>(tree_.doc_);
      tree_.root_ = node;
    } else {
      append(open_.back().node, node);
    }
    open_.push_back({node, scope_before});
  }

  void end() override {
    scope_.resize(open_.back().scope_size);
    open_.pop_back();
  }

  bool wants_text() const override { return true; }

  void text(std::string_view decoded) override {
    // Text outside the root element and empty runs are dropped.
    if (open_.empty() || decoded.empty()) return;
    // Texts without comments or CDATA between them come as one run, as libxml2 joins them.
    append(open_.back().node, new_text(decoded));
  }

 private:
  struct Open {
    xmlNode* node;
    std::size_t scope_size;
  };

  template <typename T>
  T* zeroed() {
    // Zeroing leaves every field not set later null or 0.
    void* memory = tree_.allocate(sizeof(T));
    std::memset(memory, 0, sizeof(T));
    return static_cast<T*>(memory);
  }

  xmlNs* new_namespace(std::string_view href, std::string_view prefix) {
    xmlNs* ns = zeroed<xmlNs>();
    ns->type = XML_LOCAL_NAMESPACE;
    ns->href = nullptr;
    // A known namespace URI points at the shared constant; any other is copied into the arena.
    for (const char* known : ooxml::KNOWN_NAMESPACES) {
      if (href == known) ns->href = reinterpret_cast<const xmlChar*>(known);
    }
    if (ns->href == nullptr) ns->href = reinterpret_cast<xmlChar*>(tree_.copy_text(href));
    // A default declaration has a null prefix.
    ns->prefix = prefix.empty() ? nullptr : reinterpret_cast<xmlChar*>(tree_.copy_text(prefix));
    return ns;
  }

  xmlNode* new_text(std::string_view content) {
    xmlNode* text = zeroed<xmlNode>();
    text->type = XML_TEXT_NODE;
    text->name = xmlStringText;
    text->doc = tree_.doc_;
    text->content = reinterpret_cast<xmlChar*>(tree_.copy_text(content));
    return text;
  }

  // Uses parent->last, so each append takes constant time whatever the number of children.
  static void append(xmlNode* parent, xmlNode* child) {
    child->parent = parent;
    if (parent->last == nullptr) {
      parent->children = child;
    } else {
      parent->last->next = child;
      child->prev = parent->last;
    }
    parent->last = child;
  }

  // Names repeat all through a document: each is split and copied once.
  const QualifiedName& intern(std::string_view name) {
    const auto found = names_.find(name);
    if (found != names_.end()) return found->second;
    const auto [prefix, local] = split_name(name);
    // split_name may throw here, before anything is cached.
    QualifiedName qualified{prefix, reinterpret_cast<const xmlChar*>(tree_.copy_text(local))};
    return names_.emplace(name, qualified).first->second;
  }

  xmlNs* lookup(std::string_view prefix) const {
    for (auto it = scope_.rbegin(); it != scope_.rend(); ++it) {
      if (it->first == prefix) return it->second;
    }
    return nullptr;
  }

  QuickXml& tree_;
  xmlNs* xml_ns_ = nullptr;
  std::vector<Open> open_;
  std::vector<std::pair<std::string_view, xmlNs*>> scope_;  // prefix ("" for the default) -> declaration
  std::unordered_map<std::string_view, QualifiedName> names_;
  std::string value_;
};

namespace {

// The encoding an XML declaration names, as written; empty without one.
std::string_view declared_encoding(std::string_view text) {
  // A UTF-8 byte order mark is skipped.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  if (text.substr(0, 5) != "<?xml") return {};
  // Without "?>" the whole rest of the text is searched.
  const std::string_view declaration = text.substr(0, text.find("?>"));
  const auto name = declaration.find("encoding");
  if (name == std::string_view::npos) return {};
  const auto quote = declaration.find_first_of("\"'", name);
  if (quote == std::string_view::npos) return {};
  // The value ends at the same quote character it opened with: encoding='UTF-8' gives UTF-8.
  const auto close = declaration.find(declaration[quote], quote + 1);
  if (close == std::string_view::npos) return {};
  return declaration.substr(quote + 1, close - quote - 1);
}

// Comments, CDATA sections and processing instructions (other than the XML declaration) become
// nodes of their own in libxml2's tree; a text with any of them goes the long way.
bool has_other_markup(std::string_view text) {
  // The declaration may only sit right after a byte order mark, if any.
  const std::size_t declaration = text.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  for (const char* p = begin; p < end;) {
    p = static_cast<const char*>(std::memchr(p, '<', static_cast<std::size_t>(end - p)));
    // No further '<', or '<' as the last byte, means no such markup.
    if (p == nullptr || p + 1 >= end) return false;
    // "<!" covers comments, CDATA sections and a doctype.
    if (p[1] == '!') return true;
    if (p[1] == '?') {
      // Only a well-formed XML declaration at the very start: the quick reader lets other
      // processing instructions through that libxml2 refuses.
      const std::size_t at = static_cast<std::size_t>(p - begin);
      const std::string_view head = text.substr(at, 6);
      // "<?xml-stylesheet" or any "<?" past the start returns true.
      if (at != declaration || (head != "<?xml " && head != "<?xml\t" && head != "<?xml\n")) return true;
    }
    ++p;
  }
  return false;
}

}  // namespace

std::unique_ptr<QuickXml> QuickXml::read(std::string_view text, const char* encoding) {
  // This check runs before anything is allocated.
  if (has_other_markup(text)) return nullptr;
  std::unique_ptr<QuickXml> tree(new QuickXml());
  tree->doc_ = xmlNewDoc(reinterpret_cast<const xmlChar*>("1.0"));
  if (tree->doc_ == nullptr) throw std::bad_alloc();
  QuickXmlBuilder builder(*tree);
  try {
    // A scan that fails or finds no element gives null, as does a NeedsGeneralParser throw.
    if (!xml_scanner::scan(text, builder) || tree->root_ == nullptr) return nullptr;
  } catch (const NeedsGeneralParser&) {
    return nullptr;
  }
  // The document's encoding as libxml2 records it (its serialiser escapes by it): the declared
  // one as written, else the one the caller imposed.
  const std::string_view declared = declared_encoding(text);
  if (!declared.empty()) {
    // Copied with libxml2's allocator, so xmlFreeDoc releases it with the document.
    tree->doc_->encoding = xmlStrndup(reinterpret_cast<const xmlChar*>(declared.data()), static_cast<int>(declared.size()));
  } else if (encoding != nullptr) {
    tree->doc_->encoding = xmlStrdup(reinterpret_cast<const xmlChar*>(encoding));
  }
  return tree;
}

}  // namespace mwk::docview
