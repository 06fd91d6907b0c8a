// DATEV data-exchange files of the KNE kind (Postversanddateien): data files
// of 256-byte blocks with accounting entries or debtor/creditor core data, and
// the control file EV01 that lists them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ebics/error.hpp"

namespace ebics::datev {

// One value as the host hands it over. The format's conversions ("taken as
// an integer", "taken as a number", "taken as text", "taken as a date") are
// applied by the core, with the host's rules. Views point into the caller's
// objects and are only read during the call that receives the value.
struct Value {
  enum class Kind : uint8_t {
    None,
    Int,      // i
    BigInt,   // text: decimal digits with an optional "-", beyond 64 bits
    Float,    // f
    Bytes,    // text: a byte string
    Unicode,  // text: UTF-8 of a Unicode string
    Date,     // year, month, day
    DateTime, // year .. second, microsecond
    Other     // type_name; str_form; truth
  };
  Kind kind = Kind::None;
  bool truth = false;  // Other only: the host's truth value
  int64_t i = 0;
  double f = 0.0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, microsecond = 0;
  std::string_view text;
  // The host's str() of the value where it differs from the core's own
  // rendering of the kind (booleans, decimals, other objects); empty if none.
  std::string_view str_form;
  const char* type_name = "NoneType";

  static Value none() { return {}; }
  static Value integer(int64_t v) {
    Value x;
    x.kind = Kind::Int;
    x.i = v;
    x.type_name = "int";
    return x;
  }
  static Value number(double v) {
    Value x;
    x.kind = Kind::Float;
    x.f = v;
    x.type_name = "float";
    return x;
  }
  static Value bytes(std::string_view s) {
    Value x;
    x.kind = Kind::Bytes;
    x.text = s;
    x.type_name = "bytes";
    return x;
  }
  static Value unicode(std::string_view utf8) {
    Value x;
    x.kind = Kind::Unicode;
    x.text = utf8;
    x.type_name = "str";
    return x;
  }
  static Value date(int y, int m, int d) {
    Value x;
    x.kind = Kind::Date;
    x.year = y;
    x.month = m;
    x.day = d;
    x.type_name = "datetime.date";
    return x;
  }
  bool is_none() const noexcept { return kind == Kind::None; }
  bool is_text() const noexcept { return kind == Kind::Bytes || kind == Kind::Unicode; }
};

// A record: key names with their values, in the caller's order.
using Field = std::pair<std::string_view, Value>;
using Record = std::span<const Field>;

struct Date {
  int year = 0, month = 0, day = 0;
  friend auto operator<=>(const Date&, const Date&) = default;
};

// Conversions with the host's semantics (int(), float(), str()).
std::string int_text(const Value& v);  // canonical decimal text of int(v)
int64_t to_int64(const Value& v);      // int(v); OverflowError beyond 64 bits
double to_double(const Value& v);      // float(v)
bool truth(const Value& v);            // bool(v)
// The host's str() of v as bytes (UTF-8 for Unicode); unicode_out tells
// whether the text is a Unicode string.
std::string str_of(const Value& v, bool* unicode_out = nullptr);
// The host's repr() of a float.
std::string float_repr(double d);
// A booking date: a date (a date and time counts as its date), or text whose
// first 10 characters give year-month-day.
Date to_date(const Value& v);

// The product text of every lead record: "Norvane %s" with the version.
void set_version(std::string_view version);
const std::string& product_name();

// Text preparation of every text field: control characters become blanks,
// white space is collapsed, the text is converted to code page 850 ("?" for
// what it lacks) and cut to `length` bytes (0: no cut). A byte string is read
// as UTF-8, or as ISO-8859-15 when it is not valid UTF-8.
std::string prepare_text(std::string_view text, bool unicode, size_t length = 0);
std::string prepare_text(const Value& v, size_t length = 0);
// Code page 850 of one code point, or '?' when it has none.
char cp850(char32_t c) noexcept;

// Field encoders of data sets.
std::string text_field(std::string_view tag, const Value& v, size_t length = 0);
std::string core_field(std::string_view tag, const Value& v, size_t length = 0);
std::string numeric_field(std::string_view tag, const Value& v, double factor = 100.0);
// |product| rounded to a whole number, in decimal digits; ValueError for
// values that are not finite.
std::string whole_digits(double product);

// The settings that every file of a delivery repeats.
struct Settings {
  std::string adviserid;    // decimal text, at most 7 characters
  std::string advisername;  // at most 9 bytes
  std::string clientid;     // decimal text, at most 5 characters
  std::string dfv;          // at most 2 bytes
  int kne = 4;              // 4 to 8
  std::string mediumid;     // decimal text, at most 3 characters
  std::string password;     // at most 4 bytes; never logged or shown
};

Settings make_settings(const Value& adviserid, const Value& advisername, const Value& clientid,
                       const Value& dfv, const Value& kne, const Value& mediumid, const Value& password);

enum class Layout { Account, Core };
// The record keys that a layout admits.
std::span<const std::string_view> params(Layout layout);

constexpr size_t kBlockSize = 256;
constexpr size_t kBlockData = 250;
constexpr size_t kMaxBlocks = 99999;
constexpr size_t kMaxDataFiles = 99999;

// One data file of the delivery.
class DataFile {
 public:
  DataFile(std::shared_ptr<const Settings> settings, int64_t year, const Value& accountingno,
           const Value& inputinfo);

  int64_t year() const noexcept { return year_; }
  int accountingno() const noexcept { return accountingno_; }
  const std::string& inputinfo() const noexcept { return inputinfo_; }
  const std::optional<Date>& date_min() const noexcept { return date_min_; }
  const std::optional<Date>& date_max() const noexcept { return date_max_; }
  // The signed sum of the amounts as written, in cents.
  __int128 total_cents() const noexcept { return total_cents_; }
  double total() const noexcept { return double(total_cents_) / 100.0; }
  Layout layout() const noexcept { return accountingno_ == 189 ? Layout::Core : Layout::Account; }

  // The number of 256-byte blocks of the rendering; 0 without data.
  size_t size() const noexcept { return buf_.empty() ? 0 : blocks() + 2; }
  size_t blocks() const noexcept { return last_ / kBlockSize + 1; }

  // Packs data sets into blocks, in order; empty ones are skipped. Throws
  // ValueError "invalid data set" or RuntimeError "max number of blocks
  // exceeded"; the data sets before the failing one stay written.
  void write(std::span<const std::string_view> sets);
  void write(std::string_view set) { write(std::span<const std::string_view>(&set, 1)); }
  // Fills block `index` (0-based) with NUL bytes to 256 bytes.
  void finalize_block(size_t index);
  // The blocks as they stand, the last one open.
  std::string_view raw() const noexcept { return buf_; }

  // Adds one record; a record that fails leaves the data file unchanged.
  // `booking`, when given, is the record's date already converted.
  void add(Record record, const Date* booking = nullptr);
  // The complete data file; empty without data. Changes nothing.
  std::string read() const;
  void read_into(std::string& out) const;

 private:
  void append(std::string_view set, bool limit);

  std::shared_ptr<const Settings> settings_;
  int64_t year_;
  int accountingno_;
  std::string inputinfo_;
  std::optional<Date> date_min_, date_max_;
  __int128 total_cents_ = 0;
  std::string buf_;  // complete blocks of 256 bytes, then the open block
  size_t last_ = 0;  // offset of the open block
};

// The exchange set: one delivery of one adviser for one client.
class DatevKNE {
 public:
  explicit DatevKNE(Settings settings);

  const Settings& settings() const noexcept { return *settings_; }
  std::shared_ptr<const Settings> shared_settings() const noexcept { return settings_; }

  // Adds one accounting entry (a record with `amount`) or one debtor/creditor
  // core-data record (with `account`) to the data file of its input info,
  // accounting number and year. A failing call changes nothing.
  void add(const Value& inputinfo, const Value& accountingno, Record record);

  // The data files in the order of their creation.
  const std::vector<std::unique_ptr<DataFile>>& datafiles() const noexcept { return files_; }

  // File name to file bytes: "ED%05i" for each data file with data, then
  // "EV01"; nothing at all without data.
  std::vector<std::pair<std::string, std::string>> as_dict() const;

  // Writes the whole set into a ZIP archive (a path ending in ".zip" in any
  // case) or into a new or empty folder: all or nothing, never over anything
  // that is there already.
  void save(const std::string& path) const;

 private:
  std::shared_ptr<const Settings> settings_;
  std::vector<std::unique_ptr<DataFile>> files_;
  std::unordered_map<std::string, size_t> index_;
};

// The raised error for an occupied target: IOError "path already exists".
class TargetExists : public ebics::OSError {
 public:
  explicit TargetExists(std::string path);
};

// The steps of save(), for callers that generate the files themselves.
// check_target throws TargetExists for an existing file or non-empty folder.
void check_target(const std::string& path);
bool is_zip_path(std::string_view path);
void write_target(const std::string& path, const std::vector<std::pair<std::string, std::string>>& files);
// A ZIP archive with deflated members, in memory.
std::string zip_archive(const std::vector<std::pair<std::string, std::string>>& files);

}  // namespace ebics::datev
