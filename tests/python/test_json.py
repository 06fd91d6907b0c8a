"""The core's JSON writer against the host's json module, byte for byte."""
import collections
import json
import math
import random
import struct

import pytest

from ebics import _core

dumps = _core.pdf.json_dumps
loads = _core.pdf.json_loads

TABLE = [
    None, True, False, 0, -1, 2**63 - 1, -2**63, 0.0, -0.0, 1.5, 1e16, 1e15, 1e-5,
    1e-4, 5e-324, 1.7976931348623157e308, float("nan"), float("inf"), -float("inf"),
    "", "plain", "quote\" backslash\\ slash/", "\b\f\n\r\t\x00\x1f\x7f\x80",
    "Gr\u00fc\u00dfe \u20ac \U0001f600 \U0010ffff", "\udc80 lone", [], {}, [[]], [{}],
    {"mref": "ABC-1", "signed": None, "recurrent": True, "b2b": False,
     "creditor": {"iban": "DE89370400440532013000", "bic": None, "name": "M\u00fcller"},
     "list": [1, 2.5, "x", [None, {}]]},
    {"b": 1, "a": 2, "c": {"z": [], "y": {}}},
    (1, 2, (3,)),
    {1: "int key", 2.5: "float key", True: "bool", None: "none"},
    collections.OrderedDict([("z", 1), ("a", 2)]),
]


@pytest.mark.parametrize("value", TABLE, ids=range(len(TABLE)))
def test_plain_and_indented_match_host(value):
    assert dumps(value) == json.dumps(value)
    assert dumps(value, 2) == json.dumps(value, indent=2)
    assert dumps(value, 0) == json.dumps(value, indent=0)


def test_float_repr_on_random_doubles():
    rnd = random.Random(4711)
    values = [struct.unpack("<d", rnd.getrandbits(64).to_bytes(8, "little"))[0] for _ in range(20000)]
    values += [rnd.uniform(-1e6, 1e6) for _ in range(5000)]
    values += [round(rnd.uniform(0, 1000), 2) for _ in range(5000)]
    values += [10.0 ** e for e in range(-30, 30)]
    values = [v for v in values if not math.isnan(v)]
    assert dumps(values) == json.dumps(values)


def test_random_text_matches_host():
    rnd = random.Random(7)
    for _ in range(300):
        s = "".join(chr(rnd.choice([rnd.randrange(0, 0x80), rnd.randrange(0x80, 0xD800),
                                    rnd.randrange(0xE000, 0x110000)])) for _ in range(20))
        assert dumps({s: [s]}) == json.dumps({s: [s]})


def test_bytes_are_utf8_text():
    assert dumps({"name": "M\u00fcller".encode()}) == '{"name": "M\\u00fcller"}'
    with pytest.raises(ValueError):
        dumps(b"\xff")


@pytest.mark.parametrize("value, exc", [
    (object(), TypeError),
    ({(1, 2): 1}, TypeError),
    ({"d": __import__("datetime").date(2024, 1, 1)}, TypeError),
    (2**64, ValueError),
    ({1j: 1}, TypeError),
])
def test_refused_values(value, exc):
    with pytest.raises(exc):
        dumps(value)


def test_circular_reference():
    a = []
    a.append(a)
    with pytest.raises(ValueError, match="Circular"):
        dumps(a)


@pytest.mark.parametrize("value", TABLE, ids=range(len(TABLE)))
def test_loads_reads_what_the_host_writes(value):
    text = json.dumps(value)
    assert repr(loads(text)) == repr(json.loads(text))


def test_loads_keeps_order():
    text = '{"z": 1, "a": [true, null, 2.5, "\\u00fc"], "m": {}}'
    value = loads(text)
    assert list(value) == ["z", "a", "m"]
    assert value == json.loads(text)
    assert dumps(value) == text
    with pytest.raises(ValueError):
        loads("{")
