// MT940/MT942 parser: one pass over the lines, field lines fill the current
// statement, continuation lines extend the field before them, "-" closes the
// statement. The result is built only when the whole text has been read
// without error, so a caller never sees part of a broken file.
#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>

#include "ebics/utf8.hpp"
#include "ebics/pystr.hpp"
#include "text.hpp"

namespace ebics::swift {

namespace detail {

[[noreturn]] void parse_error(int64_t line) {
  throw SWIFTParserError("Error parsing line " + std::to_string(line));
}

std::string_view strip(std::string_view s, TextKind kind) noexcept {
  return kind == TextKind::bytes ? pystr::strip(s) : utf8::strip(s);
}

}  // namespace detail

namespace {

std::string at_line(int64_t line) {
  return line > 0 ? " at line " + std::to_string(line) : std::string();
}

constexpr int kDaysInMonth[13] = {0, 31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

// n ASCII digits at the start of value, read as pairs.
void check_digits(std::string_view value, size_t n, int64_t line) {
  if (value.size() < n) throw ValueError("invalid date" + at_line(line));
  for (size_t i = 0; i < n; ++i)
    if (!pystr::is_digit(value[i])) throw ValueError("invalid date" + at_line(line));
}

int pair_at(std::string_view value, size_t i) { return (value[i] - '0') * 10 + (value[i + 1] - '0'); }

void check_month(int month, int64_t line) {
  if (month < 1 || month > 12) throw ValueError("month must be in 1..12" + at_line(line));
}

bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

Date make_date(int year, int month, int day, int64_t line) {
  check_month(month, line);
  int days = month == 2 && !is_leap(year) ? 28 : kDaysInMonth[month];
  if (day < 1 || day > days) throw ValueError("day is out of range for month" + at_line(line));
  return Date{int16_t(year), int8_t(month), int8_t(day)};
}

}  // namespace

Date parse_date(std::string_view value, int64_t line) {
  check_digits(value, 6, line);
  int yy = pair_at(value, 0);
  return make_date(yy > 79 ? 1900 + yy : 2000 + yy, pair_at(value, 2), pair_at(value, 4), line);
}

namespace {

// The entry date of a :61: line is MMDD without a year. Bookings lie days,
// at most weeks, from their value date, so the year is the value date's
// unless that puts the two more than half a year apart: a booking on 2 Jan
// for a value date of 31 Dec falls into the next year, one on 31 Dec for a
// value date of 4 Jan into the year before. A 29 February that the
// neighbouring year lacks stays in the value date's year.
Date entry_date(std::string_view mmdd, const Date& valuta, int64_t line) {
  check_digits(mmdd, 4, line);
  int month = pair_at(mmdd, 0);
  check_month(month, line);
  const int day = pair_at(mmdd, 2);
  int year = valuta.year;
  if (month - valuta.month > 6) --year;
  else if (valuta.month - month > 6) ++year;
  if (year != valuta.year && month == 2 && day == 29 && !is_leap(year)) year = valuta.year;
  return make_date(year, month, day, line);
}

}  // namespace

void TextStore::Free::operator()(char* p) const noexcept { std::free(p); }

char* TextStore::allocate(size_t n, size_t align) {
  // align is a power of two (an alignof): the padding is a mask, no division.
  size_t pad = cur_ ? (0 - reinterpret_cast<uintptr_t>(cur_)) & (align - 1) : 0;
  if (!cur_ || n + pad > left_) {
    // Blocks double from 64 KiB to 4 MiB; the large ones are asked for as
    // huge pages, since a big statement file makes a big result and faulting
    // it in by 4 KiB pages costs more than the parsing.
    constexpr size_t kFirst = 64 * 1024, kLast = 4 * 1024 * 1024, kHuge = 2 * 1024 * 1024;
    size_t size = next_ ? next_ : kFirst;
    if (n > size / 4) {
      // A block of its own (malloc aligns it for any type).
      char* own = static_cast<char*>(std::malloc(n ? n : 1));
      if (!own) throw std::bad_alloc();
      blocks_.emplace_back(own);
      return own;
    }
    next_ = size < kLast ? size * 2 : kLast;
    char* block;
    if (size >= kHuge) {
      block = static_cast<char*>(std::aligned_alloc(kHuge, size));
#ifdef MADV_HUGEPAGE
      if (block) madvise(block, size, MADV_HUGEPAGE);
#endif
    } else {
      block = static_cast<char*>(std::malloc(size));
    }
    if (!block) throw std::bad_alloc();
    blocks_.emplace_back(block);
    cur_ = block;
    left_ = size;
    pad = 0;
  }
  char* p = cur_ + pad;
  cur_ = p + n;
  left_ -= n + pad;
  return p;
}

Text TextStore::copy(std::string_view s) {
  char* p = allocate(s.size());
  std::memcpy(p, s.data(), s.size());
  return Text(p, s.size());
}

namespace {

// Writes the decimal text of a SWIFT amount (comma -> point, "-" for a
// debit) to out, which has room for value.size() + 1 bytes. Returns its
// length, or 0 when the amount is no plain decimal number of ASCII digits
// and at most one decimal mark (no sign, no exponent, no NaN: none of these
// belongs in a statement).
size_t write_amount(char* out, std::string_view value, bool debit) {
  // Blanks around the number are read as the decimal conversion reads them
  // ("C50,00 NTRF" is written so by banks); blanks inside are not.
  value = pystr::strip(value);
  char* p = out;
  if (debit) *p++ = '-';
  bool digit = false, mark = false, valid = true;
  for (char c : value) {
    if (c == ',' || c == '.') {
      valid &= !mark;
      mark = true;
      *p++ = '.';
    } else {
      valid &= pystr::is_digit(c);
      digit = true;
      *p++ = c;
    }
  }
  return valid && digit ? size_t(p - out) : 0;
}

[[noreturn]] void decimal_error(std::string_view value, bool debit, int64_t line) {
  std::string text = debit ? "-" : "";
  for (char c : value) text.push_back(c == ',' ? '.' : c);
  throw DecimalError(std::move(text), line);
}

}  // namespace

std::string parse_float(std::string_view value, bool debit, int64_t line) {
  std::string out(value.size() + 1, '\0');
  size_t n = write_amount(out.data(), value, debit);
  if (!n) decimal_error(value, debit, line);
  out.resize(n);
  return out;
}

namespace {

using detail::advance;
using detail::char_at;
using detail::parse_error;

enum class Tag : uint8_t { none, t61, t86, other };

enum class Field : uint8_t {
  order_reference, reference, account, number, balance_open, balance_close, balance_booked,
  balance_noted, transaction, information, ignored, unknown
};

// Tags compare as exact text ("28c" is no tag).
Field classify(std::string_view t) noexcept {
  if (t.size() == 2) {
    switch (t[0]) {
      case '2':
        return t[1] == '0' ? Field::order_reference
             : t[1] == '1' ? Field::reference
             : t[1] == '5' ? Field::account
             : t[1] == '8' ? Field::number
                           : Field::unknown;
      case '6':
        return t[1] == '1' ? Field::transaction
             : t[1] == '4' ? Field::balance_booked
             : t[1] == '5' ? Field::balance_noted
                           : Field::unknown;
      case '8':
        return t[1] == '6' ? Field::information : Field::unknown;
      default:
        return Field::unknown;
    }
  }
  if (t.size() == 3) {
    if (t == "28C") return Field::number;
    if (t == "60F" || t == "60M") return Field::balance_open;
    if (t == "62F" || t == "62M") return Field::balance_close;
    if (t == "34F" || t == "13D" || t == "90D" || t == "90C" || t == "90H" || t == "940")
      return Field::ignored;
  }
  return Field::unknown;
}

// Bank text in a message: printable ASCII kept, everything else escaped, so
// that a message is always readable whatever the charset of the file.
std::string printable(std::string_view s, TextKind kind) {
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 0x20 && c < 0x7F) || (kind == TextKind::unicode && c >= 0x80)) {
      out.push_back(char(c));
    } else {
      static const char hex[] = "0123456789abcdef";
      out += "\\x";
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

class Parser {
 public:
  Parser(std::string_view data, TextKind kind) : data_(data), kind_(kind) {}

  Statements run() {
    size_t pos = 0;
    const size_t n = data_.size();
    while (pos < n) {
      size_t end = pos;
      size_t brk = 0;
      find_break(pos, end, brk);
      line(detail::strip(data_.substr(pos, end - pos), kind_));
      pos = end + brk;
    }
    if (state_ == State::open)
      throw SWIFTParserError("Missing end of statement at line " + std::to_string(lineno_));
    return std::move(res_);
  }

 private:
  enum class State : uint8_t { none, pre, open, closed };

  struct Pending {
    size_t first_raw = 0;
    size_t raw_count = 0;
    int64_t line = 0;      // the :61: line
    int64_t raw_line = 0;  // the :86: line
  };

  // Line breaks: LF, CR LF and CR, in bytes and in text alike. The other
  // breaks of str.splitlines (VT, FF, FS, GS, RS, NEL, U+2028, U+2029) can
  // stand inside a purpose text; breaking there would let that text start a
  // field line of its own that the same file read as bytes does not have.
  void find_break(size_t pos, size_t& end, size_t& brk) {
    const char* p = data_.data();
    const size_t n = data_.size();
    // The next LF, found once for all the lines before it (so that a file
    // broken by CR alone is not searched to its end for every line).
    if (next_lf_ < pos || next_lf_ == 0) {
      const void* lf = std::memchr(p + pos, '\n', n - pos);
      next_lf_ = lf ? size_t(static_cast<const char*>(lf) - p) : n;
    }
    const size_t lf = next_lf_;
    const void* cr = std::memchr(p + pos, '\r', lf - pos);
    if (cr) {
      end = size_t(static_cast<const char*>(cr) - p);
      brk = end + 1 < n && p[end + 1] == '\n' ? 2 : 1;
      return;
    }
    end = lf;
    brk = lf < n ? 1 : 0;
  }

  Statement& record() { return state_ == State::closed ? res_.list.back() : current_; }

  Text amount(std::string_view value, bool debit) {
    char* out = res_.store.allocate(value.size() + 1);
    size_t n = write_amount(out, value, debit);
    if (!n) decimal_error(value, debit, lineno_);
    return Text(out, n);
  }

  void line(std::string_view s) {
    ++lineno_;
    if (!s.empty() && s[0] == ':') {
      field(s);
    } else if (s.size() == 1 && s[0] == '-') {
      close();
    } else if (state_ == State::none) {
      throw SWIFTParserError("Seems not to be a MT94x message");
    } else if (!s.empty()) {
      continuation(s);
    }
  }

  void field(std::string_view s) {
    size_t colon = s.find(':', 1);
    if (colon == std::string_view::npos)
      throw ValueError("invalid field line at line " + std::to_string(lineno_));
    std::string_view tag = s.substr(1, colon - 1);
    std::string_view value = s.substr(colon + 1);
    Tag kind = Tag::other;

    switch (classify(tag)) {
      case Field::order_reference:
        if (state_ == State::open)
          throw SWIFTParserError("Missing end of statement at line " + std::to_string(lineno_));
        current_ = Statement();
        current_.order_reference = value;
        raw_.clear();
        pending_.clear();
        txs_.clear();
        state_ = State::open;
        break;
      case Field::reference:
        touch().reference = value;
        break;
      case Field::account: {
        Statement& st = touch();
        size_t slash = value.find('/');
        if (slash == std::string_view::npos) {
          st.account = value;
        } else {
          if (value.find('/', slash + 1) != std::string_view::npos)
            throw ValueError("invalid account identification at line " + std::to_string(lineno_));
          st.bankcode = value.substr(0, slash);
          st.account = value.substr(slash + 1);
        }
        break;
      }
      case Field::number:
        touch().number = value;
        break;
      case Field::balance_open:
        set_balance(&Statement::balance_open, value);
        break;
      case Field::balance_close:
        set_balance(&Statement::balance_close, value);
        break;
      case Field::balance_booked:
        set_balance(&Statement::balance_booked, value);
        break;
      case Field::balance_noted:
        set_balance(&Statement::balance_noted, value);
        break;
      case Field::transaction:
        // A transaction belongs to an open statement; after "-" it would
        // never be closed, before :20: it would belong to none.
        if (state_ != State::open) parse_error(lineno_);
        transaction(value);
        kind = Tag::t61;
        break;
      case Field::information: {
        if (last_ != Tag::t61)
          throw SWIFTParserError("Field \"86\" not supported in this context at line " +
                                 std::to_string(lineno_));
        Pending& p = pending_.back();
        p.first_raw = raw_.size();
        p.raw_count = 1;
        p.raw_line = lineno_;
        raw_.push_back(value);
        kind = Tag::t86;
        break;
      }
      case Field::ignored:
        // MT942 floor limit, date/time indication, number and sum of entries.
        break;
      case Field::unknown:
        throw SWIFTParserError("Unknown MT940 field \"" + printable(tag, kind_) + "\" at line " +
                               std::to_string(lineno_));
    }
    last_ = kind;
  }

  // The record a header or balance field fills. Before the first :20: that
  // is a scratch record that never reaches the result.
  Statement& touch() {
    if (state_ == State::none) state_ = State::pre;
    return record();
  }

  // A later field of the same kind replaces the earlier one.
  void set_balance(std::optional<Balance> Statement::*which, std::string_view value) {
    Balance b = balance(value);
    touch().*which = b;
  }

  Balance balance(std::string_view v) {
    if (v.empty()) parse_error(lineno_);
    Balance b;
    size_t m = char_at(v, 0, kind_);
    bool debit = m == 1 && v[0] == 'D';
    size_t d_end = advance(v, m, 6, kind_);
    b.date = parse_date(v.substr(m, d_end - m), lineno_);
    size_t c_end = advance(v, d_end, 3, kind_);
    b.currency = v.substr(d_end, c_end - d_end);
    b.amount = amount(v.substr(c_end), debit);
    return b;
  }

  void transaction(std::string_view v) {
    Transaction& tx = txs_.emplace_back();
    pending_.push_back(Pending{0, 0, lineno_, 0});
    tx.valuta = parse_date(v, lineno_);
    // parse_date checked six ASCII digits, so byte and character positions
    // agree up to here.
    if (v.size() <= 6) parse_error(lineno_);
    size_t pos = 6;
    if (pystr::is_digit(v[6])) {
      tx.date = entry_date(v.substr(6), tx.valuta, lineno_);
      pos = 10;
    }
    if (pos >= v.size()) parse_error(lineno_);
    // Mark: C, D, RC (reversal of a credit: a debit entry) or RD (reversal of
    // a debit: a credit entry).
    size_t m1 = char_at(v, pos, kind_);
    bool debit;
    if (m1 == 1 && v[pos] == 'R') {
      tx.reversal = true;
      if (pos + 1 >= v.size()) parse_error(lineno_);
      size_t m2 = char_at(v, pos + 1, kind_);
      debit = m2 == 1 && v[pos + 1] == 'C';
      pos += 1 + m2;
    } else {
      debit = m1 == 1 && v[pos] == 'D';
      pos += m1;
    }
    if (pos >= v.size()) parse_error(lineno_);
    // The funds code (the currency's third letter) is one ASCII letter; any
    // other character stays and fails as part of the amount.
    if (pystr::is_alpha(v[pos])) ++pos;
    size_t n = v.find('N', pos);
    if (n == std::string_view::npos)
      throw ValueError("missing transaction type at line " + std::to_string(lineno_));
    tx.amount = amount(v.substr(pos, n - pos), debit);
    size_t k_end = advance(v, n + 1, 3, kind_);
    tx.booking_key = v.substr(n + 1, k_end - n - 1);
    std::string_view rest = v.substr(k_end);
    size_t ref = rest.find("//");
    if (ref == std::string_view::npos) {
      tx.reference = rest;
    } else {
      tx.reference = rest.substr(0, ref);
      tx.bank_reference = rest.substr(ref + 2);
    }
  }

  void continuation(std::string_view s) {
    if (last_ == Tag::t86) {
      raw_.push_back(s);
      ++pending_.back().raw_count;
      return;
    }
    if (last_ != Tag::t61 || s[0] != '/') parse_error(lineno_);
    // /CODE/VALUE/CODE/VALUE/...: original amount and charges.
    size_t a = 0, b = s.size();
    while (a < b && s[a] == '/') ++a;
    while (b > a && s[b - 1] == '/') --b;
    std::string_view body = s.substr(a, b - a);
    Transaction& tx = txs_.back();
    size_t pos = 0;
    for (;;) {
      size_t slash = body.find('/', pos);
      if (slash == std::string_view::npos) parse_error(lineno_);  // a code without value
      std::string_view code = body.substr(pos, slash - pos);
      size_t vend = body.find('/', slash + 1);
      std::string_view value = body.substr(slash + 1, vend == std::string_view::npos
                                                          ? std::string_view::npos
                                                          : vend - slash - 1);
      size_t c_end = advance(value, 0, 3, kind_);
      Amount amt;
      amt.currency = value.substr(0, c_end);
      amt.amount = amount(value.substr(c_end), false);
      if (code == "OCMT")
        tx.amount_original = std::move(amt);
      else if (code == "CHGS")
        tx.charges = std::move(amt);
      if (vend == std::string_view::npos) break;
      pos = vend + 1;
    }
  }

  void close() {
    // A second "-" would list the statement twice; "-" without a statement
    // closes nothing.
    if (state_ != State::open) parse_error(lineno_);
    last_ = Tag::none;
    for (size_t i = 0; i < txs_.size(); ++i) {
      const Pending& p = pending_[i];
      if (p.raw_count == 0)
        throw SWIFTParserError("Missing field \"86\" for the transaction at line " +
                               std::to_string(p.line));
      detail::parse_purpose(txs_[i],
                            detail::RawInfo{raw_.data() + p.first_raw, p.raw_count, p.raw_line},
                            kind_, res_.store, scratch_);
    }
    // The open statement's transactions grow in a buffer that is reused; the
    // result keeps them in an array of the exact size.
    static_assert(std::is_trivially_copyable_v<Transaction>);
    auto* out = reinterpret_cast<Transaction*>(
        res_.store.allocate(txs_.size() * sizeof(Transaction), alignof(Transaction)));
    std::uninitialized_copy(txs_.begin(), txs_.end(), out);
    current_.transactions = std::span<const Transaction>(out, txs_.size());
    txs_.clear();
    res_.list.push_back(std::move(current_));
    current_ = Statement();
    state_ = State::closed;
  }

  std::string_view data_;
  TextKind kind_;
  Statements res_;
  detail::Scratch scratch_;
  std::vector<Transaction> txs_;
  size_t next_lf_ = 0;
  Statement current_;
  std::vector<std::string_view> raw_;
  std::vector<Pending> pending_;
  State state_ = State::none;
  Tag last_ = Tag::none;
  int64_t lineno_ = 0;
};

}  // namespace

Statements parse_mt940(std::string_view data, TextKind kind) {
  return Parser(data, kind).run();
}

}  // namespace ebics::swift
