"""The module ebics.sepa: its names, its tables as live dicts, and its log."""

import pytest

from conftest import run_python


def test_published_and_internal_names():
    import ebics.sepa as sepa

    assert sepa.__all__ == ["MandateManager", "Mandate", "Account", "SEPATransaction", "SEPACreditTransfer",
                            "SEPADirectDebit"]
    for name in sepa.__all__:
        assert getattr(sepa, name).__module__ == "ebics.sepa"
    for name in ("CATEGORY_PURPOSE_CODES", "EXTERNAL_PURPOSE_CODES", "MANDATE_TEMPLATES"):
        assert isinstance(getattr(sepa, name), dict)
    for name in ("encode_sepa", "SEPA_CHARS", "ASCII_CHARS", "nonce", "SEPADocument", "SEPATransactionList",
                 "_SEPATransaction", "get_due_date", "get_bank_holidays", "holiday_cache", "check_creditor_id"):
        assert not hasattr(sepa, name), name
    with pytest.raises(RuntimeError, match="^class SEPATransaction cannot be instantiated directly$"):
        sepa.SEPATransaction()
    with pytest.raises(RuntimeError, match="^class SEPATransaction cannot be instantiated directly$"):
        sepa.SEPATransaction(1, x=2)


def test_tables():
    import ebics.sepa as sepa

    cat, ext, tpl = sepa.CATEGORY_PURPOSE_CODES, sepa.EXTERNAL_PURPOSE_CODES, sepa.MANDATE_TEMPLATES
    assert len(cat) == 27 and len(ext) == 159 and len(set(cat) & set(ext)) == 24
    assert set(cat) - set(ext) == {"CORT", "DIVI", "EPAY"}
    assert cat["TREA"] == "Transaction is related to treasury operations.  E.g. financial contract settlement."
    assert ext["TREA"] == "Transaction is related to treasury operations."
    assert cat["WHLD"] != ext["WHLD"]
    assert all(len(k) == 4 and k.isupper() and v for k, v in ext.items())
    assert sorted(tpl) == ["B2B", "CORE"]
    for kind in tpl:
        assert sorted(tpl[kind]) == ["AT", "CH", "DE", "GB"]
        assert tpl[kind]["AT"] == tpl[kind]["DE"] == tpl[kind]["CH"] != tpl[kind]["GB"]
    assert tpl["B2B"]["DE"].splitlines()[1] == "SEPA-Firmenlastschrift-Mandat"
    assert tpl["CORE"]["GB"].startswith("\nSEPA Direct Debit Mandate\n=========================\n")


def test_tables_are_read_at_each_use():
    # In a fresh interpreter: the module's tables are process-wide.
    run_python("""
import datetime
import ebics.sepa as sepa
from ebics import _core
s = _core.sepa
acc = sepa.Account(("DE89370400440532013000", "COBADEFFXXX"), "A")
d = datetime.date(2014, 6, 3)
def purpose(code):
    try:
        s._SEPATransaction(acc, 1.0, "", d, "K", None, code)
        return "ok"
    except ValueError as e:
        return str(e)
assert purpose("XMAS") == "unknown purpose code 'XMAS'"
sepa.EXTERNAL_PURPOSE_CODES["XMAS"] = "Christmas bonus."
assert purpose("XMAS") == "ok"
del sepa.EXTERNAL_PURPOSE_CODES["SALA"]
assert purpose("SALA") == "unknown purpose code 'SALA'"
sepa.EXTERNAL_PURPOSE_CODES = {"ONLY": ""}
assert purpose("ONLY") == "ok" and purpose("RENT") == "unknown purpose code 'RENT'"
sepa.MANDATE_TEMPLATES["CORE"]["FR"] = "\\nFRANCAIS %(MANDATE_REF)s\\n"
assert s.select_mandate_template(False, "FR76") == "FRANCAIS %(MANDATE_REF)s"
assert s.select_mandate_template(False, "NL91").startswith("SEPA Direct Debit Mandate")
""")


def test_only_the_load_message_is_logged():
    proc = run_python("""
import logging
records = []
class H(logging.Handler):
    def emit(self, r):
        records.append(r)
logging.getLogger("ebics").addHandler(H())
logging.getLogger("ebics").setLevel(logging.DEBUG)
import ebics.iban
n = len(records)
import ebics.sepa as sepa
import datetime
a = sepa.Account(("DE89370400440532013000", "COBADEFFXXX"), "A")
a.set_mandate("M1", datetime.date(2014, 1, 1), True, True)
mine = [(r.name, r.levelno, r.msg, r.args) for r in records[n:]]
assert mine == [("ebics.sepa", logging.DEBUG, "load module %s", ("ebics.sepa",))], mine
""")
    assert proc.returncode == 0


def test_loads_without_the_image_facility():
    run_python("""
import sys
sys.modules["PIL"] = None
sys.modules["Image"] = None
import ebics.sepa as sepa
assert len(sepa.__all__) == 6
""")
