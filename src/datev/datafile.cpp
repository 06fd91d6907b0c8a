// Data files: 256-byte blocks of data sets, the records of accounting entries
// and core data, and the rendering with lead, version and total records.
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "ebics/datev.hpp"
#include "ebics/error.hpp"
#include "fields.hpp"

#include "ebics/version.hpp"

namespace ebics::datev {

namespace {

using detail::put_ddmmyy;
using detail::put_digits;
using detail::put_text;

// Shared by the whole process and read whenever a file is rendered: set_version also changes the
// output of DataFile objects that already exist. There is no lock around it.
std::string g_product = "Norvane " + std::string(ebics::kVersion);

// The order carries meaning: admitted() tells the layouts apart by comparing with kExchangeRate
// and kAccount, so a new key must go inside its own group. kNumKeys has to stay last because it
// sizes Slots.
enum Key : int {
  // ACCOUNT
  kAmount, kAccountingKey, kCreditAccount, kVoucher1, kVoucher2, kDate, kDebitAccount, kCost1, kCost2,
  kDiscount, kPostingText, kVatId, kEuTaxRate, kCurrency, kExchangeRate,
  // CORE (vatid shared)
  kAccount, kName1, kCustomerId, kPostcode, kCity, kStreet, kTitle, kBankName, kBankAccount, kBankCode,
  kName2, kPostbox, kCountry, kPhone, kFax, kEmail, kIban, kBic,
  kNumKeys
};

// Names reported by params(), in alphabetical order. A key added here also needs an entry in Key
// and in the table of key_id, or add() will refuse it.
constexpr std::array<std::string_view, 15> kAccountKeys = {
    "accountingkey", "amount",   "costcenter1", "costcenter2", "creditaccount",
    "currency",      "date",     "debitaccount", "discount",   "eutaxrate",
    "exchangerate",  "postingtext", "vatid",     "voucherfield1", "voucherfield2"};
constexpr std::array<std::string_view, 19> kCoreKeys = {
    "account", "bankaccount", "bankcode", "bankname", "bic",   "city",     "country",
    "customerid", "email",   "fax",      "iban",     "name1", "name2",    "phone",
    "postbox", "postcode",   "street",   "title",    "vatid"};

// Returns -1 for an unknown name, which admitted() then rejects for either layout.
int key_id(std::string_view k) noexcept {
  static constexpr std::pair<std::string_view, Key> table[] = {
      {"amount", kAmount},       {"accountingkey", kAccountingKey}, {"creditaccount", kCreditAccount},
      {"voucherfield1", kVoucher1}, {"voucherfield2", kVoucher2}, {"date", kDate},
      {"debitaccount", kDebitAccount}, {"costcenter1", kCost1}, {"costcenter2", kCost2},
      {"discount", kDiscount},   {"postingtext", kPostingText}, {"vatid", kVatId},
      {"eutaxrate", kEuTaxRate}, {"currency", kCurrency}, {"exchangerate", kExchangeRate},
      {"account", kAccount},     {"name1", kName1},   {"customerid", kCustomerId},
      {"postcode", kPostcode},   {"city", kCity},     {"street", kStreet},
      {"title", kTitle},         {"bankname", kBankName}, {"bankaccount", kBankAccount},
      {"bankcode", kBankCode},   {"name2", kName2},   {"postbox", kPostbox},
      {"country", kCountry},     {"phone", kPhone},   {"fax", kFax},
      {"email", kEmail},         {"iban", kIban},     {"bic", kBic}};
  for (auto& [name, id] : table)
    if (name == k) return id;
  return -1;
}

bool admitted(Layout layout, int id) noexcept {
  if (id < 0) return false;
  // vatid sits in the account group of the enum, so the range test below would refuse it for core
  // data.
  if (id == kVatId) return true;
  return layout == Layout::Account ? id <= kExchangeRate : id >= kAccount;
}

// The record's values by key; absent keys stay null.
struct Slots {
  // Points into the record that add() holds, so the slots are valid only as long as that record.
  std::array<const Value*, kNumKeys> v{};
  const Value* get(int k) const noexcept { return v[size_t(k)]; }
  const Value& required(int k, std::string_view name) const {
    // Tests for presence alone; a value of an unsuitable kind is left to the conversion that uses
    // it.
    if (!v[size_t(k)]) throw KeyError(std::string(name));
    return *v[size_t(k)];
  }
  const Value& optional(int k) const noexcept {
    // One shared default Value stands in for absent keys, so the field builders can take a
    // reference without a null test.
    static const Value none;
    return v[size_t(k)] ? *v[size_t(k)] : none;
  }
};

// A digits field (account numbers and the like) with a sign would read as
// a different number, and one longer than its field as another field.
std::string unsigned_int_text(const Value& v, const char* what, size_t width) {
  std::string t = int_text(v);
  if (!t.empty() && t[0] == '-') throw ValueError(std::string(what) + " must not be negative");
  if (t.size() > width) throw ValueError(std::string(what) + " out of range");
  return t;
}

// The widths of the number fields: account numbers of up to 9 digits (the
// longest subledger accounts), accounting keys of up to 4, amounts of up to
// 10 digits before the decimal point and 2 after, discounts of 8 and 2, EU
// tax rates of 2 and 2, exchange rates of 4 and 6.
constexpr size_t kAccountDigits = 9;
constexpr size_t kKeyDigits = 4;
constexpr size_t kAmountDigits = 12;
constexpr size_t kDiscountDigits = 10;
constexpr size_t kTaxRateDigits = 4;
constexpr size_t kRateDigits = 10;

// The digits of |x| * factor rounded, as a number field writes them; a
// value that the field cannot hold is refused with the field's name.
std::string scaled_digits(double x, double factor, const char* what, size_t width) {
  if (!std::isfinite(x)) throw ValueError(std::string(what) + " must be a finite number");
  const double product = x * factor;
  if (!std::isfinite(product)) throw ValueError(std::string(what) + " out of range");
  std::string digits = whole_digits(product);
  if (digits.size() > width) throw ValueError(std::string(what) + " out of range");
  return digits;
}

// An optional number field of the accounting entry: nothing for None. A
// rate has no sign to write, so a negative one is refused, not turned into
// its absolute value.
std::string rate_field(std::string_view tag, const Value& v, double factor, const char* what, size_t width) {
  if (v.is_none()) return {};
  const double x = to_double(v);
  if (x < 0) throw ValueError(std::string(what) + " must not be negative");
  std::string out(tag);
  out += scaled_digits(x, factor, what, width);
  return out;
}

// The discount field carries no sign of its own: a discount goes the way of
// its amount. A negative discount of a negative amount is written as its
// size; one of any other amount would be written as the opposite.
std::string discount_field(const Value& v, double amount) {
  if (v.is_none()) return {};
  const double x = to_double(v);
  if (x < 0 && !(amount < 0)) throw ValueError("discount must not be negative unless the amount is");
  std::string out = "h";
  out += scaled_digits(x, 100.0, "discount", kDiscountDigits);
  return out;
}

std::string int128_text(__int128 v) {
  // Negating in the unsigned type is defined even for the lowest __int128. The sign is dropped
  // from the text; read_into expresses it through the letter before the total.
  unsigned __int128 m = v < 0 ? -static_cast<unsigned __int128>(v) : static_cast<unsigned __int128>(v);
  char buf[48];
  char* p = buf + sizeof buf;
  do {
    *--p = char('0' + int(m % 10));
    m /= 10;
  } while (m);
  return std::string(p, buf + sizeof buf);
}

__int128 cents_value(std::string_view digits) {
  __int128 v = 0;
  for (char c : digits) v = v * 10 + (c - '0');
  return v;
}

}  // namespace

void set_version(std::string_view version) { g_product = "Norvane " + std::string(version); }
const std::string& product_name() { return g_product; }

std::span<const std::string_view> params(Layout layout) {
  if (layout == Layout::Account) return kAccountKeys;
  return kCoreKeys;
}

TargetExists::TargetExists(std::string path) : OSError(EEXIST, "path already exists", std::move(path)) {}

// Checks the fields of the lead record once at construction, so read_into can render them without
// validating again. The settings are shared, not copied.
DataFile::DataFile(std::shared_ptr<const Settings> settings, int64_t year, const Value& accountingno,
                   const Value& inputinfo)
    : settings_(std::move(settings)), year_(year) {
  // The year is a digits field of the lead record and the version set.
  if (year_ < 0) throw ValueError("year must not be negative");
  int64_t no = 0;
  // int_text has removed leading zeros, so "0042" is accepted as 42. The length test also keeps
  // stoll from ever seeing a number too large for it.
  std::string t = int_text(accountingno);
  if (t.size() > 4 || t[0] == '-')
    no = -1;
  else
    no = std::stoll(t);
  if (no < 1 || (no > 69 && no != 189)) throw ValueError("invalid accountingno");
  accountingno_ = int(no);
  if (!inputinfo.is_text())
    throw AttributeError(std::string("'") + inputinfo.type_name + "' object has no attribute 'strip'");
  inputinfo_ = prepare_text(inputinfo, 16);
}

// Adds one data set to the open block, which starts at last_. A set is not split: if it does not
// fit, the block is filled with zero bytes and a new one begins. A set must end in 'y' or be the
// lone end mark "z"; an empty one is skipped.
void DataFile::append(std::string_view set, bool limit) {
  if (set.empty()) return;
  if (set.size() > kBlockData || (set.back() != 'y' && set != "z")) throw ValueError("invalid data set");
  if (buf_.size() - last_ + set.size() > kBlockData) {
    // Tested before buf_ is touched, so a refused set leaves the data as it was. Without limit the
    // number of blocks is not capped.
    if (limit && size() >= kMaxBlocks) throw RuntimeError("max number of blocks exceeded");
    buf_.resize(last_ + kBlockSize, '\0');
    last_ = buf_.size();
  }
  buf_.append(set);
}

// Sets written before a failing one remain in the buffer; add() undoes them.
void DataFile::write(std::span<const std::string_view> sets) {
  for (auto s : sets) append(s, true);
}

void DataFile::finalize_block(size_t index) {
  if (index >= blocks()) throw RuntimeError("block index out of range");
  // Earlier blocks were filled when append moved past them, so just the last can be short. After
  // filling, the next append opens a new block.
  if (index + 1 == blocks() && buf_.size() - last_ < kBlockSize) buf_.resize(last_ + kBlockSize, '\0');
}

void DataFile::add(Record record, const Date* booking) {
  const Layout layout = this->layout();
  Slots slots;
  std::string unexpected;
  for (auto& [name, value] : record) {
    int id = key_id(name);
    if (!admitted(layout, id)) {
      if (!unexpected.empty()) unexpected += ", ";
      unexpected += name;
      continue;
    }
    slots.v[size_t(id)] = &value;
  }
  if (!unexpected.empty()) throw TypeError("unexpected keyword arguments: " + unexpected);

  // Whatever fails below leaves the blocks as they were.
  const size_t saved_size = buf_.size(), saved_last = last_;
  try {
    if (layout == Layout::Core) {
      std::string account = unsigned_int_text(slots.required(kAccount, "account"), "account", kAccountDigits);
      const Value& name1 = slots.required(kName1, "name1");
      std::string sets[20] = {
          core_field("101", Value::unicode("2")),
          core_field("102", Value::unicode(account)),
          core_field("103", name1, 20),
          core_field("104", slots.optional(kCustomerId), 15),
          core_field("106", slots.optional(kPostcode), 10),
          core_field("107", slots.optional(kCity), 30),
          core_field("108", slots.optional(kStreet), 36),
          core_field("109", slots.optional(kTitle), 1),
          core_field("130", slots.optional(kBankName), 27),
          core_field("132", slots.optional(kBankAccount), 10),
          core_field("133", slots.optional(kBankCode), 8),
          core_field("203", slots.optional(kName2), 20),
          core_field("500", slots.optional(kVatId), 15),
          core_field("700", slots.optional(kPostbox), 10),
          core_field("702", slots.optional(kCountry), 3),
          core_field("710", slots.optional(kPhone), 20),
          core_field("711", slots.optional(kFax), 20),
          core_field("712", slots.optional(kEmail), 60),
          core_field("815", slots.optional(kIban), 34),
          core_field("816", slots.optional(kBic), 11),
      };
      std::string_view views[20];
      for (size_t i = 0; i < 20; ++i) views[i] = sets[i];
      write(views);
      return;
    }

    const Date date = booking ? *booking : to_date(slots.required(kDate, "date"));
    if (date.year != year_) throw ValueError("year does not match");
    const double amount = to_double(slots.required(kAmount, "amount"));
    std::string cents = scaled_digits(amount, 100.0, "amount", kAmountDigits);
    const __int128 signed_cents = amount < 0 ? -cents_value(cents) : cents_value(cents);

    std::string set;
    set.reserve(64);
    set.push_back(amount < 0 ? '-' : '+');
    set += cents;
    const Value* key = slots.get(kAccountingKey);
    if (key && truth(*key)) {
      std::string k = unsigned_int_text(*key, "accountingkey", kKeyDigits);
      if (k.size() < 2) set += "l0";
      else set += "l";
      set += k;
    }
    set.push_back('a');
    set += unsigned_int_text(slots.required(kCreditAccount, "creditaccount"), "creditaccount", kAccountDigits);
    set += text_field("\xbd", slots.optional(kVoucher1), 12);
    set += text_field("\xbe", slots.optional(kVoucher2), 12);
    const char d[5] = {'d', char('0' + date.day / 10), char('0' + date.day % 10), char('0' + date.month / 10),
                       char('0' + date.month % 10)};
    set.append(d, 5);
    set.push_back('e');
    set += unsigned_int_text(slots.required(kDebitAccount, "debitaccount"), "debitaccount", kAccountDigits);
    set += text_field("\xbb", slots.optional(kCost1), 8);
    set += text_field("\xbc", slots.optional(kCost2), 8);
    set += discount_field(slots.optional(kDiscount), amount);
    set += text_field("\x1e", slots.optional(kPostingText), 30);
    set += text_field("\xba", slots.optional(kVatId), 15);
    set += rate_field("j", slots.optional(kEuTaxRate), 100.0, "eutaxrate", kTaxRateDigits);
    if (const Value* cur = slots.get(kCurrency))
      set += text_field("\xb3", *cur, 4);
    else
      set += "\xb3" "EUR\x1c";
    set += rate_field("n", slots.optional(kExchangeRate), 1000000.0, "exchangerate", kRateDigits);
    set.push_back('y');
    write(set);

    // Only an entry that is written counts toward the range and the total.
    if (!date_min_ || *date_min_ > date) date_min_ = date;
    if (!date_max_ || *date_max_ < date) date_max_ = date;
    total_cents_ += signed_cents;
  } catch (...) {
    buf_.resize(saved_size);
    last_ = saved_last;
    throw;
  }
}

std::string DataFile::read() const {
  std::string out;
  read_into(out);
  return out;
}

// Appends the rendered file to out and keeps what out already holds, so every size is counted from
// start. An empty file adds nothing. The object is unchanged and can take further records
// afterwards.
void DataFile::read_into(std::string& out) const {
  if (size() == 0) return;
  const Settings& s = *settings_;
  const bool core = layout() == Layout::Core;
  const size_t start = out.size();
  out.reserve(start + size() * kBlockSize);

  // Lead block: lead record and version record.
  out.append("\x1d\x18" "1");
  put_digits(out, s.mediumid, 3);
  out.append(core ? "13" : "11");
  put_text(out, s.dfv, 2);
  put_digits(out, s.adviserid, 7);
  put_digits(out, s.clientid, 5);
  put_digits(out, std::to_string(accountingno_), 4);
  put_digits(out, std::to_string(year_), 2);
  // Core data has no booking dates, so the lead record leaves out the date range and the "001"
  // after it.
  if (!core) {
    put_ddmmyy(out, date_min_);
    put_ddmmyy(out, date_max_);
    out.append("001");
  }
  put_text(out, s.password, 4);
  put_text(out, prepare_text(product_name(), false, 16), 16);
  put_text(out, inputinfo_, 16);
  out.push_back('y');
  out.push_back(core ? '\xb6' : '\xb5');
  out.append("1,");
  // Yields a single digit, which holds only while kne lies between 0 and 9.
  out.push_back(char('0' + s.kne));
  out.push_back(',');
  out.push_back(char('0' + s.kne));
  out.append(",----\x1c" "y");
  out.resize(start + kBlockSize, '\0');

  // Data blocks, the last one filled.
  out.append(buf_);
  // One block for the lead plus the data blocks. The filling happens in out alone; buf_ keeps its
  // open last block.
  out.resize(start + kBlockSize * (blocks() + 1), '\0');

  // Final block: the total record (accounting data) and the end mark.
  if (!core) {
    // 'w' marks a negative total, 'x' a positive or zero one, since int128_text gives no sign.
    out.push_back(total_cents_ < 0 ? 'w' : 'x');
    out.append(int128_text(total_cents_));
    out.push_back('y');
  }
  out.push_back('z');
  // size() has to count the lead and final blocks along with the data blocks, or this would cut
  // off the end.
  out.resize(start + kBlockSize * size(), '\0');
}

}  // namespace ebics::datev
