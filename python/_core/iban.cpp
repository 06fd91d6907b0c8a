// Binding of the IBAN module, and the adapter that lets the core consult the
// bank-data package Ledgerix through its Python interface.
#include <pybind11/stl.h>

#include "common.hpp"
#include "ebics/bankdata.hpp"
#include "ebics/error.hpp"
#include "ebics/iban.hpp"

namespace b = ebics::binding;
namespace bd = ebics::bankdata;

namespace {

constexpr char kNotLoaded[] = "Ledgerix library not loaded";

// A failure of the package that the core may turn into a false answer
// (NotFound); otherwise it reaches the caller as the package raised it.
using PackageError = b::HostError<bd::NotFound>;

// Text of str or bytes. Lone surrogates are kept as bytes that match no
// pattern, so a check answers False instead of failing on the encoding.
std::string text_of(py::handle h, const char* what) { return b::text_pass(h, what); }

using b::truthy;

// Empty for a false value (None, ""), the text otherwise.
std::string optional_text(py::handle h, const char* what) { return truthy(h) ? text_of(h, what) : std::string(); }

class PyProvider : public bd::Provider {
 public:
  explicit PyProvider(py::handle pkg) : pkg_(pkg.inc_ref().ptr()) {
    py::object err = py::getattr(pkg, "LedgerixError", py::none());
    error_ = err.is_none() ? nullptr : err.release().ptr();
  }
  ~PyProvider() override {
    // At exit the interpreter may be gone before the core's statics.
    if (Py_IsInitialized()) {
      py::gil_scoped_acquire gil;
      Py_XDECREF(pkg_);
      Py_XDECREF(error_);
    }
  }

  bool check_iban(std::string_view iban) override { return truthy(call("check_iban", b::to_str(iban))); }

  std::string get_bic(std::string_view iban) override {
    try {
      return text_of(call("get_bic", b::to_str(iban)), "bic");
    } catch (py::error_already_set& e) {
      if (error_ && e.matches(error_)) throw PackageError(std::move(e), "bank-data package error");
      throw;
    }
  }

  std::pair<std::string, std::string> create_iban(std::string_view bankcode, std::string_view account) override {
    py::object res = call("create_iban", b::to_str(bankcode), b::to_str(account), true);
    return {text_of(res[py::int_(0)], "iban"), text_of(res[py::int_(1)], "bic")};
  }

  bool scl_reachable(std::string_view bic, std::string_view scheme) override {
    py::object routing;
    try {
      routing = call("scl_get_routing", b::to_str(bic));
    } catch (py::error_already_set& e) {
      if (e.matches(PyExc_ValueError)) throw PackageError(std::move(e), "bank-data package error");
      throw;
    }
    if (scheme.empty()) return true;
    return truthy(routing.attr("get")(b::to_str(scheme)));
  }

  std::string scl_bankname(std::string_view bic) override {
    return text_of(call("scl_get_bankname", b::to_str(bic)), "bank name");
  }

  std::string bank_name(std::string_view bankcode) override {
    return text_of(call("get_name", b::to_str(bankcode)), "bank name");
  }

 private:
  template <typename... A>
  py::object call(const char* name, A&&... args) {
    return py::reinterpret_borrow<py::object>(pkg_).attr(name)(std::forward<A>(args)...);
  }

  PyObject* pkg_;
  PyObject* error_ = nullptr;
};

// The package as Python sees it: create_iban hands the caller's values to it
// unchanged. Its error class is registered as "LedgerixError", which the
// core's NotFound becomes. Kept for the life of the process.
PyObject* package = nullptr;

// Empty for a false value (None, ""), a view of the text otherwise; a str
// with lone surrogates is held in `keep`.
std::string_view optional_view(PyObject* o, const char* what, py::object& keep) {
  if (!o || !truthy(o)) return {};
  if (PyUnicode_Check(o)) return b::utf8_view(o, keep);
  if (PyBytes_Check(o)) return std::string_view(PyBytes_AS_STRING(o), size_t(PyBytes_GET_SIZE(o)));
  throw py::type_error(std::string(what) + " must be text, not " + b::type_name(o));
}

constexpr char kCheckIbanDoc[] =
    "check_iban(iban, bic=None, country=None, sepa=False)\n--\n\n"
    "Whether `iban` is valid; with `bic` and `country` also whether\n"
    "they fit it, and with `sepa` whether the holder's or the BIC's\n"
    "country takes part in SEPA (which needs a BIC or a country).";

PyObject* check_iban_fast(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return b::fast_call([&] {
    PyObject* a[4] = {nullptr, nullptr, nullptr, nullptr};
    b::parse_fast("check_iban", {"iban", "bic", "country", "sepa"}, args, nargs, kwnames, a);
    if (!a[0]) throw py::type_error("check_iban() missing required argument 'iban' (pos 1)");
    py::object k0, k1, k2;
    std::string_view iban = optional_view(a[0], "iban", k0);
    if (iban.empty()) Py_RETURN_FALSE;
    std::string_view bic = optional_view(a[1], "bic", k1), country = optional_view(a[2], "country", k2);
    bool sepa = a[3] && truthy(a[3]);
    return PyBool_FromLong(ebics::iban::check_iban(iban, bic, country, sepa));
  });
}

void require_package() {
  if (!ebics::iban::bank_data()) throw ebics::RuntimeError(kNotLoaded);
}

}  // namespace

void init_iban(py::module_& m) {
  m.def("_set_package", [](py::handle pkg) {
    Py_CLEAR(package);
    b::register_exception("LedgerixError", py::none());
    if (pkg.is_none()) {
      ebics::iban::set_bank_data(nullptr);
      return;
    }
    package = pkg.inc_ref().ptr();
    py::object err = py::getattr(pkg, "LedgerixError", py::none());
    b::register_exception("LedgerixError", err);
    // Our own layer hands over its data; any other package is called through
    // its Python functions.
    py::object native = py::getattr(pkg, "_native", py::none());
    if (PyCapsule_IsValid(native.ptr(), "ebics.bankdata.Provider"))
      ebics::iban::set_bank_data(
          *static_cast<std::shared_ptr<bd::Provider>*>(PyCapsule_GetPointer(native.ptr(), "ebics.bankdata.Provider")));
    else
      ebics::iban::set_bank_data(std::make_shared<PyProvider>(pkg));
  });

  // The most frequent call: no pybind11 dispatch, no copies of the texts.
  b::def_fast(m, "check_iban", check_iban_fast, kCheckIbanDoc, "ebics.iban");

  m.def("parse_iban", [](py::handle iban) {
    auto parts = ebics::iban::parse_iban(text_of(iban, "iban"));
    return py::make_tuple(b::to_str(parts[0]), b::to_str(parts[1]), b::to_str(parts[2]), b::to_str(parts[3]));
  });

  m.def("check_bic", [](py::handle bic, py::handle country, py::handle scl) {
    std::string bc = optional_text(bic, "bic");
    if (bc.empty()) return false;
    ebics::iban::Scl request;
    if (truthy(scl))
      request = b::is_text(scl) ? ebics::iban::Scl::for_scheme(text_of(scl, "scl")) : ebics::iban::Scl::listed();
    return ebics::iban::check_bic(bc, optional_text(country, "country"), request);
  });

  m.def("create_iban", [](py::handle bankcode, py::handle account, py::handle bic) -> py::object {
    require_package();
    // The package gets the caller's values as they are and its pair back
    // unchanged.
    if (package) {
      py::object res = py::reinterpret_borrow<py::object>(package).attr("create_iban")(bankcode, account, true);
      return truthy(bic) ? res : py::object(res[py::int_(0)]);
    }
    auto [iban, code] = ebics::iban::create_iban(text_of(bankcode, "bankcode"), text_of(account, "account"));
    if (truthy(bic)) return py::make_tuple(b::to_str(iban), b::to_str(code));
    return b::to_str(iban);
  });

  m.def("get_bic", [](py::handle iban) {
    require_package();
    return b::to_str(ebics::iban::get_bic(text_of(iban, "iban")));
  });

  m.def("get_bankname", [](py::handle iban_or_bic) {
    require_package();
    return b::to_str(ebics::iban::get_bankname(text_of(iban_or_bic, "iban_or_bic")));
  });
}
