// The mandate record and its links to the debtor and creditor accounts.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "ebics/error.hpp"
#include "ebics/fileio.hpp"
#include "ebics/lockfile.hpp"
#include "ebics/pystr.hpp"
#include "ebics/sepa_info.hpp"
#include "ebics/sepa_mandate.hpp"

namespace ebics::sepa {

namespace {

// Only an absent text gives an absent date. An empty string counts as present and goes to
// parse_iso8601.
std::optional<DateTime> parse_date(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return parse_iso8601(*text);
}

// Takes year, month and day alone, so that the age check in is_valid counts whole days.
Date date_of(const DateTime& d) {
  return Date{std::chrono::year(d.year), std::chrono::month(unsigned(d.month)), std::chrono::day(unsigned(d.day))};
}

// Null becomes nullopt, while an empty string stays a present, empty value. A number, flag, array
// or object throws TypeError naming the member.
std::optional<std::string> json_text(const json::Value& v, std::string_view key) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_string()) throw TypeError("mandate record member '" + std::string(key) + "' must be a string or null");
  return v.as_string();
}

// Only absence throws here: a member present as null is returned like any other, and json_text
// then makes it nullopt. The result points into obj, which must outlive it.
const json::Value& required(const json::Value& obj, std::string_view key) {
  const json::Value* v = obj.find(key);
  if (!v) throw KeyError(std::string(key));
  return *v;
}

std::optional<std::string> optional_text(const json::Value& obj, std::string_view key) {
  const json::Value* v = obj.find(key);
  return v ? json_text(*v, key) : std::nullopt;
}

// A flag as the record holds it: JSON true or false, or not said (null,
// absent); any other value counts by its truth.
Mandate::Flag optional_flag(const json::Value& obj, std::string_view key) {
  const json::Value* v = obj.find(key);
  if (!v || v->is_null()) return std::nullopt;
  // Zero, "" and [] give false, but the text "false" gives true because it is not empty.
  switch (v->type()) {
    case json::Value::Type::Bool: return v->as_bool();
    case json::Value::Type::Int: return v->as_int() != 0;
    case json::Value::Type::Double: return v->as_double() != 0;
    case json::Value::Type::String: return !v->as_string().empty();
    case json::Value::Type::Array: return !v->as_array().empty();
    default: return !v->as_object().empty();
  }
}

// Absent, null and {} all mean that the mandate has no such account. Any other object must name
// all eight members, though each value may be null; a missing one throws KeyError.
std::optional<Mandate::AccountRecord> account_record(const json::Value& obj, std::string_view key) {
  const json::Value* v = obj.find(key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_object()) throw TypeError("mandate record member '" + std::string(key) + "' must be an object");
  if (v->as_object().empty()) return std::nullopt;
  Mandate::AccountRecord a;
  a.iban = json_text(required(*v, "iban"), "iban");
  a.bic = json_text(required(*v, "bic"), "bic");
  a.name = json_text(required(*v, "name"), "name");
  a.country = json_text(required(*v, "country"), "country");
  a.city = json_text(required(*v, "city"), "city");
  a.postcode = json_text(required(*v, "postcode"), "postcode");
  a.street = json_text(required(*v, "street"), "street");
  a.ultimate_name = json_text(required(*v, "ultimate_name"), "ultimate_name");
  return a;
}

std::optional<Text> text_of(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return Text(*s);
}

// The first four bytes and the last 65536 of a file: all that the metadata
// line's readers look at. The window keeps its place at the end of the
// buffer, so the line is found in it as in the whole file.
std::string read_head_and_window(const std::string& path) {
  fileio::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw_os_error(path);
  struct stat st;
  if (fstat(fd.get(), &st) != 0) throw_os_error(path);
  size_t size = size_t(st.st_size);
  // pread may deliver fewer bytes than asked for or be interrupted by a signal, so this goes on
  // until n bytes or the end of the file. The count returned lets the caller notice a file that
  // ended early.
  auto pread_all = [&](char* dst, size_t n, off_t at) {
    size_t done = 0;
    while (done < n) {
      ssize_t r = ::pread(fd.get(), dst + done, n - done, at + off_t(done));
      if (r < 0) {
        if (errno == EINTR) continue;
        throw_os_error(path);
      }
      if (r == 0) break;
      done += size_t(r);
    }
    return done;
  };
  std::string buf;
  // With a window of 65536 bytes, a file of 65540 bytes is read whole. At 65541 the two reads
  // leave out just the byte at offset 4, so head and window never overlap.
  if (size <= 4 + sepa_info::kWindow) {
    buf.resize(size);
    // The second resize cuts the buffer to what was really read, in case the file shrank after
    // fstat.
    buf.resize(pread_all(buf.data(), size, 0));
    return buf;
  }
  buf.resize(4 + sepa_info::kWindow);
  size_t head = pread_all(buf.data(), 4, 0);
  size_t tail = pread_all(buf.data() + 4, sepa_info::kWindow, off_t(size - sepa_info::kWindow));
  if (head < 4 || tail < sepa_info::kWindow) throw RuntimeError("no valid pdf file");  // shrank while read
  return buf;
}

}  // namespace

std::string_view Mandate::sequence_name(Sequence s) noexcept {
  switch (s) {
    case Sequence::OOFF: return "OOFF";
    case Sequence::FRST: return "FRST";
    case Sequence::RCUR: return "RCUR";
    case Sequence::FNAL: return "FNAL";
  }
  return "OOFF";
}

std::shared_ptr<Mandate> Mandate::from_record(const Record& record) { return from_record(record, std::nullopt); }

std::shared_ptr<Mandate> Mandate::from_record(const Record& r, std::optional<std::string> pdf_path) {
  auto m = std::make_shared<Mandate>(Token{});
  m->mref_ = r.mref;
  m->signed_ = parse_date(r.signed_on);
  m->recurrent_ = r.recurrent;
  m->b2b_ = r.b2b;
  m->cid_ = r.cid;
  m->created_ = parse_date(r.created);
  m->modified_ = parse_date(r.modified);
  m->executed_ = parse_date(r.executed);
  m->closed_ = r.closed;
  // A missing name or IBAN is passed on as an empty text, while the other members stay absent.
  auto build = [](const AccountRecord& a) {
    std::unique_ptr<Account> acc(new Account());
    Holder h;
    h.name = Text(a.name.value_or(""));
    h.country = text_of(a.country);
    h.city = text_of(a.city);
    h.postcode = text_of(a.postcode);
    h.street = text_of(a.street);
    std::optional<std::string_view> bic;
    if (a.bic) bic = *a.bic;
    acc->init(std::nullopt, a.iban.value_or(""), bic, h);
    acc->set_ultimate_name(text_of(a.ultimate_name));
    return acc;
  };
  if (r.debtor) {
    m->debtor_ = build(*r.debtor);
    // A strong pointer here would close a cycle between mandate and account, and neither would
    // ever be freed.
    m->debtor_->stored_mandate_ = m;  // weak: the account lives inside m
  }
  if (r.creditor) {
    m->creditor_ = build(*r.creditor);
    m->creditor_->cid_ = m->cid_;  // as recorded, without the setter's check
  }
  m->pdf_path_ = std::move(pdf_path);
  // False and "not said" both lead to OOFF. A recurrent mandate starts as FRST until it has an
  // execution date, then as RCUR; FNAL is never derived from a record and has to be set
  // afterwards.
  if (m->recurrent_ == true)
    m->sequence_ = m->executed_ ? Sequence::RCUR : Sequence::FRST;
  else
    m->sequence_ = Sequence::OOFF;
  return m;
}

std::shared_ptr<Mandate> Mandate::from_json(const json::Value& v) {
  if (!v.is_object()) throw TypeError("mandate record must be an object");
  Record r;
  const json::Value& mref = required(v, "mref");
  // Unlike the other texts, the reference may not be null.
  if (!mref.is_string()) throw TypeError("mandate record member 'mref' must be a string");
  r.mref = mref.as_string();
  r.signed_on = json_text(required(v, "signed"), "signed");
  r.recurrent = optional_flag(v, "recurrent");
  r.b2b = optional_flag(v, "b2b");
  r.cid = optional_text(v, "cid");
  r.created = optional_text(v, "created");
  r.modified = optional_text(v, "modified");
  r.executed = optional_text(v, "executed");
  r.closed = optional_flag(v, "closed");
  r.debtor = account_record(v, "debtor");
  r.creditor = account_record(v, "creditor");
  return from_record(r);
}

std::shared_ptr<Mandate> Mandate::from_pdf(const std::string& path) {
  fileio::check_path(path);
  std::string abs = abspath(path);
  // A missing path, a folder, a FIFO or a device holds no mandate.
  if (!is_regular_file(abs)) throw ValueError("path does not exist");
  std::string data;
  {
    // The lock covers only the read; locating and decoding work on the copy in memory.
    LockFile lock(abs);
    lock.lock_to_read();
    data = read_head_and_window(abs);
    lock.unlock();
  }
  sepa_info::Location loc = sepa_info::locate(data);
  // Without a metadata line an empty object stands in, so both cases go through the same test
  // below.
  json::Value record = loc.exists ? sepa_info::decode(sepa_info::payload(data, loc)) : json::Value::object();
  if (sepa_info::is_no_record(record)) throw RuntimeError("PDF is not a SEPA mandate");
  auto m = from_json(record);
  // from_json builds the mandate without a path, so it is added here, in absolute form so that a
  // later change of working directory does not matter.
  m->pdf_path_ = abs;
  return m;
}

// The returned pointer addresses the account but shares ownership of the whole mandate, so a
// caller holding only the account keeps the mandate alive. The mandate must itself be held by a
// shared_ptr, or shared_from_this throws.
std::shared_ptr<Account> Mandate::debtor() {
  return debtor_ ? std::shared_ptr<Account>(shared_from_this(), debtor_.get()) : nullptr;
}
std::shared_ptr<Account> Mandate::creditor() {
  return creditor_ ? std::shared_ptr<Account>(shared_from_this(), creditor_.get()) : nullptr;
}
std::shared_ptr<const Account> Mandate::debtor() const {
  return debtor_ ? std::shared_ptr<const Account>(shared_from_this(), debtor_.get()) : nullptr;
}
std::shared_ptr<const Account> Mandate::creditor() const {
  return creditor_ ? std::shared_ptr<const Account>(shared_from_this(), creditor_.get()) : nullptr;
}

// Case does not matter. An unknown code throws before anything is stored, so the old sequence
// remains.
void Mandate::set_sequence_type(std::string_view code) {
  std::string up = pystr::upper(code);
  Sequence s;
  if (up == "OOFF") s = Sequence::OOFF;
  else if (up == "FRST") s = Sequence::FRST;
  else if (up == "RCUR") s = Sequence::RCUR;
  else if (up == "FNAL") s = Sequence::FNAL;
  else throw ValueError("invalid sequence-type");
  set_sequence(s);
}

void Mandate::set_sequence(Sequence s) {
  // Only an explicit false limits the mandate to OOFF; where recurrence is not said, every
  // sequence is accepted.
  if (recurrent_ == false && s != Sequence::OOFF) throw ValueError("mandate is one off");
  sequence_ = s;
}

namespace {
// First and last together mean one-off, and neither means a collection in the middle of a series.
Mandate::Sequence code_of(bool first, bool last) {
  using S = Mandate::Sequence;
  return first ? (last ? S::OOFF : S::FRST) : (last ? S::FNAL : S::RCUR);
}
}  // namespace

// Changes one flag and keeps the other as last() reports it. If that is true, set_first(false)
// asks for FNAL, which set_sequence refuses on a one-off mandate.
void Mandate::set_first(bool v) { set_sequence(code_of(v, last())); }
void Mandate::set_last(bool v) { set_sequence(code_of(first(), v)); }

bool Mandate::is_valid() const { return is_valid(today()); }

bool Mandate::is_valid(Date today) const {
  if (!signed_ || closed_ == true) return false;
  // A mandate not marked recurrent is used up by its first execution.
  if (recurrent_ != true && executed_) return false;
  Date ref = date_of(executed_ ? *executed_ : *signed_);
  // The period runs from the last recorded execution, or from the signature if there was none: day
  // 1080 is still valid, day 1081 is not.
  return to_ordinal(today) - to_ordinal(ref) <= 1080;
}

}  // namespace ebics::sepa
