"""encode_sepa, nonce and the SEPA character set, against a CPython
reference built on unicodedata."""

import random
import sys
import unicodedata

import pytest

import ebics.sepa  # noqa: F401
from ebics import _core

S = _core.sepa
SEPA = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz':?,-(+.)/ "
MAP = {"\u00e4": "ae", "\u00f6": "oe", "\u00fc": "ue", "\u00c4": "Ae", "\u00d6": "Oe", "\u00dc": "Ue",
       "\u00df": "ss", "\n": ", "}


def reference(s):
    s = s.strip()
    for k, v in MAP.items():
        s = s.replace(k, v)
    s = unicodedata.normalize("NFKD", s).encode("ascii", "ignore").decode("ascii")
    return "".join(c for c in s if c in SEPA).strip(" ")


TABLE = [
    ("  M\u00fcller & S\u00f6hne GmbH\n", "Mueller  Soehne GmbH"),
    ("Rechnung 4711\nKunde 0815", "Rechnung 4711, Kunde 0815"),
    ("x\n\ny", "x, , y"),
    ("Line1\r\nLine2", "Line1, Line2"),
    ("a\tb", "ab"),
    ("Stra\u00dfe 5", "Strasse 5"),
    ("\u00c4rger \u00fcber \u00d6l", "Aerger ueber Oel"),
    ("Caf\u00e9 Cr\u00e8me", "Cafe Creme"),
    ("\u0141\u00f3d\u017a", "odz"),
    ("a\u0308", "a"),
    (b"\x4d\xfc\x6c\x6c\x65\x72", "Mueller"),
    (b"\xa4\x20\x35", "5"),
    ("Zahlung_ref#12", "Zahlungref12"),
    ("Preis: 5 \u20ac", "Preis: 5"),
    ("\ufb01le \u00bd", "file 12"),
    ("", ""),
    ("   ", ""),
    (b"M\xc3\xbcller", "Mueller"),
    (bytearray(b" a\n"), "a"),
    ("lone \ud800 surrogate", "lone  surrogate"),
]


@pytest.mark.parametrize("arg,expected", TABLE)
def test_table(arg, expected):
    assert S.encode_sepa(arg) == expected
    if isinstance(arg, str):
        assert reference(arg) == expected


def test_agrees_with_cpython_on_random_assigned_text():
    rng = random.Random(20141117)
    assigned = [c for c in range(sys.maxunicode + 1)
                if unicodedata.category(chr(c)) not in ("Cn", "Cs")]
    # Weight the characters that matter: ASCII, Latin, white space, the map.
    common = list(range(0x20, 0x250)) + [0x09, 0x0A, 0x0D, 0x85, 0xA0, 0x2000, 0x2028, 0x3000, 0xFB01, 0x2460]
    mismatches = []
    for _ in range(100000):
        n = rng.randrange(0, 12)
        s = "".join(chr(rng.choice(common) if rng.random() < 0.6 else rng.choice(assigned)) for _ in range(n))
        if S.encode_sepa(s) != reference(s):
            mismatches.append(s)
    assert not mismatches[:5]


def test_validator_use_and_refusals():
    every = SEPA.strip()
    assert S.encode_sepa(every) == every
    with pytest.raises(AttributeError):
        S.encode_sepa(None)
    with pytest.raises(AttributeError):
        S.encode_sepa(5)


def test_nonce_and_constants():
    assert S.ASCII_CHARS == "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"
    assert S.SEPA_CHARS == SEPA and len(S.SEPA_CHARS) == 73
    n = S.nonce(4)
    assert len(n) == 4 and all(c in S.ASCII_CHARS for c in n)
    assert S.nonce(0) == "" and S.nonce(-1) == ""
    assert len({S.nonce(8) for _ in range(1000)}) == 1000
