#include "common.hpp"

#include <datetime.h>

#include <pybind11/stl.h>

#include <mutex>
#include <unordered_map>

#include "ebics/error.hpp"
#include "ebics/log.hpp"

namespace ebics::binding {

namespace {

py::dict& exception_registry() {
  static py::dict* d = new py::dict();  // lives as long as the process
  return *d;
}

PyObject* xml_syntax_error = nullptr;

// Forwards the core's records to Python's logging, unformatted.
class PySink : public ebics::log::Sink {
 public:
  bool enabled(std::string_view logger, int level) override {
    py::gil_scoped_acquire gil;
    try {
      return get(logger).attr("isEnabledFor")(level).cast<bool>();
    } catch (py::error_already_set&) {
      return false;
    }
  }

  void write(std::string_view logger, int level, std::string_view format,
             const std::vector<ebics::log::Arg>& args) override {
    py::gil_scoped_acquire gil;
    try {
      py::tuple pargs(args.size() + 2);
      pargs[0] = py::int_(level);
      pargs[1] = to_str(format);
      for (size_t i = 0; i < args.size(); ++i) {
        const auto& a = args[i];
        if (auto s = std::get_if<std::string>(&a))
          pargs[i + 2] = to_str(*s);
        else if (auto n = std::get_if<int64_t>(&a))
          pargs[i + 2] = py::int_(*n);
        else if (auto d = std::get_if<double>(&a))
          pargs[i + 2] = py::float_(*d);
        else
          pargs[i + 2] = py::bytes(std::get<ebics::log::Bytes>(a).data);
      }
      get(logger).attr("log")(*pargs);
    } catch (py::error_already_set& e) {
      e.discard_as_unraisable("ebics logging");
    }
  }

 private:
  py::object get(std::string_view name) {
    std::string key(name);
    auto it = loggers_.find(key);
    if (it != loggers_.end()) return it->second;
    py::object lg = py::module_::import("logging").attr("getLogger")(key);
    loggers_.emplace(key, lg);
    return lg;
  }
  std::unordered_map<std::string, py::object> loggers_;
};

void set_error(const char* registered, py::tuple args, PyObject* fallback) {
  PyObject* cls = registered_exception(registered);
  if (!cls) cls = fallback;
  PyErr_SetObject(cls, args.ptr());
}

}  // namespace

PyObject* registered_exception(const char* name) {
  auto& reg = exception_registry();
  if (!reg.contains(name)) return nullptr;
  return reg[name].ptr();
}

void raise_registered(const char* name, py::tuple args) {
  set_error(name, std::move(args), PyExc_RuntimeError);
  throw py::error_already_set();
}

void init_common(py::module_& m) {
  // libstdc++ allocates a thread's exception state on its first throw, and
  // an allocation failure there aborts the process. One throw now, at import,
  // makes that allocation while memory is there, so a later failure under
  // memory pressure reaches the caller as MemoryError.
  try {
    throw std::bad_alloc();
  } catch (const std::bad_alloc&) {
  }

  m.def("_register_exception", [](const std::string& name, py::object cls) {
    exception_registry()[py::str(name)] = cls;
  });

  xml_syntax_error = PyErr_NewException("ebics._core.XMLSyntaxError", PyExc_SyntaxError, nullptr);
  m.attr("XMLSyntaxError") = py::reinterpret_borrow<py::object>(xml_syntax_error);

  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const ebics::ValueError& e) {
      PyErr_SetObject(PyExc_ValueError, to_str(e.what()).ptr());
    } catch (const ebics::TypeError& e) {
      PyErr_SetObject(PyExc_TypeError, to_str(e.what()).ptr());
    } catch (const ebics::KeyError& e) {
      PyErr_SetObject(PyExc_KeyError, to_str(e.what()).ptr());
    } catch (const ebics::AttributeError& e) {
      PyErr_SetObject(PyExc_AttributeError, to_str(e.what()).ptr());
    } catch (const ebics::RuntimeError& e) {
      PyErr_SetObject(PyExc_RuntimeError, to_str(e.what()).ptr());
    } catch (const ebics::NotImplementedError& e) {
      PyErr_SetObject(PyExc_NotImplementedError, to_str(e.what()).ptr());
    } catch (const ebics::ZeroDivisionError& e) {
      PyErr_SetObject(PyExc_ZeroDivisionError, to_str(e.what()).ptr());
    } catch (const ebics::OverflowError& e) {
      PyErr_SetObject(PyExc_OverflowError, to_str(e.what()).ptr());
    } catch (const ebics::OSError& e) {
      py::object args;
      if (e.filename().empty())
        args = py::make_tuple(e.err(), to_str(e.what()));
      else
        args = py::make_tuple(e.err(), to_str(e.what()), to_str(e.filename()));
      PyErr_SetObject(PyExc_OSError, args.ptr());
    } catch (const ebics::XMLSyntaxError& e) {
      PyErr_SetObject(xml_syntax_error, to_str(e.what()).ptr());
    } catch (const ebics::EbicsTechnicalError& e) {
      set_error("EbicsTechnicalError", py::make_tuple(e.code(), to_str(e.what())), PyExc_RuntimeError);
    } catch (const ebics::EbicsFunctionalError& e) {
      set_error("EbicsFunctionalError", py::make_tuple(e.code(), to_str(e.what())), PyExc_RuntimeError);
    } catch (const ebics::EbicsVerificationError& e) {
      set_error("EbicsVerificationError", py::make_tuple(to_str(e.what())), PyExc_RuntimeError);
    } catch (const ebics::SWIFTParserError& e) {
      set_error("SWIFTParserError", py::make_tuple(to_str(e.what())), PyExc_ValueError);
    } catch (const ebics::Error& e) {
      PyErr_SetObject(PyExc_RuntimeError, to_str(e.what()).ptr());
    }
  });

  ebics::log::set_sink(std::make_shared<PySink>());
}

bool is_text(py::handle h) { return PyUnicode_Check(h.ptr()) || PyBytes_Check(h.ptr()); }

std::string text_arg(py::handle h, const char* what, bool allow_bytes) {
  if (PyUnicode_Check(h.ptr())) {
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(h.ptr(), &n);
    if (!s) throw py::error_already_set();
    return std::string(s, size_t(n));
  }
  if (allow_bytes && PyBytes_Check(h.ptr()))
    return std::string(PyBytes_AS_STRING(h.ptr()), size_t(PyBytes_GET_SIZE(h.ptr())));
  throw py::type_error(std::string(what) + " must be text, not " +
                       std::string(py::str(py::type::handle_of(h).attr("__name__"))));
}

std::string bytes_arg(py::handle h, const char* what) {
  if (PyBytes_Check(h.ptr()))
    return std::string(PyBytes_AS_STRING(h.ptr()), size_t(PyBytes_GET_SIZE(h.ptr())));
  if (PyObject_CheckBuffer(h.ptr())) {
    Py_buffer view;
    if (PyObject_GetBuffer(h.ptr(), &view, PyBUF_SIMPLE) != 0) throw py::error_already_set();
    std::string out(static_cast<const char*>(view.buf), size_t(view.len));
    PyBuffer_Release(&view);
    return out;
  }
  throw py::type_error(std::string(what) + " must be a bytes-like object, not " +
                       std::string(py::str(py::type::handle_of(h).attr("__name__"))));
}

std::string int_to_be(py::handle n, bool* negative) {
  if (!PyLong_Check(n.ptr())) throw py::type_error("an integer is required");
  PyObject* o = n.ptr();
  int sign = _PyLong_Sign(o);
  if (negative) *negative = sign < 0;
  py::object mag = sign < 0 ? py::reinterpret_steal<py::object>(PyNumber_Negative(o))
                            : py::reinterpret_borrow<py::object>(n);
  if (!mag) throw py::error_already_set();
  size_t bits = _PyLong_NumBits(mag.ptr());
  size_t len = (bits + 7) / 8;
  std::string out(len, '\0');
  if (len && _PyLong_AsByteArray(reinterpret_cast<PyLongObject*>(mag.ptr()),
                                 reinterpret_cast<unsigned char*>(out.data()), len, 0, 0) != 0)
    throw py::error_already_set();
  return out;
}

py::int_ int_from_be(std::string_view be, bool negative) {
  PyObject* o = _PyLong_FromByteArray(reinterpret_cast<const unsigned char*>(be.data()), be.size(), 0, 0);
  if (!o) throw py::error_already_set();
  py::int_ v = py::reinterpret_steal<py::int_>(o);
  if (negative) {
    PyObject* neg = PyNumber_Negative(v.ptr());
    if (!neg) throw py::error_already_set();
    return py::reinterpret_steal<py::int_>(neg);
  }
  return v;
}

py::str to_str(std::string_view s) {
  PyObject* o = PyUnicode_DecodeUTF8(s.data(), Py_ssize_t(s.size()), "surrogateescape");
  if (!o) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(o);
}

py::bytes to_bytes(std::string_view s) { return py::bytes(s.data(), s.size()); }

static void ensure_datetime() {
  if (!PyDateTimeAPI) {
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throw py::error_already_set();
  }
}

py::object make_date(int year, int month, int day) {
  ensure_datetime();
  PyObject* o = PyDate_FromDate(year, month, day);
  if (!o) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(o);
}

py::object from_datetime(const ebics::DateTime& dt) {
  ensure_datetime();
  PyObject* o = dt.has_time ? PyDateTime_FromDateAndTime(dt.year, dt.month, dt.day, dt.hour, dt.minute,
                                                         dt.second, dt.microsecond)
                            : PyDate_FromDate(dt.year, dt.month, dt.day);
  if (!o) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(o);
}

bool is_date(py::handle h) {
  ensure_datetime();
  return PyDate_Check(h.ptr());
}

bool is_datetime(py::handle h) {
  ensure_datetime();
  return PyDateTime_Check(h.ptr());
}

bool to_datetime(py::handle h, ebics::DateTime& dt) {
  ensure_datetime();
  PyObject* o = h.ptr();
  if (!PyDate_Check(o)) return false;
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

void set_module(py::handle obj, const char* module) { py::setattr(obj, "__module__", py::str(module)); }

}  // namespace ebics::binding
