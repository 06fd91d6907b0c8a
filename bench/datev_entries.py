#!/usr/bin/python3
"""Entries per second through DatevKNE.add and as_dict, from Python.

Run with the built package on the path:
    PYTHONPATH=build/python /usr/bin/python3 bench/datev_entries.py [count]
"""

import datetime
import sys
import time

from ebics.datev import DatevKNE


def main(count=100000):
    dates = [datetime.date(2013, 1 + i % 12, 1 + i % 28) for i in range(365)]
    kne = DatevKNE(1234567, "Kanzlei", 12345, dfv="AB")
    add = kne.add
    start = time.perf_counter()
    for i in range(count):
        add(amount=i * 0.37 - 5000.0, date=dates[i % 365], debitaccount=10000 + i % 500,
            creditaccount=8400, voucherfield1="RE-2013-%d" % (i % 1000), postingtext="Müller GmbH & Co. KG")
    added = time.perf_counter()
    files = kne.as_dict()
    done = time.perf_counter()
    size = sum(len(v) for v in files.values())
    print("%d entries: add %.0f entries/s, add + as_dict %.0f entries/s (%d files, %d bytes)"
          % (count, count / (added - start), count / (done - start), len(files), size))


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 100000)
