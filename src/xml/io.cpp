// Parsing, serialisation, canonical form and XPath.
#include <libxml/HTMLtree.h>
#include <libxml/c14n.h>
#include <libxml/encoding.h>
#include <libxml/globals.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/xmlIO.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdint>
#include <cstring>

#include "internal.hpp"

namespace ebics::xml {

using namespace detail;

namespace detail {

// Saves both handlers with their contexts before replacing them, so traps can nest as long as they
// end in reverse order, which scoped objects do.
ErrorTrap::ErrorTrap()
    : old_structured_(xmlStructuredError),
      old_structured_ctx_(xmlStructuredErrorContext),
      old_generic_(xmlGenericError),
      old_generic_ctx_(xmlGenericErrorContext) {
  xmlSetStructuredErrorFunc(this, &ErrorTrap::on_error);
  xmlSetGenericErrorFunc(this, &ErrorTrap::on_generic);
}

ErrorTrap::~ErrorTrap() {
  xmlSetStructuredErrorFunc(old_structured_ctx_, old_structured_);
  xmlSetGenericErrorFunc(old_generic_ctx_, old_generic_);
}

// Keeps the first message and ignores later ones. libxml2 ends its messages with a newline, which
// is trimmed so that the text fits into an exception.
void ErrorTrap::on_error(void* self, xmlErrorPtr err) {
  auto* t = static_cast<ErrorTrap*>(self);
  if (t->message_.empty() && err && err->message) {
    t->message_ = err->message;
    while (!t->message_.empty() && (t->message_.back() == '\n' || t->message_.back() == ' '))
      t->message_.pop_back();
  }
}

// Discards unstructured output; message() is filled by on_error() alone.
void ErrorTrap::on_generic(void*, const char*, ...) {}

}  // namespace detail

// ---------------------------------------------------------------------------
// parsing

namespace {

struct ParseErrors {
  std::string first;
  int line = 0, column = 0;
};

// libxml2 passes the parser context as data, and the ParseErrors of the running parse() call hangs
// on its _private field. Warnings are skipped, and once a message is stored later errors leave it
// and its position alone.
void on_parse_error(void* data, xmlErrorPtr err) {
  auto* ctxt = static_cast<xmlParserCtxtPtr>(data);
  auto* pe = static_cast<ParseErrors*>(ctxt->_private);
  if (!pe || !err || err->level < XML_ERR_ERROR || !pe->first.empty()) return;
  pe->first = err->message ? err->message : "Document is not well formed";
  while (!pe->first.empty() && (pe->first.back() == '\n' || pe->first.back() == ' ')) pe->first.pop_back();
  pe->line = err->line;
  // For parser errors libxml2 reports the column in int2.
  pe->column = err->int2;
}

// External entities and DTDs are never fetched, whatever the document says.
xmlParserInputPtr refuse_entity(void*, const xmlChar*, const xmlChar*) { return nullptr; }

// libxml2 checks each attribute of a start tag against all before it (and
// each default of a declaration against the tag's own), so a tag with tens
// of thousands of attributes takes seconds to minutes. No document this
// library reads has more than a handful on one element: more than this is
// refused before libxml2 sees the document.
constexpr std::size_t kMaxAttributes = 256;

bool starts_with(const char* p, const char* e, std::string_view s) {
  return std::size_t(e - p) >= s.size() && std::memcmp(p, s.data(), s.size()) == 0;
}

const char* find_seq(const char* p, const char* e, std::string_view s) {
  std::string_view rest(p, std::size_t(e - p));
  auto at = rest.find(s);
  return at == std::string_view::npos ? nullptr : p + at;
}

// Start of a quote or of the end of markup.
struct MarkupTable {
  bool stop[256] = {};
  MarkupTable() { stop[std::uint8_t('"')] = stop[std::uint8_t('\'')] = stop[std::uint8_t('>')] = true; }
};
const MarkupTable kMarkup;

// Counts the quoted literals of the markup from `p` to its '>' (outside
// quotes); calls on_literal(begin, end) for each. nullptr when the document
// ends first.
template <class F>
const char* count_literals(const char* p, const char* e, std::size_t& count, F&& on_literal) {
  while (true) {
    while (p < e && !kMarkup.stop[std::uint8_t(*p)]) ++p;
    if (p >= e) return nullptr;
    if (*p == '>') return p + 1;
    ++count;
    auto q = static_cast<const char*>(std::memchr(p + 1, *p, std::size_t(e - p - 1)));
    if (!q) return nullptr;
    if (!on_literal(p + 1, q)) return nullptr;
    p = q + 1;
  }
}

// The offset of the first markup with more attributes than kMaxAttributes in
// text whose markup characters are ASCII bytes, npos if none. An attribute
// has one quoted value, so quoted values are counted: in start tags, in all
// attribute-list declarations together (their defaults join every tag of
// their element), and as "=" or character references in an entity's literal
// (the markup of its replacement text).
std::size_t find_attribute_flood(std::string_view text) {
  const char* const begin = text.data();
  const char* const e = begin + text.size();
  const char* p = begin;
  std::size_t declared = 0;
  auto none = [](const char*, const char*) { return true; };
  while (p < e) {
    p = static_cast<const char*>(std::memchr(p, '<', std::size_t(e - p)));
    if (!p) break;
    const char* tag = p++;
    if (p >= e) break;
    if (*p == '/') continue;
    if (*p == '?') {
      p = find_seq(p, e, "?>");
      if (!p) break;
      continue;
    }
    if (*p == '!') {
      if (starts_with(p, e, "!--")) {
        p = find_seq(p + 3, e, "-->");
      } else if (starts_with(p, e, "![CDATA[")) {
        p = find_seq(p + 8, e, "]]>");
      } else if (starts_with(p, e, "!ATTLIST")) {
        p = count_literals(p, e, declared, none);
        if (declared > kMaxAttributes) return std::size_t(tag - begin);
      } else if (starts_with(p, e, "!ENTITY")) {
        std::size_t literals = 0;
        bool flood = false;
        p = count_literals(p, e, literals, [&](const char* b, const char* q) {
          std::size_t n = 0;
          for (const char* c = b; c < q; ++c)
            if (*c == '=' || (*c == '&' && c + 1 < q && c[1] == '#')) ++n;
          flood = n > kMaxAttributes;
          return !flood;
        });
        if (flood) return std::size_t(tag - begin);
      }
      // A document type declaration: its declarations are markup of their own.
      if (!p) break;
      continue;
    }
    std::size_t count = 0;
    p = count_literals(p, e, count, none);
    if (count > kMaxAttributes) return std::size_t(tag - begin);
    if (!p) break;
  }
  return std::string_view::npos;
}

// Whether the text may hold a flood, cheaply: a start tag with more than
// kMaxAttributes attributes is a run of more than kFloodRun bytes without
// '<' (an attribute takes at least five bytes, " a=''", and no value holds a
// '<'), so it suffices to see a '<' in every window of that size, found by
// jumping to the last '<' of the next window. Where a run is that long, a
// start tag in front of it is counted; anything else there (a comment, say)
// and a document type declaration, whose declarations add attributes
// unseen, send the document to the full scan.
constexpr std::size_t kFloodRun = kMaxAttributes * 4;

bool may_hold_flood(std::string_view text) {
  const char* const e = text.data() + text.size();
  const char* x = text.data();
  // The prolog: a document type declaration comes before the first element.
  for (const char* p = x; (p = static_cast<const char*>(std::memchr(p, '<', std::size_t(e - p))));) {
    if (starts_with(p, e, "<?")) {
      p = find_seq(p + 2, e, "?>");
    } else if (starts_with(p, e, "<!--")) {
      p = find_seq(p + 4, e, "-->");
    } else if (starts_with(p, e, "<!")) {
      return true;
    } else {
      break;
    }
    if (!p) break;
  }
  while (std::size_t(e - x) > kFloodRun) {
    if (auto y = static_cast<const char*>(memrchr(x + 1, '<', kFloodRun))) {
      x = y;
      continue;
    }
    if (*x == '<' && x + 1 < e && x[1] != '/') {
      if (x[1] == '!' || x[1] == '?') return true;
      std::size_t count = 0;
      if (!count_literals(x + 1, e, count, [](const char*, const char*) { return true; }) ||
          count > kMaxAttributes)
        return true;
    }
    x = static_cast<const char*>(std::memchr(x + 1 + kFloodRun, '<', std::size_t(e - x - 1 - kFloodRun)));
    if (!x) break;
  }
  return false;
}

// Whether every '<', '>', '"', '\'', '=' and '&' of the document is that
// byte, as in UTF-8, ASCII and the ISO 8859 and Windows code pages; else
// the name of the encoding libxml2 reads it in.
bool ascii_markup(std::string_view text, std::string& encoding) {
  if (text.size() >= 4) {
    xmlCharEncoding e = xmlDetectCharEncoding(reinterpret_cast<const unsigned char*>(text.data()), 4);
    // "<?xm" is reported as UTF-8 too: then the declaration says.
    if (e == XML_CHAR_ENCODING_UTF8 && text.starts_with("\xEF\xBB\xBF")) return true;
    if (e != XML_CHAR_ENCODING_NONE && e != XML_CHAR_ENCODING_UTF8) {
      const char* name = xmlGetCharEncodingName(e);
      if (!name) return true;  // nothing libxml2 can read either
      encoding = name;
      return false;
    }
  }
  if (!text.starts_with("<?xml")) return true;
  auto close = text.find("?>");
  if (close == std::string_view::npos) return true;
  std::string_view decl = text.substr(0, close);
  auto at = decl.find("encoding");
  if (at == std::string_view::npos) return true;
  at = decl.find_first_of("\"'", at);
  if (at == std::string_view::npos) return true;
  auto end = decl.find(decl[at], at + 1);
  if (end == std::string_view::npos) return true;
  std::string name(decl.substr(at + 1, end - at - 1));
  for (auto& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
  for (std::string_view ok : {"utf-8", "utf8", "us-ascii", "ascii", "iso-8859-", "iso8859", "iso_8859", "latin",
                              "windows-125", "cp125"})
    if (std::string_view(name).starts_with(ok)) return true;
  encoding = name;
  return false;
}

// The document in UTF-8 as far as `encoding` reads it.
std::string to_utf8(std::string_view text, const std::string& encoding) {
  std::string out;
  xmlCharEncodingHandlerPtr h = xmlFindCharEncodingHandler(encoding.c_str());
  if (!h) return out;
  xmlBufferPtr in = xmlBufferCreateSize(text.size() + 1);
  xmlBufferPtr conv = xmlBufferCreateSize(text.size() * 2 + 16);
  if (in && conv && xmlBufferAdd(in, reinterpret_cast<const xmlChar*>(text.data()), int(text.size())) == 0) {
    while (xmlBufferLength(in) > 0) {
      int before = xmlBufferLength(in);
      int r = xmlCharEncInFunc(h, conv, in);
      if (r < 0 && r != -3) break;  // invalid input: libxml2 stops there too
      if (xmlBufferLength(in) == before) break;
    }
    out.assign(C(xmlBufferContent(conv)), std::size_t(xmlBufferLength(conv)));
  }
  if (in) xmlBufferFree(in);
  if (conv) xmlBufferFree(conv);
  xmlCharEncCloseFunc(h);
  return out;
}

[[noreturn]] void refuse_flood(std::string_view text, std::size_t at) {
  int line = 1 + int(std::count(text.begin(), text.begin() + std::ptrdiff_t(at), '\n'));
  auto nl = text.rfind('\n', at == 0 ? 0 : at - 1);
  int column = int(at - (nl == std::string_view::npos || at == 0 ? 0 : nl + 1)) + 1;
  throw XMLSyntaxError("element with more than " + std::to_string(kMaxAttributes) + " attributes, line " +
                           std::to_string(line) + ", column " + std::to_string(column),
                       line, column);
}

void check_attribute_counts(std::string_view text, bool ignore_encoding) {
  std::string encoding;
  if (ignore_encoding || ascii_markup(text, encoding)) {
    if (!may_hold_flood(text)) return;
    if (auto at = find_attribute_flood(text); at != std::string_view::npos) refuse_flood(text, at);
    return;
  }
  std::string utf8;
  {
    ErrorTrap trap;
    utf8 = to_utf8(text, encoding);
  }
  if (utf8.empty()) utf8.assign(text);  // read as it is, as libxml2 then does
  if (auto at = find_attribute_flood(utf8); at != std::string_view::npos) refuse_flood(utf8, at);
}

}  // namespace

Element parse(std::string_view text, const ParseOptions& options) {
  if (text.size() > options.max_size)
    throw ValueError("XML document of " + std::to_string(text.size()) + " bytes exceeds the limit of " +
                     std::to_string(options.max_size) + " bytes");
  if (text.size() > size_t(INT32_MAX)) throw ValueError("XML document too large");
  ensure_init();
  check_attribute_counts(text, options.ignore_encoding);
  xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
  if (!ctxt) throw std::bad_alloc();
  ParseErrors errors;
  ErrorTrap trap;
  ctxt->_private = &errors;
  ctxt->sax->serror = on_parse_error;
  ctxt->sax->resolveEntity = refuse_entity;
  // Names (and short texts) go into the document's dictionary: one copy of
  // each tag instead of an allocation per node. Subtrees that move to
  // another document take their strings along (detail::adopt).
  int opts = XML_PARSE_NONET | XML_PARSE_NOCDATA | XML_PARSE_COMPACT |
             XML_PARSE_BIG_LINES | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
  if (options.ignore_encoding) opts |= XML_PARSE_IGNORE_ENC;
  xmlDocPtr doc = xmlCtxtReadMemory(ctxt, text.data(), int(text.size()), nullptr,
                                    options.ignore_encoding ? "UTF-8" : nullptr, opts);
  // An undeclared prefix or a forbidden declaration is malformed too: the
  // tree would hold names that no namespace-aware reader sees the same way.
  bool ok = doc && ctxt->wellFormed && ctxt->nsWellFormed;
  xmlFreeParserCtxt(ctxt);
  if (!ok || !xmlDocGetRootElement(doc)) {
    if (doc) xmlFreeDoc(doc);
    std::string msg = errors.first.empty() ? "Document is not well formed" : errors.first;
    if (errors.line > 0) {
      msg += ", line " + std::to_string(errors.line);
      if (errors.column > 0) msg += ", column " + std::to_string(errors.column);
    }
    throw XMLSyntaxError(msg, errors.line, errors.column);
  }
  // Without a declaration the bytes were read as UTF-8; left unset, the
  // serialiser would write every non-ASCII attribute character as a
  // character reference.
  if (!doc->encoding) doc->encoding = xmlStrdup(reinterpret_cast<const xmlChar*>("UTF-8"));
  auto owner = std::make_shared<Doc>(doc);
  owner->as_parsed = true;
  return Access::wrap(xmlDocGetRootElement(doc));
}

// ---------------------------------------------------------------------------
// rendering

namespace {

struct OutBuf {
  xmlOutputBufferPtr p = nullptr;
  ~OutBuf() {
    if (p) xmlOutputBufferClose(p);
  }
  std::string_view view() {
    xmlOutputBufferFlush(p);
    // With an encoder the encoded bytes are in `conv`.
    xmlBufPtr b = p->encoder ? p->conv : p->buffer;
    const xmlChar* c = b ? xmlBufContent(b) : nullptr;
    return c ? std::string_view(C(c), xmlBufUse(b)) : std::string_view();
  }
};

void write(xmlOutputBufferPtr b, const char* s) { xmlOutputBufferWriteString(b, s); }

}  // namespace

std::string Element::render(const RenderOptions& o) const {
  std::string out;
  render_to(o, [&](std::string_view v) { out.assign(v); });
  return out;
}

void Element::render_to(const RenderOptions& o, const OutputSink& take) const {
  xmlNodePtr n = Access::node(*this);
  ErrorTrap trap;
  xmlCharEncodingHandlerPtr handler = xmlFindCharEncodingHandler(o.encoding.c_str());
  if (!handler) throw KeyError("unknown encoding: '" + o.encoding + "'");
  // UTF-8 needs no conversion step: the tree holds UTF-8 already.
  if (xmlParseCharEncoding(o.encoding.c_str()) == XML_CHAR_ENCODING_UTF8) {
    xmlCharEncCloseFunc(handler);
    handler = nullptr;
  }
  OutBuf buf;
  buf.p = xmlAllocOutputBuffer(handler);
  if (!buf.p) throw std::bad_alloc();
  xmlDocPtr doc = n->doc;
  const char* enc = o.encoding.c_str();
  if (o.xml_declaration && !o.html) {
    write(buf.p, "<?xml version='");
    write(buf.p, doc->version ? C(doc->version) : "1.0");
    write(buf.p, "' encoding='");
    write(buf.p, enc);
    write(buf.p, "'");
    if (o.standalone) write(buf.p, *o.standalone ? " standalone='yes'" : " standalone='no'");
    write(buf.p, "?>\n");
  }
  if (!o.doctype.empty()) {
    check_text(o.doctype);
    xmlOutputBufferWrite(buf.p, int(o.doctype.size()), o.doctype.data());
    write(buf.p, "\n");
  }
  // A node below the top needs the declarations of its ancestors written on
  // it: serialise a shallow copy that carries them.
  xmlNodePtr out = n;
  if (n->type == XML_ELEMENT_NODE && n->parent && n->parent->type != XML_DOCUMENT_NODE) {
    out = xmlCopyNode(n, 2);
    if (!out) throw std::bad_alloc();
    for (xmlNodePtr p = n->parent; p && (p->type == XML_ELEMENT_NODE || p->type == XML_DOCUMENT_NODE);
         p = p->parent)
      for (xmlNsPtr ns = p->nsDef; ns; ns = ns->next) xmlNewNs(out, ns->href, ns->prefix);
    out->parent = n->parent;
    out->children = n->children;
    out->last = n->last;
  }
  if (o.html)
    htmlNodeDumpFormatOutput(buf.p, doc, out, enc, 0);
  else
    xmlNodeDumpOutput(buf.p, doc, out, 0, 0, enc);
  if (out != n) {
    out->children = out->last = nullptr;
    out->parent = nullptr;
    xmlFreeNode(out);
  }
  if (o.with_tail) {
    for (xmlNodePtr t = n->next; is_text(t); t = t->next) {
      if (o.html)
        htmlNodeDumpFormatOutput(buf.p, doc, t, enc, 0);
      else
        xmlNodeDumpOutput(buf.p, doc, t, 0, 0, enc);
    }
  }
  if (buf.p->error)
    throw ValueError("serialisation failed" + (trap.message().empty() ? "" : ": " + trap.message()));
  take(buf.view());
}

// ---------------------------------------------------------------------------
// canonical form

namespace {

// Tells libxml2 whether a node lies in the subtree under the apex, by climbing its ancestors.
// Attributes and namespaces are judged by the element they belong to; a namespace is an xmlNs with
// no parent field, so the climb cannot start from it.
int visible_in_subtree(void* user, xmlNodePtr node, xmlNodePtr parent) {
  auto apex = static_cast<xmlNodePtr>(user);
  xmlNodePtr n = node;
  if (!n || n->type == XML_NAMESPACE_DECL || n->type == XML_ATTRIBUTE_NODE) n = parent;
  for (; n; n = n->parent)
    if (n == apex) return 1;
  return 0;
}

void run_c14n(xmlDocPtr doc, xmlC14NIsVisibleCallback cb, void* user, const C14NOptions& o,
              const Element::OutputSink& take) {
  // libxml2 walks the whole document by recursion, whatever part is shown.
  // A tree as the parser made it is within the parser's depth limit.
  auto* owner = static_cast<Doc*>(doc->_private);
  if (!(owner && owner->as_parsed && std::size_t(xmlParserMaxDepth) <= kMaxWalkDepth))
    for (xmlNodePtr top = doc->children; top; top = top->next) check_walk_depth(top);
  ErrorTrap trap;
  std::vector<std::string> prefixes = o.inclusive_prefixes;
  std::vector<xmlChar*> plist;
  for (auto& p : prefixes) plist.push_back(reinterpret_cast<xmlChar*>(p.data()));
  plist.push_back(nullptr);
  OutBuf buf;
  buf.p = xmlAllocOutputBuffer(nullptr);
  if (!buf.p) throw std::bad_alloc();
  int mode = o.exclusive ? XML_C14N_EXCLUSIVE_1_0 : XML_C14N_1_0;
  int rc = xmlC14NExecute(doc, cb, user, mode, o.exclusive && !prefixes.empty() ? plist.data() : nullptr,
                          o.with_comments ? 1 : 0, buf.p);
  if (rc < 0)
    throw ValueError("canonicalisation failed" + (trap.message().empty() ? "" : ": " + trap.message()));
  take(buf.view());
}

void canonicalize_to(xmlNodePtr n, const C14NOptions& o, const Element::OutputSink& take) {
  // The root element without siblings at the top is the whole document.
  bool whole = n->parent && n->parent->type == XML_DOCUMENT_NODE;
  for (xmlNodePtr s = n->parent ? n->parent->children : nullptr; whole && s; s = s->next)
    if (s != n && s->type != XML_DTD_NODE) whole = false;
  run_c14n(n->doc, whole ? nullptr : visible_in_subtree, n, o, take);
}

}  // namespace

std::string Element::canonicalize(const C14NOptions& o) const {
  std::string out;
  canonicalize_to(Access::node(*this), o, [&](std::string_view v) { out.assign(v); });
  return out;
}

std::string Element::canonicalize_document(const C14NOptions& o) const {
  xmlNodePtr n = Access::node(*this);
  std::string out;
  run_c14n(n->doc, nullptr, nullptr, o, [&](std::string_view v) { out.assign(v); });
  return out;
}

std::string Element::c14n(bool exclusive, bool with_comments) const {
  std::string out;
  c14n_to(exclusive, with_comments, [&](std::string_view v) { out.assign(v); });
  return out;
}

void Element::c14n_to(bool exclusive, bool with_comments, const OutputSink& take) const {
  C14NOptions o;
  o.exclusive = exclusive;
  o.with_comments = with_comments;
  canonicalize_to(Access::node(*this), o, [&](std::string_view s) {
    // Remove every ` xmlns=""`; searched from its rarer "xmlns" part.
    static constexpr std::string_view needle = "xmlns=\"\"";
    std::string out;
    std::size_t pos = 0, from = 0;
    while (true) {
      std::size_t hit = s.find(needle, from);
      if (hit == std::string_view::npos) break;
      from = hit + needle.size();
      if (hit == 0 || s[hit - 1] != ' ' || hit - 1 < pos) continue;
      if (out.empty()) out.reserve(s.size());
      out.append(s, pos, hit - 1 - pos);
      pos = from;
    }
    if (pos == 0) return take(s);
    out.append(s, pos, std::string_view::npos);
    take(out);
  });
}

// ---------------------------------------------------------------------------
// XPath

Element::XPathResult Element::xpath(std::string_view expression, const PrefixMap* namespaces) const {
  xmlNodePtr n = Access::node(*this);
  check_text(expression);
  std::string expr(expression);
  ErrorTrap trap;
  xmlXPathContextPtr ctx = xmlXPathNewContext(n->doc);
  if (!ctx) throw std::bad_alloc();
  // Relative paths start from this element, while absolute ones still start at the document.
  ctx->node = n;
  if (namespaces)
    for (auto& [p, u] : *namespaces) {
      if (p.empty()) {
        // The context is a plain pointer, so it has to be freed by hand before throwing.
        xmlXPathFreeContext(ctx);
        throw ValueError("empty namespace prefix is not supported in XPath");
      }
      xmlXPathRegisterNs(ctx, X(p), X(u));
    }
  xmlXPathObjectPtr obj = xmlXPathEvalExpression(X(expr), ctx);
  // The result does not depend on the context, so this one call covers both failure and success.
  xmlXPathFreeContext(ctx);
  if (!obj) {
    std::string msg = trap.message().empty() ? "Invalid expression" : trap.message();
    throw XMLSyntaxError(msg);
  }
  XPathResult r;
  switch (obj->type) {
    case XPATH_BOOLEAN:
      r.kind = XPathResult::Kind::Boolean;
      r.boolean = obj->boolval != 0;
      break;
    case XPATH_NUMBER:
      r.kind = XPathResult::Kind::Number;
      r.number = obj->floatval;
      break;
    case XPATH_STRING:
      r.kind = XPathResult::Kind::String;
      r.string = S(obj->stringval);
      break;
    // items and nodes are filled in step, so the same index describes one result. Attributes, text
    // and namespaces carry their data in the item and have an empty handle in nodes.
    case XPATH_NODESET: {
      xmlNodeSetPtr set = obj->nodesetval;
      int count = set ? set->nodeNr : 0;
      for (int i = 0; i < count; ++i) {
        xmlNodePtr x = set->nodeTab[i];
        XPathNode item;
        Element e;
        switch (x->type) {
          case XML_ELEMENT_NODE:
          case XML_COMMENT_NODE:
          case XML_PI_NODE:
          case XML_ENTITY_REF_NODE:
            e = Access::wrap(x);
            break;
          case XML_DOCUMENT_NODE:
            // The document itself has no handle type, so a path such as "/" yields the root
            // element.
            e = Access::wrap(xmlDocGetRootElement(reinterpret_cast<xmlDocPtr>(x)));
            break;
          case XML_ATTRIBUTE_NODE: {
            item.kind = XPathNode::Kind::Attribute;
            item.name = clark(x);
            xmlChar* v = xmlNodeListGetString(x->doc, x->children, 1);
            // Copied because the string is freed next; a null result for an empty attribute
            // becomes an empty string.
            item.value = S(v);
            if (v) xmlFree(v);
            break;
          }
          case XML_TEXT_NODE:
          case XML_CDATA_SECTION_NODE:
            item.kind = XPathNode::Kind::Text;
            item.value = S(x->content);
            break;
          // A namespace result is an xmlNs behind a node pointer, with its type field in a
          // different place from a real node's other data, so it has to be cast before prefix and
          // href are read. The default namespace has no prefix and leaves the name empty.
          case XML_NAMESPACE_DECL: {
            auto ns = reinterpret_cast<xmlNsPtr>(x);
            item.kind = XPathNode::Kind::Namespace;
            if (ns->prefix) item.name = S(ns->prefix);
            item.value = S(ns->href);
            break;
          }
          default:
            // Continues the loop over the results, skipping both lists so that they stay aligned.
            continue;
        }
        if (item.kind == XPathNode::Kind::Node && !e) continue;
        r.items.push_back(std::move(item));
        r.nodes.push_back(std::move(e));
      }
      break;
    }
    default:
      xmlXPathFreeObject(obj);
      throw ValueError("unsupported XPath result");
  }
  // Comes after the copying, since namespace results belong to this object and go away with it.
  xmlXPathFreeObject(obj);
  return r;
}

// Keeps element results and drops comments, processing instructions and the empty handles of
// attributes or text. An expression that yields a number, string or boolean gives an empty vector.
std::vector<Element> Element::xpath_elements(std::string_view expression, const PrefixMap* namespaces) const {
  auto r = xpath(expression, namespaces);
  std::vector<Element> out;
  for (auto& e : r.nodes)
    if (e && e.is_element()) out.push_back(e);
  return out;
}

}  // namespace ebics::xml
