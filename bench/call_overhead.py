#!/usr/bin/python3
"""Cost per call from Python of the small operations: DatevKNE.add and
check_iban, beside an empty Python function taking the same arguments.
Compare with the core's own time per item (build/bin/bench_datev
BM_AddEntries, build/bin/bench_iban BM_check_iban).

Run with the built package on the path:
    PYTHONPATH=build/python /usr/bin/python3 bench/call_overhead.py
"""

import datetime
import os
import sys
import time

for _name in [n for n in os.environ if n.startswith("LEDGERIX_")]:
    del os.environ[_name]

from ebics import iban  # noqa: E402
from ebics.datev import DatevKNE  # noqa: E402


def best(run, count, repeat=7):
    """The fastest of `repeat` runs, in nanoseconds per call."""
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        run(count)
        times.append(time.perf_counter() - start)
    return min(times) / count * 1e9


def main(count=100000):
    dates = [datetime.date(2013, 1 + i % 12, 1 + i % 28) for i in range(365)]
    texts = ["RE-2013-%d" % i for i in range(1000)]

    def entries(add, n):
        for i in range(n):
            add(amount=i * 0.37 - 5000.0, date=dates[i % 365], debitaccount=10000 + i % 500,
                creditaccount=8400, voucherfield1=texts[i % 1000], postingtext="Müller GmbH & Co. KG")

    def empty(inputinfo="", accountingno=None, **data):
        pass

    bare = best(lambda n: entries(empty, n), count)
    add = best(lambda n: entries(DatevKNE(1234567, "Kanzlei", 12345, dfv="AB").add, n), count)
    print("DatevKNE.add        %8.0f ns/call (an empty keyword call: %.0f ns, the rest: %.0f ns)"
          % (add, bare, add - bare))

    ibans = ["DE89370400440532013000", "GB82WEST12345698765432", "FR1420041010050500013M02606"] * 100

    def checks(f, n):
        for _ in range(n // len(ibans)):
            for i in ibans:
                f(i)

    def nothing(iban, bic=None, country=None, sepa=False):
        pass

    bare = best(lambda n: checks(nothing, n), count)
    check = best(lambda n: checks(iban.check_iban, n), count)
    print("check_iban          %8.0f ns/call (an empty call: %.0f ns, the rest: %.0f ns)"
          % (check, bare, check - bare))
    return 0


if __name__ == "__main__":
    sys.exit(main(int(sys.argv[1]) if len(sys.argv) > 1 else 100000))
