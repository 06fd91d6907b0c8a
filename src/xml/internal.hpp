// Internals of the XML layer shared by its sources.
#pragma once

#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include <memory>
#include <string>
#include <string_view>

#include "ebics/error.hpp"
#include "ebics/xml.hpp"

namespace ebics::xml::detail {

// Owns one libxml2 document; xmlDoc::_private points back to it.
struct Doc : std::enable_shared_from_this<Doc> {
  explicit Doc(xmlDocPtr d) : doc(d) { doc->_private = this; }
  ~Doc() {
    doc->_private = nullptr;
    xmlFreeDoc(doc);
  }
  Doc(const Doc&) = delete;
  Doc& operator=(const Doc&) = delete;
  xmlDocPtr doc;
  // For generated prefixes ns0, ns1, ...; a subtree taken out into a
  // document of its own keeps counting with the document it came from.
  std::shared_ptr<int> ns_counter = std::make_shared<int>(0);
  // As the parser made it: no deeper than the parser allows. Cleared when a
  // subtree moves in.
  bool as_parsed = false;
};

// Shared by all handles of one node; xmlNode::_private points to it.
struct Anchor {
  xmlNodePtr node;
  std::shared_ptr<Doc> doc;
  long refs = 0;
  void* user = nullptr;
};

struct Access {
  static Element wrap(xmlNodePtr node);
  static xmlNodePtr node(const Element& e);  // throws on an empty handle
  static Doc& doc(const Element& e);
};

inline const xmlChar* X(const std::string& s) { return reinterpret_cast<const xmlChar*>(s.c_str()); }
inline const char* C(const xmlChar* s) { return reinterpret_cast<const char*>(s); }
inline std::string S(const xmlChar* s) { return s ? std::string(C(s)) : std::string(); }

// Nodes that the element tree treats as children: elements, comments,
// processing instructions, entity references.
inline bool is_node(const xmlNode* n) {
  return n && (n->type == XML_ELEMENT_NODE || n->type == XML_COMMENT_NODE || n->type == XML_PI_NODE ||
               n->type == XML_ENTITY_REF_NODE);
}
inline bool is_text(const xmlNode* n) {
  return n && (n->type == XML_TEXT_NODE || n->type == XML_CDATA_SECTION_NODE);
}

void ensure_init();
// ValueError "tree too deep" when the subtree below n (n itself at depth 1)
// is deeper than `limit`; the walk itself needs no stack. The default is the
// limit of libxml2's recursive walks.
void check_walk_depth(const xmlNode* n, std::size_t limit = kMaxRecursiveWalkDepth);
std::shared_ptr<Doc> new_doc();
// Makes the moved subtree `node` consistent in its new place: document
// pointers, namespace references (redundant declarations dropped, missing
// ones declared on `node`) and the anchors' documents.
void adopt(xmlNodePtr node, xmlDocPtr new_doc);
// Takes a node out of its tree together with its tail; frees it unless a
// handle refers into it, in which case it moves into a document of its own.
void remove_node(xmlNodePtr node);
void move_tail(xmlNodePtr tail, xmlNodePtr target);
void remove_text(xmlNodePtr node);
std::optional<std::string> collect_text(xmlNodePtr node);
std::string clark(const xmlNode* node);  // tag of an element or attribute
// Splits "{uri}local"; checks the name (tag or attribute).
void split_name(std::string_view name, std::string& ns, std::string& local, bool attribute);
xmlNsPtr find_or_build_ns(xmlNodePtr node, const std::string& href, const xmlChar* prefix, bool attribute,
                          xmlNodePtr user = nullptr);

// Silences libxml2's global error output for one call and keeps the first
// error it reports.
class ErrorTrap {
 public:
  ErrorTrap();
  ~ErrorTrap();
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;
  const std::string& message() const { return message_; }

 private:
  static void on_error(void* self, xmlErrorPtr err);
  static void on_generic(void* self, const char* msg, ...);
  xmlStructuredErrorFunc old_structured_;
  void* old_structured_ctx_;
  xmlGenericErrorFunc old_generic_;
  void* old_generic_ctx_;
  std::string message_;
};

}  // namespace ebics::xml::detail
