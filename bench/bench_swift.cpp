// Throughput of the MT940 core on a 50 MB file of realistic statements,
// generated at run time (daily statements of 40 entries with structured
// :86: information, SEPA fields and wrapped lines).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "ebics/swift.hpp"

namespace {

// Times the MT940 parser on one generated file, given as bytes and as UTF-8 text. make_file writes
// whole statements, using this function for figures and wrap86 for the information lines, and
// file() keeps the result for both benchmarks. A fixed seed makes the file the same on each run.
// Amounts must not be negative here, since the sign is written separately as C or D: 1234567 cents
// become 12345,67.
std::string amount(long cents) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%ld,%02ld", cents / 100, cents % 100);
  return buf;
}

// Cuts :86: text into lines of at most 65 characters, as banks wrap it.
void wrap86(std::string& out, const std::string& text) {
  out += ":86:";
  // The tag takes four characters of the first line, which leaves 61 of the 65. A text of 130
  // characters is cut into 61, 65 and 4.
  size_t pos = 0, width = 61;
  while (pos < text.size()) {
    out.append(text, pos, width);
    out += "\r\n";
    pos += width;
    width = 65;
  }
}

std::string make_file(size_t target) {
  std::string out;
  out.reserve(target + 4096);
  long balance = 1234567;
  unsigned seq = 1, rnd = 12345;
  // Tested only between statements, so the last one is complete and the file ends somewhat past
  // the target.
  while (out.size() < target) {
    char head[160];
    std::snprintf(head, sizeof head,
                  ":20:STARTUMSE\r\n:25:85050300/0221045678\r\n:28C:%05u/001\r\n:60F:%c231002EUR%s\r\n",
                  seq, balance < 0 ? 'D' : 'C', amount(balance < 0 ? -balance : balance).c_str());
    out += head;
    for (int i = 0; i < 40; ++i) {
      rnd = rnd * 1103515245u + 12345u;
      long cents = long(rnd % 500000) + 1;
      // Takes a high bit because the low bits of such a generator repeat after very few steps; the
      // lowest merely alternates.
      bool debit = (rnd >> 20) & 1;
      // The balance carries on through the entries, so the closing line agrees with them and with
      // the next opening line.
      balance += debit ? -cents : cents;
      out += ":61:2310021002";
      out += debit ? "D" : "C";
      out += amount(cents);
      out += "NMSCNONREF//2310020000";
      // With 40 entries per statement the references never collide: entry 5 of statement 3 gets
      // 305.
      out += std::to_string(seq * 100 + unsigned(i));
      out += "\r\n";
      // The literals with \xfc are split because the c of the following text would otherwise be
      // read as part of the escape.
      std::string info = "166?00SEPA-UEBERWEISUNG?10931?20EREF+RE-2023-" + std::to_string(rnd % 100000) +
                         "?21MREF+M-" + std::to_string(rnd % 9999) +
                         "?22CRED+DE98ZZZ09999999999?23SVWZ+Rechnung " + std::to_string(rnd % 77777) +
                         " vom 02.10.?24 2023 Kundennummer 4711?30GENODEF1S04?31DE02300606010002474689"
                         "?32M\xfc" "ller K\xfc" "chenstudio GmbH?33Zweigniederlassung Nord?34051";
      wrap86(out, info);
    }
    char tail[64];
    std::snprintf(tail, sizeof tail, ":62F:%c231002EUR%s\r\n-\r\n", balance < 0 ? 'D' : 'C',
                  amount(balance < 0 ? -balance : balance).c_str());
    out += tail;
    ++seq;
  }
  return out;
}

const std::string& file() {
  static const std::string f = make_file(50u << 20);
  return f;
}

void BM_ParseBytes(benchmark::State& state) {
  const std::string& data = file();
  size_t records = 0;
  for (auto _ : state) {
    auto r = ebics::swift::parse_mt940(data, ebics::swift::TextKind::bytes);
    // Holds the count from the latest parse, not a total.
    records = r.list.size();
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
  state.counters["statements"] = double(records);
}
BENCHMARK(BM_ParseBytes)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_ParseUnicode(benchmark::State& state) {
  // the same file as UTF-8 text (the one latin-1 byte becomes two)
  static const std::string utf8 = [] {
    std::string s;
    // Unsigned, so that bytes from 0x80 up do not compare as negative.
    for (unsigned char c : file()) {
      if (c < 0x80) {
        s.push_back(char(c));
      } else {
        // Latin-1 values equal their code points, so two bytes are enough: 0xFC becomes 0xC3 0xBC.
        s.push_back(char(0xC0 | (c >> 6)));
        s.push_back(char(0x80 | (c & 0x3F)));
      }
    }
    return s;
  }();
  for (auto _ : state) {
    auto r = ebics::swift::parse_mt940(utf8, ebics::swift::TextKind::unicode);
    benchmark::DoNotOptimize(r);
  }
  // Uses the longer UTF-8 size, as that is what the parser reads here.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(utf8.size()));
}
BENCHMARK(BM_ParseUnicode)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
