#include "convert/omml_xml_tree.h"

#include <cstring>

#include <libxml/parserInternals.h>
#include <libxml/SAX2.h>

#include "convert/xml_scanner.h"
#include "foundation/errors.h"

namespace mwk::omml_xml {

namespace {

Ns classify(const xmlChar* uri) {
  if (uri == nullptr) return Ns::none;
  const char* u = reinterpret_cast<const char*>(uri);
  if (std::strcmp(u, OMML_NS) == 0) return Ns::omml;
  if (std::strcmp(u, WORD_NS) == 0) return Ns::word;
  return Ns::other;
}

std::string_view view(const xmlChar* s) {
  return s == nullptr ? std::string_view() : std::string_view(reinterpret_cast<const char*>(s));
}

}  // namespace

struct Tree::Builder {
  Tree& tree;
  std::vector<std::uint32_t> open;  // indices of the open elements
  // Set when scanning a document: only the subtrees the visitor wants are built, one at a time.
  DocumentVisitor* visitor = nullptr;
  int capture_depth = 0;
  bool saw_element = false;
  std::exception_ptr failure;  // thrown inside a callback; rethrown after the parser returns
  // The parser hands out the same namespace name pointer for every element of a namespace.
  const xmlChar* last_uri = nullptr;
  Ns last_ns = Ns::none;

  // Namespace declarations in scope, for the SAX1 document scan (which resolves prefixes itself).
  struct Binding {
    std::string_view prefix;
    Ns ns;
  };
  std::vector<Binding> bindings;
  std::vector<std::uint32_t> binding_marks;

  explicit Builder(Tree& t) : tree(t) {}

  // Namespace and local name of a qualified name; an undeclared prefix has no namespace.
  std::pair<Ns, std::string_view> resolve(std::string_view qualified) const {
    std::string_view prefix;
    std::string_view local = qualified;
    if (const std::size_t colon = qualified.find(':'); colon != std::string_view::npos) {
      prefix = qualified.substr(0, colon);
      local = qualified.substr(colon + 1);
    }
    // Nearly every name uses one of two prefixes: remember the last answer per prefix until the
    // declarations in scope change.
    for (Resolved& r : resolved) {
      if (r.generation == generation && same_text(r.prefix, prefix)) return {r.ns, local};
    }
    Ns ns = prefix == "xml" ? Ns::other : Ns::none;
    for (auto it = bindings.rbegin(); it != bindings.rend(); ++it) {
      if (same_text(it->prefix, prefix)) {
        ns = it->ns;
        break;
      }
    }
    Resolved& slot = resolved[next_slot++ % std::size(resolved)];
    slot = {std::string(prefix), ns, generation};
    return {ns, local};
  }

  struct Resolved {
    std::string prefix;
    Ns ns = Ns::none;
    std::uint64_t generation = UINT64_MAX;
  };
  mutable Resolved resolved[4];
  mutable std::size_t next_slot = 0;
  std::uint64_t generation = 0;  // changes whenever the declarations in scope change

  Ns namespace_of(const xmlChar* uri) {
    if (uri != last_uri || uri == nullptr) {
      last_uri = uri;
      last_ns = classify(uri);
    }
    return last_ns;
  }

  void reset() {
    tree.nodes_.clear();
    tree.attributes_.clear();
    tree.text_.clear();
    tree.root_ = nullptr;
    open.clear();
  }

  void deliver() {
    finish();
    visitor->element(tree.root_);
    reset();
  }

  std::uint32_t add(Node node) {
    const auto index = static_cast<std::uint32_t>(tree.nodes_.size());
    if (!open.empty()) {
      Node& parent = tree.nodes_[open.back()];
      if (parent.last_index == UINT32_MAX) parent.first_index = index;
      else tree.nodes_[parent.last_index].next_index = index;
      parent.last_index = index;
    }
    tree.nodes_.push_back(node);
    return index;
  }

  std::uint32_t add_text_bytes(std::string_view bytes) {
    tree.text_.insert(tree.text_.end(), bytes.begin(), bytes.end());
    return static_cast<std::uint32_t>(tree.text_.size());
  }

  void start_element(Ns ns, std::string_view name) {
    Node node;
    node.ns = ns;
    node.name = name;
    node.attribute_begin = static_cast<std::uint32_t>(tree.attributes_.size());
    open.push_back(add(node));
  }

  void add_attribute(Ns ns, std::string_view name, std::string_view value) {
    Attribute a;
    a.ns = ns;
    a.name = name;
    a.value_begin = static_cast<std::uint32_t>(tree.text_.size());
    a.value_end = add_text_bytes(value);
    tree.attributes_.push_back(a);
    tree.nodes_[open.back()].attribute_count++;
  }

  void end_element() {
    if (!open.empty()) open.pop_back();
  }

  void characters(std::string_view bytes) {
    if (open.empty() || bytes.empty()) return;
    const Node& parent = tree.nodes_[open.back()];
    // Consecutive chunks of one text node arrive separately: join them.
    if (parent.last_index != UINT32_MAX) {
      Node& last = tree.nodes_[parent.last_index];
      if (last.is_text && last.text_end == tree.text_.size()) {
        last.text_end = add_text_bytes(bytes);
        return;
      }
    }
    Node text;
    text.is_text = true;
    text.text_begin = static_cast<std::uint32_t>(tree.text_.size());
    text.text_end = add_text_bytes(bytes);
    add(text);
  }

  // Turns indices into pointers once the arrays no longer move.
  void finish() {
    Node* nodes = tree.nodes_.data();
    const char* text = tree.text_.data();
    for (Attribute& a : tree.attributes_) a.value = std::string_view(text + a.value_begin, a.value_end - a.value_begin);
    for (Node& n : tree.nodes_) {
      if (n.first_index != UINT32_MAX) n.child = nodes + n.first_index;
      if (n.next_index != UINT32_MAX) n.next = nodes + n.next_index;
      if (n.is_text) n.text = std::string_view(text + n.text_begin, n.text_end - n.text_begin);
      if (n.attribute_count > 0) n.attributes = tree.attributes_.data() + n.attribute_begin;
    }
    tree.root_ = tree.nodes_.empty() ? nullptr : nodes;
  }
};

namespace {

using Builder = Tree::Builder;

Builder& builder_of(void* ctx) {
  auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
  return *static_cast<Builder*>(ctxt->_private);
}

// Exceptions must not cross libxml2's C frames: they are kept and the parser is stopped.
template <typename Body>
void guarded(void* ctx, Body&& body) {
  Builder& b = builder_of(ctx);
  if (b.failure) return;
  try {
    body(b);
  } catch (...) {
    b.failure = std::current_exception();
    xmlStopParser(static_cast<xmlParserCtxtPtr>(ctx));
  }
}

bool is_whole_subtree(Ns ns, std::string_view name) {
  return (ns == Ns::omml && name == "oMath") || (ns == Ns::word && name == "instrText");
}

bool is_start_tag_only(Ns ns, std::string_view name) {
  return ns == Ns::word && (name == "fldChar" || name == "fldSimple");
}

// Whole trees (fragments and parts read in full) go through libxml2's SAX2 interface.
void on_start(void* ctx, const xmlChar* localname, const xmlChar*, const xmlChar* uri, int, const xmlChar**,
              int attribute_count, int, const xmlChar** attributes) {
  guarded(ctx, [&](Builder& b) {
    b.saw_element = true;
    const Ns ns = b.namespace_of(uri);
    const std::string_view name = view(localname);
    b.start_element(ns, name);
    for (int i = 0; i < attribute_count; ++i) {
      const xmlChar* const* a = attributes + 5 * i;  // localname, prefix, URI, value, end
      const auto* begin = a[3];
      const auto length = static_cast<int>(a[4] - a[3]);
      const Ns attribute_ns = a[2] == nullptr ? Ns::none : classify(a[2]);
      if (std::memchr(begin, '&', static_cast<std::size_t>(length)) != nullptr) {
        // Without entity substitution the parser leaves character references in attribute values.
        xmlChar* decoded = xmlStringLenDecodeEntities(static_cast<xmlParserCtxtPtr>(ctx), begin, length,
                                                      XML_SUBSTITUTE_REF, 0, 0, 0);
        b.add_attribute(attribute_ns, view(a[0]), view(decoded));
        xmlFree(decoded);
      } else {
        b.add_attribute(attribute_ns, view(a[0]),
                        std::string_view(reinterpret_cast<const char*>(begin), static_cast<std::size_t>(length)));
      }
    }
  });
}

void on_end(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) {
  guarded(ctx, [&](Builder& b) { b.end_element(); });
}

void on_characters(void* ctx, const xmlChar* ch, int length) {
  guarded(ctx, [&](Builder& b) {
    if (b.visitor != nullptr && b.capture_depth == 0) return;
    b.characters(std::string_view(reinterpret_cast<const char*>(ch), static_cast<std::size_t>(length)));
  });
}

// The document scan resolves the few prefixes that matter itself, for both readers below.
// `decode(raw)` gives an attribute's value from its text as the reader hands it over.
template <typename Decode>
void open_scanned_element(Builder& b, std::string_view qualified_name, std::span<const xml_scanner::Attribute> attributes,
                          Decode&& decode) {
  b.saw_element = true;
  b.binding_marks.push_back(static_cast<std::uint32_t>(b.bindings.size()));
  for (const xml_scanner::Attribute& a : attributes) {
    if (a.name == "xmlns" || a.name.substr(0, 6) == "xmlns:") {
      const std::string uri = decode(a.raw_value);
      b.bindings.push_back({a.name == "xmlns" ? std::string_view() : a.name.substr(6), classify(BAD_CAST uri.c_str())});
      ++b.generation;
    }
  }
  const auto [ns, local] = b.resolve(qualified_name);
  bool start_tag_only = false;
  if (b.capture_depth == 0) {
    start_tag_only = is_start_tag_only(ns, local);
    if (!start_tag_only && !is_whole_subtree(ns, local)) return;
    b.reset();
  }
  ++b.capture_depth;
  b.start_element(ns, local);
  for (const xml_scanner::Attribute& a : attributes) {
    if (a.name == "xmlns" || a.name.substr(0, 6) == "xmlns:") continue;
    const bool prefixed = a.name.find(':') != std::string_view::npos;
    const auto [attribute_ns, attribute_local] =
        prefixed ? b.resolve(a.name) : std::pair<Ns, std::string_view>{Ns::none, a.name};
    if (a.raw_value.find('&') != std::string_view::npos) {
      b.add_attribute(attribute_ns, attribute_local, decode(a.raw_value));
    } else {
      b.add_attribute(attribute_ns, attribute_local, a.raw_value);
    }
  }
  if (start_tag_only) {
    b.end_element();
    b.capture_depth = 0;
    b.deliver();
  }
}

void close_scanned_element(Builder& b) {
  if (!b.binding_marks.empty()) {
    if (b.bindings.size() != b.binding_marks.back()) {
      b.bindings.resize(b.binding_marks.back());
      ++b.generation;
    }
    b.binding_marks.pop_back();
  }
  if (b.capture_depth == 0) return;
  b.end_element();
  if (--b.capture_depth == 0) b.deliver();
}

// libxml2's SAX1 interface skips the parser's own namespace bookkeeping.
void on_start_sax1(void* ctx, const xmlChar* qualified_name, const xmlChar** attributes) {
  guarded(ctx, [&](Builder& b) {
    std::vector<xml_scanner::Attribute> listed;
    for (const xmlChar** a = attributes; a != nullptr && a[0] != nullptr; a += 2) {
      listed.push_back({view(a[0]), a[1] != nullptr ? view(a[1]) : std::string_view()});
    }
    open_scanned_element(b, view(qualified_name), listed, [&](std::string_view raw) {
      // Without entity substitution the parser leaves references in attribute values.
      xmlChar* decoded = xmlStringLenDecodeEntities(static_cast<xmlParserCtxtPtr>(ctx), BAD_CAST raw.data(),
                                                    static_cast<int>(raw.size()), XML_SUBSTITUTE_REF, 0, 0, 0);
      std::string value(view(decoded));
      xmlFree(decoded);
      return value;
    });
  });
}

void on_end_sax1(void* ctx, const xmlChar*) {
  guarded(ctx, [&](Builder& b) { close_scanned_element(b); });
}

class DeliveryCounter : public DocumentVisitor {
 public:
  explicit DeliveryCounter(DocumentVisitor& to) : to_(to) {}
  void element(const Node* node) override {
    to_.element(node);
    ++delivered;
  }
  std::size_t delivered = 0;

 private:
  DocumentVisitor& to_;
};

class SkipFirst : public DocumentVisitor {
 public:
  SkipFirst(DocumentVisitor& to, std::size_t count) : to_(to), left_(count) {}
  void element(const Node* node) override {
    if (left_ > 0) {
      --left_;
      return;
    }
    to_.element(node);
  }

 private:
  DocumentVisitor& to_;
  std::size_t left_;
};

// The quick reader's events, for documents it reads as libxml2 would.
class ScannedDocument : public xml_scanner::Events {
 public:
  explicit ScannedDocument(Builder& builder) : builder_(builder) {}

  void start(std::string_view name, std::span<const xml_scanner::Attribute> attributes) override {
    open_scanned_element(builder_, name, attributes, [&](std::string_view raw) {
      std::string value;
      xml_scanner::decode_attribute(raw, value);
      return value;
    });
  }
  void end() override { close_scanned_element(builder_); }
  bool wants_text() const override { return builder_.capture_depth > 0; }
  void text(std::string_view decoded) override { builder_.characters(decoded); }

 private:
  Builder& builder_;
};

void on_reference(void*, const xmlChar*) {}

struct DictionaryRelease {
  void operator()(void* dict) const { xmlDictFree(static_cast<xmlDictPtr>(dict)); }
};

// Runs the parser with the builder's callbacks; throws for unreadable text and rethrows a failure
// of a callback. Returns the parser's dictionary (element names live in it).
std::shared_ptr<void> run_parser(std::string_view text, ParseMode mode, Builder& builder) {
  ensure_parser_ready();
  std::unique_ptr<xmlParserCtxt, ContextFree> ctxt(xmlNewParserCtxt());
  if (!ctxt) throw std::bad_alloc();
  ctxt->_private = &builder;
  xmlSAXHandler* sax = ctxt->sax;
  if (builder.visitor != nullptr) {
    sax->initialized = 1;  // not XML_SAX2_MAGIC: the SAX1 callbacks below are used
    sax->startElementNs = nullptr;
    sax->endElementNs = nullptr;
    sax->startElement = on_start_sax1;
    sax->endElement = on_end_sax1;
  } else {
    sax->startElementNs = on_start;
    sax->endElementNs = on_end;
  }
  sax->characters = on_characters;
  sax->ignorableWhitespace = on_characters;
  sax->cdataBlock = on_characters;
  sax->reference = on_reference;
  sax->comment = nullptr;
  sax->processingInstruction = nullptr;
  int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NOCDATA;
  if (mode == ParseMode::document) options |= XML_PARSE_RECOVER | XML_PARSE_HUGE;
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) throw ConversionError("XML 文本过大");
  DocPtr doc(xmlCtxtReadMemory(ctxt.get(), text.data(), static_cast<int>(text.size()), nullptr, "UTF-8", options));
  if (builder.failure) std::rethrow_exception(builder.failure);
  const xmlError* error = xmlCtxtGetLastError(ctxt.get());
  bool failed = !builder.saw_element;
  if (mode == ParseMode::fragment && (!ctxt->wellFormed || (error && error->level >= XML_ERR_ERROR))) failed = true;
  if (failed) {
    std::string reason = "XML 解析失败";
    if (error != nullptr && error->message != nullptr) {
      std::string message = error->message;
      while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
      reason += " (line " + std::to_string(error->line) + "): " + message;
    }
    if (ctxt->wellFormed && !ctxt->nsWellFormed && builder.saw_element) throw UndeclaredPrefix(reason);
    throw ConversionError(reason);
  }
  if (ctxt->dict == nullptr) return nullptr;
  xmlDictReference(ctxt->dict);
  return std::shared_ptr<void>(ctxt->dict, DictionaryRelease());
}

std::size_t count_tags(std::string_view text) {
  std::size_t count = 0;
  for (const char* p = text.data(); (p = static_cast<const char*>(std::memchr(p, '<', text.data() + text.size() - p)));
       ++p) {
    ++count;
  }
  return count;
}

}  // namespace

Tree parse_tree(std::string_view text, ParseMode mode) {
  Tree tree;
  tree.nodes_reserve_hint(count_tags(text), text.size());
  Builder builder(tree);
  tree.keep_alive(run_parser(text, mode, builder));
  builder.finish();
  return tree;
}

void scan_document(std::string_view text, DocumentVisitor& visitor, DocumentReader reader) {
  Tree tree;
  Builder builder(tree);
  builder.visitor = &visitor;
  if (reader == DocumentReader::libxml2) {
    run_parser(text, ParseMode::document, builder);
    return;
  }
  DeliveryCounter counted(visitor);
  builder.visitor = &counted;
  ScannedDocument events(builder);
  if (xml_scanner::scan(text, events)) return;
  // The general parser reads the rest; what the quick reader delivered it delivers again first.
  Tree fresh;
  Builder general(fresh);
  SkipFirst skipping(visitor, counted.delivered);
  general.visitor = &skipping;
  run_parser(text, ParseMode::document, general);
}

ParsedTree parse_omml_tree(std::string_view text) {
  ParsedTree parsed;
  try {
    parsed.tree = parse_tree(text, ParseMode::fragment);
    parsed.root = parsed.tree.root();
    return parsed;
  } catch (const UndeclaredPrefix&) {
  }
  std::string wrapped = "<mwk-omml xmlns:m=\"";
  wrapped += OMML_NS;
  wrapped += "\" xmlns:w=\"";
  wrapped += WORD_NS;
  wrapped += "\">";
  wrapped += without_declaration(text);
  wrapped += "</mwk-omml>";
  parsed.tree = parse_tree(wrapped, ParseMode::fragment);
  const Node* wrapper = parsed.tree.root();
  std::size_t elements = 0;
  const Node* only = nullptr;
  for (const Node* c = wrapper->child; c != nullptr; c = c->next) {
    if (!c->is_text) {
      ++elements;
      only = c;
    }
  }
  parsed.root = elements == 1 ? only : wrapper;
  return parsed;
}

Tree tree_from_libxml(const xmlNode* element) {
  Tree tree;
  Builder builder(tree);
  if (element == nullptr || element->type != XML_ELEMENT_NODE) {
    builder.finish();
    return tree;
  }
  // Depth-first copy with an explicit stack: `pending` holds the next sibling to visit per level.
  struct Level {
    const xmlNode* next;
  };
  auto start = [&](const xmlNode* e) {
    builder.start_element(classify(e->ns ? e->ns->href : nullptr), view(e->name));
    for (const xmlAttr* a = e->properties; a != nullptr; a = a->next) {
      std::string value;
      for (const xmlNode* t = a->children; t != nullptr; t = t->next) {
        if (t->content) value += reinterpret_cast<const char*>(t->content);
      }
      builder.add_attribute(classify(a->ns ? a->ns->href : nullptr), view(a->name), value);
    }
  };
  start(element);
  std::vector<Level> levels{{element->children}};
  while (!levels.empty()) {
    const xmlNode* current = levels.back().next;
    if (current == nullptr) {
      levels.pop_back();
      builder.end_element();
      continue;
    }
    levels.back().next = current->next;
    if (current->type == XML_TEXT_NODE || current->type == XML_CDATA_SECTION_NODE) {
      if (current->content) builder.characters(view(current->content));
    } else if (current->type == XML_ELEMENT_NODE) {
      start(current);
      levels.push_back({current->children});
    }
  }
  builder.finish();
  return tree;
}

std::vector<const Node*> outermost_equations(const Node* node) {
  std::vector<const Node*> found;
  if (node == nullptr) return found;
  if (node->is(Ns::omml, "oMath")) {
    found.push_back(node);
    return found;
  }
  std::vector<const Node*> pending{node->child};
  while (!pending.empty()) {
    const Node* current = pending.back();
    pending.pop_back();
    if (current == nullptr) continue;
    pending.push_back(current->next);
    if (current->is_text) continue;
    if (current->is(Ns::omml, "oMath")) found.push_back(current);
    else pending.push_back(current->child);
  }
  return found;
}

}  // namespace mwk::omml_xml
