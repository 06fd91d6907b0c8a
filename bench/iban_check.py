"""IBAN checks per second from Python: ebics.iban against python-stdnum.

Run with the built package on the path:
    PYTHONPATH=build/python /usr/bin/python3 bench/iban_check.py
"""

import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
EXAMPLES = os.path.join(HERE, "..", "tests", "data", "iban", "registry_examples.txt")


def rate(func, ibans, seconds=1.0):
    count = 0
    start = time.perf_counter()
    while True:
        for iban in ibans:
            func(iban)
        count += len(ibans)
        elapsed = time.perf_counter() - start
        if elapsed >= seconds:
            return count / elapsed


def main():
    # Our checks without the bank-data layer: the figure is the core's own.
    os.environ.pop("LEDGERIX_BANKCODE_FILE", None)
    os.environ.pop("LEDGERIX_SCL_FILE", None)
    from ebics import iban

    with open(EXAMPLES) as f:
        ibans = [line.strip() for line in f if line.strip() and not line.startswith("#")]
    ours = rate(iban.check_iban, ibans)
    print("ebics.iban.check_iban        %12.0f checks/s" % ours)
    ours_bic = rate(lambda i: iban.check_iban(i, None, i[:2]), ibans)
    print("ebics.iban.check_iban+country%12.0f checks/s" % ours_bic)
    try:
        from stdnum import iban as stdnum_iban
    except ImportError:
        print("python3-stdnum not installed: no comparison")
        return 0
    theirs = rate(stdnum_iban.is_valid, ibans)
    print("stdnum.iban.is_valid         %12.0f checks/s" % theirs)
    print("ratio                        %12.1fx" % (ours / theirs))
    return 0


if __name__ == "__main__":
    sys.exit(main())
