// The binding's conversion toolkit: host values to core values and back, and
// the one table that maps the core's exception classes to Python classes.
//
// Every binding file uses these instead of its own helpers. Only CPython's
// public C API and pybind11's public API are used, so the extension builds on
// newer Pythons. The functions throw py::error_already_set when the host
// raised (its exception is then set), or a pybind11 builtin exception
// (py::type_error, ...) with a message of their own.
//
// Text conventions:
//   - "surrogatepass": a str with lone surrogates (from os.listdir, JSON
//     escapes, ...) is written as their three-byte forms and read back as
//     the same lone surrogates; nothing is lost either way.
//   - "surrogateescape": any bytes become a str; undecodable bytes are kept
//     as U+DC80..U+DCFF (for texts that came from outside as bytes).
#pragma once

#include <pybind11/pybind11.h>

#include <exception>
#include <memory>
#include <unordered_map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ebics/encoding.hpp"
#include "ebics/json.hpp"

namespace py = pybind11;

namespace ebics::binding {

// -- set-up ------------------------------------------------------------------

// Imports the datetime C API and installs the exception table as the
// module's translator. Called once, by the _core module's initialiser.
void init_convert(py::module_& m);

// -- type names and truth ---------------------------------------------------

// type(obj).__name__, as the host's own messages name a type ("int", "str").
std::string type_name(py::handle obj);

// The host's truth test (bool(obj)); the object's own errors pass out.
bool truthy(py::handle obj);

// -- text ---------------------------------------------------------------------

bool is_text(py::handle obj);  // str or bytes

// The UTF-8 of a str, lone surrogates passed (surrogatepass). TypeError when
// obj is no str.
std::string utf8(py::handle str);

// A str's UTF-8 without a copy when it holds no lone surrogate (CPython
// keeps that text with the object); otherwise the surrogatepass bytes, held
// in `keep`. The view lives as long as `str` and `keep`.
std::string_view utf8_view(py::handle str, py::object& keep);

// Text in, UTF-8 out: a str (strict UTF-8: a lone surrogate raises
// UnicodeEncodeError), or bytes as they are when allow_bytes. TypeError
// "<what> must be text, not <type>" otherwise.
std::string text_arg(py::handle obj, const char* what, bool allow_bytes = true);

// As text_arg, but a str's lone surrogates pass (see above).
std::string text_pass(py::handle obj, const char* what, bool allow_bytes = true);

// A str of UTF-8. to_str keeps any bytes (surrogateescape); str_pass reads
// lone surrogates back (surrogatepass) and raises UnicodeDecodeError on any
// other invalid byte.
py::str to_str(std::string_view s);
py::str str_pass(std::string_view s);
py::bytes to_bytes(std::string_view s);
// None for no value, the text otherwise.
py::object to_str_or_none(const std::optional<std::string>& s);

// -- byte strings -------------------------------------------------------------

// Any bytes-like object (bytes, bytearray, memoryview, array, mmap ...),
// copied. TypeError "<what> must be a bytes-like object, not <type>".
std::string bytes_arg(py::handle obj, const char* what);

// A bytes-like argument without a copy: bytes directly, any other object
// through the buffer protocol (released with the view). A mutable buffer may
// change under the view while the GIL is released: copy it first when that
// matters (mutable() says whether it is one).
class BytesView {
 public:
  BytesView(py::handle obj, const char* what);
  ~BytesView();
  BytesView(const BytesView&) = delete;
  BytesView& operator=(const BytesView&) = delete;
  std::string_view view() const { return view_; }
  operator std::string_view() const { return view_; }
  bool is_mutable() const { return buffer_.obj != nullptr && !buffer_.readonly; }

 private:
  std::string_view view_;
  Py_buffer buffer_{};
};

// -- file-system paths --------------------------------------------------------

// A path as the operating system sees it, as os.fsencode makes it: str in
// the file-system encoding (names read from a directory come back as they
// were), bytes as given, os.PathLike through its __fspath__. TypeError
// otherwise. NUL bytes are left for the core's path check.
std::string fs_path(py::handle path);
// The inverse: a str in the file-system encoding.
py::str fs_str(std::string_view path);

// -- integers -----------------------------------------------------------------

// A Python int of any size as big-endian magnitude bytes (no leading zero
// bytes; empty for 0) and its sign. TypeError for anything but an int.
std::string int_to_be(py::handle n, bool* negative = nullptr);
py::int_ int_from_be(std::string_view be, bool negative = false);

// -- dates --------------------------------------------------------------------
// The datetime C API is imported once (init_convert); these are the only
// users of it, so no other file includes <datetime.h>.

bool is_date(py::handle obj);      // datetime.date or a subclass (datetime too)
bool is_datetime(py::handle obj);  // datetime.datetime or a subclass

// A date or datetime read into dt (naive: a time zone is ignored); false for
// any other object.
bool to_datetime(py::handle obj, ebics::DateTime& dt);
// datetime.date (no time) or datetime.datetime (naive) of a core value.
py::object from_datetime(const ebics::DateTime& dt);
py::object make_date(int year, int month, int day);

// -- JSON ---------------------------------------------------------------------

// Host values to the core's ordered JSON value, as json.dumps takes them:
// None, bool, int (64 bits), float, str (lone surrogates kept), bytes (as
// UTF-8 text), list and tuple, dict and other mappings in their own order;
// keys str, bytes, int, float, bool or None. TypeError "Object of type X is
// not JSON serializable" otherwise, ValueError for a circular reference.
ebics::json::Value to_json(py::handle obj);
// Objects become dicts in member order, strings str (surrogatepass).
py::object from_json(const ebics::json::Value& value);

// -- exceptions ---------------------------------------------------------------
// The table in convert.cpp maps each core exception class (ebics/error.hpp
// and the subsystems' own: ZlibError, DecimalError, TargetExists, NotFound,
// ...) to its Python class with the core's message word for word. A new core
// class gets its row there; binding files never catch core exceptions.

// The package's own classes (EbicsTechnicalError, SWIFTParserError, ...),
// registered by the module frames through _core._register_exception (or
// by a binding file); the table raises them by name. None removes one.
void register_exception(const std::string& name, py::handle cls);
PyObject* registered_exception(const char* name);  // nullptr if none
// Raises a registered class with the given arguments (RuntimeError when the
// frame has not registered it).
[[noreturn]] void raise_registered(const char* name, py::tuple args);

// Raises module.attr(message), for host classes such as zlib.error or
// struct.error.
[[noreturn]] void raise_host(const char* module, const char* attr, std::string_view message);

// Sets the Python exception of a core exception through the table; false
// (nothing set) when no row matches. For the rare code that must turn a
// core error into a Python one itself (a callback that may not throw).
bool set_python_error(const std::exception& e);

// A Python error raised in a callback that core code made (a key store, a
// bank-data package), carried through the core as one of its exception
// classes (Base) so that the core can react to it, and restored unchanged
// when it reaches the binding.
class CarriedError {
 public:
  explicit CarriedError(py::error_already_set e) : error_(std::move(e)) {}
  virtual ~CarriedError() = default;
  void restore() { error_.restore(); }

 private:
  py::error_already_set error_;
};
template <class Base>
class HostError : public Base, public CarriedError {
 public:
  HostError(py::error_already_set e, const std::string& what) : Base(what), CarriedError(std::move(e)) {}
};

// -- bound objects ------------------------------------------------------------
// An instance made with __new__ alone has no C++ object behind it (pybind11
// would hand out uninitialised memory). Classes whose __new__ is reachable
// hold their object as Tracked<T> (py::class_<T, Tracked<T>>, made with
// make_tracked in py::init), and their methods reach it through
// initialised<T>, which refuses such an instance with TypeError
// "<name>.__init__() was not called".

// The live objects of T and, once a method has reached one, the Python
// object that holds it. A T lives exactly as long as its holder, so an entry
// never outlives either side. Touched with the GIL held only.
template <class T>
struct Registry {
  static std::unordered_map<const T*, PyObject*>& live() {
    static auto* m = new std::unordered_map<const T*, PyObject*>();
    return *m;
  }
  static std::unordered_map<PyObject*, T*>& holders() {
    static auto* m = new std::unordered_map<PyObject*, T*>();
    return *m;
  }
};

template <class T>
struct TrackedDelete {
  void operator()(T* p) const noexcept {
    auto& live = Registry<T>::live();
    auto it = live.find(p);
    if (it != live.end()) {
      if (it->second) Registry<T>::holders().erase(it->second);
      live.erase(it);
    }
    delete p;
  }
};
template <class T>
using Tracked = std::unique_ptr<T, TrackedDelete<T>>;

template <class T, class... A>
Tracked<T> make_tracked(A&&... args) {
  Tracked<T> p(new T(std::forward<A>(args)...));
  Registry<T>::live().emplace(p.get(), nullptr);
  return p;
}

// The object behind `self`: TypeError "expected a '<name>' object, not
// '<type>'" for another type, and the one above before __init__. T is the
// class the object was made as (make_tracked<T>), not a base of it.
template <class T>
T& initialised(py::handle self, const char* name) {
  auto& holders = Registry<T>::holders();
  if (auto it = holders.find(self.ptr()); it != holders.end()) return *it->second;
  T* p;
  try {
    p = py::cast<T*>(self);
  } catch (const py::cast_error&) {
    throw py::type_error(std::string("expected a '") + name + "' object, not '" + type_name(self) + "'");
  }
  auto& live = Registry<T>::live();
  auto it = p ? live.find(p) : live.end();
  if (it == live.end()) throw py::type_error(std::string(name) + ".__init__() was not called");
  // Later calls find the object without pybind11's type look-ups.
  it->second = self.ptr();
  holders.emplace(self.ptr(), p);
  return *p;
}

// -- fast calls ---------------------------------------------------------------
// For the few functions whose cost is the call itself (check_iban,
// DatevKNE.add): a C function of CPython's fast calling convention, without
// pybind11's dispatch. Exceptions are translated as for any other function.

using FastFunction = PyObject* (*)(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// Adds the function `name` to `m`. `doc` begins with its signature line,
// "name(a, b=None)\n--\n\n", so that inspect.signature reads it; its
// __module__ is `module` (the frame that publishes it).
void def_fast(py::module_& m, const char* name, FastFunction fn, const char* doc, const char* module);
// The function object alone (for a class attribute: wrap it with
// PyInstanceMethod_New so that it binds as a method; args[0] is then self).
py::object fast_function(const char* name, FastFunction fn, const char* doc, const char* module);

// Reads the arguments of a fast call into out[0..names.size()): by position,
// then by keyword. Slots left nullptr were not given (the caller sets
// defaults beforehand or refuses a missing one). With `rest`, unknown
// keywords are left for the caller: `rest` gets their positions in kwnames;
// without it they raise TypeError. Raises TypeError for too many
// positional arguments and for a parameter given twice.
void parse_fast(const char* fname, std::initializer_list<const char*> names, PyObject* const* args,
                Py_ssize_t nargs, PyObject* kwnames, PyObject** out, std::vector<Py_ssize_t>* rest = nullptr);

// Sets the Python error of the exception being handled.
void set_current_error() noexcept;

// Runs body() and turns its C++ exceptions into the Python error (nullptr
// returned), as pybind11 does for the functions it binds.
template <class F>
PyObject* fast_call(F&& body) noexcept {
  try {
    return body();
  } catch (...) {
    set_current_error();
    return nullptr;
  }
}
// -- publishing ---------------------------------------------------------------

// Sets __module__ of a _core object so that the frame that publishes it
// owns it.
void set_module(py::handle obj, const char* module);

// Gives every function, method and class bound below `m` a run-time
// signature: pybind11's first docstring line becomes CPython's
// "name(a, b=None)\n--\n\n" form, read by inspect.signature and help().
// Called once, after everything is bound (signatures.cpp).
void text_signatures(py::module_& m);

}  // namespace ebics::binding
