// Run-time signatures for what pybind11 binds.
//
// pybind11 starts every docstring with its own signature line
// ("set_mandate(self: handle, mref: handle) -> Mandate"), which
// inspect.signature cannot read and help() shows with pybind11's type names.
// CPython reads a native callable's signature from a first docstring line
// "name(a, b=None)\n--\n\n". Once every function is bound, this pass rewrites
// pybind11's line into that form, keeping the parameter names and defaults
// that pybind11 itself dispatches on, so what inspect shows is what a call
// accepts. Classes get the signature of their __init__ in the same form.
#include <Python.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common.hpp"

namespace ebics::binding {
namespace {

struct Parsed {
  std::string name;
  std::vector<std::string> params;  // "a", "b=None", "*args", "**kwargs", "/", "*"
  std::string rest;                 // the documentation after the signature line
};

// Calls at(i) for each offset of s outside brackets and quoted text (an
// unmatched closing bracket included), until at returns true; that offset,
// or npos.
template <typename At>
size_t find_top(std::string_view s, At&& at) {
  int depth = 0;
  char quote = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (quote) {
      if (c == '\\')
        ++i;
      else if (c == quote)
        quote = 0;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '(' || c == '[' || c == '{') {
      ++depth;
    } else if ((c == ')' || c == ']' || c == '}') && depth > 0) {
      --depth;
    } else if (depth == 0 && at(i)) {
      return i;
    }
  }
  return std::string_view::npos;
}

// Splits s at top-level commas (brackets and quoted text kept whole).
std::vector<std::string_view> split_top(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  find_top(s, [&](size_t i) {
    if (s[i] == ',') {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
    return false;
  });
  if (start < s.size()) out.push_back(s.substr(start));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// The offset of a top-level " = " (pybind11's default marker) in a parameter.
size_t default_at(std::string_view p) {
  return find_top(p, [&](size_t i) { return p.compare(i, 3, " = ") == 0; });
}

// pybind11's "name(a: T, b: T = d) -> R\n\ndoc" read into its parts; nullopt
// for anything else (an overload set, a docstring already in CPython's form).
std::optional<Parsed> parse_pybind(std::string_view doc) {
  size_t open = doc.find('(');
  if (open == std::string_view::npos || open == 0) return std::nullopt;
  Parsed r;
  r.name = std::string(doc.substr(0, open));
  for (char c : r.name)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return std::nullopt;
  // The closing parenthesis of the parameter list, on the first line.
  size_t close = find_top(doc.substr(open + 1),
                          [&](size_t i) { return doc[open + 1 + i] == ')' || doc[open + 1 + i] == '\n'; });
  if (close == std::string_view::npos || doc[open + 1 + close] != ')') return std::nullopt;
  close += open + 1;
  std::string_view tail = doc.substr(close + 1);
  if (tail.substr(0, 3) == "\n--") return std::nullopt;  // already CPython's form
  size_t eol = tail.find('\n');
  std::string_view rest = eol == std::string_view::npos ? std::string_view() : tail.substr(eol + 1);
  if (rest.substr(0, 20) == "Overloaded function.") return std::nullopt;
  while (!rest.empty() && rest.front() == '\n') rest.remove_prefix(1);
  r.rest = std::string(rest);

  for (std::string_view p : split_top(doc.substr(open + 1, close - open - 1))) {
    p = trim(p);
    if (p.empty()) continue;
    size_t name_end = 0;
    while (name_end < p.size() && p[name_end] == '*') ++name_end;
    while (name_end < p.size() &&
           (std::isalnum(static_cast<unsigned char>(p[name_end])) || p[name_end] == '_'))
      ++name_end;
    if (name_end == 0) {
      if (p == "/" || p == "*") {
        r.params.emplace_back(p);
        continue;
      }
      return std::nullopt;
    }
    std::string param(p.substr(0, name_end));
    size_t eq = default_at(p);
    if (eq != std::string_view::npos) param += "=" + std::string(trim(p.substr(eq + 3)));
    r.params.push_back(std::move(param));
  }
  return r;
}

std::string join_params(const std::vector<std::string>& params, size_t from) {
  std::string s = "(";
  for (size_t i = from; i < params.size(); ++i) {
    if (i > from) s += ", ";
    s += params[i];
  }
  return s + ")";
}

// Rewrites the PyMethodDef's docstring of a pybind11 function in place, as
// pybind11 itself writes it (malloc'd, freed by pybind11 with the function).
// Returns the parsed form for a class's __init__.
std::optional<Parsed> rewrite_function(PyObject* fn) {
  if (!PyCFunction_Check(fn)) return std::nullopt;
  PyMethodDef* def = reinterpret_cast<PyCFunctionObject*>(fn)->m_ml;
  if (!def || !def->ml_doc) return std::nullopt;
  auto parsed = parse_pybind(def->ml_doc);
  if (!parsed) return std::nullopt;
  // "self" stays an ordinary first parameter: pybind11's functions carry a
  // capsule as __self__, which would make inspect drop a "$self" even from
  // the unbound method.
  std::string doc = parsed->name + join_params(parsed->params, 0) + "\n--\n\n" + parsed->rest;
  char* copy = static_cast<char*>(std::malloc(doc.size() + 1));
  if (!copy) throw std::bad_alloc();
  std::memcpy(copy, doc.c_str(), doc.size() + 1);
  std::free(const_cast<char*>(def->ml_doc));
  def->ml_doc = copy;
  return parsed;
}

// The function behind a class attribute: a method (instancemethod), a
// static method, or a plain function.
PyObject* function_of(PyObject* attr) {
  if (PyInstanceMethod_Check(attr)) return PyInstanceMethod_GET_FUNCTION(attr);
  if (PyObject_TypeCheck(attr, &PyStaticMethod_Type)) {
    PyObject* f = PyObject_GetAttrString(attr, "__func__");
    if (!f) {
      PyErr_Clear();
      return nullptr;
    }
    Py_DECREF(f);  // the staticmethod keeps it alive
    return f;
  }
  return attr;
}

void rewrite_class(PyTypeObject* type) {
  PyObject* dict = type->tp_dict;
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  std::optional<Parsed> init;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    PyObject* fn = function_of(value);
    if (!fn) continue;
    auto parsed = rewrite_function(fn);
    if (parsed && PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, "__init__") == 0)
      init = parsed;
  }
  // The class's own signature is its __init__'s without self; CPython reads
  // it from tp_doc (heap types allocate it with PyObject_Malloc). The
  // class's __doc__ stays the plain text.
  if (!init || !(type->tp_flags & Py_TPFLAGS_HEAPTYPE)) return;
  const char* short_name = std::strrchr(type->tp_name, '.');
  short_name = short_name ? short_name + 1 : type->tp_name;
  std::string doc = std::string(short_name) + join_params(init->params, init->params.empty() ? 0 : 1) +
                    "\n--\n\n" + (type->tp_doc ? type->tp_doc : "");
  char* copy = static_cast<char*>(PyObject_Malloc(doc.size() + 1));
  if (!copy) throw std::bad_alloc();
  std::memcpy(copy, doc.c_str(), doc.size() + 1);
  PyObject_Free(const_cast<char*>(type->tp_doc));
  type->tp_doc = copy;
  PyType_Modified(type);
}

void walk(py::handle module, std::unordered_set<PyObject*>& seen) {
  if (!seen.insert(module.ptr()).second) return;
  py::dict members = module.attr("__dict__");
  for (auto item : members) {
    PyObject* v = item.second.ptr();
    if (PyModule_Check(v)) {
      walk(item.second, seen);
    } else if (PyType_Check(v)) {
      if (seen.insert(v).second) rewrite_class(reinterpret_cast<PyTypeObject*>(v));
    } else {
      rewrite_function(v);
    }
  }
}

}  // namespace

void text_signatures(py::module_& m) {
  std::unordered_set<PyObject*> seen;
  walk(m, seen);
}

}  // namespace ebics::binding
