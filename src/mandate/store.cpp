/*
 * Keeps SEPA mandates as PDF files in one directory, beside a control file .sepa whose first three
 * lines hold the creditor id, a reference prefix and a counter. The constructor creates or checks
 * that file, and next_reference() hands out references from it. Calls that take a mandate
 * reference turn it into a file path through existing_pdf() and then read, strip or rewrite the
 * metadata line inside the PDF. next_reference() and update() take a lock before they read and
 * replace the whole file, so two processes that use them do not overwrite each other's change.
 */
#include <sys/stat.h>

#include "ebics/error.hpp"
#include "ebics/fileio.hpp"
#include "ebics/lockfile.hpp"
#include "ebics/mandate.hpp"
#include "ebics/sepa_info.hpp"
#include "internal.hpp"

namespace ebics::mandate {

namespace {

constexpr size_t kMaxControl = 1 << 16;
constexpr size_t kMaxPdf = size_t(256) << 20;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view strip(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Lines of a text file: LF, CR and CR LF end a line.
std::vector<std::string> split_lines(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0, start = 0;
  while (i < s.size()) {
    if (s[i] == '\n' || s[i] == '\r') {
      out.emplace_back(s.substr(start, i - start));
      if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++i;
      start = ++i;
    } else {
      ++i;
    }
  }
  // A final line break adds no empty line, but blank lines in between are kept: "a\n\nb\n" gives
  // "a", "" and "b".
  if (start < s.size()) out.emplace_back(s.substr(start));
  return out;
}

// The decimal counter plus one, at least as wide as before.
std::string increment(std::string_view digits) {
  std::string s(strip(digits));
  if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos)
    throw ValueError("invalid control file");
  size_t i = s.size();
  while (i > 0) {
    --i;
    if (s[i] != '9') {
      ++s[i];
      return s;
    }
    s[i] = '0';
  }
  // Reached only when each digit was 9: "999" has become "000" and turns into "1000", while "0199"
  // returned earlier as "0200".
  return "1" + s;
}

}  // namespace

Store::Store(std::string path, Party creditor, std::string cid) : creditor_(std::move(creditor)), cid_(std::move(cid)) {
  if (cid_.empty()) throw ValueError("missing creditor-id for account");
  fileio::check_path(path);
  path_ = abspath(path);
  cfg_file_ = path_ == "/" ? "/.sepa" : path_ + "/.sepa";
  if (!detail::lexists(path_)) {
    // Only a path that does not exist yet is given a control file; an existing directory without
    // one is refused below. The counter starts at 000000, so the first reference is M000001.
    detail::make_dirs(path_);
    // A store made meanwhile by another process is checked like any other.
    if (detail::create_exclusive(cfg_file_, cid_ + "\nM\n000000\n")) return;
  }
  struct stat st;
  if (::stat(cfg_file_.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) throw ValueError("Invalid path \"" + path_ + "\"");
  std::string text = fileio::read_file(cfg_file_, kMaxControl);
  std::vector<std::string> lines = split_lines(strip(text));
  // Only the creditor id is checked here. A file without a prefix or counter line passes and is
  // refused later by next_reference().
  if (lines.empty()) throw ValueError("invalid control file");
  if (lines[0] != cid_) throw ValueError("creditor id mismatch");
}

std::string Store::next_reference() {
  LockFile lock(cfg_file_);
  lock.lock();
  std::string text = fileio::read_file(cfg_file_, kMaxControl);
  std::vector<std::string> lines = split_lines(strip(text));
  if (lines.size() < 3) throw ValueError("invalid control file");
  std::string counter = increment(lines[2]);
  // increment() drops blanks around the digits, so the width is taken from the raw line: " 09"
  // gives "10" and is padded to "010".
  size_t width = lines[2].size();
  if (counter.size() < width) counter.insert(0, width - counter.size(), '0');
  lines[2] = counter;
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  unsigned mode = detail::writable_mode(cfg_file_);
  fileio::replace_file(cfg_file_, out, {mode_t(mode), true, false});
  // The reference is returned only after the new counter has been written.
  return lines[1] + lines[2];
}

std::string Store::existing_pdf(std::string_view mref) const {
  std::string p = get_pdf_path(mref, path_);
  if (fileio::path_kind(p) != fileio::PathKind::regular)
    throw ValueError("mandate '" + std::string(mref) + "' does not exist");
  return p;
}

std::shared_ptr<sepa::Mandate> Store::get_mandate(std::string_view mref) const {
  auto m = sepa::Mandate::from_pdf(existing_pdf(mref));
  detail::check_recorded_mref(mref, m->mref());
  if (!m->cid() || *m->cid() != cid_) throw RuntimeError("creditor-id mismatch");
  return m;
}

std::string Store::get_pdf(std::string_view mref, std::string_view save_as) const {
  const std::string p = existing_pdf(mref);
  if (!save_as.empty()) fileio::check_path(save_as);
  std::string data = fileio::read_file(p, kMaxPdf);
  // The last match counts, because the writer puts this line near the end, after the
  // cross-reference table. Cutting it there moves no object that the table points to.
  size_t at = data.rfind("%%SEPA");
  if (at == std::string::npos) throw ValueError("PDF has no SEPA metadata line");
  size_t end = data.find_first_of("\r\n", at);
  if (end == std::string::npos) end = data.size();
  else if (data[end] == '\r' && end + 1 < data.size() && data[end + 1] == '\n') end += 2;
  else end += 1;
  std::string out = data.substr(0, at) + data.substr(end);
  if (!save_as.empty()) fileio::replace_file(std::string(save_as), out);
  return out;
}

void Store::update(std::string_view mref, const Executed& executed, const std::optional<json::Value>& closed) {
  const std::string p = existing_pdf(mref);
  Executed e = executed;
  if (e.kind == Executed::Text) {
    // Text that is no ISO 8601 date becomes Keep: the stored date stays as it is and no error is
    // raised.
    std::optional<DateTime> d = parse_iso8601(e.text);
    e.kind = d ? Executed::Set : Executed::Keep;
    if (d) e.value = *d;
  }
  LockFile lock(p);
  lock.lock();
  std::string data = fileio::read_file(p, kMaxPdf);
  sepa_info::Location loc = sepa_info::locate(data);
  json::Value info = sepa_info::decode(sepa_info::payload(data, loc));
  detail::check_stored_reference(mref, info);
  if (!info.is_object()) info = json::Value::object();
  if (e.kind == Executed::Clear) info.set("executed", json::Value());
  else if (e.kind == Executed::Set) info.set("executed", iso_format(e.value));
  if (closed) info.set("closed", *closed);
  info.set("modified", iso_format(detail::local_now()));
  const std::string payload = sepa_info::encode(info);
  unsigned mode = detail::writable_mode(p);
  fileio::replace_file(p, sepa_info::rewrite(data, payload), {mode_t(mode), true, false});
}

void Store::archive(std::string_view zipfile) const {
  std::string z(zipfile);
  if (detail::lexists(z)) throw ValueError("file '" + z + "' already exists");
  throw NotImplementedError("");
}

}  // namespace ebics::mandate
