// Binding of the MT940/MT942 parser: the core parses, this file only turns
// its records into dicts (keys in their documented order), dates into
// datetime.date and amounts into decimal.Decimal. Texts come back as bytes
// for bytes input and as str for str input.
#include "common.hpp"

#include <array>
#include "ebics/swift.hpp"

namespace {

namespace sw = ebics::swift;

// Owned reference that is released at scope exit (the hot path uses the C
// API directly; pybind11 objects would add a reference count per value).
struct Ref {
  PyObject* p;
  explicit Ref(PyObject* o) : p(o) {
    if (!p) throw py::error_already_set();
  }
  ~Ref() { Py_XDECREF(p); }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  PyObject* release() {
    PyObject* o = p;
    p = nullptr;
    return o;
  }
};

enum Key {
  kOrderReference, kReference, kBankcode, kAccount, kNumber, kBalanceOpen, kBalanceClose,
  kBalanceBooked, kBalanceNoted, kTransactions, kAmount, kCurrency, kDate, kValuta, kReversal,
  kBookingKey, kBankReference, kAmountOriginal, kCharges, kGvcode, kBookingText, kPrimanota,
  kTextkey, kName, kPurpose, kSepa, kKeyCount
};

constexpr std::array<const char*, kKeyCount> kKeyNames = {
    "order_reference", "reference", "bankcode", "account", "number", "balance_open",
    "balance_close", "balance_booked", "balance_noted", "transactions", "amount", "currency",
    "date", "valuta", "reversal", "booking_key", "bank_reference", "amount_original", "charges",
    "gvcode", "booking_text", "primanota", "textkey", "name", "purpose", "sepa"};

struct Cache {
  std::array<PyObject*, kKeyCount> keys{};
  PyObject* decimal = nullptr;
};

// Lives for the process: the key strings and the decimal classes are looked
// up once.
Cache& cache() {
  static Cache* c = [] {
    auto* c = new Cache();
    for (size_t i = 0; i < kKeyCount; ++i) {
      c->keys[i] = PyUnicode_InternFromString(kKeyNames[i]);
      if (!c->keys[i]) throw py::error_already_set();
    }
    py::module_ decimal = py::module_::import("decimal");
    c->decimal = py::object(decimal.attr("Decimal")).release().ptr();
    return c;
  }();
  return *c;
}

// Cyclic garbage collection off while the records are built: the new
// containers cannot form cycles, and collections triggered by each batch of
// allocations would scan the growing result again and again.
struct NoGC {
  int was = PyGC_Disable();
  ~NoGC() {
    if (was) PyGC_Enable();
  }
};

// The last object made for a short, often repeated text (currency, booking
// key, business code) or a date: such values are immutable, so one object
// serves every record that holds the same value.
struct Memo {
  std::string key;
  PyObject* obj = nullptr;
  ~Memo() { Py_XDECREF(obj); }
};

class Builder {
 public:
  explicit Builder(bool unicode) : unicode_(unicode), c_(cache()) {}

  PyObject* statements(const std::vector<sw::Statement>& list) {
    Ref out(PyList_New(Py_ssize_t(list.size())));
    for (size_t i = 0; i < list.size(); ++i) PyList_SET_ITEM(out.p, Py_ssize_t(i), statement(list[i]));
    return out.release();
  }

 private:
  PyObject* text(sw::Text s) {
    if (unicode_) return ebics::binding::str_pass(s).release().ptr();
    return PyBytes_FromStringAndSize(s.data(), Py_ssize_t(s.size()));
  }
  PyObject* text(const std::optional<sw::Text>& s) { return s ? text(*s) : Py_NewRef(Py_None); }

  PyObject* decimal(sw::Text s) {
    Ref str(PyUnicode_FromStringAndSize(s.data(), Py_ssize_t(s.size())));
    return PyObject_CallOneArg(c_.decimal, str.p);
  }

  PyObject* date(const sw::Date& d) {
    long key = (long(d.year) * 16 + d.month) * 32 + d.day;
    if (date_obj_ && key == date_key_) return Py_NewRef(date_obj_);
    PyObject* o = ebics::binding::make_date(d.year, d.month, d.day).release().ptr();
    Py_XSETREF(date_obj_, Py_NewRef(o));
    date_key_ = key;
    return o;
  }

  PyObject* memo_text(Memo& m, sw::Text s) {
    if (m.obj && m.key == s) return Py_NewRef(m.obj);
    PyObject* o = text(s);
    if (!o) return nullptr;
    Py_XSETREF(m.obj, Py_NewRef(o));
    m.key.assign(s);
    return o;
  }

  // Sets d[key] = value and drops the reference to value.
  void set(PyObject* d, Key key, PyObject* value) {
    Ref v(value);
    if (PyDict_SetItem(d, c_.keys[key], v.p) != 0) throw py::error_already_set();
  }

  PyObject* texts(std::span<const sw::Text> list) {
    Ref out(PyList_New(Py_ssize_t(list.size())));
    for (size_t i = 0; i < list.size(); ++i) {
      PyObject* t = text(list[i]);
      if (!t) throw py::error_already_set();
      PyList_SET_ITEM(out.p, Py_ssize_t(i), t);
    }
    return out.release();
  }

  PyObject* balance(const std::optional<sw::Balance>& b) {
    if (!b) return Py_NewRef(Py_None);
    Ref d(PyDict_New());
    set(d.p, kAmount, decimal(b->amount));
    set(d.p, kCurrency, memo_text(currency_, b->currency));
    set(d.p, kDate, date(b->date));
    return d.release();
  }

  PyObject* amount(const std::optional<sw::Amount>& a) {
    if (!a) return Py_NewRef(Py_None);
    Ref d(PyDict_New());
    set(d.p, kCurrency, memo_text(currency_, a->currency));
    set(d.p, kAmount, decimal(a->amount));
    return d.release();
  }

  PyObject* sepa_key(const sw::Text& k) {
    Ref probe(text(k));
    if (PyUnicode_Check(probe.p)) {
      PyUnicode_InternInPlace(&probe.p);
      return probe.release();
    }
    PyObject* s = PyUnicode_DecodeASCII(PyBytes_AS_STRING(probe.p), PyBytes_GET_SIZE(probe.p), "strict");
    if (!s) throw py::error_already_set();
    PyUnicode_InternInPlace(&s);
    return s;
  }

  PyObject* transaction(const sw::Transaction& t) {
    Ref d(PyDict_New());
    set(d.p, kValuta, date(t.valuta));
    set(d.p, kDate, t.date ? date(*t.date) : Py_NewRef(Py_None));
    set(d.p, kAmount, decimal(t.amount));
    set(d.p, kReversal, PyBool_FromLong(t.reversal));
    set(d.p, kBookingKey, memo_text(booking_key_, t.booking_key));
    set(d.p, kReference, text(t.reference));
    set(d.p, kBankReference, text(t.bank_reference));
    set(d.p, kAmountOriginal, amount(t.amount_original));
    set(d.p, kCharges, amount(t.charges));
    set(d.p, kGvcode, memo_text(gvcode_, t.gvcode));
    set(d.p, kBookingText, text(t.booking_text));
    set(d.p, kPrimanota, text(t.primanota));
    set(d.p, kBankcode, text(t.bankcode));
    set(d.p, kAccount, text(t.account));
    set(d.p, kTextkey, t.textkey ? PyLong_FromLongLong(*t.textkey) : Py_NewRef(Py_None));
    set(d.p, kName, texts(t.name));
    set(d.p, kPurpose, texts(t.purpose));
    Ref sepa(PyDict_New());
    for (const auto& [k, v] : t.sepa) {
      // The SEPA keys are the parser's own fixed names, so they are str
      // like every other record key; only the values follow the input.
      Ref key(sepa_key(k));
      Ref value(text(v));
      if (PyDict_SetItem(sepa.p, key.p, value.p) != 0) throw py::error_already_set();
    }
    set(d.p, kSepa, sepa.release());
    return d.release();
  }

  PyObject* statement(const sw::Statement& s) {
    Ref d(PyDict_New());
    set(d.p, kOrderReference, text(s.order_reference));
    set(d.p, kReference, text(s.reference));
    set(d.p, kBankcode, text(s.bankcode));
    set(d.p, kAccount, text(s.account));
    set(d.p, kNumber, text(s.number));
    set(d.p, kBalanceOpen, balance(s.balance_open));
    set(d.p, kBalanceClose, balance(s.balance_close));
    set(d.p, kBalanceBooked, balance(s.balance_booked));
    set(d.p, kBalanceNoted, balance(s.balance_noted));
    Ref list(PyList_New(Py_ssize_t(s.transactions.size())));
    for (size_t i = 0; i < s.transactions.size(); ++i)
      PyList_SET_ITEM(list.p, Py_ssize_t(i), transaction(s.transactions[i]));
    set(d.p, kTransactions, list.release());
    return d.release();
  }

  bool unicode_;
  Cache& c_;
  long date_key_ = 0;
  PyObject* date_obj_ = nullptr;
  Memo currency_, booking_key_, gvcode_;

 public:
  ~Builder() { Py_XDECREF(date_obj_); }
};

py::object parse_mt940(py::handle data) {
  cache();
  bool unicode = PyUnicode_Check(data.ptr());
  // The result's texts point into the input: whatever holds the input bytes
  // lives until the records are built.
  py::object keep;
  std::string copy;
  std::string_view input;
  if (unicode) {
    // Lone surrogates are kept as they are, like any other character.
    input = ebics::binding::utf8_view(data, keep);
  } else if (PyBytes_Check(data.ptr())) {
    input = std::string_view(PyBytes_AS_STRING(data.ptr()), size_t(PyBytes_GET_SIZE(data.ptr())));
  } else {
    // bytearray, memoryview: copied, since another thread may change them.
    copy = ebics::binding::bytes_arg(data, "data");
    input = copy;
  }
  sw::Statements result;
  {
    py::gil_scoped_release nogil;
    result = sw::parse_mt940(input, unicode ? sw::TextKind::unicode : sw::TextKind::bytes);
  }
  NoGC nogc;
  return py::reinterpret_steal<py::object>(Builder(unicode).statements(result.list));
}

}  // namespace

void init_swift(py::module_& m) {
  m.def("parse_mt940", &parse_mt940, py::arg("data"),
        "Parses a SWIFT message of type MT940 or MT942.");
}
