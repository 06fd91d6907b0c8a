"""End-to-end speed of ebics.swift.parse_mt940 from Python: transactions
per second and MB/s for bytes and str input, on a statement file generated
here (daily statements of 40 entries with structured :86: information).

    PYTHONPATH=build/python /usr/bin/python3 bench/swift_python.py [MB]

The core alone runs at the speed bench_swift reports; the difference is the
building of the dicts, dates and decimals.
"""

import random
import sys
import time


def make_file(megabytes):
    rnd = random.Random(4711)
    out = []
    size = 0
    balance = 1234567
    seq = 1
    while size < megabytes << 20:
        lines = [":20:STARTUMSE", ":25:85050300/0221045678", ":28C:%05d/001" % seq,
                 ":60F:%s231002EUR%s" % ("D" if balance < 0 else "C", amount(abs(balance)))]
        for i in range(40):
            cents = rnd.randint(1, 500000)
            debit = rnd.random() < 0.5
            balance += -cents if debit else cents
            lines.append(":61:2310021002%s%sNMSCNONREF//2310020000%d" % ("D" if debit else "C", amount(cents), seq * 100 + i))
            info = ("166?00SEPA-UEBERWEISUNG?10931?20EREF+RE-2023-%d?21MREF+M-%d?22CRED+DE98ZZZ09999999999"
                    "?23SVWZ+Rechnung %d vom 02.10.?24 2023 Kundennummer 4711?30GENODEF1S04"
                    "?31DE02300606010002474689?32M\u00fcller K\u00fcchenstudio GmbH?33Zweigniederlassung Nord?34051"
                    % (rnd.randint(0, 99999), rnd.randint(0, 9999), rnd.randint(0, 77777)))
            lines.append(":86:" + info[:61])
            lines.extend(info[k:k + 65] for k in range(61, len(info), 65))
        lines.append(":62F:%s231002EUR%s" % ("D" if balance < 0 else "C", amount(abs(balance))))
        lines.append("-")
        block = "\r\n".join(lines) + "\r\n"
        out.append(block)
        size += len(block)
        seq += 1
    return "".join(out)


def amount(cents):
    return "%d,%02d" % (cents // 100, cents % 100)


def run(label, data, parse, rounds=3):
    best = None
    for _ in range(rounds):
        start = time.perf_counter()
        result = parse(data)
        elapsed = time.perf_counter() - start
        best = elapsed if best is None or elapsed < best else best
    entries = sum(len(st["transactions"]) for st in result)
    print("%-6s %8d statements %9d transactions  %7.3f s  %10.0f transactions/s  %6.1f MB/s"
          % (label, len(result), entries, best, entries / best, len(data) / best / 1e6))


def main():
    from ebics.swift import parse_mt940

    megabytes = int(sys.argv[1]) if len(sys.argv) > 1 else 20
    text = make_file(megabytes)
    run("bytes", text.encode("latin-1"), parse_mt940)
    run("str", text, parse_mt940)


if __name__ == "__main__":
    main()
