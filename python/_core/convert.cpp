/*
 * Moves values between Python objects and the core's strings, dates, JSON values and byte-coded
 * integers, and turns core exceptions into Python ones. Calls into CPython that return a new
 * reference mostly go through steal, which converts a null result into a C++ exception carrying
 * the Python error. Core exceptions reach translate or set_current_error, which ask
 * set_python_error to walk kErrorTable; rows for package classes look their class up in a
 * process-wide registry filled at run time. init_convert has to run first, because it creates the
 * XML error class that one row raises and installs translate. The shared state is that registry,
 * the class pointer and the datetime API pointer, and the code takes no lock of its own around
 * them.
 */
#include "convert.hpp"

#include <datetime.h>

#include <cstring>
#include <vector>

#include "ebics/bankdata.hpp"
#include "ebics/crypto.hpp"
#include "ebics/datev.hpp"
#include "ebics/error.hpp"
#include "ebics/swift.hpp"
#include "ebics/transaction.hpp"
#include "ebics/transport.hpp"

namespace ebics::binding {

namespace {

// Takes over a new reference. Null has to mean that the called API has already set a Python error,
// because error_already_set fetches that error; a borrowed reference passed here would be released
// once too often.
py::object steal(PyObject* o) {
  if (!o) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(o);
}

// PyDateTimeAPI is a static pointer in each source file that includes datetime.h, so the import
// has to happen in this one. The date functions call this themselves, and after the first success
// it costs one null test.
void ensure_datetime() {
  if (!PyDateTimeAPI) {
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throw py::error_already_set();
  }
}

}  // namespace

// -- type names and truth ------------------------------------------------------

std::string type_name(py::handle obj) {
  py::object name = steal(PyType_GetName(Py_TYPE(obj.ptr())));
  return utf8(name);
}

// PyObject_IsTrue may run the object's own __bool__ or __len__, so besides 0 and 1 it can return
// -1 with an error set; that must not be read as true.
bool truthy(py::handle obj) {
  int t = PyObject_IsTrue(obj.ptr());
  if (t < 0) throw py::error_already_set();
  return t != 0;
}

// -- text ------------------------------------------------------------------------

bool is_text(py::handle obj) { return PyUnicode_Check(obj.ptr()) || PyBytes_Check(obj.ptr()); }

// The fast path returns CPython's cached UTF-8, so the view points into `str` itself and `keep`
// stays untouched.
std::string_view utf8_view(py::handle str, py::object& keep) {
  if (!PyUnicode_Check(str.ptr())) throw py::type_error("expected str, not " + type_name(str));
  Py_ssize_t n = 0;
  if (const char* s = PyUnicode_AsUTF8AndSize(str.ptr(), &n)) return std::string_view(s, size_t(n));
  // Only an encoding failure leads to the second attempt; something like a MemoryError goes out as
  // it is. The error must be cleared before the next API call.
  if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
  PyErr_Clear();
  // A lone U+D800, for example, becomes the three bytes ED A0 80 here. The bytes object is stored
  // in the caller's `keep` because the returned view points into it.
  keep = steal(PyUnicode_AsEncodedString(str.ptr(), "utf-8", "surrogatepass"));
  return std::string_view(PyBytes_AS_STRING(keep.ptr()), size_t(PyBytes_GET_SIZE(keep.ptr())));
}

// The copy is made while the local `keep` is still alive, so the result depends on neither object.
std::string utf8(py::handle str) {
  py::object keep;
  return std::string(utf8_view(str, keep));
}

// The length comes from CPython and not from a terminator, so embedded NUL characters survive.
// Bytes are copied without checking that they are valid UTF-8.
std::string text_arg(py::handle obj, const char* what, bool allow_bytes) {
  if (PyUnicode_Check(obj.ptr())) {
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(obj.ptr(), &n);
    if (!s) throw py::error_already_set();
    return std::string(s, size_t(n));
  }
  if (allow_bytes && PyBytes_Check(obj.ptr()))
    return std::string(PyBytes_AS_STRING(obj.ptr()), size_t(PyBytes_GET_SIZE(obj.ptr())));
  throw py::type_error(std::string(what) + " must be text, not " + type_name(obj));
}

// Only the str case differs from text_arg; bytes and the TypeError for other types are left to
// that function.
std::string text_pass(py::handle obj, const char* what, bool allow_bytes) {
  if (PyUnicode_Check(obj.ptr())) return utf8(obj);
  return text_arg(obj, what, allow_bytes);
}

// A byte that is not valid UTF-8 does not fail: a lone FF becomes U+DCFF. That makes this usable
// for error messages and other text of unknown encoding. steal checks for null, then release hands
// the same reference to the typed py::str.
py::str to_str(std::string_view s) {
  return py::reinterpret_steal<py::str>(steal(PyUnicode_DecodeUTF8(s.data(), Py_ssize_t(s.size()), "surrogateescape")).release());
}

// Reverses utf8: ED A0 80 becomes a lone U+D800 again, whereas to_str would turn those three bytes
// into three separate escape characters.
py::str str_pass(std::string_view s) {
  return py::reinterpret_steal<py::str>(steal(PyUnicode_DecodeUTF8(s.data(), Py_ssize_t(s.size()), "surrogatepass")).release());
}

py::bytes to_bytes(std::string_view s) { return py::bytes(s.data(), s.size()); }

// Only an absent value gives None; an empty string stays an empty str.
py::object to_str_or_none(const std::optional<std::string>& s) {
  if (!s) return py::none();
  return to_str(*s);
}

// -- byte strings ------------------------------------------------------------------

BytesView::BytesView(py::handle obj, const char* what) {
  PyObject* o = obj.ptr();
  // For bytes, buffer_ keeps its zeroed state, so the destructor has nothing to release and
  // is_mutable is false. No reference is taken on this path, so the caller must keep the object
  // alive as long as the view.
  if (PyBytes_Check(o)) {
    view_ = std::string_view(PyBytes_AS_STRING(o), size_t(PyBytes_GET_SIZE(o)));
    return;
  }
  if (!PyObject_CheckBuffer(o))
    throw py::type_error(std::string(what) + " must be a bytes-like object, not " + type_name(obj));
  // PyBUF_SIMPLE asks for one contiguous block of bytes, so a memoryview with a step is refused
  // with the exporter's own error. If this throws, the destructor does not run, and there is no
  // buffer to release.
  if (PyObject_GetBuffer(o, &buffer_, PyBUF_SIMPLE) != 0) throw py::error_already_set();
  view_ = std::string_view(static_cast<const char*>(buffer_.buf), size_t(buffer_.len));
}

BytesView::~BytesView() {
  // obj is set only after a successful PyObject_GetBuffer. Until this release an exporter such as
  // bytearray refuses to be resized.
  if (buffer_.obj) PyBuffer_Release(&buffer_);
}

// The temporary BytesView lives to the end of the full expression, so the string is copied before
// the buffer is released.
std::string bytes_arg(py::handle obj, const char* what) { return std::string(BytesView(obj, what).view()); }

// -- file-system paths -------------------------------------------------------------

std::string fs_path(py::handle path) {
  // PyOS_FSPath returns str or bytes, or raises TypeError, so after the str case is encoded the
  // object is certain to be bytes.
  py::object p = steal(PyOS_FSPath(path.ptr()));
  if (PyUnicode_Check(p.ptr())) p = steal(PyUnicode_EncodeFSDefault(p.ptr()));
  return std::string(PyBytes_AS_STRING(p.ptr()), size_t(PyBytes_GET_SIZE(p.ptr())));
}

py::str fs_str(std::string_view path) {
  return py::reinterpret_steal<py::str>(steal(PyUnicode_DecodeFSDefaultAndSize(path.data(), Py_ssize_t(path.size()))).release());
}

// -- integers ------------------------------------------------------------------------

std::string int_to_be(py::handle n, bool* negative) {
  PyObject* o = n.ptr();
  if (!PyLong_Check(o)) throw py::type_error("an integer is required");
  int overflow = 0;
  long long small = PyLong_AsLongLongAndOverflow(o, &overflow);
  // On overflow the API returns -1 without setting an error and reports the sign in `overflow`, so
  // the flag has to be looked at before the value.
  if (!overflow) {
    if (small == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (negative) *negative = small < 0;
    // Negation is done in unsigned arithmetic because the smallest 64-bit value has no positive
    // signed counterpart. For -256 the magnitude is 256, and the loop below puts 00 and then 01 in
    // front, giving 01 00. Zero never enters the loop and gives an empty string.
    unsigned long long mag = small < 0 ? 0ULL - static_cast<unsigned long long>(small) : static_cast<unsigned long long>(small);
    std::string out;
    for (; mag; mag >>= 8) out.insert(out.begin(), char(mag & 0xff));
    return out;
  }
  if (negative) *negative = overflow < 0;
  // Beyond 64 bits through the hexadecimal text: linear in the size, public
  // API on every Python.
  py::object hex = steal(PyNumber_ToBase(o, 16));
  Py_ssize_t len = 0;
  const char* s = PyUnicode_AsUTF8AndSize(hex.ptr(), &len);
  if (!s) throw py::error_already_set();
  std::string_view digits(s, size_t(len));
  // Cutting after the 'x' removes both "0x" and "-0x"; the sign has already been taken from
  // `overflow`.
  digits.remove_prefix(digits.find('x') + 1);
  std::string out((digits.size() + 1) / 2, '\0');
  auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  size_t i = 0, j = 0;
  // An odd digit count means the first byte holds a single digit. 2 to the power 64 has 17 hex
  // digits, so the leading 1 becomes byte 01 and the other 16 digits fill eight more bytes, nine
  // in all.
  if (digits.size() % 2) out[j++] = char(nibble(digits[i++]));
  for (; i < digits.size(); i += 2) out[j++] = char(nibble(digits[i]) << 4 | nibble(digits[i + 1]));
  return out;
}

py::int_ int_from_be(std::string_view be, bool negative) {
  PyObject* o;
  // Up to eight bytes fit an unsigned 64-bit value, and empty input gives 0 here without reaching
  // PyLong_FromString, which rejects an empty text. Leading zero bytes are harmless on either
  // path.
  if (be.size() <= 8) {
    unsigned long long v = 0;
    for (unsigned char c : be) v = v << 8 | c;
    o = PyLong_FromUnsignedLongLong(v);
  } else {
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(be.size() * 2);
    for (unsigned char c : be) {
      hex.push_back(kHex[c >> 4]);
      hex.push_back(kHex[c & 15]);
    }
    // Base 16 is converted in linear time and is exempt from Python's limit on the digits of
    // decimal int conversions.
    o = PyLong_FromString(hex.c_str(), nullptr, 16);
  }
  py::object v = steal(o);
  // The magnitude is built first and then negated, so a negative zero simply comes out as 0.
  if (negative) v = steal(PyNumber_Negative(v.ptr()));
  return py::reinterpret_steal<py::int_>(v.release());
}

// -- dates ---------------------------------------------------------------------------

bool is_date(py::handle obj) {
  ensure_datetime();
  return PyDate_Check(obj.ptr());
}

bool is_datetime(py::handle obj) {
  ensure_datetime();
  return PyDateTime_Check(obj.ptr());
}

bool to_datetime(py::handle obj, ebics::DateTime& dt) {
  ensure_datetime();
  PyObject* o = obj.ptr();
  // datetime is a subclass of date, so this test admits both and the inner check tells them apart.
  // dt is left unchanged when the result is false.
  if (!PyDate_Check(o)) return false;
  // The reset clears time fields from an earlier use, so a plain date ends with has_time as a
  // fresh DateTime has it.
  dt = ebics::DateTime{};
  dt.year = PyDateTime_GET_YEAR(o);
  dt.month = PyDateTime_GET_MONTH(o);
  dt.day = PyDateTime_GET_DAY(o);
  if (PyDateTime_Check(o)) {
    dt.has_time = true;
    dt.hour = PyDateTime_DATE_GET_HOUR(o);
    dt.minute = PyDateTime_DATE_GET_MINUTE(o);
    dt.second = PyDateTime_DATE_GET_SECOND(o);
    dt.microsecond = PyDateTime_DATE_GET_MICROSECOND(o);
  }
  return true;
}

py::object make_date(int year, int month, int day) {
  ensure_datetime();
  // An impossible date such as 30 February makes CPython set ValueError, which steal throws.
  return steal(PyDate_FromDate(year, month, day));
}

py::object from_datetime(const ebics::DateTime& dt) {
  ensure_datetime();
  // has_time alone decides the type: a datetime at midnight comes back as a datetime, not as a
  // date.
  if (!dt.has_time) return steal(PyDate_FromDate(dt.year, dt.month, dt.day));
  return steal(PyDateTime_FromDateAndTime(dt.year, dt.month, dt.day, dt.hour, dt.minute, dt.second, dt.microsecond));
}

// -- JSON ------------------------------------------------------------------------------

namespace {

namespace json = ebics::json;

// Values outside the signed 64-bit range are refused, not rounded. A result of -1 is ambiguous, so
// the error indicator decides whether it is a real -1.
int64_t json_int(py::handle h) {
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(h.ptr(), &overflow);
  if (overflow) throw py::value_error("integer too large for JSON output");
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  return v;
}

// Turns a key into the text JSON needs. bool is tested before int because True is also an int and
// would otherwise become "1" instead of "true".
std::string json_key(py::handle k) {
  PyObject* o = k.ptr();
  if (PyUnicode_Check(o)) return utf8(k);
  if (PyBytes_Check(o)) return std::string(PyBytes_AS_STRING(o), size_t(PyBytes_GET_SIZE(o)));
  if (o == Py_None) return "null";
  if (PyBool_Check(o)) return o == Py_True ? "true" : "false";
  if (PyLong_Check(o)) return std::to_string(json_int(k));
  if (PyFloat_Check(o)) return json::float_repr(PyFloat_AS_DOUBLE(o));
  throw py::type_error("keys must be str, int, float, bool or None, not " + type_name(k));
}

// Byte strings count as UTF-8 text, the way the stored records were first
// written.
json::Value json_of(py::handle h, std::vector<PyObject*>& path) {
  PyObject* o = h.ptr();
  if (o == Py_None) return json::Value();
  if (PyBool_Check(o)) return json::Value(o == Py_True);
  if (PyLong_Check(o)) return json::Value(json_int(h));
  if (PyFloat_Check(o)) return json::Value(PyFloat_AS_DOUBLE(o));
  if (PyUnicode_Check(o)) return json::Value(utf8(h));
  if (PyBytes_Check(o)) return json::Value(std::string(PyBytes_AS_STRING(o), size_t(PyBytes_GET_SIZE(o))));
  bool is_dict = PyDict_Check(o), is_list = PyList_Check(o) || PyTuple_Check(o);
  if (!is_dict && !is_list) {
    // Other mappings (an OrderedDict is a dict already) in their own order.
    static PyObject* mapping = py::object(py::module_::import("collections.abc").attr("Mapping")).release().ptr();
    // The instance check can run Python code through the abstract base class, hence the separate
    // error result. Anything that passes is handled like a dict below.
    int r = PyObject_IsInstance(o, mapping);
    if (r < 0) throw py::error_already_set();
    if (!r) throw py::type_error("Object of type " + type_name(h) + " is not JSON serializable");
    is_dict = true;
  }
  // Comparison is by identity and only against enclosing containers, so one list used twice side
  // by side is accepted, while a list that contains itself is refused.
  for (PyObject* p : path)
    if (p == o) throw py::value_error("Circular reference detected");
  // The limit bounds the C++ recursion: 500 nested containers pass and the 501st raises
  // ValueError.
  if (path.size() >= 500) throw py::value_error("JSON value nested too deeply");
  path.push_back(o);
  json::Value out;
  if (is_dict) {
    json::Object obj;
    // Calling items() serves dicts and other mappings alike and keeps their order. Keys that turn
    // into the same text, such as 1 and "1", are both appended.
    py::object items = py::reinterpret_borrow<py::object>(h).attr("items")();
    for (py::handle kv : items) {
      auto t = kv.cast<py::tuple>();
      obj.emplace_back(json_key(t[0]), json_of(t[1], path));
    }
    out = json::Value(std::move(obj));
  } else {
    json::Array arr;
    py::sequence seq = py::reinterpret_borrow<py::sequence>(h);
    arr.reserve(size_t(py::len(seq)));
    for (py::handle e : seq) arr.push_back(json_of(e, path));
    out = json::Value(std::move(arr));
  }
  // Must undo the push above, or a sibling that refers to the same container would be taken for a
  // cycle. After an exception the whole vector is dropped by to_json, so no clean-up is needed
  // there.
  path.pop_back();
  return out;
}

}  // namespace

json::Value to_json(py::handle obj) {
  std::vector<PyObject*> path;
  return json_of(obj, path);
}

py::object from_json(const json::Value& v) {
  switch (v.type()) {
    case json::Value::Type::Null: return py::none();
    case json::Value::Type::Bool: return py::bool_(v.as_bool());
    case json::Value::Type::Int: return py::int_(v.as_int());
    case json::Value::Type::Double: return py::float_(v.as_double());
    case json::Value::Type::String: return str_pass(v.as_string());
    case json::Value::Type::Array: {
      py::list l;
      for (const auto& e : v.as_array()) l.append(from_json(e));
      return l;
    }
    case json::Value::Type::Object: {
      py::dict d;
      // When a member name occurs twice, the later value replaces the earlier one, as in Python's
      // json.loads.
      for (const auto& [k, e] : v.as_object()) d[str_pass(k)] = from_json(e);
      return d;
    }
  }
  return py::none();
}

// -- exceptions ------------------------------------------------------------------------

namespace {

py::dict& exception_registry() {
  static py::dict* d = new py::dict();  // lives as long as the process
  return *d;
}

// Owns the reference made in init_convert and is never released, so the table row can use it at
// any later time.
PyObject* xml_syntax_error = nullptr;

// PyErr_SetObject unpacks a tuple into constructor arguments, so (code, message) becomes cls(code,
// message). The fallback keeps the error visible when the package has not registered its class.
void set_registered(const char* name, py::tuple args, PyObject* fallback) {
  PyObject* cls = registered_exception(name);
  PyErr_SetObject(cls ? cls : fallback, args.ptr());
}

void set_message(PyObject* cls, const std::exception& e) { PyErr_SetObject(cls, to_str(e.what()).ptr()); }

// The host's decimal type reports a malformed amount in its own words; for
// text it would accept but a statement must not hold (NaN, exponents,
// signs), the same error class is raised.
void set_decimal_error(const ebics::swift::DecimalError& e) {
  // Decimal is called on the text first, so input such as "12x" normally fails with Python's own
  // error. "NaN" is accepted by Decimal, so that result is dropped and InvalidOperation is raised
  // by hand.
  py::module_ decimal = py::module_::import("decimal");
  // Any bytes decode (a Latin-1 amount in a bytes statement must still end
  // as the decimal error, not as a UnicodeDecodeError).
  PyObject* value = PyObject_CallOneArg(py::object(decimal.attr("Decimal")).ptr(), to_str(e.text()).ptr());
  if (!value) return;  // the host's own error is set
  Py_DECREF(value);
  py::list conditions;
  conditions.append(decimal.attr("ConversionSyntax"));
  // The list goes into a one-element tuple so that it arrives as the single argument, the form
  // Python's decimal module uses for this error.
  py::tuple args = py::make_tuple(conditions);
  PyErr_SetObject(py::object(decimal.attr("InvalidOperation")).ptr(), args.ptr());
}

// urllib.error.HTTPError(url, code, msg, hdrs, fp) and URLError(reason), as
// the host's HTTP client raises them; a time-out's reason is a TimeoutError.
void set_http_error(const ebics::HttpError& e) {
  py::object cls = py::module_::import("urllib.error").attr("HTTPError");
  py::object err = cls(to_str(e.url()), e.status(), to_str(e.reason()), py::none(), py::none());
  // The value is already an instance of the class, so Python raises it as it is and does not call
  // the constructor again.
  PyErr_SetObject(cls.ptr(), err.ptr());
}
void set_url_error(const ebics::URLError& e) {
  py::object cls = py::module_::import("urllib.error").attr("URLError");
  py::object reason = to_str(e.reason());
  if (e.timed_out()) reason = py::reinterpret_borrow<py::object>(PyExc_TimeoutError)(reason);
  py::object err = cls(reason);
  PyErr_SetObject(cls.ptr(), err.ptr());
}

// The class is looked up at the time of the error, so the host module is imported only when it is
// needed. An import failure leaves as error_already_set.
void set_host_error(const char* module, const char* attr, std::string_view message) {
  py::object cls = py::module_::import(module).attr(attr);
  PyErr_SetObject(cls.ptr(), to_str(message).ptr());
}

// One table row: a test for a core class and the function that sets its Python error. Rows are
// tried from the top, so a derived class must stand above its base or the base's row would take
// it.
struct ErrorRow {
  bool (*matches)(const std::exception&);
  void (*set)(const std::exception&);
};

// The dynamic cast also works sideways: CarriedError is no std::exception, but a HostError derives
// from both it and a core class, so the cast finds it through the complete object.
template <class E>
bool is(const std::exception& e) {
  return dynamic_cast<const E*>(&e) != nullptr;
}
// To be used only after is<E> has matched; otherwise the reference cast throws std::bad_cast.
template <class E>
const E& as(const std::exception& e) {
  return dynamic_cast<const E&>(e);
}

// The core's exception classes and what Python sees of them, most derived
// first: the first matching row raises.
const ErrorRow kErrorTable[] = {
    // A Python error that passed through the core unchanged.
    {is<CarriedError>, [](const std::exception& e) { const_cast<CarriedError&>(as<CarriedError>(e)).restore(); }},
    // Subsystems' classes with a Python class of their own.
    {is<ebics::swift::DecimalError>, [](const std::exception& e) { set_decimal_error(as<ebics::swift::DecimalError>(e)); }},
    {is<ebics::datev::TargetExists>, [](const std::exception&) { PyErr_SetString(PyExc_OSError, "path already exists"); }},
    {is<ebics::crypto::ZlibError>, [](const std::exception& e) { set_host_error("zlib", "error", e.what()); }},
    {is<ebics::protocol::BadZipFile>, [](const std::exception& e) { set_host_error("zipfile", "BadZipFile", e.what()); }},
    {is<ebics::HttpError>, [](const std::exception& e) { set_http_error(as<ebics::HttpError>(e)); }},
    {is<ebics::URLError>, [](const std::exception& e) { set_url_error(as<ebics::URLError>(e)); }},
    {is<ebics::bankdata::NotFound>,
     [](const std::exception& e) { set_registered("LedgerixError", py::make_tuple(to_str(e.what())), PyExc_ValueError); }},
    // The core's general classes (ebics/error.hpp).
    {is<ebics::OSError>,
     [](const std::exception& x) {
       const auto& e = as<ebics::OSError>(x);
       py::tuple args = e.filename().empty() ? py::make_tuple(e.err(), to_str(e.what()))
                                             : py::make_tuple(e.err(), to_str(e.what()), to_str(e.filename()));
       PyErr_SetObject(PyExc_OSError, args.ptr());
     }},
    {is<ebics::XMLSyntaxError>, [](const std::exception& e) { set_message(xml_syntax_error, e); }},
    {is<ebics::EbicsTechnicalError>,
     [](const std::exception& x) {
       const auto& e = as<ebics::EbicsTechnicalError>(x);
       set_registered("EbicsTechnicalError", py::make_tuple(e.code(), to_str(e.what())), PyExc_RuntimeError);
     }},
    {is<ebics::EbicsFunctionalError>,
     [](const std::exception& x) {
       const auto& e = as<ebics::EbicsFunctionalError>(x);
       set_registered("EbicsFunctionalError", py::make_tuple(e.code(), to_str(e.what())), PyExc_RuntimeError);
     }},
    {is<ebics::EbicsVerificationError>,
     [](const std::exception& e) {
       set_registered("EbicsVerificationError", py::make_tuple(to_str(e.what())), PyExc_RuntimeError);
     }},
    {is<ebics::SWIFTParserError>,
     [](const std::exception& e) { set_registered("SWIFTParserError", py::make_tuple(to_str(e.what())), PyExc_ValueError); }},
    {is<ebics::ValueError>, [](const std::exception& e) { set_message(PyExc_ValueError, e); }},
    {is<ebics::TypeError>, [](const std::exception& e) { set_message(PyExc_TypeError, e); }},
    {is<ebics::KeyError>, [](const std::exception& e) { set_message(PyExc_KeyError, e); }},
    {is<ebics::AttributeError>, [](const std::exception& e) { set_message(PyExc_AttributeError, e); }},
    {is<ebics::RuntimeError>, [](const std::exception& e) { set_message(PyExc_RuntimeError, e); }},
    {is<ebics::NotImplementedError>, [](const std::exception& e) { set_message(PyExc_NotImplementedError, e); }},
    {is<ebics::ZeroDivisionError>, [](const std::exception& e) { set_message(PyExc_ZeroDivisionError, e); }},
    {is<ebics::OverflowError>, [](const std::exception& e) { set_message(PyExc_OverflowError, e); }},
    {is<ebics::Error>, [](const std::exception& e) { set_message(PyExc_RuntimeError, e); }},
};

// A bare rethrow passes the original exception to the next translator, which is how pybind11
// expects a translator to decline.
void translate(std::exception_ptr p) {
  try {
    if (p) std::rethrow_exception(p);
  } catch (const std::exception& e) {
    // pybind11's own exceptions (error_already_set, type_error, ...) match
    // no row and go on to pybind11's translator.
    if (!set_python_error(e)) throw;
  }
}

}  // namespace

bool set_python_error(const std::exception& e) {
  for (const ErrorRow& row : kErrorTable) {
    if (row.matches(e)) {
      // Setting the error can itself run Python code, such as an import or a constructor. An error
      // from there replaces the intended one, and the result is still true because some Python
      // error is set.
      try {
        row.set(e);
      } catch (py::error_already_set& err) {
        err.restore();  // making the exception failed: that error is raised
      }
      return true;
    }
  }
  return false;
}

// Registering a name again replaces the class. For None the key is checked first, since deleting a
// missing one would leave a KeyError set.
void register_exception(const std::string& name, py::handle cls) {
  auto& reg = exception_registry();
  py::str key(name);
  if (cls.is_none()) {
    if (reg.contains(key)) PyDict_DelItem(reg.ptr(), key.ptr());
    return;
  }
  reg[key] = cls;
}

PyObject* registered_exception(const char* name) {
  PyObject* cls = PyDict_GetItemString(exception_registry().ptr(), name);
  return cls;  // borrowed; the registry keeps it
}

void raise_registered(const char* name, py::tuple args) {
  // The error has to be set before the throw, because error_already_set takes whatever Python
  // error is current at that moment.
  set_registered(name, std::move(args), PyExc_RuntimeError);
  throw py::error_already_set();
}

void raise_host(const char* module, const char* attr, std::string_view message) {
  set_host_error(module, attr, message);
  throw py::error_already_set();
}

void init_convert(py::module_& m) {
  ensure_datetime();
  m.def(
      "_register_exception", [](const std::string& name, py::object cls) { register_exception(name, cls); },
      py::arg("name"), py::arg("cls"), "Registers a package exception class that the core raises by name.");
  // Deriving from SyntaxError lets Python code that catches SyntaxError catch this one too.
  xml_syntax_error = PyErr_NewException("ebics._core.XMLSyntaxError", PyExc_SyntaxError, nullptr);
  if (!xml_syntax_error) throw py::error_already_set();
  // The module attribute takes a reference of its own, so deleting it from the module does not
  // invalidate the pointer the table uses.
  m.attr("XMLSyntaxError") = py::reinterpret_borrow<py::object>(xml_syntax_error);
  py::register_exception_translator(&translate);
}

// -- fast calls --------------------------------------------------------------------

py::object fast_function(const char* name, FastFunction fn, const char* doc, const char* module) {
  // Lives as long as the function object, that is, the process.
  auto* def = new PyMethodDef{name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn)),
                              METH_FASTCALL | METH_KEYWORDS, doc};
  py::str mod(module);
  // The self argument is null, so fn must not rely on it. CPython keeps the pointer to def without
  // copying it, but takes its own reference to the module name.
  return steal(PyCFunction_NewEx(def, nullptr, mod.ptr()));
}

void def_fast(py::module_& m, const char* name, FastFunction fn, const char* doc, const char* module) {
  m.attr(name) = fast_function(name, fn, doc, module);
}

// CPython passes positional values first in args, followed by the keyword values in the order of
// kwnames. The pointers stored in out are borrowed and valid only during the call.
void parse_fast(const char* fname, std::initializer_list<const char*> names, PyObject* const* args,
                Py_ssize_t nargs, PyObject* kwnames, PyObject** out, std::vector<Py_ssize_t>* rest) {
  const Py_ssize_t n = Py_ssize_t(names.size());
  if (nargs > n)
    throw py::type_error(std::string(fname) + "() takes at most " + std::to_string(n) + " arguments (" +
                         std::to_string(nargs) + " given)");
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
  if (!kwnames) return;
  // Each bit marks a filled parameter. With one positional argument the mask is 1; a keyword for
  // slot 1 then finds its bit clear and makes the mask 3. Shifting a 64-bit value by 64 is
  // undefined, hence the separate case.
  uint64_t given = nargs >= 64 ? ~uint64_t(0) : (uint64_t(1) << nargs) - 1;  // at most 64 parameters
  const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    Py_ssize_t slot = -1, i = 0;
    for (const char* name : names) {
      if (PyUnicode_CompareWithASCIIString(key, name) == 0) {
        slot = i;
        break;
      }
      ++i;
    }
    if (slot < 0) {
      if (rest) {
        // The caller finds the matching value at args[nargs + k].
        rest->push_back(k);
        continue;
      }
      throw py::type_error(std::string(fname) + "() got an unexpected keyword argument '" + utf8(key) + "'");
    }
    // Catches a keyword that names a parameter already filled by position, such as f(1, a=2) when
    // a is the first name.
    if (given >> slot & 1)
      throw py::type_error(std::string(fname) + "() got multiple values for argument '" + utf8(key) + "'");
    given |= uint64_t(1) << slot;
    out[slot] = args[nargs + k];
  }
}

// Must be called from inside a catch block, since the bare throw rethrows the current exception
// and ends the program if there is none. pybind11's two types are caught before std::exception,
// which is their base and would otherwise take them.
void set_current_error() noexcept {
  try {
    throw;
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (py::builtin_exception& e) {
    e.set_error();
  } catch (const std::exception& e) {
    // An exception without a table row, such as std::bad_alloc, ends as RuntimeError with its
    // what() text.
    if (!set_python_error(e)) PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
  }
}

// -- publishing ----------------------------------------------------------------------

void set_module(py::handle obj, const char* module) { py::setattr(obj, "__module__", py::str(module)); }

}  // namespace ebics::binding
