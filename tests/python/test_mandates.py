"""The mandate store: paths, control file, records, creation, signing from a
PDF, get_pdf and update_mandate."""
import base64
import datetime
import json
import os
import subprocess

import pytest

from ebics import _core
from ebics.sepa import Account, Mandate, MandateManager
from mandate_util import CID, creditor, debtor, pdf_path, qpdf_ok, sha, store, tree_digest

get_pdf_path = _core.sepa.get_pdf_path
get_sepa_info = _core.sepa.get_sepa_info
set_sepa_info = _core.sepa.set_sepa_info


@pytest.fixture(autouse=True)
def system_clock():
    yield
    _core.sepa._set_clock(None)


def reference_path(mref, base):
    # The layout written out plainly: the reference's bytes as a number,
    # divided by 4095, in base 255, most significant digit first.
    ref = mref.upper()
    n = int.from_bytes(ref.encode("ascii"), "big") // 4095
    digits = []
    while n:
        n, r = divmod(n, 255)
        digits.append("%02x" % r)
    return os.path.join(base, *reversed(digits), ref + ".pdf")


@pytest.mark.parametrize("mref", ["abc", "ABC", "A", "M000001", "M000002", "M000099", "M000100",
                                  "M1000000", "Z" * 35, "0", "a-b.c+d"])
def test_pdf_paths_match_the_layout(mref):
    assert get_pdf_path(mref, "/s") == reference_path(mref, "/s")
    assert get_pdf_path(mref) == reference_path(mref, "")


def test_pdf_path_worked_examples():
    assert get_pdf_path("abc", "/s") == "/s/04/18/ABC.pdf"
    assert get_pdf_path("A") == "A.pdf"
    assert get_pdf_path("M000001", "b") == "b/04/ea/cd/4c/cb/e9/M000001.pdf"
    assert os.path.dirname(get_pdf_path("M000001")) == os.path.dirname(get_pdf_path("M000002"))
    assert os.path.dirname(get_pdf_path("M000099")) != os.path.dirname(get_pdf_path("M000100"))


@pytest.mark.parametrize("mref", ["", "/etc/passwd", "../x", "a/b", "a\\b", "..", "x\0y"])
def test_references_that_leave_the_store_are_refused(tmp_path, mref):
    mgr = store(tmp_path)
    before = tree_digest(tmp_path)
    with pytest.raises(ValueError):
        get_pdf_path(mref, mgr.path)
    for call in (lambda: mgr.get_mandate(mref), lambda: mgr.get_pdf(mref), lambda: mgr.update_mandate(mref),
                 lambda: mgr.add_mandate(debtor(), mref=mref)):
        with pytest.raises(ValueError):
            call()
    assert tree_digest(tmp_path) == before


def test_new_store_and_reopening(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    mgr = MandateManager("rel/store", creditor())
    assert mgr.path == str(tmp_path / "rel" / "store")
    with open(os.path.join(mgr.path, ".sepa")) as f:
        assert f.read() == CID + "\nM\n000000\n"
    assert MandateManager("rel/store", creditor()).path == mgr.path
    with pytest.raises(ValueError, match="^creditor id mismatch$"):
        MandateManager("rel/store", creditor(cid="DE79ZZZ01234567890"))
    assert mgr.scl_check is False
    with pytest.raises(RuntimeError, match="Ledgerix library not loaded"):
        mgr.scl_check = True
    assert mgr.scl_check is False
    mgr.scl_check = 0
    with pytest.raises(AttributeError):
        mgr.path = "x"


def test_constructor_refusals(tmp_path):
    (tmp_path / "empty").mkdir()
    (tmp_path / "file").write_text("x")
    for name in ("empty", "file"):
        with pytest.raises(ValueError) as e:
            MandateManager(str(tmp_path / name), creditor())
        assert str(e.value) == 'Invalid path "%s"' % (tmp_path / name)
    assert not (tmp_path / "empty" / ".sepa").exists()
    with pytest.raises(TypeError, match="account must be of type 'Account'"):
        MandateManager(str(tmp_path / "s"), "DE89370400440532013000")
    plain = Account(("DE89370400440532013000", "COBADEFFXXX"), "No Creditor")
    with pytest.raises(ValueError, match="missing creditor-id for account"):
        MandateManager(str(tmp_path / "s"), plain)
    assert not (tmp_path / "s").exists()


def test_generated_references_and_counter(tmp_path):
    mgr = store(tmp_path)
    assert mgr.add_mandate(debtor()) == "M000001"
    assert mgr.add_mandate(debtor()) == "M000002"
    cfg = os.path.join(mgr.path, ".sepa")
    with open(cfg) as f:
        assert f.read().split() == [CID, "M", "000002"]
    # A failing call after the counter step consumes its number.
    os.makedirs(os.path.dirname(pdf_path(mgr, "M000003")), exist_ok=True)
    open(pdf_path(mgr, "M000003"), "wb").close()
    with pytest.raises(ValueError, match="^mandate 'M000003' already exists$"):
        mgr.add_mandate(debtor())
    assert mgr.add_mandate(debtor()) == "M000004"
    # The counter widens when it overflows.
    with open(cfg, "w") as f:
        f.write(CID + "\nM\n999999\nextra line\n")
    assert mgr.add_mandate(debtor()) == "M1000000"
    with open(cfg) as f:
        assert f.read().splitlines() == [CID, "M", "1000000", "extra line"]
    with open(cfg, "w") as f:
        f.write(CID + "\nM\n")
    with pytest.raises(ValueError):
        mgr.add_mandate(debtor())
    assert qpdf_ok(pdf_path(mgr, "M1000000"))


def test_caller_references(tmp_path):
    mgr = store(tmp_path)
    assert mgr.add_mandate(debtor(), mref="abc-1") == "abc-1"
    rec = get_sepa_info(pdf_path(mgr, "ABC-1"))
    assert rec["mref"] == "abc-1"
    with pytest.raises(ValueError, match="^mandate 'ABC-1' already exists$"):
        mgr.add_mandate(debtor(), mref="ABC-1")
    for bad in (" lead", "trail ", "M\u00fcller", "M 1", "A  B"):
        with pytest.raises(ValueError, match="^mref contains invalid characters$"):
            mgr.add_mandate(debtor(), mref=bad)
        assert not os.path.lexists(pdf_path(mgr, bad))
    with pytest.raises(ValueError):  # a SEPA character that Code 39 lacks
        mgr.add_mandate(debtor(), mref="A:B")
    assert not os.path.exists(pdf_path(mgr, "A:B"))
    with pytest.raises(ValueError, match="^max length of mref exceeded$"):
        mgr.add_mandate(debtor(), mref="X" * 36)
    with open(os.path.join(mgr.path, ".sepa")) as f:
        assert f.read().split()[2] == "000000"  # caller references never move the counter
    with pytest.raises(TypeError, match="account must be of type 'Account'"):
        mgr.add_mandate(None)


def test_signature_rules(tmp_path):
    mgr = store(tmp_path)
    for sig in ("", "Abcd"):
        with pytest.raises(ValueError, match="^invalid signature$"):
            mgr.add_mandate(debtor(), signature=sig)
    _core.sepa._set_clock(datetime.datetime(2025, 3, 5, 9, 30, 0, 120000))
    ref = mgr.add_mandate(debtor(), signature="Abcde")
    rec = get_sepa_info(pdf_path(mgr, ref))
    assert rec["signed"] == "2025-03-05"
    assert rec["created"] == rec["modified"] == "2025-03-05T09:30:00.120000"
    raw = subprocess.run(["qpdf", "--stream-data=uncompress", pdf_path(mgr, ref), "-"], capture_output=True,
                         check=True).stdout
    assert b"(Muenchen, 05.03.2025   Abcde)" in raw


def test_record_of_a_new_mandate(tmp_path):
    _core.sepa._set_clock(datetime.datetime(2024, 6, 1, 12, 0, 0))
    mgr = store(tmp_path, ultimate="Holding AG")
    deb = debtor(iban="FR1420041010050500013M02606", bic="PSSTFRPPXXX", name="Jean Dupont", country="FR",
                 city="Paris", postcode="75001", street="Rue 1")
    ref = mgr.add_mandate(deb, recurrent=False, b2b=True)
    path = pdf_path(mgr, ref)
    rec, title = get_sepa_info(path, True)
    assert title == "SEPA Business-to-Business Direct Debit Mandate"
    assert list(rec) == ["mref", "signed", "recurrent", "b2b", "cid", "created", "modified", "executed",
                         "closed", "creditor", "debtor"]
    assert rec["signed"] is None and rec["executed"] is None and rec["closed"] is False
    assert (rec["recurrent"], rec["b2b"], rec["cid"]) == (False, True, CID)
    assert rec["created"] == "2024-06-01T12:00:00"
    assert rec["creditor"]["ultimate_name"] == "Holding AG"
    assert rec["debtor"] == {"iban": "FR1420041010050500013M02606", "bic": "PSSTFRPPXXX", "name": "Jean Dupont",
                             "country": "FR", "city": "Paris", "postcode": "75001", "street": "Rue 1",
                             "ultimate_name": None}
    assert qpdf_ok(path)
    info = subprocess.run(["pdfinfo", path], capture_output=True, text=True, check=True).stdout
    for line in ("Title:           SEPA Business-to-Business Direct Debit Mandate", "Subject:         " + ref,
                 "Author:          Creditor GmbH", "Creator:         Norvane 2.1.2", "(A4)"):
        assert line in info
    text = subprocess.run(["pdftotext", path, "-"], capture_output=True, text=True, check=True).stdout
    assert "Holding AG\nCreditor GmbH" in text          # ultimate name above the name
    assert "contract with:\nJean Dupont" in text        # no ultimate name: the name
    assert "None" not in text


@pytest.mark.parametrize("iban,bic,country,heading", [
    ("DE89370400440532013000", "COBADEFFXXX", "DE", "SEPA-Lastschriftmandat"),
    ("AT611904300234573201", "BKAUATWWXXX", "AT", "SEPA-Lastschriftmandat"),
    ("CH9300762011623852957", "UBSWCHZH80A", "CH", "SEPA-Lastschriftmandat"),
    ("FR1420041010050500013M02606", "PSSTFRPPXXX", "FR", "SEPA Direct Debit Mandate"),
])
def test_template_by_country(tmp_path, iban, bic, country, heading):
    mgr = store(tmp_path)
    ref = mgr.add_mandate(debtor(iban=iban, bic=bic, country=country))
    assert get_sepa_info(pdf_path(mgr, ref), True)[1] == heading
    text = subprocess.run(["pdftotext", pdf_path(mgr, ref), "-"], capture_output=True, text=True,
                          check=True).stdout
    if country != "FR":
        assert "Zahlungsempf\u00e4nger:" in text and "Gl\u00e4ubiger-ID: " + CID in text


def test_absent_address_parts_and_bic(tmp_path):
    mgr = store(tmp_path)
    # A debtor without address.
    deb = Account(("FR1420041010050500013M02606", "PSSTFRPPXXX"), "Jean Dupont")
    ref = mgr.add_mandate(deb, signature="Jean Dupont")
    text = subprocess.run(["pdftotext", pdf_path(mgr, ref), "-"], capture_output=True, text=True,
                          check=True).stdout
    assert "None" not in text
    assert "BIC: PSSTFRPPXXX" in text


def test_get_mandate_and_account(tmp_path):
    mgr = store(tmp_path)
    ref = mgr.add_mandate(debtor(), signature="J\u00fcrgen M\u00fcller")
    m = mgr.get_mandate(ref.lower())
    assert isinstance(m, Mandate)
    assert (m.mref, m.cid, m.pdf_path) == (ref, CID, pdf_path(mgr, ref))
    acc = mgr.get_account(ref)
    assert acc.mandate.mref == ref and acc.iban == "DE89370400440532013000"
    with pytest.raises(ValueError, match="^mandate 'm999' does not exist$"):
        mgr.get_mandate("m999")
    # Another creditor's mandate: only get_mandate cares.
    other = store(tmp_path, "other", cid="DE79ZZZ01234567890")
    path = pdf_path(mgr, ref)
    target = pdf_path(other, ref)
    os.makedirs(os.path.dirname(target))
    with open(path, "rb") as src, open(target, "wb") as dst:
        dst.write(src.read())
    with pytest.raises(RuntimeError, match="^creditor-id mismatch$"):
        other.get_mandate(ref)
    assert other.get_pdf(ref)
    other.update_mandate(ref, closed=True)


def make_pdf(eol, record=True):
    body = eol.join(["%PDF-1.4", "1 0 obj", "<< /Type /Catalog >>", "endobj", "trailer", "<< /Root 1 0 R >>",
                     "startxref", "9", "%%EOF"]) + eol
    return body.encode()


@pytest.mark.parametrize("eol", ["\n", "\r\n", "\r"])
def test_get_pdf_removes_the_metadata_line(tmp_path, eol):
    mgr = store(tmp_path)
    path = get_pdf_path("X1", mgr.path)
    os.makedirs(os.path.dirname(path))
    plain = make_pdf(eol)
    with open(path, "wb") as f:
        f.write(plain)
    with pytest.raises(ValueError):
        mgr.get_pdf("X1")
    set_sepa_info(path, {"mref": "X1", "cid": CID})
    with open(path, "rb") as f:
        stored = f.read()
    assert stored != plain and ("%%SEPA ").encode() in stored
    out = tmp_path / "out.pdf"
    assert mgr.get_pdf("x1", save_as=str(out)) == plain
    assert out.read_bytes() == plain
    assert mgr.get_pdf("X1", save_as="") == plain


def test_update_mandate_rules(tmp_path):
    _core.sepa._set_clock(datetime.datetime(2024, 2, 1, 8, 0, 0, 5))
    mgr = store(tmp_path)
    ref = mgr.add_mandate(debtor())
    path = pdf_path(mgr, ref)
    base = get_sepa_info(path)

    def after(**kw):
        mgr.update_mandate(ref, **kw)
        return get_sepa_info(path)

    _core.sepa._set_clock(datetime.datetime(2024, 2, 2, 9, 0, 0))
    rec = after()
    assert rec["modified"] == "2024-02-02T09:00:00"
    assert {k: v for k, v in rec.items() if k != "modified"} == {k: v for k, v in base.items() if k != "modified"}
    cases = [
        ({"executed": "2024-01-31"}, "2024-01-31", False),
        ({"executed": None}, "2024-01-31", False),
        ({"executed": ""}, "2024-01-31", False),
        ({"executed": "2024-01-31T10:00:00"}, "2024-01-31T10:00:00", False),
        ({"executed": datetime.date(2024, 3, 1)}, "2024-03-01", False),
        ({"executed": datetime.datetime(2024, 3, 1, 7, 8, 9, 10)}, "2024-03-01T07:08:09.000010", False),
        ({"executed": False}, None, False),
        ({"closed": True}, None, True),
        ({"closed": False}, None, False),
    ]
    for kw, executed, closed in cases:
        rec = after(**kw)
        assert (rec["executed"], rec["closed"]) == (executed, closed), kw
    before = sha(path)
    for bad in ({"executed": "2024-13-01"}, {"executed": 17}):
        with pytest.raises((ValueError, TypeError)):
            mgr.update_mandate(ref, **bad)
    assert sha(path) == before
    with pytest.raises(ValueError, match="^mandate 'Q1' does not exist$"):
        mgr.update_mandate("Q1")
    assert qpdf_ok(path)


def test_update_of_a_pdf_without_record(tmp_path):
    mgr = store(tmp_path)
    path = get_pdf_path("P1", mgr.path)
    os.makedirs(os.path.dirname(path))
    with open(path, "wb") as f:
        f.write(make_pdf("\n"))
    mgr.update_mandate("P1", executed="2024-05-05")
    assert set(get_sepa_info(path)) == {"executed", "modified"}


def test_archive_mandates(tmp_path):
    mgr = store(tmp_path)
    (tmp_path / "there.zip").write_bytes(b"")
    with pytest.raises(ValueError, match="already exists"):
        mgr.archive_mandates(str(tmp_path / "there.zip"))
    with pytest.raises(NotImplementedError):
        mgr.archive_mandates(str(tmp_path / "new.zip"))
    assert not (tmp_path / "new.zip").exists()


def test_sign_from_a_pdf(tmp_path):
    mgr = store(tmp_path)
    ref = mgr.add_mandate(debtor())
    path = pdf_path(mgr, ref)
    signed_copy = tmp_path / "signed.pdf"
    signed_copy.write_bytes(mgr.get_pdf(ref))          # e.g. signed electronically, without our line
    other = tmp_path / "other.pdf"
    with open(path, "rb") as f:
        other.write_bytes(f.read())
    set_sepa_info(str(other), dict(get_sepa_info(path), mref="M999999"))
    foreign = tmp_path / "foreign.pdf"
    foreign.write_bytes(other.read_bytes())
    set_sepa_info(str(foreign), dict(get_sepa_info(path), cid="DE79ZZZ01234567890"))

    before = sha(path)
    today = datetime.date.today()
    refusals = [
        ((str(tmp_path / "missing.pdf"),), {}, ValueError, "^document '.*missing.pdf' does not exist$"),
        ((str(signed_copy),), {}, ValueError, "^missing mref, could not find barcode$"),
        ((str(signed_copy), ref), {"signed": today + datetime.timedelta(days=1)}, ValueError,
         "^invalid date of signature$"),
        ((str(signed_copy), ref), {"signed": 5}, TypeError, "must be of type date, datetime or str"),
        ((str(signed_copy), "M000777"), {}, ValueError, "^mandate 'M000777' does not exist$"),
        ((str(other), ref), {}, ValueError, "another mandate"),
        ((str(foreign), ref), {}, ValueError, "another mandate"),
    ]
    for args, kw, exc, msg in refusals:
        with pytest.raises(exc, match=msg):
            mgr.sign_mandate(*args, **kw)
        assert sha(path) == before
    assert mgr.sign_mandate(str(signed_copy), ref.lower(), signed="2014-05-01T10:20:30") == ref
    rec = get_sepa_info(path)
    assert rec["signed"] == "2014-05-01"
    assert qpdf_ok(path)
    assert mgr.get_mandate(ref).is_valid() is False   # signed too long ago
    after = sha(path)
    with pytest.raises(ValueError, match="^mandate '%s' already signed$" % ref):
        mgr.sign_mandate(str(signed_copy), ref, signed=today)
    assert sha(path) == after


def test_sign_refuses_a_broken_pdf_and_a_stored_file_without_record(tmp_path):
    mgr = store(tmp_path)
    ref = mgr.add_mandate(debtor())
    path = pdf_path(mgr, ref)
    broken = tmp_path / "broken.pdf"
    broken.write_bytes(b"%PDF-1.4\nno trailer at all\n")
    before = sha(path)
    with pytest.raises(RuntimeError, match="no valid pdf file"):
        mgr.sign_mandate(str(broken), ref)
    assert sha(path) == before
    bare = get_pdf_path("NOREC", mgr.path)
    os.makedirs(os.path.dirname(bare), exist_ok=True)
    with open(bare, "wb") as f:
        f.write(make_pdf("\n"))
    with pytest.raises(RuntimeError, match="^PDF is not a SEPA mandate$"):
        mgr.sign_mandate(str(broken), "norec", signed=datetime.datetime.now())


def test_metadata_line_keeps_mode_and_refuses_read_only(tmp_path):
    mgr = store(tmp_path)
    ref = mgr.add_mandate(debtor())
    path = pdf_path(mgr, ref)
    os.chmod(path, 0o640)
    mgr.update_mandate(ref, closed=True)
    assert os.stat(path).st_mode & 0o777 == 0o640
    if os.geteuid() != 0:
        os.chmod(path, 0o440)
        with pytest.raises(PermissionError):
            mgr.update_mandate(ref, closed=False)


def test_clearing_check_with_the_bank_data(tmp_path):
    # Ledgerix loads once per process: a fresh interpreter with its data.
    from conftest import DATA_DIR, run_python
    data = os.path.join(DATA_DIR, "iban")
    run_python("""
import sys
sys.path.insert(0, %r)
import pytest
from mandate_util import creditor, debtor, store
import pathlib
from ebics import iban
mark = iban.create_iban("10000000", "1234")
mgr = store(pathlib.Path(%r))
assert mgr.scl_check is True
# MARKDEF1100 takes part in credit transfers only.
with pytest.raises(ValueError, match='^SDD not supported by BIC "MARKDEF1100"$'):
    mgr.add_mandate(debtor(iban=mark, bic="MARKDEF1100"))
assert mgr.add_mandate(debtor(), b2b=True) == "M000001"
mgr.scl_check = False
assert mgr.add_mandate(debtor(iban=mark, bic="MARKDEF1100")) == "M000002"
mgr.scl_check = "yes"
assert mgr.scl_check is True
""" % (os.path.dirname(os.path.abspath(__file__)), str(tmp_path)),
               env={"LEDGERIX_BANKCODE_FILE": os.path.join(data, "bankcodes_20250908.txt"),
                    "LEDGERIX_SCL_FILE": os.path.join(data, "scl_20250915.csv")})


def test_metadata_line_under_the_lock(tmp_path):
    from ebics._utils import LockFile
    path = str(tmp_path / "doc.pdf")
    plain = make_pdf("\r\n")
    with open(path, "wb") as f:
        f.write(plain)
    assert get_sepa_info(path) == {} and get_sepa_info(path, get_title=True) == ({}, "")
    set_sepa_info(path, {"mref": "A1", "b2b": False})
    with open(path, "rb") as f:
        grown = f.read()
    line = grown[len(plain) - len(b"startxref\r\n9\r\n%%EOF\r\n"):].split(b"\r\n")[0]
    assert line.startswith(b"%%SEPA ")
    assert len(grown) == len(plain) + len(line) + 2
    assert get_sepa_info(path) == {"mref": "A1", "b2b": False}
    set_sepa_info(path, {})
    assert get_sepa_info(path) == {}
    # Held by someone else: both directions wait, give up, change nothing.
    with open(path, "rb") as f:
        before = f.read()
    with LockFile(path):
        for call in (lambda: get_sepa_info(path), lambda: set_sepa_info(path, {"x": 1})):
            with pytest.raises(RuntimeError, match="^could not acquire lock$"):
                call()
    with open(path, "rb") as f:
        assert f.read() == before
    not_pdf = tmp_path / "x.pdf"
    not_pdf.write_bytes(b"%PSX nothing")
    with pytest.raises(RuntimeError, match="^no valid pdf file$"):
        set_sepa_info(str(not_pdf), {"a": 1})
    assert not_pdf.read_bytes() == b"%PSX nothing"
    with pytest.raises(ValueError, match="file does not exist"):
        get_sepa_info(str(tmp_path / "missing.pdf"))
    with pytest.raises(TypeError):
        set_sepa_info(path, {"bad": object()})
    assert sorted(os.listdir(str(tmp_path))) == ["doc.pdf", "x.pdf"]


def plant_record(path, value):
    """The stored PDF with value as its record's JSON, whatever it is."""
    with open(path, "rb") as f:
        data = f.read()
    head, sep, tail = data.rpartition(b"\n%%SEPA ")
    if sep:
        data = head + tail[tail.index(b"\n"):]
    at = data.rindex(b"\nstartxref")
    line = b"\n%%SEPA " + base64.b64encode(json.dumps(value).encode())
    with open(path, "wb") as f:
        f.write(data[:at] + line + data[at:])


def test_generated_reference_follows_the_same_rule(tmp_path):
    mgr = store(tmp_path)
    cfg = os.path.join(mgr.path, ".sepa")
    with open(cfg, "w") as f:
        f.write(CID + "\nM \n000000\n")
    with pytest.raises(ValueError, match="^mref contains invalid characters$"):
        mgr.add_mandate(debtor())
    with open(cfg) as f:
        assert f.read().splitlines()[2] == "000001"  # its number is consumed
    assert not os.path.lexists(pdf_path(mgr, "M 000001"))


def test_a_stored_reference_with_a_blank_stays_usable(tmp_path):
    # Written before references were checked: read, updated and closed as it is.
    mgr = store(tmp_path)
    ref = mgr.add_mandate(debtor(), signature="J\u00fcrgen M\u00fcller")
    old = pdf_path(mgr, "M 1")
    os.makedirs(os.path.dirname(old), exist_ok=True)
    with open(pdf_path(mgr, ref), "rb") as src, open(old, "wb") as dst:
        dst.write(src.read())
    set_sepa_info(old, dict(get_sepa_info(old), mref="M 1"))
    assert mgr.get_mandate("m 1").mref == "M 1"
    assert mgr.get_account("M 1").mandate.mref == "M 1"
    mgr.update_mandate("M 1", closed=True)
    assert get_sepa_info(old)["closed"] is True


@pytest.mark.parametrize("planted", ["copy", "rename", "link"])
def test_a_stored_pdf_of_another_reference_is_refused(tmp_path, planted):
    mgr = store(tmp_path)
    a = mgr.add_mandate(debtor())
    b = mgr.add_mandate(debtor(), signature="J\u00fcrgen M\u00fcller")
    pa, pb = pdf_path(mgr, a), pdf_path(mgr, b)
    os.remove(pa)
    if planted == "copy":
        with open(pb, "rb") as src, open(pa, "wb") as dst:
            dst.write(src.read())
    elif planted == "rename":
        os.rename(pb, pa)
    else:
        os.symlink(pb, pa)
    signed = tmp_path / "signed.pdf"
    signed.write_bytes(make_pdf("\n"))
    before = tree_digest(mgr.path)
    message = "^mandate '%s' holds the record of mandate '%s'$"
    for call in (lambda: mgr.get_mandate(a.lower()), lambda: mgr.get_account(a.lower()),
                 lambda: mgr.update_mandate(a.lower(), executed="2024-01-31"),
                 lambda: mgr.update_mandate(a.lower(), closed=True)):
        with pytest.raises(ValueError, match=message % (a.lower(), b)):
            call()
    with pytest.raises(ValueError, match=message % (a, b)):
        mgr.sign_mandate(str(signed), a)
    assert tree_digest(mgr.path) == before
    # The reference as recorded in another letter case is the same one.
    lower = mgr.add_mandate(debtor(), mref="low-1")
    assert mgr.get_mandate("LOW-1").mref == lower
    mgr.update_mandate("Low-1", closed=True)


def test_signing_refuses_the_returned_copy_of_another_mandate(tmp_path):
    from ebics._utils import FPDF
    mgr = store(tmp_path)
    a = mgr.add_mandate(debtor())
    b = mgr.add_mandate(debtor())
    copy_a = tmp_path / "copy-a.pdf"
    copy_a.write_bytes(mgr.get_pdf(a))          # as the debtor gets it, signed and sent back
    # The same copy with the subject as a hex string (UTF-16BE).
    hex_subject = b"<FEFF" + "".join("%04X" % ord(c) for c in a).encode() + b">"
    as_hex = tmp_path / "hex.pdf"
    as_hex.write_bytes(copy_a.read_bytes().replace(b"/Subject (%s)" % a.encode(), b"/Subject " + hex_subject))
    assert as_hex.read_bytes() != copy_a.read_bytes()
    before = tree_digest(mgr.path)
    for doc in (copy_a, as_hex):
        with pytest.raises(ValueError, match="^document belongs to another mandate$"):
            mgr.sign_mandate(str(doc), b)
        assert tree_digest(mgr.path) == before

    def made(name, subject):
        doc = FPDF()
        doc.add_page()
        if subject is not None:
            doc.set_subject(subject)
        doc.output(str(tmp_path / name), "F")
        return str(tmp_path / name)

    # Documents that name no other reference sign under the one given.
    assert mgr.sign_mandate(str(copy_a), a.lower()) == a
    assert mgr.sign_mandate(made("none.pdf", None), b) == b
    c = mgr.add_mandate(debtor())
    assert mgr.sign_mandate(made("text.pdf", "Signed SEPA mandate"), c) == c
    for ref in (a, b, c):
        assert get_sepa_info(pdf_path(mgr, ref))["signed"] is not None


def test_set_sepa_info_without_data_only_reads(tmp_path):
    mgr = store(tmp_path)
    ref = mgr.add_mandate(debtor())
    bare = tmp_path / "bare.pdf"
    bare.write_bytes(make_pdf("\r\n"))
    for path in (pdf_path(mgr, ref), str(bare)):
        with open(path, "rb") as f:
            before = f.read()
        assert set_sepa_info(path, None) is None
        assert set_sepa_info(path=path, data=None) is None
        with open(path, "rb") as f:
            assert f.read() == before
    assert get_sepa_info(pdf_path(mgr, ref))["mref"] == ref
    not_pdf = tmp_path / "x.pdf"
    not_pdf.write_bytes(b"%PSX nothing")
    with pytest.raises(RuntimeError, match="^no valid pdf file$"):
        set_sepa_info(str(not_pdf), None)
    assert not_pdf.read_bytes() == b"%PSX nothing"
    assert sorted(os.listdir(str(tmp_path))) == ["bare.pdf", "store", "x.pdf"]


@pytest.mark.parametrize("value", [None, [], 0, 0.0, "", False, {}], ids=repr)
def test_an_empty_record_is_no_mandate_on_every_path(tmp_path, value):
    mgr = store(tmp_path)
    ref = mgr.add_mandate(debtor())
    path = pdf_path(mgr, ref)
    plant_record(path, value)
    assert get_sepa_info(path) == value
    doc = tmp_path / "signed.pdf"
    doc.write_bytes(make_pdf("\n"))
    before = tree_digest(mgr.path)
    for call in (lambda: Mandate(path), lambda: mgr.get_mandate(ref), lambda: mgr.get_account(ref),
                 lambda: mgr.sign_mandate(str(doc), ref)):
        with pytest.raises(RuntimeError, match="^PDF is not a SEPA mandate$"):
            call()
    assert tree_digest(mgr.path) == before
