// The :86: information to the account owner: business transaction code,
// the structured subfields of German banks (?00 booking text, ?10 primanota,
// ?20-?29 and ?60-?63 purpose, ?30/?31 counterparty bank and account, ?32/?33
// name, ?34 text key) and the SEPA fields (EREF+, SVWZ+, ...) carried in the
// purpose lines.
#include <algorithm>
#include <array>
#include <cstring>

#include "ebics/pystr.hpp"
#include "text.hpp"

namespace ebics::swift::detail {

namespace {

constexpr std::array<std::string_view, 18> kSepaKeys = {
    "EREF", "KREF", "MREF", "CRED", "DEBT", "COAM", "OAMT", "SVWZ", "ABWA",
    "ABWE", "IBAN", "BIC",  "PURP", "MDAT", "SQTP", "ORCR", "ORMR", "DDAT"};

// A key of three or four characters and its length as one number.
constexpr uint64_t pack_key(std::string_view key) noexcept {
  uint64_t w = uint64_t(key.size()) << 32;
  for (size_t i = 0; i < key.size(); ++i) w |= uint64_t(static_cast<unsigned char>(key[i])) << (8 * i);
  return w;
}

constexpr std::array<uint64_t, kSepaKeys.size()> kPackedSepaKeys = [] {
  std::array<uint64_t, kSepaKeys.size()> out{};
  for (size_t i = 0; i < kSepaKeys.size(); ++i) out[i] = pack_key(kSepaKeys[i]);
  return out;
}();

bool is_sepa_key(uint64_t packed) noexcept {
  for (uint64_t k : kPackedSepaKeys)
    if (k == packed) return true;
  return false;
}

// Collects the SEPA fields: an entry KEY+text starts a field, every following
// entry that starts none continues it (banks cut long texts over subfields).
// A key started again replaces its text but keeps its place.
void collect_sepa(Transaction& tx, TextStore& store) {
  const std::span<const Text> entries = tx.purpose;
  std::pair<Text, Text>* sepa = nullptr;
  size_t count = 0;
  std::array<uint64_t, kSepaKeys.size()> keys;  // packed, of sepa[0, count)
  size_t slot = 0, first = 0, last = 0;  // the open field and its continuations
  bool open = false;
  auto finish = [&] {
    if (!open || first == last) return;
    Text rest = sepa[slot].second;
    size_t total = rest.size();
    for (size_t i = first; i < last; ++i) total += entries[i].size();
    char* out = store.allocate(total);
    char* p = out;
    std::memcpy(p, rest.data(), rest.size());
    p += rest.size();
    for (size_t i = first; i < last; ++i) {
      if (entries[i].empty()) continue;
      std::memcpy(p, entries[i].data(), entries[i].size());
      p += entries[i].size();
    }
    sepa[slot].second = Text(out, total);
  };
  for (size_t i = 0; i < entries.size(); ++i) {
    Text e = entries[i];
    // KEY+text with a key of three or four letters (no "+" in the key).
    size_t plus = e.size() > 4 && e[3] == '+' ? 3 : e.size() > 5 && e[4] == '+' && e[3] != '+' ? 4 : 0;
    const uint64_t packed = plus ? pack_key(e.substr(0, plus)) : 0;
    if (plus && is_sepa_key(packed)) {
      finish();
      // At most one field per key.
      if (!sepa) sepa = store.allocate_array<std::pair<Text, Text>>(std::min(entries.size() - i, kSepaKeys.size()));
      slot = count;
      for (size_t k = 0; k < count; ++k)
        if (keys[k] == packed) slot = k;
      if (slot == count) {
        keys[count] = packed;
        sepa[count++].first = e.substr(0, plus);
      }
      sepa[slot].second = e.substr(plus + 1);
      open = true;
      first = last = i + 1;
    } else if (open) {
      last = i + 1;
    }
  }
  finish();
  tx.sepa = std::span<const std::pair<Text, Text>>(sepa, count);
}

// The separator is one byte but for Unicode text beyond ASCII.
inline size_t find_sep(Text s, Text sep, size_t from) noexcept {
  if (sep.size() != 1) return s.find(sep, from);
  if (from >= s.size()) return Text::npos;
  const void* at = std::memchr(s.data() + from, static_cast<unsigned char>(sep[0]), s.size() - from);
  return at ? size_t(static_cast<const char*>(at) - s.data()) : Text::npos;
}

}  // namespace

void parse_purpose(Transaction& tx, const RawInfo& raw, TextKind kind, TextStore& store,
                   Scratch& scratch) {
  const std::string_view first = raw.lines[0];
  std::string_view code = head(first, 3, kind);
  tx.gvcode = code;

  if (!code.empty() && code[0] == '9') {
    // Unstructured: every line is one purpose entry.
    Text* purpose = store.allocate_array<Text>(raw.count);
    purpose[0] = first.substr(code.size());
    for (size_t i = 1; i < raw.count; ++i) purpose[i] = raw.lines[i];
    tx.purpose = std::span<const Text>(purpose, raw.count);
    collect_sepa(tx, store);
    return;
  }

  // Structured. A subfield may continue on the next line, so the text is
  // read as if the lines were joined; only a subfield that crosses a line
  // break is put together in the store, the others stay views of the input.
  const Text* lines = raw.lines;
  size_t count = raw.count;
  Text joined;
  size_t sep_pos = advance(first, 0, 3, kind);
  if (sep_pos >= first.size()) {
    // The separator is not on the first line: join all (rare).
    size_t total = 0;
    for (size_t i = 0; i < count; ++i) total += lines[i].size();
    char* out = store.allocate(total);
    char* p = out;
    for (size_t i = 0; i < count; ++i) {
      if (lines[i].empty()) continue;
      std::memcpy(p, lines[i].data(), lines[i].size());
      p += lines[i].size();
    }
    joined = Text(out, total);
    lines = &joined;
    count = 1;
    sep_pos = advance(joined, 0, 3, kind);
    if (sep_pos >= joined.size()) parse_error(raw.line);
  }
  const Text sep = lines[0].substr(sep_pos, char_at(lines[0], sep_pos, kind));

  scratch.purpose.clear();
  scratch.name.clear();
  // Each subfield, separator included.
  auto subfield = [&](Text field) {
    Text piece = field.substr(sep.size());
    char a = piece.size() >= 2 ? piece[0] : '\0';
    char b = piece.size() >= 2 ? piece[1] : '\0';
    Text body = piece.size() >= 2 ? piece.substr(2) : Text();
    if (a == '0' && b == '0') {
      tx.booking_text = body;
    } else if (a == '1' && b == '0') {
      tx.primanota = body;
    } else if ((a == '2' && pystr::is_digit(b)) || (a == '6' && b >= '0' && b <= '3')) {
      scratch.purpose.push_back(body);
    } else if (a == '3' && b == '0') {
      tx.bankcode = body;
    } else if (a == '3' && b == '1') {
      tx.account = body;
    } else if (a == '3' && (b == '2' || b == '3')) {
      scratch.name.push_back(body);
    } else if (a == '3' && b == '4') {
      auto key = pystr::to_int(body);
      if (!key) throw ValueError("invalid text key at line " + std::to_string(raw.line));
      tx.textkey = *key;
    } else {
      // Unknown subfields keep their marker, so nothing of the text is lost.
      scratch.purpose.push_back(field);
    }
  };

  // The current subfield: one view, or pieces (views of the input) that are
  // joined in the store once the subfield ends.
  bool open = false, gathered = false;
  Text part;
  size_t gathered_size = 0;
  auto add = [&](Text t) {
    if (!gathered) {
      if (part.empty()) {
        part = t;
        return;
      }
      if (t.empty()) return;
      scratch.pieces.clear();
      scratch.pieces.push_back(part);
      gathered_size = part.size();
      gathered = true;
    }
    scratch.pieces.push_back(t);
    gathered_size += t.size();
  };
  auto finish = [&] {
    if (gathered) {
      char* out = store.allocate(gathered_size);
      char* p = out;
      for (Text t : scratch.pieces) {
        if (t.empty()) continue;
        std::memcpy(p, t.data(), t.size());
        p += t.size();
      }
      part = Text(out, gathered_size);
    }
    subfield(part);
    part = Text();
    gathered = false;
  };
  for (size_t li = 0; li < count; ++li) {
    Text line = lines[li];
    size_t from = 0;    // where the current subfield's text on this line starts
    size_t search = 0;  // where its end may be
    if (!open) {
      // The text before the first separator is the code; it is dropped.
      size_t at = find_sep(line, sep, 0);
      if (at == Text::npos) continue;
      open = true;
      from = at;
      search = at + sep.size();
    }
    for (size_t at = find_sep(line, sep, search);; at = find_sep(line, sep, at + sep.size())) {
      if (at == Text::npos) {
        add(line.substr(from));
        break;
      }
      add(line.substr(from, at - from));
      finish();
      from = at;
    }
  }
  if (open) finish();

  size_t n_purpose = scratch.purpose.size(), n_name = scratch.name.size();
  Text* out = store.allocate_array<Text>(n_purpose + n_name);
  std::copy(scratch.purpose.begin(), scratch.purpose.end(), out);
  std::copy(scratch.name.begin(), scratch.name.end(), out + n_purpose);
  tx.purpose = std::span<const Text>(out, n_purpose);
  tx.name = std::span<const Text>(out + n_purpose, n_name);
  collect_sepa(tx, store);
}

}  // namespace ebics::swift::detail
