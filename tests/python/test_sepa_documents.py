"""SEPA payment documents: credit transfers (pain.001.003.03) and direct
debits (pain.008.003.02), checked against the German banks' schemas and an
independent reader."""

import datetime
import json
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap

import pytest
from lxml import etree

for _name in [n for n in os.environ if n.startswith("LEDGERIX_")]:
    del os.environ[_name]
if "Ledgerix" in sys.modules:
    pytest.skip("Ledgerix is loaded in this process; run this file on its own", allow_module_level=True)

from conftest import DATA_DIR, run_python  # noqa: E402
from ebics import _core, sepa  # noqa: E402

SCHEMAS = os.path.join(DATA_DIR, "schemas", "pain")
XSD = {"TRF": os.path.join(SCHEMAS, "pain.001.003.03.xsd"), "DD": os.path.join(SCHEMAS, "pain.008.003.02.xsd")}
NS = {"TRF": "urn:iso:std:iso:20022:tech:xsd:pain.001.003.03", "DD": "urn:iso:std:iso:20022:tech:xsd:pain.008.003.02"}
XMLLINT = shutil.which("xmllint")
AQBANKING = shutil.which("aqbanking-cli")
SEPADocument = sepa.SEPACreditTransfer.__mro__[1]

LOCAL = ("DE89370400440532013000", "COBADEFFXXX")
DEBTOR = ("DE02120300000000202051", "BYLADEM1001")
FRENCH = ("FR1420041010050500013M02606", "BNPAFRPPXXX")
AUSTRIAN = ("AT611904300234573201", "BKAUATWWXXX")
CID = "DE98ZZZ09999999999"


@pytest.fixture
def clock():
    """Sets the library's clock to a local date and time."""
    yield _core.sepa._set_clock
    _core.sepa._set_clock(None)


def local(name="Firma M\u00fcller & S\u00f6hne GmbH"):
    return sepa.Account(LOCAL, name)


def creditor():
    acc = local()
    acc.set_creditor_id(CID)
    return acc


def debtor(mref="MREF-1", first=True, last=False, signed="2014-01-15", pair=DEBTOR, name="Max Mustermann"):
    acc = sepa.Account(pair, name)
    acc.set_mandate(mref, signed, first, last)
    return acc


def mandate_debtor(pair=DEBTOR, **info):
    """A debtor whose mandate comes from a stored record (flags, creditor id)."""
    record = {"mref": "M-1", "signed": "2014-01-15"}
    record.update(info)
    record["debtor"] = {"iban": pair[0], "bic": pair[1], "name": "Max Mustermann", "country": None, "city": None,
                        "postcode": None, "street": None, "ultimate_name": None}
    return sepa.Mandate(record).debtor


def credit_transfer(*args, **kwargs):
    return sepa.SEPACreditTransfer(local(), *args, **kwargs)


def tree(xml):
    assert xml.startswith(b"<?xml version='1.0' encoding='utf-8'?>\n<Document xmlns=")
    return etree.fromstring(xml)


def texts(elem, path, kind="TRF"):
    ns = "{%s}" % NS[kind]
    return [e.text for e in elem.iterfind(".//" + "/".join(ns + p for p in path.split("/")))]


def schema_check(documents, tmp_path):
    """Every document valid for its message, by xmllint."""
    assert XMLLINT, "xmllint (libxml2-utils) is required"
    for i, (kind, xml) in enumerate(documents):
        path = tmp_path / ("doc%d.xml" % i)
        path.write_bytes(xml)
        run = subprocess.run([XMLLINT, "--nonet", "--noout", "--schema", XSD[kind], str(path)],
                             capture_output=True, text=True)
        assert run.returncode == 0, (run.stderr, xml.decode())


def layout_check(xml):
    """Two blanks per level, leaves on one line, one declaration, one
    namespace declaration, Ccy the only attribute."""
    root = tree(xml)
    assert xml.endswith(b"</Document>\n")
    assert xml.count(b"xmlns") == 1
    for elem in root.iter():
        depth = len(list(elem.iterancestors()))
        if len(elem):
            assert elem.text == "\n" + "  " * (depth + 1), elem.tag
        else:
            assert elem.text and elem.text.strip() == elem.text, elem.tag
        assert elem.tail == ("\n" + "  " * (depth - 1) if elem.getnext() is None else "\n" + "  " * depth) \
            or depth == 0, elem.tag
        assert set(elem.attrib) <= ({"Ccy"} if elem.tag.endswith("}InstdAmt") else set()), elem.tag


# --- the base and the constructors ------------------------------------------------------


def test_sepa_document_is_an_internal_abstract_base():
    assert SEPADocument.__name__ == "SEPADocument"
    assert issubclass(sepa.SEPADirectDebit, SEPADocument)
    assert not hasattr(sepa, "SEPADocument") and "SEPADocument" not in sepa.__all__
    for args in [(), ("TRF", local(), 14, True, None)]:
        with pytest.raises(TypeError, match="^SEPADocument cannot instantiated directly$"):
            SEPADocument(*args)
    assert sepa.__all__[-2:] == ["SEPACreditTransfer", "SEPADirectDebit"]


@pytest.mark.parametrize(
    "make, error, message",
    [
        (lambda: sepa.SEPACreditTransfer("DE89", cat_purpose="nope", priority="URGP"), TypeError,
         "account must be of type 'Account'"),
        (lambda: credit_transfer(cat_purpose="sala", priority="URGP"), ValueError, "unknown purpose code 'sala'"),
        (lambda: credit_transfer(priority="URGP"), ValueError, "priority must be NORM or HIGH"),
        (lambda: credit_transfer(priority=""), ValueError, "priority must be NORM or HIGH"),
        (lambda: credit_transfer(priority=1), AttributeError, "'int' object has no attribute 'upper'"),
        (lambda: sepa.SEPACreditTransfer(None, priority=1), TypeError, "account must be of type 'Account'"),
        (lambda: sepa.SEPADirectDebit("SDD", None), ValueError, "invalid direct debit type 'SDD'"),
        (lambda: sepa.SEPADirectDebit(None, creditor()), AttributeError, "'NoneType' object has no attribute 'upper'"),
        (lambda: sepa.SEPADirectDebit("core", object(), cat_purpose="XXXX"), TypeError,
         "account must be of type 'Account'"),
        (lambda: sepa.SEPADirectDebit("core", creditor(), cat_purpose="XXXX"), ValueError,
         "unknown purpose code 'XXXX'"),
        (lambda: sepa.SEPADirectDebit("core", local(), cat_purpose="SALA"), ValueError,
         "missing creditor-id for account"),
    ],
)
def test_constructor_errors_in_order(make, error, message):
    with pytest.raises(error) as info:
        make()
    assert str(info.value) == message


def test_properties_are_the_values_passed_and_read_only():
    acc = local()
    ct = sepa.SEPACreditTransfer(acc, cutoff=13.5, batch=0, cat_purpose="", priority="high")
    assert (ct.type, ct.account, ct.cutoff, ct.batch, ct.cat_purpose, ct.priority) == ("TRF", acc, 13.5, 0, "", "HIGH")
    assert ct.account is acc
    dd = sepa.SEPADirectDebit("b2b", creditor(), cat_purpose="SALA")
    assert (dd.type, dd.cutoff, dd.batch, dd.cat_purpose) == ("B2B", 36, True, "SALA")
    assert sepa.SEPACreditTransfer(acc).cutoff == 14 and sepa.SEPACreditTransfer(acc).cat_purpose is None
    for name in ["type", "message_id", "account", "cutoff", "batch", "cat_purpose", "priority"]:
        with pytest.raises(AttributeError):
            setattr(ct, name, None)
    docs = {name: getattr(SEPADocument, name).__doc__ for name in
            ["type", "message_id", "account", "cutoff", "batch", "cat_purpose"]}
    assert docs == {
        "type": "The document type (read-only).",
        "message_id": "The message id of this document (read-only).",
        "account": "The local account (read-only).",
        "cutoff": "The cut-off time of the local bank (read-only).",
        "batch": "Flag if batch mode is enabled (read-only).",
        "cat_purpose": "The category purpose (read-only).",
    }
    assert sepa.SEPACreditTransfer.priority.__doc__ == "The credit transfer priority (read-only)."
    assert sepa.SEPACreditTransfer.__doc__ == "SEPACreditTransfer class"
    assert sepa.SEPADirectDebit.__doc__ == "SEPADirectDebit class"
    assert sepa.SEPACreditTransfer.NAMESPACE == NS["TRF"] and sepa.SEPADirectDebit.NAMESPACE == NS["DD"]
    assert sepa.SEPACreditTransfer.render.__doc__ == "Renders the SEPACreditTransfer document and returns it as XML."
    assert sepa.SEPADirectDebit.render.__doc__ == "Renders the SEPADirectDebit document and returns it as XML."


def test_message_ids_never_repeat(clock):
    clock(datetime.datetime(2026, 12, 16, 9, 0))  # a clock that stands still
    acc = local()
    ids = [sepa.SEPACreditTransfer(acc).message_id for _ in range(3000)]
    assert len(set(ids)) == len(ids)
    assert all(len(i) == 16 and i.isalnum() and i == i.upper() for i in ids)
    times = [i[4:] for i in ids]
    assert times == sorted(times)


def test_scl_check_without_bank_data():
    ct = credit_transfer()
    assert ct.scl_check is False
    with pytest.raises(RuntimeError, match="^Ledgerix library not loaded$"):
        ct.scl_check = 1
    assert ct.scl_check is False
    ct.scl_check = ""
    ct.scl_check = 0
    assert ct.scl_check is False


BANK_ENV = {"LEDGERIX_BANKCODE_FILE": os.path.join(DATA_DIR, "iban", "bankcodes_20250908.txt"),
            "LEDGERIX_SCL_FILE": os.path.join(DATA_DIR, "iban", "scl_20250915.csv")}


def test_scl_check_with_bank_data():
    code = textwrap.dedent("""
        import json
        from ebics import sepa, _core
        import datetime
        _core.sepa._set_clock(datetime.datetime(2014, 6, 2, 9, 0))
        out = {}
        local = sepa.Account(("DE89370400440532013000", "COBADEFFXXX"), "Firma")
        french = sepa.Account(("FR1420041010050500013M02606", "BNPAFRPPXXX"), "Dupont")
        ct = sepa.SEPACreditTransfer(local)
        out["de"] = ct.scl_check
        fr = sepa.SEPACreditTransfer(french)
        out["fr"] = fr.scl_check
        fr.scl_check = "yes"
        out["fr_set"] = fr.scl_check
        ct.add_transaction(french, 1.0, "x")  # listed for SCT
        def error(f):
            try:
                f()
            except Exception as e:
                return [type(e).__name__, str(e)]
        unknown = sepa.Account(("FR1420041010050500013M02606", "BNPAFRPPPAR"), "Dupont")
        out["unknown"] = error(lambda: ct.add_transaction(unknown, 1.0, "x", due_date=2.5))
        out["len"] = len(ct)
        cred = sepa.Account(("DE89370400440532013000", "COBADEFFXXX"), "Firma")
        cred.set_creditor_id("DE98ZZZ09999999999")
        deb = sepa.Account(("DE89370400440532013000", "COBADEFFXXX"), "Max")
        deb.set_mandate("M-1", "2014-01-15", True, False)
        for t in ["CORE", "COR1", "B2B"]:
            dd = sepa.SEPADirectDebit(t, cred)
            out[t] = error(lambda: dd.add_transaction(deb, 1.0, "x")) or len(dd)
        dd = sepa.SEPADirectDebit("COR1", cred)
        dd.scl_check = False
        dd.add_transaction(deb, 1.0, "x")
        out["cor1_off"] = len(dd)
        print(json.dumps(out))
    """)
    out = json.loads(run_python(code, env=BANK_ENV).stdout)
    assert out == {
        "de": True, "fr": False, "fr_set": True, "len": 1,
        # the BIC test comes before the due date's
        "unknown": ["ValueError", 'payment order type not supported by BIC "BNPAFRPPPAR"'],
        "CORE": 1, "B2B": 1,  # SDD and B2B are open for COBADEFF; COR1 is not
        "COR1": ["ValueError", 'payment order type not supported by BIC "COBADEFFXXX"'],
        "cor1_off": 1,
    }


# --- adding payments -----------------------------------------------------------------


def test_groups_by_due_date_with_krefs(clock):
    clock(datetime.datetime(2026, 12, 16, 9, 0))  # a Wednesday
    ct = credit_transfer()
    cred = sepa.Account(FRENCH, "Dupont")
    a = ct.add_transaction(cred, 1.0, "a", due_date=3)  # Thu, Fri, Mon: 21 December
    assert a.due_date == datetime.date(2026, 12, 21)
    assert a.kref == ct.message_id + "-FUYR-TRF-NORM"
    b = ct.add_transaction(cred, 2.0, "b", due_date="2026-12-21T10:15:00")
    c = ct.add_transaction(cred, 3.0, "c", due_date=datetime.date(2026, 12, 21))
    d = ct.add_transaction(cred, 4.0, "d")
    assert len(ct) == 2
    groups = list(ct)
    assert [type(g).__name__ for g in groups] == ["SEPATransactionList"] * 2
    assert [(g.kref, g.due_date, g.modality, g.count()) for g in groups] == [
        (a.kref, datetime.date(2026, 12, 21), "NORM", 3),
        (d.kref, datetime.date(2026, 12, 16), "NORM", 1),
    ]
    assert [t.id for t in groups[0]] == [a.id, b.id, c.id]
    parts = d.kref.split("-")
    assert parts[0] == ct.message_id and len(parts[1]) == 4 and parts[2:] == ["TRF", "NORM"]
    high = credit_transfer(priority="high")
    assert high.add_transaction(cred, 1.0, "x").kref.endswith("-TRF-HIGH") and list(high)[0].modality == "HIGH"


def test_the_base_step_for_documents_of_other_kinds():
    class Custom(SEPADocument):
        def __init__(self, account):
            SEPADocument.__init__(self, "XYZ", account, None, True, None)

    doc = Custom(local())
    assert (doc.type, doc.cutoff, doc.scl_check) == ("XYZ", None, False)
    t = doc.add_transaction(sepa.Account(FRENCH, "Dupont"), 1.0, "x", None, None, "2027-01-04", "ANY")
    assert t.kref == doc.message_id + "-FUZ5-XYZ-ANY" and len(doc) == 1
    with pytest.raises(KeyError):
        doc.send(object())  # no order type uploads it


@pytest.mark.parametrize(
    "due, expected",
    [
        (None, datetime.date(2026, 12, 16)),
        (0, datetime.date(2026, 12, 16)),
        ("", datetime.date(2026, 12, 16)),
        ([], datetime.date(2026, 12, 16)),
        (3, datetime.date(2026, 12, 21)),
        ("2026-03-02", datetime.date(2026, 3, 2)),
        ("2026-03-02T10:15:00", datetime.date(2026, 3, 2)),
        (datetime.datetime(2026, 3, 2, 23, 59), datetime.date(2026, 3, 2)),
        (datetime.date(2020, 12, 25), datetime.date(2020, 12, 25)),  # past holidays are taken as given
        (2.5, TypeError("'due_date' must be of type date, datetime, str or int")),
        (object(), TypeError("'due_date' must be of type date, datetime, str or int")),
        (-1, TypeError("'due_date' must be of type date, datetime, str or int")),
        ("2026-02-30", ValueError("day is out of range for month")),
    ],
)
def test_due_date_forms(clock, due, expected):
    clock(datetime.datetime(2026, 12, 16, 9, 0))
    ct = credit_transfer()
    cred = sepa.Account(FRENCH, "Dupont")
    if isinstance(expected, Exception):
        with pytest.raises(type(expected)) as info:
            ct.add_transaction(cred, 1.0, "x", due_date=due)
        assert str(info.value) == str(expected)
        assert len(ct) == 0
    else:
        assert ct.add_transaction(cred, 1.0, "x", due_date=due).due_date == expected


def test_refused_payments_leave_the_document_as_it_was(clock):
    clock(datetime.datetime(2026, 12, 16, 9, 0))
    ct = credit_transfer()
    cred = sepa.Account(FRENCH, "Dupont")
    ct.add_transaction(cred, 1.0, "x")
    cases = [
        (("DE89", 1.0, "x"), TypeError, "account must be of type 'Account'"),
        ((cred, 0.0, "x"), ValueError, "invalid amount '0.00'"),
        ((cred, float("nan"), "x"), ValueError, "invalid amount 'nan'"),
        ((cred, 1.0, "x" * 141), ValueError, "max length of purpose exceeded"),
        ((cred, 1.0, "x", "a_b"), ValueError, "eref contains invalid characters"),
        ((cred, 1.0, "x", None, "sala"), ValueError, "unknown purpose code 'sala'"),
    ]
    for args, error, message in cases:
        with pytest.raises(error) as info:
            ct.add_transaction(*args, due_date="2027-01-04")
        assert str(info.value) == message
        assert len(ct) == 1 and list(ct)[0].count() == 1


def dd_doc(type_="CORE"):
    return sepa.SEPADirectDebit(type_, creditor())


@pytest.mark.parametrize(
    "type_, make, error, message",
    [
        ("COR1", lambda: debtor(pair=FRENCH), ValueError, "country of IBAN does not match for COR1"),
        ("COR1", lambda: sepa.Account(FRENCH, "x"), ValueError, "country of IBAN does not match for COR1"),
        ("CORE", lambda: sepa.Account(DEBTOR, "x"), ValueError, "account has no mandate"),
        ("CORE", lambda: mandate_debtor(cid="DE37ZZZ00000000001"), RuntimeError, "creditor-id mismatch"),
        ("CORE", lambda: mandate_debtor(signed=None), RuntimeError, "mandate 'M-1' already executed or expired"),
        ("CORE", lambda: mandate_debtor(closed=True), RuntimeError, "mandate 'M-1' already executed or expired"),
        ("CORE", lambda: mandate_debtor(recurrent=False, executed="2014-03-01"), RuntimeError,
         "mandate 'M-1' already executed or expired"),
        ("CORE", lambda: mandate_debtor(b2b=True), RuntimeError, "mandate 'M-1' is B2B only"),
        ("COR1", lambda: mandate_debtor(b2b=True), RuntimeError, "mandate 'M-1' is B2B only"),
        ("B2B", lambda: mandate_debtor(b2b=False), RuntimeError, "'M-1' is not a B2B mandate"),
        # A stored mandate loads with any reference; none MndtId cannot carry
        # reaches a document.
        ("CORE", lambda: mandate_debtor(mref="M 1"), ValueError, "mref contains invalid characters"),
        ("CORE", lambda: mandate_debtor(mref=""), ValueError, "mref contains invalid characters"),
        ("CORE", lambda: mandate_debtor(mref="M\u00fc"), ValueError, "mref contains invalid characters"),
        ("CORE", lambda: mandate_debtor(mref="M" * 36), ValueError, "max length of mref exceeded"),
        ("B2B", lambda: mandate_debtor(mref="M 1", b2b=False), RuntimeError, "'M 1' is not a B2B mandate"),
        ("CORE", lambda: mandate_debtor(cid=CID), None, None),
        ("B2B", lambda: mandate_debtor(b2b=True), None, None),
        ("B2B", lambda: debtor(), None, None),  # no B2B flag: every type
        ("CORE", lambda: debtor(pair=FRENCH), None, None),  # only COR1 compares countries
    ],
)
def test_direct_debit_checks_in_order(clock, type_, make, error, message):
    clock(datetime.datetime(2014, 6, 2, 9, 0))
    dd = dd_doc(type_)
    if error is None:
        dd.add_transaction(make(), 1.0, "x")
        assert len(dd) == 1
    else:
        with pytest.raises(error) as info:
            dd.add_transaction(make(), 1.0, "x")
        assert str(info.value) == message
        assert len(dd) == 0


@pytest.mark.parametrize(
    "type_, info, at_11, at_12",
    [
        ("CORE", {"recurrent": True}, (6, 11), (6, 12)),  # FRST
        ("CORE", {}, (6, 11), (6, 12)),  # OOFF
        ("CORE", {"recurrent": True, "executed": "2014-05-02"}, (6, 5), (6, 6)),  # RCUR
        ("COR1", {"recurrent": True}, (6, 4), (6, 5)),
        ("B2B", {"recurrent": True, "executed": "2014-05-02"}, (6, 4), (6, 5)),
    ],
)
def test_lead_days_on_monday_2_june_2014(clock, type_, info, at_11, at_12):
    # cut-off 36 hours; Whit Monday is 9 June
    for hour, (month, day) in [(11, at_11), (12, at_12)]:
        clock(datetime.datetime(2014, 6, 2, hour, 0))
        dd = dd_doc(type_)
        assert dd.add_transaction(mandate_debtor(**info), 1.0, "x").due_date == datetime.date(2014, month, day)


def test_given_lead_days_are_raised_to_the_schemes_never_lowered(clock):
    clock(datetime.datetime(2014, 6, 2, 9, 0))  # before the cut-off hour: one extra day only
    dd = dd_doc()
    rcur = mandate_debtor(recurrent=True, executed="2014-05-02")
    frst = mandate_debtor(recurrent=True)
    never = mandate_debtor(recurrent=True)
    never.mandate.sequence_type = "RCUR"  # recurrent but never executed: still five days
    unsaid = debtor(first=False)  # RCUR with the recurrent flag not said: two days
    cases = [
        (rcur, 3, datetime.date(2014, 6, 6)),
        (frst, 3, datetime.date(2014, 6, 11)),
        (frst, 10, datetime.date(2014, 6, 18)),
        (rcur, -4, datetime.date(2014, 6, 5)),
        (rcur, "", datetime.date(2014, 6, 5)),
        (never, None, datetime.date(2014, 6, 11)),
        (unsaid, None, datetime.date(2014, 6, 5)),
        (frst, datetime.date(2014, 6, 3), datetime.date(2014, 6, 3)),
        (frst, "2014-06-01", datetime.date(2014, 6, 1)),
    ]
    for acc, due, expected in cases:
        assert dd.add_transaction(acc, 1.0, "x", due_date=due).due_date == expected, (due, expected)


def test_send_calls_the_order_type_of_the_document():
    class Client(object):
        def __init__(self):
            self.calls = []

        def __getattr__(self, name):
            def call(document):
                self.calls.append((name, document))
                return "ORDER-" + name
            return call

    cred = creditor()
    for doc, order in [(credit_transfer(), "CCT"), (sepa.SEPADirectDebit("CORE", cred), "CDD"),
                       (sepa.SEPADirectDebit("cor1", cred), "CD1"), (sepa.SEPADirectDebit("B2B", cred), "CDB")]:
        client = Client()
        assert doc.send(client) == "ORDER-" + order
        assert client.calls == [(order, doc)]


# --- rendering -----------------------------------------------------------------------


def test_render_refuses_an_empty_document():
    for doc in [credit_transfer(), dd_doc()]:
        with pytest.raises(RuntimeError, match="^document contains no transactions$"):
            doc.render()


def test_credit_transfer_layout_and_amounts_in_cents(clock):
    clock(datetime.datetime(2026, 12, 16, 9, 0))
    ct = credit_transfer(batch=False, cat_purpose="SALA")
    cred = sepa.Account(FRENCH, "Soci\u00e9t\u00e9 Dupont")
    t1 = ct.add_transaction(cred, 0.015, "Rechnung 4711\nKunde 0815", "E2E-1", "GDDS")
    ct.add_transaction(cred, 0.015, "")
    ct.add_transaction(cred, 100.0, "x", due_date="2027-01-04")
    xml = ct.render()
    assert isinstance(xml, bytes)
    layout_check(xml)
    assert b"<PmtMtd>TRF</PmtMtd>" in xml
    root = tree(xml)
    assert texts(root, "GrpHdr/MsgId") == [ct.message_id]
    utc = datetime.datetime(2026, 12, 16, 9, 0).astimezone(datetime.timezone.utc)  # the clock is local time
    assert texts(root, "GrpHdr/CreDtTm") == [utc.strftime("%Y-%m-%dT%H:%M:%SZ")]
    assert texts(root, "GrpHdr/NbOfTxs") == ["3"]
    # every total is the sum of the amounts written beside it
    assert texts(root, "GrpHdr/CtrlSum") == ["100.04"]
    assert texts(root, "PmtInf/CtrlSum") == ["0.04", "100.00"]
    assert texts(root, "InstdAmt") == ["0.02", "0.02", "100.00"]
    assert texts(root, "PmtInf/PmtInfId") == [g.kref for g in ct]
    assert texts(root, "BtchBookg") == ["false", "false"]
    assert texts(root, "PmtTpInf/CtgyPurp/Cd") == ["SALA", "SALA"]
    assert texts(root, "InitgPty/Nm") == texts(root, "Dbtr/Nm")[:1] == ["Firma Mueller  Soehne GmbH"]
    assert texts(root, "Cdtr/Nm") == ["Societe Dupont"] * 3
    assert texts(root, "PmtId/InstrId")[0] == t1.id
    assert texts(root, "EndToEndId") == ["E2E-1", "NOTPROVIDED", "NOTPROVIDED"]
    assert texts(root, "Ustrd") == ["Rechnung 4711, Kunde 0815", "x"]  # no empty Ustrd
    tx = [[c.tag.split("}")[1] for c in e] for e in root.iter("{%s}CdtTrfTxInf" % NS["TRF"])]
    assert tx == [["PmtId", "Amt", "CdtrAgt", "Cdtr", "CdtrAcct", "Purp", "RmtInf"],
                  ["PmtId", "Amt", "CdtrAgt", "Cdtr", "CdtrAcct"],
                  ["PmtId", "Amt", "CdtrAgt", "Cdtr", "CdtrAcct", "RmtInf"]]
    assert xml == ct.render() or texts(tree(ct.render()), "GrpHdr/CreDtTm") != texts(root, "GrpHdr/CreDtTm")


def test_direct_debit_layout_and_what_is_read_at_render_time(clock):
    clock(datetime.datetime(2014, 6, 2, 9, 0))
    dd = sepa.SEPADirectDebit("CORE", creditor())
    frst = debtor("MREF-1", signed=datetime.datetime(2014, 1, 15, 10, 30))
    rcur = debtor("MREF-2", first=False, pair=FRENCH)
    frst.set_ultimate_name("Mustermann Senior")  # written at render time
    dd.add_transaction(frst, 100.0, "Beitrag", due_date="2014-06-10")
    dd.add_transaction(rcur, 12.345, "Beitrag", "E2E-2", due_date="2014-06-10")
    frst.set_mandate("MREF-1B", "2014-02-01", True, False)  # a new mandate for the next rendering
    xml = dd.render()
    layout_check(xml)
    assert b"<PmtMtd>DD</PmtMtd>" in xml and b"<Cd>CORE</Cd>" in xml
    root = tree(xml)
    t = lambda path: texts(root, path, "DD")  # noqa: E731
    assert t("PmtInf/PmtTpInf/SeqTp") == ["FRST", "RCUR"]
    assert t("ReqdColltnDt") == ["2014-06-10", "2014-06-10"]
    assert t("GrpHdr/CtrlSum") == ["112.35"] and t("InstdAmt") == ["100.00", "12.35"]
    assert t("MndtId") == ["MREF-1B", "MREF-2"] and t("DtOfSgntr") == ["2014-02-01", "2014-01-15"]
    assert t("UltmtDbtr/Nm") == ["Mustermann Senior"]
    assert t("CdtrSchmeId/Id/PrvtId/Othr/Id") == [CID, CID]
    assert t("AmdmntInd") == ["false", "false"]
    tx = [[c.tag.split("}")[1] for c in e] for e in root.iter("{%s}DrctDbtTxInf" % NS["DD"])]
    assert tx[1] == ["PmtId", "InstdAmt", "DrctDbtTx", "DbtrAgt", "Dbtr", "DbtrAcct", "RmtInf"]


def test_a_forked_child_never_repeats_its_parents_ids(clock):
    # Transaction ids come from a block of random bytes drawn ahead; a child
    # must not hand out the ones its parent is about to.
    clock(datetime.datetime(2014, 6, 2, 9, 0))
    ct = credit_transfer()
    cred = sepa.Account(FRENCH, "x")
    ct.add_transaction(cred, 1.0, "x", due_date="2014-06-10")
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:  # pragma: no cover - the child reports through the pipe
        try:
            os.close(r)
            ids = [ct.add_transaction(cred, 1.0, "x", due_date="2014-06-10").id for _ in range(20)]
            os.write(w, ",".join(ids).encode())
        finally:
            os._exit(0)
    os.close(w)
    mine = [ct.add_transaction(cred, 1.0, "x", due_date="2014-06-10").id for _ in range(20)]
    with os.fdopen(r, "rb") as f:
        theirs = f.read().decode().split(",")
    os.waitpid(pid, 0)
    assert len(theirs) == 20 and not set(theirs) & set(mine)


def test_render_refuses_a_creditor_id_changed_after_adding(clock, tmp_path):
    clock(datetime.datetime(2014, 6, 2, 9, 0))
    cred = creditor()
    dd = sepa.SEPADirectDebit("CORE", cred)
    dd.add_transaction(debtor(), 1.0, "x")
    cred.set_creditor_id(None)
    with pytest.raises(ValueError, match="^missing creditor-id for account$"):
        dd.render()
    cred.set_creditor_id(CID)
    schema_check([("DD", dd.render())], tmp_path)
    # A creditor read from a stored mandate keeps its record's identifier.
    stored = sepa.Mandate({"mref": "M-1", "signed": "2014-01-15", "cid": "XX", "creditor": {
        "iban": LOCAL[0], "bic": LOCAL[1], "name": "Verein", "country": None, "city": None, "postcode": None,
        "street": None, "ultimate_name": None}})
    dd = sepa.SEPADirectDebit("CORE", stored.creditor)
    dd.add_transaction(debtor(), 1.0, "x")
    with pytest.raises(ValueError, match="^invalid creditor id 'XX'$"):
        dd.render()


def matrix_documents():
    """Documents over the options that change what is written."""
    docs = []
    umlaut = sepa.Account(AUSTRIAN, "\u00c4rger \u00fcber \u00d6l \u0141\u00f3d\u017a")
    fr = sepa.Account(FRENCH, "Soci\u00e9t\u00e9 G\u00e9n\u00e9rale")
    fr.set_ultimate_name("Ultimate Cr\u00e9ancier")
    for batch, cat, prio in [(True, None, "NORM"), (False, "SALA", "high"), (True, "", "NORM")]:
        acc = local()
        if cat:
            acc.set_ultimate_name("M\u00fcller Holding")
        ct = sepa.SEPACreditTransfer(acc, batch=batch, cat_purpose=cat, priority=prio)
        for cred, amount, purpose, eref, ext in [
            (fr, 1.0, "Rechnung", None, None),
            (umlaut, 12.345, "Stra\u00dfe 5 \u20ac", "E2E-" + prio, "GDDS"),
            (fr, 999999999.99, "", "", "SALA"),
            (umlaut, 0.01, "x" * 140, "A" * 35, None),
        ]:
            for due in ["2027-01-04", "2027-01-05"]:
                ct.add_transaction(cred, amount, purpose, eref, ext, due)
        docs.append(("TRF", ct))
    for type_ in ["CORE", "COR1", "B2B"]:
        for cat in [None, "SALA"]:
            cred = creditor()
            cred.set_ultimate_name("Verein e.V.")
            dd = sepa.SEPADirectDebit(type_, cred, batch=cat is None, cat_purpose=cat)
            for first, last in [(True, True), (True, False), (False, False), (False, True)]:
                deb = debtor("M-%d%d" % (first, last), first, last, name="J\u00fcrgen Gro\u00df")
                if last:
                    deb.set_ultimate_name("Gro\u00df Senior")
                dd.add_transaction(deb, 7.005, "Beitrag\n2014", "E-%d%d" % (first, last), "CBFF" if first else None,
                                   "2014-06-10")
                dd.add_transaction(deb, 1.5, "", None, None, "2014-06-11")
            docs.append(("DD", dd))
    return docs


def test_every_rendered_document_is_valid_for_its_schema(clock, tmp_path):
    clock(datetime.datetime(2014, 6, 2, 9, 0))
    docs = matrix_documents()
    rendered = [(kind, doc.render()) for kind, doc in docs]
    schema_check(rendered, tmp_path)
    for kind, xml in rendered:
        layout_check(xml)
    seq = set()
    for kind, xml in rendered:
        if kind == "DD":
            seq.update(texts(tree(xml), "PmtTpInf/LclInstrm/Cd", "DD")[0] + s for s in texts(tree(xml), "SeqTp", "DD"))
    assert seq == {t + s for t in ["CORE", "COR1", "B2B"] for s in ["OOFF", "FRST", "RCUR", "FNAL"]}


# A bank-data package of another make that knows no BIC for some banks: the
# accounts of those banks have none, and the documents must still be valid.
FAKE_LEDGERIX = '''
class LedgerixError(ValueError):
    pass
BICS = {"37040044": "COBADEFFXXX"}
def get_version():
    return "Ledgerix 0.1 (test package)"
def lut_load(level):
    pass
def lut_is_valid():
    return True
def check_iban(iban):
    s = iban[4:] + iban[:4]
    return int("".join(str(int(c, 36)) for c in s)) % 97 == 1
def get_bic(iban):
    return BICS.get(iban[4:12], "")
def scl_get_routing(bic):
    return {"sct": True, "sdd": True, "cor1": True, "b2b": True}
'''


def test_accounts_without_bic_stay_valid(tmp_path):
    (tmp_path / "Ledgerix.py").write_text(FAKE_LEDGERIX)
    code = textwrap.dedent("""
        import datetime, json, sys
        sys.path.insert(0, %r)
        from ebics import sepa, _core
        _core.sepa._set_clock(datetime.datetime(2014, 6, 2, 9, 0))
        nobic = sepa.Account(("DE46100500050001234567", None), "Ohne BIC")
        assert nobic.bic == ""
        other = sepa.Account("DE62100500050007654321", "Auch ohne")
        out = {}
        ct = sepa.SEPACreditTransfer(nobic)
        assert ct.scl_check  # a counterparty without BIC is not looked up
        ct.add_transaction(other, 5.0, "x")
        ct.add_transaction(sepa.Account("DE89370400440532013000", "Mit BIC"), 5.0, "y")
        out["TRF"] = ct.render().decode()
        nobic.set_creditor_id("DE98ZZZ09999999999")
        other.set_mandate("M-1", "2014-01-15", True, False)
        dd = sepa.SEPADirectDebit("CORE", nobic)
        dd.add_transaction(other, 5.0, "x")
        out["DD"] = dd.render().decode()
        print(json.dumps(out))
    """ % str(tmp_path))
    out = json.loads(run_python(code).stdout)
    schema_check([(k, v.encode()) for k, v in out.items()], tmp_path)
    ct = tree(out["TRF"].encode())
    # the debtor agent may be "not provided"; the creditor agent is left out
    assert texts(ct, "DbtrAgt/FinInstnId/Othr/Id") == ["NOTPROVIDED"]
    assert texts(ct, "CdtrAgt/FinInstnId/BIC") == ["COBADEFFXXX"]
    assert len(ct.findall(".//{%s}CdtrAgt" % NS["TRF"])) == 1
    dd = tree(out["DD"].encode())
    assert texts(dd, "CdtrAgt/FinInstnId/Othr/Id", "DD") == ["NOTPROVIDED"]
    assert texts(dd, "DbtrAgt/FinInstnId/Othr/Id", "DD") == ["NOTPROVIDED"]


AQ_FIELDS = ["date", "value", "localIban", "remoteIban", "remoteName", "purpose", "endToEndReference", "mandateId"]
AQ_END = "<<END>>"


def aqbanking(xml, profile):
    if AQBANKING is None:
        pytest.skip("aqbanking-cli (aqbanking-tools) is not installed")
    with tempfile.TemporaryDirectory() as cfg:
        src = os.path.join(cfg, "doc.xml")
        ctx = os.path.join(cfg, "ctx")
        with open(src, "wb") as f:
            f.write(xml)
        env = dict(os.environ, HOME=cfg)
        run = subprocess.run([AQBANKING, "-D", cfg, "import", "--importer=xml", "--profile=" + profile, "-f", src,
                              "-c", ctx], capture_output=True, timeout=60, env=env)
        assert run.returncode == 0, run.stderr.decode(errors="replace")[-500:]
        template = "|".join("$(%s)" % f for f in AQ_FIELDS) + AQ_END
        out = subprocess.run([AQBANKING, "-D", cfg, "listtrans", "-c", ctx, "-T", template],
                             capture_output=True, timeout=60, env=env)
        assert out.returncode == 0, out.stderr.decode(errors="replace")[-500:]
    records = out.stdout.decode("utf-8").split(AQ_END)
    assert records[-1].strip() == ""
    return [dict(zip(AQ_FIELDS, r.lstrip("\n").split("|"))) for r in records[:-1]]


def aq_value(cents):
    return "%d/100:EUR" % cents


def test_round_trip_through_aqbanking(clock):
    clock(datetime.datetime(2014, 6, 2, 9, 0))
    for kind, doc in matrix_documents():
        profile = "pain_001_003_03" if kind == "TRF" else "pain_008_003_02"
        got = aqbanking(doc.render(), profile)
        want = []
        for group in doc:
            for t in group:
                want.append({
                    "date": group.due_date.strftime("%Y%m%d"),
                    "value": t.amount,
                    "localIban": doc.account.iban,
                    "remoteIban": t.account.iban,
                    "remoteName": t.account.name,
                    "purpose": t.purpose,
                    "endToEndReference": t.eref or "NOTPROVIDED",
                    "mandateId": t.account.mandate.mref if kind == "DD" else "",
                })
        assert len(got) == len(want)
        for g, w in zip(got, want):
            num, _, cur = g["value"].partition(":")
            n, d = num.split("/")
            assert cur == "EUR" and abs(int(n) / int(d) - w["value"]) < 0.006, (g, w)
            assert {k: g[k] for k in AQ_FIELDS if k != "value"} == {k: w[k] for k in AQ_FIELDS if k != "value"}


def test_output_does_not_depend_on_the_locale(tmp_path):
    localedef = shutil.which("localedef")
    if localedef is None:
        pytest.skip("localedef is not installed")
    locales = tmp_path / "locales"
    locales.mkdir()
    made = subprocess.run([localedef, "-i", "de_DE", "-f", "UTF-8", str(locales / "de_DE.UTF-8")],
                          capture_output=True, text=True)
    assert (locales / "de_DE.UTF-8").exists(), made.stderr
    code = textwrap.dedent("""
        import datetime, locale, sys
        from ebics import sepa, _core
        _core.sepa._set_clock(datetime.datetime(2014, 6, 2, 9, 0))
        acc = sepa.Account(("DE89370400440532013000", "COBADEFFXXX"), "Firma")
        acc2 = sepa.Account(("DE89370400440532013000", "COBADEFFXXX"), "Firma")
        acc2.set_mandate("M-1", "2014-01-15", True, False)
        cred = sepa.Account(("DE89370400440532013000", "COBADEFFXXX"), "Verein")
        cred.set_creditor_id("DE98ZZZ09999999999")
        docs = [sepa.SEPACreditTransfer(acc), sepa.SEPADirectDebit("CORE", cred)]
        docs[0].add_transaction(acc, 1234567.891, "x", due_date="2014-06-10")
        docs[1].add_transaction(acc2, 1234.5, "x", due_date="2014-06-10")
        before = [d.render() for d in docs]
        locale.setlocale(locale.LC_ALL, "de_DE.UTF-8")
        assert locale.localeconv()["decimal_point"] == ","
        after = [d.render() for d in docs]
        assert before == after, (before, after)
        assert b"<CtrlSum>1234567.89</CtrlSum>" in after[0] and b"<InstdAmt Ccy=\\"EUR\\">1234.50</InstdAmt>" in after[1]
        print("ok")
    """)
    out = run_python(code, env={"LOCPATH": str(locales), "LC_ALL": "de_DE.UTF-8"})
    assert out.stdout.strip() == "ok"


def test_send_uploads_the_rendered_documents_to_the_test_bank(bank, clock):
    import ebics.client as client

    now = datetime.datetime.now().replace(microsecond=0)
    clock(now)  # render() gives the same bytes at the bank and here
    keys = {}
    client.EbicsClient(keys, "secret", "http://127.0.0.1:9/", "X", "PARTNER", "USER")
    bank.add_subscriber("PARTNER", "USER")
    ebics = client.EbicsClient(keys, "secret", bank.url, bank.host_id, "PARTNER", "USER")
    ebics.INI()
    ebics.HIA()
    ebics.HPB()
    ebics.activate_bank_keys()

    ct = credit_transfer()
    ct.add_transaction(sepa.Account(FRENCH, "Soci\u00e9t\u00e9 Dupont"), 12.345, "Rechnung 4711", "E2E-1")
    dd = sepa.SEPADirectDebit("CORE", creditor())
    dd.add_transaction(debtor(signed=now.date() - datetime.timedelta(days=30)), 99.99, "Beitrag")
    for doc, order_type in [(ct, "CCT"), (dd, "CDD")]:
        order_id = doc.send(ebics)
        up = bank.uploads[-1]
        assert (up["order_type"], up["order_id"]) == (order_type, order_id)
        assert up["data"] == doc.render()
    assert all(j["valid"] for j in bank.journal), bank.journal
