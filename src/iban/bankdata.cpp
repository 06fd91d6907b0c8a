// Our bank-data source: the Bundesbank's bank-code file and the public
// excerpt of its SCL directory, read completely when loaded, and
// ktoblzcheck's check-digit methods for German account numbers.
#include "ebics/bankdata.hpp"

#include <ktoblzcheck.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <iostream>
#include <set>
#include <unordered_map>
#include <vector>

#include "ebics/encoding.hpp"
#include "ebics/error.hpp"
#include "ebics/fileio.hpp"
#include "ebics/iban.hpp"
#include "ebics/pystr.hpp"

namespace ebics::bankdata {

namespace {

// Answers questions about German banks from two data files held in memory. BankData::load parses
// both files into an Impl, tries out the check-digit methods and works out the validity period,
// and the BankData it returns is only read after that. The bank-code file yields one entry per
// bank code with name, BIC, check-digit method and IBAN rule; the directory yields service flags
// per 11-character BIC. Account checks, IBAN creation and BIC look-ups go through the bank
// entries, reachability and bank names by BIC through the directory. Malformed files raise
// ValueError with path and mostly a line number, while failed look-ups raise NotFound.
constexpr char kLayerVersion[] = "1.0.0";

// The bank-code file has about 3 MB, the directory less; anything far
// larger is no such file.
constexpr size_t kMaxFile = 64 << 20;

std::string read_file(const std::string& path) {
  try {
    return fileio::read_file(path, size_t(kMaxFile));
  } catch (const OSError& e) {
    // Only the size limit becomes a ValueError; other I/O errors pass through unchanged, so a
    // caller can still tell a missing file from a bad one.
    if (e.err() == EFBIG) throw ValueError("data file " + path + " is larger than 64 MiB");
    throw;
  }
}

// Tells the two encodings apart. An "ü" stored as C3 BC passes, while the single byte FC of ISO
// 8859-1 matches no lead-byte form and makes the result false.
bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = uint8_t(s[i]);
    // n is the number of continuation bytes that must follow; 9 marks a byte that cannot start a
    // character.
    size_t n = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : 9;
    if (n == 9 || (n == 1 && c < 0xC2) || (n && i + n >= s.size())) return false;
    for (size_t k = 1; k <= n; ++k)
      if ((uint8_t(s[i + k]) & 0xC0) != 0x80) return false;
    i += n + 1;
  }
  return true;
}

// The Bundesbank has published these files in ISO 8859-1; a UTF-8 edition
// reads as well.
std::u32string decode(std::string_view s, bool utf8) {
  if (utf8) return pystr::utf8_to_u32(s);
  std::u32string out(s.size(), U'\0');
  for (size_t i = 0; i < s.size(); ++i) out[i] = char32_t(uint8_t(s[i]));
  return out;
}

// The views point into text, which must outlive them. Blank lines are kept so that a position in
// the result still gives the line number in the file; a final newline adds no extra line.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// An empty text is not a number, so callers can test an optional field without a length check of
// their own.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!pystr::is_digit(c)) return false;
  return true;
}

// True for an empty text, unlike all_digits; the callers test the length first.
bool all_alnum(std::string_view s) {
  for (char c : s)
    if (!pystr::is_alnum(c)) return false;
  return true;
}

std::string trim(std::string_view s) { return std::string(pystr::strip(s)); }

// Rejects impossible days such as 30 February. The limits 1990 to 2200 also keep other eight-digit
// numbers in a file name from passing as dates.
std::optional<Date> make_date(int y, int m, int d) {
  Date date{std::chrono::year(y), std::chrono::month(unsigned(m)), std::chrono::day(unsigned(d))};
  if (!date.ok() || y < 1990 || y > 2200) return std::nullopt;
  return date;
}

// Expects text already tested with all_digits. The callers pass at most four digits, so the value
// cannot overflow.
int num(std::string_view s) {
  int v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

// The first date in a file name: YYYYMMDD, YYYY-MM-DD or YYYY_MM_DD.
std::optional<Date> date_in_name(std::string_view path) {
  // Only the part after the last slash counts; a date in a directory name is ignored.
  std::string_view name = path.substr(path.find_last_of('/') == std::string_view::npos ? 0 : path.find_last_of('/') + 1);
  auto digits = [&](size_t at, size_t n) { return at + n <= name.size() && all_digits(name.substr(at, n)); };
  for (size_t i = 0; i < name.size(); ++i) {
    // A date may start only where a run of digits starts, never in the middle of a longer number.
    if (i > 0 && pystr::is_digit(name[i - 1])) continue;
    // Exactly eight digits: "blz_20240603.txt" gives 2024-06-03, but a run of nine digits is
    // passed over.
    if (digits(i, 8) && !(i + 8 < name.size() && pystr::is_digit(name[i + 8]))) {
      if (auto d = make_date(num(name.substr(i, 4)), num(name.substr(i + 4, 2)), num(name.substr(i + 6, 2))))
        return d;
    }
    // The length test comes before the separators are read, and both separators must be the same
    // character.
    if (digits(i, 4) && i + 10 <= name.size() && (name[i + 4] == '-' || name[i + 4] == '_') &&
        name[i + 7] == name[i + 4] && digits(i + 5, 2) && digits(i + 8, 2)) {
      if (auto d = make_date(num(name.substr(i, 4)), num(name.substr(i + 5, 2)), num(name.substr(i + 8, 2))))
        return d;
    }
  }
  return std::nullopt;
}

// DD.MM.YYYY anywhere in a line.
std::optional<Date> german_date_in(std::string_view line) {
  // Slides a window of ten characters over the line. Text that has the form but is no real date
  // does not end the search.
  for (size_t i = 0; i + 10 <= line.size(); ++i) {
    std::string_view s = line.substr(i, 10);
    if (all_digits(s.substr(0, 2)) && s[2] == '.' && all_digits(s.substr(3, 2)) && s[5] == '.' &&
        all_digits(s.substr(6, 4)))
      if (auto d = make_date(num(s.substr(6, 4)), num(s.substr(3, 2)), num(s.substr(0, 2)))) return d;
  }
  return std::nullopt;
}

// One line of the directory: fields separated by ";", optionally quoted.
std::vector<std::string> csv_fields(std::string_view line) {
  std::vector<std::string> out;
  std::string cur;
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (quoted) {
      // Inside quotes a doubled quote stands for one quote character: the line "A ""B""";1 gives
      // the fields A "B" and 1.
      if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
        cur += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        cur += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ';') {
      out.push_back(std::move(cur));
      // A moved-from string has no specified content, so it is emptied before the next field is
      // collected.
      cur.clear();
    } else {
      cur += c;
    }
  }
  // The last field has no separator after it. A line therefore gives at least one field, and a
  // trailing ";" gives an empty last one.
  out.push_back(std::move(cur));
  return out;
}

Date today_local() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  // The C library counts years from 1900 and months from 0.
  return Date{std::chrono::year(tm.tm_year + 1900), std::chrono::month(unsigned(tm.tm_mon + 1)),
              std::chrono::day(unsigned(tm.tm_mday))};
}

// Directory keys and look-ups both pass through here, so the short and the long form of a head
// office's BIC meet at the same key.
std::string normal_bic(std::string_view bic) {
  std::string b = pystr::upper(bic);
  if (b.size() == 8) b += "XXX";
  return b;
}

}  // namespace

// Accepts only YYYY-MM-DD with leading zeros; other text, and dates that make_date refuses, give
// no value.
std::optional<Date> parse_date(std::string_view t) {
  if (t.size() != 10 || t[4] != '-' || t[7] != '-' || !all_digits(t.substr(0, 4)) || !all_digits(t.substr(5, 2)) ||
      !all_digits(t.substr(8, 2)))
    return std::nullopt;
  return make_date(num(t.substr(0, 4)), num(t.substr(5, 2)), num(t.substr(8, 2)));
}

std::string format_date(Date d) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", int(d.year()), unsigned(d.month()), unsigned(d.day()));
  return buf;
}

struct BankData::Impl {
  // A bank starts as Standard and can only leave that state: a record without a rule makes it
  // Unknown, a rule other than 000000 makes it Special, and Special is final.
  enum class Rule { Standard, Special, Unknown };
  struct Bank {
    std::string name, bic, method;
    // Set once a record with mark "1" has supplied name and method; later records of the same code
    // no longer replace them.
    bool has_main = false;
    Rule rule = Rule::Standard;
  };
  struct Scl {
    std::string name;
    bool sct = false, sdd = false, cor1 = false, b2b = false;
  };

  // Keyed by the eight-digit bank code.
  std::unordered_map<std::string, Bank> banks;
  // Keyed by the 11-character BIC in capitals, as normal_bic builds it.
  std::unordered_map<std::string, Scl> scl;
  std::optional<Date> valid_from, valid_until;
  Date scl_from{};
  AccountNumberCheck checker{"/dev/null"};  // methods only; the bank list is ours
  // Methods of the file that ktoblzcheck does not implement. It would say so
  // on stderr at every check, so they are found once, quietly, on loading.
  std::set<std::string> unknown_methods;

  void find_unknown_methods();

  void read_bank_codes(const std::string& path);
  void read_scl(const std::string& path);

  // The reference points into the map and stays valid because the map does not change after
  // loading.
  const Bank& bank(std::string_view code) const {
    auto it = banks.find(std::string(code));
    if (it == banks.end()) throw NotFound("unknown bank code " + std::string(code));
    return it->second;
  }
  const Scl& scl_entry(std::string_view bic) const {
    auto it = scl.find(normal_bic(bic));
    if (it == scl.end()) throw NotFound("bic not in the SCL directory: " + pystr::upper(bic));
    return it->second;
  }
};

// Several records can share a bank code and are merged into one Bank. Any malformed record ends
// the load with its line number, so a damaged file is never used in part.
void BankData::Impl::read_bank_codes(const std::string& path) {
  std::string raw = read_file(path);
  // Decided once for the whole file, because a single ISO 8859-1 line might happen to be valid
  // UTF-8 as well.
  bool utf8 = valid_utf8(raw);
  size_t lineno = 0;
  for (std::string_view line : lines(raw)) {
    ++lineno;
    if (pystr::strip(line).empty()) continue;
    // Record positions count characters, not bytes. In UTF-8 a record with one "ü" has 169 bytes
    // but still 168 characters, so it is decoded before it is measured and cut.
    std::u32string rec = decode(line, utf8);
    auto bad = [&](const char* what) {
      throw ValueError("bank-code file " + path + ", line " + std::to_string(lineno) + ": " + what);
    };
    // The longer record carries the six-digit IBAN rule at positions 169 to 174.
    if (rec.size() != 168 && rec.size() != 174) bad("not a record of 168 or 174 characters");
    // Positions count from 1. Trailing blanks are cut, so a blank field comes out empty and the
    // length tests below see only real content.
    auto field = [&](size_t from, size_t len) {
      return std::string(pystr::rstrip(pystr::u32_to_utf8(rec.substr(from - 1, len))));
    };
    std::string code = field(1, 8), feature = field(9, 1), name = field(10, 58), bic = field(140, 11),
                method = field(151, 2), change = field(159, 1), deletion = field(160, 1);
    if (code.size() != 8 || !all_digits(code)) bad("bad bank code");
    if (feature != "1" && feature != "2") bad("bad payment-provider mark");
    if (!bic.empty() && ((bic.size() != 8 && bic.size() != 11) || !all_alnum(bic))) bad("bad BIC");
    if (method.size() != 2 || !all_alnum(method)) bad("bad check-digit method");
    if (change.size() != 1 || std::string_view("AUDM").find(change[0]) == std::string_view::npos)
      bad("bad change mark");
    if (deletion != "0" && deletion != "1") bad("bad deletion mark");
    std::optional<std::string> rule;
    if (rec.size() == 174) {
      rule = field(169, 6);
      if (rule->size() != 6 || !all_digits(*rule)) bad("bad IBAN rule");
    }
    // A record marked "D" is shown for the last time: the code is gone.
    if (change == "D") continue;
    // The entry is created only after the record has passed its checks and is not marked "D"; a
    // code with nothing but such records stays unknown.
    Bank& b = banks[code];
    bool main = feature == "1";
    // The first record with mark "1" overrides what an earlier branch record supplied, whatever
    // their order in the file.
    if (main && !b.has_main) {
      b.has_main = true;
      b.name = name;
      b.method = method;
      // An empty BIC does not erase one that a branch record gave before.
      if (!bic.empty()) b.bic = bic;
    } else if (b.name.empty()) {
      // Provisional values from a branch record, used until a record with mark "1" turns up.
      b.name = name;
      b.method = method;
    }
    if (b.bic.empty() && !bic.empty()) b.bic = bic;
    if (!rule) {
      if (b.rule == Rule::Standard) b.rule = Rule::Unknown;
    } else if (*rule != "000000") {
      b.rule = Rule::Special;
    }
  }
  // Runs after the merge so that stored BICs have 11 characters, the form that get_bic returns and
  // the IBAN check compares with.
  for (auto& [code, b] : banks)
    if (b.bic.size() == 8) b.bic += "XXX";
  if (banks.empty()) throw ValueError("bank-code file " + path + ": no records");
}

void BankData::Impl::find_unknown_methods() {
  // Takes the buffer away from std::cerr, so output written there is dropped. The destructor puts
  // it back even if a check throws.
  struct Quiet {
    std::streambuf* saved = std::cerr.rdbuf(nullptr);
    ~Quiet() {
      std::cerr.rdbuf(saved);
      std::cerr.clear();
    }
  } quiet;
  // Many banks share a method, so the set makes sure that each one is tried only once.
  std::set<std::string> methods;
  for (const auto& [code, b] : banks) methods.insert(b.method);
  // Tried with a short and a ten-digit account number: a method counts as unknown only if both get
  // that answer, since one number alone may not suit it.
  for (const std::string& m : methods)
    if (checker.check("10000000", "1", m) == AccountNumberCheck::UNKNOWN &&
        checker.check("10000000", "1234567890", m) == AccountNumberCheck::UNKNOWN)
      unknown_methods.insert(m);
}

void BankData::Impl::read_scl(const std::string& path) {
  std::string raw = read_file(path);
  std::string_view view(raw);
  // A byte-order mark is no part of the first line's text.
  if (view.starts_with("\xEF\xBB\xBF")) view.remove_prefix(3);
  std::string text = valid_utf8(view) ? std::string(view) : pystr::u32_to_utf8(decode(view, false));
  auto all = lines(text);
  size_t i = 0;
  // Skips blank lines and leaves i one past the line returned, which is that line's number counted
  // from 1; the error messages rely on this.
  auto next_line = [&]() -> std::optional<std::string_view> {
    while (i < all.size())
      if (!pystr::strip(all[i++]).empty()) return all[i - 1];
    return std::nullopt;
  };
  auto bad = [&](const std::string& what) {
    throw ValueError("SCL file " + path + (i ? ", line " + std::to_string(i) : std::string()) + ": " + what);
  };
  auto first = next_line();
  if (!first) bad("empty file");
  auto from = german_date_in(*first);
  if (!from) bad("no \"valid from\" date in the first line");
  scl_from = *from;
  auto header = next_line();
  if (!header) bad("no header line");
  // -1 stands for a column not found. Columns are found by name, so their order in the file does
  // not matter.
  int col_bic = -1, col_name = -1, col_sct = -1, col_sdd = -1, col_cor1 = -1, col_b2b = -1;
  auto names = csv_fields(*header);
  for (size_t k = 0; k < names.size(); ++k) {
    std::string n = pystr::upper(trim(names[k]));
    int c = int(k);
    if (n == "BIC") col_bic = c;
    else if (n == "NAME") col_name = c;
    else if (n == "SERVICE SCT") col_sct = c;
    else if (n == "SERVICE SDD" || n == "SERVICE COR") col_sdd = c;
    else if (n == "SERVICE COR1") col_cor1 = c;
    else if (n == "SERVICE B2B") col_b2b = c;
  }
  // COR1 is the only optional column; without it the flag is false for each bank.
  if (col_bic < 0 || col_name < 0 || col_sct < 0 || col_sdd < 0 || col_b2b < 0)
    bad("header must name BIC, Name, SERVICE SCT, SERVICE SDD (or COR) and SERVICE B2B");
  // The highest column used, plus one. With B2B in column 5 as the last one, a line needs at least
  // 6 fields, and the indexing below stays in range.
  size_t needed = size_t(std::max({col_bic, col_name, col_sct, col_sdd, col_cor1, col_b2b})) + 1;
  while (auto line = next_line()) {
    auto f = csv_fields(*line);
    if (f.size() < needed) bad("too few fields");
    std::string bic = normal_bic(trim(f[size_t(col_bic)]));
    if (bic.size() != 11 || !iban::matches_bic_pattern(bic)) bad("bad BIC");
    auto flag = [&](int col) {
      if (col < 0) return false;
      std::string v = trim(f[size_t(col)]);
      // Anything but 0 or 1 stops the load, so a shifted column does not silently turn into "not
      // reachable".
      if (v != "0" && v != "1") bad("service flags must be 0 or 1");
      return v == "1";
    };
    Scl e;
    e.name = trim(f[size_t(col_name)]);
    e.sct = flag(col_sct);
    e.sdd = flag(col_sdd);
    e.cor1 = flag(col_cor1);
    e.b2b = flag(col_b2b);
    // If a BIC occurs twice, the later line replaces the earlier one.
    scl[bic] = std::move(e);
  }
  if (scl.empty()) bad("no entries");
}

BankData::BankData(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying the unique_ptr needs the complete Impl.
BankData::~BankData() = default;

// The bank codes must be read before find_unknown_methods, which collects its methods from them.
// An exception from any step leaves no half-filled object behind.
std::shared_ptr<BankData> BankData::load(const Files& files) {
  auto impl = std::make_unique<Impl>();
  impl->read_bank_codes(files.bank_codes);
  impl->read_scl(files.scl);
  impl->find_unknown_methods();
  // A date given by the caller takes precedence over the one in the file name.
  impl->valid_from = files.valid_from ? files.valid_from : date_in_name(files.bank_codes);
  if (files.valid_until) {
    impl->valid_until = files.valid_until;
  } else if (impl->valid_from) {
    // Each edition is replaced after three months.
    Date end = *impl->valid_from + std::chrono::months(3);
    // 30 November plus three months would be 30 February; the last day of that month is taken
    // instead.
    if (!end.ok()) end = end.year() / end.month() / std::chrono::last;
    // The period ends the day before the next edition: from 2024-06-03 it runs to 2024-09-02.
    impl->valid_until = Date(std::chrono::sys_days(end) - std::chrono::days(1));
  }
  return std::shared_ptr<BankData>(new BankData(std::move(impl)));
}

std::string BankData::version() const {
  std::string v = std::string("Ledgerix ") + kLayerVersion + " (bank codes ";
  if (impl_->valid_from && impl_->valid_until)
    v += "valid " + format_date(*impl_->valid_from) + " to " + format_date(*impl_->valid_until);
  else
    v += "of unknown date";
  v += ", SCL directory valid from " + format_date(impl_->scl_from) + ", ktoblzcheck " +
       AccountNumberCheck::libraryVersion() + ")";
  return v;
}

bool BankData::is_valid(Date today) const {
  using std::chrono::sys_days;
  // Without a known end the data does not count as valid. The last day itself still does.
  if (!impl_->valid_until) return false;
  return sys_days(today) <= sys_days(*impl_->valid_until);
}
bool BankData::is_valid() const { return is_valid(today_local()); }
std::optional<Date> BankData::valid_from() const { return impl_->valid_from; }
std::optional<Date> BankData::valid_until() const { return impl_->valid_until; }
Date BankData::scl_valid_from() const { return impl_->scl_from; }
size_t BankData::bank_count() const { return impl_->banks.size(); }
size_t BankData::scl_count() const { return impl_->scl.size(); }

// An unknown bank code throws NotFound; a malformed account number is merely Invalid.
AccountCheck BankData::check_account(std::string_view bankcode, std::string_view account) const {
  const Impl::Bank& b = impl_->bank(bankcode);
  if (!all_digits(account)) return AccountCheck::Invalid;
  // Leading zeros do not count, so "0000123456" has six digits. Zeros alone, or more than ten
  // digits after them, are invalid.
  size_t nz = account.find_first_not_of('0');
  if (nz == std::string_view::npos || account.size() - nz > 10) return AccountCheck::Invalid;
  // Answered from the list made on loading, so the checker does not write its message again.
  if (impl_->unknown_methods.count(b.method)) return AccountCheck::Unknown;
  switch (impl_->checker.check(std::string(bankcode), std::string(account.substr(nz)), b.method)) {
    case AccountNumberCheck::OK:
      return AccountCheck::Ok;
    case AccountNumberCheck::ERROR:
      return AccountCheck::Invalid;
    // Other answers of the checker say nothing against the account number.
    default:
      return AccountCheck::Unknown;
  }
}

bool BankData::check_iban(std::string_view iban_in) {
  std::string iban = pystr::upper(iban_in);
  // Comes first because it fixes the length: a German IBAN has 22 characters, with the bank code
  // at offsets 4 to 11 and the account from 12 on.
  if (!iban::is_valid(iban)) return false;
  if (!iban.starts_with("DE")) return true;
  std::string_view code = std::string_view(iban).substr(4, 8);
  // Tested here so that an unknown bank code gives false; check_account would throw.
  if (!impl_->banks.count(std::string(code))) return false;
  // A method that ktoblzcheck does not know cannot refute the account; the
  // check digits of the IBAN have been verified.
  return check_account(code, std::string_view(iban).substr(12)) != AccountCheck::Invalid;
}

std::string BankData::get_bic(std::string_view iban_in) {
  std::string iban = pystr::upper(iban_in);
  // An IBAN that is not German or fails the check raises the same NotFound as a missing BIC, so
  // callers handle one exception type.
  if (!iban.starts_with("DE") || !check_iban(iban)) throw NotFound("invalid german iban");
  std::string code = iban.substr(4, 8);
  const Impl::Bank& b = impl_->bank(code);
  if (b.bic.empty()) throw NotFound("no bic for bank code " + code);
  return b.bic;
}

std::pair<std::string, std::string> BankData::create_iban(std::string_view bankcode, std::string_view account) {
  std::string code(bankcode);
  if (code.size() != 8 || !all_digits(code)) throw NotFound("invalid bank code");
  if (!all_digits(account)) throw NotFound("invalid account number");
  const Impl::Bank& b = impl_->bank(code);
  // Only the standard rule (bank code and account number as they are) is
  // certain; a bank with a rule of its own, or a file without rules, might
  // give a different IBAN.
  if (b.rule == Impl::Rule::Special)
    throw NotFound("bank code " + code + " has an IBAN rule of its own: ask the bank for the IBAN");
  if (b.rule == Impl::Rule::Unknown)
    throw NotFound("the bank-code file gives no IBAN rule for bank code " + code);
  // Stricter than check_iban: here an unknown method is refused too, because an IBAN is only made
  // from an account number that was really checked.
  switch (check_account(code, account)) {
    case AccountCheck::Ok:
      break;
    case AccountCheck::Invalid:
      throw NotFound("invalid account number for bank code " + code);
    case AccountCheck::Unknown:
      throw NotFound("unknown check-digit method " + b.method + " of bank code " + code);
  }
  if (b.bic.empty()) throw NotFound("no bic for bank code " + code);
  // A digit other than zero exists and at most ten remain, since check_account returned Ok. The
  // padding below therefore cannot underflow.
  size_t nz = account.find_first_not_of('0');
  std::string acct(account.substr(nz));
  std::string bban = code + std::string(10 - acct.size(), '0') + acct;
  // The check digits are computed with 00 in their place. For bank code 37040044 and account
  // 0532013000 the remainder is 9, and 98 - 9 gives DE89.
  int r = mod97(bban + "DE00");
  int cd = 98 - r;
  std::string iban = "DE";
  // The value lies between 2 and 98; writing both places keeps the leading zero of a value below
  // 10.
  iban += char('0' + cd / 10);
  iban += char('0' + cd % 10);
  iban += bban;
  return {iban, b.bic};
}

// A BIC missing from the directory throws NotFound. An empty scheme only asks whether the BIC is
// listed. Schemes are compared in lower case, and an unknown one gives false.
bool BankData::scl_reachable(std::string_view bic, std::string_view scheme) {
  const Impl::Scl& e = impl_->scl_entry(bic);
  if (scheme.empty()) return true;
  if (scheme == "sct") return e.sct;
  if (scheme == "sdd") return e.sdd;
  if (scheme == "cor1") return e.cor1;
  if (scheme == "b2b") return e.b2b;
  return false;
}

std::string BankData::scl_bankname(std::string_view bic) { return impl_->scl_entry(bic).name; }

std::string BankData::bank_name(std::string_view bankcode) {
  if (bankcode.size() != 8 || !all_digits(bankcode)) throw NotFound("invalid bank code");
  return impl_->bank(bankcode).name;
}

}  // namespace ebics::bankdata
