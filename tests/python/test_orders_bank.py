"""Transactions and order types against the loopback test bank: segmented
uploads and downloads, receipts, archives, the distributed signature, the
access lock, and the limits on what a bank can make the client hold."""

import base64
import datetime
import hashlib
import io
import logging
import os
import zipfile
import zlib

import pytest

import ebics.client as client
from ebics._utils import XML
from ebics.swift import parse_mt940
from ebicsbank import fixtures

EbicsClient = client.EbicsClient
EbicsFunctionalError = client.EbicsFunctionalError
EbicsTechnicalError = client.EbicsTechnicalError
SEGMENT = 1048576


@pytest.fixture(scope="module")
def key_sets():
    """One key set per signature version, made once."""
    out = {}
    for version in ("A005", "A006"):
        keys = {}
        EbicsClient(keys, "secret", "http://127.0.0.1:9/", "X", "PARTNER", "USER", keyversion=version)
        out[version] = keys
    return out


def ready_client(bank, key_sets, version="A006", userid="USER", **subscriber):
    bank.add_subscriber("PARTNER", userid, **subscriber)
    c = EbicsClient(dict(key_sets[version]), "secret", bank.url, bank.host_id, "PARTNER", userid,
                    keyversion=version)
    c.INI()
    c.HIA()
    c.HPB()
    c.activate_bank_keys()
    return c


@pytest.fixture
def ebics(bank, key_sets):
    return ready_client(bank, key_sets)


def assert_all_valid(bank):
    assert bank.journal and all(j["valid"] for j in bank.journal), bank.journal


@pytest.fixture(autouse=True)
def every_request_validates(bank):
    # Whatever a test makes the client send, the bank found it valid against
    # the H004 schemas.
    yield
    assert all(j["valid"] for j in bank.journal), [j for j in bank.journal if not j["valid"]]


@pytest.mark.parametrize("version", ["A005", "A006"])
def test_three_segment_upload_arrives_byte_for_byte(bank, key_sets, version):
    c = ready_client(bank, key_sets, version)
    # Incompressible data: 2.1 MB packs to about 2.8 million characters.
    data = os.urandom(2100000) + b"\r\nend\n"
    order_id = c.upload(" cct ", data)
    up = bank.uploads[-1]
    assert up["data"] == data
    assert (up["order_type"], up["segments"], up["signature_version"]) == ("CCT", 3, version)
    assert order_id == up["order_id"]
    phases = [j["phase"] for j in bank.journal if j["order_type"] == "CCT" or j["phase"] == "Transfer"]
    assert phases[-4:] == ["Initialisation", "Transfer", "Transfer", "Transfer"]
    assert c.last_trans_id is None  # uploads leave it alone
    assert_all_valid(bank)


def test_upload_of_nothing_sends_nothing(bank, ebics):
    before = bank.request_count
    with pytest.raises(ValueError, match="no order data"):
        ebics.upload("CCT", b"")
    assert bank.request_count == before


def test_three_segment_statement_download_and_receipts(bank, ebics):
    text = fixtures.mt940()
    bank.add_download("STA", text)
    z = zlib.compress(text)
    packed = (len(z) // 16 + 1) * 16 * 4 // 3 + 4
    bank.segment_size = packed // 3 + 4
    got = ebics.STA("2014-01-01", "2014-01-31")
    assert got == text
    tid = ebics.last_trans_id
    assert tid and [j["phase"] for j in bank.journal[-3:]] == ["Initialisation", "Transfer", "Transfer"]
    # A negative receipt leaves the data at the bank, a positive one takes it.
    ebics.confirm_download(success=False)
    assert (bank.journal[-1]["receipt"], bank.journal[-1]["technical"]) == ("1", "011001")
    parsed = ebics.STA(parsed=True)
    assert parsed == parse_mt940(text) and isinstance(parsed, list)
    ebics.confirm_download()
    assert (bank.journal[-1]["receipt"], bank.journal[-1]["technical"]) == ("0", "011000")
    with pytest.raises(EbicsFunctionalError) as e:
        ebics.STA()
    assert e.value.code == EbicsFunctionalError.EBICS_NO_DOWNLOAD_DATA_AVAILABLE
    assert ebics.last_trans_id is None
    with pytest.raises(ValueError, match="missing transaction id"):
        ebics.confirm_download()
    # An explicit id reaches the bank, which has closed that transaction.
    with pytest.raises(EbicsTechnicalError) as e:
        ebics.confirm_download(tid)
    assert e.value.code == EbicsTechnicalError.EBICS_TX_UNKNOWN_TXID
    assert_all_valid(bank)


@pytest.mark.parametrize("fault", [None, "numeric_last_segment"])
def test_last_segment_read_as_a_boolean(bank, ebics, fault):
    data = os.urandom(5000)
    bank.add_download("PTK", data)
    bank.segment_size = 2000
    if fault:
        bank.fault = fault
    assert ebics.PTK() == data
    assert [j["phase"] for j in bank.journal[-4:]] == ["Initialisation", "Transfer", "Transfer", "Transfer"]


@pytest.mark.parametrize("method, fixture", [
    ("HAC", fixtures.hac), ("HKD", fixtures.hkd), ("HTD", fixtures.htd), ("HPD", fixtures.hpd),
    ("HAA", fixtures.haa)])
def test_information_downloads_raw_and_parsed(bank, ebics, method, fixture):
    doc = fixture()
    bank.add_download(method, doc)
    assert getattr(ebics, method)() == doc
    parsed = getattr(ebics, method)(parsed=True)
    assert parsed == XML(doc).to_dict() and len(parsed) == 1


def test_archives_equal_zipfile(bank, ebics):
    archive = fixtures.camt_zip()
    bank.add_download("C53", archive)
    members = ebics.C53()
    with zipfile.ZipFile(io.BytesIO(archive)) as zf:
        assert members == {n: zf.read(n) for n in zf.namelist()}
    bank.add_download("CDZ", fixtures.empty_zip())
    assert ebics.CDZ(parsed=True) == {}
    bank.add_download("CRZ", fixtures.zip_non_xml_member())
    with pytest.raises(SyntaxError):
        ebics.CRZ(parsed=True)
    assert ebics.last_trans_id  # names the transaction that brought it


@pytest.mark.parametrize("method", ["C52", "C53", "C54", "CRZ", "CDZ"])
@pytest.mark.parametrize("parsed", [False, True])
def test_archive_with_two_members_of_one_name_is_refused(bank, ebics, method, parsed):
    # Two statements, one name: returning either would drop the other.
    bank.add_download(method, fixtures.zip_duplicate_name())
    with pytest.raises(ValueError, match="^the archive holds two members named camt053.xml$"):
        getattr(ebics, method)(parsed=parsed)
    assert ebics.last_trans_id  # the download stays open for a negative receipt


def test_zip_bomb_and_endless_download_end_in_clear_errors(bank, ebics):
    bank.add_download("C53", fixtures.camt_zip())
    bank.set_fault("zip_bomb", size=4 << 30)
    with pytest.raises(ValueError, match="limit"):
        ebics.C53()
    bank.clear_faults()
    bank.add_download("STA", fixtures.mt940())
    bank.segment_size = 64
    # The real count announced, or the largest count taken: the client stops
    # at the announced count, or once the order data has ended.
    for announced in (None, 10000):
        bank.clear_faults()
        bank.set_fault("endless_download", num_segments=announced)
        before = bank.request_count
        with pytest.raises(EbicsTechnicalError) as e:
            ebics.STA()
        assert e.value.code == EbicsTechnicalError.EBICS_TX_SEGMENT_NUMBER_EXCEEDED
        assert bank.request_count - before < 200


@pytest.mark.parametrize("value", ["0", "-1", "+1", " 1", "1.0", "", "0x10", "10001", str(10 ** 9),
                                   str(2 ** 63), str(2 ** 64)])
def test_a_segment_count_the_loop_cannot_trust_is_refused_at_once(bank, ebics, value):
    bank.add_download("STA", fixtures.mt940())
    bank.set_fault("num_segments", value=value)
    before = bank.request_count
    with pytest.raises(ValueError, match="^invalid NumSegments in the bank's answer: "):
        ebics.STA()
    assert bank.request_count == before + 1 and ebics.last_trans_id is None


@pytest.mark.parametrize("value", ["1", "01", "10000"])
def test_a_segment_count_within_the_cap_is_taken(bank, ebics, value):
    bank.add_download("STA", fixtures.mt940())
    bank.set_fault("num_segments", value=value)
    assert ebics.STA() == fixtures.mt940()


def test_version_query(bank, ebics, key_sets):
    assert ebics.HEV() == {"H004": "02.50"}
    # No keys needed: a client the bank has never seen asks too.
    fresh = EbicsClient(dict(key_sets["A006"]), "secret", bank.url, bank.host_id, "NEW", "NEW")
    assert fresh.HEV() == {"H004": "02.50"}
    bank.set_fault("hev_code", code="061001", text="[EBICS_AUTHENTICATION_FAILED] refused")
    with pytest.raises(EbicsTechnicalError) as e:
        ebics.HEV()
    assert e.value.code == 61001


def pending(bank, data=b"<Document>pay\r\nment</Document>\n", order_type="CCT", partner="PARTNER"):
    order_id = bank.add_pending_order(order_type, data, originator=(partner, "OTHER"))
    entry = [p for p in bank.pending_orders if p["order_id"] == order_id][0]
    return order_id, entry


def test_hvu_with_two_order_types_validates_at_the_bank(bank, ebics):
    order_id, _ = pending(bank)
    listing = ebics.HVU(["CCT", "CDD"])
    assert order_id.encode() in listing
    assert ebics.HVZ(("CCT",), parsed=True)
    assert_all_valid(bank)


def test_hvd_and_hvt_look_the_order_type_up(bank, ebics):
    order_id, _ = pending(bank)
    assert ebics.HVD(order_id, parsed=True)
    assert [j["order_type"] for j in bank.journal if j["phase"] == "Initialisation"][-2:] == ["HVU", "HVD"]
    assert ebics.HVT(order_id, "CCT", source=True, limit=10, offset=0)
    with pytest.raises(ValueError, match='order "NOPE" not found'):
        ebics.HVD("NOPE")
    assert_all_valid(bank)


@pytest.mark.parametrize("version", ["A005", "A006"])
def test_hve_signs_over_the_data_digest(bank, key_sets, version):
    c = ready_client(bank, key_sets, version)
    order_id, entry = pending(bank)
    assert c.HVE(order_id) is None
    assert ("PARTNER", "USER") in [tuple(s) for s in entry["signers"]] or entry["state"] == "done"
    # With both given, nothing is looked up; a hash the listing contradicts
    # is refused before anything is signed.
    order2, entry2 = pending(bank, b"other order")
    digest = base64.b64encode(entry2["digest"]).decode()
    c.HVE(order2, "CCT", digest)
    wrong = base64.b64encode(hashlib.sha256(b"x").digest()).decode()
    order3, _ = pending(bank, b"third")
    with pytest.raises(ValueError, match="differs"):
        c.HVE(order3, hash=wrong)
    assert_all_valid(bank)


def test_the_literal_hve_signature_is_refused(bank, ebics):
    # Signing the digest bytes like order data (CR, LF and Ctrl-Z stripped,
    # hashed again for A006) is not the signature the bank checks.
    order_id, entry = pending(bank)
    params = {"PartnerID": "PARTNER", "OrderType": "CCT", "OrderID": order_id}
    with pytest.raises(EbicsFunctionalError) as e:
        ebics.upload("HVE", entry["digest"], params)
    assert e.value.code == EbicsFunctionalError.EBICS_SIGNATURE_VERIFICATION_FAILED
    assert entry["state"] == "pending"


def test_hvs_cancels_and_unknown_orders(bank, ebics):
    order_id, entry = pending(bank)
    ebics.HVS(order_id)
    assert [p["state"] for p in bank.pending_orders if p["order_id"] == order_id] == ["cancelled"]
    bank.reset()
    with pytest.raises(ValueError, match='order "A999" not found'):
        ebics.HVE("A999")  # an empty queue answers 090005


def test_spr_locks_the_user(bank, ebics):
    ebics.SPR()
    assert bank.state("PARTNER", "USER") == "suspended"
    with pytest.raises(EbicsTechnicalError) as e:
        ebics.STA()
    assert e.value.code == 91002


def test_order_types_are_logged_as_sent(bank, ebics, caplog):
    order_id, _ = pending(bank)
    with caplog.at_level(logging.INFO, logger="ebics.client"):
        ebics.upload(" cct ", b"<Document/>")
        ebics.HVE(order_id)
    records = [r for r in caplog.records if r.msg == "process order type %s"]
    assert [r.args for r in records] == [("CCT",), ("HVZ",), ("HVE",)]


def test_sepa_documents_reach_the_bank_as_rendered(bank, ebics):
    from ebics.sepa import Account, SEPACreditTransfer, SEPADirectDebit
    firm = Account(("DE89370400440532013000", "COBADEFFXXX"), "Firma GmbH")
    firm.set_creditor_id("DE98ZZZ09999999999")
    other = Account(("DE02120300000000202051", "BYLADEM1001"), "Max Mustermann")
    other.set_mandate("M-1", datetime.date.today() - datetime.timedelta(days=30), first=True, last=False)
    transfer = SEPACreditTransfer(firm)
    transfer.add_transaction(other, 12.5, "Rechnung 1")
    order_id = transfer.send(ebics)
    assert bank.uploads[-1]["order_type"] == "CCT" and order_id == bank.uploads[-1]["order_id"]
    assert b"<PmtMtd>TRF</PmtMtd>" in bank.uploads[-1]["data"]
    debit = SEPADirectDebit("COR1", firm)
    debit.add_transaction(other, 3.0, "Beitrag")
    with pytest.raises(TypeError, match="SEPA document must be of type 'CORE', got 'COR1'"):
        ebics.CDD(debit)
    ebics.CD1(debit)
    assert bank.uploads[-1]["order_type"] == "CD1" and b"<Cd>COR1</Cd>" in bank.uploads[-1]["data"]
    # The rendered file as a bytearray travels as it is; a document of the
    # other class is refused by its type before anything is sent.
    rendered = transfer.render()
    order_id = ebics.CCT(bytearray(rendered))
    assert bank.uploads[-1]["data"] == rendered and order_id == bank.uploads[-1]["order_id"]
    before = bank.request_count
    with pytest.raises(TypeError, match=r"^CCT\(\) document must be a SEPACreditTransfer or its XML"):
        ebics.CCT(debit)
    assert bank.request_count == before


def test_missing_url_fails_before_anything_is_packed_or_sent(bank, ebics):
    keys = ebics._keys
    offline = EbicsClient(keys, "secret", "", bank.host_id, "PARTNER", "USER")
    before = bank.request_count
    for call in (lambda: offline.upload("CCT", b"<Document/>"), lambda: offline.STA(), lambda: offline.SPR(),
                 lambda: offline.HEV()):
        with pytest.raises(ValueError, match="Missing EBICS url"):
            call()
    assert bank.request_count == before


def test_date_ranges_on_the_wire(bank, ebics):
    today = datetime.date.today().isoformat()
    bank.add_download("STA", b"open", start="2014-01-01", end=today)
    bank.add_download("STA", b"up to", start="2000-01-01", end="2014-01-31")
    bank.add_download("C53", fixtures.camt_zip(), start="2014-01-01", end="2014-01-31")
    assert ebics.STA(end=datetime.date(2014, 1, 31)) == b"up to"
    assert ebics.STA("2014-01-01") == b"open"
    assert ebics.C53("2014-01-01T08:00:00", "2014-01-31")


@pytest.mark.parametrize("fault, options, message", [
    ("foreign_transaction_key", {}, "transaction key"),
    ("drop_element", {"name": "TransactionID"}, "missing element in the bank's answer: TransactionID"),
    ("drop_element", {"name": "OrderData"}, "missing element in the bank's answer: OrderData"),
])
def test_broken_download_answers_end_in_clear_errors(bank, ebics, fault, options, message):
    bank.add_download("STA", fixtures.mt940())
    bank.set_fault(fault, order_type="STA")
    bank.faults[fault].update(options)  # set_fault's own first parameter is called name
    with pytest.raises(ValueError, match=message):
        ebics.STA()
