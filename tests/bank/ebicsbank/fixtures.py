"""Ready-made order data for downloads: statements, reports, H004 documents, ZIP archives."""

import functools
import io
import struct
import warnings
import zipfile
import zlib

from lxml import etree

from . import documents as doc
from .documents import H004

MT940 = (
    ":20:STARTUMSE\r\n"
    ":25:10020030/1234567890\r\n"
    ":28C:00001/001\r\n"
    ":60F:C231229EUR1234,56\r\n"
    ":61:2401020102D12,50NMSCNONREF\r\n"
    ":86:106?00KARTENZAHLUNG?20SVWZ+Supermarkt Berlin?30BYLADEM1001?31DE02120300000000202051\r\n"
    ":61:2401030103C1500,00NTRFNONREF\r\n"
    ":86:166?00GUTSCHRIFT?20SVWZ+Gehalt Januar?32Muster GmbH\r\n"
    ":62F:C240103EUR2722,06\r\n"
    "-\r\n"
    ":20:STARTUMSE\r\n"
    ":25:10020030/1234567890\r\n"
    ":28C:00002/001\r\n"
    ":60F:C240103EUR2722,06\r\n"
    ":61:2401040104D100,00NDDTNONREF\r\n"
    ":86:105?00LASTSCHRIFT?20SVWZ+Strom Januar?32Stadtwerke\r\n"
    ":62F:C240104EUR2622,06\r\n"
    "-\r\n"
)

MT942 = (
    ":20:STARTDISPE\r\n"
    ":25:10020030/1234567890\r\n"
    ":28C:00001/001\r\n"
    ":34F:EUR0,\r\n"
    ":13D:2401051200+0100\r\n"
    ":61:2401050105D42,00NTRFNONREF\r\n"
    ":86:177?00UEBERWEISUNG?20SVWZ+Rechnung 4711?32Buero Bedarf\r\n"
    ":90D:1EUR42,00\r\n"
    ":90C:0EUR0,\r\n"
    "-\r\n"
)

PTK = (
    "Kundenprotokoll vom 05.01.2024\r\n"
    "\r\n"
    "05.01.2024 10:15:02 PARTNER1 USER1 CCT A001 Auftrag angenommen\r\n"
    "05.01.2024 10:15:03 PARTNER1 USER1 CCT A001 EU-Prüfung erfolgreich\r\n"
)


def mt940():
    return MT940.encode("latin-1")


def mt942():
    return MT942.encode("latin-1")


def ptk():
    return PTK.encode("latin-1")


def hac(order_id="A001"):
    """A customer usage report as banks deliver it (pain.002 status report form)."""
    ns = "urn:iso:std:iso:20022:tech:xsd:pain.002.001.03"
    root = etree.Element("{%s}Document" % ns, nsmap={None: ns})
    rpt = etree.SubElement(root, "{%s}CstmrPmtStsRpt" % ns)
    hdr = etree.SubElement(rpt, "{%s}GrpHdr" % ns)
    etree.SubElement(hdr, "{%s}MsgId" % ns).text = "HAC-20240105"
    etree.SubElement(hdr, "{%s}CreDtTm" % ns).text = "2024-01-05T10:15:03"
    info = etree.SubElement(rpt, "{%s}OrgnlGrpInfAndSts" % ns)
    etree.SubElement(info, "{%s}OrgnlMsgId" % ns).text = order_id
    etree.SubElement(info, "{%s}OrgnlMsgNmId" % ns).text = "CCT"
    etree.SubElement(info, "{%s}GrpSts" % ns).text = "ACCP"
    return doc.render(root)


def _partner_info(parent, host_id, order_types):
    info = doc.E(parent, "PartnerInfo")
    addr = doc.E(info, "AddressInfo")
    doc.E(addr, "Name", "Muster GmbH")
    doc.E(addr, "Street", "Hauptstraße 1")
    doc.E(addr, "PostCode", "10115")
    doc.E(addr, "City", "Berlin")
    doc.E(addr, "Country", "DE")
    bank = doc.E(info, "BankInfo")
    doc.E(bank, "HostID", host_id)
    acc = doc.E(info, "AccountInfo", ID="ACC1", Currency="EUR", Description="Girokonto")
    doc.E(acc, "AccountNumber", "DE02120300000000202051", international="true")
    doc.E(acc, "NationalAccountNumber", "0000202051", format="other")
    doc.E(acc, "BankCode", "BYLADEM1001", international="true")
    doc.E(acc, "NationalBankCode", "12030000", format="other")
    doc.E(acc, "AccountHolder", "Muster GmbH")
    for ot in order_types:
        oi = doc.E(info, "OrderInfo")
        doc.E(oi, "OrderType", ot)
        doc.E(oi, "TransferType", "Download" if ot in DOWNLOAD_TYPES else "Upload")
        doc.E(oi, "Description", "Order type %s" % ot)
        doc.E(oi, "NumSigRequired", 1 if ot not in DOWNLOAD_TYPES else 0)
    return info


def _user_info(parent, user_id, order_types, name="Max Mustermann"):
    info = doc.E(parent, "UserInfo")
    doc.E(info, "UserID", user_id, Status="1")
    doc.E(info, "Name", name)
    perm = doc.E(info, "Permission", AuthorisationLevel="E")
    doc.E(perm, "OrderTypes", " ".join(order_types))
    return info


UPLOAD_TYPES = ("CCT", "CDD", "CD1", "CDB", "HVE", "HVS", "SPR")
DOWNLOAD_TYPES = ("STA", "VMK", "PTK", "HAC", "HKD", "HTD", "HPD", "HAA", "C52", "C53", "C54",
                  "CRZ", "CDZ", "HVU", "HVZ", "HVD", "HVT")
ORDER_TYPES = UPLOAD_TYPES + DOWNLOAD_TYPES


def _root(name):
    return etree.Element(doc.q(name), nsmap={None: H004, "ds": doc.DS})


def htd(partner_id="PARTNER", user_id="USER", host_id="EBICSTEST", order_types=ORDER_TYPES):
    root = _root("HTDResponseOrderData")
    _partner_info(root, host_id, order_types)
    _user_info(root, user_id, order_types)
    return doc.render(root)


def hkd(partner_id="PARTNER", user_ids=("USER",), host_id="EBICSTEST", order_types=ORDER_TYPES):
    root = _root("HKDResponseOrderData")
    _partner_info(root, host_id, order_types)
    for user_id in user_ids:
        _user_info(root, user_id, order_types)
    return doc.render(root)


def hpd(host_id="EBICSTEST", url="https://ebics.example/ebicsweb", institute="Loopback Testbank"):
    root = _root("HPDResponseOrderData")
    access = doc.E(root, "AccessParams")
    doc.E(access, "URL", url, valid_from="2024-01-01T00:00:00Z")
    doc.E(access, "Institute", institute)
    doc.E(access, "HostID", host_id)
    proto = doc.E(root, "ProtocolParams")
    version = doc.E(proto, "Version")
    doc.E(version, "Protocol", "H004")
    doc.E(version, "Authentication", "X002")
    doc.E(version, "Encryption", "E002")
    doc.E(version, "Signature", "A005 A006")
    doc.E(proto, "Recovery", supported="false")
    doc.E(proto, "PreValidation", supported="false")
    doc.E(proto, "X509Data", supported="false")
    doc.E(proto, "ClientDataDownload", supported="true")
    doc.E(proto, "DownloadableOrderData", supported="true")
    return doc.render(root)


def haa(order_types=DOWNLOAD_TYPES):
    root = _root("HAAResponseOrderData")
    doc.E(root, "OrderTypes", " ".join(order_types))
    return doc.render(root)


# --- ZIP archives ------------------------------------------------------------------------------

def camt053(iban="DE02120300000000202051", entries=(("12.50", "DBIT"), ("1500.00", "CRDT")), msg="STMT1"):
    ns = "urn:iso:std:iso:20022:tech:xsd:camt.053.001.02"
    root = etree.Element("{%s}Document" % ns, nsmap={None: ns})

    def sub(parent, name, value=None, **attrs):
        el = etree.SubElement(parent, "{%s}%s" % (ns, name), attrs)
        if value is not None:
            el.text = value
        return el

    stmt_root = sub(root, "BkToCstmrStmt")
    hdr = sub(stmt_root, "GrpHdr")
    sub(hdr, "MsgId", msg)
    sub(hdr, "CreDtTm", "2024-01-05T06:00:00")
    stmt = sub(stmt_root, "Stmt")
    sub(stmt, "Id", msg + "-1")
    sub(sub(sub(stmt, "Acct"), "Id"), "IBAN", iban)
    for amount, sign in entries:
        ntry = sub(stmt, "Ntry")
        sub(ntry, "Amt", amount, Ccy="EUR")
        sub(ntry, "CdtDbtInd", sign)
        sub(ntry, "Sts", "BOOK")
    return doc.render(root)


def zip_archive(members, stored=()):
    """A ZIP archive of (name, bytes) members; names in `stored` are not compressed."""
    buf = io.BytesIO()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # duplicate names are wanted in some fixtures
        with zipfile.ZipFile(buf, "w") as zf:
            for name, data in members:
                info = zipfile.ZipInfo(name, (2024, 1, 5, 6, 0, 0))
                info.compress_type = zipfile.ZIP_STORED if name in stored or name.endswith("/") \
                    else zipfile.ZIP_DEFLATED
                if name.endswith("/"):
                    info.external_attr = 0o40755 << 16 | 0x10
                zf.writestr(info, data)
    return buf.getvalue()


def camt_zip():
    """A C53 archive: two camt.053 statements, the first deflated, the second stored."""
    return zip_archive([
        ("20240105_camt053_0001.xml", camt053(msg="STMT1")),
        ("20240105_camt053_0002.xml", camt053(entries=(("100.00", "DBIT"),), msg="STMT2")),
    ], stored=("20240105_camt053_0002.xml",))


def empty_zip():
    return zip_archive([])


def zip_with_directory():
    return zip_archive([("statements/", b""), ("statements/camt053.xml", camt053())])


def zip_duplicate_name():
    return zip_archive([("camt053.xml", camt053(msg="FIRST")), ("camt053.xml", camt053(msg="SECOND"))])


def zip_non_xml_member():
    return zip_archive([("camt053.xml", camt053()), ("readme.txt", "Kontoauszüge Januar\n".encode("utf-8"))])


def _deflated_zeros(size):
    """A raw deflate stream of `size` zero bytes, and its CRC-32. After a full flush the
    compressor starts afresh, so every whole MiB compresses to the same bytes: one is made and
    repeated, which takes a moment instead of compressing gigabytes."""
    block = 1 << 20
    zeros = bytes(block)
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    unit = c.compress(zeros) + c.flush(zlib.Z_FULL_FLUSH)
    whole, rest = divmod(size, block)
    tail = c.compress(bytes(rest)) + c.flush()
    crc = 0
    for _ in range(whole):
        crc = zlib.crc32(zeros, crc)
    crc = zlib.crc32(bytes(rest), crc)
    return unit * whole + tail, crc


@functools.lru_cache(maxsize=4)
def zip_bomb(size=2 << 30, members=1):
    """A small archive whose members inflate to `size` zero bytes each (ZIP64 fields from 4 GiB)."""
    if size <= 0:
        raise ValueError("zip_bomb size must be positive")
    stream, crc = _deflated_zeros(size)
    zip64 = size >= 0xFFFFFFFF
    version = 45 if zip64 else 20
    sizes = (0xFFFFFFFF, 0xFFFFFFFF) if zip64 else (len(stream), size)
    extra = struct.pack("<HHQQ", 1, 16, size, len(stream)) if zip64 else b""
    out, central = io.BytesIO(), []
    for i in range(members):
        name = ("bomb%04d.xml" % i).encode("ascii")
        offset = out.tell()
        fields = struct.pack("<HHHHHIIIHH", version, 0, 8, 0, 0x5821, crc, sizes[0], sizes[1],
                             len(name), len(extra))
        out.write(b"PK\x03\x04" + fields + name + extra)
        out.write(stream)
        central.append(b"PK\x01\x02" + struct.pack("<H", version) + fields +
                       struct.pack("<HHHII", 0, 0, 0, 0, offset) + name + extra)
    start = out.tell()
    for entry in central:
        out.write(entry)
    out.write(b"PK\x05\x06" + struct.pack("<HHHHIIH", 0, 0, members, members,
                                            out.tell() - start, start, 0))
    return out.getvalue()


def many_members_zip(count=100000):
    """An archive with very many tiny stored members (a member-count cap)."""
    return zip_archive([("m%06d.xml" % i, b"<a/>") for i in range(count)],
                       stored={"m%06d.xml" % i for i in range(count)})
