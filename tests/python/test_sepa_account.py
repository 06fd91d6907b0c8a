"""Account, Mandate, SEPATransaction and SEPATransactionList of ebics.sepa."""

import datetime
import gc
import os

import pytest

import ebics.sepa as sepa
from ebics import _core
from ebics._utils import FPDF

from conftest import DATA_DIR, run_python

S = _core.sepa
Account, Mandate = sepa.Account, sepa.Mandate
DE, DE_BIC = "DE89370400440532013000", "COBADEFFXXX"
FR, FR_BIC = "FR1420041010050500013M02606", "PSSTFRPPLIL"
DUE = datetime.date(2014, 6, 3)


@pytest.fixture
def clock():
    S._set_clock(datetime.datetime(2014, 6, 3, 12, 0))
    yield
    S._set_clock(None)


def acc(name="Max Mustermann", **kw):
    return Account((DE, DE_BIC), name, **kw)


def error(f, *args, **kw):
    try:
        f(*args, **kw)
    except Exception as e:  # noqa: BLE001 - the table compares type and message
        return type(e).__name__, str(e)
    return None


# --- Account ---------------------------------------------------------------

@pytest.mark.parametrize("args,kw,expected", [
    (((DE, DE_BIC), "a" * 70), {}, None),
    (((DE, DE_BIC), "a" * 71), {}, ("ValueError", "max length of name exceeded")),
    (((DE, DE_BIC), "&_#"), {}, ("ValueError", "missing name")),
    (((DE, DE_BIC), "A"), {"country": "D"}, ("ValueError", "invalid country code")),
    (((DE, DE_BIC), "A"), {"country": "DEU"}, ("ValueError", "invalid country code")),
    (((DE, DE_BIC), "A"), {"country": "FR"}, ("ValueError", "invalid iban or bic")),
    (((DE, "BNPAFRPP"), "A"), {}, ("ValueError", "invalid iban or bic")),
    ((("1578", "37050198"), "A"), {}, ("RuntimeError", "Ledgerix library not loaded")),
    (((FR, None), "A"), {}, ("ValueError", "missing bic")),
    ((FR, "A"), {}, ("ValueError", "missing bic")),
    ((DE, "A"), {}, ("RuntimeError", "Ledgerix library not loaded")),
    ((DE.lower(), "A"), {}, ("RuntimeError", "Ledgerix library not loaded")),
    (("DE", "A"), {}, ("ValueError", "invalid iban or bic")),
    (("DE89 3704 0044 0532 0130 00", "A"), {}, ("ValueError", "invalid iban or bic")),
])
def test_account_construction_checks(args, kw, expected):
    assert error(Account, *args, **kw) == expected


def test_account_values():
    a = Account(iban=(DE.lower(), DE_BIC.lower()), name="  J\u00fcrgen\n", country="de", city="K\u00f6ln",
                postcode="", street="x" * 300)
    assert (a.iban, a.bic, a.name, a.country, a.city, a.postcode, a.street) == \
        (DE, DE_BIC, "Juergen", "de", "Koeln", "", "x" * 300)
    assert (a.ultimate_name, a.cid, a.mandate) == (None, None, None)
    b = Account((FR, FR_BIC), b"M\xfcller")
    assert b.name == "Mueller" and b.city is None
    for prop in ("iban", "bic", "name", "country", "city", "postcode", "street", "mandate"):
        with pytest.raises(AttributeError):
            setattr(a, prop, "x")

    class Derived(Account):
        pass

    assert isinstance(Derived((DE, DE_BIC), "D"), Account)


def test_account_with_bank_data():
    env = {"LEDGERIX_BANKCODE_FILE": os.path.join(DATA_DIR, "iban", "bankcodes_20250908.txt"),
           "LEDGERIX_SCL_FILE": os.path.join(DATA_DIR, "iban", "scl_20250915.csv")}
    run_python("""
import ebics.sepa as sepa
a = sepa.Account(("1578", "37050198"), "A")
assert a.iban.endswith("370501980000001578") and a.bic == "COLSDE33XXX", (a.iban, a.bic)
assert sepa.Account(a.iban.lower(), "B").bic == "COLSDE33XXX"
assert sepa.Account((a.iban, None), "B").bic == "COLSDE33XXX"
""", env=env)


def test_ultimate_name_and_creditor_id(clock):
    a = acc(country="DE")
    a.ultimate_name = "Stra\u00dfe"
    assert a.ultimate_name == "Strasse"
    assert error(a.set_ultimate_name, "u" * 71) == ("ValueError", "max length of name exceeded")
    assert a.ultimate_name == "Strasse"
    a.set_ultimate_name("")
    assert a.ultimate_name == ""
    a.ultimate_name = None
    assert a.ultimate_name is None

    a.cid = "de98zzz09999999999"
    assert a.cid == "DE98ZZZ09999999999"
    assert error(a.set_mandate, "M1", DUE, True, True) == ("RuntimeError", "cannot set mandate for creditor account")
    a.set_creditor_id(None)
    assert a.cid is None
    lower = acc(country="de")
    assert error(lower.set_creditor_id, "de98zzz09999999999") == \
        ("ValueError", "invalid creditor id 'DE98ZZZ09999999999'")
    with pytest.raises(ValueError, match="invalid creditor id 'DE97ZZZ09999999999'"):
        lower.cid = "DE97ZZZ09999999999"


@pytest.mark.parametrize("cid,country,ok", [
    ("DE98ZZZ09999999999", None, True), ("DE98ZZZ09999999999", "DE", True), ("de98zzz09999999999", None, True),
    ("DE97ZZZ09999999999", None, False), ("DE98AB109999999999", None, True), ("DE98ZZZ09999999999", "de", False),
    ("DE98ZZZ09999999999", "AT", False), ("DE98ZZZ", None, False), ("DE98ZZZ0" + "9" * 28, None, False),
    ("DE98ZZZ 09999999999", None, False),
])
def test_check_creditor_id(cid, country, ok):
    assert S.check_creditor_id(cid, country) is ok


def test_set_mandate(clock):
    a = acc()
    m = a.set_mandate("MREF-1", datetime.datetime(2013, 5, 2, 10, 0), True, False)
    assert a.mandate is m and m.signed == datetime.date(2013, 5, 2) and type(m.signed) is datetime.date
    assert (m.recurrent, m.b2b, m.cid, m.debtor, m.creditor, m.pdf_path, m.sequence_type) == \
        (None, None, None, None, None, None, "FRST")
    m2 = a.set_mandate("MREF-2", "2013-05-02 10:00:00", 0, "")
    assert a.mandate is m2 and m2.signed == datetime.date(2013, 5, 2) and m2.sequence_type == "RCUR"
    assert error(a.set_creditor_id, "DE98ZZZ09999999999") == \
        ("RuntimeError", "cannot set creditor-id for debtor account")
    a.cid = None
    for first, last, seq in ((1, 1, "OOFF"), (1, 0, "FRST"), (0, 1, "FNAL"), (0, 0, "RCUR")):
        assert a.set_mandate("X", datetime.date(2014, 6, 3), first, last).sequence_type == seq

    for mref, signed, expected in [
        ("M" * 35, DUE, None),
        ("M" * 36, DUE, ("ValueError", "max length of mref exceeded")),
        ("M\u00fcller", DUE, ("ValueError", "mref contains invalid characters")),
        ("A*B", DUE, ("ValueError", "mref contains invalid characters")),
        (" AB", DUE, ("ValueError", "mref contains invalid characters")),
        ("A B", DUE, ("ValueError", "mref contains invalid characters")),
        ("", DUE, ("ValueError", "mref contains invalid characters")),
        ("AB", datetime.date(2014, 6, 4), ("ValueError", "invalid date of signature")),
        ("AB", 20140603, ("TypeError", "'signed' must be of type date, datetime or str")),
        ("AB", "", ("TypeError", "'signed' must be of type date, datetime or str")),
        ("AB", "2014-06-xx", ("ValueError", "invalid literal for int() with base 10: 'xx'")),
        # The role and the reference are checked before the date's type.
        ("M" * 36, 5, ("ValueError", "max length of mref exceeded")),
    ]:
        assert error(a.set_mandate, mref, signed, True, True) == expected, mref


# --- Mandate ---------------------------------------------------------------

def account_record(iban=DE, bic=DE_BIC, name="Debtor", country="DE"):
    return {"iban": iban, "bic": bic, "name": name, "country": country, "city": None, "postcode": None,
            "street": None, "ultimate_name": None}


RECORD = {"mref": "M-0001", "signed": "2014-01-02", "recurrent": True, "b2b": False,
          "cid": "DE98ZZZ09999999999", "created": "2014-01-01T10:11:12.123456", "modified": "2014-01-01T10:11:12",
          "executed": None, "closed": False, "debtor": account_record(), "creditor": account_record(name="Cred")}


def test_mandate_from_a_small_record():
    m = Mandate({"mref": "M1", "signed": "2014-01-02"})
    assert m.signed == datetime.date(2014, 1, 2)
    assert [m.recurrent, m.b2b, m.cid, m.created, m.modified, m.executed, m.closed, m.debtor, m.creditor,
            m.pdf_path] == [None] * 10
    assert (m.sequence_type, m.first, m.last) == ("OOFF", True, True)
    m.first = True
    m.last = False
    assert m.sequence_type == "FRST"

    one = Mandate({"mref": "M1", "signed": "2014-01-02", "recurrent": False})
    one.first = True
    assert one.sequence_type == "OOFF"
    assert error(setattr, one, "first", False) == ("ValueError", "mandate is one off")
    assert one.sequence_type == "OOFF"
    one.sequence_type = "ooff"
    assert error(setattr, one, "sequence_type", 5)[0] == "AttributeError"

    rec = Mandate({"mref": "M1", "signed": "2014-01-02", "recurrent": True})
    assert rec.sequence_type == "FRST"
    rec.sequence_type = "rcur"
    assert rec.sequence_type == "RCUR"
    assert error(setattr, rec, "sequence_type", "ABCD") == ("ValueError", "invalid sequence-type")
    assert Mandate({"mref": "M1", "signed": None, "recurrent": True, "executed": "2014-02-01"}).sequence_type == "RCUR"
    for prop in ("mref", "signed", "recurrent", "debtor", "pdf_path"):
        with pytest.raises(AttributeError):
            setattr(m, prop, None)
    for missing in ("mref", "signed"):
        rec = dict(RECORD)
        del rec[missing]
        with pytest.raises(KeyError, match=missing):
            Mandate(rec)


def test_mandate_validity():
    today = datetime.date.today()
    ago = lambda n: (today - datetime.timedelta(days=n)).isoformat()  # noqa: E731
    cases = [
        ({"recurrent": True, "signed": ago(2000), "executed": ago(1080)}, True),
        ({"recurrent": True, "signed": ago(2000), "executed": ago(1081)}, False),
        ({"recurrent": True, "signed": ago(1081), "executed": ago(1) + "T23:59:59"}, True),
        ({"recurrent": True, "signed": None, "executed": ago(1)}, False),
        ({"recurrent": True, "signed": ago(1), "closed": True}, False),
        ({"recurrent": False, "signed": ago(1), "executed": ago(1)}, False),
        ({"signed": ago(1), "executed": ago(1)}, False),
        ({"recurrent": False, "signed": ago(0)}, True),
        ({"signed": ago(1081)}, False),
    ]
    for rec, valid in cases:
        assert Mandate(dict(rec, mref="V")).is_valid() is valid, rec


def test_stored_mandate_links_its_accounts():
    m = Mandate(RECORD)
    d, c = m.debtor, m.creditor
    assert d.mandate is m and c.cid == m.cid == "DE98ZZZ09999999999"
    assert m.created == datetime.datetime(2014, 1, 1, 10, 11, 12)
    assert error(d.set_mandate, "X", "2014-01-01", True, True) == \
        ("RuntimeError", "current mandate cannot be replaced")
    del m, c
    gc.collect()
    # The account keeps its mandate; the mandate keeps both accounts.
    assert d.mandate.mref == "M-0001" and d.mandate.debtor is d
    assert Mandate(dict(RECORD, debtor={})).debtor is None
    assert Mandate(dict(RECORD, creditor=None, cid=None)).creditor is None
    assert Mandate(dict(RECORD, creditor=account_record(name="C"), cid=None)).creditor.cid is None
    with pytest.raises(KeyError, match="ultimate_name"):
        Mandate(dict(RECORD, debtor={k: v for k, v in account_record().items() if k != "ultimate_name"}))
    with pytest.raises(ValueError, match="^missing bic$"):
        Mandate(dict(RECORD, debtor=account_record(FR, None, country=None)))


def test_mandate_from_pdf(tmp_path, monkeypatch):
    p = FPDF()
    p.add_page()
    p.set_sepa_info(RECORD)
    path = tmp_path / "m.pdf"
    p.output(str(path), "F")
    monkeypatch.chdir(tmp_path)
    m = Mandate("m.pdf")
    assert m.pdf_path == str(path) and m.mref == "M-0001" and m.debtor.mandate is m
    assert Mandate(path).mref == "M-0001"

    plain = FPDF()
    plain.add_page()
    plain.output(str(tmp_path / "plain.pdf"), "F")
    assert error(Mandate, "plain.pdf") == ("RuntimeError", "PDF is not a SEPA mandate")
    assert error(Mandate, str(tmp_path)) == ("ValueError", "path does not exist")
    assert error(Mandate, "missing.pdf") == ("ValueError", "path does not exist")
    (tmp_path / "x.pdf").write_bytes(b"hello\nstartxref\n1\n%%EOF\n")
    assert error(Mandate, "x.pdf") == ("RuntimeError", "no valid pdf file")
    assert error(Mandate, "a\0b") == ("ValueError", "embedded null byte")
    os.mkfifo(tmp_path / "fifo")
    assert error(Mandate, "fifo") == ("ValueError", "path does not exist")


# --- transactions ------------------------------------------------------------

def T(account=None, amount=1.0, purpose=None, due=DUE, kref="K", eref=None, ext=None, ultimate=None):
    return S._SEPATransaction(acc() if account is None else account, amount, purpose, due, kref, eref, ext,
                              ultimate)


@pytest.mark.parametrize("kw,expected", [
    ({"account": "x", "amount": 0}, ("TypeError", "account must be of type 'Account'")),
    ({"amount": 0}, ("ValueError", "invalid amount '0.00'")),
    ({"amount": -5}, ("ValueError", "invalid amount '-5.00'")),
    ({"amount": float("nan")}, ("ValueError", "invalid amount 'nan'")),
    ({"amount": float("inf")}, ("ValueError", "invalid amount 'inf'")),
    ({"amount": 1e12}, ("ValueError", "invalid amount '1000000000000.00'")),
    ({"amount": 0.01, "purpose": "p" * 138 + "\u00e4"}, None),
    ({"purpose": "p" * 137 + "\u00e4\u00e4"}, ("ValueError", "max length of purpose exceeded")),
    ({"eref": "E" * 35}, None),
    ({"eref": "E" * 36}, ("ValueError", "max length of eref exceeded")),
    ({"eref": "_" * 36}, ("ValueError", "max length of eref exceeded")),
    ({"eref": " E"}, ("ValueError", "eref contains invalid characters")),
    ({"eref": "E_1"}, ("ValueError", "eref contains invalid characters")),
    ({"eref": "E&1"}, ("ValueError", "eref contains invalid characters")),
    ({"eref": "\u00e4"}, ("ValueError", "eref contains invalid characters")),
    ({"ext": "SALA"}, None),
    ({"ext": "sala"}, ("ValueError", "unknown purpose code 'sala'")),
    ({"ext": "EPAY"}, ("ValueError", "unknown purpose code 'EPAY'")),
    ({"ultimate": "u" * 71}, ("ValueError", "max length of ultimate_name exceeded")),
])
def test_transaction_checks(kw, expected):
    assert error(T, **kw) == expected


def test_transaction_values():
    a = acc()
    t = T(a, 12.345, "R\u00e4te", eref="", ultimate="\u00dcN")
    assert (t.account, t.amount, t.purpose, t.due_date, t.kref, t.eref, t.ext_purpose, t.ultimate_name) == \
        (a, 12.345, "Raete", DUE, "K", "", None, "UeN")
    assert t.account is a
    assert T(purpose="").purpose == "" and T().eref is None
    ids = {T().id for _ in range(100000)}
    assert len(ids) == 100000
    for i in list(ids)[:1000]:
        assert len(i) == 32 and i[12] == "4" and set(i) <= set("0123456789ABCDEF")
    for prop in ("id", "amount", "account"):
        with pytest.raises(AttributeError):
            setattr(t, prop, 1)
    assert isinstance(t, sepa.SEPATransaction)


def test_transaction_list():
    lst = S.SEPATransactionList("K", DUE, "NORM")
    assert (len(lst), lst.count(), lst.total()) == (0, 0, 0) and type(lst.total()) is int
    a, b, c = T(amount=0.015), T(amount=0.015), T(amount=0.1)
    for t in (a, b, c):
        lst.add(t)
    assert list(lst) == [a, b, c] and all(x is y for x, y in zip(lst, (a, b, c)))
    assert lst.total() == 0.14  # 2 + 2 + 10 cents, as the documents write them
    lst2 = S.SEPATransactionList(kref="K", due_date=DUE, modality="NORM")
    lst2.add(T(amount=0.1))
    lst2.add(T(amount=0.2))
    assert lst2.total() == 0.3
    assert error(lst.add, a) == ("ValueError", "transaction is already in the list")
    assert error(lst.add, T(due=datetime.date(2014, 6, 4))) == ("ValueError", "transcation does not match")
    assert error(lst.add, T(kref="L")) == ("ValueError", "transcation does not match")
    assert error(lst.add, "x") == ("TypeError", "transaction must be of type 'SEPATransaction'")
    assert (lst.kref, lst.due_date, lst.modality, len(lst)) == ("K", DUE, "NORM", 3)


def test_instances_without_init_are_refused():
    import copy

    for cls, attr in ((Account, "iban"), (Mandate, "mref"), (sepa.SEPATransaction, "id"),
                      (S.SEPATransactionList, "kref")):
        blank = cls.__new__(cls)
        with pytest.raises(TypeError, match=r"__init__\(\) was not called"):
            getattr(blank, attr)
    with pytest.raises(TypeError, match=r"__init__\(\) was not called"):
        T(account=Account.__new__(Account))
    with pytest.raises(TypeError):
        copy.copy(acc())
