// Binding of the DATEV writer: host values in, named byte strings out.
#include "common.hpp"

#include <vector>

#include "ebics/datev.hpp"
#include "ebics/error.hpp"

namespace dv = ebics::datev;
using ebics::binding::to_bytes;
using ebics::binding::to_str;

namespace {

// Keeps the host objects that the core's values point into alive for the
// length of one call.
class Values {
 public:
  // The result borrows its text from `h` or from an object in held_, so it must not outlive this
  // Values or the argument. The tests run from specific to general, and their order decides the
  // kind wherever a type passes more than one of them.
  dv::Value operator()(py::handle h) {
    PyObject* o = h.ptr();
    dv::Value v;
    // Set ahead of the branches so that every return of `v` carries the type name. None returns a
    // value of its own instead, and the __index__ branch copies the name over by hand.
    v.type_name = Py_TYPE(o)->tp_name;
    if (o == Py_None) return dv::Value::none();
    // bool is a subclass of int in Python, so PyLong_Check would accept it too. Testing it first
    // gives True the number 1 together with the printed form "True".
    if (PyBool_Check(o)) {
      v.kind = dv::Value::Kind::Int;
      v.i = o == Py_True;
      v.str_form = o == Py_True ? "True" : "False";
      return v;
    }
    if (PyLong_Check(o)) {
      int overflow = 0;
      // Overflow is reported through the flag, without a host exception. 2**63 - 1 still fits and
      // becomes Int, while 2**63 sets the flag and goes on as decimal digits in BigInt.
      long long x = PyLong_AsLongLongAndOverflow(o, &overflow);
      if (!overflow) {
        // -1 is a valid number as well as the error return, so only a pending exception tells the
        // two apart.
        if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
        v.kind = dv::Value::Kind::Int;
        v.i = x;
      } else {
        v.kind = dv::Value::Kind::BigInt;
        // The digits come from the integer value itself, not from a __str__ that a subclass may
        // define. The string is new and has no other owner, so it has to be kept for the view to
        // stay valid.
        v.text = utf8(keep(PyNumber_ToBase(o, 10)));
      }
      // A subclass of int, such as an enum member, may print as something other than its number,
      // so its printed form travels along. A plain int leaves str_form unset and saves the extra
      // string.
      if (!PyLong_CheckExact(o)) v.str_form = utf8(keep(PyObject_Str(o)));
      return v;
    }
    if (PyFloat_Check(o)) {
      v.kind = dv::Value::Kind::Float;
      v.f = PyFloat_AS_DOUBLE(o);
      // The same rule as for int: only a subclass of float can print differently from its value.
      if (!PyFloat_CheckExact(o)) v.str_form = utf8(keep(PyObject_Str(o)));
      return v;
    }
    if (PyUnicode_Check(o)) {
      v.kind = dv::Value::Kind::Unicode;
      // Needs no keep(): the UTF-8 form is cached inside the str, which the caller holds. A lone
      // surrogate has no UTF-8 form and raises here.
      v.text = utf8(o);
      return v;
    }
    if (PyBytes_Check(o)) {
      v.kind = dv::Value::Kind::Bytes;
      // The explicit length keeps NUL bytes inside the data. No decoding takes place, so the bytes
      // reach the core in whatever encoding the caller used.
      v.text = std::string_view(PyBytes_AS_STRING(o), size_t(PyBytes_GET_SIZE(o)));
      return v;
    }
    ebics::DateTime dt;
    if (ebics::binding::to_datetime(h, dt)) {
      // A date and a datetime share this path and differ only in has_time. The clock fields are
      // copied in both cases, so the kind tells whether they count.
      v.kind = dt.has_time ? dv::Value::Kind::DateTime : dv::Value::Kind::Date;
      v.year = dt.year;
      v.month = dt.month;
      v.day = dt.day;
      v.hour = dt.hour;
      v.minute = dt.minute;
      v.second = dt.second;
      v.microsecond = dt.microsecond;
      return v;
    }
    // Other numbers (Decimal, Fraction, ...) count by their value and are
    // written as the host shows them.
    PyNumberMethods* nb = Py_TYPE(o)->tp_as_number;
    // __index__ goes before __float__ because it yields an exact integer, where a large number
    // would lose digits as a double.
    if (nb && nb->nb_index) {
      // PyNumber_Index returns an int, so the nested call ends in the integer branch, including
      // its overflow handling. The type name and printed form are then replaced with those of the
      // original object: a numpy int64 of 5 arrives as Int 5 but keeps its own type name.
      dv::Value n = (*this)(py::handle(keep(PyNumber_Index(o))));
      n.type_name = v.type_name;
      n.str_form = utf8(keep(PyObject_Str(o)));
      return n;
    }
    if (nb && nb->nb_float) {
      // Decimal("1.10") ends up with f = 1.1 and the printed form "1.10", so the trailing zero is
      // lost only in the number. A value too large for a double raises in PyNumber_Float, and
      // keep() passes that on.
      PyObject* f = keep(PyNumber_Float(o));
      v.kind = dv::Value::Kind::Float;
      v.f = PyFloat_AS_DOUBLE(f);
      v.str_form = utf8(keep(PyObject_Str(o)));
      return v;
    }
    // What is left has no numeric value, so only its truth and its printed form are recorded. Both
    // can run Python code of the object and may raise.
    v.kind = dv::Value::Kind::Other;
    v.truth = ebics::binding::truthy(h);
    v.str_form = utf8(keep(PyObject_Str(o)));
    return v;
  }

 private:
  // Takes over a new reference and returns the same pointer, now borrowed from held_. A null
  // result of the Python call passed in becomes the pending host exception, so callers can nest
  // API calls without checking each one.
  PyObject* keep(PyObject* o) {
    if (!o) throw py::error_already_set();
    // Growth of the vector moves only the handles. The Python objects stay where they are, so
    // views taken earlier remain valid.
    held_.push_back(py::reinterpret_steal<py::object>(o));
    return o;
  }
  // Does not retain `s`: the view lasts as long as the str does, so a temporary string has to go
  // through keep() first.
  static std::string_view utf8(PyObject* s) {
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(s, &n);
    if (!p) throw py::error_already_set();
    return std::string_view(p, size_t(n));
  }
  // Dropping these references needs the GIL, so a Values must not be destroyed inside a block that
  // has released it.
  std::vector<py::object> held_;
};

// The keyword arguments of a call as a record, in their order.
std::vector<dv::Field> record_of(const py::dict& data, Values& values) {
  std::vector<dv::Field> record;
  record.reserve(size_t(PyDict_GET_SIZE(data.ptr())));
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  // PyDict_Next follows insertion order and hands out borrowed references. The dict therefore has
  // to stay alive until the record has been used, not just until this loop ends.
  while (PyDict_Next(data.ptr(), &pos, &key, &value)) {
    // Python itself ensures string keys for **kwargs, but add_fast receives an ordinary dict whose
    // keys can be of any type.
    if (!PyUnicode_Check(key)) throw py::type_error("add() keywords must be strings");
    Py_ssize_t n = 0;
    const char* k = PyUnicode_AsUTF8AndSize(key, &n);
    if (!k) throw py::error_already_set();
    record.emplace_back(std::string_view(k, size_t(n)), values(value));
  }
  return record;
}

// An unset date shows as None in Python; date_min and date_max both go through here.
py::object date_or_none(const std::optional<dv::Date>& d) {
  if (!d) return py::none();
  return ebics::binding::make_date(d->year, d->month, d->day);
}

// These overloads are chosen by pointer type alone. need() passes a typed null pointer, which is
// never read. Using need() with another class requires an overload here, or it does not compile.
const char* class_name(const dv::DatevKNE*) { return "DatevKNE"; }
const char* class_name(const dv::DataFile*) { return "_DataFile"; }

// The object behind `self`; an instance made with __new__ alone is refused.
template <class T>
T& need(py::handle self) {
  return ebics::binding::initialised<T>(self, class_name(static_cast<const T*>(nullptr)));
}

// None, zero and negative numbers all give 0. Without the sign test, -5 would turn into a huge
// size_t.
size_t length_arg(py::handle h, Values& values) {
  if (h.is_none()) return 0;
  int64_t n = dv::to_int64(values(h));
  return n > 0 ? size_t(n) : 0;
}

const char* kClassDoc = R"(The DatevKNE class (Postversanddateien)

:param adviserid: DATEV number of the accountant (Beraternummer),
    a numeric value up to 7 digits.
:param advisername: DATEV name of the accountant (Beratername),
    an alphanumeric value up to 9 characters.
:param clientid: DATEV number of the client (Mandantennummer),
    a numeric value up to 5 digits.
:param dfv: The DFV label (DFV-Kennzeichen). Usually the initials
    of the client name (2 characters).
:param kne: Length of G/L account numbers (Sachkonten). Therefore
    subledger account numbers (Personenkonten) are one digit longer.
    It must be a value between 4 (default) and 8.
:param mediumid: The medium id up to 3 digits.
:param password: The password registered at DATEV, usually left empty.
)";

const char* kAddDoc = R"(Adds a new accounting entry.

Each entry is added to a DATEV data file, grouped by a combination
of inputinfo, accountingno, year of booking date and entry type.

:param inputinfo: Some information string about the passed entry.
    For each different value of inputinfo a new file is generated.
    It can be an alphanumeric value up to 16 characters (optional).
:param accountingno: The accounting number (Abrechnungsnummer) this
    entry is assigned to. For accounting records it can be an integer
    between 1 and 69 (default is 1), for debtor and creditor core data
    it is set to 189.

Fields for accounting entries:

:param debitaccount: The debit account (Sollkonto) **mandatory**
:param creditaccount: The credit account (Gegen-/Habenkonto) **mandatory**
:param amount: The posting amount **mandatory**
:param date: The booking date, a date or ISO 8601 text **mandatory**
:param voucherfield1: Usually the invoice number (Belegfeld1) [12]
:param voucherfield2: The due date in form of DDMMYY or the
    payment term id, mostly unused (Belegfeld2) [12]
:param postingtext: The posting text. Usually the debtor/creditor
    name (Buchungstext) [30]
:param accountingkey: DATEV accounting key consisting of
    adjustment key and tax key.

    Adjustment keys (Berichtigungsschlüssel):

    - 1: Steuerschlüssel bei Buchungen mit EU-Tatbestand
    - 2: Generalumkehr
    - 3: Generalumkehr bei aufzuteilender Vorsteuer
    - 4: Aufhebung der Automatik
    - 5: Individueller Umsatzsteuerschlüssel
    - 6: Generalumkehr bei Buchungen mit EU-Tatbestand
    - 7: Generalumkehr bei individuellem Umsatzsteuerschlüssel
    - 8: Generalumkehr bei Aufhebung der Automatik
    - 9: Aufzuteilende Vorsteuer

    Tax keys (Steuerschlüssel):

    - 1: Umsatzsteuerfrei (mit Vorsteuerabzug)
    - 2: Umsatzsteuer 7%
    - 3: Umsatzsteuer 19%
    - 4: n/a
    - 5: Umsatzsteuer 16%
    - 6: n/a
    - 7: Vorsteuer 16%
    - 8: Vorsteuer 7%
    - 9: Vorsteuer 19%

:param discount: Discount for early payment (Skonto)
:param costcenter1: Cost center 1 (Kostenstelle 1) [8]
:param costcenter2: Cost center 2 (Kostenstelle 2) [8]
:param vatid: The VAT-ID (USt-ID) [15]
:param eutaxrate: The EU tax rate (EU-Steuersatz)
:param currency: Currency, default is EUR (Währung) [4]
:param exchangerate: Currency exchange rate (Währungskurs)

Fields for debtor and creditor core data:

:param account: Account number **mandatory**
:param name1: Name1 [20] **mandatory**
:param name2: Name2 [20]
:param customerid: The customer id [15]
:param title: Title [1]

    - 1: Herrn/Frau/Frl./Firma
    - 2: Herrn
    - 3: Frau
    - 4: Frl.
    - 5: Firma
    - 6: Eheleute
    - 7: Herrn und Frau

:param street: Street [36]
:param postbox: Post office box [10]
:param postcode: Postal code [10]
:param city: City [30]
:param country: Country code, ISO-3166 [3]
:param phone: Phone [20]
:param fax: Fax [20]
:param email: Email [60]
:param vatid: VAT-ID [15]
:param bankname: Bank name [27]
:param bankaccount: Bank account number [10]
:param bankcode: Bank code [8]
:param iban: IBAN [34]
:param bic: BIC [11]
)";

// Called directly by Python with a plain argument array, without pybind11 in between, so checks
// that pybind11 would make are done by hand. The body throws C++ exceptions, which must not run
// into the C caller; hence the fast_call around it.
PyObject* add_fast(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return ebics::binding::fast_call([&]() -> PyObject* {
    // The count includes `self`: the array holds self, inputinfo, accountingno and the record.
    // `kwnames` is non-null only when keywords were passed.
    if (nargs != 4 || kwnames) throw py::type_error("add() takes exactly 4 positional arguments");
    // record_of works on the raw pointer with dict-only API calls, and reinterpret_borrow below
    // checks nothing, so another type has to be stopped here.
    if (!PyDict_Check(args[3])) throw py::type_error("add() record must be a dict");
    dv::DatevKNE& set = need<dv::DatevKNE>(args[0]);
    // Declared before `record` so that it is destroyed after it, and the record's values never
    // point into released objects.
    Values values;
    auto record = record_of(py::reinterpret_borrow<py::dict>(args[3]), values);
    // All converted arguments share one Values and stay valid until add returns. Whatever the set
    // keeps beyond that has to be its own copy.
    set.add(values(args[1]), values(args[2]), record);
    Py_RETURN_NONE;
  });
}

}  // namespace

void init_datev(py::module_& m) {
  // The documentation texts are the host's own; no generated signatures.
  py::options options;
  // The setting holds for the lifetime of `options`, so it covers both classes registered below
  // and is undone on return.
  options.disable_function_signatures();

  py::class_<dv::DatevKNE, ebics::binding::Tracked<dv::DatevKNE>> kne(m, "DatevKNE", kClassDoc);
  // The arguments are taken as plain objects, so that Values decides how each is read instead of
  // pybind11's casters. An adviser number can thus arrive as int or as text, and make_settings
  // sees which it was.
  kne.def(py::init([](py::object adviserid, py::object advisername, py::object clientid, py::object dfv,
                      py::object kne, py::object mediumid, py::object password) {
            Values values;
            return ebics::binding::make_tracked<dv::DatevKNE>(dv::make_settings(values(adviserid), values(advisername),
                                                                    values(clientid), values(dfv), values(kne),
                                                                    values(mediumid), values(password)));
          }),
          py::arg("adviserid"), py::arg("advisername"), py::arg("clientid"), py::arg("dfv") = "",
          py::arg("kne") = 4, py::arg("mediumid") = 1, py::arg("password") = "");
  // The getters take the bare handle and not a DatevKNE reference, so that need() sees the
  // instance first and can refuse one that was never initialised.
  kne.def_property_readonly(
      "adviserid", [](py::handle s) { return to_str(need<dv::DatevKNE>(s).settings().adviserid); },
      "Datev adviser number (read-only)");
  kne.def_property_readonly(
      "advisername", [](py::handle s) { return to_str(need<dv::DatevKNE>(s).settings().advisername); },
      "Datev adviser name (read-only)");
  kne.def_property_readonly(
      "clientid", [](py::handle s) { return to_str(need<dv::DatevKNE>(s).settings().clientid); },
      "Datev client number (read-only)");
  kne.def_property_readonly(
      "dfv", [](py::handle s) { return to_str(need<dv::DatevKNE>(s).settings().dfv); }, "Datev DFV label (read-only)");
  // The one setting handed out as a number; the others are returned as text.
  kne.def_property_readonly(
      "kne", [](py::handle s) { return need<dv::DatevKNE>(s).settings().kne; }, "Length of accounting numbers (read-only)");
  kne.def_property_readonly(
      "mediumid", [](py::handle s) { return to_str(need<dv::DatevKNE>(s).settings().mediumid); },
      "Data medium id (read-only)");
  kne.def_property_readonly(
      "password", [](py::handle s) { return to_str(need<dv::DatevKNE>(s).settings().password); },
      "Datev password (read-only)");
  // The frame's add(inputinfo, accountingno, **data) hands its record over
  // as one dict: no second packing of the keywords, and no pybind11
  // dispatch for the most frequent call.
  kne.attr("add") = py::reinterpret_steal<py::object>(
      PyInstanceMethod_New(ebics::binding::fast_function("add", add_fast, kAddDoc, "ebics.datev").ptr()));
  kne.def(
      "as_dict",
      [](py::handle self) {
        py::dict out;
        // The loop keeps the returned collection alive while the references point into it. Names
        // become str, while file contents stay bytes and are not decoded.
        for (auto& [name, data] : need<dv::DatevKNE>(self).as_dict()) out[to_str(name)] = to_bytes(data);
        return out;
      },
      "Generates the DATEV files and returns them as a dictionary.\n\n"
      "The keys represent the file names and the values the\n"
      "corresponding file data as bytes.");
  kne.def(
      "save",
      [](py::handle self, py::object path) {
        const dv::DatevKNE& set = need<dv::DatevKNE>(self);
        std::string p = ebics::binding::fs_path(path);
        {
          // The target is checked before any file is generated, so a failure there costs no work.
          // Only `p`, a C++ string, is used in this block, which is what allows the GIL to be
          // released.
          py::gil_scoped_release nogil;
          dv::check_target(p);
        }
        // Runs with the GIL held again, since another Python thread could otherwise call add() on
        // the same set meanwhile. `files` is a separate result, so the writing below no longer
        // touches the set.
        auto files = set.as_dict();
        // Stays released to the end of the function, so nothing below may touch a Python object.
        // If write_target throws, unwinding takes the GIL back before pybind11 turns the exception
        // into a Python one.
        py::gil_scoped_release nogil;
        dv::write_target(p, files);
      },
      py::arg("path"),
      "Generates and saves all DATEV files.\n\n"
      ":param path: If the path ends with the extension *.zip*, all files are\n"
      "    stored in this archive. Otherwise the files are saved in a folder.");

  // The data file, for callers that work on one file directly.
  py::class_<dv::DataFile, ebics::binding::Tracked<dv::DataFile>> df(m, "_DataFile");
  // Only the settings are taken from `datev`. The set itself is read as const, so the new file is
  // not entered in it and does not appear in its as_dict().
  df.def(py::init([](py::handle datev, py::object year, py::object accountingno, py::object inputinfo) {
           const dv::DatevKNE& set = need<dv::DatevKNE>(datev);
           Values values;
           // The year is converted in a statement of its own, so an error about it comes before
           // the accounting number or inputinfo is looked at.
           int64_t y = dv::to_int64(values(year));
           return ebics::binding::make_tracked<dv::DataFile>(set.shared_settings(), y, values(accountingno),
                                                 values(inputinfo));
         }),
         py::arg("datev"), py::arg("year"), py::arg("accountingno"), py::arg("inputinfo") = "");
  df.def_property_readonly(
      "year", [](py::handle f) { return need<dv::DataFile>(f).year(); }, "Accounting year (read-only).");
  df.def_property_readonly(
      "accountingno", [](py::handle f) { return need<dv::DataFile>(f).accountingno(); }, "Accounting number (read-only).");
  // Handed out as bytes, unlike the text settings of DatevKNE.
  df.def_property_readonly(
      "inputinfo", [](py::handle f) { return to_bytes(need<dv::DataFile>(f).inputinfo()); }, "Inputinfo string (read-only).");
  df.def_property_readonly(
      "date_min", [](py::handle f) { return date_or_none(need<dv::DataFile>(f).date_min()); }, "Date from (read-only).");
  df.def_property_readonly(
      "date_max", [](py::handle f) { return date_or_none(need<dv::DataFile>(f).date_max()); }, "Date to (read-only).");
  df.def_property_readonly(
      "total", [](py::handle f) { return need<dv::DataFile>(f).total(); }, "Total amount (read-only).");
  df.def("__len__", [](py::handle f) { return need<dv::DataFile>(f).size(); });
  df.def(
      "_finalize_block",
      [](py::handle self, int64_t index) {
        dv::DataFile& f = need<dv::DataFile>(self);
        int64_t n = int64_t(f.blocks());
        // Negative indexes count from the end, as in a Python list. With 3 blocks, -1 becomes 2
        // and -3 becomes 0, while -4 becomes -1 and is refused. With no blocks the default -1
        // stays -1 and raises IndexError too.
        if (index < 0) index += n;
        if (index < 0 || index >= n) throw py::index_error("list index out of range");
        // The cast to size_t relies on the range check above, as a negative index would wrap to a
        // huge one.
        f.finalize_block(size_t(index));
      },
      py::arg("index") = -1);
  df.def("_write", [](py::handle self, py::args args) {
    dv::DataFile& f = need<dv::DataFile>(self);
    for (py::handle a : args) {
      // None and empty values are skipped, so a caller can pass optional data sets without testing
      // them. The rest are written one at a time: if a later argument raises, the earlier ones are
      // already in the file.
      if (!ebics::binding::truthy(a)) continue;
      f.write(std::string_view(ebics::binding::bytes_arg(a, "data set")));
    }
  });
  df.def(
      "_prepare_text",
      [](py::handle self, py::object text, py::object length) {
        // Called only for its check; the text is prepared by a free function that needs nothing
        // from the file.
        need<dv::DataFile>(self);
        Values values;
        dv::Value v = values(text);
        // Mirrors the error Python gives for calling strip() on a non-text value: the int 5 yields
        // "'int' object has no attribute 'strip'".
        if (!v.is_text()) throw py::attribute_error(std::string("'") + v.type_name + "' object has no attribute 'strip'");
        return to_bytes(dv::prepare_text(v, length_arg(length, values)));
      },
      py::arg("text"), py::arg("length") = py::none());
  df.def(
      "_text_field",
      [](py::handle self, py::object tag, py::object value, py::object length) {
        need<dv::DataFile>(self);
        Values values;
        // A length left at None arrives as 0, the same as an explicit 0.
        return to_bytes(dv::text_field(ebics::binding::text_arg(tag, "tag"), values(value),
                                       length_arg(length, values)));
      },
      py::arg("tag"), py::arg("value"), py::arg("length") = py::none());
  df.def(
      "_field",
      [](py::handle self, py::object tag, py::object value, py::object length) {
        need<dv::DataFile>(self);
        Values values;
        return to_bytes(dv::core_field(ebics::binding::text_arg(tag, "tag"), values(value),
                                       length_arg(length, values)));
      },
      py::arg("tag"), py::arg("value"), py::arg("length") = py::none());
  df.def(
      "_numeric_field",
      [](py::handle self, py::object tag, py::object value, py::object factor) {
        need<dv::DataFile>(self);
        Values values;
        // The factor goes through Values like any other argument, so an int, a float or a Decimal
        // will do.
        return to_bytes(dv::numeric_field(ebics::binding::text_arg(tag, "tag"), values(value),
                                          dv::to_double(values(factor))));
      },
      py::arg("tag"), py::arg("value"), py::arg("factor") = 100);
  // Adds to this one file, without the grouping a DatevKNE does. The entry's keywords arrive
  // through pybind11 as a dict, and `data` keeps their objects alive until the call is over.
  df.def("add", [](py::handle self, py::kwargs data) {
    dv::DataFile& f = need<dv::DataFile>(self);
    Values values;
    auto record = record_of(data, values);
    f.add(record);
  });
  df.def("read", [](py::handle f) { return to_bytes(need<dv::DataFile>(f).read()); });
  py::dict params;
  for (auto [name, layout] : {std::pair{"CORE", dv::Layout::Core}, std::pair{"ACCOUNT", dv::Layout::Account}}) {
    // A fresh set for each layout, because the dict stores a reference and not a copy; a shared
    // one would end up with the names of both.
    py::set keys;
    for (auto k : dv::params(layout)) keys.add(to_str(k));
    params[name] = keys;
  }
  // A class attribute, so all instances see the same dict, with the keys "CORE" and "ACCOUNT".
  df.attr("_PARAMS") = params;

  ebics::binding::set_module(df, "ebics.datev");
}
