// Binding of the SEPA payment documents. The frame's SEPADocument classes
// hold one _Document each; this file converts the host's values and keeps
// the objects the caller handed in, so that the properties give them back
// as they were passed.
#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "common.hpp"
#include "ebics/error.hpp"
#include "ebics/sepa_document.hpp"

namespace sepa = ebics::sepa;
using ebics::binding::is_text;
using ebics::binding::text_arg;
using ebics::binding::to_str;
using ebics::binding::truthy;
using ebics::binding::type_name;

namespace {

// The rendered document as bytes. A document of many payments is tens of
// megabytes copied once into fresh memory: in huge pages that costs a few
// hundred page faults instead of thousands (advice only).
py::bytes document_bytes(const std::string& xml) {
  PyObject* o = PyBytes_FromStringAndSize(nullptr, Py_ssize_t(xml.size()));
  if (!o) throw py::error_already_set();
  char* p = PyBytes_AS_STRING(o);
#ifdef MADV_HUGEPAGE
  // The buffer's start is rounded up and its end down, so only whole 2 MiB pages inside it are
  // advised. An 8 MiB buffer that starts 1 MiB past a boundary gives 6 MiB, or three pages. The
  // rounding also gives madvise the page-aligned start it requires.
  constexpr std::uintptr_t kHuge = std::uintptr_t(2) << 20;
  if (xml.size() >= 4 * kHuge) {
    std::uintptr_t begin = (reinterpret_cast<std::uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
    std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(p) + xml.size()) & ~(kHuge - 1);
    // This has to come before the memcpy, because the first write to a page faults it in. The
    // result is ignored: if the kernel declines, the copy works the same with ordinary pages.
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
  }
#endif
  std::memcpy(p, xml.data(), xml.size());
  return py::reinterpret_steal<py::bytes>(o);
}

// kind records which class doc really points to. credit_transfer() and direct_debit() downcast on
// its word alone, so the two must be set together, as make_document does.
struct PyDocument {
  enum class Kind { Base, CreditTransfer, DirectDebit };
  Kind kind = Kind::Base;
  std::unique_ptr<sepa::Document> doc;
  // The values as passed (the core keeps what it needs of them).
  py::object account, cutoff, batch, cat_purpose;
};

// None is tested first because pybind11 would turn it into an empty shared_ptr instead of failing.
// A failed cast is swallowed so that both cases end in the same TypeError.
std::shared_ptr<sepa::Account> account_arg(py::handle h) {
  if (!h.is_none()) {
    try {
      return h.cast<std::shared_ptr<sepa::Account>>();
    } catch (py::cast_error&) {
    }
  }
  throw ebics::TypeError("account must be of type 'Account'");
}

// The host's text.upper(): anything else has no such method.
std::string upper_arg(py::handle h) {
  if (!is_text(h))
    throw ebics::AttributeError("'" + type_name(h) + "' object has no attribute 'upper'");
  return text_arg(h, "value");
}

// None and zero both mean no cutoff: 0, 0.0 and False come out as nullopt, 1.5 as 1.5. Negative
// numbers are passed on unchanged.
std::optional<double> cutoff_arg(py::handle h) {
  if (h.is_none()) return std::nullopt;
  if (!PyNumber_Check(h.ptr()) || is_text(h)) throw ebics::TypeError("cutoff must be a number of hours");
  double v = py::float_(py::reinterpret_borrow<py::object>(h));
  if (v == 0) return std::nullopt;
  return v;
}

// A code: none when false, else its text (a value of another type can be no
// key of the tables and is refused by them under its printed form).
std::optional<std::string> code_arg(py::handle h) {
  // None and other false values are kept apart: None gives nullopt, while an empty string, 0 or
  // False gives an empty code. A true value that is no text is printed, so 5 becomes "5".
  if (!truthy(h)) {
    if (h.is_none()) return std::nullopt;
    return std::string();
  }
  if (is_text(h)) return text_arg(h, "code");
  return std::string(py::str(h));
}

std::optional<sepa::Text> text_value(py::handle h, const char* what) {
  if (h.is_none()) return std::nullopt;
  // False values that are no text, such as 0 or an empty list, count as empty text; a number like
  // 5 falls through to the AttributeError below.
  if (!truthy(h) && !is_text(h)) return sepa::Text("");
  // Bytes are taken with their explicit length, so a zero byte inside does not cut them short. The
  // second argument tells the core whether the value came as bytes (true) or as str (false).
  if (PyBytes_Check(h.ptr())) return sepa::Text(std::string(PyBytes_AS_STRING(h.ptr()), PyBytes_GET_SIZE(h.ptr())), true);
  if (PyUnicode_Check(h.ptr())) return sepa::Text(text_arg(h, what), false);
  // What is no text has no strip(), as the host would say.
  throw ebics::AttributeError("'" + type_name(h) + "' object has no attribute 'strip'");
}

// A float is read directly. Other numbers go through Python's float(), so True counts as 1.0 and a
// Decimal is rounded to a double. Sign and size are not checked here.
double amount_arg(py::handle h) {
  if (PyFloat_Check(h.ptr())) return PyFloat_AS_DOUBLE(h.ptr());
  if (!PyNumber_Check(h.ptr()) || is_text(h)) throw ebics::TypeError("amount must be a number");
  return py::float_(py::reinterpret_borrow<py::object>(h));
}

sepa::DueDate due_date_arg(py::handle h) {
  // Every false value means no date, so the number 0 never reaches days(). True does, as days(1),
  // because bool is a subclass of int.
  if (!truthy(h)) return sepa::DueDate::none();
  if (PyLong_Check(h.ptr())) {
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(h.ptr(), &overflow);
    // On overflow CPython sets the flag but raises nothing, so the error has to be raised here.
    // Without it the returned -1 would pass as a real number.
    if (overflow) throw ebics::OverflowError("due_date is out of range");
    return sepa::DueDate::days(n);
  }
  if (is_text(h)) return sepa::DueDate::iso(text_arg(h, "due_date"));
  ebics::DateTime dt;
  if (ebics::binding::to_datetime(h, dt))
    return sepa::DueDate::on(sepa::Date{std::chrono::year{dt.year}, std::chrono::month{unsigned(dt.month)},
                                        std::chrono::day{unsigned(dt.day)}});
  // An unsuitable type is not refused here but passed on as other(), which leaves the reaction to
  // the document.
  return sepa::DueDate::other();
}

// The host's objects are stored beside the converted document: with cutoff=0 the core gets
// nullopt, yet the cutoff property still returns 0. release() hands the raw pointer to pybind11,
// which by default takes ownership of a pointer returned from a bound function.
PyDocument* make_document(PyDocument::Kind kind, std::unique_ptr<sepa::Document> doc, py::handle account,
                          py::handle cutoff, py::handle batch, py::handle cat_purpose) {
  auto d = std::make_unique<PyDocument>();
  d->kind = kind;
  d->doc = std::move(doc);
  d->account = py::reinterpret_borrow<py::object>(account);
  d->cutoff = py::reinterpret_borrow<py::object>(cutoff);
  d->batch = py::reinterpret_borrow<py::object>(batch);
  d->cat_purpose = py::reinterpret_borrow<py::object>(cat_purpose);
  return d.release();
}

sepa::CreditTransfer& credit_transfer(PyDocument& d) {
  // The static_cast below has no run-time check of its own; this test is what keeps another kind
  // of document from being read as a CreditTransfer.
  if (d.kind != PyDocument::Kind::CreditTransfer) throw ebics::TypeError("not a credit transfer");
  return static_cast<sepa::CreditTransfer&>(*d.doc);
}
sepa::DirectDebit& direct_debit(PyDocument& d) {
  if (d.kind != PyDocument::Kind::DirectDebit) throw ebics::TypeError("not a direct debit");
  return static_cast<sepa::DirectDebit&>(*d.doc);
}

}  // namespace

void init_sepa_documents(py::module_& m) {
  py::class_<PyDocument>(m, "_Document")
      .def_property_readonly("type", [](PyDocument& d) { return to_str(d.doc->type()); })
      .def_property_readonly("message_id", [](PyDocument& d) { return to_str(d.doc->message_id()); })
      .def_property_readonly("account", [](PyDocument& d) { return d.account; })
      .def_property_readonly("cutoff", [](PyDocument& d) { return d.cutoff; })
      .def_property_readonly("batch", [](PyDocument& d) { return d.batch; })
      .def_property_readonly("cat_purpose", [](PyDocument& d) { return d.cat_purpose; })
      .def_property(
          "scl_check", [](PyDocument& d) { return d.doc->scl_check(); },
          [](PyDocument& d, py::handle v) { d.doc->set_scl_check(truthy(v)); })
      .def_property_readonly("priority", [](PyDocument& d) { return to_str(credit_transfer(d).priority()); })
      .def("__len__", [](PyDocument& d) { return d.doc->size(); })
      .def("groups",
           [](PyDocument& d) {
             py::list out;
             for (const auto& g : d.doc->groups()) out.append(py::cast(g));
             return out;
           })
      // The base step: every payment of a document ends here.
      .def("add_transaction",
           [](PyDocument& d, py::handle account, py::handle amount, py::handle purpose, py::handle eref,
              py::handle ext_purpose, py::handle due_date, py::handle modality) {
             // The account is converted in its own statement so that its error comes first. C++
             // does not fix the order in which the arguments of the next call are evaluated, so
             // with two bad ones either error may appear.
             auto acc = account_arg(account);
             auto trans = d.doc->add_transaction(acc, amount_arg(amount), text_value(purpose, "purpose"),
                                                 text_value(eref, "eref"), code_arg(ext_purpose),
                                                 due_date_arg(due_date), text_arg(modality, "modality"));
             return py::cast(trans);
           })
      // The document's own step: its checks, then the base step.
      .def("add",
           [](PyDocument& d, py::handle account, py::handle amount, py::handle purpose, py::handle eref,
              py::handle ext_purpose, py::handle due_date) {
             auto acc = account_arg(account);
             // Unlike in add_transaction, the amount is also converted ahead of the call, so a bad
             // amount is reported before a bad purpose, reference, code or date.
             double a = amount_arg(amount);
             std::shared_ptr<sepa::SEPATransaction> trans;
             // Everything that is not a credit transfer goes to direct_debit(), whose kind check
             // turns a base document away with a TypeError. render relies on the same rule.
             if (d.kind == PyDocument::Kind::CreditTransfer)
               trans = credit_transfer(d).add_transaction(acc, a, text_value(purpose, "purpose"),
                                                          text_value(eref, "eref"), code_arg(ext_purpose),
                                                          due_date_arg(due_date));
             else
               trans = direct_debit(d).add_transaction(acc, a, text_value(purpose, "purpose"),
                                                       text_value(eref, "eref"), code_arg(ext_purpose),
                                                       due_date_arg(due_date));
             return py::cast(trans);
           })
      // Rendering keeps the GIL: it reads accounts and mandates that other
      // threads of the host could change meanwhile.
      .def("render",
           [](PyDocument& d) {
             if (d.kind == PyDocument::Kind::CreditTransfer) return document_bytes(credit_transfer(d).render());
             return document_bytes(direct_debit(d).render());
           })
      .def("send", [](PyDocument& d, py::handle document, py::handle ebics) {
        std::string_view order_type = d.doc->order_type();
        if (order_type.empty()) throw py::key_error(d.doc->type());
        // The order type doubles as the name of the method called on ebics: for "CCT" this is
        // ebics.CCT(document). The view is copied into a string because a string_view does not
        // promise the terminating zero that attr() needs.
        return ebics.attr(std::string(order_type).c_str())(document);
      });

  m.def("_document", [](py::handle type, py::handle account, py::handle cutoff, py::handle batch,
                        py::handle cat_purpose) {
    std::string t = is_text(type) ? text_arg(type, "type") : std::string(py::str(type));
    auto acc = account_arg(account);
    auto doc = std::make_unique<sepa::Document>(t, acc, cutoff_arg(cutoff), truthy(batch),
                                                code_arg(cat_purpose));
    return make_document(PyDocument::Kind::Base, std::move(doc), account, cutoff, batch, cat_purpose);
  });
  m.def("_credit_transfer", [](py::handle account, py::handle cutoff, py::handle batch, py::handle cat_purpose,
                               py::handle priority) {
    // Separate statements fix the order of the errors: account, cutoff, category purpose, then
    // priority.
    auto acc = account_arg(account);
    auto cut = cutoff_arg(cutoff);
    auto cat = code_arg(cat_purpose);
    // A priority without upper() fails after the base's checks.
    if (!is_text(priority)) {
      // The constructor is not reached in this branch, because upper_arg throws for a priority
      // that is no text. The category purpose is therefore checked here by hand; an empty or
      // missing code skips the check.
      if (cat && !cat->empty()) sepa::check_category_purpose(*cat);
      upper_arg(priority);
    }
    auto doc = std::make_unique<sepa::CreditTransfer>(acc, cut, truthy(batch), cat,
                                                      upper_arg(priority));
    return make_document(PyDocument::Kind::CreditTransfer, std::move(doc), account, cutoff, batch, cat_purpose);
  });
  m.def("_direct_debit", [](py::handle type, py::handle account, py::handle cutoff, py::handle batch,
                            py::handle cat_purpose) {
    // The type is checked before the account, so a wrong type is reported first when both are
    // wrong.
    std::string t = sepa::DirectDebit::checked_type(upper_arg(type));
    auto acc = account_arg(account);
    auto doc = std::make_unique<sepa::DirectDebit>(t, acc, cutoff_arg(cutoff), truthy(batch),
                                                   code_arg(cat_purpose));
    return make_document(PyDocument::Kind::DirectDebit, std::move(doc), account, cutoff, batch, cat_purpose);
  });
}
