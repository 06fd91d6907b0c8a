// The XML element layer over libxml2: parsing with safe settings, elements
// with the element-tree interface (text and tail, attributes, child nodes,
// element paths, XPath), rendering, Canonical XML 1.0 (inclusive and
// exclusive), the dictionary form, indentation, and the namespaced builder.
//
// An `Element` is a handle to one node of a document (an element, comment,
// processing instruction or entity reference). Handles are cheap to copy;
// every handle keeps its document alive, and all handles of one node share
// one anchor, so a node moved into another tree stays valid. A node removed
// from its tree lives on in a document of its own as long as handles refer
// to it. Handles are not thread-safe: use one document from one thread at a
// time.
//
// A request document, its digest input and its bytes:
//
//   xml::ElementMaker E(xml::PrefixMap{{"H004", "urn:org:ebics:H004"},
//                                      {"ds", "http://www.w3.org/2000/09/xmldsig#"}},
//                       {"H004", "ds"});
//   xml::Element doc = E("ebicsRequest",
//       {E("header", {E("static", {E("HostID", {"HOST"}),
//                                  xml::Map{{"DateRange", xml::Map{{"Start", "2026-01-01"},
//                                                                  {"End", "2026-01-31"}}}}}),
//                     E("mutable")},
//          {{"authenticate", "true"}}),
//        E("AuthSignature"), E("body")},
//       {{"Version", "H004"}, {"Revision", "1"}});
//   std::string digest_input;
//   for (auto& e : doc.xpath_elements("//*[@authenticate='true']")) digest_input += e.c14n();
//   doc.find("AuthSignature").clear();
//   xml::prettify(doc);
//   std::string bytes = doc.render();  // UTF-8 with declaration
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct _xmlNode;

namespace ebics::xml {

namespace detail {
struct Anchor;
struct Access;
}  // namespace detail

// prefix -> URI in declaration order; the default namespace has no prefix.
using NamespaceMap = std::vector<std::pair<std::optional<std::string>, std::string>>;
// prefix -> URI for prefixed steps of element paths and XPath expressions.
using PrefixMap = std::vector<std::pair<std::string, std::string>>;
// Attribute name (Clark notation "{uri}local" when namespaced) -> value.
using Attributes = std::vector<std::pair<std::string, std::string>>;

enum class NodeKind { Element, Comment, ProcessingInstruction, EntityReference };

struct ParseOptions {
  // Larger input is refused before parsing (ValueError).
  std::size_t max_size = std::size_t(256) << 20;
  // Ignore the encoding declaration: the bytes are UTF-8 (text input).
  bool ignore_encoding = false;
};

struct RenderOptions {
  std::string encoding = "utf-8";  // named in the declaration as given
  bool xml_declaration = true;
  bool with_tail = true;           // the element's tail follows it
  std::optional<bool> standalone;  // standalone='yes'/'no' in the declaration
  std::string doctype;             // written before the element when set
  bool html = false;               // the HTML serialiser instead of XML
};

struct C14NOptions {
  bool exclusive = false;
  bool with_comments = false;
  std::vector<std::string> inclusive_prefixes;  // exclusive form only
};

// The dictionary form of an element (see Element::to_dict).
struct DictValue {
  // Declared here, defined where the entry type is complete.
  DictValue();
  ~DictValue();
  DictValue(const DictValue&);
  DictValue(DictValue&&) noexcept;
  DictValue& operator=(const DictValue&);
  DictValue& operator=(DictValue&&) noexcept;
  enum class Kind { None, Text, Map };
  Kind kind = Kind::None;
  std::string text;
  std::vector<std::pair<std::string, DictValue>> map;  // insertion order, keys unique
};
using Dict = std::vector<std::pair<std::string, DictValue>>;

class Element;

// One item of an XPath node-set.
struct XPathNode {
  enum class Kind { Node, Attribute, Text, Namespace };
  Kind kind = Kind::Node;
  std::optional<std::string> name;  // attribute name (Clark) or namespace prefix
  std::string value;                // attribute value, text content or namespace URI
};

// Selects elements by tag the way the element tree does: "*" any element,
// "{*}local" any namespace or none, "{}local" and "local" no namespace,
// "{uri}local", "{uri}*"; an empty matcher (all()) takes every child node
// including comments and processing instructions.
class TagMatcher {
 public:
  static TagMatcher all();
  explicit TagMatcher(std::string_view tag);
  bool matches(const _xmlNode* node) const;

 private:
  TagMatcher() = default;
  bool any_node_ = false;
  bool any_ns_ = false;
  bool has_name_ = false;
  std::string ns_;  // empty: no namespace (when !any_ns_)
  std::string name_;
};

class Element {
 public:
  Element() noexcept = default;
  Element(const Element& o) noexcept;
  Element(Element&& o) noexcept;
  Element& operator=(const Element& o) noexcept;
  Element& operator=(Element&& o) noexcept;
  ~Element();

  explicit operator bool() const noexcept { return a_ != nullptr; }
  bool operator==(const Element& o) const noexcept;
  bool operator!=(const Element& o) const noexcept { return !(*this == o); }

  NodeKind kind() const;
  bool is_element() const { return kind() == NodeKind::Element; }

  // "{uri}local" or "local"; the target of a processing instruction, the
  // name of an entity; empty for comments.
  std::string tag() const;
  std::string local_name() const;
  std::optional<std::string> namespace_uri() const;
  std::optional<std::string> prefix() const;
  void set_tag(std::string_view tag);

  // Character data before the first child node (comments, PIs: content).
  std::optional<std::string> text() const;
  void set_text(std::optional<std::string_view> text);
  // Character data after the end tag up to the next sibling node.
  std::optional<std::string> tail() const;
  void set_tail(std::optional<std::string_view> tail);

  std::optional<std::string> get(std::string_view name) const;
  void set(std::string_view name, std::string_view value);
  bool remove_attribute(std::string_view name);
  Attributes attributes() const;
  // The namespaces in scope, nearest declaration first per prefix.
  NamespaceMap nsmap() const;

  Element parent() const;    // an element, or empty at the top
  Element next() const;      // next sibling node (not text)
  Element previous() const;  // previous sibling node (not text)
  std::size_t size() const;  // child nodes: elements, comments, PIs, entity refs
  // Child by position; negative counts from the end; empty when out of range.
  Element child(std::ptrdiff_t index) const;
  std::vector<Element> children() const;
  std::ptrdiff_t index_of(const Element& child) const;  // -1 when not a child
  // This node and its descendants in document order that match.
  std::vector<Element> iter(const TagMatcher& m) const;
  std::vector<Element> iter_children(const TagMatcher& m) const;
  std::vector<Element> iter_descendants(const TagMatcher& m) const;
  std::vector<std::string> itertext(bool with_tail = true) const;

  // Moves `child` (with its tail) to the end of this element's children.
  // Namespace declarations that the new ancestors make already are dropped.
  Element append(const Element& child);
  // A new empty element of that tag, made with this element's namespaces in
  // scope, appended; returns it.
  Element append(std::string_view tag);
  Element insert(std::ptrdiff_t index, const Element& child);
  Element insert(std::ptrdiff_t index, std::string_view tag);
  // Replaces the child at `index` (its tail is dropped, the new one brings its own).
  void replace(std::ptrdiff_t index, const Element& child);
  void remove(const Element& child);  // ValueError when not a child
  // Removes children, attributes, text and (unless keep_tail) the tail.
  void clear(bool keep_tail = false);
  Element deep_copy() const;  // a copy in a document of its own

  // Element paths. find/findall rewrite the path first (prepare_path), so
  // that plain steps match any namespace; select/select_all take the path
  // as it stands.
  static std::string prepare_path(std::string_view path);
  Element find(std::string_view path, const PrefixMap* namespaces = nullptr) const;
  std::vector<Element> findall(std::string_view path, const PrefixMap* namespaces = nullptr) const;
  Element select(std::string_view path, const PrefixMap* namespaces = nullptr) const;
  std::vector<Element> select_all(std::string_view path, const PrefixMap* namespaces = nullptr) const;

  // XPath 1.0 with this node as context ("//" starts at the document root).
  struct XPathResult {
    enum class Kind { NodeSet, Boolean, Number, String };
    Kind kind = Kind::NodeSet;
    bool boolean = false;
    double number = 0;
    std::string string;
    std::vector<XPathNode> items;  // node-sets, document order
    std::vector<Element> nodes;    // nodes[i] is set for items of Kind::Node
  };
  XPathResult xpath(std::string_view expression, const PrefixMap* namespaces = nullptr) const;
  std::vector<Element> xpath_elements(std::string_view expression,
                                      const PrefixMap* namespaces = nullptr) const;

  // Serialised bytes in the encoding named by the options.
  std::string render(const RenderOptions& options = {}) const;
  // The canonical form of this subtree as a document subset (UTF-8).
  std::string canonicalize(const C14NOptions& options = {}) const;
  // canonicalize() with every ` xmlns=""` removed afterwards.
  std::string c14n(bool exclusive = false, bool with_comments = false) const;
  // Canonical form of the whole document this node belongs to.
  std::string canonicalize_document(const C14NOptions& options = {}) const;
  // render() and c14n() handing their bytes to `take` once, where they were
  // made (the view lives for the call): a binding builds its own string
  // from them without a copy in between.
  using OutputSink = std::function<void(std::string_view)>;
  void render_to(const RenderOptions& options, const OutputSink& take) const;
  void c14n_to(bool exclusive, bool with_comments, const OutputSink& take) const;

  // {local name: value}; value None, stripped text, or a map of children
  // (later ones of the same local name win), "@"attributes and "#text".
  Dict to_dict(bool consistent = false) const;

  int sourceline() const;
  _xmlNode* native() const;  // the libxml2 node; valid while this handle lives

  // A slot for the binding's proxy object; cleared by the proxy itself.
  void* user_data() const;
  void set_user_data(void* p) const;

 private:
  friend struct detail::Access;
  detail::Anchor* a_ = nullptr;
};

// Parses a document with no DTD loading, no entity substitution and no
// network or file access; XMLSyntaxError when it is not well-formed.
Element parse(std::string_view text, const ParseOptions& options = {});

// A new element in a document of its own. `tag` is "local" or "{uri}local";
// the namespaces of `nsmap` are declared on it in their order.
Element make_element(std::string_view tag, const Attributes& attributes = {}, const NamespaceMap& nsmap = {});
Element make_comment(std::string_view text);
Element make_processing_instruction(std::string_view target, std::string_view text = {});

// Indents the tree below `elem` in place: two blanks per level; blank text
// and tails only.
void prettify(const Element& elem, int level = 0);

// Trees deeper than the parser allows can still be built by appending parsed
// trees into each other. The dictionary form and indentation walk with a
// stack of their own and refuse trees deeper than kMaxWalkDepth with
// ValueError "tree too deep". libxml2's canonicaliser and deep copy recurse,
// about 170 bytes of the caller's stack per level: they refuse trees deeper
// than kMaxRecursiveWalkDepth, so that a thread with a stack of 256 KiB
// holds them. Serialisation, freeing and searching take no stack per level.
inline constexpr std::size_t kMaxWalkDepth = 5000;
inline constexpr std::size_t kMaxRecursiveWalkDepth = 1000;

// Checks of caller data; ValueError with the message of the element tree.
void check_text(std::string_view text);            // XML 1.0 characters, UTF-8
void check_tag(std::string_view tag);              // "local" or "{uri}local"
void check_attribute_name(std::string_view name);  // "local" or "{uri}local"

// ---------------------------------------------------------------------------
// The namespaced element builder.

class Value;
using List = std::vector<Value>;
using Map = std::vector<std::pair<std::string, Value>>;  // ordered, never sorted

// An attribute child: sets the attribute on the element being built.
struct Attr {
  std::string name;
  std::string value;
};

// A child of a builder call, or a value of a mapping entry.
class Value {
 public:
  enum class Kind { None, Text, Integer, Element, Attr, Map, List };
  Value();
  ~Value();
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
  Value(std::nullptr_t) {}
  Value(const char* s) : kind_(Kind::Text), text_(s) {}
  Value(std::string s) : kind_(Kind::Text), text_(std::move(s)) {}
  Value(std::string_view s) : kind_(Kind::Text), text_(s) {}
  Value(int n) : kind_(Kind::Integer), int_(n) {}
  Value(long n) : kind_(Kind::Integer), int_(n) {}
  Value(long long n) : kind_(Kind::Integer), int_(n) {}
  Value(xml::Element e);
  Value(xml::Attr a) : kind_(Kind::Attr), text_(std::move(a.value)), name_(std::move(a.name)) {}
  Value(xml::Map m);
  Value(xml::List l);
  // An integer of any size given by its decimal digits (optional "-").
  static Value decimal(std::string digits);

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  // For an integer made by decimal(), text() holds its digits.
  std::int64_t integer() const { return int_; }
  const std::string& attr_name() const { return name_; }
  const xml::Element& element() const;
  const xml::Map& map() const { return map_; }
  const xml::List& list() const { return list_; }
  // The text form for attributes and "#text": text, or an integer in decimal.
  std::string text_form() const;

 private:
  Kind kind_ = Kind::None;
  std::string text_;
  std::int64_t int_ = 0;
  std::string name_;
  xml::Element elem_;
  std::vector<std::pair<std::string, Value>> map_;
  std::vector<Value> list_;
};

// A builder bound to namespaces. Tags are "local" (in the default
// namespace) or "prefix:local" (looked up in the declared map, then in the
// full prefix table; a prefix first used in a tag is declared on every
// element made from then on).
class ElementMaker {
 public:
  // Looks a prefix up in the full table; nullopt when it is not there.
  using Lookup = std::function<std::optional<std::string>(std::string_view prefix)>;

  ElementMaker();                          // no namespace
  explicit ElementMaker(std::string uri);  // one default namespace, no prefixes
  // The first name gives the default namespace, further names are declared
  // as prefixes; KeyError for a name the table does not hold.
  ElementMaker(PrefixMap table, const std::vector<std::string>& names);
  ElementMaker(Lookup table, const std::vector<std::string>& names);

  // E(tag, children, attributes): a new element. Children: text (character
  // content, after an element child it becomes that child's tail), elements
  // (appended), Attr, Map (converted entry by entry in order), List
  // (flattened), None (dropped).
  Element operator()(std::string_view tag, const List& children = {}, const Attributes& attributes = {});

  List flatten(const List& seq) const;
  List convert_dicts(const List& seq);

  const std::optional<std::string>& default_namespace() const { return default_ns_; }
  // The declared map; nullopt when the builder declares nothing.
  const std::optional<NamespaceMap>& declared() const { return declared_; }

 private:
  std::string resolve(std::string_view tag);
  std::optional<std::string> default_ns_;
  std::optional<NamespaceMap> declared_;
  Lookup table_;
};

}  // namespace ebics::xml
