// The INI/HIA initialisation letter: the German template with the user's
// three public keys, laid out as a three-page PDF.
#include "ebics/client_letter.hpp"

#include <ctime>

#include "ebics/encoding.hpp"
#include "ebics/error.hpp"

namespace ebics {

// UTF-8; one line feed before the first heading, two after the last line.
const std::string_view kIniLetterTemplate = R"TPL(
EBICS-Initialisierungsbrief (INI)
=================================

Datum       %(DATE)s
Uhrzeit     %(TIME)s
Empfänger   %(BANKNAME)s
User-ID     %(USERID)s
Kunden-ID   %(PARTNERID)s


Öffentlicher Schlüssel für die elektronische Unterschrift (%(A_VERSION)s)
----------------------------------------------------------------

Exponent (%(A_EXP_BITS)s Bit):

%(A_EXP)s

Modulus (%(A_MOD_BITS)s Bit):

%(A_MOD)s

Hash (SHA-256):

%(A_HASH)s


Ich bestätige hiermit den obigen öffentlichen Schlüssel
für meine elektronische Unterschrift.



_______________________  _______________________  _______________________
Ort/Datum                Name/Firma               Unterschrift


EBICS-Initialisierungsbrief (HIA) - Seite 1/2
=============================================

Datum       %(DATE)s
Uhrzeit     %(TIME)s
Empfänger   %(BANKNAME)s
User-ID     %(USERID)s
Kunden-ID   %(PARTNERID)s


Öffentlicher Authentifikationsschlüssel (%(X_VERSION)s)
----------------------------------------------

Exponent (%(X_EXP_BITS)s Bit):

%(X_EXP)s

Modulus (%(X_MOD_BITS)s Bit):

%(X_MOD)s

Hash (SHA-256):

%(X_HASH)s




Fortsetzung auf Seite 2 ...


EBICS-Initialisierungsbrief (HIA) - Seite 2/2
=============================================

Datum       %(DATE)s
Uhrzeit     %(TIME)s
Empfänger   %(BANKNAME)s
User-ID     %(USERID)s
Kunden-ID   %(PARTNERID)s


Öffentlicher Verschlüsselungsschlüssel (%(E_VERSION)s)
---------------------------------------------

Exponent (%(E_EXP_BITS)s Bit):

%(E_EXP)s

Modulus (%(E_MOD_BITS)s Bit):

%(E_MOD)s

Hash (SHA-256):

%(E_HASH)s


Ich bestätige hiermit die obigen öffentlichen Schlüssel
für meinen EBICS-Zugang.



_______________________  _______________________  _______________________
Ort/Datum                Name/Firma               Unterschrift

)TPL";

// Works in a single pass from left to right. Inserted values go straight to out and are not
// scanned again, so a percent sign inside a bank name stays literal text. Accepted are the forms
// "%(NAME)s" and "%%"; anything else after a percent sign raises ValueError, and a name without a
// field raises KeyError.
std::string format_named(std::string_view tpl, const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  out.reserve(tpl.size() * 2);
  for (size_t i = 0; i < tpl.size();) {
    char c = tpl[i];
    if (c != '%') {
      out += c;
      ++i;
      continue;
    }
    if (i + 1 < tpl.size() && tpl[i + 1] == '%') {
      out += '%';
      i += 2;
      continue;
    }
    size_t close = tpl.find(')', i);
    // The bounds tests come before each indexed access, so a template that ends inside a
    // placeholder raises ValueError instead of reading past its end.
    if (i + 1 >= tpl.size() || tpl[i + 1] != '(' || close == std::string_view::npos || close + 1 >= tpl.size() ||
        tpl[close + 1] != 's')
      throw ValueError("unsupported format character in template");
    // For "%(DATE)s" at i, close is i + 6, so the name has close - i - 2 = 4 characters and
    // scanning resumes at i + 8, behind the "s".
    std::string_view name = tpl.substr(i + 2, close - i - 2);
    bool found = false;
    // The first field of that name wins; a later duplicate is ignored.
    for (const auto& [k, v] : fields)
      if (k == name) {
        out += v;
        found = true;
        break;
      }
    if (!found) throw KeyError(std::string(name));
    i = close + 2;
  }
  return out;
}

LocalTime local_now() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  // struct tm counts years from 1900 and months from 0, so both are shifted to calendar values
  // here.
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

namespace {

// Pads to at least two digits, 7 to "07"; longer numbers are kept whole.
std::string two(int v) {
  std::string s = std::to_string(v);
  return s.size() < 2 ? "0" + s : s;
}

// Decodes each sequence and checks its value, since the bit pattern alone would let overlong forms
// and surrogates through. Empty text is valid.
bool valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte's high bits give the length, and 0 marks a byte that cannot start a sequence.
    // For "ü", C3 BC, C3 >> 5 is 6, so len is 2. The mask 0x7f >> 2 leaves 3, and 3 << 6 | 0x3c
    // makes U+00FC.
    int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + size_t(len) > s.size()) return false;
    unsigned cp = len == 1 ? c : c & (0x7f >> len);
    for (int k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + size_t(k)]);
      if ((cc & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    // Smallest code point that needs each length, indexed by len. C0 80 decodes to 0, below 0x80,
    // and is refused as overlong.
    static const unsigned min_cp[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < min_cp[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += size_t(len);
  }
  return true;
}

}  // namespace

// Collects the values for the template's placeholders and lets format_named fill them in. The
// names built here have to match the template, or format_named throws KeyError.
std::string ini_letter_text(const EbicsKey& keyA, const EbicsKey& keyE, const EbicsKey& keyX,
                            std::string_view bankname, std::string_view userid, std::string_view partnerid,
                            const LocalTime& t) {
  std::vector<std::pair<std::string, std::string>> fields = {
      {"PARTNERID", std::string(partnerid)},
      {"USERID", std::string(userid)},
      {"BANKNAME", std::string(bankname)},
      {"DATE", two(t.day) + "." + two(t.month) + "." + std::to_string(t.year)},
      {"TIME", two(t.hour) + ":" + two(t.minute) + ":" + two(t.second)},
  };
  for (const EbicsKey* key : {&keyA, &keyE, &keyX}) {
    // The first letter of the version becomes the field prefix, so "A006" yields A_VERSION, A_EXP
    // and so on. The template asks for A, X and E; a key whose version starts with another letter
    // leaves placeholders without a value.
    std::string c = key->version().substr(0, 1);
    auto blocks = [](const std::string& hex) { return block_format(hex, 2, "  ", 64, "0"); };
    fields.emplace_back(c + "_VERSION", key->version());
    fields.emplace_back(c + "_EXP", blocks(key->exp().hex));
    // Each hex digit counts as four bits, leading zeros included: "010001" is shown as 24 bits,
    // 512 digits as 2048.
    fields.emplace_back(c + "_EXP_BITS", std::to_string(key->exp().hex.size() * 4));
    fields.emplace_back(c + "_MOD", blocks(key->mod().hex));
    fields.emplace_back(c + "_MOD_BITS", std::to_string(key->mod().hex.size() * 4));
    fields.emplace_back(c + "_HASH", blocks(key->hash().hex));
  }
  std::string text = format_named(kIniLetterTemplate, fields);
  // Checked on the finished text, so one test covers the caller's names and IDs as well as the key
  // fields.
  if (!valid_utf8(text)) throw ValueError("the letter's fields must be UTF-8 text");
  return text;
}

}  // namespace ebics
