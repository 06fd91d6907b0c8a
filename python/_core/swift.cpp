// Binding of the MT940/MT942 parser: the core parses, this file only turns
// its records into dicts (keys in their documented order), dates into
// datetime.date and amounts into decimal.Decimal. Texts come back as bytes
// for bytes input and as str for str input.
#include "common.hpp"

#include <array>
#include <cstring>
#include <span>
#include <unordered_map>
#include <vector>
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

// One object per distinct value within a call: texts, amounts and dates
// cannot be changed (bytes, str, Decimal, date), so every record that holds
// the same value can hold the same object. Fewer objects are made, and fewer
// freed when the result goes. Each slot keeps its key inline, one cache line
// a slot: comparing against the first occurrence in a large input would
// cost a cache miss per hit. Longer texts are rarely repeated and are made
// each time.
class Shared {
 public:
  static constexpr size_t kMaxKey = 40;

  Shared() : slots_(256) {}
  ~Shared() {
    for (auto& s : slots_) Py_XDECREF(s.obj);
  }
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  // A new reference to the object for s; make(s) builds it the first time
  // (nullptr with a Python error set on failure).
  template <typename Make>
  PyObject* get(std::string_view s, Make&& make) {
    if (s.size() > kMaxKey) return make(s);
    const uint64_t h = hash(s);
    size_t mask = slots_.size() - 1;
    for (size_t i = size_t(h) & mask;; i = (i + 1) & mask) {
      Slot& slot = slots_[i];
      if (!slot.obj) {
        PyObject* o = make(s);
        if (!o) return nullptr;
        // Past the cap, values are made each time: a file of unique texts
        // costs no more than it did.
        if (used_ >= kMaxEntries) return o;
        slot.hash = h;
        slot.size = uint8_t(s.size());
        std::memcpy(slot.key, s.data(), s.size());
        slot.obj = Py_NewRef(o);
        if (++used_ * 2 > slots_.size()) grow();
        return o;
      }
      if (slot.hash == h && slot.size == s.size() && std::memcmp(slot.key, s.data(), s.size()) == 0)
        return Py_NewRef(slot.obj);
    }
  }

 private:
  struct alignas(64) Slot {
    uint64_t hash = 0;
    PyObject* obj = nullptr;
    uint8_t size = 0;
    char key[kMaxKey];
  };
  static_assert(sizeof(Slot) == 64);
  // Small enough to stay in the processor's cache: a lookup that misses it
  // costs more than making the object.
  static constexpr size_t kMaxEntries = 1024;

  static uint64_t hash(std::string_view s) noexcept {
    uint64_t h = 0x9E3779B97F4A7C15ull ^ s.size();
    size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
      uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      h = (h ^ w) * 0xFF51AFD7ED558CCDull;
      h ^= h >> 29;
    }
    uint64_t w = 0;
    std::memcpy(&w, s.data() + i, s.size() - i);
    // The finaliser of MurmurHash3: every input bit reaches the low bits
    // that pick the slot.
    h ^= w;
    h = (h ^ (h >> 33)) * 0xFF51AFD7ED558CCDull;
    h = (h ^ (h >> 33)) * 0xC4CEB9FE1A85EC53ull;
    return h ^ (h >> 33);
  }

  void grow() {
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    size_t mask = slots_.size() - 1;
    for (auto& s : old) {
      if (!s.obj) continue;
      size_t i = size_t(s.hash) & mask;
      while (slots_[i].obj) i = (i + 1) & mask;
      slots_[i] = s;
    }
  }

  std::vector<Slot> slots_;
  size_t used_ = 0;
};

class Builder {
 public:
  explicit Builder(bool unicode) : unicode_(unicode), c_(cache()) {
    // Records start as copies of a dict with every key in its order, so
    // that filling one replaces values instead of growing a table.
    const Key tx_keys[] = {kValuta, kDate, kAmount, kReversal, kBookingKey, kReference, kBankReference,
                           kAmountOriginal, kCharges, kGvcode, kBookingText, kPrimanota, kBankcode,
                           kAccount, kTextkey, kName, kPurpose, kSepa};
    const Key st_keys[] = {kOrderReference, kReference, kBankcode, kAccount, kNumber, kBalanceOpen,
                           kBalanceClose, kBalanceBooked, kBalanceNoted, kTransactions};
    const Key balance_keys[] = {kAmount, kCurrency, kDate};
    const Key amount_keys[] = {kCurrency, kAmount};
    tx_template_ = make_template(tx_keys);
    statement_template_ = make_template(st_keys);
    balance_template_ = make_template(balance_keys);
    amount_template_ = make_template(amount_keys);
  }
  ~Builder() {
    Py_XDECREF(tx_template_);
    Py_XDECREF(statement_template_);
    Py_XDECREF(balance_template_);
    Py_XDECREF(amount_template_);
    Py_XDECREF(prev_tx_);
    Py_XDECREF(args_);
    for (auto& k : prev_sepa_) Py_XDECREF(k.obj);
    for (auto& [key, obj] : dates_) Py_DECREF(obj);
  }
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;

  PyObject* statements(const std::vector<sw::Statement>& list) {
    Ref out(PyList_New(Py_ssize_t(list.size())));
    for (size_t i = 0; i < list.size(); ++i) PyList_SET_ITEM(out.p, Py_ssize_t(i), statement(list[i]));
    return out.release();
  }

 private:
  // Every value None but a transaction's `reversal`, False unless set.
  template <size_t N>
  PyObject* make_template(const Key (&keys)[N]) {
    Ref d(PyDict_New());
    for (Key k : keys)
      if (PyDict_SetItem(d.p, c_.keys[k], k == kReversal ? Py_False : Py_None) != 0) throw py::error_already_set();
    return d.release();
  }

  PyObject* record(PyObject* tmpl) { return PyDict_Copy(tmpl); }

  PyObject* new_text(std::string_view s) {
    if (!unicode_) return PyBytes_FromStringAndSize(s.data(), Py_ssize_t(s.size()));
    // Most texts are ASCII: their UTF-8 is already the str's own storage,
    // which spares the decoder and its error handler look-up.
    if (is_ascii(s)) {
      PyObject* o = PyUnicode_New(Py_ssize_t(s.size()), 127);
      if (o && !s.empty()) std::memcpy(PyUnicode_DATA(o), s.data(), s.size());
      return o;
    }
    return PyUnicode_DecodeUTF8(s.data(), Py_ssize_t(s.size()), "surrogatepass");
  }
  static bool is_ascii(std::string_view s) noexcept {
    uint64_t high = 0;
    size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
      uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      high |= w;
    }
    for (; i < s.size(); ++i) high |= uint8_t(s[i]);
    return (high & 0x8080808080808080ull) == 0;
  }
  // Texts that repeat across records (codes, the counterparty's bank,
  // account and name) share one object per distinct value; those that
  // rarely do (references, purpose lines, SEPA values) are made directly,
  // which keeps the table small and in cache.
  PyObject* text(sw::Text s) {
    return texts_.get(s, [this](std::string_view v) { return new_text(v); });
  }
  PyObject* text(const std::optional<sw::Text>& s) { return s ? text(*s) : Py_NewRef(Py_None); }
  PyObject* unique_text(sw::Text s) { return new_text(s); }

  PyObject* decimal(sw::Text s) {
    return decimals_.get(s, [this](std::string_view v) -> PyObject* {
      // The parser wrote the amount in ASCII digits, a point and a sign.
      PyObject* str = PyUnicode_New(Py_ssize_t(v.size()), 127);
      if (!str) return nullptr;
      std::memcpy(PyUnicode_DATA(str), v.data(), v.size());
      return new_decimal(str);
    });
  }

  // Decimal(str) through the type's own constructor: no argument tuple is
  // made per call (the one-item tuple is reused while nobody else holds it)
  // and the generic call machinery is skipped. Steals str.
  PyObject* new_decimal(PyObject* str) {
    if (!PyType_Check(c_.decimal)) {
      PyObject* o = PyObject_CallOneArg(c_.decimal, str);
      Py_DECREF(str);
      return o;
    }
    auto* type = reinterpret_cast<PyTypeObject*>(c_.decimal);
    if (!args_ || Py_REFCNT(args_) != 1) {
      Py_XDECREF(args_);
      args_ = PyTuple_New(1);
      if (!args_) {
        Py_DECREF(str);
        return nullptr;
      }
    } else {
      Py_DECREF(PyTuple_GET_ITEM(args_, 0));
    }
    PyTuple_SET_ITEM(args_, 0, str);
    return type->tp_new(type, args_, nullptr);
  }

  PyObject* date(const sw::Date& d) {
    const uint32_t key = (uint32_t(uint16_t(d.year)) << 16) | (uint32_t(uint8_t(d.month)) << 8) | uint8_t(d.day);
    // Records of one statement mostly share their dates: the last one first.
    if (last_date_ && key == last_date_key_) return Py_NewRef(last_date_);
    auto it = dates_.find(key);
    PyObject* o;
    if (it != dates_.end()) {
      o = it->second;
    } else {
      o = ebics::binding::make_date(d.year, d.month, d.day).release().ptr();
      dates_.emplace(key, o);
    }
    last_date_ = o;
    last_date_key_ = key;
    return Py_NewRef(o);
  }

  // Sets d[key] = value and drops the reference to value.
  void set(PyObject* d, Key key, PyObject* value) {
    Ref v(value);
    if (PyDict_SetItem(d, c_.keys[key], v.p) != 0) throw py::error_already_set();
  }

  PyObject* texts(std::span<const sw::Text> list) {
    Ref out(PyList_New(Py_ssize_t(list.size())));
    for (size_t i = 0; i < list.size(); ++i) {
      PyObject* t = unique_text(list[i]);
      if (!t) throw py::error_already_set();
      PyList_SET_ITEM(out.p, Py_ssize_t(i), t);
    }
    return out.release();
  }

  // The counterparty's name lines, as a new list: lines equal to the
  // previous record's take its objects, the others come from the table.
  PyObject* names(std::span<const sw::Text> list) {
    PyObject* prev = prev_vals_[kName];
    const size_t same = prev && PyList_Check(prev) ? std::min(list.size(), prev_names_.size()) : 0;
    Ref out(PyList_New(Py_ssize_t(list.size())));
    for (size_t i = 0; i < list.size(); ++i) {
      PyObject* t = i < same && list[i] == prev_names_[i] ? Py_NewRef(PyList_GET_ITEM(prev, Py_ssize_t(i)))
                                                          : text(list[i]);
      if (!t) throw py::error_already_set();
      PyList_SET_ITEM(out.p, Py_ssize_t(i), t);
    }
    prev_names_ = list;
    return out.release();
  }

  PyObject* balance(const std::optional<sw::Balance>& b) {
    if (!b) return Py_NewRef(Py_None);
    Ref d(record(balance_template_));
    set(d.p, kAmount, decimal(b->amount));
    set(d.p, kCurrency, text(b->currency));
    set(d.p, kDate, date(b->date));
    return d.release();
  }

  PyObject* amount(const std::optional<sw::Amount>& a) {
    if (!a) return Py_NewRef(Py_None);
    Ref d(record(amount_template_));
    set(d.p, kCurrency, text(a->currency));
    set(d.p, kAmount, decimal(a->amount));
    return d.release();
  }

  // The SEPA keys are the parser's own fixed names, so they are str like
  // every other record key (interned, one object each); only the values
  // follow the input.
  PyObject* sepa_key(const sw::Text& k) {
    return sepa_keys_.get(k, [](std::string_view v) -> PyObject* {
      PyObject* s = PyUnicode_DecodeASCII(v.data(), Py_ssize_t(v.size()), "strict");
      if (s) PyUnicode_InternInPlace(&s);
      return s;
    });
  }

  // Records mostly list the same SEPA keys in the same order: the key at
  // position i is first compared with the previous record's there.
  PyObject* sepa_key_at(size_t i, const sw::Text& k) {
    if (i >= prev_sepa_.size()) return sepa_key(k);
    SepaKey& prev = prev_sepa_[i];
    if (prev.obj && prev.text == k) return Py_NewRef(prev.obj);
    PyObject* o = sepa_key(k);
    if (o) {
      prev.text = k;
      Py_XSETREF(prev.obj, Py_NewRef(o));
    }
    return o;
  }

  // A transaction starts as a copy of the one before it: neighbours share
  // most of their values (dates, codes, the counterparty), which then need
  // no setting. Values that can be changed (lists, dicts) are always new.
  // prev_vals_ are the previous record's values, borrowed from prev_tx_.
  void put(PyObject* d, Key key, PyObject* value) {
    if (!value) throw py::error_already_set();
    if (value == prev_vals_[key]) {
      Py_DECREF(value);  // the copy holds it already
      return;
    }
    set(d, key, value);
    prev_vals_[key] = value;
  }
  void put_new(PyObject* d, Key key, PyObject* value) {
    set(d, key, value);
    prev_vals_[key] = value;
  }
  // A text equal to the previous record's is already in the copy: two
  // views compared cost less than a look-up in the table of shared texts.
  void put_text(PyObject* d, Key key, const std::optional<sw::Text>& s) {
    if (!s) {
      prev_has_text_[key] = false;
      put(d, key, Py_NewRef(Py_None));
      return;
    }
    if (prev_has_text_[key] && prev_texts_[key] == *s) return;
    put(d, key, text(*s));
    prev_has_text_[key] = true;
    prev_texts_[key] = *s;
  }
  void put_amount(PyObject* d, Key key, const std::optional<sw::Amount>& a) {
    if (a) put_new(d, key, amount(a));
    else put(d, key, Py_NewRef(Py_None));
  }

  PyObject* transaction(const sw::Transaction& t) {
    if (!prev_tx_) {
      prev_tx_ = Py_NewRef(tx_template_);
      prev_vals_.fill(Py_None);
      prev_vals_[kReversal] = Py_False;
    }
    Ref d(record(prev_tx_));
    put(d.p, kValuta, date(t.valuta));
    put(d.p, kDate, t.date ? date(*t.date) : Py_NewRef(Py_None));
    put(d.p, kAmount, decimal(t.amount));
    put(d.p, kReversal, Py_NewRef(t.reversal ? Py_True : Py_False));
    put_text(d.p, kBookingKey, t.booking_key);
    put_text(d.p, kReference, t.reference);
    put(d.p, kBankReference, unique_text(t.bank_reference));
    put_amount(d.p, kAmountOriginal, t.amount_original);
    put_amount(d.p, kCharges, t.charges);
    put_text(d.p, kGvcode, t.gvcode);
    put_text(d.p, kBookingText, t.booking_text);
    put_text(d.p, kPrimanota, t.primanota);
    put_text(d.p, kBankcode, t.bankcode);
    put_text(d.p, kAccount, t.account);
    put(d.p, kTextkey, t.textkey ? PyLong_FromLongLong(*t.textkey) : Py_NewRef(Py_None));
    put_new(d.p, kName, names(t.name));
    put_new(d.p, kPurpose, texts(t.purpose));
    Ref sepa(PyDict_New());
    for (size_t i = 0; i < t.sepa.size(); ++i) {
      const auto& [k, v] = t.sepa[i];
      Ref key(sepa_key_at(i, k));
      Ref value(unique_text(v));
      if (PyDict_SetItem(sepa.p, key.p, value.p) != 0) throw py::error_already_set();
    }
    put_new(d.p, kSepa, sepa.release());
    Py_SETREF(prev_tx_, Py_NewRef(d.p));
    return d.release();
  }

  PyObject* statement(const sw::Statement& s) {
    Ref d(record(statement_template_));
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
  PyObject* tx_template_ = nullptr;
  PyObject* statement_template_ = nullptr;
  PyObject* balance_template_ = nullptr;
  PyObject* amount_template_ = nullptr;
  Shared texts_, decimals_, sepa_keys_;
  std::unordered_map<uint32_t, PyObject*> dates_;  // owns one reference each
  PyObject* last_date_ = nullptr;                 // borrowed from dates_
  PyObject* prev_tx_ = nullptr;
  PyObject* args_ = nullptr;  // (amount text,) for the decimal type
  std::array<PyObject*, kKeyCount> prev_vals_{};
  std::array<sw::Text, kKeyCount> prev_texts_{};  // where prev_has_text_
  std::array<bool, kKeyCount> prev_has_text_{};
  std::span<const sw::Text> prev_names_;  // the texts of prev_vals_[kName]
  struct SepaKey {
    sw::Text text;
    PyObject* obj = nullptr;  // owned
  };
  std::array<SepaKey, 8> prev_sepa_{};
  uint32_t last_date_key_ = 0;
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
