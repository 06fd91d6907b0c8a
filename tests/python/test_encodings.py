"""Encodings checked against Python's own conversions and public examples."""
import datetime
import random
import textwrap

import pytest

from ebics._utils import (b36decode, b36encode, block_format, bytes_to_long, iso_timestamp,
                          long_to_bytes, mod97_check_digit, parse_iso8601)

rng = random.Random(20261221)


def test_bytes_and_longs_against_int_from_bytes():
    for n in range(0, 300):
        data = bytes(rng.randrange(256) for _ in range(n % 70))
        assert bytes_to_long(data) == int.from_bytes(data, "big")
    for bits in list(range(0, 80)) + [1023, 1024, 2047, 2048, 4096]:
        n = rng.getrandbits(bits) if bits else 0
        expected = n.to_bytes((n.bit_length() + 7) // 8, "big")
        assert long_to_bytes(n) == expected
        assert bytes_to_long(long_to_bytes(n)) == n
    assert bytes_to_long(b"") == 0 and bytes_to_long(None) == 0
    assert bytes_to_long(b"\x00\x01") == 1 and bytes_to_long(bytearray(b"\x01\x00")) == 256
    assert long_to_bytes(0) == b"" and long_to_bytes(-5) == b""
    assert long_to_bytes(65537) == b"\x01\x00\x01"
    with pytest.raises(TypeError):
        bytes_to_long(5)
    with pytest.raises(TypeError):
        long_to_bytes(1.5)
    # Zero and negative numbers of any type are empty; positive ones must be integers.
    assert long_to_bytes(0.0) == b"" and long_to_bytes(-1.5) == b""
    assert long_to_bytes(True) == b"\x01"


@pytest.mark.parametrize("iban", [
    "DE89370400440532013000", "GB82WEST12345698765432", "FR1420041010050500013M02606",
    "NL91ABNA0417164300", "CH9300762011623852957", "AT611904300234573201",
])
def test_mod97_accepts_public_example_ibans(iban):
    assert mod97_check_digit(iban[4:] + iban[:4]) == "01"
    # A wrong check digit is caught.
    bad = iban[:2] + "%02d" % ((int(iban[2:4]) + 1) % 100) + iban[4:]
    assert mod97_check_digit(bad[4:] + bad[:4]) != "01"


def test_mod97_accepts_public_creditor_identifier():
    cid = "DE98ZZZ09999999999"
    assert mod97_check_digit(cid[7:] + cid[:4]) == "01"


def test_mod97_against_integer_arithmetic():
    alphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz -/"
    for _ in range(500):
        text = "".join(rng.choice(alphabet) for _ in range(rng.randrange(1, 60)))
        digits = "".join(str(int(c, 36)) for c in text.upper() if c.isalnum())
        if not digits:
            continue
        assert mod97_check_digit(text) == "%02d" % (int(digits) % 97)


@pytest.mark.parametrize("value,expected", [
    ("1", "01"), ("a", "10"), ("A", "10"), ("97", "00"), ("1 2-3", mod97_check_digit("123")),
    (b"DE89", mod97_check_digit("DE89")), ("\u00e4" + "1", "01"),
])
def test_mod97_table(value, expected):
    assert mod97_check_digit(value) == expected


def test_mod97_errors():
    with pytest.raises(ValueError):
        mod97_check_digit(" - ")
    with pytest.raises(ValueError):
        mod97_check_digit("")
    with pytest.raises(AttributeError):
        mod97_check_digit(97)


def test_base36_against_int():
    for n in [0, 1, 35, 36, 1295, 1296, 2 ** 63 - 1, 2 ** 63, 2 ** 64, 10 ** 40 + 7]:
        text = b36encode(n)
        assert int(text, 36) == n
        assert text == text.upper() and (text == "0" or not text.startswith("0"))
        assert b36decode(text) == n
        assert b36decode(text.lower()) == n
    for _ in range(200):
        n = rng.getrandbits(rng.randrange(1, 200))
        assert b36decode(b36encode(n)) == n == int(b36encode(n), 36)
    assert b36encode(35) == "Z" and b36encode(36) == "10"
    assert b36encode(None) == "0" and b36encode(False) == "0" and b36encode(True) == "1"
    assert b36decode("z") == 35 and b36decode(" -zz\n") == -int("zz", 36)


def test_base36_errors():
    with pytest.raises(ValueError):
        b36encode(-1)  # would never end
    with pytest.raises(ValueError):
        b36encode(-(2 ** 70))
    with pytest.raises(TypeError):
        b36encode(1.5)
    with pytest.raises(TypeError, match="explicit base"):
        b36decode(35)
    for bad in ["", " ", "1_0", "a-b", "+", "\u00e9"]:
        with pytest.raises(ValueError):
            b36decode(bad)


def test_base36_decoding_keeps_the_hosts_digit_limit():
    import sys
    limit = sys.get_int_max_str_digits()
    if limit == 0:
        pytest.skip("no digit limit set")
    text = " -" + "z" * limit + " "
    assert b36decode(text) == int(text, 36)
    with pytest.raises(ValueError, match="^Exceeds the limit"):
        b36decode("z" * (limit + 1))
    with pytest.raises(ValueError):
        int("z" * (limit + 1), 36)


def test_iso_timestamp():
    before = datetime.datetime.utcnow().replace(microsecond=0)
    ts = iso_timestamp()
    after = datetime.datetime.utcnow()
    assert len(ts) == 20 and ts[10] == "T" and ts.endswith("Z")
    parsed = datetime.datetime.strptime(ts, "%Y-%m-%dT%H:%M:%SZ")
    assert before <= parsed <= after


@pytest.mark.parametrize("text,expected", [
    (None, None),
    ("", None),
    ("2013-05-17", datetime.date(2013, 5, 17)),
    (b"2013-05-17", datetime.date(2013, 5, 17)),
    ("2013-05-17T09:45:02.123+02:00", datetime.datetime(2013, 5, 17, 9, 45, 2)),
    ("2013-05-17 09:45:02", datetime.datetime(2013, 5, 17, 9, 45, 2)),
    ("2013-05-17T09:45:02Z", datetime.datetime(2013, 5, 17, 9, 45, 2)),
    ("2013-05-17T09:45", datetime.datetime(2013, 5, 17, 9, 45)),
    ("2013-05-17T09", datetime.datetime(2013, 5, 17, 9)),
    ("2012-02-29", datetime.date(2012, 2, 29)),
])
def test_parse_iso8601(text, expected):
    result = parse_iso8601(text)
    assert result == expected and type(result) is type(expected)


@pytest.mark.parametrize("text,exc", [
    ("2013-5-7", ValueError),
    ("2013-05-1x", ValueError),
    ("2013-02-30", ValueError),
    ("2013-13-01", ValueError),
    ("2013-05-17T", ValueError),      # 11 characters: no time to read
    ("2013-05", ValueError),          # shorter than a date
    ("2013-05-17T25:00:00", ValueError),
    ("2013-05-17Tab:cd:ef", ValueError),
    ("2013-00517", TypeError),        # too few parts for a date
    (datetime.date(2013, 5, 17), TypeError),
    (20130517, TypeError),
    ("9999999999", OverflowError),    # the constructor converts the year before it misses the month
    ("3000000000T1", OverflowError),
    ("1-2-3-4-56", TypeError),        # too many parts for a date
])
def test_parse_iso8601_errors(text, exc):
    with pytest.raises(exc):
        parse_iso8601(text)


def ascii_upper(text):
    # Only a-z change case: "\u00df" stays, it does not become "SS".
    return "".join(chr(ord(c) - 32) if "a" <= c <= "z" else c for c in text)


def reference_block_format(text, blocksize, separator=" ", width=None, fill=None):
    text = ascii_upper(text)
    rem = len(text) % blocksize
    if fill and rem:
        text = fill * (blocksize - rem) + text
    text = separator.join(text[i:i + blocksize] for i in range(0, len(text), blocksize))
    if width:
        text = textwrap.fill(text, width)
    return text


def test_block_format_examples():
    assert block_format("abc", 2) == "AB C"
    assert block_format("abc", 2, fill="0") == "0A BC"
    assert block_format("10001", 2, " ", 48, "0") == "01 00 01"
    assert block_format("", 2, " ", 48, "0") == ""
    lines = block_format("ab" * 256, 2, " ", 48, "0").split("\n")
    assert len(lines) == 16 and all(len(line.split(" ")) == 16 for line in lines)
    lines = block_format("c" * 512, 2, "  ", 64, "0").split("\n")
    assert len(lines) == 16 and all(len(line) == 62 for line in lines)


def test_block_format_against_textwrap():
    hexdigits = "0123456789abcdef"
    for _ in range(300):
        text = "".join(rng.choice(hexdigits) for _ in range(rng.randrange(0, 600)))
        for args in [(2, " ", 48, "0"), (2, "  ", 64, "0"), (3, "-", 10, None), (4, " ", None, "x"),
                     (5, "", 7, "ab"), (1, " \t", 9, None)]:
            assert block_format(text, *args) == reference_block_format(text, *args), (text, args)


def test_text_wrapping_against_textwrap():
    words = ["alpha", "beta-gamma", "re-do", "x", "--", "a--b", "well,--then", "1-2", "aa-bb-cc",
             "verylongwordthatneverfits", "\t", "\n", "  ", "U.S.A.", "\u00e4\u00f6\u00fc-\u00df",
             "\u2014", "\u00ab-\u00bb", "\u20ac5-10", "\u0663-\u0664", "x\u00b2-y", "\u4e2d-\u6587",
             "\u00a0", "\u3000", "\u00e9--\u00fc", "'\u2014'"]
    for _ in range(500):
        text = " ".join(rng.choice(words) for _ in range(rng.randrange(0, 25)))
        width = rng.randrange(1, 30)
        assert block_format(text, 1, "", width) == textwrap.fill(ascii_upper(text), width), (text, width)


@pytest.mark.parametrize("text,width", [
    ("\u00ab\u00bb-ab cd", 4),          # guillemets are no letters: no break after the hyphen
    ("\u20ac\u20ac--ab", 3),            # nor is the euro sign a word character for the em-dash
    ("ab\u2014--cd ef", 5),              # the em-dash character is punctuation
    ("\u0663\u0664-ab", 3),             # Arabic-Indic digits are digits, not letters
    ("x\u00b2-y\u00b2", 3),             # superscripts are word characters but not decimal digits
    ("\u2167-\u2168ab", 2),             # Roman numerals count as letters
    ("\u4e2d\u6587-\u5b57\u5b57", 3),  # CJK ideographs are letters
    ("a\u00a0b-cd\u3000ef", 4),         # no-break and ideographic spaces do not split words
    ("\u00e9\u00e9--\u00fc\u00fc x", 3),
    ("\u0665Z-ax\u3000\u00b2\u00e9\u00e9x\u0663", 5),
    ("Z\u00e9\"\u2167'_Z-\u00df-\u4e2d\u2014\u2014\u3000-\u00df&", 12),
    ("1\u4e2d\u2003\u00e9\u00b2\u00b2-\u00ab\u00dfa\n\u00e9\u4e2d", 3),
])
def test_text_wrapping_unicode_like_textwrap(text, width):
    assert block_format(text, 1, "", width) == textwrap.fill(ascii_upper(text), width)


def test_block_format_errors():
    with pytest.raises(ZeroDivisionError):
        block_format("abc", 0)
    with pytest.raises(AttributeError):
        block_format(123, 2)
    with pytest.raises(ValueError):
        block_format("abc", 2, width=-1)
    with pytest.raises(ValueError, match="invalid width"):
        block_format("abc", 2, width=-10 ** 20)


@pytest.mark.not_sanitized(reason="ASan's operator new reports a failed allocation instead of throwing bad_alloc")
def test_block_format_fill_beyond_memory():
    # A fill far beyond memory fails at once, as the host's repetition would.
    with pytest.raises(MemoryError):
        block_format("abc", 10 ** 12, fill="0")


@pytest.mark.parametrize("args", [
    ("ab cd", 2, " ", 10 ** 20),   # integers beyond 64 bits: one line
    ("abcd", 10 ** 20),            # one block
    ("abcd", -10 ** 20),           # no block
    ("abcd", -3, " ", None, "0"),  # a negative size takes no fill and gives no block
    ("abc", 2, " ", 0.0, 0),       # false width and fill of any type are none
    ("abc", 2, " ", False, False),
])
def test_block_format_extreme_sizes(args):
    assert block_format(*args) == reference_block_format(*args)
