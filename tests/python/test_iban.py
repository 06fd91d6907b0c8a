"""ebics.iban without the bank-data package."""

import os
import random
import sys

import pytest

for _name in [n for n in os.environ if n.startswith("LEDGERIX_")]:
    del os.environ[_name]
if "Ledgerix" in sys.modules:
    pytest.skip("Ledgerix is loaded in this process; run this file on its own", allow_module_level=True)

from ebics import iban  # noqa: E402

stdnum_iban = pytest.importorskip("stdnum.iban")

DATA = os.path.join(os.path.dirname(__file__), "..", "data", "iban")
with open(os.path.join(DATA, "registry_examples.txt")) as _f:
    EXAMPLES = [line.strip() for line in _f if line.strip() and not line.startswith("#")]

# Countries whose pattern here differs from stdnum's copy of the registry.
DIFFERENT_FORMAT = {"AZ", "CR", "DO", "TR"}


def with_check_digits(iban_text):
    """The IBAN with correct check digits, computed independently."""
    rest = iban_text[4:] + iban_text[:2] + "00"
    number = int("".join(str(int(c, 36)) for c in rest))
    return "%s%02d%s" % (iban_text[:2], 98 - number % 97, iban_text[4:])


def test_module_interface():
    assert iban.__all__ == ["check_iban", "create_iban", "check_bic", "get_bic", "parse_iban", "get_bankname"]
    assert iban.Ledgerix_version is None
    public = {n for n in vars(iban) if not n.startswith("__")}
    assert public == set(iban.__all__) | {"Ledgerix_version"}
    for name in iban.__all__:
        assert getattr(iban, name).__module__ == "ebics.iban"


def test_check_iban_takes_its_arguments_by_position_and_keyword():
    import inspect
    assert str(inspect.signature(iban.check_iban)) == "(iban, bic=None, country=None, sepa=False)"
    good = "DE89370400440532013000"
    assert iban.check_iban(good, None, "DE", True)
    assert iban.check_iban(sepa=True, country="DE", iban=good)
    assert iban.check_iban(good, country=b"DE")
    assert not iban.check_iban(good, country="FR")
    for args, kwargs in [((), {}), ((good,), {"iban": good}), ((good, None, None, False, 1), {}),
                         ((good,), {"bank": "x"}), ((42,), {}), ((good,), {"bic": 42})]:
        with pytest.raises(TypeError):
            iban.check_iban(*args, **kwargs)


def test_registry_examples_valid_and_split():
    assert len(EXAMPLES) == 65
    for example in EXAMPLES:
        assert iban.check_iban(example), example
        assert iban.check_iban(example.lower()), example
        country, digits, bank, account = iban.parse_iban(example)
        assert (country, digits) == (example[:2], example[2:4])
        # Italy and San Marino: the national check letter belongs to no group.
        skip = 1 if country in ("IT", "SM") else 0
        assert example[4 + skip:] == bank + account, example


def test_agrees_with_stdnum():
    rng = random.Random(4711)
    alphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"
    cases = []
    for example in EXAMPLES:
        if example[:2] in DIFFERENT_FORMAT:
            continue
        cases.append(example)
        for _ in range(8):
            pos = rng.randrange(len(example))
            cases.append(example[:pos] + rng.choice(alphabet) + example[pos + 1:])
        # Same form with other content and fixed check digits: valid.
        digits = [i for i, c in enumerate(example) if i >= 4 and c.isdigit()]
        pos = rng.choice(digits)
        cases.append(with_check_digits(example[:pos] + str((int(example[pos]) + 1) % 10) + example[pos + 1:]))
        # A letter where the form wants a digit, one character more or less:
        # invalid even with fixed check digits.
        cases.append(with_check_digits(example[:pos] + "Q" + example[pos + 1:]))
        cases.append(with_check_digits(example + "7"))
        cases.append(with_check_digits(example[:-1]))
    cases += ["", "DE", "DE00", "XX89370400440532013000", "de89370400440532013000"]
    valid = 0
    for case in cases:
        ours = iban.check_iban(case)
        if not case[2:4].isdigit():
            # stdnum does not test that the check digits are digits.
            assert not ours, case
            continue
        assert ours == stdnum_iban.is_valid(case, check_country=False), case
        valid += ours
    assert 100 < valid < len(cases) - 100


def test_single_character_changes_fail():
    for example in EXAMPLES:
        for pos in range(len(example)):
            for c in "0123456789" if example[pos].isdigit() else "ABCDEFGHIJKLMNOPQRSTUVWXYZ":
                if c != example[pos]:
                    changed = example[:pos] + c + example[pos + 1:]
                    assert not iban.check_iban(changed), changed


@pytest.mark.parametrize(
    "value, bic, country, sepa, expected",
    [
        ("", None, None, True, False),
        (None, None, None, True, False),
        ("DE89370400440532013000", None, None, False, True),
        ("DE89 3704 0044 0532 0130 00", None, None, False, False),
        ("DE89370400440532013001", None, None, False, False),
        ("AX89370400440532013000", None, None, False, False),
        ("GF89370400440532013000", None, "GF", False, False),
        ("FR1420041010050500013M02606", None, "GP", False, True),
        ("FR1420041010050500013M02606", None, "nc", False, True),
        ("FR1420041010050500013M02606", None, "JE", False, True),
        ("FR1420041010050500013M02606", None, "NC", True, False),
        ("GB29NWBK60161331926819", None, "GG", True, True),
        ("FI2112345600000785", None, "AX", False, True),
        ("DE89370400440532013000", None, "AT", False, False),
        ("DE89370400440532013000", "BNPAFRPP", None, False, False),
        ("DE89370400440532013000", "COBADEFF", None, True, True),
        ("DE89370400440532013000", "COBADEFF", "AT", False, False),
        ("DE89370400440532013000", "COBADE0F", None, False, False),
        ("HR1210010051863000160", "ZABAHR2X", None, False, True),
        ("HR1210010051863000160", "ZABAHR2X", None, True, False),
        ("SM86U0322509800000000270100", None, "SM", True, False),
    ],
)
def test_check_iban_cases(value, bic, country, sepa, expected):
    assert iban.check_iban(value, bic, country, sepa) is expected
    assert iban.check_iban(iban=value, bic=bic, country=country, sepa=sepa) is expected


def test_sepa_needs_bic_or_country():
    for value in ("DE89370400440532013000", "garbage"):
        with pytest.raises(ValueError, match="^bic or country required to check for sepa$"):
            iban.check_iban(value, sepa=True)
    assert iban.check_iban("DE89370400440532013000", sepa=1, country="DE") is True


def test_parse_iban():
    assert iban.parse_iban("de89370400440532013099") == ("DE", "89", "37040044", "0532013099")
    assert iban.parse_iban(b"IT60X0542811101000000123456") == ("IT", "60", "0542811101", "000000123456")
    for value, message in [
        ("AX89370400440532013000", "invalid country code in iban"),
        ("", "invalid country code in iban"),
        ("DE89 3704 0044 0532 0130 00", "invalid iban"),
        ("DE8937040044053201300", "invalid iban"),
    ]:
        with pytest.raises(ValueError) as info:
            iban.parse_iban(value)
        assert str(info.value) == message


@pytest.mark.parametrize(
    "bic, country, expected",
    [
        ("COBADEFF", None, True),
        ("cobadeffxxx", None, True),
        ("COBADEFF370", "de", True),
        ("COBADEFF370", "AT", False),
        ("COBADEFFX12", None, False),
        ("COBADEFF1X2", None, True),
        ("COBADE0F", None, False),
        ("COBADE1F", None, False),
        ("COBADEF0", None, False),
        ("COBADEFO", None, False),
        ("COBADEO1", None, True),
        ("COBADEFF3", None, False),
        ("COBADEFF37", None, False),
        ("C0BADEFF", None, False),
        ("", None, False),
        (None, None, False),
    ],
)
def test_check_bic_cases(bic, country, expected):
    assert iban.check_bic(bic, country) is expected


def test_functions_that_need_the_package():
    for call in (
        lambda: iban.check_bic("COBADEFF", scl="SCT"),
        lambda: iban.check_bic("garbage", scl=True),
        lambda: iban.create_iban("37040044", "532013000"),
        lambda: iban.create_iban(None, None, bic=True),
        lambda: iban.get_bic(""),
        lambda: iban.get_bic("AT611904300234573201"),
        lambda: iban.get_bankname(""),
        lambda: iban.get_bankname(None),
    ):
        with pytest.raises(RuntimeError) as info:
            call()
        assert str(info.value) == "Ledgerix library not loaded"
    assert iban.check_bic("", scl="SCT") is False
    assert iban.check_bic(None, scl=True) is False


def test_wrong_types():
    for call in (
        lambda: iban.check_iban(123),
        lambda: iban.check_iban("DE89370400440532013000", bic=5),
        lambda: iban.check_iban("DE89370400440532013000", country=["DE"]),
        lambda: iban.parse_iban(None),
        lambda: iban.parse_iban(22),
        lambda: iban.check_bic(1.5),
        lambda: iban.check_bic("COBADEFF", country=1),
    ):
        with pytest.raises(TypeError):
            call()
    # False values count as "not given", as the checks' first steps say.
    assert iban.check_iban(0) is False
    assert iban.check_bic([]) is False
    assert iban.check_iban(b"DE89370400440532013000", b"COBADEFF") is True


def test_arbitrary_text_never_crashes():
    rng = random.Random(1234)
    pieces = ["DE89", "0", "9", "A", "z", " ", "\x00", "\u00e9", "\u0130", "\ud800", "\U0001f600", "XXX", "FR", "-"]
    for _ in range(3000):
        text = "".join(rng.choice(pieces) for _ in range(rng.randrange(0, 12)))
        assert iban.check_iban(text) in (True, False)
        assert iban.check_iban("DE89370400440532013000", text, text) in (True, False)
        assert iban.check_bic(text, text) in (True, False)
        try:
            iban.parse_iban(text)
        except ValueError:
            pass
