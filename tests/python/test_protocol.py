"""The request layer without a bank: the nine request documents against the
H004 schemas, the authentication signature checked by xmlsec1 and recomputed
with lxml and python3-cryptography, the order-data documents and the
request frame."""

import base64
import hashlib
import os
import shutil
import subprocess

import pytest
from lxml import etree

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import padding, rsa
from cryptography.hazmat.primitives import serialization

import ebics.client as client
from ebics import _core

EbicsClient = client.EbicsClient
EbicsKey = _core.client.EbicsKey
F = _core.client.protocol.frame

SCHEMAS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data", "schemas", "ebics-h004")
H004 = "urn:org:ebics:H004"
DS = "http://www.w3.org/2000/09/xmldsig#"
S001 = "http://www.ebics.org/S001"
AUTH = "//*[@authenticate='true']"


def public_key(key):
    return rsa.RSAPublicNumbers(int(key.exp["hex"], 16), int(key.mod["hex"], 16)).public_key()


def make_client(keys, systemid="SYS01", url="http://127.0.0.1:9/ebics", keyversion="A006"):
    return EbicsClient(keys, "secret", url, "HOST1", "PARTNER", "USER", systemid=systemid,
                       keyversion=keyversion)


@pytest.fixture(scope="module")
def bank_keys():
    return {"X002": EbicsKey("X002"), "E002": EbicsKey("E002")}


@pytest.fixture(scope="module")
def store(bank_keys):
    """A key store with the user's keys and active bank keys."""
    keys = {}
    make_client(keys)
    for v, k in bank_keys.items():
        keys["HOST1." + v] = k.export_key("secret")
    return keys


@pytest.fixture
def ebics(store):
    return make_client(dict(store))


def all_requests(c):
    """One request of each kind, with the schema that validates it."""
    return [
        (F["EbicsHEVRequest"](c), "ebics_hev.xsd"),
        (F["EbicsUnsecuredRequest"](c, "INI", "b3JkZXI="), "ebics_H004.xsd"),
        (F["EbicsUnsignedRequest"](c, "CCT", "c2ln", "b3JkZXI="), "ebics_H004.xsd"),
        (F["EbicsNoPubKeyDigestsRequest"](c, "HPB"), "ebics_H004.xsd"),
        (F["EbicsRequestUploadInit"](c, "CCT", b"0123456789abcdef", 2, "c2ln"), "ebics_H004.xsd"),
        (F["EbicsRequestUploadTransfer"](c, "0123456789ABCDEF0123456789ABCDEF", "ZGF0YQ==", 1, True),
         "ebics_H004.xsd"),
        (F["EbicsRequestDownloadInit"](c, "STA", {"DateRange": {"Start": "2026-01-01", "End": "2026-01-31"}}),
         "ebics_H004.xsd"),
        (F["EbicsRequestDownloadTransfer"](c, "0123456789ABCDEF0123456789ABCDEF", "2", 3), "ebics_H004.xsd"),
        (F["EbicsRequestDownloadConfirm"](c, "0123456789ABCDEF0123456789ABCDEF", "0"), "ebics_H004.xsd"),
    ]


def xmllint(path, schema):
    return subprocess.run(["xmllint", "--nonet", "--noout", "--schema", os.path.join(SCHEMAS, schema), path],
                          capture_output=True, text=True, timeout=60)


def c14n(e):
    return etree.tostring(e, method="c14n").replace(b' xmlns=""', b"")


# -- the documents against the schemas ------------------------------------------


@pytest.mark.parametrize("prettify", [False, True])
@pytest.mark.parametrize("systemid", ["SYS01", None])
def test_every_request_kind_is_schema_valid(ebics, store, tmp_path, prettify, systemid):
    c = make_client(dict(store), systemid=systemid)
    for i, (req, schema) in enumerate(all_requests(c)):
        path = str(tmp_path / ("req%d.xml" % i))
        with open(path, "wb") as f:
            f.write(req.render(prettify=prettify))
        r = xmllint(path, schema)
        assert r.returncode == 0, (type(req).__name__, r.stderr)


def test_order_data_documents_are_schema_valid(ebics, tmp_path):
    docs = [(F["UserSignatureData"](ebics, b"data"), "ebics_signature.xsd"),
            (F["SignaturePubKeyOrderData"](ebics), "ebics_signature.xsd"),
            (F["HIARequestOrderData"](ebics), "ebics_H004.xsd")]
    for i, (doc, schema) in enumerate(docs):
        path = str(tmp_path / ("doc%d.xml" % i))
        with open(path, "wb") as f:
            f.write(doc.render())
        r = xmllint(path, schema)
        assert r.returncode == 0, (doc.tag, r.stderr)


# -- the authentication signature -------------------------------------------------


def signed_requests(c):
    return [r for r, _ in all_requests(c) if r.find("AuthSignature") is not None]


def test_signature_verifies_with_xmlsec1_and_fails_after_one_byte(ebics, tmp_path):
    if not shutil.which("xmlsec1"):
        pytest.fail("xmlsec1 is required (scripts/setup installs it)")
    pem = public_key(ebics._keyX).public_bytes(serialization.Encoding.PEM,
                                               serialization.PublicFormat.SubjectPublicKeyInfo)
    (tmp_path / "pub.pem").write_bytes(pem)
    reqs = signed_requests(ebics)
    assert len(reqs) == 6
    for i, req in enumerate(reqs):
        data = req.render().replace(b"<AuthSignature>", b"<ds:Signature>").replace(
            b"</AuthSignature>", b"</ds:Signature>")
        good, bad = tmp_path / ("g%d.xml" % i), tmp_path / ("b%d.xml" % i)
        good.write_bytes(data)
        # One byte inside the header, which every signed kind authenticates.
        bad.write_bytes(data.replace(b"<HostID>HOST1", b"<HostID>HOST2"))
        run = lambda p: subprocess.run(["xmlsec1", "--verify", "--pubkey-pem", "pub.pem", p.name],
                                       cwd=tmp_path, capture_output=True, timeout=60)
        r = run(good)
        assert r.returncode == 0, (type(req).__name__, r.stderr)
        assert run(bad).returncode != 0, type(req).__name__


def private_key(entry, passphrase):
    """A key store entry opened without the library: PBKDF2-HMAC-SHA1 (1000
    rounds, the IV as salt), AES-128-CBC, PKCS#1 DER."""
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
    from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC
    raw = base64.b64decode(entry)
    iv, body = raw[:16], raw[16:]
    key = PBKDF2HMAC(hashes.SHA1(), 16, iv, 1000).derive(passphrase.encode())
    dec = Cipher(algorithms.AES(key), modes.CBC(iv)).decryptor()
    plain = dec.update(body) + dec.finalize()
    return serialization.load_der_private_key(plain[: -plain[-1]], None)


@pytest.mark.parametrize("prettify", [False, True])
def test_digest_and_signature_recomputed_independently(ebics, prettify):
    priv = private_key(ebics._keys["X002"], "secret")
    assert priv.public_key().public_numbers() == public_key(ebics._keyX).public_numbers()
    for req in signed_requests(ebics):
        doc = etree.fromstring(req.render(prettify=prettify))
        auth = doc.xpath(AUTH)
        digest = base64.b64encode(hashlib.sha256(b"".join(c14n(e) for e in auth)).digest()).decode()
        si = doc.find("{%s}AuthSignature/{%s}SignedInfo" % (H004, DS))
        assert si.find(".//{%s}DigestValue" % DS).text == digest
        # PKCS#1 v1.5 is deterministic: the same key gives the same bytes.
        value = base64.b64encode(priv.sign(c14n(si), padding.PKCS1v15(), hashes.SHA256())).decode()
        assert doc.find("{%s}AuthSignature/{%s}SignatureValue" % (H004, DS)).text == value


def test_signature_structure_and_repeated_render(ebics):
    req = F["EbicsRequestUploadInit"](ebics, "CCT", b"k" * 16, 1, "c2ln")
    first = req.render()
    assert req.render() == first
    auth = req.find("AuthSignature")
    assert [e.tag.split("}")[1] for e in auth] == ["SignedInfo", "SignatureValue"]
    si = auth[0]
    assert [e.tag.split("}")[1] for e in si] == ["CanonicalizationMethod", "SignatureMethod", "Reference"]
    ref = si[2]
    assert dict(ref.attrib) == {"URI": "#xpointer(//*[@authenticate='true'])"}
    assert [e.tag.split("}")[1] for e in ref] == ["Transforms", "DigestMethod", "DigestValue"]
    assert [e.tag.split("}")[1] for e in req.xpath(AUTH)] == ["header", "DataEncryptionInfo", "SignatureData"]
    # The signature elements use the root's ds prefix and declare nothing.
    assert b"<ds:SignedInfo><ds:CanonicalizationMethod" in first
    assert first.count(b"xmlns:ds=") == 1
    # Prettified and plain documents sign different bytes, each its own.
    other = F["EbicsRequestUploadInit"](ebics, "CCT", b"k" * 16, 1, "c2ln")
    assert other.render(prettify=True) != first


def test_unsigned_kinds_render_without_signature(ebics):
    for req in (F["EbicsHEVRequest"](ebics), F["EbicsUnsecuredRequest"](ebics, "INI", "x"),
                F["EbicsUnsignedRequest"](ebics, "CCT", "s", "d")):
        data = req.render()
        assert b"SignatureValue" not in data and b"Nonce" not in data
        assert req.render(prettify=True).count(b"\n  ") > 0


# -- the request documents' contents ------------------------------------------------


def texts(req, path):
    return [e.text for e in req.findall(path)]


def test_header_elements(store):
    with_sys, without = make_client(dict(store)), make_client(dict(store), systemid="")
    a = F["EbicsNoPubKeyDigestsRequest"](with_sys, "hpb")
    b = F["EbicsNoPubKeyDigestsRequest"](with_sys, "hpb")
    names = [e.tag.split("}")[1] for e in a.find("header/static")]
    assert names == ["HostID", "Nonce", "Timestamp", "PartnerID", "UserID", "SystemID", "Product",
                     "OrderDetails", "SecurityMedium"]
    assert a.find("*/OrderType").text == "hpb"
    assert a.find("*/Nonce").text != b.find("*/Nonce").text
    assert len(a.find("*/Nonce").text) == 32
    assert a.find("*/Product").text == "Norvane %s, Tesmar" % __import__("ebics").__version__
    assert a.find("*/Product").get("Language") == "de"
    c = F["EbicsRequestDownloadInit"](without, "STA")
    assert c.find("*/SystemID") is None
    assert [e.tag.split("}")[1] for e in c.find("header/static")][4:6] == ["UserID", "Product"]
    hev = F["EbicsHEVRequest"](with_sys)
    assert hev.tag == "{http://www.ebics.org/H000}ebicsHEVRequest" and dict(hev.attrib) == {}
    # Transfer and receipt requests carry only HostID and TransactionID.
    for req in (F["EbicsRequestUploadTransfer"](with_sys, "T1", "d", 1, True),
                F["EbicsRequestDownloadTransfer"](with_sys, "T1", "2"),
                F["EbicsRequestDownloadConfirm"](with_sys, "T1", "0")):
        assert [e.tag.split("}")[1] for e in req.find("header/static")] == ["HostID", "TransactionID"]


@pytest.mark.parametrize("num_seg, attribute, text", [(0, "UZHNN", "0"), (1, "OZHNN", "1"),
                                                      (12, "OZHNN", "12"), ("0", "UZHNN", "0")])
def test_upload_init_segment_count(ebics, bank_keys, num_seg, attribute, text):
    req = F["EbicsRequestUploadInit"](ebics, "CCT", b"0123456789abcdef", num_seg, "c2ln")
    assert req.find("*/OrderAttribute").text == attribute
    assert req.find("*/NumSegments").text == text
    assert req.find("*/BankPubKeyDigests/Authentication").text == bank_keys["X002"].hash["base64"]
    assert req.find("*/EncryptionPubKeyDigest").get("Version") == "E002"
    # The bank's private key gives back the transaction key.
    assert bank_keys["E002"].decrypt(req.find("*/TransactionKey").text) == b"0123456789abcdef"


def test_upload_init_refuses_bad_segment_count(ebics):
    with pytest.raises(ValueError):
        F["EbicsRequestUploadInit"](ebics, "CCT", b"k" * 16, "zwei", "s")


@pytest.mark.parametrize("order_type, element", [("HVU", "HVUOrderParams"), ("hvu", "StandardOrderParams"),
                                                 ("STA", "StandardOrderParams")])
def test_order_parameter_element(ebics, order_type, element):
    for req in (F["EbicsRequestDownloadInit"](ebics, order_type),
                F["EbicsRequestDownloadInit"](ebics, order_type, {}),
                F["EbicsRequestUploadInit"](ebics, order_type, b"k" * 16, 0, "s")):
        od = req.find("*/OrderDetails")
        assert od[2].tag == "{%s}%s" % (H004, element) and len(od[2]) == 0 and od[2].text is None


def test_order_parameters_are_converted_in_order(ebics):
    params = {"@kind": "x", "Service": {"@name": "a", "Option": ["1", "2"], "Empty": None},
              "DateRange": {"Start": "2026-01-01", "End": "2026-01-31"}}
    req = F["EbicsRequestDownloadInit"](ebics, "BTD", params)
    el = req.find("*/OrderDetails")[2]
    assert el.get("kind") == "x"
    assert [e.tag.split("}")[1] for e in el] == ["Service", "DateRange"]
    assert el[0].get("name") == "a" and texts(req, "*/Service/Option") == ["1", "2"]
    assert req.find("*/Service/Empty").text is None
    assert texts(req, "*/DateRange/Start") + texts(req, "*/DateRange/End") == ["2026-01-01", "2026-01-31"]


@pytest.mark.parametrize("args, last", [(("1", 1), "true"), (("2", 3), "false"), (("3", 3), "true"),
                                        (("2",), "false")])
def test_download_transfer_announces_the_last_segment(ebics, args, last):
    req = F["EbicsRequestDownloadTransfer"](ebics, "T1", *args)
    seg = req.find("*/SegmentNumber")
    assert seg.text == args[0] and seg.get("lastSegment") == last
    assert len(req.find("body")) == 0


@pytest.mark.parametrize("last, flag", [(True, "true"), (1, "true"), (False, "false"), (None, "false"),
                                        (0, "false")])
def test_upload_transfer_last_flag(ebics, last, flag):
    req = F["EbicsRequestUploadTransfer"](ebics, "T1", "ZGF0YQ==", 12, last)
    assert req.find("*/SegmentNumber").text == "12" and req.find("*/SegmentNumber").get("lastSegment") == flag


def test_receipt_authenticates_transfer_receipt(ebics):
    req = F["EbicsRequestDownloadConfirm"](ebics, "T1", "1")
    assert [e.tag.split("}")[1] for e in req.xpath(AUTH)] == ["header", "TransferReceipt"]
    assert req.find("*/ReceiptCode").text == "1"


def test_none_arguments_give_empty_elements(ebics):
    req = F["EbicsUnsecuredRequest"](ebics, "INI", None)
    assert req.find("*/OrderData").text is None


# -- the request frame -------------------------------------------------------------------


def test_request_frame(ebics):
    with pytest.raises(TypeError, match="EbicsRequestBase cannot instantiated directly"):
        F["EbicsRequestBase"](ebics)
    with pytest.raises(TypeError):
        F["EbicsRequestDownloadTransfer"](ebics, "T1", bogus=1)
    with pytest.raises(TypeError):
        F["EbicsRequestDownloadConfirm"](ebics, "T1")
    a = F["EbicsRequestDownloadInit"](ebics, "STA")
    b = F["EbicsRequestDownloadInit"](ebics, order_type="STA", params=None)
    for r in (a, b):
        for e in r.xpath("//*[local-name()='Nonce' or local-name()='Timestamp']"):
            e.text = "x"
    assert a.render() == b.render() or a.xml.c14n() == b.xml.c14n()
    assert a.tag == a.xml.tag and a.find("header") is a.xml.find("header")
    with pytest.raises(AttributeError):
        a.no_such_member
    # Every subclass has exactly one member of its own.
    for name in ("EbicsHEVRequest", "EbicsUnsecuredRequest", "EbicsRequestDownloadConfirm"):
        own = [k for k in vars(F[name]) if k not in ("__module__", "__doc__", "__qualname__")]
        assert own == ["_build_xml"], own


def test_initialisation_needs_both_bank_keys(store):
    partial = {k: v for k, v in store.items() if k != "HOST1.E002"}
    c = make_client(partial)
    assert c._bankX is not None and c._bankE is None
    for build in (lambda: F["EbicsRequestDownloadInit"](c, "STA"),
                  lambda: F["EbicsRequestUploadInit"](c, "CCT", b"k" * 16, 1, "s")):
        with pytest.raises(ValueError, match=r"^Bank public keys missing \(call HPB first\)$"):
            build()
    # Transfer documents need no bank key to be built.
    F["EbicsRequestDownloadTransfer"](c, "T1", "2")


# -- order-data documents ------------------------------------------------------------------


@pytest.mark.parametrize("keyversion", ["A005", "A006"])
def test_user_signature_data(store, keyversion):
    keys = {k: v for k, v in store.items() if not k.startswith("A00")}
    keys[keyversion] = EbicsKey(keyversion).export_key("secret")
    c = make_client(keys, keyversion=keyversion)
    doc = F["UserSignatureData"](c, b"a\r\nb\x1a")
    assert doc.tag == "{%s}UserSignatureData" % S001 and doc.nsmap == {None: S001}
    assert doc.find("*/SignatureVersion").text == keyversion
    assert texts(doc, "*/PartnerID") + texts(doc, "*/UserID") == ["PARTNER", "USER"]
    sig = base64.b64decode(doc.find("*/SignatureValue").text)
    pub = public_key(c._keyA)
    if keyversion == "A005":
        pub.verify(sig, b"ab", padding.PKCS1v15(), hashes.SHA256())
        # Deterministic, and blind to CR, LF and Ctrl-Z.
        assert F["UserSignatureData"](c, b"ab").find("*/SignatureValue").text == doc.find("*/SignatureValue").text
        empty = base64.b64decode(F["UserSignatureData"](c, b"\r\n\x1a\r").find("*/SignatureValue").text)
        pub.verify(empty, b"", padding.PKCS1v15(), hashes.SHA256())
    else:
        pss = padding.PSS(mgf=padding.MGF1(hashes.SHA256()), salt_length=32)
        pub.verify(sig, hashlib.sha256(b"ab").digest(), pss, hashes.SHA256())
        with pytest.raises(Exception):
            pub.verify(sig, b"ab", pss, hashes.SHA256())


def test_key_documents(ebics):
    ini = F["SignaturePubKeyOrderData"](ebics)
    assert ini.tag == "{%s}SignaturePubKeyOrderData" % S001 and ini.nsmap == {None: S001, "ds": DS}
    assert ini.find("*/SignatureVersion").text == ebics._keyA.version
    assert ini.find("*/Modulus").text == ebics._keyA.mod["base64"]
    assert ini.find("*/Exponent").text == "AQAB"
    assert ini.find("*/TimeStamp").text.endswith("Z")
    hia = F["HIARequestOrderData"](ebics)
    assert hia.tag == "{%s}HIARequestOrderData" % H004 and hia.nsmap == {None: H004, "ds": DS}
    assert hia.find("*/AuthenticationPubKeyInfo/*/Modulus").text == ebics._keyX.mod["base64"]
    assert hia.find("*/EncryptionPubKeyInfo/*/Modulus").text == ebics._keyE.mod["base64"]
    assert hia.find("*/EncryptionVersion").text == "E002" and hia.find("*/TimeStamp") is None
    h3k = F["H3KRequestOrderData"](ebics)
    certs = h3k.findall("*/X509Certificate")
    assert len(certs) == 3 and all(c.text is None for c in certs)
    assert [e.tag.split("}")[1] for e in h3k] == ["SignatureCertificateInfo", "AuthenticationCertificateInfo",
                                                 "EncryptionCertificateInfo", "PartnerID", "UserID"]


# -- the exchange's checks before anything is sent ----------------------------------------


def test_missing_url_comes_first(store):
    for url in ("", None):
        c = make_client({k: v for k, v in store.items() if "HOST1." not in k}, url=url)
        for req in (F["EbicsHEVRequest"](c), F["EbicsNoPubKeyDigestsRequest"](c, "HPB"),
                    F["EbicsRequestDownloadTransfer"](c, "T1", "2")):
            with pytest.raises(ValueError, match="^Missing EBICS url$"):
                req.send()
            # Nothing was rendered: the AuthSignature is still empty.
            auth = req.find("AuthSignature")
            assert auth is None or len(auth) == 0


def test_mask_for_log():
    mask = _core.client.protocol.mask_for_log
    cases = [
        ("<OrderData>secret</OrderData>", "<OrderData>[...]</OrderData>"),
        ('<ds:SignatureValue a="1">c2ln</ds:SignatureValue><ds:DigestValue>d</ds:DigestValue>',
         '<ds:SignatureValue a="1">[...]</ds:SignatureValue><ds:DigestValue>d</ds:DigestValue>'),
        ("<SignatureData>s</SignatureData><TransactionKey>k</TransactionKey>",
         "<SignatureData>s</SignatureData><TransactionKey>k</TransactionKey>"),
        ("<HIAOrderData><x>1</x></HIAOrderData>", "<HIAOrderData><x>1</x></HIAOrderData>"),
        ("<OrderData/>", "<OrderData/>"),
        ("<a><OrderData>1</OrderData><OrderData>2</OrderData></a>",
         "<a><OrderData>[...]</OrderData><OrderData>[...]</OrderData></a>"),
        ("<OrderData>no end", "<OrderData>no end"),
    ]
    for text, masked in cases:
        assert mask(text) == masked, text
