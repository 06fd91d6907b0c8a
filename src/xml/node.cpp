// Element handles, names, text and tails, attributes and the tree
// operations, with the namespace bookkeeping of moved subtrees.
#include <libxml/entities.h>
#include <libxml/parser.h>
#include <libxml/uri.h>
#include <libxml/xmlstring.h>

#include <algorithm>
#include <cstring>

#include "internal.hpp"
#include "ebics/utf8.hpp"

namespace ebics::xml {

using namespace detail;

namespace detail {

namespace {

// Walks a subtree in document order: elements' children are entered,
// entity references' are not (they point into the DTD).
template <class F>
void walk(xmlNodePtr top, F&& f) {
  // The callback runs before the children and the next sibling are read, so it may rewrite
  // pointers of the node it gets. The climb stops at `top`, which keeps the siblings of `top` out
  // of the walk. For a(b(c), d) the order is a, b, c, d: from c the loop climbs to b, whose next
  // sibling is d.
  xmlNodePtr n = top;
  while (n) {
    f(n);
    if (n->type == XML_ELEMENT_NODE && n->children) {
      n = n->children;
      continue;
    }
    while (n != top && !n->next) n = n->parent;
    if (n == top) break;
    n = n->next;
  }
}

// Decides between freeing a detached subtree and giving it a document of its own: a set `_private`
// means that some handle still points at that node. Attributes are not visited; handles are made
// for tree nodes, not for attributes.
bool has_anchor_in(xmlNodePtr top) {
  bool found = false;
  walk(top, [&](xmlNodePtr n) {
    if (n->_private) found = true;
  });
  return found;
}

const char* known_prefix(const xmlChar* href) {
  static const std::pair<const char*, const char*> table[] = {
      {"http://www.w3.org/XML/1998/namespace", "xml"},
      {"http://www.w3.org/1999/xhtml", "html"},
      {"http://www.w3.org/1999/XSL/Transform", "xsl"},
      {"http://www.w3.org/1999/02/22-rdf-syntax-ns#", "rdf"},
      {"http://schemas.xmlsoap.org/wsdl/", "wsdl"},
      {"http://www.w3.org/2001/XMLSchema", "xs"},
      {"http://www.w3.org/2001/XMLSchema-instance", "xsi"},
      {"http://purl.org/dc/elements/1.1/", "dc"},
  };
  for (auto& [h, p] : table)
    if (xmlStrEqual(href, reinterpret_cast<const xmlChar*>(h))) return p;
  return nullptr;
}

// The declaration in scope at `node` for `href`; for attributes a prefixed
// one is preferred, since an unprefixed attribute has no namespace.
xmlNsPtr search_ns_by_href(xmlNodePtr node, const xmlChar* href, bool attribute) {
  if (!href || !node || node->type == XML_ENTITY_REF_NODE) return nullptr;
  // The namespace of the "xml" prefix is bound without a declaration in the tree, so the search
  // below could miss it; libxml2 supplies the binding itself.
  if (xmlStrEqual(href, XML_XML_NAMESPACE)) return xmlSearchNsByHref(node->doc, node, href);
  if (node->type == XML_ATTRIBUTE_NODE) attribute = true;
  while (node && node->type != XML_ELEMENT_NODE) node = node->parent;
  xmlNodePtr element = node;
  xmlNsPtr default_ns = nullptr;
  // Accepts a declaration when its prefix, looked up from the starting element, leads back to that
  // same declaration. With xmlns:p="u" on a and xmlns:p="v" on its child b, a search for "u" from
  // b meets the outer p but turns it down, since p means "v" there.
  auto consider = [&](xmlNsPtr ns) -> bool {
    if (!ns->href || !xmlStrEqual(href, ns->href)) return false;
    if (!ns->prefix && attribute) {
      if (!default_ns) default_ns = ns;
      return false;
    }
    return xmlSearchNs(element->doc, element, ns->prefix) == ns;
  };
  for (; node; node = node->parent) {
    if (node->type != XML_ELEMENT_NODE) continue;
    for (xmlNsPtr ns = node->nsDef; ns; ns = ns->next)
      if (consider(ns)) return ns;
    if (node != element && node->ns && consider(node->ns)) return node->ns;
  }
  // Reached for an attribute when just an unprefixed declaration fits. find_or_build_ns turns that
  // result down for attributes and declares a prefixed one instead.
  if (default_ns && xmlSearchNs(element->doc, element, nullptr) == default_ns) return default_ns;
  return nullptr;
}

// State of one adopt pass. `map` leads from a declaration the subtree used before to the one to
// use now, and may hold several entries for one old declaration. `garbage` chains unlinked
// declarations that nodes further down may still point to, so they are freed after the walk.
struct NsCache {
  std::vector<std::pair<xmlNsPtr, xmlNsPtr>> map;
  xmlNsPtr garbage = nullptr;
};

// Drops declarations of `el` whose URI the new ancestors declare already.
void strip_redundant(xmlNodePtr el, NsCache& cache) {
  // `link` is the address of the pointer that leads to the current declaration, so taking out the
  // first one of the list needs no special case.
  xmlNsPtr* link = &el->nsDef;
  while (*link) {
    xmlNsPtr ns = *link;
    // The search starts at the parent, otherwise each declaration would find itself. Prefixes are
    // not compared: x:a with xmlns:x="u", moved below an element with xmlns:y="u", loses its
    // declaration and becomes y:a.
    xmlNsPtr found = xmlSearchNsByHref(el->doc, el->parent, ns->href);
    if (!found) {
      cache.map.emplace_back(ns, ns);
      link = &ns->next;
    } else {
      cache.map.emplace_back(ns, found);
      *link = ns->next;
      ns->next = cache.garbage;
      cache.garbage = ns;
    }
  }
}

// Points `node->ns` at a declaration valid in the new place. `node` is an element or an attribute
// cast to a node, and its `ns` must not be null. `start` is the top of the moved subtree, where a
// lacking declaration is added so that later nodes can share it.
void fix_ns(xmlNodePtr start, xmlNodePtr node, NsCache& cache) {
  bool prefixed_attr = node->type == XML_ATTRIBUTE_NODE && node->ns->prefix;
  xmlNodePtr user = node->type == XML_ATTRIBUTE_NODE ? node->parent : node;
  for (auto& [from, to] : cache.map) {
    if (node->ns == from) {
      // A stripped prefixed declaration may have been mapped to a default one. That suits
      // elements, but an attribute written without a prefix would lose its namespace, so the
      // search goes on.
      if (prefixed_attr && !to->prefix) continue;
      if (xmlSearchNs(node->doc, user, to->prefix) != to) continue;  // shadowed here
      node->ns = to;
      return;
    }
  }
  xmlNsPtr ns =
      find_or_build_ns(start, S(node->ns->href), node->ns->prefix, node->type == XML_ATTRIBUTE_NODE, user);
  // Recorded under the old declaration, so the next node that used it finds the replacement in the
  // loop above. The old pointer has to be read before `node->ns` is overwritten.
  cache.map.emplace_back(node->ns, ns);
  node->ns = ns;
}

}  // namespace

// Text counts as a level too: for a element holding b, which holds text, the depth is 3, and a
// limit of 2 throws on entering the text. Entity references are not entered, because their
// children belong to the DTD and have other parents, so the climb would not return to `top`.
void check_walk_depth(const xmlNode* top, std::size_t limit) {
  std::size_t depth = 1;
  const xmlNode* n = top;
  while (true) {
    if (n->children && n->type != XML_ENTITY_REF_NODE) {
      n = n->children;
      if (++depth > limit) throw ValueError("tree too deep");
      continue;
    }
    while (n != top && !n->next) {
      n = n->parent;
      --depth;
    }
    if (n == top) return;
    n = n->next;
  }
}

void ensure_init() {
  // libxml2 wants one initialisation before documents are made on threads.
  static const bool done = (xmlInitParser(), true);
  (void)done;
}

std::shared_ptr<Doc> new_doc() {
  ensure_init();
  xmlDocPtr d = xmlNewDoc(reinterpret_cast<const xmlChar*>("1.0"));
  if (!d) throw std::bad_alloc();
  d->encoding = xmlStrdup(reinterpret_cast<const xmlChar*>("UTF-8"));
  // The Doc has to live in a shared_ptr, because Access::wrap and adopt obtain further owners
  // through shared_from_this. If no anchor has taken a share when the caller drops this pointer,
  // the document is freed.
  return std::make_shared<Doc>(d);
}

xmlNsPtr find_or_build_ns(xmlNodePtr node, const std::string& href, const xmlChar* prefix, bool attribute,
                          xmlNodePtr user) {
  // An existing declaration is reused if it has a prefix where an attribute needs one and if
  // `user`, when given, sees the same declaration under that prefix. Otherwise a new one is added
  // on `node`.
  xmlNsPtr ns = search_ns_by_href(node, X(href), attribute);
  if (ns && !(attribute && !ns->prefix) && (!user || xmlSearchNs(node->doc, user, ns->prefix) == ns))
    return ns;
  // The document must belong to a live Doc, since its counter is read through `_private`.
  Doc* d = static_cast<Doc*>(node->doc->_private);
  std::string p;
  if (!prefix) {
    const char* known = known_prefix(X(href));
    // If "xs" is wanted for the XML Schema URI but already means something else here, the loop
    // below goes on to ns0, then ns1, until a prefix is free. The counter moves on with each try,
    // so a generated number is not tried twice within one document.
    p = known ? known : "ns" + std::to_string((*d->ns_counter)++);
  } else {
    p = C(prefix);
  }
  // The prefix must be free at the declaring node and, for a node deeper in
  // a moved subtree, where it is used: a nearer declaration of the same
  // prefix would put the node into another namespace.
  while (xmlSearchNs(node->doc, node, X(p)) || (user && user != node && xmlSearchNs(node->doc, user, X(p))))
    p = "ns" + std::to_string((*d->ns_counter)++);
  ns = xmlNewNs(node, X(href), X(p));
  if (!ns) throw std::bad_alloc();
  return ns;
}

// Sets the links alone and leaves `doc` as it was. xmlAddChild would switch the document pointers
// itself, and adopt compares the old pointer with the target to see whether strings, entities and
// anchors have to move. `c` must be unlinked already.
void link_last(xmlNodePtr parent, xmlNodePtr c) {
  c->parent = parent;
  c->next = nullptr;
  c->prev = parent->last;
  if (parent->last)
    parent->last->next = c;
  else
    parent->children = c;
  parent->last = c;
}

void link_before(xmlNodePtr at, xmlNodePtr c) {
  c->parent = at->parent;
  c->next = at;
  c->prev = at->prev;
  // Without a previous sibling, `at` was the first child, so the parent's `children` has to point
  // to `c`. `at->prev` changes last because the lines above still read it; the parent's `last`
  // stays right since `c` goes in front.
  if (at->prev)
    at->prev->next = c;
  else if (at->parent)
    at->parent->children = c;
  at->prev = c;
}

// One pass over the subtree: document pointers (the node was linked by hand,
// so nothing set them yet), entity references re-resolved in the target's
// DTD, namespace references, and the anchors' documents.
void adopt(xmlNodePtr node, xmlDocPtr target) {
  xmlDocPtr source = node->doc;
  bool moved = source != target;
  // The anchors leave the source one by one below; when they held its last
  // references, it would be freed in the middle of the walk while later
  // nodes still refer to its namespace declarations.
  std::shared_ptr<Doc> keep_source;
  if (moved && source && source->_private) keep_source = static_cast<Doc*>(source->_private)->shared_from_this();
  // Names and short texts may live in the source's dictionary, which the
  // target neither has nor keeps alive: give them storage of the target's.
  xmlDictPtr from_dict = moved && source ? source->dict : nullptr;
  // Documents that share a dictionary can go on sharing its strings, so nothing is copied.
  if (from_dict == target->dict) from_dict = nullptr;
  auto reown = [&](xmlNodePtr n) {
    if (!from_dict) return;
    if (n->name && xmlDictOwns(from_dict, n->name) == 1) {
      // libxml2 frees a name unless the document's dictionary owns it. The new copy must therefore
      // come from the target's dictionary, or from the heap when the target has none, as with
      // documents from new_doc.
      n->name = target->dict ? xmlDictLookup(target->dict, n->name, -1) : xmlStrdup(n->name);
      if (!n->name) throw std::bad_alloc();
    }
    // An attribute structure has no `content` field at this place, and the content of an entity
    // reference belongs to its declaration, so neither may be touched here.
    if (n->type != XML_ELEMENT_NODE && n->type != XML_ATTRIBUTE_NODE && n->type != XML_ENTITY_REF_NODE &&
        n->content && xmlDictOwns(from_dict, n->content) == 1) {
      n->content = xmlStrdup(n->content);
      if (!n->content) throw std::bad_alloc();
    }
  };
  auto retarget = [&](xmlNodePtr n) {
    reown(n);
    n->doc = target;
    if (n->type == XML_ENTITY_REF_NODE)
      n->children = n->last = reinterpret_cast<xmlNodePtr>(xmlGetDocEntity(target, n->name));
  };
  Doc* d = static_cast<Doc*>(target->_private);
  // run_c14n skips its depth check for trees marked as parsed. Moving a subtree in can make the
  // tree deeper than the parser would allow, so the mark has to go.
  d->as_parsed = false;
  std::shared_ptr<Doc> owner = d->shared_from_this();
  NsCache cache;
  walk(node, [&](xmlNodePtr n) {
    if (moved) {
      retarget(n);
      if (n->type == XML_ELEMENT_NODE)
        for (xmlAttrPtr a = n->properties; a; a = a->next) {
          // The source's ID table would otherwise keep an entry for an attribute that has left. It
          // comes before the attribute's strings and document pointer change, while the entry can
          // still be found with the source's data.
          if (a->atype == XML_ATTRIBUTE_ID) xmlRemoveID(source, a);
          reown(reinterpret_cast<xmlNodePtr>(a));
          a->doc = target;
          // The walk does not reach attributes, so the text and entity nodes of their values are
          // moved here.
          for (xmlNodePtr t = a->children; t; t = t->next) retarget(t);
        }
    }
    if (n->type == XML_ELEMENT_NODE) {
      // This must come before the namespace fixes: it fills the cache with the element's own
      // declarations, which the element and its attributes are likely to use. Parents come before
      // children in the walk, so the search upwards sees declarations already settled.
      if (n->nsDef) strip_redundant(n, cache);
      if (n->ns) fix_ns(node, n, cache);
      for (xmlAttrPtr a = n->properties; a; a = a->next)
        if (a->ns) fix_ns(node, reinterpret_cast<xmlNodePtr>(a), cache);
    }
    if (auto* a = static_cast<Anchor*>(n->_private))
      if (a->doc != owner) a->doc = owner;
  });
  if (moved)
    for (xmlNodePtr t = node->next; is_text(t); t = t->next) {
      // The tail consists of siblings of `node` and lies outside the walk. Callers attach it
      // before adopt, while `node` still carries the source document, so it has to change
      // documents here.
      reown(t);
      t->doc = target;
    }
  if (cache.garbage) xmlFreeNsList(cache.garbage);
}

void move_tail(xmlNodePtr tail, xmlNodePtr target) {
  while (is_text(tail)) {
    xmlNodePtr next = tail->next;
    // xmlAddNextSibling unlinks the tail node, hence the saved `next`. It can also merge adjacent
    // text and free the node passed in, so the returned node, not `tail`, is the one to continue
    // from.
    target = xmlAddNextSibling(target, tail);
    tail = next;
  }
}

void remove_text(xmlNodePtr node) {
  while (is_text(node)) {
    xmlNodePtr next = node->next;
    xmlUnlinkNode(node);
    xmlFreeNode(node);
    node = next;
  }
}

std::optional<std::string> collect_text(xmlNodePtr node) {
  // No text at all gives nullopt, while an empty text node gives "". Collecting stops at the first
  // node that is not text: in a<!--c-->b the text is "a", and "b" is the tail of the comment.
  if (!is_text(node)) return std::nullopt;
  std::string out;
  for (; is_text(node); node = node->next)
    if (node->content) out += C(node->content);
  return out;
}

void remove_node(xmlNodePtr node) {
  // Unlinking clears the node's sibling pointers and leaves the tail behind in the old parent, so
  // the start of the tail is taken first. The tail is then either freed or moved along with the
  // node.
  xmlNodePtr next = node->next;
  xmlDocPtr from = node->doc;
  xmlUnlinkNode(node);
  if (!has_anchor_in(node)) {
    remove_text(next);
    xmlFreeNode(node);
    return;
  }
  auto d = new_doc();
  // Sharing the counter keeps generated prefixes distinct between the two documents, should the
  // subtree move back later.
  d->ns_counter = static_cast<Doc*>(from->_private)->ns_counter;
  link_last(reinterpret_cast<xmlNodePtr>(d->doc), node);
  move_tail(next, node);
  adopt(node, d->doc);
}

std::string clark(const xmlNode* node) {
  std::string out;
  if (node->ns && node->ns->href) {
    out += '{';
    out += C(node->ns->href);
    out += '}';
  }
  if (node->name) out += C(node->name);
  return out;
}

namespace {

std::string repr(std::string_view s) {
  // Single quotes are the default; double quotes are used for text that has an apostrophe but no
  // double quote, so it's becomes "it's" without a backslash.
  char q = s.find('\'') != std::string_view::npos && s.find('"') == std::string_view::npos ? '"' : '\'';
  std::string out(1, q);
  for (char c : s) {
    if (c == q || c == '\\') out += '\\';
    out += c;
  }
  out += q;
  return out;
}

bool valid_ncname(const std::string& s) { return !s.empty() && xmlValidateNCName(X(s), 0) == 0; }

void check_uri(const std::string& uri) {
  // Builders pass the same few URIs for every element: remember the last
  // ones that passed.
  thread_local std::string good[4];
  thread_local unsigned next_slot = 0;
  // A hit skips the character check as well as the URI parse, which is sound because a URI is
  // stored after passing both. Slots are filled in turn, so a fifth different URI replaces the
  // first. The slots are per thread and need no lock.
  for (auto& g : good)
    if (!g.empty() && g == uri) return;
  check_text(uri);
  xmlURIPtr u = xmlParseURI(uri.c_str());
  if (!u) throw ValueError("Invalid namespace URI " + repr(uri));
  xmlFreeURI(u);
  good[next_slot++ % 4] = uri;
}

constexpr std::string_view kXmlNs = "http://www.w3.org/XML/1998/namespace";
constexpr std::string_view kXmlnsNs = "http://www.w3.org/2000/xmlns/";

// The names that Namespaces in XML reserves: "xmlns" and its namespace are
// declarations, never names or bindings of a document's own; "xml" and its
// namespace belong to each other alone.
void check_binding(const std::optional<std::string>& prefix, const std::string& href) {
  // The comparison demands that both sides agree. "xml" with another URI gives true != false and
  // throws, "p" with the XML URI gives false != true and throws, and "xml" with its own URI
  // passes.
  if (prefix && (*prefix == "xmlns" || (*prefix == "xml") != (href == kXmlNs)))
    throw ValueError("Invalid namespace prefix " + repr(*prefix) + " for URI " + repr(href));
  if (!prefix && (href == kXmlNs || href == kXmlnsNs)) throw ValueError("Invalid namespace URI " + repr(href));
  if (href == kXmlnsNs) throw ValueError("Invalid namespace URI " + repr(href));
  // Only the default namespace can be undeclared in XML 1.0.
  if (prefix && href.empty()) throw ValueError("Invalid namespace URI ''");
}

}  // namespace

void split_name(std::string_view name, std::string& ns, std::string& local, bool attribute) {
  check_text(name);
  ns.clear();
  if (!name.empty() && name[0] == '{') {
    auto end = name.find('}');
    if (end == std::string_view::npos) throw ValueError("Invalid tag name");
    // For "{urn:x}a" the brace is at 6, so the namespace is the 5 characters "urn:x" and the local
    // name is "a". "{}a" leaves the namespace empty and means the same as "a".
    ns.assign(name.substr(1, end - 1));
    local.assign(name.substr(end + 1));
    if (local.empty()) throw ValueError("Empty tag name");
  } else {
    if (name.empty()) throw ValueError("Empty tag name");
    local.assign(name);
  }
  // A colon is not allowed in an NCName, so "p:a" is refused here: callers give the namespace by
  // URI, not by prefix.
  if (!valid_ncname(local))
    throw ValueError((attribute ? "Invalid attribute name " : "Invalid tag name ") + repr(local));
  if (!ns.empty()) {
    check_uri(ns);
    if (ns == kXmlnsNs) throw ValueError("Invalid namespace URI " + repr(ns));
  } else if (attribute && local == "xmlns") {
    // It would be written as a namespace declaration.
    throw ValueError("Invalid attribute name " + repr(local));
  }
}

}  // namespace detail

// ---------------------------------------------------------------------------
// checks of caller data

void check_text(std::string_view s) {
  static const char* msg =
      "All strings must be XML compatible: Unicode or ASCII, no NULL bytes or control characters";
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data());
  const unsigned char* e = p + s.size();
  while (p < e) {
    unsigned c = *p;
    if (c < 0x80) {
      // A zero byte is refused here too. That matters because the strings go to libxml2 as C
      // strings, which would end at it.
      if (c < 0x20 && c != 0x09 && c != 0x0A && c != 0x0D) throw ValueError(msg);
      ++p;
      continue;
    }
    utf8::Char ch = utf8::decode_at(s, size_t(p - reinterpret_cast<const unsigned char*>(s.data())));
    // Characters that XML 1.0 allows: no surrogates, no U+FFFE, U+FFFF.
    if (!ch.strict() || ch.cp == 0xFFFE || ch.cp == 0xFFFF) throw ValueError(msg);
    p += ch.len;
  }
}

void check_tag(std::string_view tag) {
  std::string ns, local;
  split_name(tag, ns, local, false);
}

void check_attribute_name(std::string_view name) {
  std::string ns, local;
  split_name(name, ns, local, true);
}

// ---------------------------------------------------------------------------
// handles

Element Access::wrap(xmlNodePtr node) {
  // A null node gives an empty handle, which parent(), next() and child() use to say that there is
  // none. A node has at most one Anchor, shared by its handles, so comparing anchor pointers is
  // enough to compare nodes.
  Element e;
  if (!node) return e;
  auto* a = static_cast<Anchor*>(node->_private);
  if (!a) {
    a = new Anchor{node, static_cast<Doc*>(node->doc->_private)->shared_from_this()};
    node->_private = a;
  }
  ++a->refs;
  e.a_ = a;
  return e;
}

xmlNodePtr Access::node(const Element& e) {
  if (!e.a_) throw ValueError("empty element handle");
  return e.a_->node;
}

Doc& Access::doc(const Element& e) { return *e.a_->doc; }

Element::Element(const Element& o) noexcept : a_(o.a_) {
  if (a_) ++a_->refs;
}
Element::Element(Element&& o) noexcept : a_(o.a_) { o.a_ = nullptr; }
Element& Element::operator=(const Element& o) noexcept {
  // The count goes up before the old anchor is released. On self-assignment it goes from 1 to 2
  // and back to 1, so the anchor survives; `old` drops the previous reference when it leaves
  // scope.
  if (o.a_) ++o.a_->refs;
  Element old;
  old.a_ = a_;
  a_ = o.a_;
  return *this;
}
Element& Element::operator=(Element&& o) noexcept {
  if (this != &o) {
    Element old;
    old.a_ = a_;
    a_ = o.a_;
    o.a_ = nullptr;
  }
  return *this;
}
Element::~Element() {
  if (a_ && --a_->refs == 0) {
    // The back pointer is cleared first, because deleting the anchor releases its share of the
    // document and may free the node. `refs` is a plain number, so handles of one node must not be
    // copied or dropped on several threads at once.
    a_->node->_private = nullptr;
    delete a_;  // may free the document
  }
}

bool Element::operator==(const Element& o) const noexcept { return a_ == o.a_; }

// The pointer is kept in the anchor, so it lasts as long as some handle to the node exists and is
// gone once the last one is dropped. It is not freed here; the caller keeps ownership.
void* Element::user_data() const { return a_ ? a_->user : nullptr; }
void Element::set_user_data(void* p) const {
  if (a_) a_->user = p;
}
_xmlNode* Element::native() const { return Access::node(*this); }
int Element::sourceline() const { return int(xmlGetLineNo(Access::node(*this))); }

NodeKind Element::kind() const {
  switch (Access::node(*this)->type) {
    case XML_COMMENT_NODE:
      return NodeKind::Comment;
    case XML_PI_NODE:
      return NodeKind::ProcessingInstruction;
    case XML_ENTITY_REF_NODE:
      return NodeKind::EntityReference;
    default:
      return NodeKind::Element;
  }
}

std::string Element::tag() const {
  xmlNodePtr n = Access::node(*this);
  if (n->type == XML_ELEMENT_NODE) return clark(n);
  if (n->type == XML_COMMENT_NODE) return {};
  return S(n->name);
}
std::string Element::local_name() const { return S(Access::node(*this)->name); }
std::optional<std::string> Element::namespace_uri() const {
  xmlNodePtr n = Access::node(*this);
  if (n->type != XML_ELEMENT_NODE || !n->ns || !n->ns->href) return std::nullopt;
  return S(n->ns->href);
}
std::optional<std::string> Element::prefix() const {
  xmlNodePtr n = Access::node(*this);
  if (n->type != XML_ELEMENT_NODE || !n->ns || !n->ns->prefix) return std::nullopt;
  return S(n->ns->prefix);
}

void Element::set_tag(std::string_view tag) {
  xmlNodePtr n = Access::node(*this);
  if (n->type != XML_ELEMENT_NODE) throw TypeError("only elements have a settable tag");
  std::string ns, local;
  // Splitting throws on a bad name before anything is changed, so the element keeps its old tag on
  // failure.
  split_name(tag, ns, local, false);
  xmlNodeSetName(n, X(local));
  if (ns.empty())
    n->ns = nullptr;
  else
    xmlSetNs(n, find_or_build_ns(n, ns, nullptr, false));
}

std::optional<std::string> Element::text() const {
  xmlNodePtr n = Access::node(*this);
  switch (n->type) {
    case XML_ELEMENT_NODE:
      return collect_text(n->children);
    case XML_ENTITY_REF_NODE:
      return "&" + S(n->name) + ";";
    default:
      return S(n->content);
  }
}

void Element::set_text(std::optional<std::string_view> text) {
  xmlNodePtr n = Access::node(*this);
  if (text) check_text(*text);
  if (n->type == XML_COMMENT_NODE || n->type == XML_PI_NODE) {
    std::string t(text.value_or(""));
    xmlNodeSetContent(n, X(t));
    return;
  }
  if (n->type != XML_ELEMENT_NODE) throw TypeError("this node has no settable text");
  // This removes the text up to the first child that is not text; other children and their tails
  // stay. nullopt ends here with no text node, while "" goes on to create an empty one.
  remove_text(n->children);
  if (!text) return;
  std::string t(*text);
  xmlNodePtr tn = xmlNewDocText(n->doc, X(t));
  if (!n->children)
    xmlAddChild(n, tn);
  else
    xmlAddPrevSibling(n->children, tn);
}

std::optional<std::string> Element::tail() const { return collect_text(Access::node(*this)->next); }

void Element::set_tail(std::optional<std::string_view> tail) {
  xmlNodePtr n = Access::node(*this);
  if (tail) check_text(*tail);
  // The old tail has to be gone before the new one is added, since libxml2 would merge the new
  // text into a text node that follows.
  remove_text(n->next);
  if (!tail) return;
  std::string t(*tail);
  xmlAddNextSibling(n, xmlNewDocText(n->doc, X(t)));
}

std::optional<std::string> Element::get(std::string_view name) const {
  xmlNodePtr n = Access::node(*this);
  if (n->type != XML_ELEMENT_NODE) return std::nullopt;
  std::string ns, local;
  if (!name.empty() && name[0] == '{') {
    auto end = name.find('}');
    // Reading is lenient where set() throws: a malformed name cannot belong to an attribute, so
    // the answer is simply that there is none.
    if (end == std::string_view::npos) return std::nullopt;
    ns.assign(name.substr(1, end - 1));
    local.assign(name.substr(end + 1));
  } else {
    local.assign(name);
  }
  xmlChar* v = xmlGetNsProp(n, X(local), ns.empty() ? nullptr : X(ns));
  if (!v) return std::nullopt;
  std::string out(C(v));
  xmlFree(v);
  return out;
}

void Element::set(std::string_view name, std::string_view value) {
  xmlNodePtr n = Access::node(*this);
  if (n->type != XML_ELEMENT_NODE) throw TypeError("only elements have attributes");
  std::string ns, local;
  split_name(name, ns, local, true);
  check_text(value);
  // Name and value have been checked by now, so a refused call leaves no stray namespace
  // declaration on the element.
  xmlNsPtr c_ns = ns.empty() ? nullptr : find_or_build_ns(n, ns, nullptr, true);
  std::string v(value);
  xmlSetNsProp(n, c_ns, X(local), X(v));
}

bool Element::remove_attribute(std::string_view name) {
  xmlNodePtr n = Access::node(*this);
  if (n->type != XML_ELEMENT_NODE) return false;
  std::string ns, local;
  if (!name.empty() && name[0] == '{') {
    auto end = name.find('}');
    if (end == std::string_view::npos) return false;
    ns.assign(name.substr(1, end - 1));
    local.assign(name.substr(end + 1));
  } else {
    local.assign(name);
  }
  xmlAttrPtr a = xmlHasNsProp(n, X(local), ns.empty() ? nullptr : X(ns));
  // xmlHasNsProp can also return a default declared in the DTD. That is a declaration, not an
  // attribute of this element, and must not be passed to xmlRemoveProp.
  if (!a || a->type != XML_ATTRIBUTE_NODE) return false;
  xmlRemoveProp(a);
  return true;
}

Attributes Element::attributes() const {
  xmlNodePtr n = Access::node(*this);
  Attributes out;
  if (n->type != XML_ELEMENT_NODE) return out;
  for (xmlAttrPtr a = n->properties; a; a = a->next) {
    xmlChar* v = xmlNodeListGetString(n->doc, a->children, 1);
    out.emplace_back(clark(reinterpret_cast<xmlNodePtr>(a)), v ? C(v) : "");
    if (v) xmlFree(v);
  }
  return out;
}

NamespaceMap Element::nsmap() const {
  NamespaceMap out;
  for (xmlNodePtr n = Access::node(*this); n && n->type == XML_ELEMENT_NODE; n = n->parent) {
    for (xmlNsPtr ns = n->nsDef; ns; ns = ns->next) {
      if (!ns->prefix && !ns->href) continue;
      std::optional<std::string> p;
      if (ns->prefix) p = S(ns->prefix);
      // The climb starts at the element itself, so the nearest declaration of a prefix is entered
      // first and outer ones with the same prefix are skipped.
      if (std::none_of(out.begin(), out.end(), [&](auto& e) { return e.first == p; }))
        out.emplace_back(p, S(ns->href));
    }
  }
  return out;
}

Element Element::parent() const {
  xmlNodePtr p = Access::node(*this)->parent;
  return p && p->type == XML_ELEMENT_NODE ? Access::wrap(p) : Element();
}
Element Element::next() const {
  xmlNodePtr n = Access::node(*this)->next;
  while (n && !is_node(n)) n = n->next;
  return Access::wrap(n);
}
Element Element::previous() const {
  xmlNodePtr n = Access::node(*this)->prev;
  while (n && !is_node(n)) n = n->prev;
  return Access::wrap(n);
}

std::size_t Element::size() const {
  xmlNodePtr n = Access::node(*this);
  if (n->type != XML_ELEMENT_NODE) return 0;
  std::size_t k = 0;
  for (xmlNodePtr c = n->children; c; c = c->next)
    if (is_node(c)) ++k;
  return k;
}

namespace {
xmlNodePtr find_child(xmlNodePtr n, std::ptrdiff_t index) {
  if (n->type != XML_ELEMENT_NODE) return nullptr;
  if (index >= 0) {
    for (xmlNodePtr c = n->children; c; c = c->next)
      if (is_node(c) && index-- == 0) return c;
  } else {
    // Negative positions count from the end: -1 becomes 0 and picks the last child, -2 becomes 1
    // and picks the one before it. `index` is counted down just for nodes that is_node accepts, so
    // text does not take up a position.
    index = -index - 1;
    for (xmlNodePtr c = n->last; c; c = c->prev)
      if (is_node(c) && index-- == 0) return c;
  }
  return nullptr;
}

bool is_ancestor_or_self(xmlNodePtr node, xmlNodePtr of) {
  for (; of; of = of->parent)
    if (of == node) return true;
  return false;
}
}  // namespace

Element Element::child(std::ptrdiff_t index) const {
  return Access::wrap(find_child(Access::node(*this), index));
}

std::vector<Element> Element::children() const { return iter_children(TagMatcher::all()); }

std::ptrdiff_t Element::index_of(const Element& child) const {
  xmlNodePtr n = Access::node(*this), c = Access::node(child);
  std::ptrdiff_t k = 0;
  if (c->parent != n) return -1;
  for (xmlNodePtr x = n->children; x; x = x->next) {
    if (x == c) return k;
    if (is_node(x)) ++k;
  }
  return -1;
}

TagMatcher TagMatcher::all() {
  TagMatcher m;
  m.any_node_ = true;
  return m;
}

// "a" matches elements without a namespace, "{u}a" those in u, "{*}a" the name a in any or no
// namespace, "{u}*" every element in u, and "*" every element. Unlike all(), none of these match
// comments or processing instructions.
TagMatcher::TagMatcher(std::string_view tag) {
  if (!tag.empty() && tag[0] == '{') {
    auto end = tag.find('}');
    if (end == std::string_view::npos) throw ValueError("Invalid tag name");
    std::string_view ns = tag.substr(1, end - 1);
    tag = tag.substr(end + 1);
    if (ns == "*")
      any_ns_ = true;
    else
      ns_.assign(ns);
  } else if (tag == "*") {
    any_ns_ = true;
  }
  if (tag != "*") {
    has_name_ = true;
    name_.assign(tag);
  }
}

bool TagMatcher::matches(const _xmlNode* n) const {
  if (any_node_) return is_node(n);
  if (n->type != XML_ELEMENT_NODE) return false;
  if (has_name_ && name_ != C(n->name)) return false;
  if (any_ns_) return true;
  const xmlChar* href = n->ns ? n->ns->href : nullptr;
  if (ns_.empty()) return !href || !*href;
  return href && ns_ == C(href);
}

std::vector<Element> Element::iter_children(const TagMatcher& m) const {
  std::vector<Element> out;
  xmlNodePtr n = Access::node(*this);
  if (n->type != XML_ELEMENT_NODE) return out;
  for (xmlNodePtr c = n->children; c; c = c->next)
    if (m.matches(c)) out.push_back(Access::wrap(c));
  return out;
}

std::vector<Element> Element::iter(const TagMatcher& m) const {
  std::vector<Element> out;
  // The handles are collected before the call returns, so the caller may move or remove nodes
  // while going through the result.
  walk(Access::node(*this), [&](xmlNodePtr n) {
    if (m.matches(n)) out.push_back(Access::wrap(n));
  });
  return out;
}

std::vector<Element> Element::iter_descendants(const TagMatcher& m) const {
  std::vector<Element> out;
  xmlNodePtr top = Access::node(*this);
  walk(top, [&](xmlNodePtr n) {
    if (n != top && m.matches(n)) out.push_back(Access::wrap(n));
  });
  return out;
}

namespace {
bool has_text_items(const xmlNode* c) {
  return c->type == XML_ELEMENT_NODE || c->type == XML_COMMENT_NODE || c->type == XML_PI_NODE;
}
}  // namespace

// In document order: an element's text, then each child's texts and tail.
// A loop over the tree, not a recursion: built trees can be deep.
std::vector<std::string> Element::itertext(bool with_tail) const {
  std::vector<std::string> out;
  xmlNodePtr top = Access::node(*this);
  xmlNodePtr n = top;
  while (true) {
    // Entering n: its text, then its first child.
    xmlNodePtr c = nullptr;
    if (n->type == XML_ELEMENT_NODE) {
      if (auto t = collect_text(n->children)) out.push_back(*t);
      for (c = n->children; c && !has_text_items(c); c = c->next) {
      }
    }
    if (c) {
      n = c;
      continue;
    }
    // Leaving n and every ancestor whose children are done: their tails.
    while (true) {
      // Checked before the tail is read, so the tail of the starting node is left out even with
      // `with_tail`. For <a>x<b>y</b>z</a> the result is x, y, z, or x, y without tails.
      if (n == top) return out;
      if (with_tail)
        if (auto t = collect_text(n->next)) out.push_back(*t);
      xmlNodePtr s = n->next;
      while (s && !has_text_items(s)) s = s->next;
      if (s) {
        n = s;
        break;
      }
      n = n->parent;
    }
  }
}

// ---------------------------------------------------------------------------
// tree changes

namespace {
void check_movable(xmlNodePtr parent, xmlNodePtr child) {
  // Linking a node below itself would make a cycle, and the loops that climb by `parent` would not
  // end.
  if (is_ancestor_or_self(child, parent)) throw ValueError("cannot append parent to itself");
  if (parent->type != XML_ELEMENT_NODE) throw TypeError("this node cannot have children");
}
}  // namespace

// Takes `c` with its tail out of its place, links it in with `link` and
// makes the subtree consistent in the document of `p`.
template <class Link>
void move_node(xmlNodePtr p, xmlNodePtr c, Link link) {
  // The order matters: the tail is found before unlinking clears `next`, it is attached once `c`
  // has its new place, and adopt comes last because it looks upwards from there for namespaces and
  // moves the tail to the new document.
  xmlNodePtr next = c->next;
  xmlUnlinkNode(c);
  link(c);
  move_tail(next, c);
  adopt(c, p->doc);
}

Element Element::append(const Element& child) {
  xmlNodePtr p = Access::node(*this), c = Access::node(child);
  check_movable(p, c);
  move_node(p, c, [p](xmlNodePtr n) { link_last(p, n); });
  return child;
}

// The new element first gets the namespaces in scope here, so its tag takes a prefix this tree
// already uses. The move then drops these declarations again, as the new ancestors provide them.
Element Element::append(std::string_view tag) { return append(make_element(tag, {}, nsmap())); }

Element Element::insert(std::ptrdiff_t index, const Element& child) {
  xmlNodePtr p = Access::node(*this), c = Access::node(child);
  // An index out of range gives no position and the child is appended. With -1 the child goes
  // before the last one.
  xmlNodePtr at = find_child(p, index);
  if (!at) return append(child);
  check_movable(p, c);
  // Inserting a child before itself changes nothing; without this return, link_before would link
  // the node to itself.
  if (at == c) return child;
  move_node(p, c, [at](xmlNodePtr n) { link_before(at, n); });
  return child;
}

Element Element::insert(std::ptrdiff_t index, std::string_view tag) {
  return insert(index, make_element(tag, {}, nsmap()));
}

void Element::replace(std::ptrdiff_t index, const Element& child) {
  xmlNodePtr p = Access::node(*this), c = Access::node(child);
  xmlNodePtr old = find_child(p, index);
  if (!old) throw ValueError("list index out of range");
  if (old == c) return;
  check_movable(p, c);
  remove_text(old->next);
  // `old` stays linked as the marker for the position until the new child is in front of it. If
  // the child came from inside `old`, it has left by the time `old` is searched for handles, so it
  // is not freed along with it.
  move_node(p, c, [old](xmlNodePtr n) { link_before(old, n); });
  xmlUnlinkNode(old);
  // `old` is unlinked now; give it back its own place or free it.
  if (!has_anchor_in(old)) {
    xmlFreeNode(old);
  } else {
    auto d = new_doc();
    d->ns_counter = static_cast<Doc*>(p->doc->_private)->ns_counter;
    link_last(reinterpret_cast<xmlNodePtr>(d->doc), old);
    adopt(old, d->doc);
  }
}

void Element::remove(const Element& child) {
  xmlNodePtr p = Access::node(*this), c = Access::node(child);
  if (c->parent != p) throw ValueError("Element is not a child of this node.");
  remove_node(c);
}

void Element::clear(bool keep_tail) {
  xmlNodePtr n = Access::node(*this);
  if (n->type != XML_ELEMENT_NODE) {
    if (!keep_tail) remove_text(n->next);
    return;
  }
  remove_text(n->children);
  if (!keep_tail) remove_text(n->next);
  if (xmlAttrPtr a = n->properties) {
    n->properties = nullptr;
    xmlFreePropList(a);
  }
  xmlNodePtr c = n->children;
  while (c) {
    // remove_node also frees or moves the tail of `c`, so the saved pointer has to skip the text
    // that follows; it would otherwise dangle.
    xmlNodePtr next = c->next;
    while (next && !is_node(next)) next = next->next;
    if (is_node(c)) remove_node(c);
    c = next;
  }
}

Element Element::deep_copy() const {
  xmlNodePtr n = Access::node(*this);
  check_walk_depth(n);  // libxml2 copies by recursion
  auto d = new_doc();
  xmlNodePtr copy = xmlDocCopyNode(n, d->doc, 1);
  if (!copy) throw std::bad_alloc();
  // libxml2 declares on the copy the namespaces it uses from above.
  xmlAddChild(reinterpret_cast<xmlNodePtr>(d->doc), copy);
  if (auto t = tail()) xmlAddNextSibling(copy, xmlNewDocText(d->doc, X(*t)));
  return Access::wrap(copy);
}

// ---------------------------------------------------------------------------
// new nodes

namespace {
void set_node_namespaces(xmlNodePtr n, std::optional<std::string> node_ns, const NamespaceMap& nsmap) {
  if (!nsmap.empty()) {
    for (auto& [prefix, href] : nsmap) {
      check_uri(href);
      if (prefix && !valid_ncname(*prefix)) throw ValueError("Invalid namespace prefix " + repr(*prefix));
      check_binding(prefix, href);
      const xmlChar* p = prefix ? X(*prefix) : nullptr;
      // A prefix already bound to the same URI in scope is not declared again.
      xmlNsPtr ns = xmlSearchNs(n->doc, n, p);
      if (!ns || !ns->href || !xmlStrEqual(ns->href, X(href))) ns = xmlNewNs(n, X(href), p);
      // The first entry with the tag's URI decides the prefix, and the reset keeps later entries
      // from changing it. With "u" listed as the default and then as p, the element is written
      // without a prefix.
      if (node_ns && href == *node_ns && ns) {
        xmlSetNs(n, ns);
        node_ns.reset();
      }
    }
  }
  if (node_ns) {
    check_uri(*node_ns);
    xmlSetNs(n, find_or_build_ns(n, *node_ns, nullptr, false));
  }
}
}  // namespace

Element make_element(std::string_view tag, const Attributes& attributes, const NamespaceMap& nsmap) {
  std::string ns, local;
  split_name(tag, ns, local, false);
  auto d = new_doc();
  xmlNodePtr n = xmlNewDocNode(d->doc, nullptr, X(local), nullptr);
  if (!n) throw std::bad_alloc();
  xmlDocSetRootElement(d->doc, n);
  // From here the handle's anchor shares ownership of the document, so it outlives `d`. If a
  // namespace or attribute is refused below, both are released and the new tree goes with them.
  Element e = Access::wrap(n);
  set_node_namespaces(n, ns.empty() ? std::nullopt : std::optional<std::string>(ns), nsmap);
  for (auto& [k, v] : attributes) e.set(k, v);
  return e;
}

Element make_comment(std::string_view text) {
  check_text(text);
  std::string t(text);
  // XML forbids "--" inside a comment, and a final "-" would run into the closing "-->", so both
  // "a--b" and "a-" are refused.
  if (t.find("--") != std::string::npos || (!t.empty() && t.back() == '-'))
    throw ValueError("Comment may not contain '--' or end with '-'");
  auto d = new_doc();
  xmlNodePtr n = xmlNewDocComment(d->doc, X(t));
  xmlAddChild(reinterpret_cast<xmlNodePtr>(d->doc), n);
  return Access::wrap(n);
}

Element make_processing_instruction(std::string_view target, std::string_view text) {
  std::string t(target), c(text);
  check_text(t);
  check_text(c);
  // The target "xml" is reserved in any mix of case, as it would read as an XML declaration.
  if (!valid_ncname(t) || xmlStrcasecmp(X(t), reinterpret_cast<const xmlChar*>("xml")) == 0)
    throw ValueError("Invalid PI name " + repr(t));
  if (c.find("?>") != std::string::npos) throw ValueError("PI text must not contain '?>'");
  auto d = new_doc();
  xmlNodePtr n = xmlNewDocPI(d->doc, X(t), c.empty() ? nullptr : X(c));
  xmlAddChild(reinterpret_cast<xmlNodePtr>(d->doc), n);
  return Access::wrap(n);
}

}  // namespace ebics::xml
