#include "ebics/barcode.hpp"
#include "ebics/error.hpp"
#include "ebics/fileio.hpp"
#include "ebics/lockfile.hpp"
#include "ebics/mandate.hpp"
#include "ebics/pdf.hpp"
#include "ebics/pystr.hpp"
#include "ebics/sepa.hpp"
#include "ebics/sepa_info.hpp"
#include "internal.hpp"

namespace ebics::mandate {

namespace {

constexpr size_t kMaxDocument = size_t(256) << 20;
// The largest width and height in pixels that a scan keeps.
constexpr uint32_t kFitWidth = 1654, kFitHeight = 2339;

// Compares the calendar date alone and ignores the time of day.
int compare(const DateTime& a, const DateTime& b) {
  if (a.year != b.year) return a.year < b.year ? -1 : 1;
  if (a.month != b.month) return a.month < b.month ? -1 : 1;
  if (a.day != b.day) return a.day < b.day ? -1 : 1;
  return 0;
}

std::string member_text(const json::Value& record, std::string_view key) {
  const json::Value* v = record.find(key);
  return v && v->is_string() ? v->as_string() : std::string();
}

[[noreturn]] void another_mandate() { throw ValueError("document belongs to another mandate"); }

// What our mandate PDFs put into /Subject: a reference of the MndtId set.
bool is_reference_text(std::string_view s) {
  return !s.empty() && s.size() <= 35 && s.find(' ') == std::string_view::npos && sepa::is_sepa_text(s);
}

// A signed PDF may carry a record of its own (a signed copy of the stored
// one); one that names another mandate or creditor is the wrong document.
// Without one (the copy get_pdf hands out), the subject that every mandate
// PDF carries names its reference.
void check_own_record(std::string_view document, const json::Value& stored, std::string_view mref) {
  sepa_info::Location loc = sepa_info::locate(document);
  json::Value own = loc.exists ? sepa_info::decode(sepa_info::payload(document, loc)) : json::Value::object();
  if (own.is_object()) {
    for (std::string_view key : {"mref", "cid"}) {
      const json::Value* mine = own.find(key);
      if (!mine) continue;
      const json::Value* theirs = stored.find(key);
      if (!theirs || !(*mine == *theirs)) another_mandate();
    }
    if (own.find("mref")) return;
  }
  if (std::optional<std::string> subject = sepa_info::subject(document)) {
    std::string_view s = pystr::strip(*subject);
    if (is_reference_text(s) && upper(s) != mref) another_mandate();
  }
}

}  // namespace

// Shrinks to the limits with the proportions kept, and never enlarges. 3308 x 4678 becomes 1654 x
// 2339 in the first step; 1000 x 4678 skips that and becomes 500 x 2339 in the second. The second
// step can only lower the width, so the first limit still holds.
std::pair<uint32_t, uint32_t> fit_scan(uint32_t width, uint32_t height) {
  if (width > kFitWidth) {
    height = uint32_t(double(height) * (double(kFitWidth) / double(width)));
    width = kFitWidth;
  }
  if (height > kFitHeight) {
    width = uint32_t(double(width) * (double(kFitHeight) / double(height)));
    height = kFitHeight;
  }
  // Truncation can bring a very thin scan to 0, and page_size_mm divides by these sizes.
  return {width ? width : 1, height ? height : 1};
}

std::pair<double, double> page_size_mm(uint32_t width, uint32_t height) {
  // Starts from full page width and falls back to full height. 1000 x 2000 would be 420 mm high,
  // so it becomes 148.5 x 297.
  double w = 210.0, h = w * height / width;
  if (h > 297.0) {
    h = 297.0;
    w = h * width / height;
  }
  return {w, h};
}

std::string scan_pdf(const image::Bilevel& page, const json::Value& record, std::string_view title,
                     std::string_view mref) {
  const std::string png = image::png_1bit(page);
  pdf::FPDF doc;
  // With no margins the image can start at the corner of the page.
  doc.set_margins(0, 0, 0);
  doc.add_page();
  auto [w, h] = page_size_mm(page.width, page.height);
  doc.image_data("document.png", png, 0.0, 0.0, w, h, "png");
  doc.set_title(title);
  doc.set_subject(mref);
  doc.set_creator(kCreator);
  const json::Value* creditor = record.find("creditor");
  doc.set_author(creditor ? member_text(*creditor, "name") : std::string());
  doc.set_sepa_info(record);
  return doc.output();
}

std::string Store::sign(const std::string& document, std::string_view given_mref, const SignedArg& signed_on) {
  if (!detail::lexists(document)) throw ValueError("document '" + document + "' does not exist");
  DateTime today = detail::local_now();
  today.has_time = false;
  DateTime date = today;
  switch (signed_on.kind) {
    case SignedArg::Today: break;
    case SignedArg::Text: {
      std::optional<DateTime> d = parse_iso8601(signed_on.text);
      if (d) date = *d;
      break;
    }
    case SignedArg::Date: date = signed_on.date; break;
    case SignedArg::Other: throw TypeError("'signed' must be of type date, datetime or str");
  }
  date.has_time = false;
  date.hour = date.minute = date.second = date.microsecond = 0;
  if (compare(date, today) > 0) throw ValueError("invalid date of signature");

  const std::string data = fileio::read_file(document, kMaxDocument);
  const bool is_pdf = data.size() >= 4 && data.compare(0, 4, "%PDF") == 0;
  std::string mref(given_mref);
  image::Bilevel page;
  if (!is_pdf) {
    image::Gray grey = image::decode(data);
    auto [w, h] = fit_scan(grey.width, grey.height);
    if (w != grey.width || h != grey.height) grey = image::resize(grey, w, h);
    // A given reference needs no barcode, but one that is read must agree:
    // the page of another mandate is no signature of this one.
    if (auto found = barcode::scan(grey)) {
      if (mref.empty()) {
        mref = found->text;
        if (found->rotated) grey = image::rotate180(grey);
      } else if (found->text != upper(mref)) {
        another_mandate();
      }
    }
    page = image::dither(grey);
  }
  if (mref.empty()) throw ValueError("missing mref, could not find barcode");
  mref = upper(mref);
  check_reference(mref);
  const std::string path = get_pdf_path(mref, path_);
  if (!detail::lexists(path)) throw ValueError("mandate '" + mref + "' does not exist");

  // One lock from reading the stored record to replacing the file, so that
  // a concurrent signing or update is not lost and cannot sign twice.
  LockFile lock(path);
  lock.lock();
  const std::string stored = fileio::read_file(path, kMaxDocument);
  sepa_info::Location loc = sepa_info::locate(stored);
  json::Value record = sepa_info::decode(sepa_info::payload(stored, loc));
  if (!record.is_object() || record.as_object().empty()) throw RuntimeError("PDF is not a SEPA mandate");
  detail::check_stored_reference(mref, record);
  const json::Value* already = record.find("signed");
  if (already && !already->is_null() && !(already->is_string() && already->as_string().empty()) &&
      !(already->is_bool() && !already->as_bool()))
    throw ValueError("mandate '" + mref + "' already signed");
  record.set("signed", iso_format(date));

  std::string out;
  if (is_pdf) {
    check_own_record(data, record, mref);
    // Refuses a document it cannot work on ("no valid pdf file") before
    // anything is replaced.
    out = sepa_info::rewrite(data, sepa_info::encode(record));
  } else {
    out = scan_pdf(page, record, sepa_info::title(stored, loc.eol), mref);
  }
  unsigned mode = detail::writable_mode(path);
  fileio::replace_file(path, out, {mode_t(mode), true, false});
  return mref;
}

}  // namespace ebics::mandate
