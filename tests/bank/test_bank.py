"""The test bank's own tests.

The requests here come from a small client written in this file with lxml and cryptography alone,
apart from the bank's code, so that the bank is checked against a second reading of the protocol;
the bank's answers are checked with xmlsec1 and the H004 schemas.
"""

import base64
import datetime
import hashlib
import io
import os
import ssl
import subprocess
import sys
import time
import urllib.error
import urllib.request
import zipfile
import zlib

import pytest
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa, utils
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from lxml import etree

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from ebicsbank import TestBank, fixtures  # noqa: E402

SCHEMAS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data", "schemas", "ebics-h004")
NS = "urn:org:ebics:H004"
DSNS = "http://www.w3.org/2000/09/xmldsig#"
S001 = "http://www.ebics.org/S001"
H000 = "http://www.ebics.org/H000"
E = "{%s}" % NS
DS = "{%s}" % DSNS


def _schema(name):
    return etree.XMLSchema(etree.parse(os.path.join(SCHEMAS, name)))


H004_SCHEMA = _schema("ebics_H004.xsd")


def assert_valid(root, schema=H004_SCHEMA):
    assert schema.validate(root.getroottree()), schema.error_log


# --- an independent EBICS client ---------------------------------------------------------------

def b64(data):
    return base64.b64encode(data).decode()


def int_b64(n):
    return b64(n.to_bytes((n.bit_length() + 7) // 8, "big"))


def clean(data):
    return data.replace(b"\r", b"").replace(b"\n", b"").replace(b"\x1a", b"")


def aes(key, data, decrypt=False):
    c = Cipher(algorithms.AES(key), modes.CBC(bytes(16)))
    if decrypt:
        d = c.decryptor()
        raw = d.update(data) + d.finalize()
        return raw[:-raw[-1]]
    pad = 16 - len(data) % 16
    e = c.encryptor()
    return e.update(data + bytes(pad - 1) + bytes([pad])) + e.finalize()


def pubkey_hash(key):
    n = key.public_numbers()
    return hashlib.sha256(("%x %x" % (n.e, n.n)).encode()).digest()


def c14n(el):
    # libxml2 writes a spurious xmlns="" on some descendants of a canonicalised subtree.
    return etree.tostring(el, method="c14n").replace(b' xmlns=""', b"")


class Client:
    def __init__(self, bank, partner="PARTNER", user="USER", sig_version="A006", url=None):
        self.bank, self.partner, self.user, self.sig_version = bank, partner, user, sig_version
        self.url = url or bank.url
        self.host_id = bank.host_id
        self.a, self.x, self.e = (rsa.generate_private_key(65537, 2048) for _ in range(3))
        self.bank_x = self.bank_e = None

    # documents

    def _root(self, name, ds=True):
        nsmap = {None: NS, "ds": DSNS} if ds else {None: NS}
        return etree.Element(E + name, nsmap=nsmap, Version="H004", Revision="1")

    def _static(self, root, order_type, attribute, nonce=True, params=None, digests=False,
                num_segments=None, phase=None):
        header = etree.SubElement(root, E + "header", authenticate="true")
        static = etree.SubElement(header, E + "static")
        sub = lambda p, n, t=None, **a: _sub(p, E + n, t, **a)
        sub(static, "HostID", self.host_id)
        if nonce:
            sub(static, "Nonce", os.urandom(16).hex().upper())
            sub(static, "Timestamp", datetime.datetime.utcnow().strftime("%Y-%m-%dT%H:%M:%SZ"))
        sub(static, "PartnerID", self.partner)
        sub(static, "UserID", self.user)
        sub(static, "Product", "bank test", Language="de")
        details = sub(static, "OrderDetails")
        sub(details, "OrderType", order_type)
        sub(details, "OrderAttribute", attribute)
        if params is not None:
            _params(sub(details, params[0]), params[1])
        if digests:
            d = sub(static, "BankPubKeyDigests")
            sub(d, "Authentication", b64(pubkey_hash(self.bank_x)), Version="X002",
                Algorithm="http://www.w3.org/2001/04/xmlenc#sha256")
            sub(d, "Encryption", b64(pubkey_hash(self.bank_e)), Version="E002",
                Algorithm="http://www.w3.org/2001/04/xmlenc#sha256")
        sub(static, "SecurityMedium", "0000")
        if num_segments is not None:
            sub(static, "NumSegments", str(num_segments))
        mutable = sub(header, "mutable")
        if phase:
            sub(mutable, "TransactionPhase", phase)
        return header

    def _transfer_header(self, root, tid, phase, segment=None, last=None):
        header = etree.SubElement(root, E + "header", authenticate="true")
        static = etree.SubElement(header, E + "static")
        _sub(static, E + "HostID", self.host_id)
        _sub(static, E + "TransactionID", tid)
        mutable = _sub(header, E + "mutable")
        _sub(mutable, E + "TransactionPhase", phase)
        if segment is not None:
            attrs = {} if last is None else {"lastSegment": last}
            _sub(mutable, E + "SegmentNumber", str(segment), **attrs)

    def sign(self, root):
        auth = root.find(E + "AuthSignature")
        digest = hashlib.sha256(b"".join(c14n(el) for el in root.xpath("//*[@authenticate='true']"))).digest()
        si = _sub(auth, DS + "SignedInfo")
        _sub(si, DS + "CanonicalizationMethod", Algorithm="http://www.w3.org/TR/2001/REC-xml-c14n-20010315")
        _sub(si, DS + "SignatureMethod", Algorithm="http://www.w3.org/2001/04/xmldsig-more#rsa-sha256")
        ref = _sub(si, DS + "Reference", URI="#xpointer(//*[@authenticate='true'])")
        _sub(_sub(ref, DS + "Transforms"), DS + "Transform",
             Algorithm="http://www.w3.org/TR/2001/REC-xml-c14n-20010315")
        _sub(ref, DS + "DigestMethod", Algorithm="http://www.w3.org/2001/04/xmlenc#sha256")
        _sub(ref, DS + "DigestValue", b64(digest))
        _sub(auth, DS + "SignatureValue", b64(self.x.sign(c14n(si), padding.PKCS1v15(), hashes.SHA256())))
        return etree.tostring(root, xml_declaration=True, encoding="UTF-8")

    # exchange

    def post(self, body, context=None, url=None):
        req = urllib.request.Request(url or self.url, data=body, headers={"Content-Type": "text/xml"})
        with urllib.request.urlopen(req, timeout=30, context=context) as resp:
            return etree.fromstring(resp.read())

    def codes(self, answer):
        return (answer.findtext(E + "header/" + E + "mutable/" + E + "ReturnCode"),
                answer.findtext(E + "body/" + E + "ReturnCode"))

    def verify(self, answer):
        """The client's view of an answer: its AuthSignature checks out under the bank's X002."""
        auth = answer.find(E + "AuthSignature")
        if auth is None:
            return "Missing AuthSignature"
        digest = hashlib.sha256(b"".join(c14n(el) for el in answer.xpath("//*[@authenticate='true']"))).digest()
        si = auth.find(DS + "SignedInfo")
        if base64.b64decode(si.findtext(".//" + DS + "DigestValue")) != digest:
            return "DigestValue mismatch"
        try:
            self.bank_x.verify(base64.b64decode(auth.findtext(DS + "SignatureValue")), c14n(si),
                               padding.PKCS1v15(), hashes.SHA256())
        except Exception:
            return "Invalid SignatureValue"
        return None

    # orders

    def _keymgmt(self, order_type, order_root):
        root = self._root("ebicsUnsecuredRequest", ds=False)
        self._static(root, order_type, "DZNNN", nonce=False)
        data = etree.tostring(order_root, xml_declaration=True, encoding="UTF-8")
        _sub(_sub(_sub(root, E + "body"), E + "DataTransfer"), E + "OrderData", b64(zlib.compress(data)))
        return self.post(etree.tostring(root, xml_declaration=True, encoding="UTF-8"))

    def _key_value(self, parent, ns, key, timestamp=False):
        value = _sub(parent, ns + "PubKeyValue")
        rsa_value = _sub(value, DS + "RSAKeyValue")
        n = key.public_key().public_numbers()
        _sub(rsa_value, DS + "Modulus", int_b64(n.n))
        _sub(rsa_value, DS + "Exponent", int_b64(n.e))
        if timestamp:
            _sub(value, ns + "TimeStamp", "2024-01-05T10:00:00Z")

    def ini(self):
        s = "{%s}" % S001
        root = etree.Element(s + "SignaturePubKeyOrderData", nsmap={None: S001, "ds": DSNS})
        info = _sub(root, s + "SignaturePubKeyInfo")
        self._key_value(info, s, self.a, timestamp=True)
        _sub(info, s + "SignatureVersion", self.sig_version)
        _sub(root, s + "PartnerID", self.partner)
        _sub(root, s + "UserID", self.user)
        return self._keymgmt("INI", root)

    def hia(self):
        root = etree.Element(E + "HIARequestOrderData", nsmap={None: NS, "ds": DSNS})
        for name, key, vname, version in (("AuthenticationPubKeyInfo", self.x, "AuthenticationVersion", "X002"),
                                          ("EncryptionPubKeyInfo", self.e, "EncryptionVersion", "E002")):
            info = _sub(root, E + name)
            self._key_value(info, E, key)
            _sub(info, E + vname, version)
        _sub(root, E + "PartnerID", self.partner)
        _sub(root, E + "UserID", self.user)
        return self._keymgmt("HIA", root)

    def hpb_request(self):
        root = self._root("ebicsNoPubKeyDigestsRequest")
        self._static(root, "HPB", "DZHNN")
        _sub(root, E + "AuthSignature")
        _sub(root, E + "body")
        return self.sign(root)

    def hpb(self):
        answer = self.post(self.hpb_request())
        key = self.e.decrypt(base64.b64decode(answer.findtext(".//" + E + "TransactionKey")), padding.PKCS1v15())
        data = zlib.decompress(aes(key, base64.b64decode(answer.findtext(".//" + E + "OrderData")), True))
        order = self.hpb_order = etree.fromstring(data)
        assert_valid(order)
        keys = {}
        for info, version in (("AuthenticationPubKeyInfo", "X002"), ("EncryptionPubKeyInfo", "E002")):
            rv = order.find(".//" + E + info + "//" + DS + "RSAKeyValue")
            n = int.from_bytes(base64.b64decode(rv.findtext(DS + "Modulus")), "big")
            e = int.from_bytes(base64.b64decode(rv.findtext(DS + "Exponent")), "big")
            keys[version] = rsa.RSAPublicNumbers(e, n).public_key()
        self.bank_x, self.bank_e = keys["X002"], keys["E002"]
        return answer

    def setup(self):
        self.ini()
        self.hia()
        self.hpb()
        return self

    def download_init(self, order_type, params=None):
        root = self._root("ebicsRequest")
        self._static(root, order_type, "DZHNN", params=params or ("StandardOrderParams", []),
                     digests=True, phase="Initialisation")
        _sub(root, E + "AuthSignature")
        _sub(root, E + "body")
        return self.sign(root)

    def download(self, order_type, params=None, receipt="0"):
        answer = self.post(self.download_init(order_type, params))
        if self.codes(answer) != ("000000", "000000"):
            return answer, None
        assert self.verify(answer) is None
        tid = answer.findtext(".//" + E + "TransactionID")
        key = self.e.decrypt(base64.b64decode(answer.findtext(".//" + E + "TransactionKey")), padding.PKCS1v15())
        pieces = [answer.findtext(".//" + E + "OrderData")]
        n = 1
        while answer.find(".//" + E + "SegmentNumber").get("lastSegment") == "false":
            n += 1
            root = self._root("ebicsRequest")
            self._transfer_header(root, tid, "Transfer", n, "false")
            _sub(root, E + "AuthSignature")
            _sub(root, E + "body")
            answer = self.post(self.sign(root))
            assert self.codes(answer) == ("000000", "000000") and self.verify(answer) is None
            pieces.append(answer.findtext(".//" + E + "OrderData"))
        data = zlib.decompress(aes(key, base64.b64decode("".join(pieces)), True))
        if receipt is not None:
            self.last_receipt = self.post(self.receipt(tid, receipt))
        self.segments = n
        return answer, data

    def receipt(self, tid, code):
        root = self._root("ebicsRequest")
        self._transfer_header(root, tid, "Receipt")
        _sub(root, E + "AuthSignature")
        _sub(_sub(_sub(root, E + "body"), E + "TransferReceipt", authenticate="true"), E + "ReceiptCode", code)
        return self.sign(root)

    def es(self, data=None, digest=None):
        digest = digest if digest is not None else hashlib.sha256(clean(data)).digest()
        if self.sig_version == "A005":
            return self.a.sign(digest, padding.PKCS1v15(), utils.Prehashed(hashes.SHA256()))
        return self.a.sign(digest, padding.PSS(padding.MGF1(hashes.SHA256()), 32), hashes.SHA256())

    def upload(self, order_type, data, segment_size=1048576, signature=None, params=None, sig_data=None):
        key = os.urandom(16)
        s = "{%s}" % S001
        sig = etree.Element(s + "UserSignatureData", nsmap={None: S001})
        osd = _sub(sig, s + "OrderSignatureData")
        _sub(osd, s + "SignatureVersion", self.sig_version)
        _sub(osd, s + "SignatureValue", b64(signature if signature is not None else self.es(data)))
        _sub(osd, s + "PartnerID", self.partner)
        _sub(osd, s + "UserID", self.user)
        if sig_data is None:
            sig_data = b64(aes(key, zlib.compress(etree.tostring(sig, xml_declaration=True, encoding="UTF-8"))))
        packed = b64(aes(key, zlib.compress(data))) if data else ""
        segments = [packed[i:i + segment_size] for i in range(0, len(packed), segment_size)]
        root = self._root("ebicsRequest")
        self._static(root, order_type, "OZHNN" if segments else "UZHNN",
                     params=params or ("StandardOrderParams", []), digests=True,
                     num_segments=len(segments), phase="Initialisation")
        _sub(root, E + "AuthSignature")
        dt = _sub(_sub(root, E + "body"), E + "DataTransfer")
        dei = _sub(dt, E + "DataEncryptionInfo", authenticate="true")
        _sub(dei, E + "EncryptionPubKeyDigest", b64(pubkey_hash(self.bank_e)), Version="E002",
             Algorithm="http://www.w3.org/2001/04/xmlenc#sha256")
        _sub(dei, E + "TransactionKey", b64(self.bank_e.encrypt(key, padding.PKCS1v15())))
        _sub(dt, E + "SignatureData", sig_data, authenticate="true")
        answer = self.post(self.sign(root))
        answers = [answer]
        if self.codes(answer) != ("000000", "000000"):
            return answers
        tid = answer.findtext(".//" + E + "TransactionID")
        for i, seg in enumerate(segments, 1):
            root = self._root("ebicsRequest")
            self._transfer_header(root, tid, "Transfer", i, "true" if i == len(segments) else "false")
            _sub(root, E + "AuthSignature")
            _sub(_sub(_sub(root, E + "body"), E + "DataTransfer"), E + "OrderData", seg)
            answers.append(self.post(self.sign(root)))
        return answers


def _params(parent, content):
    """Order parameters from (name, value) pairs: text, a dict of attributes or nested pairs."""
    for k, v in content:
        if isinstance(v, dict):
            _sub(parent, E + k, None, **v)
        elif isinstance(v, list):
            _params(_sub(parent, E + k), v)
        else:
            _sub(parent, E + k, v)


def _sub(parent, tag, text=None, **attrs):
    el = etree.SubElement(parent, tag, attrs)
    if text is not None:
        el.text = text
    return el


# --- tests -----------------------------------------------------------------------------------

@pytest.fixture
def bank():
    with TestBank() as b:
        b.add_subscriber("PARTNER", "USER")
        yield b


def test_key_initialisation_hpb_and_letter():
    with TestBank(require_letter=True) as bank:
        bank.add_subscriber("PARTNER", "USER")
        client = Client(bank, sig_version="A005")
        assert client.codes(client.hia()) == ("000000", "000000")
        assert bank.state("PARTNER", "USER") == "hia"
        assert client.codes(client.hia()) == ("091002", "000000")     # HIA only once
        client.ini()
        assert bank.state("PARTNER", "USER") == "initialised"
        for version, key in (("A005", client.a), ("X002", client.x), ("E002", client.e)):
            assert bank.user_key("PARTNER", "USER", version).public_numbers() == key.public_key().public_numbers()
        # Without the letter HPB is refused; after it the bank's keys come encrypted for E002.
        assert client.codes(client.post(client.hpb_request())) == ("091002", "000000")
        bank.activate("PARTNER", "USER")
        answer = client.hpb()
        assert_valid(answer)
        assert client.bank_x.public_numbers() == bank.bank_public_key("X002").public_numbers()
        assert pubkey_hash(client.bank_e).hex() == bank.bank_key_hash("E002")
        # Unknown subscriber, wrong host.
        stranger = Client(bank, partner="OTHER")
        assert stranger.codes(stranger.ini()) == ("091003", "000000")
        client.host_id = "ELSEWHERE"
        assert client.codes(client.post(client.hpb_request())) == ("091011", "000000")


def _xmlsec_verify(answer_bytes, key, tmp):
    """xmlsec1 over the answer, with AuthSignature renamed to ds:Signature as the tool expects."""
    root = etree.fromstring(answer_bytes)
    auth = root.find(E + "AuthSignature")
    auth.tag = DS + "Signature"
    path = os.path.join(tmp, "answer.xml")
    with open(path, "wb") as f:
        f.write(etree.tostring(root))
    key_path = os.path.join(tmp, "bank.pem")
    with open(key_path, "wb") as f:
        f.write(key.public_bytes(serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo))
    return subprocess.run(["xmlsec1", "--verify", "--pubkey-pem", key_path, path],
                          capture_output=True, text=True)


def test_answers_verify_with_xmlsec1_and_validate(bank, tmp_path):
    client = Client(bank).setup()
    bank.add_download("STA", fixtures.mt940())
    raw = urllib.request.urlopen(urllib.request.Request(
        bank.url, data=client.download_init("STA"), headers={"Content-Type": "text/xml"})).read()
    answer = etree.fromstring(raw)
    assert_valid(answer)
    assert client.codes(answer) == ("000000", "000000")
    assert [etree.QName(e).localname for e in answer.xpath("//*[@authenticate='true']")] == \
        ["header", "DataEncryptionInfo", "ReturnCode"]
    result = _xmlsec_verify(raw, bank.bank_public_key("X002"), str(tmp_path))
    assert result.returncode == 0, result.stderr
    # One changed byte inside an authenticated element: refused.
    tampered = raw.replace(b"<TransactionPhase>Initialisation", b"<TransactionPhase>Initialisatioo")
    assert tampered != raw
    assert _xmlsec_verify(tampered, bank.bank_public_key("X002"), str(tmp_path)).returncode != 0
    # Error answers are signed too and still schema-valid.
    error = client.post(client.download_init("VMK"))
    assert client.codes(error) == ("000000", "090005")
    assert_valid(error)
    assert client.verify(error) is None


def test_request_verification_and_replay(bank):
    client = Client(bank).setup()
    bank.add_download("HTD", fixtures.htd())
    good = client.download_init("HTD")
    # One changed byte in the signed header: the authentication signature no longer holds.
    forged = good.replace(b"<OrderType>HTD</OrderType>", b"<OrderType>HKD</OrderType>")
    assert client.codes(client.post(forged)) == ("061001", "000000")
    # A request signed by another key than the subscriber's X002.
    other = Client(bank)
    other.bank_x, other.bank_e = client.bank_x, client.bank_e
    assert client.codes(client.post(other.download_init("HTD"))) == ("061001", "000000")
    assert client.codes(client.post(good)) == ("000000", "000000")
    assert client.codes(client.post(good)) == ("091103", "000000")      # same nonce again
    # Schema-invalid requests: 091010, whatever else is wrong with them.
    invalid = good.replace(b"<SecurityMedium>0000</SecurityMedium>", b"")
    assert client.codes(client.post(invalid)) == ("091010", "000000")
    assert client.codes(client.post(b"not xml")) == ("091010", "000000")
    doctype = b'<?xml version="1.0"?><!DOCTYPE x [<!ENTITY e "e">]>' + good.split(b"?>", 1)[1]
    assert client.codes(client.post(doctype)) == ("091010", "000000")
    assert [e["technical"] for e in bank.journal[-7:]] == \
        ["061001", "061001", "000000", "091103", "091010", "091010", "091010"]
    assert bank.request_count == len(bank.requests) == len(bank.journal)
    # A receipt whose TransferReceipt the schema marks as signed, left out of the signature by
    # authenticate="1" (a boolean the XPath of the reference does not take).
    answer = client.post(client.download_init("HTD"))
    tid = answer.findtext(".//" + E + "TransactionID")
    root = client._root("ebicsRequest")
    client._transfer_header(root, tid, "Receipt")
    _sub(root, E + "AuthSignature")
    receipt = _sub(_sub(root, E + "body"), E + "TransferReceipt", authenticate="1")
    _sub(receipt, E + "ReceiptCode", "0")
    assert client.codes(client.post(client.sign(root))) == ("061001", "000000")
    receipt.set("authenticate", "true")
    root.find(E + "AuthSignature").clear()
    assert client.codes(client.post(client.sign(root))) == ("011000", "000000")


@pytest.mark.parametrize("version", ["A005", "A006"])
def test_segmented_upload(bank, version):
    client = Client(bank, sig_version=version).setup()
    data = os.urandom(200000) + b"\r\n\x1a end"
    answers = client.upload("CCT", data, segment_size=100000)
    assert len(answers) == 4     # init + 3 segments
    for a in answers:
        assert client.codes(a) == ("000000", "000000") and client.verify(a) is None
    upload = bank.uploads[-1]
    assert upload["data"] == data and upload["segments"] == 3
    assert upload["signature_version"] == version
    assert upload["order_id"] == answers[0].findtext(".//" + E + "OrderID")
    # An electronic signature over other data is refused once the data is in.
    answers = client.upload("CCT", data, segment_size=100000, signature=client.es(b"other"))
    assert client.codes(answers[-1]) == ("000000", "091301")
    assert len(bank.uploads) == 1


def test_upload_segment_bookkeeping(bank):
    client = Client(bank).setup()
    answers = client.upload("CDD", b"x" * 10, segment_size=1048576)
    tid = answers[0].findtext(".//" + E + "TransactionID")
    # The transaction is finished: a further segment under its id is refused.
    root = client._root("ebicsRequest")
    client._transfer_header(root, tid, "Transfer", 2, "true")
    _sub(root, E + "AuthSignature")
    _sub(_sub(_sub(root, E + "body"), E + "DataTransfer"), E + "OrderData", "AAAA")
    assert client.codes(client.post(client.sign(root))) == ("091101", "000000")
    # Segments are at most 1048576 characters.
    answers = client.upload("CCT", os.urandom(800000), segment_size=1048580)
    assert client.codes(answers[1]) == ("091009", "000000")
    # Signature data that is no packed UserSignatureData.
    for junk in ("AAAA", b64(os.urandom(48))):
        assert client.codes(client.upload("CDD", b"x", sig_data=junk)[0]) == ("000000", "091111")


def test_segmented_download_and_receipts(bank):
    client = Client(bank).setup()
    data = fixtures.mt940() * 50
    bank.segment_size = len(base64.b64encode(zlib.compress(data))) // 3 + 4
    bank.add_download("STA", data, start="2024-01-01", end="2024-01-31")
    answer, _ = client.download("STA")
    assert client.codes(answer) == ("000000", "090005")       # no date range: no match
    dated = ("StandardOrderParams", [("DateRange", [("Start", "2024-01-01"), ("End", "2024-01-31")])])
    answer = client.post(client.download_init("STA", dated))
    assert client.codes(answer) == ("000000", "000000")
    assert answer.findtext(".//" + E + "NumSegments") == "3"
    bank.downloads[0]["match"] = {}
    # Negative receipt: delivered again; positive: gone.
    _, got = client.download("STA", receipt="1")
    assert got == data and client.segments == 3
    assert client.codes(client.last_receipt) == ("011001", "000000")
    _, got = client.download("STA", receipt="0")
    assert got == data
    assert client.codes(client.last_receipt) == ("011000", "000000")
    assert_valid(client.last_receipt)
    answer, _ = client.download("STA")
    assert client.codes(answer) == ("000000", "090005")
    # A segment beyond the last one.
    bank.add_download("STA", data)
    answer = client.post(client.download_init("STA"))
    tid = answer.findtext(".//" + E + "TransactionID")
    root = client._root("ebicsRequest")
    client._transfer_header(root, tid, "Transfer", 4, "true")
    _sub(root, E + "AuthSignature")
    _sub(root, E + "body")
    assert client.codes(client.post(client.sign(root))) == ("091104", "000000")


def test_distributed_signature_and_spr(bank):
    signer = Client(bank, sig_version="A005").setup()
    bank.add_subscriber("PARTNER", "SECOND", signatures_required=2)
    first = Client(bank, user="SECOND").setup()
    payment = b"<Document>payment\r\n</Document>"
    assert client_codes_all(first, first.upload("CCT", payment)) == {("000000", "000000")}
    assert bank.uploads == [] and bank.pending_orders[0]["signers"] == [("PARTNER", "SECOND")]
    order_id = bank.pending_orders[0]["order_id"]
    other = bank.add_pending_order("CDD", b"<Document>debit</Document>", partner_id="PARTNER")

    _, listing = signer.download("HVZ", ("HVZOrderParams", [("OrderTypes", "CCT CDD")]))
    listing = etree.fromstring(listing)
    assert_valid(listing)
    digests = {d.findtext(E + "OrderID"): base64.b64decode(d.findtext(E + "DataDigest"))
               for d in listing.iter(E + "OrderDetails")}
    assert digests[order_id] == hashlib.sha256(clean(payment)).digest()
    for order_type, params in (("HVU", [("OrderTypes", "CCT")]),
                               ("HVD", [("PartnerID", "PARTNER"), ("OrderType", "CCT"), ("OrderID", order_id)]),
                               ("HVT", [("PartnerID", "PARTNER"), ("OrderType", "CCT"), ("OrderID", order_id),
                                        ("OrderFlags", {"completeOrderData": "false", "fetchLimit": "100",
                                                        "fetchOffset": "0"})])):
        _, data = signer.download(order_type, (order_type + "OrderParams", params))
        assert_valid(etree.fromstring(data))

    hv = lambda oid, ot: ("HVEOrderParams", [("PartnerID", "PARTNER"), ("OrderType", ot), ("OrderID", oid)])
    # A signature made the ordinary upload way over the digest bytes is not a signature of the order.
    literal = signer.es(data=digests[order_id])
    answers = signer.upload("HVE", b"", signature=literal, params=hv(order_id, "CCT"))
    assert signer.codes(answers[0]) == ("000000", "091301")
    answers = signer.upload("HVE", b"", signature=signer.es(digest=digests[order_id]), params=hv(order_id, "CCT"))
    assert signer.codes(answers[0]) == ("000000", "000000")
    assert [(u["order_type"], u["data"]) for u in bank.uploads] == [("CCT", payment), ("HVE", b"")]
    assert bank.pending_orders[0]["state"] == "done"
    # HVS cancels; an unknown order id is refused.
    params = ("HVSOrderParams", hv(other, "CDD")[1])
    answers = signer.upload("HVS", b"", signature=signer.es(digest=digests[other]), params=params)
    assert signer.codes(answers[0]) == ("000000", "000000")
    assert bank.pending_orders[1]["state"] == "cancelled"
    answers = signer.upload("HVE", b"", signature=signer.es(digest=digests[other]), params=hv("Z999", "CDD"))
    assert signer.codes(answers[0]) == ("000000", "091114")
    # SPR locks the user out.
    assert signer.codes(signer.upload("SPR", b"", signature=signer.es(b" "))[0]) == ("000000", "000000")
    assert bank.state("PARTNER", "USER") == "suspended"
    assert signer.codes(signer.post(signer.download_init("HVU")))[0] == "091002"


def client_codes_all(client, answers):
    return {client.codes(a) for a in answers}


@pytest.mark.parametrize("fault, options, expected", [
    ("no_auth_signature", {}, "Missing AuthSignature"),
    ("wrong_digest", {}, "DigestValue mismatch"),
    ("wrong_signature", {}, "Invalid SignatureValue"),
    ("other_key", {}, "Invalid SignatureValue"),
    ("wrapped_digest", {}, None),
])
def test_signature_faults(bank, fault, options, expected):
    client = Client(bank).setup()
    bank.add_download("HAA", fixtures.haa())
    bank.set_fault(fault, **options)
    answer = client.post(client.download_init("HAA"))
    assert client.verify(answer) == expected
    if fault == "wrapped_digest":
        assert "\n" in answer.findtext(".//" + DS + "DigestValue")


def test_answer_faults(bank):
    client = Client(bank).setup()
    bank.add_download("HAA", fixtures.haa())
    bank.set_fault("forged_header", count=1)
    bank.set_fault("technical", code="091002", text="Zugang gesperrt für Müller", count=1)
    answer = client.post(client.download_init("HAA"))
    headers = answer.findall(E + "header")
    assert len(headers) == 2 and headers[0].get("authenticate") is None
    assert client.verify(answer) is None          # the forged header is outside the digest
    assert headers[1].findtext(".//" + E + "ReturnCode") == "091002"
    assert headers[1].findtext(".//" + E + "ReportText") == "Zugang gesperrt für Müller"
    bank.set_fault("functional", code="090003", count=1)
    assert client.codes(client.post(client.download_init("HAA"))) == ("000000", "090003")
    bank.set_fault("technical", code="061002", text=None, count=1)
    answer = client.post(client.download_init("HAA"))
    assert answer.find(".//" + E + "ReportText") is None and client.verify(answer) is None
    # HTTP level.
    bank.fault = "http_500"
    with pytest.raises(urllib.error.HTTPError) as e:
        client.post(client.download_init("HAA"))
    assert e.value.code == 500
    bank.fault = "redirect"
    opener = urllib.request.build_opener(NoRedirect)
    with pytest.raises(urllib.error.HTTPError) as e:
        opener.open(urllib.request.Request(bank.url, data=client.download_init("HAA")))
    assert e.value.code == 302 and e.value.headers["Location"].startswith(bank.url)
    bank.clear_faults()
    bank.set_fault("delay", seconds=3)
    start = time.monotonic()
    with pytest.raises(OSError):
        urllib.request.urlopen(urllib.request.Request(bank.url, data=client.download_init("HAA")), timeout=0.5)
    assert time.monotonic() - start < 2.5
    bank.clear_faults()
    bank.set_fault("oversized", size=5 << 20)
    raw = urllib.request.urlopen(urllib.request.Request(bank.url, data=client.download_init("HAA"))).read()
    assert len(raw) == 5 << 20
    assert etree.fromstring(raw, etree.XMLParser(huge_tree=True)).tag == E + "ebicsResponse"
    bank.fault = "doctype"
    raw = urllib.request.urlopen(urllib.request.Request(bank.url, data=client.download_init("HAA"))).read()
    assert b"<!DOCTYPE" in raw
    bank.clear_faults()


class NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args, **kwargs):
        return None


def test_download_faults(bank):
    client = Client(bank).setup()
    bank.add_download("STA", fixtures.mt940())
    bank.set_fault("endless_download")
    answer = client.post(client.download_init("STA"))
    tid = answer.findtext(".//" + E + "TransactionID")
    assert answer.findtext(".//" + E + "NumSegments") == "1"
    for n in (2, 3, 50):
        root = client._root("ebicsRequest")
        client._transfer_header(root, tid, "Transfer", n, "false")
        _sub(root, E + "AuthSignature")
        _sub(root, E + "body")
        answer = client.post(client.sign(root))
        assert answer.find(".//" + E + "SegmentNumber").get("lastSegment") == "false"
    bank.fault = "numeric_last_segment"
    answer = client.post(client.download_init("STA"))
    assert answer.find(".//" + E + "SegmentNumber").get("lastSegment") == "1"
    assert_valid(answer)
    bank.set_fault("zip_bomb", size=64 << 20)
    _, data = client.download("C53")
    with zipfile.ZipFile(io.BytesIO(data)) as zf:
        assert zf.infolist()[0].file_size == 64 << 20 and len(data) < 1 << 20
    # Answers the client must refuse: a transaction key it cannot decrypt, an element missing,
    # bank keys of another version.
    bank.clear_faults()
    bank.set_fault("foreign_transaction_key")
    answer = client.post(client.download_init("STA"))
    with pytest.raises(ValueError):
        client.e.decrypt(base64.b64decode(answer.findtext(".//" + E + "TransactionKey")), padding.PKCS1v15())
    # Either return code left out, the other kept, the answer still signed.
    for parent, kept in (("mutable", (None, "000000")), ("body", ("000000", None))):
        bank.set_fault("drop_element", name="ReturnCode", parent=parent, count=1)
        answer = client.post(client.download_init("STA"))
        assert client.codes(answer) == kept and client.verify(answer) is None
    # NumSegments as any text, in the initialisation answer only.
    for value in ("0", "-1", str(2 ** 64)):
        bank.set_fault("num_segments", value=value)
        answer = client.post(client.download_init("STA"))
        assert answer.findtext(".//" + E + "NumSegments") == value and client.verify(answer) is None
    bank.fault = "drop_element"
    answer = client.post(client.download_init("STA"))
    assert answer.find(".//" + E + "TransactionID") is None and client.verify(answer) is None
    bank.set_fault("hpb_version", encryption="E001")
    bank.faults.pop("drop_element")
    client.hpb()
    assert client.hpb_order.findtext(".//" + E + "EncryptionVersion") == "E001"
    # HEV with a system error.
    bank.set_fault("hev_code", code="061099", text="down for maintenance")
    hev = etree.Element("{%s}ebicsHEVRequest" % H000, nsmap={None: H000})
    _sub(hev, "{%s}HostID" % H000, bank.host_id)
    answer = client.post(etree.tostring(hev, xml_declaration=True, encoding="UTF-8"))
    assert_valid(answer, _schema("ebics_hev.xsd"))
    assert answer.findtext(".//{%s}ReturnCode" % H000) == "061099"
    bank.clear_faults()
    answer = client.post(etree.tostring(hev, xml_declaration=True, encoding="UTF-8"))
    assert [(v.get("ProtocolVersion"), v.text) for v in answer.iter("{%s}VersionNumber" % H000)] == [("H004", "02.50")]


def test_tls_names_and_trust():
    with TestBank(tls=True) as bank:
        bank.add_subscriber("PARTNER", "USER")
        client = Client(bank)
        trusted = ssl.create_default_context(cafile=bank.ca_file)
        assert client.codes(client.post(client.hpb_request(), context=trusted))[0] == "091002"
        for url in (bank.wrong_host_url, bank.untrusted_url):
            with pytest.raises(urllib.error.URLError) as e:
                client.post(client.hpb_request(), context=trusted, url=url)
            assert isinstance(e.value.reason, ssl.SSLCertVerificationError)


def test_fixtures_are_what_they_say():
    for make in (fixtures.htd, fixtures.hkd, fixtures.hpd, fixtures.haa):
        assert_valid(etree.fromstring(make()))
    archive = zipfile.ZipFile(io.BytesIO(fixtures.camt_zip()))
    assert [i.compress_type for i in archive.infolist()] == [zipfile.ZIP_DEFLATED, zipfile.ZIP_STORED]
    for member in archive.namelist():
        etree.fromstring(archive.read(member))
    assert zipfile.ZipFile(io.BytesIO(fixtures.empty_zip())).namelist() == []
    assert zipfile.ZipFile(io.BytesIO(fixtures.zip_with_directory())).infolist()[0].is_dir()
    assert zipfile.ZipFile(io.BytesIO(fixtures.zip_duplicate_name())).namelist() == ["camt053.xml"] * 2
    assert "readme.txt" in zipfile.ZipFile(io.BytesIO(fixtures.zip_non_xml_member())).namelist()
    bomb = zipfile.ZipFile(io.BytesIO(fixtures.zip_bomb((8 << 20) + 5, members=2)))
    assert bomb.testzip() is None and [i.file_size for i in bomb.infolist()] == [(8 << 20) + 5] * 2
    assert zipfile.ZipFile(io.BytesIO(fixtures.zip_bomb(4 << 30))).infolist()[0].file_size == 4 << 30


def test_idle_timeout_stops_the_bank():
    bank = TestBank(idle_timeout=1).start()
    url = bank.url
    deadline = time.monotonic() + 10
    while bank.running and time.monotonic() < deadline:
        time.sleep(0.2)
    assert not bank.running
    with pytest.raises(OSError):
        urllib.request.urlopen(urllib.request.Request(url, data=b"x"), timeout=2)
