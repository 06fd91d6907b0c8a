#!/usr/bin/python3
"""Writes the golden files of the DATEV tests.

The bytes are put together here field by field from the format's tables,
independently of the library, so that the tests compare the library's
output with what the format prescribes. Settings of every file: medium 1,
DFV label AB, adviser 1234567 "Kanzlei", client 12345, kne 4, no password.
"""

import os

HERE = os.path.dirname(os.path.abspath(__file__))
PRODUCT = b"Norvane 2.1.2".ljust(16)


def block(data):
    assert len(data) <= 256
    return data + b"\0" * (256 - len(data))


def lead(kind, accountingno, year, dates, inputinfo):
    rec = b"\x1d\x18" b"1" b"001" + kind + b"AB" b"1234567" b"12345"
    rec += b"%04d" % accountingno + b"%02d" % (year % 100)
    if dates:
        rec += dates[0] + dates[1] + b"001"
    rec += b"    " + PRODUCT + inputinfo.ljust(16) + b"y"
    version = (b"\xb5" if kind == b"11" else b"\xb6") + b"1,4,4,----\x1cy"
    return rec + version


# An accounting data file: accounting number 7, input info "Test", two
# entries of 2014 (5 March and 17 May), total -12.34.
ENTRY_MIN = b"+10050a8400d1705e1200\xb3EUR\x1cy"
ENTRY_TEXT = b"-11284a8400d0503e1200\x1eM\x81ller GmbH\x1c\xb3EUR\x1cy"
LEAD_ACCOUNT = lead(b"11", 7, 2014, (b"050314", b"170514"), b"Test")
FINAL_ACCOUNT = block(b"w1234y" b"z")
ED_ACCOUNT = block(LEAD_ACCOUNT) + block(ENTRY_MIN + ENTRY_TEXT) + FINAL_ACCOUNT

# A core data file of 2009 (accounting number 189): account 10000, name
# Muster GmbH.
CORE_MIN = b"t101\x1e2\x1cy" b"t102\x1e10000\x1cy" b"t103\x1eMuster GmbH\x1cy"
LEAD_CORE = lead(b"13", 189, 2009, None, b"")
FINAL_CORE = block(b"z")
ED_CORE = block(LEAD_CORE) + block(CORE_MIN) + FINAL_CORE

# The control file of a set with the accounting data file above (number 1)
# and one of accounting number 1 for 2013 with one entry on 2 January
# (number 2, also three blocks).
HEAD = (b"001" b"   " b"1234567" + b"Kanzlei".ljust(9) + b" " b"00002" b"00002").ljust(128)


def version_set(number, accountingno, year, date_from, date_to, blocks):
    v = b"V" + b"%05d" % number + b"11" b"AB" b"1234567" b"12345"
    v += b"%04d" % accountingno + b"%02d" % (year % 100) + b"0000" + date_from + date_to
    v += b"001" b"    " + b"%05d" % blocks + b"001" b" " b"1" b"1" b"," b"4" b"," b"4" b"," b"----"
    return v.ljust(128)


EV01 = HEAD + version_set(1, 7, 2014, b"050314", b"170514", 3) + version_set(2, 1, 2013, b"020113", b"020113", 3)

FILES = {
    "entry_min.bin": ENTRY_MIN,
    "core_min.bin": CORE_MIN,
    "lead_account.bin": LEAD_ACCOUNT,
    "lead_core.bin": LEAD_CORE,
    "final_account.bin": FINAL_ACCOUNT,
    "final_core.bin": FINAL_CORE,
    "ED_account.bin": ED_ACCOUNT,
    "ED_core.bin": ED_CORE,
    "EV01.bin": EV01,
}

if __name__ == "__main__":
    assert len(ENTRY_MIN) == 27 and len(LEAD_ACCOUNT) == 93 and len(LEAD_CORE) == 78
    assert len(EV01) == 384
    for name, data in FILES.items():
        with open(os.path.join(HERE, name), "wb") as f:
            f.write(data)
