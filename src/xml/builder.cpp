// The namespaced element builder, the dictionary form and indentation.
#include "internal.hpp"
#include "ebics/utf8.hpp"

namespace ebics::xml {

using namespace detail;

// ---------------------------------------------------------------------------
// builder values

DictValue::DictValue() = default;
// A dictionary form is as deep as its tree. Up to a few dozen levels the
// maps go by the usual recursion of destructors; below that they are taken
// apart level by level, so that no depth runs out of stack.
DictValue::~DictValue() {
  if (map.empty()) return;
  thread_local std::size_t nesting = 0;
  if (nesting < 64) {
    ++nesting;
    map.clear();
    --nesting;
    return;
  }
  std::vector<std::vector<std::pair<std::string, DictValue>>> pending;
  pending.push_back(std::move(map));
  while (!pending.empty()) {
    auto level = std::move(pending.back());
    pending.pop_back();
    for (auto& entry : level)
      if (!entry.second.map.empty()) pending.push_back(std::move(entry.second.map));
  }
}
DictValue::DictValue(const DictValue&) = default;
DictValue::DictValue(DictValue&&) noexcept = default;
DictValue& DictValue::operator=(const DictValue&) = default;
DictValue& DictValue::operator=(DictValue&&) noexcept = default;

Value::Value() = default;
Value::~Value() = default;
Value::Value(const Value&) = default;
Value::Value(Value&&) noexcept = default;
Value& Value::operator=(const Value&) = default;
Value& Value::operator=(Value&&) noexcept = default;

Value::Value(xml::Element e) : kind_(Kind::Element), elem_(std::move(e)) {}
Value::Value(xml::Map m) : kind_(Kind::Map), map_(std::move(m)) {}
Value::Value(xml::List l) : kind_(Kind::List), list_(std::move(l)) {}

// Keeps the digits as text, so the number may be wider than any machine integer and leading zeros
// survive. A lone "-" is refused, because i then equals the length.
Value Value::decimal(std::string digits) {
  std::size_t i = !digits.empty() && digits[0] == '-' ? 1 : 0;
  if (i == digits.size() || digits.find_first_not_of("0123456789", i) != std::string::npos)
    throw ValueError("not a decimal integer: '" + digits + "'");
  Value v;
  v.kind_ = Kind::Integer;
  v.text_ = std::move(digits);
  return v;
}

const xml::Element& Value::element() const {
  if (kind_ != Kind::Element) throw TypeError("not an element");
  return elem_;
}

std::string Value::text_form() const {
  switch (kind_) {
    case Kind::Text:
      return text_;
    case Kind::Integer:
      // decimal() never stores empty digits, so an empty text_ means that the value is in int_.
      return text_.empty() ? std::to_string(int_) : text_;
    default:
      throw TypeError("attribute values and \"#text\" must be text or integers");
  }
}

namespace {
std::string describe(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Integer:
      return "int(" + v.text_form() + ")";
    case Value::Kind::Map:
      return "dict";
    case Value::Kind::List:
      return "list";
    default:
      return "None";
  }
}
}  // namespace

// ---------------------------------------------------------------------------
// ElementMaker

ElementMaker::ElementMaker() = default;

// The table finds nothing, so this maker knows just its default namespace and a prefixed tag such
// as "a:b" raises ValueError.
ElementMaker::ElementMaker(std::string uri) : default_ns_(uri), declared_(NamespaceMap{{std::nullopt, uri}}) {
  table_ = [](std::string_view) { return std::optional<std::string>(); };
}

ElementMaker::ElementMaker(PrefixMap table, const std::vector<std::string>& names)
    : ElementMaker(
          [t = std::move(table)](std::string_view p) -> std::optional<std::string> {
            for (auto& [k, v] : t)
              if (k == p) return v;
            return std::nullopt;
          },
          names) {}

// The first name supplies the default namespace, and the others are declared as prefixes. Without
// names nothing is declared yet, and resolve() adds prefixes as tags use them.
ElementMaker::ElementMaker(Lookup table, const std::vector<std::string>& names) : table_(std::move(table)) {
  if (names.empty()) return;
  if (!table_) throw TypeError("'NoneType' object is not subscriptable");
  auto uri = [&](const std::string& name) {
    auto u = table_(name);
    if (!u) throw KeyError(name);
    return *u;
  };
  std::string first = uri(names[0]);
  default_ns_ = first;
  declared_ = NamespaceMap{{std::nullopt, first}};
  for (std::size_t i = 1; i < names.size(); ++i) {
    std::string u = uri(names[i]);
    bool replaced = false;
    // A repeated name updates its entry, since one element cannot declare the same prefix twice.
    // The default entry has no prefix and never matches here.
    for (auto& [p, v] : *declared_)
      if (p == names[i]) {
        v = u;
        replaced = true;
      }
    if (!replaced) declared_->emplace_back(names[i], u);
  }
}

// Turns a tag into "{uri}local". A tag without a colon gets the default namespace unless it
// already starts with a brace. For a prefixed tag the declared prefixes are tried before the
// table, and a prefix found in the table is added to declared_, so elements built later by this
// maker declare it too.
std::string ElementMaker::resolve(std::string_view tag) {
  auto colon = tag.find(':');
  if (colon == std::string_view::npos) {
    if (default_ns_ && !(tag.size() && tag[0] == '{')) return "{" + *default_ns_ + "}" + std::string(tag);
    return std::string(tag);
  }
  std::string prefix(tag.substr(0, colon)), local(tag.substr(colon + 1));
  auto unknown = [&] { return ValueError("Unknown namespace \"" + prefix + "\""); };
  if (declared_)
    for (auto& [p, u] : *declared_)
      if (p && *p == prefix) return "{" + u + "}" + local;
  if (!table_) throw unknown();
  auto uri = table_(prefix);
  if (!uri) throw unknown();
  std::string name = "{" + *uri + "}" + local;
  // When the prefix stands for the default namespace, the name is complete without declaring a
  // second prefix for the same URI.
  if (declared_)
    for (auto& [p, u] : *declared_)
      if (!p && u == *uri) return name;
  // Checked before the prefix is declared, so that a refused tag leaves the
  // builder as it was.
  check_tag(name);
  if (xmlValidateNCName(X(prefix), 0) != 0) throw ValueError("Invalid namespace prefix '" + prefix + "'");
  if (!declared_) declared_ = NamespaceMap{};
  declared_->emplace_back(prefix, *uri);
  return name;
}

// Unpacks nested lists in order and drops None, so callers can pass optional children. Maps stay
// as they are for convert_dicts().
List ElementMaker::flatten(const List& seq) const {
  List out;
  std::function<void(const List&)> go = [&](const List& l) {
    for (auto& v : l) {
      if (v.kind() == Value::Kind::List)
        go(v.list());
      else if (v.kind() != Value::Kind::None)
        out.push_back(v);
    }
  };
  go(seq);
  return out;
}

// Replaces each map by the items it describes: "@name" becomes an attribute, "#text" becomes text,
// and other keys become child elements. For example {"@id": 1, "a": ["x", "y"]} gives the
// attribute id="1" and two elements a, one holding x and one holding y.
List ElementMaker::convert_dicts(const List& seq) {
  List out;
  for (auto& v : seq) {
    if (v.kind() != Value::Kind::Map) {
      out.push_back(v);
      continue;
    }
    for (auto& [key, value] : v.map()) {
      if (!key.empty() && key[0] == '@') {
        out.push_back(Attr{key.substr(1), value.text_form()});
      } else if (key == "#text") {
        out.push_back(value.text_form());
      } else if (value.kind() == Value::Kind::List) {
        for (auto& item : value.list()) out.push_back((*this)(key, List{item}));
      } else {
        // A None value is dropped by flatten() in the nested call, which leaves an empty element.
        out.push_back((*this)(key, List{value}));
      }
    }
  }
  return out;
}

Element ElementMaker::operator()(std::string_view tag, const List& children, const Attributes& attributes) {
  std::string name = resolve(tag);
  // Runs before the element is made because nested maps build their elements here and may declare
  // new prefixes, which this element then carries as well.
  List items = convert_dicts(flatten(children));
  Element e = make_element(name, {}, declared_ ? *declared_ : NamespaceMap{});
  for (auto& [k, v] : attributes) e.set(k, v);
  for (auto& item : items) {
    switch (item.kind()) {
      case Value::Kind::Text: {
        // Text before the first child belongs to the element, later text to the tail of the last
        // child. The items "a", <b/>, "c", "d" give the text "a" and a tail "cd" on b.
        if (e.size() == 0) {
          e.set_text(e.text().value_or("") + item.text());
        } else {
          Element last = e.child(-1);
          last.set_tail(last.tail().value_or("") + item.text());
        }
        break;
      }
      case Value::Kind::Element:
        e.append(item.element());
        break;
      case Value::Kind::Attr:
        e.set(item.attr_name(), item.text());
        break;
      // None, lists and maps are gone by now, but a bare integer still ends up here; integers are
      // accepted as attribute or "#text" values in a map.
      default:
        throw TypeError("bad argument type: " + describe(item));
    }
  }
  return e;
}

// ---------------------------------------------------------------------------
// dictionary form

namespace {

// str.strip() of the host: Unicode whitespace at both ends of UTF-8 text.
std::string_view py_strip(std::string_view s) { return utf8::strip(s); }

// The braces go first because a URI may contain colons: "{urn:x}a" gives "a", and so does "p:a".
std::string local_of(std::string s) {
  auto b = s.rfind('}');
  if (b != std::string::npos) s.erase(0, b + 1);
  auto c = s.rfind(':');
  if (c != std::string::npos) s.erase(0, c + 1);
  return s;
}

// A repeated key keeps its first position but takes the newest value, so of several sibling
// elements with the same local name the last one remains.
void upsert(std::vector<std::pair<std::string, DictValue>>& map, std::string key, DictValue v) {
  for (auto& [k, old] : map)
    if (k == key) {
      old = std::move(v);
      return;
    }
  map.emplace_back(std::move(key), std::move(v));
}

// The entries of an element's dictionary that follow its children: its
// attributes and its text.
void finish_dict_value(xmlNodePtr n, DictValue& v, bool consistent) {
  for (xmlAttrPtr a = n->properties; a; a = a->next) {
    DictValue t;
    t.kind = DictValue::Kind::Text;
    xmlChar* s = xmlNodeListGetString(n->doc, a->children, 1);
    t.text = S(s);
    if (s) xmlFree(s);
    upsert(v.map, "@" + local_of(S(a->name)), std::move(t));
  }
  std::string text;
  if (auto t = collect_text(n->children)) text = std::string(py_strip(*t));
  if (!text.empty()) {
    if (consistent || !v.map.empty()) {
      DictValue t;
      t.kind = DictValue::Kind::Text;
      t.text = std::move(text);
      upsert(v.map, "#text", std::move(t));
    } else {
      v.kind = DictValue::Kind::Text;
      v.text = std::move(text);
    }
  }
  if (!consistent && v.kind == DictValue::Kind::Map && v.map.empty()) v.kind = DictValue::Kind::None;
}

// Depth first with a stack of its own: a tree built in code can be deeper
// than the stack of the thread that asks for its dictionary.
DictValue dict_value(xmlNodePtr top, bool consistent) {
  struct Frame {
    explicit Frame(xmlNodePtr n) : node(n), next(n->children) { value.kind = DictValue::Kind::Map; }
    xmlNodePtr node;
    xmlNodePtr next;  // the next child to look at
    DictValue value;
  };
  std::vector<Frame> stack;
  stack.reserve(32);
  stack.emplace_back(top);
  while (true) {
    Frame& f = stack.back();
    xmlNodePtr c = f.next;
    while (c && c->type != XML_ELEMENT_NODE) c = c->next;
    if (c) {
      f.next = c->next;
      stack.emplace_back(c);  // f is not used past this point
      continue;
    }
    finish_dict_value(f.node, f.value, consistent);
    if (stack.size() == 1) return std::move(f.value);
    upsert(stack[stack.size() - 2].value.map, local_of(clark(f.node)), std::move(f.value));
    stack.pop_back();
  }
}

}  // namespace

Dict Element::to_dict(bool consistent) const {
  xmlNodePtr n = Access::node(*this);
  if (n->type != XML_ELEMENT_NODE) throw TypeError("only elements have a dictionary form");
  detail::check_walk_depth(n, kMaxWalkDepth);
  Dict d;
  d.emplace_back(local_of(clark(n)), dict_value(n, consistent));
  return d;
}

// ---------------------------------------------------------------------------
// indentation

namespace {
bool blank(const std::optional<std::string>& s) { return !s || py_strip(*s).empty(); }
}  // namespace

namespace {

std::string indent_of(int level) { return "\n" + std::string(std::size_t(level < 0 ? 0 : level) * 2, ' '); }

// Depth first with a stack of its own, in the order of the classic
// recursive indentation: an element's text and tail, then its children one
// by one, then the tail of its last child.
void indent_tree(const Element& top, int top_level) {
  struct Frame {
    Element elem;
    int level;
    std::string indent;
    std::vector<Element> children;
    std::size_t next = 0;
  };
  std::vector<Frame> stack;
  auto enter = [&stack](const Element& elem, int level) {
    std::string indent = indent_of(level);
    if (elem.size() > 0) {
      Element e = elem;
      if (blank(e.text())) e.set_text(indent + "  ");
      if (blank(e.tail())) e.set_tail(indent);
      std::vector<Element> children = e.children();
      stack.push_back({std::move(e), level, std::move(indent), std::move(children)});
    } else if (level && blank(elem.tail())) {
      Element e = elem;
      e.set_tail(indent);
    }
  };
  enter(top, top_level);
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next < f.children.size()) {
      const Element child = f.children[f.next++];
      enter(child, f.level + 1);  // may grow the stack: f is not used again
      continue;
    }
    if (!f.children.empty()) {
      Element last = f.children.back();
      if (blank(last.tail())) last.set_tail(f.indent);
    }
    stack.pop_back();
  }
}

}  // namespace

void prettify(const Element& elem, int level) {
  detail::check_walk_depth(Access::node(elem), kMaxWalkDepth);
  indent_tree(elem, level);
}

}  // namespace ebics::xml
