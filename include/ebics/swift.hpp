// SWIFT MT940 account statements and MT942 interim transaction reports.
//
// The parser reads the whole text in one pass and returns one Statement per
// message closed by a "-" line. Texts in the result are pieces of the input,
// byte for byte: the charset of a bank's file is not known, so nothing is
// decoded. TextKind only says how characters are counted, where lines break
// and what counts as white space (bytes: ASCII rules; unicode: the input is
// UTF-8 and Unicode's line separators and white space apply).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "ebics/error.hpp"

namespace ebics::swift {

enum class TextKind { bytes, unicode };

struct Date {
  int16_t year = 0;
  int8_t month = 0;
  int8_t day = 0;
  friend bool operator==(const Date&, const Date&) = default;
};

// Amounts are exact decimals kept as validated text: an optional "-", digits
// and at most one ".", with the decimal places as written ("-1234.56",
// "100.", ".5"). The text is valid input for any decimal type.
//
// Texts of the result are views: into the parsed input where the text stands
// there as one piece, else into the result's own TextStore (joined lines,
// amounts, SEPA fields put together). The input must outlive the result.
using Text = std::string_view;

struct Balance {
  Text amount;
  Text currency;
  Date date;
};

struct Amount {
  Text currency;
  Text amount;
};

struct Transaction {
  Date valuta;
  std::optional<Date> date;
  Text amount;
  bool reversal = false;
  Text booking_key;
  Text reference;
  Text bank_reference;
  std::optional<Amount> amount_original;
  std::optional<Amount> charges;
  Text gvcode;
  std::optional<Text> booking_text;
  std::optional<Text> primanota;
  std::optional<Text> bankcode;
  std::optional<Text> account;
  std::optional<int64_t> textkey;
  std::span<const Text> name;
  std::span<const Text> purpose;
  // SEPA key -> text, in the order the keys first appeared.
  std::span<const std::pair<Text, Text>> sepa;
};

struct Statement {
  Text order_reference;
  std::optional<Text> reference;
  std::optional<Text> bankcode;
  std::optional<Text> account;
  std::optional<Text> number;
  std::optional<Balance> balance_open;
  std::optional<Balance> balance_close;
  std::optional<Balance> balance_booked;
  std::optional<Balance> balance_noted;
  std::span<const Transaction> transactions;
};

// Append-only storage in blocks that grow with the input: one allocation
// serves thousands of texts and lists, and the texts stay where they are when
// the store is moved.
class TextStore {
 public:
  // Room for n bytes at a multiple of align (a power of two); valid until
  // the store is destroyed.
  char* allocate(size_t n, size_t align = 1);
  Text copy(std::string_view s);
  // Room for n values of a trivially destructible type.
  template <class T>
  T* allocate_array(size_t n) {
    static_assert(std::is_trivially_destructible_v<T>);
    T* p = reinterpret_cast<T*>(allocate(n * sizeof(T), alignof(T)));
    for (size_t i = 0; i < n; ++i) new (p + i) T();
    return p;
  }

 private:
  struct Free {
    void operator()(char* p) const noexcept;
  };
  std::vector<std::unique_ptr<char, Free>> blocks_;
  char* cur_ = nullptr;
  size_t left_ = 0;
  size_t next_ = 0;  // size of the next block
};

struct Statements {
  std::vector<Statement> list;
  TextStore store;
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
Statements parse_mt940(std::string_view data, TextKind kind = TextKind::bytes);

// The two field converters the parser is built on (exposed for tests).
// parse_date reads YYMMDD from the first six characters (80..99 -> 19xx).
Date parse_date(std::string_view value, int64_t line = 0);
// parse_float validates a SWIFT amount and returns its decimal text.
std::string parse_float(std::string_view value, bool debit = false, int64_t line = 0);

}  // namespace ebics::swift
