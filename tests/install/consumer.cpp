// A program of a library user, built against the installed package only.
#include <ebics/iban.hpp>
#include <ebics/swift.hpp>
#include <ebics/version.hpp>

#include <cstdio>

// Checks IBANs, parses one MT940 statement and compares version values, reporting the result
// through the exit status.
int main() {
  bool ok = ebics::iban::check_iban("DE89370400440532013000") && !ebics::iban::check_iban("DE89370400440532013001");
  // The amounts balance: 100,00 opening plus 50,00 credit gives 150,00 closing.
  auto parsed = ebics::swift::parse_mt940(
      ":20:STARTUMS\r\n:25:10020030/1234567\r\n:28C:1\r\n:60F:C200101EUR100,00\r\n"
      ":61:2001020102C50,00NTRFNONREF\r\n:86:166?00GUTSCHRIFT?20SVWZ+Test\r\n"
      ":62F:C200102EUR150,00\r\n-");
  ok = ok && parsed.list.size() == 1 && parsed.list[0].transactions.size() == 1;
  std::printf("ebics %s: %s\n", EBICS_VERSION, ok ? "ok" : "FAILED");
  // A version mismatch returns 1 even when the line above printed "ok".
  return ok && ebics::kVersion == EBICS_VERSION ? 0 : 1;
}
