"""encode_sepa and Account construction per second from Python, with a
pure-Python encode_sepa (unicodedata) for comparison.

Run with the built package on the path:
    PYTHONPATH=build/python /usr/bin/python3 bench/sepa_text_python.py
"""

import time
import unicodedata

TEXTS = ["Max Mustermann", "  M\u00fcller & S\u00f6hne GmbH\n", "Rechnung 4711\nKunde 0815, Stra\u00dfe 5",
         "Caf\u00e9 Cr\u00e8me \u0141\u00f3d\u017a \ufb01le \u00bd", "Invoice 2014-06-03 / order 0815 (paid)"]
SEPA = set("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz':?,-(+.)/ ")
MAP = {"\u00e4": "ae", "\u00f6": "oe", "\u00fc": "ue", "\u00c4": "Ae", "\u00d6": "Oe", "\u00dc": "Ue",
       "\u00df": "ss", "\n": ", "}


def python_encode(s):
    s = s.strip()
    for k, v in MAP.items():
        s = s.replace(k, v)
    s = unicodedata.normalize("NFKD", s).encode("ascii", "ignore").decode("ascii")
    return "".join(c for c in s if c in SEPA).strip(" ")


def rate(func, seconds=1.0):
    count = 0
    start = time.perf_counter()
    while True:
        for t in TEXTS:
            func(t)
        count += len(TEXTS)
        elapsed = time.perf_counter() - start
        if elapsed >= seconds:
            return count / elapsed


def main():
    import ebics.sepa as sepa
    from ebics import _core

    ours = rate(_core.sepa.encode_sepa)
    theirs = rate(python_encode)
    print("encode_sepa (ebics)        %12.0f texts/s" % ours)
    print("encode_sepa (pure Python)  %12.0f texts/s  (x%.1f)" % (theirs, ours / theirs))
    accounts = rate(lambda t: sepa.Account(("DE89370400440532013000", "COBADEFFXXX"), t, "DE", "K\u00f6ln"))
    print("Account((IBAN, BIC), ...)  %12.0f accounts/s" % accounts)


if __name__ == "__main__":
    main()
