/*
 * Turns the caller's data into a JSON record and a PDF that carries it, and stores the PDF under
 * the path derived from the reference. The BIC, the signature and a given reference are checked
 * first, so that refusing them neither takes a reference from next_reference() nor writes
 * anything. The whole document is then built in memory, and only a finished one goes to disk
 * through create_exclusive(), which settles a race between two creators of one reference.
 */
#include <cstdio>

#include "ebics/error.hpp"
#include "ebics/iban.hpp"
#include "ebics/mandate.hpp"
#include "ebics/pdf.hpp"
#include "ebics/pystr.hpp"
#include "ebics/sepa.hpp"
#include "internal.hpp"

namespace ebics::mandate {

namespace {

// Characters of UTF-8 text (as the host counts them).
size_t length(std::string_view s) {
  // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so "Jörg" counts 4 although
  // it takes 5 bytes.
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// An absent address part prints as nothing, not as "None".
std::string text(const std::optional<std::string>& v) { return v ? *v : std::string(); }

// "a/b.pdf" gives "a", "/b.pdf" gives "/", and a bare "b.pdf" gives an empty string, for which
// make_dirs() does nothing.
std::string parent(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : (slash == 0 ? std::string("/") : path.substr(0, slash));
}

}  // namespace

std::string Store::create(const NewMandate& m) {
  const Party& debtor = m.debtor;
  const std::string debtor_bic = text(debtor.bic);
  // Without a BIC, or with scl_check off, nothing is looked up and the mandate goes ahead.
  if (scl_check && !debtor_bic.empty()) {
    if (!iban::check_bic(debtor_bic, {}, iban::Scl::for_scheme(m.b2b ? "B2B" : "SDD")))
      throw ValueError("SDD not supported by BIC \"" + debtor_bic + "\"");
  }
  if (m.signature && length(*m.signature) < 5) throw ValueError("invalid signature");
  // A caller's reference is refused before the counter could move.
  if (m.mref) {
    if (length(*m.mref) > 35) throw ValueError("max length of mref exceeded");
    check_reference(*m.mref);
  }
  const std::string mref = m.mref ? *m.mref : next_reference();
  // The one rule of a mandate reference (as Account::set_mandate and the
  // direct debit apply it), also for a reference made from the counter.
  sepa::check_mref(mref);
  const std::string pdf_path = get_pdf_path(mref, path_);
  // An early answer only, before the PDF is built; another creator may still take the path until
  // create_exclusive() below.
  if (detail::lexists(pdf_path)) throw ValueError("mandate '" + mref + "' already exists");

  // Read once, so that the record's dates and the printed signature date agree even around
  // midnight.
  const DateTime now = detail::local_now();
  DateTime today = now;
  today.has_time = false;

  json::Value record = json::Value::object();
  record.set("mref", mref);
  // Null marks an unsigned mandate, which Store::sign() accepts; a date here makes it refuse the
  // mandate as already signed.
  record.set("signed", m.signature ? json::Value(iso_format(today)) : json::Value());
  record.set("recurrent", m.recurrent);
  record.set("b2b", m.b2b);
  record.set("cid", cid_);
  record.set("created", iso_format(now));
  record.set("modified", iso_format(now));
  record.set("executed", json::Value());
  record.set("closed", false);
  record.set("creditor", party_record(creditor_));
  record.set("debtor", party_record(debtor));

  const Party& c = creditor_;
  std::string creditor_name = text(c.name);
  if (c.ultimate_name && !c.ultimate_name->empty()) creditor_name = *c.ultimate_name + "\n" + creditor_name;
  std::string signature_line;
  if (m.signature) {
    char date[16];
    std::snprintf(date, sizeof date, "%02d.%02d.%04d", now.day, now.month, now.year);
    signature_line = text(debtor.city) + ", " + date + "   " + *m.signature;
  }
  const std::vector<std::pair<std::string, std::string>> fields = {
      {"CREDITOR_ID", cid_},
      {"CREDITOR_NAME", creditor_name},
      {"CREDITOR_STREET", text(c.street)},
      {"CREDITOR_POSTCODE", text(c.postcode)},
      {"CREDITOR_CITY", text(c.city)},
      {"CREDITOR_COUNTRY", text(c.country)},
      {"MANDATE_REF", mref},
      {"DEBTOR_ULTIMATE_NAME",
       debtor.ultimate_name && !debtor.ultimate_name->empty() ? *debtor.ultimate_name : text(debtor.name)},
      {"DEBTOR_NAME", text(debtor.name)},
      {"DEBTOR_STREET", text(debtor.street)},
      {"DEBTOR_POSTCODE", text(debtor.postcode)},
      {"DEBTOR_CITY", text(debtor.city)},
      {"DEBTOR_COUNTRY", text(debtor.country)},
      {"DEBTOR_IBAN", text(debtor.iban)},
      {"DEBTOR_BIC", debtor_bic.empty() ? std::string("n/a") : debtor_bic},
      {"SIGNATURE", signature_line},
  };
  const std::string body = sepa::fill_template(sepa::select_mandate_template(m.b2b, text(debtor.iban)), fields);

  pdf::FPDF doc;
  std::vector<std::string> lines = doc.append_text(body, "Helvetica", 12, "", true);
  // The barcode writer checks every character before it draws (a colon is
  // SEPA text but no Code 39 character): nothing is written on failure.
  doc.code39(mref, 20, doc.y() + 20, 1.5, 12.0, true);
  doc.set_title(lines.empty() ? std::string() : lines.front());
  // Store::sign() compares this subject with the reference when a signed PDF has no record naming
  // one.
  doc.set_subject(mref);
  doc.set_creator(kCreator);
  doc.set_author(text(c.name));
  // The record is moved from here and must not be read afterwards.
  doc.set_sepa_info(std::move(record));
  const std::string& file = doc.output();

  detail::make_dirs(parent(pdf_path));
  if (!detail::create_exclusive(pdf_path, file)) throw ValueError("mandate '" + mref + "' already exists");
  return mref;
}

}  // namespace ebics::mandate
