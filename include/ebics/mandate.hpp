// The SEPA mandate store: one creditor's mandates as PDF files in a
// directory tree, numbered from the counter in the store's control file
// ".sepa", each PDF carrying its metadata record in the "%%SEPA " line.
//
// Durability: no file is rewritten in place. The control file, a PDF whose
// metadata line changes and a signed PDF replacing the stored one are
// written to a temporary file beside the target, fsynced, renamed over it,
// and the directory fsynced; a new mandate PDF is linked into place, so it
// never replaces anything. A crash leaves the old file or the new one.
// Every read-modify-write holds the file's lock directory from the read to
// the rename, so concurrent writers cannot lose each other's change.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "ebics/encoding.hpp"
#include "ebics/image.hpp"
#include "ebics/json.hpp"
#include "ebics/sepa_mandate.hpp"

namespace ebics::mandate {

// --- the metadata line under the file's lock ---------------------------------

// The record of a mandate PDF (an empty object without a metadata line).
// ValueError "file does not exist" unless path is a regular file, RuntimeError
// "could not acquire lock" after 0.5 s, RuntimeError "no valid pdf file".
json::Value get_sepa_info(const std::string& path);
// The record and the document title ("" without a /Title entry).
std::pair<json::Value, std::string> get_sepa_info_title(const std::string& path);
// Stores record as the metadata line (inserted before the last "startxref"
// when there is none). The record is encoded before the file is touched.
void set_sepa_info(const std::string& path, const json::Value& record);

// --- references and paths ----------------------------------------------------

// ASCII upper case (references are SEPA text; other bytes stay as they are).
std::string upper(std::string_view s);
// ValueError 'invalid mref "%s"' for a reference that could name a path
// outside the store: empty, or holding "/", "\", ".." or a NUL byte.
void check_reference(std::string_view mref);
// The PDF of a reference below base: the upper-cased reference's bytes as a
// big-endian number, divided by 4095, written in base 255 (most significant
// digit first) as two-digit hex directory names, then "<REF>.pdf". base ""
// gives a relative path. check_reference first.
std::string get_pdf_path(std::string_view mref, std::string_view base = "");

// --- records -------------------------------------------------------------------

// An account as the record keeps it; absent values are null.
struct Party {
  std::optional<std::string> iban, bic, name, country, city, postcode, street, ultimate_name;
};
json::Value party_record(const Party& p);
// An Account's values (an empty BIC is absent).
Party party_of(const sepa::Account& a);

// ISO 8601 as the record writes dates: "YYYY-MM-DD" for a date,
// "YYYY-MM-DDTHH:MM:SS" with ".ffffff" when the microseconds are not zero.
std::string iso_format(const DateTime& dt);

// --- the store -------------------------------------------------------------------

// The date of signature as the caller gave it: checked by sign() after the
// document's existence, so that the errors come in their order.
struct SignedArg {
  enum Kind { Today, Text, Date, Other } kind = Today;
  std::string text;  // ISO 8601 (Text)
  DateTime date;     // a date or a date and time (Date)
};

// What update() does with `executed`.
struct Executed {
  enum Kind { Keep, Clear, Set, Text } kind = Keep;
  DateTime value;    // Set
  std::string text;  // Text: ISO 8601, read once the mandate is found
};

// A new mandate's arguments.
struct NewMandate {
  Party debtor;
  std::optional<std::string> mref;       // none: the next generated reference
  std::optional<std::string> signature;  // the debtor's full name: signed at once
  bool recurrent = true;
  bool b2b = false;
};

class Store {
 public:
  // Opens the store at path (made absolute), creating the directory and its
  // control file when nothing exists there. ValueError "missing creditor-id
  // for account" without cid, 'Invalid path "%s"' when the control file is
  // no regular file, "creditor id mismatch" when its first line is another
  // identifier, "invalid control file" when it is empty.
  Store(std::string path, Party creditor, std::string cid);

  const std::string& path() const noexcept { return path_; }
  const std::string& cfg_file() const noexcept { return cfg_file_; }
  const Party& creditor() const noexcept { return creditor_; }
  const std::string& cid() const noexcept { return cid_; }
  // The clearing-directory check of create(); the caller decides whether
  // the bank data allow it.
  bool scl_check = false;

  // The next generated reference: prefix and counter + 1 (zero-padded to
  // its width, one digit wider when it overflows), the control file
  // replaced under its lock. ValueError "invalid control file" when it has
  // no counter line of decimal digits.
  std::string next_reference();

  // The PDF of a stored mandate; ValueError "mandate '%s' does not exist"
  // (the reference as given) when no regular file is there.
  std::string existing_pdf(std::string_view mref) const;
  // The stored mandate; RuntimeError "creditor-id mismatch" when its
  // creditor identifier is not the store's (or absent), ValueError
  // "mandate '%s' holds the record of mandate '%s'" when its record names
  // another reference (a PDF copied, renamed or linked inside the store).
  std::shared_ptr<sepa::Mandate> get_mandate(std::string_view mref) const;
  // The stored PDF without its metadata line (CR LF, LF or CR ends); also
  // written to save_as when that is not empty. ValueError "PDF has no SEPA
  // metadata line" when it has no "%%SEPA".
  std::string get_pdf(std::string_view mref, std::string_view save_as = {}) const;
  // Sets `executed` and `closed` as told and `modified` to now, under one
  // lock from the read to the rename. A record that names another
  // reference is refused as by get_mandate.
  void update(std::string_view mref, const Executed& executed, const std::optional<json::Value>& closed);
  // ValueError "file '%s' already exists" when something is at zipfile;
  // NotImplementedError otherwise.
  [[noreturn]] void archive(std::string_view zipfile) const;

  // Writes a new mandate PDF and returns its reference. ValueError "mref
  // contains invalid characters" for a reference outside the MndtId rule
  // (a blank, or a character outside the SEPA set).
  std::string create(const NewMandate& m);

  // Records a signature from a signed PDF or a scanned page (an image file
  // of any supported format); mref empty: read from the page's barcode, an
  // upside-down page turned. signed_date: the date of signature, today when
  // absent. Returns the upper-cased reference. A given reference needs no
  // barcode, but ValueError "document belongs to another mandate" when the
  // page's barcode, or a PDF's own record or (without one) its subject,
  // names another. Every check comes before the stored PDF is replaced.
  // TypeError "'signed' must be of type date, datetime or str" for Other,
  // ValueError "invalid date of signature" after today.
  std::string sign(const std::string& document, std::string_view mref, const SignedArg& signed_on);

 private:
  std::string path_, cfg_file_;
  Party creditor_;
  std::string cid_;
};

// --- pieces of signing, for tests and benchmarks ------------------------------

// The size a scan is fitted into (1654 x 2339 pixels, A4 at 200 dpi);
// images are never enlarged.
std::pair<uint32_t, uint32_t> fit_scan(uint32_t width, uint32_t height);
// The page image's size in millimetres: the page width, or the page height
// when the image is relatively taller than A4.
std::pair<double, double> page_size_mm(uint32_t width, uint32_t height);
// The one-page PDF of a signed scan.
std::string scan_pdf(const image::Bilevel& page, const json::Value& record, std::string_view title,
                     std::string_view mref);

// The package version the PDF creator entry names ("Norvane %s").
inline constexpr std::string_view kCreator = "Norvane 2.1.2";

}  // namespace ebics::mandate
