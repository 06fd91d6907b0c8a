// Encodings, dates, block formatting and the lock-directory primitives.
#include "common.hpp"

#include <chrono>
#include <exception>
#include <functional>
#include <thread>

#include "ebics/encoding.hpp"
#include "ebics/error.hpp"
#include "ebics/lockfile.hpp"
#include "ebics/pystr.hpp"

namespace b = ebics::binding;

namespace {

using ebics::binding::type_name;

py::object bytes_to_long(py::handle s) {
  if (!ebics::binding::truthy(s)) return py::int_(0);
  if (!PyBytes_Check(s.ptr()) && !PyByteArray_Check(s.ptr()) && !PyMemoryView_Check(s.ptr()))
    throw py::type_error("a bytes-like object is required, not '" + type_name(s) + "'");
  return b::int_from_be(b::bytes_arg(s, "s"));
}

py::bytes long_to_bytes(py::handle n) {
  py::object value = py::reinterpret_borrow<py::object>(n);
  if (!PyLong_Check(n.ptr())) {
    // Zero and negative numbers of any type are empty; only a positive one
    // meets the hex formatting, which takes integers alone.
    int le = PyObject_RichCompareBool(n.ptr(), py::int_(0).ptr(), Py_LE);
    if (le < 0) throw py::error_already_set();
    if (le) return py::bytes("");
    if (!PyIndex_Check(n.ptr()))
      throw py::type_error("%x format: an integer is required, not " + type_name(n));
    value = py::reinterpret_steal<py::object>(PyNumber_Index(n.ptr()));
    if (!value) throw py::error_already_set();
  }
  bool neg = false;
  std::string be = b::int_to_be(value, &neg);
  if (neg) return py::bytes("");
  return b::to_bytes(be);
}

std::string mod97_check_digit(py::handle value) {
  if (!b::is_text(value))
    throw py::attribute_error("'" + type_name(value) + "' object has no attribute 'upper'");
  return ebics::mod97_check_digit(b::text_arg(value, "value"));
}

std::string b36encode(py::handle number) {
  if (!ebics::binding::truthy(number)) return "0";
  if (PyFloat_Check(number.ptr()))
    throw py::type_error("string indices must be integers, not 'float'");
  if (!PyLong_Check(number.ptr()))
    throw py::type_error("unsupported operand type(s) for divmod(): '" + type_name(number) + "' and 'int'");
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
  if (overflow == 0) {
    if (v < 0) throw ebics::ValueError("b36encode needs a non-negative number");
    return ebics::b36encode(uint64_t(v));
  }
  bool neg = false;
  std::string be = b::int_to_be(number, &neg);
  if (neg) throw ebics::ValueError("b36encode needs a non-negative number");
  return ebics::b36encode_be(be);
}

py::int_ b36decode(py::handle number) {
  if (!b::is_text(number)) throw py::type_error("int() can't convert non-string with explicit base");
  std::string text = b::text_arg(number, "number");
  // The host's limit on digits for integer conversion (640 at the least):
  // reading digits costs time quadratic in their number.
  if (text.size() > 640) {
    long limit = py::module_::import("sys").attr("get_int_max_str_digits")().cast<long>();
    size_t digits = 0;
    for (char c : text) digits += ebics::pystr::is_alnum(c) ? 1 : 0;
    if (limit > 0 && digits > size_t(limit))
      throw ebics::ValueError("Exceeds the limit (" + std::to_string(limit) +
                              " digits) for integer string conversion: value has " + std::to_string(digits) +
                              " digits; use sys.set_int_max_str_digits() to increase the limit");
  }
  ebics::BigInt v;
  if (!ebics::b36decode(text, v))
    throw ebics::ValueError("invalid literal for int() with base 36: " + std::string(py::repr(number)));
  return b::int_from_be(v.magnitude, v.negative);
}

py::object parse_iso8601(py::handle value) {
  if (!ebics::binding::truthy(value)) return py::none();
  std::string text;
  if (PyUnicode_Check(value.ptr())) {
    // One byte per character so that positions count characters; characters
    // beyond ASCII are never part of a number.
    Py_ssize_t n = PyUnicode_GET_LENGTH(value.ptr());
    text.resize(size_t(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      Py_UCS4 c = PyUnicode_READ_CHAR(value.ptr(), i);
      text[size_t(i)] = c < 0x80 ? char(c) : char(0x80);
    }
  } else if (PyBytes_Check(value.ptr())) {
    text = b::text_arg(value, "value");
  } else {
    throw py::type_error("'" + type_name(value) + "' object is not subscriptable");
  }
  auto dt = ebics::parse_iso8601(text);
  if (!dt) return py::none();
  return b::from_datetime(*dt);
}

std::string block_format(py::handle text, py::handle blocksize, py::handle separator, py::handle width,
                         py::handle fill) {
  if (!PyUnicode_Check(text.ptr()))
    throw py::attribute_error("'" + type_name(text) + "' object has no attribute 'upper'");
  if (!PyLong_Check(blocksize.ptr())) throw py::type_error("blocksize must be an integer");
  // Integers beyond 64 bits act as the largest ones: one block, one line.
  int overflow = 0;
  int64_t bs = PyLong_AsLongLongAndOverflow(blocksize.ptr(), &overflow);
  if (overflow) bs = overflow > 0 ? INT64_MAX : INT64_MIN;
  int64_t w = 0;
  // Any false width or fill (None, 0, "") means none.
  if (ebics::binding::truthy(width)) {
    if (!PyLong_Check(width.ptr())) throw py::type_error("width must be an integer");
    w = PyLong_AsLongLongAndOverflow(width.ptr(), &overflow);
    if (overflow < 0) throw ebics::ValueError("invalid width " + std::string(py::repr(width)) + " (must be > 0)");
    if (overflow > 0) w = INT64_MAX;
  }
  std::string f;
  if (ebics::binding::truthy(fill)) f = b::text_arg(fill, "fill", false);
  return ebics::block_format(b::text_arg(text, "text"), bs, b::text_arg(separator, "separator", false), w, f);
}

}  // namespace

void init_utils(py::module_& m) {
  m.def("bytes_to_long", &bytes_to_long);
  m.def("long_to_bytes", &long_to_bytes);
  m.def("mod97_check_digit", &mod97_check_digit);
  m.def("b36encode", &b36encode);
  m.def("b36decode", &b36decode);
  m.def("iso_timestamp", [] { return ebics::iso_timestamp(); });
  m.def("parse_iso8601", &parse_iso8601);
  m.def("block_format", &block_format);

  m.def("abspath", [](py::handle p) { return b::fs_str(ebics::abspath(b::fs_path(p))); });
  m.def("is_regular_file", [](py::handle p) { return ebics::is_regular_file(b::fs_path(p)); });
  m.def("try_make_lock_dir", [](py::handle d) { return ebics::try_make_lock_dir(b::fs_path(d)); });
  // The wait runs without the GIL. Only the main thread takes it between
  // tries, to run signal handlers (Ctrl-C ends the wait with the handler's
  // exception); no other thread can receive one. A daemon thread that
  // still waits at interpreter exit is ended by the host when it takes the
  // GIL back; that happens here outside any destructor and with no Python
  // object of ours alive, so the thread's forced exit unwinds cleanly
  // instead of aborting the process.
  m.def("acquire_lock_dir", [](py::handle d, double timeout) {
    std::string dir = b::fs_path(d);
    py::object main_thread = py::module_::import("threading").attr("main_thread")().attr("ident");
    const bool is_main = main_thread.cast<unsigned long>() == PyThread_get_thread_ident();
    main_thread = py::object();
    std::function<void()> between_tries;
    if (is_main)
      between_tries = [] {
        py::gil_scoped_acquire gil;
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
      };
    std::exception_ptr failure;
    PyThreadState* state = PyEval_SaveThread();
    try {
      ebics::acquire_lock_dir(dir, timeout, [&] {
        if (between_tries) between_tries();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      });
    } catch (...) {
      failure = std::current_exception();
    }
    PyEval_RestoreThread(state);
    if (failure) std::rethrow_exception(failure);
  });
  m.def("release_lock_dir", [](py::handle d) { ebics::release_lock_dir(b::fs_path(d)); });
}
