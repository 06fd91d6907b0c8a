// The exchange set: settings, the grouping of records into data files and
// the control file EV01.
#include <cstdio>
#include <cstring>
#include <ctime>

#include "ebics/datev.hpp"
#include "ebics/error.hpp"
#include "fields.hpp"
#include "ebics/pystr.hpp"

namespace ebics::datev {

namespace {

using detail::put_ddmmyy;
using detail::put_digits;
using detail::put_text;

// A setting taken as the decimal text of an integer, within `limit`
// characters. A sign in a digits field would corrupt it ("0-12345").
std::string digits_setting(const Value& v, size_t limit, const char* name) {
  std::string t = int_text(v);
  if (t.size() > limit) throw ValueError(std::string("max length of ") + name + " exceeded");
  if (t[0] == '-') throw ValueError(std::string(name) + " must not be negative");
  return t;
}

// A setting taken as text: bytes unchanged, a number as its decimal text, a
// Unicode string as ASCII. Anything else (None among them) is no setting:
// its text form ("None") would be written into every file of the set.
std::string text_setting(const Value& v, const char* name, bool secret = false) {
  switch (v.kind) {
    case Value::Kind::Bytes:
    case Value::Kind::Unicode:
    case Value::Kind::Int:
    case Value::Kind::BigInt:
    case Value::Kind::Float:
      break;
    default:
      throw TypeError(std::string(name) + " must be a string or a number, not '" + v.type_name + "'");
  }
  if (v.kind == Value::Kind::Bytes && v.str_form.empty()) return std::string(v.text);
  bool unicode = false;
  std::string s = str_of(v, &unicode);
  if (unicode) {
    std::u32string cps = pystr::utf8_to_u32(s);
    for (size_t i = 0; i < cps.size(); ++i) {
      if (cps[i] >= 0x80) {
        // Not even one character of the password goes into a message.
        if (secret) throw ValueError(std::string("'ascii' codec can't encode the ") + name + ": ordinal not in range(128)");
        char buf[160];
        std::snprintf(buf, sizeof buf,
                      cps[i] <= 0xFF     ? "'ascii' codec can't encode character '\\x%02x' in position %zu: ordinal not in range(128)"
                      : cps[i] <= 0xFFFF ? "'ascii' codec can't encode character '\\u%04x' in position %zu: ordinal not in range(128)"
                                         : "'ascii' codec can't encode character '\\U%08x' in position %zu: ordinal not in range(128)",
                      unsigned(cps[i]), i);
        throw ValueError(buf);
      }
    }
  }
  return s;
}

void limit(const std::string& s, size_t n, const char* name) {
  if (s.size() > n) throw ValueError(std::string("max length of ") + name + " exceeded");
}

int local_year() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return tm.tm_year + 1900;
}


std::string five(size_t n) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%05zu", n);
  return buf;
}

}  // namespace

Settings make_settings(const Value& adviserid, const Value& advisername, const Value& clientid,
                       const Value& dfv, const Value& kne, const Value& mediumid, const Value& password) {
  Settings s;
  s.adviserid = digits_setting(adviserid, 7, "adviserid");
  s.advisername = text_setting(advisername, "advisername");
  limit(s.advisername, 9, "advisername");
  s.clientid = digits_setting(clientid, 5, "clientid");
  s.dfv = std::string(pystr::strip(text_setting(dfv, "dfv")));
  limit(s.dfv, 2, "dfv");
  std::string k = int_text(kne);
  if (k.size() != 1 || k[0] < '4' || k[0] > '8') throw ValueError("kne must be between 4 and 8");
  s.kne = k[0] - '0';
  s.mediumid = digits_setting(mediumid, 3, "mediumid");
  s.password = std::string(pystr::strip(text_setting(password, "password", true)));
  limit(s.password, 4, "password");
  return s;
}

DatevKNE::DatevKNE(Settings settings) : settings_(std::make_shared<const Settings>(std::move(settings))) {}

void DatevKNE::add(const Value& inputinfo, const Value& accountingno, Record record) {
  // A false value (None, 0, empty text) asks for the default number.
  std::string no_text = truth(accountingno) ? int_text(accountingno) : "0";
  // Anything beyond a few digits is no accounting number; the data file
  // refuses it below.
  int64_t no = no_text.size() > 6 ? -1 : std::stoll(no_text);

  const Value* amount = nullptr;
  const Value* account = nullptr;
  const Value* date = nullptr;
  for (auto& [name, value] : record) {
    if (name == "amount") amount = &value;
    else if (name == "account") account = &value;
    else if (name == "date") date = &value;
  }
  int64_t year;
  Date booking{};
  if (amount) {
    if (no == 0) no = 1;
    if (!date) throw KeyError("date");
    booking = to_date(*date);
    year = booking.year;
  } else if (account) {
    if (no == 0) no = 189;
    year = local_year();
  } else {
    throw ValueError("unrecognized data record");
  }

  // The table key: year, accounting number and the input info as passed.
  std::string key;
  key.reserve(16 + inputinfo.text.size());
  key.append(reinterpret_cast<const char*>(&year), sizeof year);
  key.append(reinterpret_cast<const char*>(&no), sizeof no);
  key.append(inputinfo.text);

  DataFile* file = nullptr;
  bool created = false;
  auto it = inputinfo.is_text() ? index_.find(key) : index_.end();
  if (it != index_.end()) {
    file = files_[it->second].get();
  } else {
    if (files_.size() >= kMaxDataFiles) throw RuntimeError("max number of data files exceeded");
    auto f = std::make_unique<DataFile>(settings_, year, Value::unicode(no >= 0 ? std::to_string(no) : no_text),
                                        inputinfo);
    file = f.get();
    files_.push_back(std::move(f));
    it = index_.emplace(std::move(key), files_.size() - 1).first;
    created = true;
  }

  try {
    file->add(record, amount ? &booking : nullptr);
  } catch (...) {
    // A data file that this call made and that stayed empty goes again, so
    // that a failing call changes nothing.
    if (created) {
      files_.pop_back();
      index_.erase(it);
    }
    throw;
  }
}

std::vector<std::pair<std::string, std::string>> DatevKNE::as_dict() const {
  std::vector<std::pair<std::string, std::string>> out;
  std::string versions;
  const Settings& s = *settings_;
  for (auto& f : files_) {
    if (f->size() == 0) continue;
    const size_t number = out.size() + 1;
    std::string name = "ED" + five(number);
    std::string data;
    f->read_into(data);
    const bool core = f->layout() == Layout::Core;

    std::string v;
    v.reserve(128);
    v.push_back('V');
    v += five(number);
    v += core ? "13" : "11";
    put_text(v, s.dfv, 2);
    put_digits(v, s.adviserid, 7);
    put_digits(v, s.clientid, 5);
    put_digits(v, std::to_string(f->accountingno()), 4);
    put_digits(v, std::to_string(f->year()), 2);
    if (core) {
      v.append(16, ' ');
    } else {
      v += "0000";
      put_ddmmyy(v, f->date_min());
      put_ddmmyy(v, f->date_max());
    }
    v += "001";
    put_text(v, s.password, 4);
    v += five(f->size());
    v += "001 11,";
    v.push_back(char('0' + s.kne));
    v.push_back(',');
    v.push_back(char('0' + s.kne));
    v += ",----";
    v.resize(128, ' ');
    versions += v;
    out.emplace_back(std::move(name), std::move(data));
  }
  if (out.empty()) return out;

  std::string head;
  head.reserve(128 + versions.size());
  put_digits(head, s.mediumid, 3);
  head += "   ";
  put_digits(head, s.adviserid, 7);
  put_text(head, s.advisername, 9);
  head += " ";
  head += five(out.size());
  head += five(out.size());
  head.resize(128, ' ');
  head += versions;
  out.emplace_back("EV01", std::move(head));
  return out;
}

}  // namespace ebics::datev
