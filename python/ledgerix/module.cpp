// The bank-data package Ledgerix: German bank codes, account check digits
// and the SEPA clearing directory, served by the core's BankData.
//
// It stands in for an outside package, so it finds its data the way such a
// package would, through the environment:
//   LEDGERIX_BANKCODE_FILE        the Bundesbank's bank-code file (fixed width)
//   LEDGERIX_SCL_FILE             the Bundesbank's SCL directory excerpt (CSV)
//   LEDGERIX_BANKCODE_VALID_FROM  optional, YYYY-MM-DD: when the bank-code
//   LEDGERIX_BANKCODE_VALID_UNTIL file's validity starts and ends (by default
//                                 the date in its file name and three months)
// Without both files, or with a file it cannot read completely, the import
// fails with ImportError: the package is whole or absent.
#include <pybind11/pybind11.h>

#include <cstdlib>
#include <memory>

#include "convert.hpp"
#include "ebics/bankdata.hpp"
#include "ebics/error.hpp"

namespace py = pybind11;
namespace bd = ebics::bankdata;

namespace {

constexpr char kCapsule[] = "ebics.bankdata.Provider";

std::shared_ptr<bd::BankData>& data() {
  static std::shared_ptr<bd::BankData> d;
  return d;
}

using ebics::binding::type_name;

std::string text_of(py::handle h, const char* what) { return ebics::binding::text_pass(h, what); }

// Bank codes and account numbers as text, or as non-negative integers.
std::string number_text(py::handle h, const char* what) {
  if (PyLong_Check(h.ptr()) && !PyBool_Check(h.ptr())) {
    if (PyObject_RichCompareBool(h.ptr(), py::int_(0).ptr(), Py_LT) == 1)
      throw bd::NotFound(std::string("invalid ") + what);
    return py::str(h);
  }
  return text_of(h, what);
}

py::str out(const std::string& s) {
  PyObject* o = PyUnicode_DecodeUTF8(s.data(), Py_ssize_t(s.size()), "replace");
  if (!o) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(o);
}

std::optional<bd::Date> env_date(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  auto d = bd::parse_date(v);
  if (!d) throw py::import_error(std::string("Ledgerix: ") + name + " must be a date YYYY-MM-DD");
  return d;
}

bd::BankData& loaded() { return *data(); }

}  // namespace

PYBIND11_MODULE(Ledgerix, m) {
  m.doc() = "German bank codes, account check digits and the SEPA clearing directory";

  const char* bank_codes = std::getenv("LEDGERIX_BANKCODE_FILE");
  const char* scl = std::getenv("LEDGERIX_SCL_FILE");
  if (!bank_codes || !*bank_codes || !scl || !*scl)
    throw py::import_error("Ledgerix needs its data files: set LEDGERIX_BANKCODE_FILE and LEDGERIX_SCL_FILE");
  bd::BankData::Files files{bank_codes, scl, env_date("LEDGERIX_BANKCODE_VALID_FROM"),
                            env_date("LEDGERIX_BANKCODE_VALID_UNTIL")};
  try {
    data() = bd::BankData::load(files);
  } catch (const ebics::OSError& e) {
    throw py::import_error("Ledgerix: cannot read " + e.filename() + ": " + e.what());
  } catch (const ebics::Error& e) {
    throw py::import_error(std::string("Ledgerix: ") + e.what());
  }

  // Kept for the life of the process, past the interpreter's own end.
  static auto& error = *new py::exception<bd::NotFound>(m, "LedgerixError", PyExc_ValueError);
  py::register_local_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const bd::NotFound& e) {
      error(e.what());
    } catch (const ebics::Error& e) {
      ebics::binding::set_python_error(e);
    }
  });

  // The same data for C++ callers in this process (the ebics core uses them
  // directly, without a round trip through Python).
  PyObject* native = PyCapsule_New(new std::shared_ptr<bd::Provider>(data()), kCapsule, [](PyObject* c) {
    delete static_cast<std::shared_ptr<bd::Provider>*>(PyCapsule_GetPointer(c, kCapsule));
  });
  if (!native) throw py::error_already_set();
  m.attr("_native") = py::reinterpret_steal<py::object>(native);

  m.def("get_version", [] { return out(loaded().version()); });
  // The data were read completely on import; loading again keeps them.
  m.def("lut_load", [](py::handle level) {
    if (!PyLong_Check(level.ptr())) throw py::type_error("level must be an integer, not " + type_name(level));
  });
  m.def("lut_is_valid", [] { return loaded().is_valid(); });
  m.def("check_iban", [](py::handle iban) { return loaded().check_iban(text_of(iban, "iban")); });
  m.def("get_bic", [](py::handle iban) { return out(loaded().get_bic(text_of(iban, "iban"))); });
  m.def(
      "create_iban",
      [](py::handle bankcode, py::handle account, py::handle bic) -> py::object {
        auto [iban, code] =
            loaded().create_iban(number_text(bankcode, "bank code"), number_text(account, "account number"));
        if (ebics::binding::truthy(bic)) return py::make_tuple(out(iban), out(code));
        return out(iban);
      },
      py::arg("bankcode"), py::arg("account"), py::arg("bic") = false);
  m.def("scl_get_routing", [](py::handle bic) {
    std::string b = text_of(bic, "bic");
    py::dict routing;
    for (const char* scheme : {"sct", "sdd", "cor1", "b2b"}) routing[scheme] = loaded().scl_reachable(b, scheme);
    return routing;
  });
  m.def("scl_get_bankname", [](py::handle bic) { return out(loaded().scl_bankname(text_of(bic, "bic"))); });
  m.def("get_name", [](py::handle bankcode) { return out(loaded().bank_name(number_text(bankcode, "bank code"))); });
}
