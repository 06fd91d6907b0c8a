// The PDF document class, the Code 39 writer and the mandate metadata line,
// plus the host-value to JSON conversion that the metadata line needs.
#include <vector>

#include "common.hpp"
#include "ebics/error.hpp"
#include "ebics/json.hpp"

namespace b = ebics::binding;
namespace json = ebics::json;

namespace {

std::string type_name(py::handle h) { return py::str(py::type::handle_of(h).attr("__name__")); }

// A str as UTF-8; lone surrogates pass through so that the writer can escape
// them exactly as the host's json module does.
std::string str_utf8(py::handle h) {
  PyObject* b = PyUnicode_AsEncodedString(h.ptr(), "utf-8", "surrogatepass");
  if (!b) throw py::error_already_set();
  std::string s(PyBytes_AS_STRING(b), size_t(PyBytes_GET_SIZE(b)));
  Py_DECREF(b);
  return s;
}

int64_t int_value(py::handle h) {
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(h.ptr(), &overflow);
  if (overflow) throw py::value_error("integer too large for JSON output");
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  return v;
}

std::string key_text(py::handle k) {
  if (PyUnicode_Check(k.ptr())) return str_utf8(k);
  if (PyBytes_Check(k.ptr())) return std::string(PyBytes_AS_STRING(k.ptr()), size_t(PyBytes_GET_SIZE(k.ptr())));
  if (k.is_none()) return "null";
  if (PyBool_Check(k.ptr())) return k.ptr() == Py_True ? "true" : "false";
  if (PyLong_Check(k.ptr())) return std::to_string(int_value(k));
  if (PyFloat_Check(k.ptr())) return json::float_repr(PyFloat_AS_DOUBLE(k.ptr()));
  throw py::type_error("keys must be str, int, float, bool or None, not " + type_name(k));
}

// Host values to JSON as json.dumps takes them; byte strings count as UTF-8
// text, the way the stored records were first written.
json::Value to_json(py::handle h, std::vector<PyObject*>& path) {
  PyObject* o = h.ptr();
  if (o == Py_None) return json::Value();
  if (PyBool_Check(o)) return json::Value(o == Py_True);
  if (PyLong_Check(o)) return json::Value(int_value(h));
  if (PyFloat_Check(o)) return json::Value(PyFloat_AS_DOUBLE(o));
  if (PyUnicode_Check(o)) return json::Value(str_utf8(h));
  if (PyBytes_Check(o)) return json::Value(std::string(PyBytes_AS_STRING(o), size_t(PyBytes_GET_SIZE(o))));
  bool is_dict = PyDict_Check(o), is_list = PyList_Check(o) || PyTuple_Check(o);
  if (!is_dict && !is_list) {
    // Other mappings (an OrderedDict is a dict already) in their own order.
    static PyObject* mapping = nullptr;
    if (!mapping) mapping = py::object(py::module_::import("collections.abc").attr("Mapping")).release().ptr();
    int r = PyObject_IsInstance(o, mapping);
    if (r < 0) throw py::error_already_set();
    if (!r) throw py::type_error("Object of type " + type_name(h) + " is not JSON serializable");
    is_dict = true;
  }
  for (PyObject* p : path)
    if (p == o) throw py::value_error("Circular reference detected");
  if (path.size() >= 500) throw py::value_error("JSON value nested too deeply");
  path.push_back(o);
  json::Value out;
  if (is_dict) {
    json::Object obj;
    py::object items = py::reinterpret_borrow<py::object>(h).attr("items")();
    for (py::handle kv : items) {
      auto t = kv.cast<py::tuple>();
      obj.emplace_back(key_text(t[0]), to_json(t[1], path));
    }
    out = json::Value(std::move(obj));
  } else {
    json::Array arr;
    py::sequence seq = py::reinterpret_borrow<py::sequence>(h);
    arr.reserve(size_t(py::len(seq)));
    for (py::handle e : seq) arr.push_back(to_json(e, path));
    out = json::Value(std::move(arr));
  }
  path.pop_back();
  return out;
}

json::Value to_json(py::handle h) {
  std::vector<PyObject*> path;
  return to_json(h, path);
}

py::object from_json(const json::Value& v) {
  switch (v.type()) {
    case json::Value::Type::Null: return py::none();
    case json::Value::Type::Bool: return py::bool_(v.as_bool());
    case json::Value::Type::Int: return py::int_(v.as_int());
    case json::Value::Type::Double: return py::float_(v.as_double());
    case json::Value::Type::String: return b::to_str(v.as_string());
    case json::Value::Type::Array: {
      py::list l;
      for (const auto& e : v.as_array()) l.append(from_json(e));
      return l;
    }
    case json::Value::Type::Object: {
      py::dict d;
      for (const auto& [k, e] : v.as_object()) d[b::to_str(k)] = from_json(e);
      return d;
    }
  }
  return py::none();
}

}  // namespace

void init_pdf(py::module_& m) {
  m.def(
      "json_dumps",
      [](py::handle obj, py::object indent) {
        json::Value v = to_json(obj);
        return indent.is_none() ? json::dumps(v) : json::dumps(v, indent.cast<int>());
      },
      py::arg("obj"), py::arg("indent") = py::none(),
      "json.dumps(obj) or json.dumps(obj, indent=n), byte for byte");
  m.def(
      "json_loads", [](py::handle text) { return from_json(json::loads(b::text_arg(text, "text"))); },
      py::arg("text"), "JSON text to host values, keeping member order");
}
