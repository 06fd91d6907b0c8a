"""XML side of the bank: schemas, parsing, canonical form, AuthSignature, answer documents."""

import base64
import copy
import hashlib
import os
import threading

from lxml import etree

from . import crypto

H004 = "urn:org:ebics:H004"
H000 = "http://www.ebics.org/H000"
S001 = "http://www.ebics.org/S001"
DS = "http://www.w3.org/2000/09/xmldsig#"

C14N = "http://www.w3.org/TR/2001/REC-xml-c14n-20010315"
RSA_SHA256 = "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256"
SHA256 = "http://www.w3.org/2001/04/xmlenc#sha256"
AUTH_URI = "#xpointer(//*[@authenticate='true'])"

SCHEMA_DIR = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "data", "schemas",
                                          "ebics-h004"))

MAX_REQUEST = 64 << 20

_schemas = {}
_schema_lock = threading.RLock()


def schema(name):
    """One of "ebics_H004.xsd", "ebics_hev.xsd", "ebics_signature.xsd", loaded once."""
    with _schema_lock:
        if name not in _schemas:
            parser = etree.XMLParser(no_network=True, resolve_entities=False)
            _schemas[name] = etree.XMLSchema(etree.parse(os.path.join(SCHEMA_DIR, name), parser))
        return _schemas[name]


def schema_for(root):
    ns = etree.QName(root).namespace
    if ns == H000:
        return schema("ebics_hev.xsd")
    if ns == S001:
        return schema("ebics_signature.xsd")
    return schema("ebics_H004.xsd")


def validate(root):
    """None when valid, else the first schema error as text."""
    s = schema_for(root)
    with _schema_lock:  # one schema object serves every bank of the process
        if s.validate(root.getroottree()):
            return None
        return str(s.error_log.last_error)


class XMLRefused(ValueError):
    pass


_parser = threading.local()


def parse(data):
    """Parses outside XML: no DTD, no entities, no network, bounded size."""
    if len(data) > MAX_REQUEST:
        raise XMLRefused("document too large")
    parser = getattr(_parser, "p", None)
    if parser is None:
        parser = _parser.p = etree.XMLParser(resolve_entities=False, no_network=True, load_dtd=False,
                                             huge_tree=False, remove_comments=False)
    try:
        tree = etree.fromstring(data, parser).getroottree()
    except etree.XMLSyntaxError as e:
        raise XMLRefused("not well-formed: %s" % e)
    if tree.docinfo.doctype or tree.docinfo.internalDTD is not None:
        raise XMLRefused("DOCTYPE refused")
    return tree.getroot()


def q(name, ns=H004):
    return "{%s}%s" % (ns, name)


def child(el, *path, ns=H004):
    """Child elements by local names in the given namespace; None when one is missing."""
    for name in path:
        if el is None:
            return None
        el = el.find(q(name, ns))
    return el


def text(el, *path, ns=H004):
    el = child(el, *path, ns=ns)
    return None if el is None else (el.text or "")


# --- canonical form and AuthSignature -------------------------------------------------------

def c14n(el):
    """Inclusive Canonical XML 1.0 of an element's subtree, as a document subset would give it:
    every namespace in scope is declared on the element. libxml2's subtree canonicalisation
    writes spurious xmlns="" on some descendants, so the subtree is canonicalised as the root of a
    document of its own, with the namespaces in scope declared there."""
    root = etree.Element(el.tag, attrib=dict(el.attrib), nsmap=el.nsmap)
    root.text = el.text
    for c in el:
        root.append(copy.deepcopy(c))
    return etree.tostring(root, method="c14n", exclusive=False, with_comments=False)


def authenticated(root):
    return root.xpath("//*[@authenticate='true']")


def auth_digest(root):
    h = hashlib.sha256()
    for el in authenticated(root):
        h.update(c14n(el))
    return h.digest()


def _signed_info(digest_b64):
    si = etree.Element(q("SignedInfo", DS))
    etree.SubElement(si, q("CanonicalizationMethod", DS), Algorithm=C14N)
    etree.SubElement(si, q("SignatureMethod", DS), Algorithm=RSA_SHA256)
    ref = etree.SubElement(si, q("Reference", DS), URI=AUTH_URI)
    tr = etree.SubElement(etree.SubElement(ref, q("Transforms", DS)), q("Transform", DS))
    tr.set("Algorithm", C14N)
    etree.SubElement(ref, q("DigestMethod", DS), Algorithm=SHA256)
    etree.SubElement(ref, q("DigestValue", DS)).text = digest_b64
    return si


def sign(root, private_key, digest_text=None):
    """Fills the root's AuthSignature: digest over the authenticated elements, RSA-SHA256 over
    the canonical SignedInfo. `digest_text` replaces the DigestValue text (fault switches)."""
    auth = root.find(q("AuthSignature"))
    for c in list(auth):
        auth.remove(c)
    digest = base64.b64encode(auth_digest(root)).decode("ascii")
    si = _signed_info(digest if digest_text is None else digest_text)
    auth.append(si)
    sv = etree.SubElement(auth, q("SignatureValue", DS))
    sv.text = base64.b64encode(crypto.sign_x002(private_key, c14n(si))).decode("ascii")
    return root


class AuthFailure(Exception):
    pass


def verify(root, public_key):
    """Checks a request's AuthSignature as a bank does; raises AuthFailure with the reason."""
    auth = root.find(q("AuthSignature"))
    if auth is None:
        raise AuthFailure("no AuthSignature")
    si = auth.find(q("SignedInfo", DS))
    sv = auth.find(q("SignatureValue", DS))
    if si is None or sv is None:
        raise AuthFailure("incomplete AuthSignature")
    algs = (si.find(q("CanonicalizationMethod", DS)).get("Algorithm"),
            si.find(q("SignatureMethod", DS)).get("Algorithm"))
    if algs != (C14N, RSA_SHA256):
        raise AuthFailure("unsupported algorithms %s" % (algs,))
    refs = si.findall(q("Reference", DS))
    if len(refs) != 1 or refs[0].get("URI") != AUTH_URI:
        raise AuthFailure("reference must be %s" % AUTH_URI)
    ref = refs[0]
    transforms = [t.get("Algorithm") for t in ref.iter(q("Transform", DS))]
    if transforms != [C14N] or ref.find(q("DigestMethod", DS)).get("Algorithm") != SHA256:
        raise AuthFailure("unsupported transform or digest")
    if not authenticated(root) or authenticated(root)[0] is not root.find(q("header")):
        raise AuthFailure("header not authenticated")
    # The schema's boolean also takes "1", which the reference's XPath does not cover: such an
    # element would travel unsigned although the schema marks it as signed.
    if root.xpath("//*[@authenticate and @authenticate!='true']"):
        raise AuthFailure("authenticate other than 'true'")
    try:
        given = base64.b64decode("".join((ref.find(q("DigestValue", DS)).text or "").split()),
                                 validate=True)
        signature = base64.b64decode("".join((sv.text or "").split()), validate=True)
    except ValueError:
        raise AuthFailure("base64")
    if given != auth_digest(root):
        raise AuthFailure("digest mismatch")
    if not crypto.verify_x002(public_key, signature, c14n(si)):
        raise AuthFailure("signature")


# --- building answers ------------------------------------------------------------------------

NSMAP = {None: H004, "ds": DS}


def E(parent, name, value=None, ns=H004, **attrs):
    el = etree.SubElement(parent, q(name, ns), {k: str(v) for k, v in attrs.items()})
    if value is not None:
        el.text = str(value)
    return el


def render(root):
    return etree.tostring(root, xml_declaration=True, encoding="UTF-8")


def hev_response(code, text, versions):
    root = etree.Element(q("ebicsHEVResponse", H000), nsmap={None: H000})
    rc = E(root, "SystemReturnCode", ns=H000)
    E(rc, "ReturnCode", code, ns=H000)
    E(rc, "ReportText", text, ns=H000)
    for protocol, number in versions:
        E(root, "VersionNumber", number, ns=H000, ProtocolVersion=protocol)
    return root


def _body(root, body_code, transfer):
    """The answer's body: DataTransfer when `transfer` = (EncryptionPubKeyDigest, TransactionKey
    or None for a later segment, OrderData), then the authenticated ReturnCode."""
    body = E(root, "body")
    if transfer:
        dt = E(body, "DataTransfer")
        if transfer[1] is not None:
            dei = E(dt, "DataEncryptionInfo", authenticate="true")
            E(dei, "EncryptionPubKeyDigest", transfer[0], Version="E002", Algorithm=SHA256)
            E(dei, "TransactionKey", transfer[1])
        E(dt, "OrderData", transfer[2])
    E(body, "ReturnCode", body_code, authenticate="true")


def keymgmt_response(code, text, body_code="000000", order_id=None, transfer=None):
    """ebicsKeyManagementResponse; `transfer` = (EncryptionPubKeyDigest b64, TransactionKey b64,
    OrderData text) for HPB."""
    root = etree.Element(q("ebicsKeyManagementResponse"), nsmap=NSMAP, Version="H004", Revision="1")
    header = E(root, "header", authenticate="true")
    E(header, "static")
    mutable = E(header, "mutable")
    if order_id:
        E(mutable, "OrderID", order_id)
    E(mutable, "ReturnCode", code)
    E(mutable, "ReportText", text)
    _body(root, body_code, transfer)
    return root


def response(phase, code, text, body_code="000000", transaction_id=None, num_segments=None,
             segment=None, last=None, order_id=None, transfer=None, last_text=None):
    """ebicsResponse with an empty AuthSignature; `transfer` = (EncryptionPubKeyDigest b64 or
    None, TransactionKey b64 or None, OrderData text)."""
    root = etree.Element(q("ebicsResponse"), nsmap=NSMAP, Version="H004", Revision="1")
    header = E(root, "header", authenticate="true")
    static = E(header, "static")
    if transaction_id:
        E(static, "TransactionID", transaction_id)
    if num_segments is not None:
        E(static, "NumSegments", num_segments)
    mutable = E(header, "mutable")
    E(mutable, "TransactionPhase", phase)
    if segment is not None:
        if last_text is None:
            last_text = "true" if last else "false"
        E(mutable, "SegmentNumber", segment, lastSegment=last_text)
    if order_id:
        E(mutable, "OrderID", order_id)
    E(mutable, "ReturnCode", code)
    E(mutable, "ReportText", text)
    E(root, "AuthSignature")
    _body(root, body_code, transfer)
    return root


def pubkey_info(parent, name, public_key, version_name, version):
    info = E(parent, name)
    numbers = public_key.public_numbers()
    rsa_value = E(E(info, "PubKeyValue"), "RSAKeyValue", ns=DS)
    E(rsa_value, "Modulus", crypto.int_to_b64(numbers.n), ns=DS)
    E(rsa_value, "Exponent", crypto.int_to_b64(numbers.e), ns=DS)
    E(info, version_name, version)
    return info


def hpb_order_data(host_id, x002, e002, versions=("X002", "E002")):
    root = etree.Element(q("HPBResponseOrderData"), nsmap=NSMAP)
    pubkey_info(root, "AuthenticationPubKeyInfo", x002, "AuthenticationVersion", versions[0])
    pubkey_info(root, "EncryptionPubKeyInfo", e002, "EncryptionVersion", versions[1])
    E(root, "HostID", host_id)
    return root
