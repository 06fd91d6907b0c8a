"""Order-type methods of EbicsClient without a bank: signatures, date
parameters, archives, the checks of SEPA payment files, and the packing of
order data against Python's own zlib, cryptography and base64."""

import base64
import datetime
import inspect
import io
import os
import zipfile
import zlib

import pytest

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

import ebics.client as client
import ebics.sepa as sepa
from ebics import _core

EbicsClient = client.EbicsClient
F = _core.client.orders.frame
DATA = os.path.join(os.environ.get("EBICS_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", "..")),
                    "tests", "data", "zip")


@pytest.fixture(scope="module")
def ebics_client():
    # No bank keys: every request is refused before it is built, so a check
    # that passes shows as "Bank public keys missing".
    return EbicsClient({}, "secret", "http://127.0.0.1:9/", "HOST", "PARTNER", "USER")


NO_KEYS = r"Bank public keys missing \(call HPB first\)"


def test_method_signatures():
    want = {
        "upload": "(self, order_type, data, params=None)",
        "download": "(self, order_type, params=None)",
        "confirm_download": "(self, trans_id=None, success=True)",
        "HEV": "(self)",
        "STA": "(self, start=None, end=None, parsed=False)",
        "VMK": "(self, start=None, end=None, parsed=False)",
        "PTK": "(self, start=None, end=None)",
        "HAC": "(self, start=None, end=None, parsed=False)",
        "HKD": "(self, parsed=False)", "HTD": "(self, parsed=False)",
        "HPD": "(self, parsed=False)", "HAA": "(self, parsed=False)",
        "C52": "(self, start=None, end=None, parsed=False)",
        "C53": "(self, start=None, end=None, parsed=False)",
        "C54": "(self, start=None, end=None, parsed=False)",
        "CRZ": "(self, parsed=False)", "CDZ": "(self, parsed=False)",
        "CCT": "(self, document)", "CDD": "(self, document)",
        "CD1": "(self, document)", "CDB": "(self, document)",
        "HVU": "(self, ordertypes=None, parsed=False)",
        "HVZ": "(self, ordertypes=None, parsed=False)",
        "HVD": "(self, orderid, ordertype=None, partnerid=None, parsed=False)",
        "HVT": "(self, orderid, ordertype=None, source=False, limit=100, offset=0, partnerid=None, parsed=False)",
        "HVE": "(self, orderid, ordertype=None, hash=None, partnerid=None)",
        "HVS": "(self, orderid, ordertype=None, hash=None, partnerid=None)",
        "SPR": "(self)",
    }
    got = {name: str(inspect.signature(getattr(EbicsClient, name))) for name in want}
    assert got == want
    with pytest.raises(TypeError, match="unexpected keyword argument 'parsed'"):
        EbicsClient.PTK(None, parsed=True)


def test_declarations_return_the_function_itself():
    def method():
        pass
    for name in ("standard_order_params", "generic_order_params", "distinct_order_params"):
        assert F[name](method) is method
    assert EbicsClient._DISTINCT_ORDER_PARAMS["method"] == "method"
    del EbicsClient._DISTINCT_ORDER_PARAMS["method"]


@pytest.mark.parametrize("start, end, want", [
    (None, None, {}),
    ("", None, {}),
    (None, "2000-06-30", ("2000-01-01", "2000-06-30")),
    ("2014-01-01T10:11:12", datetime.date(2014, 2, 1), ("2014-01-01", "2014-02-01")),
    (b"2014-03-01", datetime.datetime(2014, 1, 1, 23, 59), ("2014-03-01", "2014-01-01")),
    (datetime.date(2014, 1, 1), None, ("2014-01-01", datetime.date.today().isoformat())),
])
def test_create_date_params(start, end, want):
    got = F["create_date_params"](start, end)
    if want == {}:
        assert got == {}
    else:
        assert got == {"DateRange": {"Start": want[0], "End": want[1]}}
        assert list(got["DateRange"]) == ["Start", "End"]


@pytest.mark.parametrize("start, error", [
    ("2014-02-30", ValueError), ("01.02.2014", ValueError), (20140101, AttributeError)])
def test_create_date_params_refuses(ebics_client, start, error):
    with pytest.raises(error):
        F["create_date_params"](start, None)
    with pytest.raises(error):
        ebics_client.STA(start)


def test_extract_zipfile_equals_zipfile():
    for name in ("names.zip", "empty.zip"):
        with open(os.path.join(DATA, name), "rb") as f:
            raw = f.read()
        with zipfile.ZipFile(io.BytesIO(raw)) as zf:
            want = {n: zf.read(n) for n in zf.namelist()}
        assert F["extract_zipfile"](io.BytesIO(raw)) == want
    # Parsed, each member on its own; a directory entry is no XML document.
    members = [("a.xml", b"<ns:a xmlns:ns='urn:x'><b>1</b></ns:a>"), ("c.xml", b"<c x='1'/>")]
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as zf:
        for n, d in members:
            zf.writestr(n, d)
    assert F["extract_zipfile"](buf, parse_xml=1) == {"a.xml": {"a": {"b": "1"}}, "c.xml": {"c": {"@x": "1"}}}
    with open(os.path.join(DATA, "names.zip"), "rb") as f:
        with pytest.raises(SyntaxError):
            F["extract_zipfile"](f, True)


@pytest.mark.parametrize("parse_xml", [False, True])
def test_extract_zipfile_refuses_two_members_of_one_name(parse_xml):
    # zipfile hands out the last a.xml of members.zip and drops the first.
    with open(os.path.join(DATA, "members.zip"), "rb") as f:
        raw = f.read()
    assert zipfile.ZipFile(io.BytesIO(raw)).namelist().count("a.xml") == 2
    with pytest.raises(ValueError, match="^the archive holds two members named a.xml$"):
        F["extract_zipfile"](io.BytesIO(raw), parse_xml)


def test_extract_zipfile_errors():
    with pytest.raises(zipfile.BadZipFile):
        F["extract_zipfile"](io.BytesIO(b"PK\x03\x04 not really"))
    with open(os.path.join(DATA, "lying.zip"), "rb") as f:
        with pytest.raises(zipfile.BadZipFile):
            F["extract_zipfile"](f)
    with pytest.raises(TypeError, match="unexpected keyword argument 'parsed'"):
        F["extract_zipfile"](io.BytesIO(b""), parsed=True)


PAIN001 = "<?xml version='1.0'?><Document><PmtMtd>TRF</PmtMtd></Document>"
PAIN008 = "<Document><PmtMtd>DD</PmtMtd><Cd>%s</Cd></Document>"


# Documents of any type: the document's own type is read-only.
class OtherTransfer(sepa.SEPACreditTransfer):
    type = None

    def __init__(self, type):
        self.type = type
        self.rendered = 0

    def render(self):
        self.rendered += 1
        return PAIN001


class Debit(sepa.SEPADirectDebit):
    type = None

    def __init__(self, type):
        self.type = type

    def render(self):
        return PAIN008 % self.type


@pytest.mark.parametrize("method, document, error, message", [
    ("CCT", OtherTransfer("XYZ"), TypeError, "SEPA document must be of type 'TRF', got 'XYZ'"),
    ("CDD", Debit("COR1"), TypeError, "SEPA document must be of type 'CORE', got 'COR1'"),
    ("CCT", PAIN008 % "CORE", ValueError, "expected SEPA TRF document"),
    ("CDD", PAIN001, ValueError, "expected SEPA DD CORE document"),
    ("CDB", PAIN008 % " B2B", ValueError, "expected SEPA DD B2B document"),
    ("CD1", "", ValueError, "expected SEPA DD COR1 document"),
    ("CCT", Debit("CORE"), TypeError,
     "CCT() document must be a SEPACreditTransfer or its XML as str or a bytes-like object, not Debit"),
    ("CDD", None, TypeError,
     "CDD() document must be a SEPADirectDebit or its XML as str or a bytes-like object, not NoneType"),
    ("CDD", OtherTransfer("TRF"), TypeError, "must be a SEPADirectDebit or its XML"),
    ("CD1", 42, TypeError, "must be a SEPADirectDebit or its XML as str or a bytes-like object, not int"),
    ("CDB", ["<PmtMtd>DD</PmtMtd><Cd>B2B</Cd>"], TypeError, "not list"),
    ("CCT", bytearray((PAIN008 % "CORE").encode()), ValueError, "expected SEPA TRF document"),
    ("CDD", memoryview(PAIN001.encode()), ValueError, "expected SEPA DD CORE document"),
])
def test_sepa_uploads_refuse_the_wrong_payment(ebics_client, method, document, error, message):
    with pytest.raises(error) as e:
        getattr(ebics_client, method)(document)
    assert message in str(e.value)


@pytest.mark.parametrize("method, document", [
    ("CCT", OtherTransfer("TRF")), ("CCT", PAIN001), ("CD1", Debit("COR1")),
    ("CDD", PAIN008 % "CORE" + "<Cd>COR1</Cd>"), ("CD1", (PAIN008 % "CORE" + "<Cd>COR1</Cd>").encode()),
    # The payment file as any bytes-like object, as upload() takes its data.
    ("CCT", bytearray(PAIN001.encode())), ("CDB", memoryview((PAIN008 % "B2B").encode())),
])
def test_sepa_uploads_pass_the_right_payment_on(ebics_client, method, document):
    with pytest.raises(ValueError, match=NO_KEYS):
        getattr(ebics_client, method)(document)


def test_hvu_order_types_must_be_texts(ebics_client):
    with pytest.raises(TypeError, match="sequence item 1: expected str instance, int found"):
        ebics_client.HVU(["CCT", 1])
    with pytest.raises(ValueError, match=NO_KEYS):
        ebics_client.HVU(("CCT",))


def test_upload_refuses_empty_order_data_but_not_for_signature_orders(ebics_client):
    with pytest.raises(ValueError, match="no order data"):
        ebics_client.upload(" cct ", b"")
    with pytest.raises(TypeError):
        ebics_client.upload("CCT", None)
    for order_type in ("HVE", "hvs", "SPR"):
        with pytest.raises(ValueError, match=NO_KEYS):
            ebics_client.upload(order_type, b"")


def test_confirm_download_needs_a_transaction(ebics_client):
    with pytest.raises(ValueError, match="missing transaction id"):
        ebics_client.confirm_download()
    with pytest.raises(ValueError, match="missing transaction id"):
        ebics_client.confirm_download("", success=False)


def python_pack(data, key):
    z = zlib.compress(data)
    pad = 16 - len(z) % 16
    enc = Cipher(algorithms.AES(key), modes.CBC(b"\0" * 16)).encryptor()
    return base64.b64encode(enc.update(z + b"\0" * (pad - 1) + bytes([pad])) + enc.finalize()).decode()


@pytest.mark.parametrize("size", [0, 1, 196607, 196609, 3 << 20])
def test_pack_and_unpack_agree_with_python(size):
    key = os.urandom(16)
    data = os.urandom(size // 2) + b"statement line\n" * (size // 30)
    packed = _core.client.pack(data, key)
    assert packed == python_pack(data, key)
    assert _core.client.unpack(packed, key) == data
    with pytest.raises(zlib.error):
        _core.client.unpack(base64.b64encode(os.urandom(64)).decode(), None)


def test_text_order_data_is_strict_utf8(ebics_client):
    with pytest.raises(UnicodeEncodeError):
        ebics_client.upload("CCT", "<PmtMtd>TRF</PmtMtd>\udc80")
    with pytest.raises(UnicodeEncodeError):
        ebics_client.CCT("<PmtMtd>TRF</PmtMtd>\udc80")
