"""The XML element layer against python3-lxml as an independent oracle:
canonical forms of every element of the corpus, the builder's documents and
the element-path searches."""

import copy
import os

import pytest

etree = pytest.importorskip("lxml.etree")
builder = pytest.importorskip("lxml.builder")

from ebics._utils import XML, ElementMaker, prettify_xml  # noqa: E402


# -- the oracle: the builder's rules and the element operations written
#    directly on python3-lxml ------------------------------------------------


class RefMaker:
    """The builder's rules on top of lxml.builder.ElementMaker."""

    def __init__(self, nsmap_all=None, *namespaces):
        if isinstance(nsmap_all, str):
            ns, nsmap, nsmap_all = nsmap_all, {None: nsmap_all}, {None: nsmap_all}
        elif namespaces:
            ns = nsmap_all[namespaces[0]]
            nsmap = {None: ns}
            for name in namespaces[1:]:
                nsmap[name] = nsmap_all[name]
        else:
            ns = nsmap = None
        self._ns = ns
        self._nsmap = nsmap
        self._nsmap_all = nsmap_all

    def __getattr__(self, tag):
        return lambda *children, **attrib: self(tag, *children, **attrib)

    def __call__(self, tag, *children, **attrib):
        if ":" in tag:
            prefix, name = tag.split(":", 1)
            if prefix in self._nsmap:
                uri = self._nsmap[prefix]
            elif prefix not in self._nsmap_all:
                raise ValueError('Unknown namespace "%s"' % prefix)
            else:
                uri = self._nsmap_all[prefix]
                if uri != self._nsmap.get(None):
                    self._nsmap[prefix] = uri
            tag = "{%s}%s" % (uri, name)
        children = self._convert_dicts(self._flatten(children))
        # lxml's own builder assembles the element; it copies the namespace
        # map when made, so one is made for the map as it stands now.
        maker = builder.ElementMaker(namespace=self._ns, nsmap=self._nsmap)
        return maker(tag, *children, **attrib)

    def _flatten(self, seq):
        out = []
        for item in seq:
            if isinstance(item, (list, tuple)):
                out.extend(self._flatten(item))
            elif item is not None:
                out.append(item)
        return out

    def _convert_dicts(self, seq):
        out = []
        for item in seq:
            if not isinstance(item, dict):
                out.append(item)
                continue
            for key, value in item.items():
                if key.startswith("@"):
                    out.append({key[1:]: str(value)})
                elif key == "#text":
                    out.append(str(value))
                elif isinstance(value, (list, tuple)):
                    out.extend(self(key, v) for v in value)
                else:
                    out.append(self(key, value))
        return out


def c14n(elem, exclusive=False, with_comments=False):
    out = etree.tostring(elem, method="c14n", exclusive=exclusive, with_comments=with_comments)
    return out.replace(b' xmlns=""', b"")


def render(elem, **kw):
    kw.setdefault("encoding", "utf-8")
    kw.setdefault("xml_declaration", True)
    return etree.tostring(elem, pretty_print=False, **kw)


def parse(text):
    return etree.fromstring(text, etree.XMLParser(resolve_entities=False))


class ref:
    RefMaker = RefMaker
    c14n = staticmethod(c14n)
    render = staticmethod(render)
    parse = staticmethod(parse)

DATA = os.path.join(os.environ.get("EBICS_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", "..")),
                    "tests", "data", "xml")
CORPUS = sorted(f for f in os.listdir(DATA) if f.endswith(".xml"))

NS = {
    "H000": "http://www.ebics.org/H000",
    "S001": "http://www.ebics.org/S001",
    "ds": "http://www.w3.org/2000/09/xmldsig#",
    "H004": "urn:org:ebics:H004",
}


def read(name):
    with open(os.path.join(DATA, name), "rb") as f:
        return f.read()


def pairs(name):
    """Each element of the document, ours and lxml's, in document order."""
    ours, theirs = XML(read(name)), ref.parse(read(name))
    a = [e for e in ours.iter() if isinstance(e.tag, str)]
    b = [e for e in theirs.iter() if isinstance(e.tag, str)]
    assert len(a) == len(b)
    return list(zip(a, b))


@pytest.mark.parametrize("name", CORPUS)
def test_c14n_of_every_subtree_equals_lxml(name):
    for ours, theirs in pairs(name):
        for exclusive in (False, True):
            for comments in (False, True):
                assert ours.c14n(exclusive, comments) == ref.c14n(theirs, exclusive, comments), (
                    name, theirs.tag, exclusive, comments)


@pytest.mark.parametrize("name", CORPUS)
def test_render_of_every_subtree_equals_lxml(name):
    for ours, theirs in pairs(name):
        assert ours.render() == ref.render(theirs), (name, theirs.tag)
        assert copy.deepcopy(ours).render() == ref.render(copy.deepcopy(theirs)), (name, theirs.tag)
        assert ours.render(xml_declaration=False, encoding="iso-8859-1") == ref.render(
            theirs, xml_declaration=False, encoding="iso-8859-1")


@pytest.mark.parametrize("name", CORPUS)
def test_dictionary_form_and_paths_on_corpus(name):
    ours, theirs = XML(read(name)), ref.parse(read(name))
    for e in theirs.iter():
        if not isinstance(e.tag, str):
            continue
        local = etree.QName(e).localname
        path = "*/" + local
        found = ours.findall(path)
        expected = theirs.findall(".//{*}" + local)
        if e is not theirs:
            assert [x.render() for x in found] == [ref.render(x) for x in expected]


def ebics_request(E):
    sig = E("ds:SignedInfo",
            E("ds:CanonicalizationMethod", Algorithm="http://www.w3.org/TR/2001/REC-xml-c14n-20010315"),
            E("ds:SignatureMethod", Algorithm="http://www.w3.org/2001/04/xmldsig-more#rsa-sha256"),
            E("ds:Reference",
              E("ds:Transforms", E("ds:Transform", Algorithm="http://www.w3.org/TR/2001/REC-xml-c14n-20010315")),
              E("ds:DigestMethod", Algorithm="http://www.w3.org/2001/04/xmlenc#sha256"),
              E("ds:DigestValue", "ZGlnZXN0"),
              URI="#xpointer(//*[@authenticate='true'])"))
    params = {"DateRange": {"Start": "2026-12-01", "End": "2026-12-20"}}
    return E.ebicsRequest(
        E.header(
            E.static(
                E.HostID("EBIXHOST"), E.Nonce("4A2B"), E.Timestamp("2026-12-21T12:00:00Z"),
                E.PartnerID("P1"), E.UserID("U1"), None,
                E.Product("Norvane 2.1.2, Tesmar", Language="de"),
                E.OrderDetails(E.OrderType("STA"), E.OrderAttribute("DZHNN"), E.StandardOrderParams(params)),
                E.BankPubKeyDigests(
                    E.Authentication("a2V5", Version="X002", Algorithm="http://www.w3.org/2001/04/xmlenc#sha256"),
                    E.Encryption("a2V5", Version="E002", Algorithm="http://www.w3.org/2001/04/xmlenc#sha256")),
                E.SecurityMedium("0000")),
            E.mutable(E.TransactionPhase("Initialisation")),
            authenticate="true"),
        E.AuthSignature(sig, E("ds:SignatureValue", "c2ln")),
        E.body(),
        Version="H004", Revision="1")


def key_order_data(E):
    return E.SignaturePubKeyOrderData(
        E.SignaturePubKeyInfo(
            E.PubKeyValue(E("ds:RSAKeyValue", E("ds:Modulus", "AJ2/"), E("ds:Exponent", "AQAB"))),
            E.SignatureVersion("A006")),
        E("S001:PartnerID", "P1"), E.UserID("U1"))


def hev_request(E):
    return E.ebicsHEVRequest(E.HostID("EBIXHOST"))


def order_params(E):
    return E.ebicsRequest(E.body({
        "@x": 5, "#text": "t", "Empty": None, "None": [], "Many": ["1", "2"],
        "Nested": {"A": {"B": {"@Id": "b", "C": "c"}}}, "ds:Sig": "s", "H004:Same": "h"}))


def pain_001(E):
    txs = [E.CdtTrfTxInf(
        E.PmtId(E.EndToEndId("E2E-%d" % i)),
        E.Amt(E.InstdAmt("%d.00" % (i * 10), Ccy="EUR")),
        E.Cdtr(E.Nm("Empf\u00e4nger %d & Co" % i)),
        E.CdtrAcct(E.Id(E.IBAN("DE89370400440532013000"))),
        E.RmtInf(E.Ustrd("Rechnung <%d>" % i))) for i in range(3)]
    doc = E.Document(E.CstmrCdtTrfInitn(
        E.PmtInf(E.PmtInfId("PMT-1"), E.PmtMtd("TRF"), [E.ReqdExctnDt("2026-12-22")], txs)))
    doc[0].insert(0, E.GrpHdr(E.MsgId("MSG-1"), E.NbOfTxs("3"), E.InitgPty(E.Nm("M\u00fcller"))))
    return doc


BUILDS = [
    (ebics_request, (NS, "H004", "ds")),
    (ebics_request, (NS, "H004")),
    (key_order_data, (NS, "S001", "ds")),
    (hev_request, (NS, "H000")),
    (order_params, (NS, "H004")),
    (pain_001, ("urn:iso:std:iso:20022:tech:xsd:pain.001.003.03",)),
    (pain_001, ("urn:iso:std:iso:20022:tech:xsd:pain.008.003.02",)),
]


@pytest.mark.parametrize("build,args", BUILDS)
def test_builder_equals_lxml_builder(build, args):
    ours = build(ElementMaker(*args))
    theirs = build(ref.RefMaker(*args))
    assert ours.c14n() == ref.c14n(theirs)
    assert ours.c14n(exclusive=True) == ref.c14n(theirs, exclusive=True)
    assert ours.render() == ref.render(theirs)
    # Only the root carries namespace declarations.
    body = ours.render().split(b">", 2)[2]
    assert b"xmlns" not in body


@pytest.mark.parametrize("build,args", BUILDS)
def test_built_subtrees_canonicalise_like_lxml(build, args):
    ours = build(ElementMaker(*args))
    theirs = build(ref.RefMaker(*args))
    a = [e for e in ours.iter()]
    b = [e for e in theirs.iter()]
    assert len(a) == len(b)
    for x, y in zip(a, b):
        assert x.c14n() == ref.c14n(y)
        assert x.c14n(True) == ref.c14n(y, True)


def test_prettified_documents_equal_lxml():
    from ebics._utils import prettify_xml

    def indent(elem, level=0):
        i = "\n" + level * "  "
        if len(elem):
            if not elem.text or not elem.text.strip():
                elem.text = i + "  "
            if not elem.tail or not elem.tail.strip():
                elem.tail = i
            for child in elem:
                indent(child, level + 1)
            if not child.tail or not child.tail.strip():
                child.tail = i
        elif level and (not elem.tail or not elem.tail.strip()):
            elem.tail = i

    for build, args in BUILDS:
        ours, theirs = build(ElementMaker(*args)), build(ref.RefMaker(*args))
        prettify_xml(ours)
        indent(theirs)
        assert ours.render() == ref.render(theirs)
        assert ours.c14n() == ref.c14n(theirs)
    for name in CORPUS:
        ours, theirs = XML(read(name)), ref.parse(read(name))
        prettify_xml(ours)
        indent(theirs)
        assert ours.render() == ref.render(theirs), name


def test_random_tree_edits_match_lxml():
    """The same random edits on our trees and on lxml's give the same bytes."""
    import random

    rnd = random.Random(20261221)
    uris = [None, "urn:a", "urn:b", NS["ds"]]

    def tag():
        uri = rnd.choice(uris)
        local = rnd.choice(["x", "y", "z"])
        return local if uri is None else "{%s}%s" % (uri, local)

    def nsmap():
        return rnd.choice([None, {None: "urn:a"}, {"p": "urn:b", None: "urn:a"}, {"ds": NS["ds"]}])

    for round_ in range(30):
        ours, theirs = [], []
        for _ in range(3):
            t, m = tag(), nsmap()
            from ebics._utils import Element
            ours.append(Element(t, nsmap=m))
            theirs.append(etree.Element(t, nsmap=m))
        for step in range(40):
            a_nodes = [e for r in ours for e in r.iter()]
            b_nodes = [e for r in theirs for e in r.iter()]
            i, j = rnd.randrange(len(a_nodes)), rnd.randrange(len(a_nodes))
            a, b = a_nodes[i], b_nodes[i]
            op = rnd.choice(["new", "move", "insert", "remove", "text", "tail", "attr", "clear", "setitem"])
            try:
                if op == "new":
                    t, m = tag(), nsmap()
                    a.append(Element(t, nsmap=m))
                    b.append(etree.Element(t, nsmap=m))
                elif op in ("move", "insert"):
                    ca, cb = a_nodes[j], b_nodes[j]
                    if cb in set(b.iterancestors()) or cb is b:
                        continue
                    if op == "move":
                        a.append(ca)
                        b.append(cb)
                    else:
                        k = rnd.randrange(-2, 3)
                        a.insert(k, ca)
                        b.insert(k, cb)
                elif op == "remove":
                    if b.getparent() is not None:
                        a.getparent().remove(a)
                        b.getparent().remove(b)
                elif op == "text":
                    v = rnd.choice([None, "", "t", " \n "])
                    a.text = v
                    b.text = v
                elif op == "tail":
                    v = rnd.choice([None, "", "tail"])
                    a.tail = v
                    b.tail = v
                elif op == "attr":
                    k, v = rnd.choice(["k", "{urn:b}k", "{urn:c}q"]), rnd.choice(["1", "<&>"])
                    a.set(k, v)
                    b.set(k, v)
                elif op == "clear":
                    a.clear()
                    b.clear()
                elif op == "setitem" and len(b):
                    t = tag()
                    a[0] = Element(t)
                    b[0] = etree.Element(t)
            finally:
                for x, y in zip(ours, theirs):
                    if faithful(y):
                        assert x.render() == ref.render(y), (round_, step, op)
                        assert x.c14n() == ref.c14n(y), (round_, step, op)


def logical(e):
    return (e.tag, sorted(e.attrib.items()), e.text, [(logical(c), c.tail) for c in e])


def faithful(e):
    """Whether lxml's own bytes read back as its tree. They do not for an
    element without namespace under a default namespace (written without
    xmlns="") and for namespaces redeclared on a moved subtree's root under a
    prefix that a descendant binds otherwise; the second case is written
    correctly by the core, so such steps are compared no further."""
    return logical(etree.fromstring(etree.tostring(e, with_tail=False))) == logical(e)


def test_moved_subtree_keeps_attribute_namespaces():
    from ebics._utils import Element
    inner = Element("{urn:a}y", nsmap={"ns0": "urn:c"})
    inner.set("{urn:b}k", "1")       # declared as ns1 on y: ns0 is taken
    outer = Element("{urn:a}x", nsmap={"ns0": "urn:b"})
    mid = Element("{urn:a}m")
    mid.append(inner)
    outer.append(mid)
    outer[0][0].set("{urn:b}j", "2")  # found as ns0 of x, but y rebinds ns0
    target = Element("{urn:a}t")
    target.append(outer[0])           # the moved subtree must declare urn:b anew
    again = etree.fromstring(target.render())
    y = again[0][0]
    assert y.get("{urn:b}k") == "1" and y.get("{urn:b}j") == "2"
    assert etree.fromstring(target.c14n()).find(".//{urn:a}y").get("{urn:b}j") == "2"


def test_signature_block_takes_the_envelopes_prefix():
    """A block made by a builder whose default namespace is XML-DSig, put
    into an envelope that declares that namespace as ds, is written with ds."""
    docs = []
    for Maker in (ElementMaker, RefMaker):
        E = Maker(NS, "H004", "ds")
        doc = E.ebicsRequest(E.header(E.static(E.HostID("H")), authenticate="true"), E.AuthSignature("x"),
                             E.body())
        S = Maker(NS, "ds")
        sig = doc.find("{*}AuthSignature")
        sig.clear()
        sig.append(S.SignedInfo(S.CanonicalizationMethod(Algorithm="c"),
                                S.Reference(S.DigestValue("ZA=="), URI="#xpointer(//*[@authenticate='true'])")))
        sig.append(S.SignatureValue("c2ln"))
        docs.append(doc)
    ours, theirs = docs
    assert ours.render() == ref.render(theirs)
    assert ours.c14n() == ref.c14n(theirs)
    assert b"<ds:SignedInfo><ds:CanonicalizationMethod" in ours.render()
    si = ours.find("*/SignedInfo")
    assert si.c14n() == ref.c14n(theirs.find(".//{*}SignedInfo"))


# -- XML-DSig over the authenticated elements, checked by xmlsec1 -----------

AUTHENTICATED = "//*[@authenticate='true']"
C14N_ALG = "http://www.w3.org/TR/2001/REC-xml-c14n-20010315"
SHA256 = "http://www.w3.org/2001/04/xmlenc#sha256"
RSA_SHA256 = "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256"


def _rsa():
    rsa = pytest.importorskip("cryptography.hazmat.primitives.asymmetric.rsa")
    return rsa.generate_private_key(public_exponent=65537, key_size=2048)


def _pem(key, private):
    from cryptography.hazmat.primitives import serialization as s
    if private:
        return key.private_bytes(s.Encoding.PEM, s.PrivateFormat.TraditionalOpenSSL, s.NoEncryption())
    return key.public_key().public_bytes(s.Encoding.PEM, s.PublicFormat.SubjectPublicKeyInfo)


def _sign(key, data):
    from cryptography.hazmat.primitives import hashes
    from cryptography.hazmat.primitives.asymmetric import padding
    return key.sign(data, padding.PKCS1v15(), hashes.SHA256())


def _verify(pub, signature, data):
    from cryptography.hazmat.primitives import hashes
    from cryptography.hazmat.primitives.asymmetric import padding
    pub.verify(signature, data, padding.PKCS1v15(), hashes.SHA256())


def _digest(elements, c14n):
    import hashlib
    return hashlib.sha256(b"".join(c14n(e) for e in elements)).digest()


def _xmlsec1(tmp_path, *args):
    import shutil
    import subprocess
    if not shutil.which("xmlsec1"):
        pytest.skip("xmlsec1 is not installed")
    return subprocess.run(["xmlsec1", *args], cwd=tmp_path, capture_output=True, timeout=60)


def _signed_upload_request(key):
    """An upload initialisation request signed the way the request layer
    signs: digest over the canonical forms of the authenticated elements,
    signature over the canonical form of SignedInfo."""
    import base64
    E = ElementMaker(NS, "H004", "ds")
    doc = E.ebicsRequest(
        E.header(
            E.static(
                E.HostID("EBIXHOST"), E.Nonce("8C4A1D"), E.Timestamp("2026-12-21T12:00:00.000Z"),
                E.PartnerID("P&1 <\"\u00e4\">"), E.UserID("U1"),
                E.Product("Norvane 2.1.2, Tesmar", Language="de"),
                E.OrderDetails(E.OrderType("CCT"), E.OrderAttribute("OZHNN"),
                               E.StandardOrderParams({"DateRange": {"Start": "2026-12-01", "End": "2026-12-20"}})),
                E.BankPubKeyDigests(E.Authentication("a2V5", Version="X002", Algorithm=SHA256),
                                    E.Encryption("a2V5", Version="E002", Algorithm=SHA256)),
                E.SecurityMedium("0000"), E.NumSegments("1")),
            E.mutable(E.TransactionPhase("Initialisation")),
            authenticate="true"),
        E.AuthSignature(),
        E.body(E.DataTransfer(
            E.DataEncryptionInfo(E.EncryptionPubKeyDigest("a2V5", Version="E002", Algorithm=SHA256),
                                 E.TransactionKey("dGs="), authenticate="true"),
            E.SignatureData("c2ln\n", authenticate="true", Note="tab\there\nline"))),
        Version="H004", Revision="1")
    # Added by tag alone, this element is in no namespace in memory but in
    # the default namespace once the bank reads the bytes.
    doc.find("*/mutable").append("SegmentNumber").text = "1"
    prettify_xml(doc)
    digest = _digest(doc.xpath(AUTHENTICATED), lambda e: e.c14n())
    S = ElementMaker(NS, "ds")
    signed_info = S.SignedInfo(
        S.CanonicalizationMethod(Algorithm=C14N_ALG), S.SignatureMethod(Algorithm=RSA_SHA256),
        S.Reference(S.Transforms(S.Transform(Algorithm=C14N_ALG)), S.DigestMethod(Algorithm=SHA256),
                    S.DigestValue(base64.b64encode(digest).decode()), URI="#xpointer(%s)" % AUTHENTICATED))
    auth = doc.find("AuthSignature")
    auth.append(signed_info)
    value = _sign(key, signed_info.c14n())
    auth.append(S.SignatureValue(base64.b64encode(value).decode()))
    return doc, digest, value


def test_signed_request_verifies_with_lxml_and_xmlsec1(tmp_path):
    key = _rsa()
    doc, digest, value = _signed_upload_request(key)
    data = doc.render()
    # What the bank sees: the bytes, read by another parser.
    theirs = parse(data)
    assert len(theirs.xpath(AUTHENTICATED)) == 3
    # lxml writes a subtree's descendants with xmlns="" (c14n() above takes
    # them out), so lxml checks the digest input and xmlsec1 the digest.
    assert _digest(theirs.xpath(AUTHENTICATED), c14n) == digest
    _verify(key.public_key(), value, c14n(theirs.find(".//{%s}SignedInfo" % NS["ds"])))
    # xmlsec1 looks for ds:Signature; the element's name is outside the
    # signed data.
    (tmp_path / "req.xml").write_bytes(data.replace(b"<AuthSignature>", b"<ds:Signature>")
                                       .replace(b"</AuthSignature>", b"</ds:Signature>"))
    (tmp_path / "pub.pem").write_bytes(_pem(key, False))
    r = _xmlsec1(tmp_path, "--verify", "--pubkey-pem", "pub.pem", "req.xml")
    assert r.returncode == 0, r.stderr.decode()
    assert b"OK" in r.stderr
    # The reference covers the authenticated elements: one changed byte fails.
    (tmp_path / "bad.xml").write_bytes((tmp_path / "req.xml").read_bytes().replace(b"OZHNN", b"OZHNO"))
    assert _xmlsec1(tmp_path, "--verify", "--pubkey-pem", "pub.pem", "bad.xml").returncode != 0


def test_answer_signed_by_xmlsec1_verifies_with_our_c14n(tmp_path):
    import base64
    key = _rsa()
    template = ("""<?xml version="1.0" encoding="UTF-8"?>
<ebicsResponse xmlns="urn:org:ebics:H004" xmlns:ds="http://www.w3.org/2000/09/xmldsig#" xmlns:u="urn:unused"
               xmlns:p="urn:p" xml:lang="de" Version="H004" Revision="1">
  <header p:z="1" b="2" authenticate="true" a="tab&#9;lf&#10;cr&#13;&quot;&lt;&gt;">
    <static>
      <TransactionID>0123456789ABCDEF0123456789ABCDEF</TransactionID>
      <NumSegments>1</NumSegments>
    </static>
    <mutable>
      <TransactionPhase>Initialisation</TransactionPhase>
      <SegmentNumber lastSegment="true">1</SegmentNumber>
      <ReturnCode>000000</ReturnCode>
      <!-- comments are outside the canonical form -->
      <ReportText>[EBICS_OK] OK &amp; fertig \u00e4&#13;<![CDATA[ <cdata> ]]></ReportText>
      <p:Ext xmlns:q="urn:q" q:k="v"><q:In/></p:Ext>
    </mutable>
  </header>
  <ds:Signature>
    <ds:SignedInfo>
      <ds:CanonicalizationMethod Algorithm="%(c14n)s"/>
      <ds:SignatureMethod Algorithm="%(rsa)s"/>
      <ds:Reference URI="#xpointer(%(auth)s)">
        <ds:Transforms><ds:Transform Algorithm="%(c14n)s"/></ds:Transforms>
        <ds:DigestMethod Algorithm="%(sha)s"/>
        <ds:DigestValue></ds:DigestValue>
      </ds:Reference>
    </ds:SignedInfo>
    <ds:SignatureValue></ds:SignatureValue>
  </ds:Signature>
  <body>
    <DataTransfer>
      <DataEncryptionInfo authenticate="true">
        <EncryptionPubKeyDigest Version="E002" Algorithm="%(sha)s">a2V5</EncryptionPubKeyDigest>
        <TransactionKey>dGs=</TransactionKey>
      </DataEncryptionInfo>
      <OrderData>b3JkZXI=</OrderData>
    </DataTransfer>
    <ReturnCode authenticate="true">000000</ReturnCode>
  </body>
</ebicsResponse>""" % {"c14n": C14N_ALG, "rsa": RSA_SHA256, "sha": SHA256, "auth": AUTHENTICATED.replace("'", "&apos;")})
    (tmp_path / "tmpl.xml").write_bytes(template.encode("utf-8"))
    (tmp_path / "key.pem").write_bytes(_pem(key, True))
    r = _xmlsec1(tmp_path, "--sign", "--privkey-pem", "key.pem", "--output", "answer.xml", "tmpl.xml")
    assert r.returncode == 0, r.stderr.decode()
    answer = XML((tmp_path / "answer.xml").read_bytes())
    digest = base64.b64decode(answer.find("*/DigestValue").text)
    assert _digest(answer.xpath(AUTHENTICATED), lambda e: e.c14n()) == digest
    _verify(key.public_key(), base64.b64decode(answer.find("*/SignatureValue").text),
            answer.find("*/SignedInfo").c14n())
    # A changed authenticated text no longer matches.
    answer.find("*/ReportText").text = "[EBICS_OK] OK"
    assert _digest(answer.xpath(AUTHENTICATED), lambda e: e.c14n()) != digest
