// The mandate record: one SEPA direct-debit mandate's reference, dates,
// flags, accounts and the sequence type of its next collection, read from a
// metadata record (a dict of the host, or the JSON object of a mandate PDF's
// "%%SEPA" line).
//
// Ownership: a Mandate built from a record holds its debtor and creditor
// accounts inside itself; the debtor account refers back to it weakly. The
// accounts handed out (debtor(), creditor()) share the Mandate's control
// block, so holding either the mandate or one of its accounts keeps all
// three alive, and nothing refers in a cycle.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ebics/encoding.hpp"
#include "ebics/json.hpp"
#include "ebics/sepa_account.hpp"

namespace ebics::sepa {

class Mandate : public detail::Live, public std::enable_shared_from_this<Mandate> {
 public:
  // An account sub-record: all eight members are required (absent is
  // nullopt in `present`), each value text or null.
  struct AccountRecord {
    std::optional<std::string> iban, bic, name, country, city, postcode, street, ultimate_name;
  };
  // A flag of the record: true, false or not said.
  using Flag = std::optional<bool>;
  struct Record {
    std::string mref;
    std::optional<std::string> signed_on;  // ISO 8601 text
    Flag recurrent, b2b, closed;
    std::optional<std::string> cid, created, modified, executed;
    std::optional<AccountRecord> debtor, creditor;  // nullopt or empty: none
  };

  enum class Sequence { OOFF, FRST, RCUR, FNAL };
  static std::string_view sequence_name(Sequence s) noexcept;

  // Builds the mandate and its accounts. ValueError of parse_iso8601 for a
  // malformed date; the Account errors for account data it refuses.
  static std::shared_ptr<Mandate> from_record(const Record& record);
  // From a record's JSON object: KeyError naming "mref", "signed" or a
  // missing account member; TypeError for members of the wrong JSON type.
  static std::shared_ptr<Mandate> from_json(const json::Value& record);
  // From a mandate PDF: the path made absolute and normalised; ValueError
  // "path does not exist" unless it is a regular file, RuntimeError "no
  // valid pdf file" or "PDF is not a SEPA mandate"; the file's lock is held
  // while it is read (RuntimeError "could not acquire lock").
  static std::shared_ptr<Mandate> from_pdf(const std::string& path);

  Mandate(const Mandate&) = delete;
  Mandate& operator=(const Mandate&) = delete;

  const std::string& mref() const noexcept { return mref_; }
  const std::optional<DateTime>& signed_on() const noexcept { return signed_; }
  Flag recurrent() const noexcept { return recurrent_; }
  Flag b2b() const noexcept { return b2b_; }
  const std::optional<std::string>& cid() const noexcept { return cid_; }
  const std::optional<DateTime>& created() const noexcept { return created_; }
  const std::optional<DateTime>& modified() const noexcept { return modified_; }
  const std::optional<DateTime>& executed() const noexcept { return executed_; }
  Flag closed() const noexcept { return closed_; }
  const std::optional<std::string>& pdf_path() const noexcept { return pdf_path_; }
  // The accounts, sharing this mandate's control block; nullptr when none.
  std::shared_ptr<Account> debtor();
  std::shared_ptr<Account> creditor();
  std::shared_ptr<const Account> debtor() const;
  std::shared_ptr<const Account> creditor() const;
  bool has_debtor() const noexcept { return debtor_ != nullptr; }

  Sequence sequence() const noexcept { return sequence_; }
  std::string_view sequence_type() const noexcept { return sequence_name(sequence_); }
  // Upper-cased (ASCII); ValueError "invalid sequence-type", "mandate is one
  // off" (recurrent exactly false and not OOFF). Unchanged on failure.
  void set_sequence_type(std::string_view code);
  void set_sequence(Sequence s);
  bool first() const noexcept { return sequence_ == Sequence::OOFF || sequence_ == Sequence::FRST; }
  bool last() const noexcept { return sequence_ == Sequence::OOFF || sequence_ == Sequence::FNAL; }
  void set_first(bool v);
  void set_last(bool v);

  // Signed, not closed, not a used one-off mandate, and the last execution
  // (or the signature) at most 1080 days before today (the process clock).
  bool is_valid() const;
  bool is_valid(Date today) const;

 private:
  friend class Account;
  struct Token {};

 public:
  explicit Mandate(Token) {}

 private:
  static std::shared_ptr<Mandate> from_record(const Record& record, std::optional<std::string> pdf_path);

  std::string mref_;
  std::optional<DateTime> signed_;
  Flag recurrent_, b2b_;
  std::optional<std::string> cid_;
  std::optional<DateTime> created_, modified_, executed_;
  Flag closed_;
  std::unique_ptr<Account> debtor_, creditor_;
  std::optional<std::string> pdf_path_;
  Sequence sequence_ = Sequence::OOFF;
};

}  // namespace ebics::sepa
