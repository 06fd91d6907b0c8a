"""The XML element layer of ebics._utils: the published names, element
proxies, paths, subscripting, rendering, canonical and dictionary forms,
indentation and the namespaced builder."""

import copy
import gc
import os
import tempfile

import pytest

import ebics._utils as u
from ebics import _core
from ebics._utils import XML, Element, ElementBase, ElementMaker, prettify_xml

NS = {
    "H000": "http://www.ebics.org/H000",
    "S001": "http://www.ebics.org/S001",
    "ds": "http://www.w3.org/2000/09/xmldsig#",
    "H004": "urn:org:ebics:H004",
}
DS = NS["ds"]
H004 = NS["H004"]

ANSWER = b"""<?xml version="1.0" encoding="UTF-8"?>
<ebicsResponse xmlns="urn:org:ebics:H004" xmlns:ds="http://www.w3.org/2000/09/xmldsig#" Version="H004">
  <header authenticate="true">
    <static><TransactionID>ABCDEF</TransactionID></static>
    <mutable>
      <SegmentNumber lastSegment="true">1</SegmentNumber>
      <ReturnCode>000000</ReturnCode>
      <ReportText>[EBICS_OK] OK</ReportText>
    </mutable>
  </header>
  <AuthSignature><ds:SignedInfo><ds:Reference><ds:DigestValue>ZA==</ds:DigestValue></ds:Reference></ds:SignedInfo></AuthSignature>
  <body><!-- c --><ReturnCode authenticate="true">000000</ReturnCode></body>
</ebicsResponse>"""


def test_published_names_and_modules():
    names = ["prettify_xml", "ElementBase", "Element", "XML", "ElementMaker"]
    assert [n for n in u.__all__ if n in names] == names
    for n in names:
        assert getattr(u, n).__module__ == "ebics._utils"
    for hidden in ("lookup", "parser", "_x"):
        assert not hasattr(u, hidden)


def test_operations_take_their_arguments_by_name():
    root = XML(b"<a k='v'><b/></a>")
    assert root._prepare_path(path="*/b") == ".//{*}b"
    assert root.find(path="b", namespaces=None) is root[0]
    assert [e.tag for e in root.findall(path="*/b")] == ["b"]
    assert root.append(element="c").tag == "c"
    assert root.insert(index=0, element="d") is root[0]
    assert root.__getitem__(name="k") == "v"
    root.__setitem__(name="k", value="w")
    assert root["k"] == "w"
    assert root.render(encoding="utf-8", xml_declaration=False) == b'<a k="w"><d/><b/><c/></a>'
    assert root.c14n(exclusive=False, with_comments=False) == b'<a k="w"><d></d><b></b><c></c></a>'
    assert root.to_dict(consistent=True) == {"a": {"d": {}, "b": {}, "c": {}, "@k": "w"}}
    assert XML(xml=b"<x/>").tag == "x"
    prettify_xml(elem=root, level=0)
    assert root.text == "\n  "
    assert ElementMaker(nsmap_all="urn:x").a().tag == "{urn:x}a"


def test_elements_are_element_base_and_comments_are_not():
    root = XML(ANSWER)
    assert isinstance(root, ElementBase)
    assert isinstance(Element("a"), ElementBase)
    comment = root.find("body")[0]
    assert not isinstance(comment, ElementBase)
    assert comment.text == " c "
    assert comment.tag is _core.xml.Comment
    assert isinstance(ElementMaker("urn:x").a(), ElementBase)


def test_same_node_same_object_and_documents_stay_alive():
    root = XML(ANSWER)
    rc = root.find("header/mutable/ReturnCode")
    assert rc is root.find("*/ReturnCode")
    assert rc is root[0][1][1]
    assert rc.getparent().getparent() is root[0]
    del root
    gc.collect()
    assert rc.getparent().getparent().getparent().tag == "{%s}ebicsResponse" % H004
    child = XML(b"<a><b>t</b></a>")[0]
    gc.collect()
    assert child.getparent().tag == "a" and child.text == "t"


def test_syntax_errors():
    assert issubclass(_core.XMLSyntaxError, SyntaxError)
    for bad in (b"", b"<a>", b"<a></b>", "<a>\u00e4", b"<a/><b/>", b"<p:a/>", b"<a p:k='1'/>",
                b"<a xmlns:p=''/>", b"<a xmlns:xmlns='urn:x'/>", b"<a xmlns:xml='urn:x'/>"):
        with pytest.raises(SyntaxError):
            XML(bad)
    with pytest.raises(SyntaxError, match="line 2"):
        XML(b"<a>\n</b>")
    assert XML("<?xml version='1.0' encoding='latin-1'?><a>\u00e4\u20ac</a>").text == "\u00e4\u20ac"
    assert XML(b"<?xml version='1.0' encoding='iso-8859-1'?><a>\xe4</a>").text == "\u00e4"


def test_external_entity_file_is_not_read():
    with tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False) as f:
        f.write("TOP-SECRET-MARKER")
    try:
        doc = '<!DOCTYPE a [<!ENTITY s SYSTEM "file://%s">]><a>&s;</a>' % f.name
        root = XML(doc.encode())
        assert b"TOP-SECRET" not in root.render()
        assert "TOP-SECRET" not in "".join(root.itertext())
    finally:
        os.unlink(f.name)


def test_entity_bomb_is_small():
    d = '<!DOCTYPE b [<!ENTITY l0 "lollollollol">'
    for i in range(1, 15):
        d += '<!ENTITY l%d "%s">' % (i, ("&l%d;" % (i - 1)) * 10)
    d += "]><b>&l14;</b>"
    try:
        root = XML(d.encode())
    except SyntaxError:
        return
    assert len(root.render()) < 1000


def _attrs(n, value='""'):
    return " ".join("a%d=%s" % (i, value) for i in range(n))


@pytest.mark.parametrize("doc", [
    ("<r %s/>" % _attrs(50000)).encode(),
    "<r %s/>" % _attrs(50000),
    ("<r>\n <x %s/></r>" % _attrs(257, "'>'")).encode(),
    ("<r %s/>" % " ".join('xmlns:p%d="urn:x%d"' % (i, i) for i in range(300))).encode(),
    ('<?xml version="1.0" encoding="UTF-16"?><r %s/>' % _attrs(300)).encode("utf-16"),
    # markup hidden from a byte scan by the declared encoding
    ('<?xml version="1.0" encoding="UTF-7"?>' +
     ("<r %s/>" % _attrs(300)).replace("<", "+ADw-").replace(">", "+AD4-").replace('"', "+ACI-")).encode(),
    # defaults of attribute-list declarations join the element's attributes
    ("<!DOCTYPE r [%s]><r/>" % "".join("<!ATTLIST r a%d CDATA 'x'>" % i for i in range(300))).encode(),
    ("<!DOCTYPE r [<!ENTITY e '<x %s/>'>]><r>&e;</r>" % _attrs(300, "&#34;&#34;")).encode(),
], ids=["root", "str", "quoted-gt", "namespaces", "utf-16", "utf-7", "attlist", "entity"])
def test_attribute_floods_are_refused(doc):
    with pytest.raises(_core.XMLSyntaxError, match="more than 256 attributes"):
        XML(doc)


def test_attribute_counts_below_the_cap_and_outside_tags_parse():
    assert len(XML(("<r %s/>" % _attrs(256)).encode()).attrib) == 256
    for doc in ("<r><!-- <x %s/> --></r>", "<r><![CDATA[<x %s/>]]></r>", "<r><?pi <x %s/>?></r>",
                "<r>%s</r>"):
        assert XML((doc % _attrs(1000)).encode()).tag == "r"
    # A value left open at the end is libxml2's to report.
    for doc in ("<r %s b='", "<!DOCTYPE r [<!ATTLIST r %s b CDATA '"):
        with pytest.raises(_core.XMLSyntaxError) as e:
            XML((doc % _attrs(250)).encode())
        assert "more than" not in str(e.value)


def test_nodes_moved_between_parsed_documents_stay_valid():
    # Names and short texts of a parsed tree live with its document; a moved
    # subtree must not keep them there.
    src = XML(b"<a xmlns='urn:a' xmlns:p='urn:p'><b p:x='1' y='22'> <c>ok</c> </b> <d/>\n</a>")
    dst = XML(b"<r xmlns='urn:r'><s>  </s></r>")
    b, d = src[0], src[1]
    dst.append(b)
    del src
    gc.collect()
    b.set("y", "333")
    b.set("{urn:p}x", "4")
    b[0].text = "changed"
    b.tag = "{urn:a}bb"
    b[0].tail = "  "
    built = Element("z")
    built.append(d)
    built.append(b[0])
    assert built.render(xml_declaration=False) == (
        b'<z><ns0:d xmlns:ns0="urn:a"/>\n<ns0:c xmlns:ns0="urn:a">changed</ns0:c>  </z>')
    assert dst.render(xml_declaration=False) == (
        b'<r xmlns="urn:r"><s>  </s><ns0:bb xmlns:ns0="urn:a" xmlns:p="urn:p" p:x="4" y="333"> </ns0:bb> </r>')
    dst.remove(b)
    del dst
    gc.collect()
    copy.deepcopy(b).append(XML(b"<e> </e>"))
    assert b.c14n() == b'<ns0:bb xmlns:ns0="urn:a" xmlns:p="urn:p" y="333" p:x="4"> </ns0:bb>'


@pytest.mark.parametrize("path,expected", [
    ("*/TransactionID", ".//{*}TransactionID"),
    ("*/AuthenticationPubKeyInfo/*/Modulus", ".//{*}AuthenticationPubKeyInfo/.//{*}Modulus"),
    ("header/mutable/ReturnCode", "{*}header/{*}mutable/{*}ReturnCode"),
    ("AuthSignature", "{*}AuthSignature"),
    (".//Item", ".//{*}Item"),
    ("ds:SignedInfo", "ds:SignedInfo"),
    ("{urn:x}a/b", "{urn:x}a/{*}b"),
    ("a[@k='v']", "{*}a[@k='v']"),
    ("a[@k='x:y']", "a[@k='x:y']"),
    ("*", "./"),
    ("", ""),
])
def test_prepare_path(path, expected):
    assert Element("a")._prepare_path(path) == expected


def test_find_and_findall():
    root = XML(ANSWER)
    assert root.find("*/TransactionID").text == "ABCDEF"
    assert root.find("header/mutable/ReportText").text == "[EBICS_OK] OK"
    assert root.find("*/SegmentNumber")["lastSegment"] == "true"
    assert root.find("*/DigestValue").text == "ZA=="
    assert [e.getparent().tag.split("}")[1] for e in root.findall("*/ReturnCode")] == ["mutable", "body"]
    assert root.find("*/Nothing") is None and root.findall("*/Nothing") == []
    assert root.find("AuthSignature").find("ds:SignedInfo", namespaces={"ds": DS}) is not None
    assert root.find("AuthSignature").find("SignedInfo") is not None
    with pytest.raises(SyntaxError):
        root.find("AuthSignature").find("ds:SignedInfo")
    # The inherited searches take the path as it stands.
    assert root.iterfind("{*}header") is not None
    assert root.findtext("{*}header/{*}static/{*}TransactionID") == "ABCDEF"
    assert root.findtext("header", default="none") == "none"


def test_subscripting():
    root = XML(b'<a xmlns:p="urn:p" p:k="1" k="2"><b/><c/><d/></a>')
    assert root["k"] == "2" and root["{urn:p}k"] == "1"
    assert root["p:k"] is None and root["missing"] is None
    root["new"] = "v"
    assert root.get("new") == "v"
    assert root[0].tag == "b" and root[-1].tag == "d"
    assert [e.tag for e in root[1:]] == ["c", "d"]
    assert [e.tag for e in root[::-1]] == ["d", "c", "b"]
    with pytest.raises(IndexError):
        root[3]
    root[0] = Element("x")
    assert [e.tag for e in root] == ["x", "c", "d"]
    root[1:3] = [Element("y")]
    assert [e.tag for e in root] == ["x", "y"]
    del root[0]
    assert [e.tag for e in root] == ["y"]
    assert dict(root.attrib) == {"{urn:p}k": "1", "k": "2", "new": "v"}
    root.attrib["z"] = "1"
    del root.attrib["k"]
    assert root.keys() == ["{urn:p}k", "new", "z"] and "z" in root.attrib
    with pytest.raises(KeyError):
        root.attrib["missing"]
    with pytest.raises(TypeError):
        root["k"] = 5


def test_append_and_insert():
    root = XML(b'<Document xmlns="urn:pain"><CstmrCdtTrfInitn/></Document>')
    foo = root.append("Foo")
    assert foo is root[1] and foo.tag == "Foo" and len(foo) == 0
    bar = root.append("{urn:pain}Bar")
    assert bar.tag == "{urn:pain}Bar"
    first = root.insert(0, Element("First"))
    assert root[0] is first
    moved = root[0][0] if len(root[0]) else root[1]
    root.insert(0, moved)
    assert root[0] is moved
    assert root.render(xml_declaration=False) == (
        b'<Document xmlns="urn:pain"><CstmrCdtTrfInitn/><First/><Foo/><Bar/></Document>')
    with pytest.raises(ValueError):
        root[0].append(root)
    with pytest.raises(ValueError):
        root.append("bad tag")


def test_render():
    root = ElementMaker("urn:x").Doc("\u00e4\u20ac")
    assert root.render() == b"<?xml version='1.0' encoding='utf-8'?>\n<Doc xmlns=\"urn:x\">\xc3\xa4\xe2\x82\xac</Doc>"
    assert root.render(xml_declaration=False) == b'<Doc xmlns="urn:x">\xc3\xa4\xe2\x82\xac</Doc>'
    assert root.render(encoding="iso-8859-1") == (
        b"<?xml version='1.0' encoding='iso-8859-1'?>\n<Doc xmlns=\"urn:x\">\xe4&#8364;</Doc>")
    with pytest.raises(TypeError):
        root.render(pretty_print=True)
    with pytest.raises(TypeError):
        root.render(nonsense=1)
    with pytest.raises(LookupError):
        root.render(encoding="no-such-codec")
    # Non-ASCII attribute values are written as characters of the encoding,
    # whether or not the parsed document had a declaration.
    for src in (b"<a k='\xc3\xa4\xe2\x82\xac'/>", b"<?xml version='1.0'?><a k='\xc3\xa4\xe2\x82\xac'/>",
                b"<?xml version='1.0' encoding='iso-8859-15'?><a k='\xe4\xa4'/>", "<a k='\u00e4\u20ac'/>"):
        parsed = XML(src)
        assert parsed.render(xml_declaration=False) == b'<a k="\xc3\xa4\xe2\x82\xac"/>'
        assert parsed.render(encoding="iso-8859-15", xml_declaration=False) == b'<a k="\xe4\xa4"/>'
        assert parsed.render(encoding="ascii", xml_declaration=False) == b'<a k="&#228;&#8364;"/>'
    child = XML(b"<a><b/>tail</a>")[0]
    assert child.render(xml_declaration=False) == b"<b/>tail"
    assert child.render(xml_declaration=False, with_tail=False) == b"<b/>"


def test_c14n_rules():
    root = XML(b'<a xmlns="urn:a" xmlns:p="urn:p"><b xmlns=""><c> xmlns="" </c></b><!--x--></a>')
    assert root.c14n() == b'<a xmlns="urn:a" xmlns:p="urn:p"><b><c> </c></b></a>'
    assert root.c14n(with_comments=True).endswith(b"<!--x--></a>")
    assert root.c14n(exclusive=True) == b'<a xmlns="urn:a"><b><c> </c></b></a>'
    header = XML(ANSWER).find("header")
    assert header.c14n().startswith(b'<header xmlns="urn:org:ebics:H004" xmlns:ds="%s" authenticate="true">'
                                    % DS.encode())
    assert XML(ANSWER).find("*/SignedInfo").c14n(exclusive=True).startswith(
        b'<ds:SignedInfo xmlns:ds="%s">' % DS.encode())


@pytest.mark.parametrize("xml,plain,consistent", [
    (b"<a/>", {"a": None}, {"a": {}}),
    (b"<a>  x  </a>", {"a": "x"}, {"a": {"#text": "x"}}),
    (b"<a k='1'>x</a>", {"a": {"@k": "1", "#text": "x"}}, {"a": {"@k": "1", "#text": "x"}}),
    (b"<a> \n </a>", {"a": None}, {"a": {}}),
    (b"<a><b>1</b><b>2</b></a>", {"a": {"b": "2"}}, {"a": {"b": {"#text": "2"}}}),
    (b"<a xmlns:p='urn:p' xmlns:q='urn:q'><p:b>1</p:b><q:b>2</q:b></a>", {"a": {"b": "2"}},
     {"a": {"b": {"#text": "2"}}}),
    (b"<a xmlns:p='urn:p' p:k='1'/>", {"a": {"@k": "1"}}, {"a": {"@k": "1"}}),
    (b"<a>x<b>y</b>z</a>", {"a": {"b": "y", "#text": "x"}}, {"a": {"b": {"#text": "y"}, "#text": "x"}}),
    (b"<e:a xmlns:e='urn:e'><!--c--><b/></e:a>", {"a": {"b": None}}, {"a": {"b": {}}}),
])
def test_to_dict(xml, plain, consistent):
    assert XML(xml).to_dict() == plain
    assert XML(xml).to_dict(consistent=True) == consistent


def test_prettify_xml():
    a = XML(b"<a><b><c/></b><d/></a>")
    b, d = a[0], a[1]
    c = b[0]
    assert prettify_xml(a) is None
    assert (a.text, a.tail, b.text, b.tail, c.tail, d.tail) == ("\n  ", "\n", "\n    ", "\n  ", "\n  ", "\n")
    once = a.render()
    prettify_xml(a)
    assert a.render() == once
    single = Element("x")
    prettify_xml(single)
    assert single.tail is None
    prettify_xml(single, 2)
    assert single.tail == "\n    "
    mixed = XML(b"<m>keep<n/></m>")
    prettify_xml(mixed)
    assert mixed.text == "keep" and mixed[0].tail == "\n"


def test_element_factory():
    e = Element("{urn:a}x", {"k": "1", "j": "2"}, {None: "urn:a", "p": "urn:p"}, k="kw")
    assert e.render(xml_declaration=False) == b'<x xmlns="urn:a" xmlns:p="urn:p" k="kw" j="2"/>'
    assert e.getparent() is None and e.nsmap == {None: "urn:a", "p": "urn:p"}
    for bad in ("", "a b", "{urn:a}", "1x", "a:b"):
        with pytest.raises(ValueError):
            Element(bad)
    with pytest.raises(ValueError):
        Element("a", {"bad name": "v"})
    # Reserved names and bindings of Namespaces in XML, and URIs that are
    # none, cannot be written as the caller meant them.
    XMLNS, XMLNS_NS = "http://www.w3.org/XML/1998/namespace", "http://www.w3.org/2000/xmlns/"
    refused = [
        lambda: Element("a", nsmap={"p": ""}),
        lambda: Element("a", nsmap={"xmlns": "urn:x"}),
        lambda: Element("a", nsmap={"xml": "urn:x"}),
        lambda: Element("a", nsmap={"p": XMLNS}),
        lambda: Element("a", nsmap={None: XMLNS_NS}),
        lambda: Element("{%s}a" % XMLNS_NS),
        lambda: Element("{urn:x y}a"),
        lambda: Element("a").set("{urn:x y}k", "v"),
        lambda: Element("a").set("{%s}p" % XMLNS_NS, "v"),
        lambda: Element("a").set("xmlns", "urn:evil"),
        lambda: ElementMaker("urn:d").a(xmlns="urn:evil"),
        lambda: ElementMaker("urn:d").a({"@xmlns": "urn:evil"}),
        lambda: setattr(Element("a"), "tag", "{urn:x y}a"),
    ]
    for make in refused:
        with pytest.raises(ValueError):
            make()
    ok = Element("a", nsmap={None: "", "xml": XMLNS})
    ok.set("{%s}lang" % XMLNS, "de")
    ok.set("xmlnsx", "1")
    assert ok.render(xml_declaration=False) == b'<a xmlns="" xml:lang="de" xmlnsx="1"/>'
    with pytest.raises(ValueError):
        Element("a").text = "\x00"
    with pytest.raises(ValueError):
        Element("a").set("k", "a\x1bb")


def test_element_tree_interface():
    root = XML(b"<r><a k='1'>x<b/>y</a><!--c--><a>z</a></r>")
    a = root[0]
    assert (a.tag, a.text, a[0].tail, a.get("k"), a.get("n", "d")) == ("a", "x", "y", "1", "d")
    assert len(root) == 3 and [type(n).__name__ for n in root] == ["ElementBase", "_Comment", "ElementBase"]
    assert [e.tag for e in root.iter("a")] == ["a", "a"]
    assert len(list(root.iter())) == 5
    assert "".join(root.itertext()) == "xyz"
    assert a.getnext().getnext() is root[2] and root[2].getprevious().getprevious() is a
    assert root.index(root[2]) == 2
    assert [e.tag for e in root.xpath("//a")] == ["a", "a"]
    assert root.xpath("string(//a[2])") == "z" and root.xpath("count(//*)") == 4.0
    assert root.xpath("//@k") == ["1"]
    a.clear()
    assert (a.text, a.tail, len(a), a.keys()) == (None, None, 0, [])
    root.remove(root[2])
    assert len(root) == 2
    dup = copy.deepcopy(root)
    assert dup is not root and dup.render() == root.render()
    a.tag = "{urn:n}renamed"
    assert a.tag == "{urn:n}renamed"
    assert repr(root).startswith("<Element r at 0x")


def test_objectify():
    try:
        import lxml.objectify  # noqa: F401
    except ImportError:
        with pytest.raises(RuntimeError):
            XML(b"<a><b>1</b></a>").objectify()
        return
    root = XML(b"<a><b>1</b></a>")
    obj = root.objectify()
    assert obj.b == 1
    obj.b._setText("2")
    assert root.find("b").text == "1"


def test_builder_forms():
    E = ElementMaker(NS, "S001", "ds")
    el = E.PubKeyValue(E("ds:RSAKeyValue", E("ds:Modulus", "m"), E("ds:Exponent", "x")))
    assert el.render(xml_declaration=False) == (
        b'<PubKeyValue xmlns="http://www.ebics.org/S001" xmlns:ds="http://www.w3.org/2000/09/xmldsig#">'
        b"<ds:RSAKeyValue><ds:Modulus>m</ds:Modulus><ds:Exponent>x</ds:Exponent></ds:RSAKeyValue></PubKeyValue>")
    assert E("S001:Same").tag == "{http://www.ebics.org/S001}Same"
    assert E._nsmap == {None: NS["S001"], "ds": DS}
    E("H004:New")
    assert E._nsmap == {None: NS["S001"], "ds": DS, "H004": H004}
    assert E._nsmap_all is NS and NS == {"H000": NS["H000"], "S001": NS["S001"], "ds": DS, "H004": H004}
    assert E.Name("t", a="1").render() == E("Name", "t", a="1").render()


def test_builder_declares_prefix_from_first_use_on():
    E = ElementMaker(NS, "H004")
    before = E.a()
    assert E("H004:b").tag == "{%s}b" % H004 and E._nsmap == {None: H004}
    E("ds:Sig")
    after = E.c()
    assert "ds" not in before.nsmap and after.nsmap["ds"] == DS


def test_builder_children_and_mappings():
    E = ElementMaker("urn:d")
    assert len(E.a()) == 0 and E.a(None).text is None
    assert E.a("").text == ""
    assert [c.tag for c in E.a([E.b(), (E.c(), None), []])] == ["{urn:d}b", "{urn:d}c"]
    el = E.a({"@k": 5, "#text": "t", "n": None, "e": [], "l": ["1", "2"], "m": {"x": {"y": "z"}}})
    assert el.render(xml_declaration=False) == (
        b'<a xmlns="urn:d" k="5">t<n/><l>1</l><l>2</l><m><x><y>z</y></x></m></a>')
    assert [c.tag for c in E.DateRange({"Start": "1", "End": "2"})] == ["{urn:d}Start", "{urn:d}End"]
    assert [c.tag for c in E.DateRange({"End": "2", "Start": "1"})] == ["{urn:d}End", "{urn:d}Start"]
    assert E._flatten([1, [None, [2, ("3",)]], None, {}]) == [1, 2, "3", {}]
    converted = E._convert_dicts([{"@a": 1, "#text": "t", "x": "y"}, "s"])
    assert converted[:2] == [{"a": "1"}, "t"] and converted[2].text == "y" and converted[3] == "s"
    big = 2 ** 100
    assert E.a({"@n": big, "#text": -big}).render(xml_declaration=False) == (
        b'<a xmlns="urn:d" n="%d">%d</a>' % (big, -big))
    assert E._flatten([big, [-big]]) == [big, -big]
    for bad in (5, big, True):
        with pytest.raises(TypeError):
            E.a(bad)
    with pytest.raises(ValueError):
        E.a({"bad key": "v"})
    with pytest.raises(ValueError):
        E.a({"@x y": "v"})
    with pytest.raises(ValueError):
        E.a("\x07")


def test_builder_errors():
    E = ElementMaker(NS, "H004")
    with pytest.raises(ValueError, match='^Unknown namespace "xx"$'):
        E("xx:y")
    assert E.ok().tag == "{%s}ok" % H004
    with pytest.raises(ValueError, match='Unknown namespace "{urn"'):
        E("{urn:x}y")
    with pytest.raises(ValueError, match='Unknown namespace "ds"'):
        ElementMaker("urn:iso:std:iso:20022:tech:xsd:pain.001.003.03")("ds:x")
    with pytest.raises(KeyError):
        ElementMaker(NS, "nope")
    with pytest.raises(TypeError):
        ElementMaker(None, "H004")
    assert ElementMaker().plain("t").render(xml_declaration=False) == b"<plain>t</plain>"


def deep_tree(depth):
    root = cur = XML("<a/>")
    for _ in range(depth - 1):
        cur = cur.append("a")
    return root


@pytest.mark.parametrize("operation, limit", [
    (lambda t: t.to_dict(), 5000),
    (lambda t: prettify_xml(t), 5000),
    # libxml2 canonicalises and copies by recursion: a lower limit keeps
    # them within a small thread stack.
    (lambda t: t.c14n(), 1000),
    (lambda t: t[0].c14n(exclusive=True), 1000),
    (lambda t: copy.deepcopy(t), 1000),
])
def test_trees_beyond_the_walk_depth_are_refused_not_crashed(operation, limit):
    operation(deep_tree(limit))
    # Appending is slow at depth: a tree deep enough to crash the unchecked
    # walk (tens of thousands) takes too long to build here.
    for depth in (limit + 1, 15000):
        with pytest.raises(ValueError, match="^tree too deep$"):
            operation(deep_tree(depth))
