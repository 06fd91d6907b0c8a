// SWIFT MT940 account statements and MT942 interim transaction reports.
//
// The parser reads the whole text in one pass and returns one Statement per
// message closed by a "-" line. Texts in the result are pieces of the input,
// byte for byte: the charset of a bank's file is not known, so nothing is
// decoded. TextKind only says how characters are counted, where lines break
// and what counts as white space (bytes: ASCII rules; unicode: the input is
// UTF-8 and Unicode's line separators and white space apply).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ebics/error.hpp"

namespace ebics::swift {

enum class TextKind { bytes, unicode };

struct Date {
  int year = 0;
  int month = 0;
  int day = 0;
  friend bool operator==(const Date&, const Date&) = default;
};

// Amounts are exact decimals kept as validated text: an optional "-", digits
// and at most one ".", with the decimal places as written ("-1234.56",
// "100.", ".5"). The text is valid input for any decimal type.
struct Balance {
  std::string amount;
  std::string currency;
  Date date;
};

struct Amount {
  std::string currency;
  std::string amount;
};

struct Transaction {
  Date valuta;
  std::optional<Date> date;
  std::string amount;
  bool reversal = false;
  std::string booking_key;
  std::string reference;
  std::string bank_reference;
  std::optional<Amount> amount_original;
  std::optional<Amount> charges;
  std::string gvcode;
  std::optional<std::string> booking_text;
  std::optional<std::string> primanota;
  std::optional<std::string> bankcode;
  std::optional<std::string> account;
  std::optional<int64_t> textkey;
  std::vector<std::string> name;
  std::vector<std::string> purpose;
  // SEPA key -> text, in the order the keys first appeared.
  std::vector<std::pair<std::string, std::string>> sepa;
};

struct Statement {
  std::string order_reference;
  std::optional<std::string> reference;
  std::optional<std::string> bankcode;
  std::optional<std::string> account;
  std::optional<std::string> number;
  std::optional<Balance> balance_open;
  std::optional<Balance> balance_close;
  std::optional<Balance> balance_booked;
  std::optional<Balance> balance_noted;
  std::vector<Transaction> transactions;
};

// An amount that is no decimal number. `text()` is the amount as it would
// have been handed to a decimal type (comma replaced, sign prefixed), so that
// a binding can let its host's decimal type report the error in its own words.
class DecimalError : public Error {
 public:
  DecimalError(std::string text, int64_t line)
      : Error("invalid decimal amount at line " + std::to_string(line)), text_(std::move(text)) {}
  const std::string& text() const noexcept { return text_; }

 private:
  std::string text_;
};

// Parses MT940/MT942 text. Throws SWIFTParserError for malformed messages,
// ValueError for malformed dates, field lines, account fields and text keys,
// DecimalError for malformed amounts. Never returns a partial result.
std::vector<Statement> parse_mt940(std::string_view data, TextKind kind = TextKind::bytes);

// The two field converters the parser is built on (exposed for tests).
// parse_date reads YYMMDD from the first six characters (80..99 -> 19xx).
Date parse_date(std::string_view value, int64_t line = 0);
// parse_float validates a SWIFT amount and returns its decimal text.
std::string parse_float(std::string_view value, bool debit = false, int64_t line = 0);

}  // namespace ebics::swift
