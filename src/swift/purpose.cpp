// The :86: information to the account owner: business transaction code,
// the structured subfields of German banks (?00 booking text, ?10 primanota,
// ?20-?29 and ?60-?63 purpose, ?30/?31 counterparty bank and account, ?32/?33
// name, ?34 text key) and the SEPA fields (EREF+, SVWZ+, ...) carried in the
// purpose lines.
#include <array>

#include "ebics/pystr.hpp"
#include "text.hpp"

namespace ebics::swift::detail {

namespace {

constexpr std::array<std::string_view, 18> kSepaKeys = {
    "EREF", "KREF", "MREF", "CRED", "DEBT", "COAM", "OAMT", "SVWZ", "ABWA",
    "ABWE", "IBAN", "BIC",  "PURP", "MDAT", "SQTP", "ORCR", "ORMR", "DDAT"};

bool is_sepa_key(std::string_view key) noexcept {
  if (key.size() < 3 || key.size() > 4) return false;
  for (auto k : kSepaKeys)
    if (k == key) return true;
  return false;
}

// Collects the SEPA fields: an entry KEY+text starts a field, every following
// entry that starts none continues it (banks cut long texts over subfields).
void collect_sepa(Transaction& tx) {
  std::string* open = nullptr;
  for (const std::string& entry : tx.purpose) {
    std::string_view e(entry);
    size_t plus = e.find('+');
    if (plus != std::string_view::npos && plus + 1 < e.size() && is_sepa_key(e.substr(0, plus))) {
      std::string_view key = e.substr(0, plus);
      std::string_view rest = e.substr(plus + 1);
      open = nullptr;
      for (auto& kv : tx.sepa)
        if (kv.first == key) {
          kv.second.assign(rest);
          open = &kv.second;
          break;
        }
      if (!open) {
        tx.sepa.emplace_back(std::string(key), std::string(rest));
        open = &tx.sepa.back().second;
      }
    } else if (open) {
      open->append(e);
    }
  }
}

}  // namespace

void parse_purpose(Transaction& tx, const RawInfo& raw, TextKind kind) {
  const std::string_view first = raw.lines[0];
  std::string_view code = head(first, 3, kind);
  tx.gvcode.assign(code);

  if (!code.empty() && code[0] == '9') {
    // Unstructured: every line is one purpose entry.
    tx.purpose.reserve(raw.count);
    tx.purpose.emplace_back(first.substr(code.size()));
    for (size_t i = 1; i < raw.count; ++i) tx.purpose.emplace_back(raw.lines[i]);
    collect_sepa(tx);
    return;
  }

  // Structured: a subfield may continue on the next line, so the lines are
  // joined before the text is cut at the separator.
  std::string joined;
  if (raw.count == 1) {
    joined.assign(first);
  } else {
    size_t total = 0;
    for (size_t i = 0; i < raw.count; ++i) total += raw.lines[i].size();
    joined.reserve(total);
    for (size_t i = 0; i < raw.count; ++i) joined.append(raw.lines[i]);
  }
  std::string_view text(joined);
  size_t sep_pos = advance(text, 0, 3, kind);
  if (sep_pos >= text.size()) parse_error(raw.line);
  const std::string_view sep = text.substr(sep_pos, char_at(text, sep_pos, kind));

  // The piece before the first separator is the code; it is dropped.
  size_t pos = text.find(sep);
  while (pos != std::string_view::npos) {
    size_t start = pos + sep.size();
    size_t next = text.find(sep, start);
    std::string_view piece =
        text.substr(start, next == std::string_view::npos ? std::string_view::npos : next - start);
    pos = next;

    char a = piece.size() >= 2 ? piece[0] : '\0';
    char b = piece.size() >= 2 ? piece[1] : '\0';
    std::string_view body = piece.size() >= 2 ? piece.substr(2) : std::string_view();
    bool known = true;
    if (a == '0' && b == '0') {
      tx.booking_text.emplace(body);
    } else if (a == '1' && b == '0') {
      tx.primanota.emplace(body);
    } else if ((a == '2' && pystr::is_digit(b)) || (a == '6' && b >= '0' && b <= '3')) {
      tx.purpose.emplace_back(body);
    } else if (a == '3' && b == '0') {
      tx.bankcode.emplace(body);
    } else if (a == '3' && b == '1') {
      tx.account.emplace(body);
    } else if (a == '3' && (b == '2' || b == '3')) {
      tx.name.emplace_back(body);
    } else if (a == '3' && b == '4') {
      auto key = pystr::to_int(body);
      if (!key) throw ValueError("invalid text key at line " + std::to_string(raw.line));
      tx.textkey = *key;
    } else {
      known = false;
    }
    if (!known) {
      // Unknown subfields keep their marker, so nothing of the text is lost.
      std::string entry;
      entry.reserve(sep.size() + piece.size());
      entry.append(sep).append(piece);
      tx.purpose.push_back(std::move(entry));
    }
  }
  collect_sepa(tx);
}

}  // namespace ebics::swift::detail
