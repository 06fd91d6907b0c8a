"""ebics.iban with the bank-data package Ledgerix on the test fixtures."""

import os
import shutil
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

import pytest

DATA = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "data", "iban"))
BANKCODES = os.path.join(DATA, "bankcodes_20250908.txt")
SCL = os.path.join(DATA, "scl_20250915.csv")

if "ebics.iban" in sys.modules and sys.modules["ebics.iban"].Ledgerix_version is None:
    pytest.skip("ebics.iban is loaded without Ledgerix in this process; run this file on its own",
                allow_module_level=True)
os.environ["LEDGERIX_BANKCODE_FILE"] = BANKCODES
os.environ["LEDGERIX_SCL_FILE"] = SCL

import Ledgerix  # noqa: E402
from ebics import iban  # noqa: E402

# Bank codes of the fixture whose IBAN rule is the standard one.
STANDARD_RULE = ["10000000", "10010010", "10010424", "20041155", "27020000", "37050198", "50010517", "80053762"]


def test_version_is_the_packages():
    assert iban.Ledgerix_version == Ledgerix.get_version()
    assert iban.Ledgerix_version.startswith("Ledgerix ")
    assert "Ledgerix_version" not in iban.__all__


def test_create_iban_and_bic_for_standard_rule_banks():
    created = iban.create_iban("37050198", "1578")
    assert created == "DE%s370501980000001578" % created[2:4]
    assert iban.check_iban(created)
    pair = iban.create_iban("37050198", "0000001578", bic=True)
    assert pair == (created, "COLSDE33XXX")
    assert iban.create_iban(bankcode="10000000", account="1234", bic=True)[1] == "MARKDEF1100"
    assert iban.get_bic(created.lower()) == "COLSDE33XXX"
    assert iban.get_bankname(created) == "Sparkasse K\u00f6lnBonn"


@pytest.mark.parametrize(
    "bankcode, account, message",
    [
        ("37040044", "532013000", "IBAN rule of its own"),  # special rule
        ("20120400", "1234567", "IBAN rule of its own"),  # no IBAN calculation
        ("25069370", "1234567", "unknown bank code"),  # deleted
        ("12345678", "1234567", "unknown bank code"),
        ("37050198", "1574", "invalid account number"),
        ("37050198", "12345678901", "invalid account number"),
        ("3705019", "1578", "invalid bank code"),
        ("37050198", "15 78", "invalid account number"),
        ("10050005", "1234566", "no bic"),
    ],
)
def test_create_iban_refuses_what_is_not_certain(bankcode, account, message):
    with pytest.raises(Ledgerix.LedgerixError, match=message):
        iban.create_iban(bankcode, account)


def test_create_iban_types():
    assert iban.create_iban(37050198, 1578) == iban.create_iban("37050198", "1578")
    with pytest.raises(TypeError):
        iban.create_iban(37050198.0, "1578")
    with pytest.raises(TypeError):
        iban.create_iban("37050198", None)


def test_account_checks_agree_with_ktoblzcheck():
    tool = shutil.which("ktoblzcheck")
    if not tool:
        pytest.skip("ktoblzcheck is not installed")
    accounts = ["%d" % (1000003 * k + 17 * k * k) for k in range(1, 16)] + ["1578", "1234566", "532013000"]
    pairs = [(code, acct) for code in STANDARD_RULE for acct in accounts]

    def tool_says(pair):
        return subprocess.run([tool, "--returncode", pair[0], pair[1]]).returncode

    with ThreadPoolExecutor(8) as pool:
        answers = list(pool.map(tool_says, pairs))
    ok = 0
    for (code, acct), answer in zip(pairs, answers):
        assert answer in (0, 2), (code, acct, answer)
        if answer == 0:
            created = iban.create_iban(code, acct)
            assert iban.check_iban(created), (code, acct)
            ok += 1
        else:
            with pytest.raises(Ledgerix.LedgerixError, match="invalid account number"):
                iban.create_iban(code, acct)
    assert 20 < ok < len(pairs)


def test_check_iban_with_the_package():
    good = iban.create_iban("37050198", "1578")
    assert iban.check_iban(good, "COLSDE33")
    assert iban.check_iban(good, "colsde33xxx", "DE", True)
    assert not iban.check_iban(good, "COBADEFF")
    # The package's BIC counts, even where check_bic would refuse its form.
    test_iban, test_bic = iban.create_iban("99900000", "1234567", True)
    assert not iban.check_bic(test_bic)
    assert iban.check_iban(test_iban, "TESTDE10")
    # Mod 97 holds, but the bank code is not in the file: the package says no,
    # and its error from get_bic becomes False.
    unknown = "DE02120300000000202051"
    assert not iban.check_iban(unknown)
    assert not iban.check_iban(unknown, "BYLADEM1001")
    with pytest.raises(Ledgerix.LedgerixError):
        iban.get_bic(unknown)
    # Other countries go to the package's own check as well.
    assert iban.check_iban("FR1420041010050500013M02606", "BNPAFRPP", sepa=True)
    assert not iban.check_iban("FR1420041010050500013M02607")


def test_get_bic_and_get_bankname_errors():
    with pytest.raises(ValueError, match="^german iban required$"):
        iban.get_bic("AT611904300234573201")
    with pytest.raises(ValueError, match="^german iban required$"):
        iban.get_bankname("AT611904300234573201")
    with pytest.raises(ValueError, match="^invalid iban$"):
        iban.get_bankname("DE89 3704 0044 0532 0130 00")
    # Eleven characters or fewer: a BIC for the clearing directory.
    assert iban.get_bankname("NOLADE21HAL") == "Saalesparkasse; Halle"
    assert iban.get_bankname("colsde33") == "Sparkasse K\u00f6lnBonn"
    with pytest.raises(Ledgerix.LedgerixError):
        iban.get_bankname("DE8937040")


@pytest.mark.parametrize(
    "bic, scl, expected",
    [
        ("PBNKDEFF", "SDD", True),
        ("pbnkdeffxxx", "b2b", True),
        ("PBNKDEFFXXX", "COR1", False),
        ("INGDDEFFXXX", "B2B", False),
        ("INGDDEFFXXX", "SCC", False),
        ("MARKDEF1100", "SDD", False),
        ("MARKDEF1100", "SCT", True),
        ("MARKDEF1100", True, True),
        ("DEUTDEFFXXX", 1, True),
        ("COBADEFF370", True, False),  # not in the directory
        ("BNPAFRP0XXX", True, False),  # in the directory, refused by its form
        ("x", "SCT", False),
        ("", "SCT", False),
    ],
)
def test_check_bic_against_the_directory(bic, scl, expected):
    assert iban.check_bic(bic, scl=scl) is expected


def test_ledgerix_interface():
    assert issubclass(Ledgerix.LedgerixError, ValueError)
    assert Ledgerix.scl_get_routing("INGDDEFF") == {"sct": True, "sdd": True, "cor1": False, "b2b": False}
    with pytest.raises(ValueError):
        Ledgerix.scl_get_routing("COBADEFF370")
    assert Ledgerix.get_name("37050198") == "Sparkasse K\u00f6lnBonn"
    assert Ledgerix.lut_load(2) is None
    assert isinstance(Ledgerix.lut_is_valid(), bool)
    with pytest.raises(TypeError):
        Ledgerix.check_iban(None)
    with pytest.raises(TypeError):
        Ledgerix.lut_load("2")


def test_arbitrary_text_never_crashes():
    import random

    rng = random.Random(99)
    pieces = ["DE", "89", "3705", "0198", "0", "X", "x", " ", "\x00", "\u00f6", "\ud800", "COLSDE33", "FR", ";"]
    for _ in range(2000):
        text = "".join(rng.choice(pieces) for _ in range(rng.randrange(0, 10)))
        assert iban.check_iban(text) in (True, False)
        try:
            assert iban.check_iban(text, text, sepa=True) in (True, False)
        except ValueError as e:
            assert str(e) == "bic or country required to check for sepa"
        assert iban.check_bic(text, scl=True) in (True, False)
        assert iban.check_bic(text, scl=text) in (True, False)
        for call in (iban.get_bic, iban.get_bankname, iban.parse_iban):
            try:
                call(text)
            except ValueError:  # LedgerixError is one
                pass
        try:
            iban.create_iban(text, text)
        except Ledgerix.LedgerixError:
            pass
