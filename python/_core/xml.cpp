// Binding of the XML element layer: element proxies (one Python object per
// node), the parser and element factory, indentation and the builder.
#include "ebics/xml.hpp"

#include <pybind11/stl.h>

#include "common.hpp"
#include "ebics/error.hpp"

namespace x = ebics::xml;
using ebics::binding::is_text;
using ebics::binding::text_arg;
using ebics::binding::to_str;

namespace {

// The Python side of a node. The node's anchor points back at the Python
// object while it lives, so one node always gives the same object.
struct PyNode {
  // wrap fills this in right after construction. The destructor goes through it to reach the
  // node's user-data slot, so pointing a live proxy at another node would leave the old slot set
  // and clear the wrong one.
  x::Element el;
  // Clears the back pointer when Python frees the proxy; otherwise the next wrap of the node would
  // borrow a dead object. Being virtual also makes PyNode polymorphic, which lets pybind11 see the
  // derived type behind a PyNode pointer, so the cast in wrap gives the class of the node's kind
  // and not plain _Element.
  virtual ~PyNode() { el.set_user_data(nullptr); }
};
// These subclasses add no state. They give each kind of node its own Python class in init_xml,
// while a test against PyNode still covers all of them.
struct PyElement : PyNode {};
struct PyComment : PyNode {};
struct PyPI : PyNode {};
struct PyEntity : PyNode {};

// Looks for the proxy recorded in the node's user data and makes one only if there is none. An
// empty handle becomes None, which is how find, getparent and getnext report no result. The caller
// must hold the GIL, as the slot and the reference counts are touched without any other lock.
py::object wrap(const x::Element& e) {
  if (!e) return py::none();
  // The slot's pointer owns no reference; borrowing adds one for the caller. If the slot owned
  // one, the proxy would never be freed and its destructor would never empty the slot.
  if (void* u = e.user_data()) return py::reinterpret_borrow<py::object>(static_cast<PyObject*>(u));
  PyNode* p;
  switch (e.kind()) {
    case x::NodeKind::Comment:
      p = new PyComment();
      break;
    case x::NodeKind::ProcessingInstruction:
      p = new PyPI();
      break;
    case x::NodeKind::EntityReference:
      p = new PyEntity();
      break;
    default:
      p = new PyElement();
  }
  // The handle goes in before the cast and the back pointer after it, because the address of the
  // Python object exists only once the cast has made it. From the cast on, Python owns p and
  // deletes it.
  p->el = e;
  py::object o = py::cast(p, py::return_value_policy::take_ownership);
  e.set_user_data(o.ptr());
  return o;
}

// Builds the full list at once. The iterators handed to Python run over such a list, so a loop may
// remove or move nodes without disturbing its own progress.
py::list wrap_all(const std::vector<x::Element>& v) {
  py::list out;
  for (auto& e : v) out.append(wrap(e));
  return out;
}

bool is_node(py::handle h) { return py::isinstance<PyNode>(h); }

// The result is a reference into the proxy, good only while the object behind h lives. Code that
// goes on to the next item of an iterable therefore stores a copy of the handle, as extend and
// child_set do.
const x::Element& node_of(py::handle h, const char* what = "element") {
  if (!is_node(h))
    throw py::type_error(std::string("Argument '") + what +
                         "' has incorrect type (expected an element, got " +
                         ebics::binding::type_name(h) + ")");
  return h.cast<PyNode&>().el;
}

std::string text_value(py::handle h, const char* what) {
  if (!is_text(h))
    throw py::type_error(std::string("Argument must be bytes or unicode, got '") +
                         ebics::binding::type_name(h) + "'");
  return text_arg(h, what);
}

// None and the empty text stay apart: None becomes nullopt, while "" becomes a present but empty
// string. The text and tail setters pass that difference on.
std::optional<std::string> opt_text(py::handle h, const char* what) {
  if (h.is_none()) return std::nullopt;
  return text_value(h, what);
}

py::object opt_str(const std::optional<std::string>& s) { return s ? py::object(to_str(*s)) : py::none(); }

// A None prefix becomes the empty string here, but stays nullopt in namespace_map. For {None:
// "urn:a"} the searches get ("", "urn:a") and the element factory gets (nullopt, "urn:a"), so the
// two functions are not interchangeable.
x::PrefixMap prefix_map(py::handle h) {
  x::PrefixMap out;
  if (h.is_none()) return out;
  for (auto item : h.attr("items")()) {
    auto kv = item.cast<py::tuple>();
    std::string k = kv[0].is_none() ? std::string() : text_arg(kv[0], "prefix");
    out.emplace_back(k, text_arg(kv[1], "namespace"));
  }
  return out;
}

x::NamespaceMap namespace_map(py::handle h) {
  x::NamespaceMap out;
  if (h.is_none()) return out;
  for (auto item : h.attr("items")()) {
    auto kv = item.cast<py::tuple>();
    std::optional<std::string> k;
    if (!kv[0].is_none()) k = text_arg(kv[0], "prefix");
    out.emplace_back(k, text_arg(kv[1], "namespace"));
  }
  return out;
}

py::object module_attr(const char* name) { return py::module_::import("ebics._core").attr("xml").attr(name); }

// Element(tag, attrib=None, nsmap=None, **extra): keywords first, then the
// attribute map, a name given twice keeps its first value.
x::Element make_element(py::handle tag, py::handle attrib, py::handle nsmap, const py::kwargs& extra) {
  x::Attributes attrs;
  auto add = [&](py::handle k, py::handle v) {
    std::string name = text_arg(k, "attribute name");
    // A linear search that keeps the first value. With the keyword a="2" and attrib {"a": "1"},
    // the keyword was added first and a stays "2". The value of a skipped duplicate is not looked
    // at, so its type is not checked either.
    for (auto& [n, _] : attrs)
      if (n == name) return;
    attrs.emplace_back(name, text_value(v, "attribute value"));
  };
  for (auto kv : extra) add(kv.first, kv.second);
  if (!attrib.is_none()) {
    if (!py::hasattr(attrib, "items"))
      throw py::type_error("Invalid attribute dictionary: " +
                           ebics::binding::type_name(attrib));
    for (auto item : attrib.attr("items")()) {
      auto kv = item.cast<py::tuple>();
      add(kv[0], kv[1]);
    }
  }
  return x::make_element(text_arg(tag, "tag"), attrs, namespace_map(nsmap));
}

// The dictionary form as nested dicts, with a stack of our own: it is as
// deep as its tree, which can be deeper than the calling thread's stack.
py::dict dict_of(const std::vector<std::pair<std::string, x::DictValue>>& m) {
  // One frame for each dict being filled: its source map, the index of the next entry to read and
  // the dict so far. The map pointer is borrowed from the tree passed in, which has to outlive the
  // loop.
  struct Frame {
    const std::vector<std::pair<std::string, x::DictValue>>* map;
    std::size_t next;
    py::dict dict;
  };
  std::vector<Frame> stack;
  stack.push_back({&m, 0, py::dict()});
  while (true) {
    Frame& f = stack.back();
    // A finished dict is stored in its parent under the entry that opened it. The parent's next
    // was advanced when that entry was read, hence next - 1. For {a: {b: "1"}} the root reads a,
    // moves next to 1 and pushes a frame; when the inner dict is done, it goes under entry 0,
    // which is a.
    if (f.next == f.map->size()) {
      // The dict is moved out first, since pop_back destroys the frame that f refers to.
      py::dict done = std::move(f.dict);
      stack.pop_back();
      if (stack.empty()) return done;
      Frame& parent = stack.back();
      parent.dict[to_str((*parent.map)[parent.next - 1].first)] = std::move(done);
      continue;
    }
    // k and v refer to the source map and not to the frame, so they stay valid even when a push
    // makes the stack move its frames.
    auto& [k, v] = (*f.map)[f.next++];
    switch (v.kind) {
      case x::DictValue::Kind::None:
        f.dict[to_str(k)] = py::none();
        break;
      case x::DictValue::Kind::Text:
        f.dict[to_str(k)] = to_str(v.text);
        break;
      default:
        stack.push_back({&v.map, 0, py::dict()});  // f is not used past this point
        break;
    }
  }
}

// Only a node set becomes a list. An expression such as count(...) gives a float, and a node set
// without members gives an empty list, not None.
py::object xpath_result(const x::Element::XPathResult& r) {
  using K = x::Element::XPathResult::Kind;
  switch (r.kind) {
    case K::Boolean:
      return py::bool_(r.boolean);
    case K::Number:
      return py::float_(r.number);
    case K::String:
      return to_str(r.string);
    default:
      break;
  }
  py::list out;
  // items and nodes run in parallel: items[i] tells the kind, and nodes[i] is read only for
  // entries of kind Node. A namespace becomes a (prefix, URI) pair with None for a missing prefix;
  // everything else, such as an attribute value, becomes a plain str.
  for (std::size_t i = 0; i < r.items.size(); ++i) {
    auto& it = r.items[i];
    switch (it.kind) {
      case x::XPathNode::Kind::Node:
        out.append(wrap(r.nodes[i]));
        break;
      case x::XPathNode::Kind::Namespace:
        out.append(py::make_tuple(opt_str(it.name), to_str(it.value)));
        break;
      default:
        out.append(to_str(it.value));
    }
  }
  return out;
}

// mode picks the walk: 0 is iter, 1 the children, anything else the descendants. tag and tags are
// joined into one list, and a None is skipped only in the first place, so iter() and iter(None)
// both select all nodes.
std::vector<x::Element> select_tags(const x::Element& el, py::handle tag, const py::args& tags, int mode) {
  std::vector<py::handle> all;
  if (!tag.is_none()) all.push_back(tag);
  for (auto t : tags) all.push_back(t);
  auto run = [&](const x::TagMatcher& m) {
    return mode == 0 ? el.iter(m) : mode == 1 ? el.iter_children(m) : el.iter_descendants(m);
  };
  if (all.empty()) return run(x::TagMatcher::all());
  if (all.size() == 1) return run(x::TagMatcher(text_arg(all[0], "tag")));
  // Several tags: one pass per tag would lose document order.
  std::vector<x::TagMatcher> ms;
  for (auto t : all) ms.emplace_back(text_arg(t, "tag"));
  std::vector<x::Element> out;
  for (auto& e : run(x::TagMatcher::all()))
    for (auto& m : ms)
      if (m.matches(e.native())) {
        // The first match ends the inner loop, so a node that fits two patterns is listed once:
        // iter("a", "a") gives each a a single time.
        out.push_back(e);
        break;
      }
  return out;
}

// The element-path searches: `rewrite` makes plain steps namespace-free.
py::object search(PyNode& s, py::handle path, py::handle ns, bool rewrite, bool all) {
  auto pm = prefix_map(ns);
  // p points into pm, so pm has to stay in scope until the search is over. A null pointer means
  // that no map was given; an empty dict still passes a map, only an empty one.
  const x::PrefixMap* p = ns.is_none() ? nullptr : &pm;
  std::string text = text_arg(path, "path");
  // _Element passes rewrite as false and ElementBase as true, which is the whole difference
  // between their find and findall. Without a hit, the list form gives an empty list and the
  // single form gives None through wrap.
  if (all) return wrap_all(rewrite ? s.el.findall(text, p) : s.el.select_all(text, p));
  return wrap(rewrite ? s.el.find(text, p) : s.el.select(text, p));
}

// Children positions of a slice, as Python computes them.
std::vector<std::size_t> slice_positions(const py::slice& s, std::size_t len) {
  std::size_t start, stop, step, count;
  if (!s.compute(len, &start, &stop, &step, &count)) throw py::error_already_set();
  std::vector<std::size_t> out;
  // compute writes signed values into unsigned variables, so a step of -1 arrives as a huge number
  // and must be cast back. The loop runs by count, not up to stop, which is -1 for a full reverse
  // slice. Four children and [::-1] give start 3, step -1, count 4 and the positions 3, 2, 1, 0.
  Py_ssize_t pos = Py_ssize_t(start), st = Py_ssize_t(step);
  for (std::size_t i = 0; i < count; ++i, pos += st) out.push_back(std::size_t(pos));
  return out;
}

// ---------------------------------------------------------------------------
// builder values

x::Value to_value(py::handle h) {
  // Converts recursively: list items and mapping values come back through this function, while
  // mapping keys must be text. The tests run from the special to the general, and their order
  // decides what a value becomes.
  if (h.is_none()) return x::Value();
  if (is_text(h)) return x::Value(text_arg(h, "text"));
  // bool is a subclass of int, so this has to come before the integer test, which would turn True
  // into 1.
  if (PyBool_Check(h.ptr()))
    throw py::type_error("bad argument type: bool(" + std::string(py::repr(h)) + ")");
  if (PyLong_Check(h.ptr())) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(h.ptr(), &overflow);
    // Beyond 64 bits the decimal digits carry the value.
    if (overflow) return x::Value::decimal(py::reinterpret_steal<py::str>(PyNumber_ToBase(h.ptr(), 10)));
    return x::Value(v);
  }
  if (is_node(h)) return x::Value(node_of(h));
  // A tuple becomes the same kind of value as a list, so from_value gives a list back for either.
  if (PyList_Check(h.ptr()) || PyTuple_Check(h.ptr())) {
    x::List l;
    for (auto item : h) l.push_back(to_value(item));
    return x::Value(std::move(l));
  }
  // Kept for the life of the process (never released after finalisation).
  static PyObject* mapping =
      py::object(py::module_::import("collections.abc").attr("Mapping")).release().ptr();
  // A plain dict skips the slower test against the abstract class. Other mappings are read through
  // items() in the same way, and the pairs keep the order in which items() gives them.
  if (PyDict_Check(h.ptr()) || PyObject_IsInstance(h.ptr(), mapping) == 1) {
    x::Map m;
    for (auto item : h.attr("items")()) {
      auto kv = item.cast<py::tuple>();
      m.emplace_back(text_arg(kv[0], "key"), to_value(kv[1]));
    }
    return x::Value(std::move(m));
  }
  throw py::type_error("bad argument type: " + ebics::binding::type_name(h) + "(" +
                       std::string(py::repr(h)) + ")");
}

py::object from_value(const x::Value& v) {
  switch (v.kind()) {
    case x::Value::Kind::None:
      return py::none();
    case x::Value::Kind::Text:
      return to_str(v.text());
    case x::Value::Kind::Integer:
      // The counterpart of the overflow case in to_value: an integer that carries text has its
      // digits there. 2**70 goes in as 22 digits and comes back as an int; a value that fits 64
      // bits has no text and is taken from integer().
      if (!v.text().empty()) return py::reinterpret_steal<py::object>(PyNumber_Long(to_str(v.text()).ptr()));
      return py::int_(v.integer());
    case x::Value::Kind::Element:
      // wrap finds the existing proxy, so an element passed in from Python comes back as the same
      // object as long as that object is alive.
      return wrap(v.element());
    // An attribute value turns into a dict with one entry, name to text. to_value would read such
    // a dict as a Map, so a round trip does not restore the kind.
    case x::Value::Kind::Attr: {
      py::dict d;
      d[to_str(v.attr_name())] = to_str(v.text());
      return d;
    }
    case x::Value::Kind::Map: {
      py::dict d;
      for (auto& [k, val] : v.map()) d[to_str(k)] = from_value(val);
      return d;
    }
    default: {
      py::list l;
      for (auto& item : v.list()) l.append(from_value(item));
      return l;
    }
  }
}

x::List to_list(py::handle seq) {
  x::List out;
  for (auto item : seq) out.push_back(to_value(item));
  return out;
}

py::list from_list(const x::List& l) {
  py::list out;
  for (auto& v : l) out.append(from_value(v));
  return out;
}

struct PyMaker {
  x::ElementMaker maker;
  // The table as the caller passed it, or {None: uri} if a single namespace was given as text. It
  // only serves the _nsmap_all property; elements are made through maker.
  py::object nsmap_all;
};

// Both E(tag, ...) and E.Name(...) end here. Positional arguments become builder values and
// keywords become attributes, whose values must be text. Keyword names cannot repeat, so the
// duplicate check of make_element is not needed.
py::object call_maker(PyMaker& s, py::handle tag, py::args children, py::kwargs attrib) {
  x::Attributes attrs;
  for (auto kv : attrib) attrs.emplace_back(py::str(kv.first), text_value(kv.second, "attribute value"));
  return wrap(s.maker(text_arg(tag, "tag"), to_list(children), attrs));
}

// E.Name: the maker of one element name.
struct PyNamed {
  // A strong reference, so that a stored E.Name still works after the last other reference to E is
  // gone.
  py::object maker;
  py::str tag;
};

// The live attribute map of an element.
struct PyAttrib {
  // Holds the proxy and no copy of the attributes: each access goes to the element again, so a map
  // taken earlier shows later changes. It also keeps the proxy alive for as long as the map is in
  // use.
  py::object element;
  x::Element& el() const { return element.cast<PyNode&>().el; }
};

// The bytes object made straight from the serialiser's buffer.
template <class F>
py::bytes rendered(F&& produce) {
  // The bytes are copied inside the sink call, so the view may end with that call. The sink
  // assigns and does not append, which means that produce must deliver the whole output in one
  // call; if it never calls the sink, the result is empty.
  py::bytes out;
  produce([&](std::string_view v) { out = py::bytes(v.data(), v.size()); });
  return out;
}

py::object render(const x::Element& el, py::handle encoding, bool xml_declaration, const py::kwargs& kw) {
  x::RenderOptions o;
  o.encoding = text_arg(encoding, "encoding");
  o.xml_declaration = xml_declaration;
  std::string method = "xml";
  // Only method, with_tail, standalone and doctype are accepted. Any other name raises TypeError,
  // so a misspelt option is not silently dropped.
  for (auto kv : kw) {
    std::string k = py::str(kv.first);
    if (k == "pretty_print")
      throw py::type_error("render() got multiple values for keyword argument 'pretty_print'");
    if (k == "method")
      method = text_arg(kv.second, "method");
    else if (k == "with_tail")
      o.with_tail = py::bool_(py::reinterpret_borrow<py::object>(kv.second));
    else if (k == "standalone") {
      // None leaves the option unset, which differs from False: only a given value reaches the
      // serialiser.
      if (!kv.second.is_none()) o.standalone = bool(py::bool_(py::reinterpret_borrow<py::object>(kv.second)));
    } else if (k == "doctype") {
      if (!kv.second.is_none()) o.doctype = text_arg(kv.second, "doctype");
    } else {
      throw py::type_error("tostring() got an unexpected keyword argument '" + k + "'");
    }
  }
  // The method is judged after the loop because keywords arrive in any order. The canonical form
  // is refused as this function always has an encoding, while canonical XML is UTF-8 by
  // definition; c14n is the method for it.
  if (method == "html")
    o.html = true;
  else if (method == "c14n")
    throw py::value_error("Cannot specify encoding with C14N");
  else if (method != "xml")
    throw py::value_error("unknown method '" + method + "'");
  return rendered([&](const x::Element::OutputSink& take) { el.render_to(o, take); });
}

// Children by position or slice, shared by the node base and ElementBase.
py::object child_get(PyNode& s, py::handle key) {
  if (PySlice_Check(key.ptr())) {
    auto c = s.el.children();
    py::list out;
    // The positions are computed from the size of this same list, so they all fit. A slice beyond
    // the end is no error: with two children, el[5:9] gives an empty list.
    for (auto i : slice_positions(py::reinterpret_borrow<py::slice>(key), c.size())) out.append(wrap(c[i]));
    return out;
  }
  Py_ssize_t i = py::cast<Py_ssize_t>(py::int_(py::reinterpret_borrow<py::object>(key)));
  // A position without a child gives an empty handle, which has to become IndexError here; wrap
  // would turn it into None.
  auto c = s.el.child(i);
  if (!c) throw py::index_error("list index out of range");
  return wrap(c);
}

void child_set(PyNode& s, py::handle key, py::handle value) {
  if (PySlice_Check(key.ptr())) {
    std::size_t len = s.el.size();
    auto pos = slice_positions(py::reinterpret_borrow<py::slice>(key), len);
    std::vector<x::Element> items;
    // All new items are checked and collected before the tree is touched. A wrong type in the
    // middle therefore raises TypeError with the children unchanged, and value may be a generator,
    // which can be read only once.
    for (auto v : value) items.push_back(node_of(v));
    py::slice sl = py::reinterpret_borrow<py::slice>(key);
    std::size_t start, stop, step, count;
    sl.compute(len, &start, &stop, &step, &count);
    if (Py_ssize_t(step) == 1) {
      auto c = s.el.children();
      // c is a snapshot, so the positions stay right while the removals shift the live children.
      // The new items then go in one after another from the start of the slice: for a b c d, [1:3]
      // = [x] removes b and c and puts x at 1, which gives a x d.
      for (auto i : pos) s.el.remove(c[i]);
      std::ptrdiff_t at = std::ptrdiff_t(std::min(start, len));
      for (auto& e : items) s.el.insert(at++, e);
      return;
    }
    // A slice with any step but 1 replaces one for one, so the numbers must agree, and this is
    // checked before the first replacement. With four children, [::2] covers positions 0 and 2 and
    // needs two items.
    if (items.size() != pos.size())
      throw py::value_error("attempt to assign sequence of size " + std::to_string(items.size()) +
                            " to extended slice of size " + std::to_string(pos.size()));
    for (std::size_t k = 0; k < pos.size(); ++k) s.el.replace(std::ptrdiff_t(pos[k]), items[k]);
    return;
  }
  Py_ssize_t i = py::cast<Py_ssize_t>(py::int_(py::reinterpret_borrow<py::object>(key)));
  // The position is tested before the value, so a bad index gives IndexError even if the value is
  // no element.
  if (!s.el.child(i)) throw py::index_error("list index out of range");
  s.el.replace(i, node_of(value));
}

}  // namespace

// The order of registration matters: pybind11 must know PyNode before it can accept classes that
// name it as their base. No constructor is registered for the node classes, so Python code gets
// instances only through wrap.
void init_xml(py::module_& m) {
  m.def(
      "Comment",
      [](py::object text) {
        return wrap(x::make_comment(text.is_none() ? std::string() : text_arg(text, "text")));
      },
      py::arg("text") = py::none());
  m.def(
      "ProcessingInstruction",
      [](py::object target, py::object text) {
        return wrap(x::make_processing_instruction(text_arg(target, "target"),
                                                   text.is_none() ? std::string() : text_arg(text, "text")));
      },
      py::arg("target"), py::arg("text") = py::none());
  // Calling this raises for any argument. The function exists so that the tag property has an
  // object to return for entity nodes.
  m.def("Entity", [](py::object) -> py::object {
    throw py::type_error("entity references are made by the parser only");
  });

  // -- the node base: the element-tree interface ----------------------------
  py::class_<PyNode> node(m, "_Element");
  node.def_property(
          "tag",
          [](PyNode& s) -> py::object {
            // Nodes that are not elements give their factory function as the tag, the usual
            // element-tree convention. Code that walks a mixed tree can compare the tag with
            // Comment, or test whether it is a str, to pick out the elements.
            switch (s.el.kind()) {
              case x::NodeKind::Comment:
                return module_attr("Comment");
              case x::NodeKind::ProcessingInstruction:
                return module_attr("ProcessingInstruction");
              case x::NodeKind::EntityReference:
                return module_attr("Entity");
              default:
                return to_str(s.el.tag());
            }
          },
          [](PyNode& s, py::handle v) { s.el.set_tag(text_arg(v, "tag")); })
      .def_property(
          "text", [](PyNode& s) { return opt_str(s.el.text()); },
          [](PyNode& s, py::handle v) { s.el.set_text(opt_text(v, "text")); })
      .def_property(
          "tail", [](PyNode& s) { return opt_str(s.el.tail()); },
          [](PyNode& s, py::handle v) { s.el.set_tail(opt_text(v, "tail")); })
      .def_property_readonly("prefix", [](PyNode& s) { return opt_str(s.el.prefix()); })
      .def_property_readonly("nsmap",
                             [](PyNode& s) {
                               py::dict d;
                               // The default namespace has no prefix and gets the key None, the
                               // same form that namespace_map accepts, so this dict can be passed
                               // on as nsmap.
                               for (auto& [p, u] : s.el.nsmap()) d[opt_str(p)] = to_str(u);
                               return d;
                             })
      .def_property_readonly("sourceline",
                             [](PyNode& s) -> py::object {
                               int l = s.el.sourceline();
                               return l > 0 ? py::object(py::int_(l)) : py::none();
                             })
      .def_property_readonly("attrib", [](py::object self) { return PyAttrib{self}; })
      .def(
          "get",
          [](PyNode& s, py::handle key, py::object def) -> py::object {
            auto v = s.el.get(text_arg(key, "key"));
            // Only a missing attribute gives the default; one that is present but empty gives "".
            return v ? py::object(to_str(*v)) : def;
          },
          py::arg("key"), py::arg("default") = py::none())
      .def(
          "set",
          [](PyNode& s, py::handle key, py::handle value) { s.el.set(text_arg(key, "key"), text_value(value, "value")); },
          py::arg("key"), py::arg("value"))
      .def("keys",
           [](PyNode& s) {
             py::list l;
             for (auto& [k, v] : s.el.attributes()) l.append(to_str(k));
             return l;
           })
      .def("values",
           [](PyNode& s) {
             py::list l;
             for (auto& [k, v] : s.el.attributes()) l.append(to_str(v));
             return l;
           })
      .def("items",
           [](PyNode& s) {
             py::list l;
             for (auto& [k, v] : s.el.attributes()) l.append(py::make_tuple(to_str(k), to_str(v)));
             return l;
           })
      .def("__len__", [](PyNode& s) { return s.el.size(); })
      .def("__iter__", [](PyNode& s) { return py::iter(wrap_all(s.el.children())); })
      .def("__reversed__",
           [](PyNode& s) {
             auto c = s.el.children();
             std::reverse(c.begin(), c.end());
             return py::iter(wrap_all(c));
           })
      .def("__contains__", [](PyNode& s, py::handle e) { return is_node(e) && node_of(e).parent() == s.el; })
      .def("__getitem__", &child_get)
      .def("__setitem__", &child_set)
      .def("__delitem__",
           [](PyNode& s, py::handle key) {
             // The children are read once before anything is removed. With a b c, del el[0:2]
             // removes a and b; positions looked up again after each removal would hit a and c.
             auto c = s.el.children();
             if (PySlice_Check(key.ptr())) {
               for (auto i : slice_positions(py::reinterpret_borrow<py::slice>(key), c.size()))
                 s.el.remove(c[i]);
               return;
             }
             Py_ssize_t i = py::cast<Py_ssize_t>(py::int_(py::reinterpret_borrow<py::object>(key)));
             auto ch = s.el.child(i);
             if (!ch) throw py::index_error("list index out of range");
             s.el.remove(ch);
           })
      .def("getparent", [](PyNode& s) { return wrap(s.el.parent()); })
      .def("getnext", [](PyNode& s) { return wrap(s.el.next()); })
      .def("getprevious", [](PyNode& s) { return wrap(s.el.previous()); })
      .def("getchildren", [](PyNode& s) { return wrap_all(s.el.children()); })
      .def(
          "iter",
          [](PyNode& s, py::object tag, py::args tags) {
            return py::iter(wrap_all(select_tags(s.el, tag, tags, 0)));
          },
          py::arg("tag") = py::none())
      .def(
          "iterchildren",
          [](PyNode& s, py::object tag, py::args tags, bool reversed) {
            auto v = select_tags(s.el, tag, tags, 1);
            if (reversed) std::reverse(v.begin(), v.end());
            return py::iter(wrap_all(v));
          },
          py::arg("tag") = py::none(), py::kw_only(), py::arg("reversed") = false)
      .def(
          "iterdescendants",
          [](PyNode& s, py::object tag, py::args tags) {
            return py::iter(wrap_all(select_tags(s.el, tag, tags, 2)));
          },
          py::arg("tag") = py::none())
      .def(
          "itertext",
          [](PyNode& s, py::object tag, bool with_tail) {
            if (!tag.is_none()) throw py::type_error("itertext() takes no tag filter here");
            py::list l;
            for (auto& t : s.el.itertext(with_tail)) l.append(to_str(t));
            return py::iter(l);
          },
          py::arg("tag") = py::none(), py::kw_only(), py::arg("with_tail") = true)
      .def(
          "find", [](PyNode& s, py::handle path, py::object ns) { return search(s, path, ns, false, false); },
          py::arg("path"), py::arg("namespaces") = py::none())
      .def(
          "findall",
          [](PyNode& s, py::handle path, py::object ns) { return search(s, path, ns, false, true); },
          py::arg("path"), py::arg("namespaces") = py::none())
      .def(
          "iterfind",
          [](PyNode& s, py::handle path, py::object ns) {
            return py::iter(search(s, path, ns, false, true));
          },
          py::arg("path"), py::arg("namespaces") = py::none())
      .def(
          "findtext",
          [](PyNode& s, py::handle path, py::object def, py::object ns) -> py::object {
            auto pm = prefix_map(ns);
            auto e = s.el.select(text_arg(path, "path"), ns.is_none() ? nullptr : &pm);
            // No match and a match without text are different results: the first gives the
            // default, the second "".
            if (!e) return def;
            return to_str(e.text().value_or(""));
          },
          py::arg("path"), py::arg("default") = py::none(), py::arg("namespaces") = py::none())
      .def(
          "xpath",
          [](PyNode& s, py::handle expr, py::object ns) {
            auto pm = prefix_map(ns);
            return xpath_result(s.el.xpath(text_arg(expr, "_path"), ns.is_none() ? nullptr : &pm));
          },
          py::arg("_path"), py::arg("namespaces") = py::none())
      .def(
          "append", [](PyNode& s, py::handle e) { s.el.append(node_of(e)); }, py::arg("element"))
      .def("extend",
           [](PyNode& s, py::iterable items) {
             // Collected first and appended afterwards, so an item that is no element raises
             // before the tree has changed.
             std::vector<x::Element> v;
             for (auto e : items) v.push_back(node_of(e));
             for (auto& e : v) s.el.append(e);
           },
           py::arg("elements"))
      .def(
          "insert", [](PyNode& s, Py_ssize_t i, py::handle e) { s.el.insert(i, node_of(e)); },
          py::arg("index"), py::arg("element"))
      .def(
          "remove", [](PyNode& s, py::handle e) { s.el.remove(node_of(e)); }, py::arg("element"))
      .def(
          "clear", [](PyNode& s, bool keep_tail) { s.el.clear(keep_tail); }, py::arg("keep_tail") = false)
      .def("index",
           [](PyNode& s, py::handle e) {
             auto i = s.el.index_of(node_of(e));
             if (i < 0) throw py::value_error("Element is not a child of this node.");
             return i;
           },
           py::arg("element"))
      .def(
          "makeelement",
          [](PyNode&, py::handle tag, py::object attrib, py::object nsmap, py::kwargs extra) {
            return wrap(make_element(tag, attrib, nsmap, extra));
          },
          py::arg("_tag"), py::arg("attrib") = py::none(), py::arg("nsmap") = py::none())
      .def("__copy__", [](PyNode& s) { return wrap(s.el.deep_copy()); })
      .def("__deepcopy__", [](PyNode& s, py::handle) { return wrap(s.el.deep_copy()); })
      .def("__repr__", [](py::object self) {
        auto& s = self.cast<PyNode&>();
        char addr[32];
        // The address is that of the Python object, not of the node, so it can differ once a proxy
        // has been freed and made anew.
        std::snprintf(addr, sizeof addr, "%p", static_cast<void*>(self.ptr()));
        switch (s.el.kind()) {
          case x::NodeKind::Comment:
            return "<!--" + s.el.text().value_or("") + "-->";
          case x::NodeKind::ProcessingInstruction:
            return "<?" + s.el.tag() + " " + s.el.text().value_or("") + "?>";
          case x::NodeKind::EntityReference:
            return "&" + s.el.tag() + ";";
          default:
            return "<Element " + s.el.tag() + " at " + addr + ">";
        }
      });

  py::class_<PyComment, PyNode>(m, "_Comment");
  py::class_<PyPI, PyNode>(m, "_ProcessingInstruction").def_property_readonly("target", [](PyNode& s) {
    return to_str(s.el.tag());
  });
  py::class_<PyEntity, PyNode>(m, "_Entity").def_property_readonly("name", [](PyNode& s) {
    return to_str(s.el.tag());
  });

  py::class_<PyAttrib>(m, "_Attrib")
      .def("__getitem__",
           [](PyAttrib& a, py::handle k) {
             auto v = a.el().get(text_arg(k, "key"));
             // A missing name raises here, while get gives its default and the subscript of
             // ElementBase gives None.
             if (!v) throw py::key_error(std::string(py::repr(k)));
             return to_str(*v);
           })
      .def("__setitem__", [](PyAttrib& a, py::handle k,
                             py::handle v) { a.el().set(text_arg(k, "key"), text_value(v, "value")); })
      .def("__delitem__",
           [](PyAttrib& a, py::handle k) {
             if (!a.el().remove_attribute(text_arg(k, "key"))) throw py::key_error(std::string(py::repr(k)));
           })
      .def("__contains__",
           [](PyAttrib& a, py::handle k) { return is_text(k) && a.el().get(text_arg(k, "key")).has_value(); })
      .def("__len__", [](PyAttrib& a) { return a.el().attributes().size(); })
      .def("__iter__",
           [](PyAttrib& a) {
             // The names are copied into a list first, so a loop over the map may delete
             // attributes.
             py::list l;
             for (auto& [k, v] : a.el().attributes()) l.append(to_str(k));
             return py::iter(l);
           })
      .def(
          "get",
          [](PyAttrib& a, py::handle k, py::object def) -> py::object {
            auto v = a.el().get(text_arg(k, "key"));
            return v ? py::object(to_str(*v)) : def;
          },
          py::arg("key"), py::arg("default") = py::none())
      .def("keys", [](PyAttrib& a) { return a.element.attr("keys")(); })
      .def("values", [](PyAttrib& a) { return a.element.attr("values")(); })
      .def("items", [](PyAttrib& a) { return a.element.attr("items")(); })
      .def("__eq__",
           [](PyAttrib& a, py::handle o) {
             // Compared as a plain dict, so the order of the attributes does not count. If the
             // other side is an attribute map too, dict declines the comparison and Python asks
             // that map's own __eq__ with d, which then compares two dicts.
             py::dict d;
             for (auto& [k, v] : a.el().attributes()) d[to_str(k)] = to_str(v);
             return d.equal(py::reinterpret_borrow<py::object>(o));
           })
      .def("__repr__", [](PyAttrib& a) {
        py::dict d;
        for (auto& [k, v] : a.el().attributes()) d[to_str(k)] = to_str(v);
        return std::string(py::repr(d));
      });

  // -- ElementBase: namespace-free paths, tags as children, attributes by
  //    subscript, rendering, canonical and dictionary forms ---------------
  // Made by XML, Element and ElementMaker only; the signature line is for inspect.
  py::class_<PyElement, PyNode> base(m, "ElementBase", "ElementBase(*args, **kwargs)\n--\n\n");
  // What is defined here hides the _Element method of the same name. The rest is inherited as it
  // is: iterfind and findtext, for example, take their path without the rewriting that find and
  // findall do here.
  base.def(
          "_prepare_path",
          [](PyNode&, py::handle path) { return to_str(x::Element::prepare_path(text_arg(path, "path"))); },
          py::arg("path"))
      .def(
          "find", [](PyNode& s, py::handle path, py::object ns) { return search(s, path, ns, true, false); },
          py::arg("path"), py::arg("namespaces") = py::none())
      .def(
          "findall",
          [](PyNode& s, py::handle path, py::object ns) { return search(s, path, ns, true, true); },
          py::arg("path"), py::arg("namespaces") = py::none())
      .def("append",
           [](PyNode& s, py::handle e) {
             // The view refers to a temporary string that lives to the end of this statement,
             // which covers the call. Keeping the view in a variable first would leave it
             // dangling. Unlike in _Element, the added child is returned.
             if (is_text(e)) return wrap(s.el.append(std::string_view(text_arg(e, "element"))));
             return wrap(s.el.append(node_of(e)));
           },
           py::arg("element"))
      .def("insert",
           [](PyNode& s, Py_ssize_t i, py::handle e) {
             if (is_text(e)) return wrap(s.el.insert(i, std::string_view(text_arg(e, "element"))));
             return wrap(s.el.insert(i, node_of(e)));
           },
           py::arg("index"), py::arg("element"))
      .def("__getitem__",
           [](py::object self, py::handle key) -> py::object {
             // Text selects an attribute and anything else a child or slice. Text has to be tested
             // first, since child_get would try to read it as a number.
             if (is_text(key)) {
               auto v = self.cast<PyNode&>().el.get(text_arg(key, "name"));
               return v ? py::object(to_str(*v)) : py::none();
             }
             return child_get(self.cast<PyNode&>(), key);
           },
           py::arg("name"))
      .def("__setitem__",
           [](py::object self, py::handle key, py::handle value) {
             if (is_text(key)) {
               self.cast<PyNode&>().el.set(text_arg(key, "name"), text_value(value, "value"));
               return;
             }
             child_set(self.cast<PyNode&>(), key, value);
           },
           py::arg("name"), py::arg("value"))
      .def(
          "render",
          [](PyNode& s, py::object encoding, bool xml_declaration, py::kwargs kw) {
            return render(s.el, encoding, xml_declaration, kw);
          },
          py::arg("encoding") = "utf-8", py::arg("xml_declaration") = true)
      .def(
          "c14n",
          [](PyNode& s, bool exclusive, bool with_comments) {
            return rendered([&](const x::Element::OutputSink& take) { s.el.c14n_to(exclusive, with_comments, take); });
          },
          py::arg("exclusive") = false, py::arg("with_comments") = false)
      .def(
          "to_dict", [](PyNode& s, bool consistent) { return dict_of(s.el.to_dict(consistent)); },
          py::arg("consistent") = false)
      .def("objectify", [](PyNode& s) {
        py::object mod;
        try {
          // Imported on call, so lxml is needed only by callers of this method. Only ImportError
          // is translated; any other exception raised during the import passes through unchanged.
          mod = py::module_::import("lxml.objectify");
        } catch (py::error_already_set& e) {
          if (!e.matches(PyExc_ImportError)) throw;
          throw ebics::RuntimeError(
              "objectify needs lxml.objectify (Debian package python3-lxml), which is not installed");
        }
        // lxml parses a serialised copy, so changes to the returned object do not reach this tree.
        return mod.attr("fromstring")(py::bytes(s.el.render()));
      });

  m.def(
      "Element",
      [](py::handle tag, py::object attrib, py::object nsmap, py::kwargs extra) {
        return wrap(make_element(tag, attrib, nsmap, extra));
      },
      py::arg("_tag"), py::arg("attrib") = py::none(), py::arg("nsmap") = py::none());
  m.def(
      "XML",
      [](py::handle text) {
        x::ParseOptions o;
        // str and bytes are parsed where they are: both are immutable and
        // the argument keeps them alive while the GIL is released. A
        // mutable buffer could change under the parser: it is copied.
        std::optional<ebics::binding::BytesView> bytes;
        std::string copy;
        std::string_view data;
        if (PyUnicode_Check(text.ptr())) {
          Py_ssize_t n = 0;
          // The UTF-8 form is cached inside the str, so data stays valid as long as the argument
          // does. A str with a lone surrogate has no such form and raises here.
          const char* s = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
          if (!s) throw py::error_already_set();
          data = std::string_view(s, size_t(n));
          // The parser sees UTF-8 whatever the XML declaration says. If a declared ISO-8859-1 were
          // followed, the two bytes C3 A4 of one character would be read as two characters.
          o.ignore_encoding = true;
        } else {
          bytes.emplace(text, "xml");
          data = bytes->view();
          if (bytes->is_mutable()) {
            // copy is declared outside this branch because data points into it until the parser
            // has finished.
            copy.assign(data);
            data = copy;
          }
        }
        x::Element root;
        {
          // No Python object may be touched while the GIL is released. root is therefore a plain
          // handle declared outside the block, and wrap runs only after the block has taken the
          // GIL back.
          py::gil_scoped_release nogil;
          root = x::parse(data, o);
        }
        return wrap(root);
      },
      py::arg("xml"));
  m.def(
      "prettify_xml", [](py::handle elem, int level) { x::prettify(node_of(elem, "elem"), level); },
      py::arg("elem"), py::arg("level") = 0);

  // -- the builder ------------------------------------------------------------
  py::class_<PyMaker> maker(m, "ElementMaker", py::dynamic_attr());
  maker
      .def(py::init([](py::object nsmap_all, py::args names) {
             auto* p = new PyMaker();
             // nsmap_all comes in three forms: text is one namespace, used as the default; None
             // means no namespaces; anything else is a table in which the names are looked up.
             // With text, the names are not read at all.
             if (is_text(nsmap_all)) {
               std::string uri = text_arg(nsmap_all, "nsmap_all");
               p->maker = x::ElementMaker(uri);
               py::dict d;
               d[py::none()] = to_str(uri);
               p->nsmap_all = d;
               return p;
             }
             std::vector<std::string> v;
             for (auto n : names) v.push_back(text_arg(n, "namespace name"));
             p->nsmap_all = nsmap_all;
             if (nsmap_all.is_none()) {
               // Names need a table to be looked up in, so together with None they raise the error
               // that subscripting None would give.
               if (!v.empty()) {
                 delete p;
                 throw py::type_error("'NoneType' object is not subscriptable");
               }
               return p;
             }
             py::object table = nsmap_all;
             // The table is captured by value, which holds a reference for as long as the look-up
             // exists. An unknown prefix is answered with nullopt and not KeyError, so the element
             // maker decides what it means.
             x::ElementMaker::Lookup lookup = [table](std::string_view prefix) -> std::optional<std::string> {
               py::str key = to_str(prefix);
               if (!table.contains(key)) return std::nullopt;
               return text_arg(table[key], "namespace");
             };
             try {
               p->maker = x::ElementMaker(lookup, v);
             } catch (...) {
               delete p;
               throw;
             }
             return p;
           }),
           py::arg("nsmap_all") = py::none())
      .def("__call__", &call_maker, py::arg("tag"))
      .def("__getattr__",
           [](py::object self, std::string name) -> py::object {
             // Python comes here only after the normal look-up has failed, so _nsmap and the other
             // defined names are not affected. Names with two leading underscores are refused
             // because copy, inspect and others probe for special methods: hasattr(E,
             // "__wrapped__") would otherwise be true.
             if (name.size() >= 2 && name.compare(0, 2, "__") == 0) throw py::attribute_error(name);
             return py::cast(PyNamed{self, to_str(name)});
           })
      .def("_flatten", [](PyMaker& s, py::handle seq) { return from_list(s.maker.flatten(to_list(seq))); })
      .def("_convert_dicts",
           [](PyMaker& s, py::handle seq) { return from_list(s.maker.convert_dicts(to_list(seq))); })
      .def_property_readonly("_nsmap",
                             [](PyMaker& s) -> py::object {
                               if (!s.maker.declared()) return py::none();
                               py::dict d;
                               for (auto& [p, u] : *s.maker.declared()) d[opt_str(p)] = to_str(u);
                               return d;
                             })
      .def_property_readonly("_nsmap_all", [](PyMaker& s) { return s.nsmap_all; })
      .def_property_readonly("_namespace", [](PyMaker& s) -> py::object {
        auto& d = s.maker.default_namespace();
        // Written with braces so that it can stand directly before a local name, as in {uri}tag.
        return d ? py::object(to_str("{" + *d + "}")) : py::none();
      });

  py::class_<PyNamed>(m, "_NamedMaker").def("__call__", [](PyNamed& n, py::args children, py::kwargs attrib) {
    return call_maker(n.maker.cast<PyMaker&>(), n.tag, std::move(children), std::move(attrib));
  });

  ebics::binding::set_module(base, "ebics._utils");
  ebics::binding::set_module(maker, "ebics._utils");
}

// For the other binding files: the element proxies and builder values.
namespace ebics::binding {
// The functions above are in the unnamed namespace and cannot be linked from elsewhere; these
// forward to them. Going through wrap also keeps the rule of one Python object per node across all
// callers.
py::object wrap_element(const ebics::xml::Element& e) { return wrap(e); }
const ebics::xml::Element& element_of(py::handle h, const char* what) { return node_of(h, what); }
ebics::xml::Value xml_value(py::handle h) { return to_value(h); }
}  // namespace ebics::binding
