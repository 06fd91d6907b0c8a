// Binding of the SEPA primitives: text encoding, tables, holidays and due
// dates, Account, Mandate and the transactions. The module frame keeps the
// tables as dicts that callers may change; the core asks them at each use.
#include <pybind11/stl.h>

#include <cmath>

#include "common.hpp"
#include "ebics/clock.hpp"
#include "ebics/error.hpp"
#include "ebics/pystr.hpp"
#include "ebics/sepa.hpp"
#include "ebics/sepa_account.hpp"
#include "ebics/sepa_mandate.hpp"
#include "ebics/sepa_transaction.hpp"

namespace b = ebics::binding;
namespace s = ebics::sepa;

namespace {

// Module name passed to b::set_module for the four classes, after they have all been registered at
// the end of init_sepa.
constexpr const char* kModule = "ebics.sepa";

using b::truthy;
using b::type_name;

// The object behind a bound instance: one made with __new__ alone has none.
template <class T>
T& self_of(py::handle self, const char* name) {
  // The bound lambdas take self as a bare py::handle, so pybind11 checks nothing on the way in. A
  // foreign object passed as self is stopped here with a TypeError, before the cast below.
  if (!py::isinstance<T>(self))
    throw py::type_error(std::string("expected a '") + name + "' object, not '" + type_name(self) + "'");
  // pybind11 hands out fresh, never constructed memory for such an
  // instance; it is no live object.
  T* p = py::cast<T*>(self);
  // This test has to come before the reference is handed out, since every getter and setter reads
  // members through it. T must derive from Live for the upcast to work.
  if (!s::detail::Live::is_live(static_cast<const s::detail::Live*>(p)))
    throw py::type_error(std::string(name) + ".__init__() was not called");
  // The reference is borrowed: the Python instance keeps ownership through its shared_ptr holder,
  // so the result must not outlive self.
  return *p;
}
// These macros keep the type and the name in the error text in step. They use the unqualified
// class names, which resolve only through the using-declarations in init_sepa, so they work only
// inside that function.
#define ACCOUNT(self) self_of<Account>(self, "Account")
#define MANDATE(self) self_of<Mandate>(self, "Mandate")
#define TRANSACTION(self) self_of<SEPATransaction>(self, "SEPATransaction")
#define TLIST(self) self_of<SEPATransactionList>(self, "SEPATransactionList")

// Text of the host: str, or any bytes-like object as byte text. What is no
// text has no strip(), as the host would say.
s::Text text_of(py::handle h, const char* what) {
  // The second argument records the origin of the text, false for str and true for bytes. It
  // travels with the data; set_mandate, for one, passes it on as ref.bytes.
  if (PyUnicode_Check(h.ptr())) return s::Text(b::utf8(h), false);
  // Exactly these three types, with their subclasses, count as byte text. Another buffer object
  // such as an array.array falls through to the AttributeError.
  if (PyBytes_Check(h.ptr()) || PyByteArray_Check(h.ptr()) || PyMemoryView_Check(h.ptr()))
    return s::Text(b::bytes_arg(h, what), true);
  throw py::attribute_error("'" + type_name(h) + "' object has no attribute 'strip'");
}

// Only None means absent. An empty string still gives a set value holding empty text, so the core
// can tell the two apart.
std::optional<s::Text> optional_text(py::handle h, const char* what) {
  if (h.is_none()) return std::nullopt;
  return text_of(h, what);
}

// For values the core takes as a plain std::string: unlike text_of, the result no longer says
// whether it came from str or bytes.
std::string plain_text(py::handle h, const char* what) { return b::text_arg(h, what); }

// Wrapping the value in py::object gives both branches of the conditional one common type.
py::object opt_str(const std::optional<std::string>& v) { return v ? py::object(b::to_str(*v)) : py::none(); }
// Three states reach the caller: True, False, and None for a flag that was never set. None must
// not be folded into False.
py::object opt_flag(std::optional<bool> v) { return v ? py::object(py::bool_(*v)) : py::none(); }
py::object opt_dt(const std::optional<ebics::DateTime>& v) { return v ? b::from_datetime(*v) : py::none(); }

// std::chrono::month converts explicitly to unsigned only, hence the two-step casts for month and
// day.
py::object to_date(s::Date d) { return b::make_date(int(d.year()), int(unsigned(d.month())), int(unsigned(d.day()))); }

// Takes whatever to_datetime accepts and keeps only the calendar day: a datetime of 15 March 14:30
// becomes 15 March. No range check is made on the three parts here.
s::Date date_arg(py::handle h, const char* what) {
  ebics::DateTime dt;
  if (!b::to_datetime(h, dt)) throw py::type_error(std::string(what) + " must be a date, not " + type_name(h));
  return s::Date{std::chrono::year(dt.year), std::chrono::month(unsigned(dt.month)), std::chrono::day(unsigned(dt.day))};
}

// The host's int(): text by the digits-only rule, anything else through int().
int64_t int_arg(py::handle h) {
  // Text has to be caught first, because PyNumber_Long would parse it as well, by the wider
  // grammar of int() that allows surrounding spaces and underscores, as in ' 1_000 '.
  if (b::is_text(h)) {
    std::string t = b::text_arg(h, "value");
    auto v = ebics::pystr::to_int(t);
    if (!v) throw py::value_error("invalid literal for int() with base 10: " + std::string(py::repr(h)));
    return *v;
  }
  // Floats are cut towards zero, so 2024.9 gives 2024. The call returns a new reference, hence the
  // steal; on failure, such as for None or NaN, the pending Python error is passed on unchanged.
  py::object n = py::reinterpret_steal<py::object>(PyNumber_Long(h.ptr()));
  if (!n) throw py::error_already_set();
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(n.ptr(), &overflow);
  // The flag is set when the number does not fit 64 bits: 2**63 - 1 passes and 2**63 raises. It is
  // tested before v is used, as v is just -1 in that case.
  if (overflow) throw ebics::OverflowError("Python int too large to convert to C int");
  return v;
}

// --- the live tables ---------------------------------------------------------

class PyTables : public s::Tables {
 public:
  // Takes a strong reference, so the module and its tables outlive any lookup by the core. A raw
  // pointer is kept instead of a py::object so that the destructor can decide whether to release
  // it.
  explicit PyTables(py::handle module) : module_(module.inc_ref().ptr()) {}
  ~PyTables() override {
    // The core holds this object through a shared_ptr that may die after the interpreter has shut
    // down. Touching the reference count then would be invalid, so the reference is simply left.
    // Otherwise the GIL is taken, since the releasing thread may not hold it.
    if (Py_IsInitialized()) {
      py::gil_scoped_acquire gil;
      Py_XDECREF(module_);
    }
  }
  // Only the presence of the code as a key matters; the description stored under it is not looked
  // at.
  bool is_category_purpose(std::string_view code) const override { return has("CATEGORY_PURPOSE_CODES", code); }
  bool is_external_purpose(std::string_view code) const override { return has("EXTERNAL_PURPOSE_CODES", code); }
  std::optional<std::string> mandate_template(std::string_view type, std::string_view country) const override {
    // Declared first so that it is destroyed last: the py::object locals below must drop their
    // references while the GIL is still held.
    py::gil_scoped_acquire gil;
    py::object t = table("MANDATE_TEMPLATES");
    // Looks up in two levels, first the type such as 'CORE', then the country such as 'AT'. Using
    // get() on both levels turns a missing key into 'no template' instead of a KeyError.
    py::object inner = t.attr("get")(b::to_str(type));
    if (inner.is_none()) return std::nullopt;
    py::object text = inner.attr("get")(b::to_str(country));
    // An empty template counts as a missing one, so a caller can switch an entry off by setting it
    // to None or ''.
    if (!truthy(text)) return std::nullopt;
    return b::text_arg(text, "mandate template");
  }

 private:
  // Reads the attribute afresh on every call. Replacing a whole dict in the module therefore takes
  // effect just like changing an entry in it. A module without that name raises AttributeError.
  py::object table(const char* name) const {
    return py::reinterpret_borrow<py::object>(module_).attr(name);
  }
  bool has(const char* name, std::string_view code) const {
    py::gil_scoped_acquire gil;
    // On a dict this tests the keys. The result has three values: 1 for found, 0 for not found,
    // and -1 for a Python error, which must be rethrown rather than read as 'found'.
    int r = PySequence_Contains(table(name).ptr(), b::to_str(code).ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
  }
  PyObject* module_;
};

// Each call builds a new dict, so changes a caller makes to it leave the core's own table alone.
py::dict code_table(const s::CodeTable& t) {
  py::dict d;
  for (const auto& [code, text] : t) d[b::to_str(code)] = b::to_str(text);
  return d;
}

py::dict mandate_templates() {
  py::dict out;
  for (const auto& m : s::stored_mandate_texts()) {
    py::str type = b::to_str(m.type);
    // The first text of a type creates its inner dict. The variable inner below refers to that
    // same dict object, not to a copy, so the assignment through it lands in out.
    if (!out.contains(type)) out[type] = py::dict();
    py::dict inner = out[type];
    inner[b::to_str(m.country)] = b::to_str(m.text);
  }
  // Austria and Switzerland get the German texts.
  for (const char* type : {"CORE", "B2B"}) {
    // Runs after the loop above because it needs the 'DE' entry of both types; if one were absent
    // from the stored texts, the lookup would raise KeyError. Any AT or CH text already present is
    // overwritten.
    py::dict inner = out[type];
    for (const char* country : {"AT", "CH"}) inner[country] = inner["DE"];
  }
  return out;
}

// --- Account -----------------------------------------------------------------

std::shared_ptr<s::Account> make_account(py::handle iban, py::handle name, py::handle country, py::handle city,
                                         py::handle postcode, py::handle street) {
  s::Holder h;
  // The name is mandatory: None is no text and raises AttributeError, while None in the other
  // holder fields just leaves them unset. As the holder is read first, its errors come before any
  // about the IBAN.
  h.name = text_of(name, "name");
  h.country = optional_text(country, "country");
  h.city = optional_text(city, "city");
  h.postcode = optional_text(postcode, "postcode");
  h.street = optional_text(street, "street");
  // The form is told by the length: a pair is (account number, bank code)
  // when its first item is all digits, else (IBAN, BIC).
  Py_ssize_t len = PyObject_Length(iban.ptr());
  // An object without a length, such as an int or None, ends here with the TypeError that Python's
  // len() raises.
  if (len < 0) throw py::error_already_set();
  // Only the length and the items 0 and 1 are used, so a two-item list works like a tuple. A value
  // of any other length is taken whole as the IBAN at the end.
  if (len == 2) {
    py::object first = py::reinterpret_borrow<py::object>(iban)[py::int_(0)];
    py::object second = py::reinterpret_borrow<py::object>(iban)[py::int_(1)];
    std::string a = plain_text(first, "iban");
    // The empty check is needed because all_of is true for an empty range; without it, '' would be
    // taken for an account number. For example, ('123456', '10020030') goes the account number
    // way, while a first item starting with letters is an IBAN.
    bool digits = !a.empty() && std::all_of(a.begin(), a.end(), ebics::pystr::is_digit);
    if (digits) return s::Account::make_from_account_number(a, plain_text(second, "bank code"), h);
    std::optional<std::string> bic;
    // None and '' both mean that no BIC was given, so the core gets an unset value for either.
    if (truthy(second)) bic = plain_text(second, "bic");
    // The view points into bic, so bic must stay in scope until make() has returned. That is why
    // the string and the view are two variables.
    std::optional<std::string_view> bv;
    if (bic) bv = *bic;
    return s::Account::make(a, bv, h);
  }
  return s::Account::make(plain_text(iban, "iban"), std::nullopt, h);
}

std::shared_ptr<s::Mandate> set_mandate(s::Account& a, py::handle mref, py::handle signed_on, py::handle first,
                                        py::handle last) {
  s::Text ref = text_of(mref, "mref");
  bool f = truthy(first), l = truthy(last);
  // A date given as text is passed on unparsed, so its format is judged by the core. Date and
  // datetime objects are converted here and take the other overload.
  if (b::is_text(signed_on)) return a.set_mandate(ref.data, plain_text(signed_on, "signed"), f, l, ref.bytes);
  ebics::DateTime dt;
  if (b::to_datetime(signed_on, dt)) return a.set_mandate(ref.data, dt, f, l, ref.bytes);
  // The role and reference checks come before the date's type.
  a.check_new_mandate(ref.data, ref.bytes);
  throw ebics::TypeError("'signed' must be of type date, datetime or str");
}

// --- Mandate from a host record ----------------------------------------------

py::object item(py::handle d, const char* key) {
  // For keys a record must have: a missing one raises, unlike get() below. PyObject_GetItem
  // returns a new reference, so it is stolen, not borrowed.
  PyObject* v = PyObject_GetItem(d.ptr(), b::to_str(key).ptr());
  if (!v) throw py::error_already_set();  // KeyError naming the key
  return py::reinterpret_steal<py::object>(v);
}

// A missing key and a stored None look the same to the caller, which suits the optional fields.
py::object get(py::handle d, const char* key) { return py::reinterpret_borrow<py::object>(d).attr("get")(key); }

std::optional<std::string> record_text(py::handle v, const char* what) {
  if (v.is_none()) return std::nullopt;
  return plain_text(v, what);
}

// None stays 'unknown' and is kept apart from false; any other value is reduced to its truth, so 0
// gives false and 1 gives true.
s::Mandate::Flag record_flag(py::handle v) {
  if (v.is_none()) return std::nullopt;
  return truthy(v);
}

std::optional<s::Mandate::AccountRecord> record_account(py::handle d, const char* key) {
  py::object v = get(d, key);
  // A missing key, None and an empty dict all mean that there is no account. Once the dict has
  // content, all the keys read below must exist, though their values may be None: a dict with only
  // 'iban' raises KeyError for 'bic'.
  if (v.is_none() || !truthy(v)) return std::nullopt;
  s::Mandate::AccountRecord a;
  a.iban = record_text(item(v, "iban"), "iban");
  a.bic = record_text(item(v, "bic"), "bic");
  a.name = record_text(item(v, "name"), "name");
  a.country = record_text(item(v, "country"), "country");
  a.city = record_text(item(v, "city"), "city");
  a.postcode = record_text(item(v, "postcode"), "postcode");
  a.street = record_text(item(v, "street"), "street");
  a.ultimate_name = record_text(item(v, "ultimate_name"), "ultimate_name");
  return a;
}

std::shared_ptr<s::Mandate> make_mandate(py::handle path) {
  // A dict, or a subclass of it, is a stored record; anything else is taken as a path. Other
  // mapping types are therefore not read as records but fail in os.fsencode.
  if (PyDict_Check(path.ptr())) {
    s::Mandate::Record r;
    // 'mref' must be there and hold text. 'signed' must be there too but may be None. The
    // remaining keys may be missing. Dates are handed over as text for from_record to interpret.
    r.mref = plain_text(item(path, "mref"), "mref");
    r.signed_on = record_text(item(path, "signed"), "signed");
    r.recurrent = record_flag(get(path, "recurrent"));
    r.b2b = record_flag(get(path, "b2b"));
    r.cid = record_text(get(path, "cid"), "cid");
    r.created = record_text(get(path, "created"), "created");
    r.modified = record_text(get(path, "modified"), "modified");
    r.executed = record_text(get(path, "executed"), "executed");
    r.closed = record_flag(get(path, "closed"));
    r.debtor = record_account(path, "debtor");
    r.creditor = record_account(path, "creditor");
    return s::Mandate::from_record(r);
  }
  // os.fsencode takes str, bytes and path objects alike and encodes by the file system's rules, so
  // file names that are not valid text survive the round trip.
  py::object fs = py::module_::import("os").attr("fsencode")(path);
  return s::Mandate::from_pdf(b::bytes_arg(fs, "path"));
}

// --- transactions ------------------------------------------------------------

double amount_arg(py::handle h) {
  // Accepts whatever has a float value, such as int, float or Decimal; text raises TypeError.
  // Since -1.0 is also the error mark, only a pending Python error tells a failure from a real
  // -1.0.
  double v = PyFloat_AsDouble(h.ptr());
  if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return v;
}

std::optional<std::string> optional_code(py::handle h) {
  if (h.is_none()) return std::nullopt;
  return plain_text(h, "ext_purpose");
}

}  // namespace

void init_sepa(py::module_& m) {
  using s::Account;
  using s::Mandate;
  using s::SEPATransaction;
  using s::SEPATransactionList;

  m.attr("ASCII_CHARS") = b::to_str(s::kAsciiChars);
  m.attr("SEPA_CHARS") = b::to_str(s::kSepaChars);

  // The argument is a bare handle so that text_of decides what counts as text and which error is
  // raised, not pybind11's own string conversion.
  m.def("encode_sepa", [](py::handle text) { return b::to_str(s::encode_sepa(text_of(text, "s"))); }, py::arg("s"));
  // Here pybind11 converts the argument itself, so a float is refused; the year of
  // get_bank_holidays goes through int_arg and is more lenient.
  m.def("nonce", [](int64_t length) { return b::to_str(s::nonce(length)); }, py::arg("length"));
  m.def("check_creditor_id", [](py::handle cid, py::handle country) {
    std::string c = plain_text(cid, "cid");
    // None and an empty country both reach the core as an empty string.
    std::string k = truthy(country) ? plain_text(country, "country") : std::string();
    return s::check_creditor_id(c, k);
  }, py::arg("cid"), py::arg("country") = py::none());

  m.def("category_purpose_codes", [] { return code_table(s::category_purpose_codes()); });
  m.def("external_purpose_codes", [] { return code_table(s::external_purpose_codes()); });
  m.def("mandate_templates", &mandate_templates);
  m.def("_set_tables", [](py::handle module) {
    // None withdraws the tables. Otherwise the module is only stored: its tables need to exist
    // when the core first asks for one, not yet at this call.
    if (module.is_none()) s::set_tables(nullptr);
    else s::set_tables(std::make_shared<PyTables>(module));
  });
  m.def("select_mandate_template", [](bool b2b, py::handle iban) {
    return b::to_str(s::select_mandate_template(b2b, plain_text(iban, "iban")));
  });
  m.def("fill_template", [](py::handle text, py::dict values) {
    // A vector of pairs keeps the insertion order of the dict, which a std::map would lose. Keys
    // and values must both be text.
    std::vector<std::pair<std::string, std::string>> v;
    for (auto kv : values) v.emplace_back(plain_text(kv.first, "field"), plain_text(kv.second, "value"));
    return b::to_str(s::fill_template(plain_text(text, "template"), v));
  });

  // The holiday lists as host lists: one list object per year, kept.
  py::dict holiday_cache;
  // The attribute and the lambda below share one dict object, so clearing or editing it from
  // Python changes what get_bank_holidays returns.
  m.attr("holiday_cache") = holiday_cache;
  m.def("get_bank_holidays", [holiday_cache](py::handle year) -> py::object {
    int64_t y = int_arg(year);
    // The key is the converted number, so 2024 and 2024.0 share one entry. The cached list itself
    // is returned, not a copy: a caller who changes it changes the answer for later calls.
    py::int_ key(y);
    if (holiday_cache.contains(key)) return holiday_cache[key];
    py::list out;
    for (s::Date d : s::get_bank_holidays(y)) out.append(to_date(d));
    // Stored only once the list is complete, so an error from the core leaves no partial entry
    // behind.
    holiday_cache[key] = out;
    return out;
  }, py::arg("year"));

  m.def("get_due_date", [](py::handle lead_days, py::handle cutoff) -> py::object {
    std::optional<double> c;
    // None and 0 both mean no cut-off. Other values must be numbers; the error text copies what
    // Python says when the division fails.
    if (truthy(cutoff)) {
      if (!PyNumber_Check(cutoff.ptr()) || b::is_text(cutoff))
        throw py::type_error("unsupported operand type(s) for /: '" + type_name(cutoff) + "' and 'int'");
      c = amount_arg(cutoff);
    }
    // Comes after the cut-off check, so with two bad arguments the cut-off is the one reported. A
    // bool passes as an int, with True counting as 1.
    if (!PyLong_Check(lead_days.ptr()) && !PyFloat_Check(lead_days.ptr()))
      throw py::type_error("unsupported operand type(s) for +: '" + type_name(lead_days) + "' and 'int'");
    double ld = amount_arg(lead_days);
    // The search counts a lead time down by one per business day and stops
    // below -1: a fractional lead time never meets 0 and ends without a
    // date, an infinite one at the date type's limit.
    if (std::isnan(ld) || ld == -INFINITY || ld != std::floor(ld)) {
      // The infinity here can only be the negative one. For it, for NaN and when no cut-off was
      // given, there is nothing more to check.
      if (std::isinf(ld) || std::isnan(ld) || !c) return py::none();
      // Called with a lead time of 0 only so that a bad cut-off raises; the date it returns is
      // dropped.
      s::get_due_date(0, c);  // the cut-off's own errors first
      return py::none();
    }
    if (ld == INFINITY) throw ebics::OverflowError("date value out of range");
    // Converting a double beyond the int64_t range is undefined behaviour in C++, so the value is
    // clamped first: 1e300 becomes 9e15. That bound lies below 2^53, where whole doubles are still
    // exact.
    int64_t n = ld > 9e15 ? int64_t(9e15) : ld < -9e15 ? int64_t(-9e15) : int64_t(ld);
    auto d = s::get_due_date(n, c);
    return d ? to_date(*d) : py::none();
  }, py::arg("lead_days"), py::arg("cutoff") = py::none());

  m.def("_set_clock", [](py::handle now) {
    if (now.is_none()) {
      ebics::set_clock(nullptr);
      return;
    }
    ebics::DateTime dt;
    if (!b::to_datetime(now, dt)) throw py::type_error("clock must be a date or datetime");
    // A plain date and a datetime thus reach FixedClock in the same form, as a value that carries
    // a time.
    dt.has_time = true;
    ebics::set_clock(std::make_shared<ebics::FixedClock>(dt));
  });

  // --- classes ---------------------------------------------------------------
  // Every method reaches its object through self_of: an instance made with
  // __new__ alone (copy.copy, a subclass that skips __init__) has none.

  py::class_<Mandate, std::shared_ptr<Mandate>> mandate(m, "Mandate", "SEPA mandate class.");
  // Both classes are registered before either gets its methods, because each has getters that
  // return the other and pybind11 writes the signatures when a method is defined.
  py::class_<Account, std::shared_ptr<Account>> account(m, "Account", "Account class");

  // This setter and the next one each serve a property and a method of the class, so both ways
  // behave the same. None clears the creditor id.
  auto set_cid = [](py::handle self, py::handle v) {
    if (v.is_none()) ACCOUNT(self).set_creditor_id(std::nullopt);
    else ACCOUNT(self).set_creditor_id(plain_text(v, "cid"));
  };
  auto set_ultimate = [](py::handle self, py::handle v) { ACCOUNT(self).set_ultimate_name(optional_text(v, "name")); };

  // The shared_ptr returned by the factory becomes the holder of the Python instance, so the core
  // can share ownership of the account with it.
  account
      .def(py::init(&make_account), py::arg("iban"), py::arg("name"), py::arg("country") = py::none(),
           py::arg("city") = py::none(), py::arg("postcode") = py::none(), py::arg("street") = py::none(),
           "Initializes the account instance.\n\n"
           ":param iban: Either the IBAN or a 2-tuple in the form of\n"
           "    either (IBAN, BIC) or (ACCOUNT_NUMBER, BANK_CODE).\n"
           "    The latter will be converted to the corresponding\n"
           "    IBAN automatically. An IBAN is checked for validity.\n"
           ":param name: The name of the account holder.\n"
           ":param country: The country (ISO-3166 ALPHA 2) of the account\n"
           "    holder (optional).\n"
           ":param city: The city of the account holder (optional).\n"
           ":param postcode: The postcode of the account holder (optional).\n"
           ":param street: The street of the account holder (optional).")
      .def_property_readonly("iban", [](py::handle self) { return b::to_str(ACCOUNT(self).iban()); },
                             "The IBAN of this account (read-only).")
      .def_property_readonly("bic", [](py::handle self) { return b::to_str(ACCOUNT(self).bic()); },
                             "The BIC of this account (read-only).")
      .def_property_readonly("name", [](py::handle self) { return b::to_str(ACCOUNT(self).name()); },
                             "The name of the account holder (read-only).")
      .def_property_readonly("country", [](py::handle self) { return opt_str(ACCOUNT(self).country()); },
                             "The country of the account holder (read-only).")
      .def_property_readonly("city", [](py::handle self) { return opt_str(ACCOUNT(self).city()); },
                             "The city of the account holder (read-only).")
      .def_property_readonly("postcode", [](py::handle self) { return opt_str(ACCOUNT(self).postcode()); },
                             "The postcode of the account holder (read-only).")
      .def_property_readonly("street", [](py::handle self) { return opt_str(ACCOUNT(self).street()); },
                             "The street of the account holder (read-only).")
      .def_property("ultimate_name", [](py::handle self) { return opt_str(ACCOUNT(self).ultimate_name()); },
                    set_ultimate, "The ultimate name used for SEPA transactions.")
      .def_property("cid", [](py::handle self) { return opt_str(ACCOUNT(self).cid()); }, set_cid,
                    "The creditor id of the account holder.")
      .def_property_readonly("mandate", [](py::handle self) { return ACCOUNT(self).mandate(); },
                             "The assigned mandate (read-only).")
      .def("set_ultimate_name", set_ultimate, py::arg("name"),
           "Sets the ultimate name used for SEPA transactions and by\nthe :class:`MandateManager`.")
      .def("set_creditor_id", set_cid, py::arg("cid"),
           "Sets the creditor id of the account holder, required by\nSEPA direct debits and the :class:`MandateManager`.")
      .def("set_mandate",
           [](py::handle self, py::handle mref, py::handle signed_on, py::handle first, py::handle last) {
             // The Python keyword is 'signed', a reserved word in C++, hence the other parameter
             // name. The call goes to the free function above, which sorts out the date forms.
             return set_mandate(ACCOUNT(self), mref, signed_on, first, last);
           },
           py::arg("mref"), py::arg("signed"), py::arg("first"), py::arg("last"),
           "Sets the SEPA mandate of this account.\n\n"
           ":param mref: The mandate reference.\n"
           ":param signed: The date of signature. Can be a date object\n"
           "    or an ISO8601 formatted string.\n"
           ":param first: Flag if this is the first direct debit.\n"
           ":param last: Flag if this is the last direct debit.\n"
           ":returns: The mandate object.");

  // Besides a path, the argument may be a dict with a stored record; make_mandate tells the two
  // apart.
  mandate
      .def(py::init(&make_mandate), py::arg("path"),
           "Initializes the SEPA mandate instance.\n\n:param path: The path to a SEPA PDF file.")
      .def_property_readonly("mref", [](py::handle self) { return b::to_str(MANDATE(self).mref()); },
                             "The mandate reference (read-only).")
      .def_property_readonly("signed", [](py::handle self) { return opt_dt(MANDATE(self).signed_on()); },
                             "The date of signature (read-only).")
      .def_property_readonly("recurrent", [](py::handle self) { return opt_flag(MANDATE(self).recurrent()); },
                             "Flag if it is a recurrent mandate (read-only).")
      .def_property_readonly("b2b", [](py::handle self) { return opt_flag(MANDATE(self).b2b()); },
                             "Flag if it is a B2B mandate (read-only).")
      .def_property_readonly("cid", [](py::handle self) { return opt_str(MANDATE(self).cid()); },
                             "The creditor id (read-only).")
      .def_property_readonly("created", [](py::handle self) { return opt_dt(MANDATE(self).created()); },
                             "The creation date (read-only).")
      .def_property_readonly("modified", [](py::handle self) { return opt_dt(MANDATE(self).modified()); },
                             "The last modification date (read-only).")
      .def_property_readonly("executed", [](py::handle self) { return opt_dt(MANDATE(self).executed()); },
                             "The last execution date (read-only).")
      .def_property_readonly("closed", [](py::handle self) { return opt_flag(MANDATE(self).closed()); },
                             "Flag if the mandate is closed (read-only).")
      .def_property_readonly("debtor", [](py::handle self) { return MANDATE(self).debtor(); },
                             "The debtor account (read-only).")
      .def_property_readonly("creditor", [](py::handle self) { return MANDATE(self).creditor(); },
                             "The creditor account (read-only).")
      .def_property_readonly("pdf_path", [](py::handle self) { return opt_str(MANDATE(self).pdf_path()); },
                             "The path to the PDF file (read-only).")
      .def_property(
          "first", [](py::handle self) { return MANDATE(self).first(); },
          [](py::handle self, py::handle v) { MANDATE(self).set_first(truthy(v)); },
          "Flag if the mandate is used the first time.\nA change adjusts the sequence type.")
      .def_property(
          "last", [](py::handle self) { return MANDATE(self).last(); },
          [](py::handle self, py::handle v) { MANDATE(self).set_last(truthy(v)); },
          "Flag if the mandate is used the last time.\nA change adjusts the sequence type.")
      .def_property(
          "sequence_type", [](py::handle self) { return b::to_str(MANDATE(self).sequence_type()); },
          [](py::handle self, py::handle v) {
            // Resolved before the value is looked at, so an instance without a live object is
            // reported first, whatever was assigned.
            Mandate& x = MANDATE(self);
            // Words the error as Python would: assigning None says that a 'NoneType' object has no
            // attribute 'upper'.
            if (!b::is_text(v)) throw py::attribute_error("'" + type_name(v) + "' object has no attribute 'upper'");
            x.set_sequence_type(plain_text(v, "sequence_type"));
          },
          "The sequence type: OOFF, FRST, FNAL or RCUR.\nA change adjusts first and last.")
      .def("is_valid", [](py::handle self) { return MANDATE(self).is_valid(); },
           "Checks if this SEPA mandate is still valid.");

  py::class_<SEPATransaction, std::shared_ptr<SEPATransaction>>(
      m, "SEPATransaction",
      "The SEPATransaction class\n\n"
      "This class cannot be instantiated directly. An instance is returned\n"
      "by the method :func:`add_transaction` of a SEPA document instance.")
      .def(py::init([](py::args, py::kwargs) -> std::shared_ptr<SEPATransaction> {
        // The factory takes any arguments so that every attempt ends in this same error rather
        // than in a complaint about the signature. It never returns, so its return type must be
        // spelled out for py::init.
        throw ebics::RuntimeError("class SEPATransaction cannot be instantiated directly");
      }))
      .def_property_readonly("id", [](py::handle self) { return b::to_str(TRANSACTION(self).id()); },
                             "The unique id of this transaction (read-only).")
      .def_property_readonly("account", [](py::handle self) { return TRANSACTION(self).account(); },
                             "The remote account (read-only).")
      .def_property_readonly("amount", [](py::handle self) { return TRANSACTION(self).amount(); },
                             "The transaction amount in EUR (read-only).")
      .def_property_readonly("purpose", [](py::handle self) { return b::to_str(TRANSACTION(self).purpose()); },
                             "The transaction purpose (read-only).")
      .def_property_readonly("due_date", [](py::handle self) { return to_date(TRANSACTION(self).due_date()); },
                             "The appointed due date (read-only).")
      .def_property_readonly("kref", [](py::handle self) { return b::to_str(TRANSACTION(self).kref()); },
                             "The customer reference KREF (read-only).")
      .def_property_readonly("eref", [](py::handle self) { return opt_str(TRANSACTION(self).eref()); },
                             "The end-to-end reference EREF (read-only).")
      .def_property_readonly("ext_purpose", [](py::handle self) { return opt_str(TRANSACTION(self).ext_purpose()); },
                             "The external purpose code (read-only).")
      .def_property_readonly("ultimate_name",
                             [](py::handle self) { return opt_str(TRANSACTION(self).ultimate_name()); },
                             "The ultimate name of the **local** account (read-only).");

  // The way to create a transaction from Python, since the class constructor refuses.
  m.def("_SEPATransaction",
        [](py::handle account, py::handle amount, py::handle purpose, py::handle due_date, py::handle kref,
           py::handle eref, py::handle ext_purpose, py::handle ultimate_name) {
          if (!py::isinstance<Account>(account)) throw ebics::TypeError("account must be of type 'Account'");
          // Called only for its check; the result is not used. It must come before the cast to
          // shared_ptr, which needs a constructed holder.
          ACCOUNT(account);
          auto acc = account.cast<std::shared_ptr<Account>>();
          double a = amount_arg(amount);
          std::optional<s::Text> p;
          // None and an empty purpose both leave it unset.
          if (truthy(purpose)) p = text_of(purpose, "purpose");
          // Account, amount and purpose are converted beforehand, in that order. The conversions
          // inside this argument list have no fixed order in C++, so with several bad values it is
          // open which error appears.
          return SEPATransaction::make(acc, a, p, date_arg(due_date, "due_date"), plain_text(kref, "kref"),
                                       optional_text(eref, "eref"), optional_code(ext_purpose),
                                       optional_text(ultimate_name, "ultimate_name"));
        },
        py::arg("account"), py::arg("amount"), py::arg("purpose"), py::arg("due_date"), py::arg("kref"),
        py::arg("eref") = py::none(), py::arg("ext_purpose") = py::none(), py::arg("ultimate_name") = py::none());

  py::class_<SEPATransactionList, std::shared_ptr<SEPATransactionList>>(m, "SEPATransactionList")
      .def(py::init([](py::handle kref, py::handle due_date, py::handle modality) {
             return std::make_shared<SEPATransactionList>(plain_text(kref, "kref"), date_arg(due_date, "due_date"),
                                                          plain_text(modality, "modality"));
           }),
           py::arg("kref"), py::arg("due_date"), py::arg("modality"))
      .def_property_readonly("kref", [](py::handle self) { return b::to_str(TLIST(self).kref()); })
      .def_property_readonly("due_date", [](py::handle self) { return to_date(TLIST(self).due_date()); })
      .def_property_readonly("modality", [](py::handle self) { return b::to_str(TLIST(self).modality()); })
      .def("add", [](py::handle self, py::handle t) {
        SEPATransactionList& l = TLIST(self);
        // The type is checked before the live check below, so a foreign object gets this message
        // and not the one from self_of.
        if (!py::isinstance<SEPATransaction>(t))
          throw ebics::TypeError("transaction must be of type 'SEPATransaction'");
        TRANSACTION(t);
        // The list shares ownership, so a transaction stays alive in it after the caller has
        // dropped the Python object.
        l.add(t.cast<std::shared_ptr<SEPATransaction>>());
      }, py::arg("transaction"))
      .def("__iter__", [](py::handle self) {
        // Iterates over a copy of the list made at this moment, so adding transactions during a
        // loop neither disturbs the loop nor shows up in it. The returned iterator keeps the copy
        // alive.
        py::list out;
        for (const auto& t : TLIST(self).transactions()) out.append(py::cast(t));
        return py::iter(out);
      })
      .def("__len__", [](py::handle self) { return TLIST(self).count(); })
      .def("count", [](py::handle self) { return TLIST(self).count(); })
      .def("total", [](py::handle self) -> py::object {
        // The sum of the amounts in cents, which the documents write: an
        // empty list gives the integer 0.
        const SEPATransactionList& l = TLIST(self);
        if (l.count() == 0) return py::int_(0);
        // Dividing once at the end keeps rounding errors from adding up: 10 and 20 cents give 30
        // and then 0.3, whereas adding 0.1 and 0.2 as doubles gives 0.30000000000000004.
        return py::float_(double(l.total_cents()) / 100.0);
      });

  // Must stay last, as each name is looked up on the module and exists only after its class has
  // been registered above.
  for (const char* name : {"Account", "Mandate", "SEPATransaction", "SEPATransactionList"})
    b::set_module(m.attr(name), kModule);
}
