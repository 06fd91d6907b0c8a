"""A reference of the namespaced builder and the element operations written
directly on python3-lxml, used as the oracle of the XML tests."""

from lxml import etree


class RefMaker:
    """The builder's rules over lxml elements (the generic builder of lxml is
    compiled and keeps its namespace map private, so it is rebuilt here)."""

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
        elif self._ns is not None and tag[0] != "{":
            tag = "{%s}%s" % (self._ns, tag)
        children = self._convert_dicts(self._flatten(children))
        elem = etree.Element(tag, nsmap=self._nsmap)
        for key, value in attrib.items():
            elem.set(key, value)
        for item in children:
            if isinstance(item, str):
                if len(elem):
                    elem[-1].tail = (elem[-1].tail or "") + item
                else:
                    elem.text = (elem.text or "") + item
            elif etree.iselement(item):
                elem.append(item)
            elif isinstance(item, dict):
                for key, value in item.items():
                    elem.set(key, value)
            else:
                raise TypeError("bad argument type: %s(%r)" % (type(item).__name__, item))
        return elem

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
