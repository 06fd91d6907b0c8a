"""Speed of SEPA documents from Python: N payments (default 100,000) added
to an ebics.sepa.SEPACreditTransfer and rendered as pain.001.003.03, and N
collections added to an ebics.sepa.SEPADirectDebit and rendered as
pain.008.003.02, each beside python3-lxml building and serialising the same
document tree from ready-made values (no checks, no encoding), in the same
run, rounds interleaved.

    PYTHONPATH=build/python /usr/bin/python3 bench/sepa_python.py [N]

The lxml side is what a pure-Python writer spends on the XML alone: an
element maker call per element, the indentation and the serialisation.
"""

import datetime
import gc
import sys
import time
import uuid


def payments(n):
    """(creditor index, amount, purpose, end-to-end reference, due date) of n payments."""
    out = []
    for i in range(n):
        due = datetime.date(2027, 1, 4) + datetime.timedelta(days=i % 5)
        out.append((i % 1000, (i % 99991) / 100.0 + 0.01, "Rechnung %d vom 02.10.2026 Kunde %d" % (i, i % 777),
                    "E2E-%d" % i, due))
    return out


CREDITORS = [("DE89370400440532013000", "COBADEFFXXX", "Lieferant %d GmbH" % k) for k in range(1000)]
DEBTOR = ("DE02120300000000202051", "BYLADEM1001", "Firma Mueller GmbH")
DEBTORS = [("DE89370400440532013000", "COBADEFFXXX", "Mitglied %d" % k, "MREF-%d" % k) for k in range(1000)]
CREDITOR = ("DE02120300000000202051", "BYLADEM1001", "Verein e.V.", "DE98ZZZ09999999999")
SIGNED = datetime.date(2026, 1, 15)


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


def ours_001(data):
    from ebics import sepa

    t0 = time.perf_counter()
    debtor = sepa.Account(DEBTOR[:2], DEBTOR[2])
    creditors = [sepa.Account(c[:2], c[2]) for c in CREDITORS]
    doc = sepa.SEPACreditTransfer(debtor)
    add = doc.add_transaction
    for k, amount, purpose, eref, due in data:
        add(creditors[k], amount, purpose, eref, None, due)
    t1 = time.perf_counter()
    xml = doc.render()
    t2 = time.perf_counter()
    return xml, t1 - t0, t2 - t1


def lxml_001(data):
    from lxml import etree
    from lxml.builder import ElementMaker

    t0 = time.perf_counter()
    E = ElementMaker(namespace="urn:iso:std:iso:20022:tech:xsd:pain.001.003.03",
                     nsmap={None: "urn:iso:std:iso:20022:tech:xsd:pain.001.003.03"})
    groups = {}
    for p in data:
        groups.setdefault(p[4], []).append(p)
    root = E.CstmrCdtTrfInitn()
    doc = E.Document(root)
    count, total = 0, 0
    for due, items in groups.items():
        cents = sum(int(round(p[1] * 100)) for p in items)
        count += len(items)
        total += cents
        block = root.append(E.PmtInf(
            E.PmtInfId("MSGID-%s-TRF-NORM" % due.isoformat()), E.PmtMtd("TRF"), E.BtchBookg("true"),
            E.NbOfTxs(str(len(items))), E.CtrlSum("%d.%02d" % divmod(cents, 100)),
            E.PmtTpInf(E.InstrPrty("NORM"), E.SvcLvl(E.Cd("SEPA"))), E.ReqdExctnDt(due.isoformat()),
            E.Dbtr(E.Nm(DEBTOR[2])), E.DbtrAcct(E.Id(E.IBAN(DEBTOR[0]))),
            E.DbtrAgt(E.FinInstnId(E.BIC(DEBTOR[1]))), E.ChrgBr("SLEV"))) or root[-1]
        for k, amount, purpose, eref, _ in items:
            c = CREDITORS[k]
            block.append(E.CdtTrfTxInf(
                E.PmtId(E.InstrId(uuid.uuid4().hex.upper()), E.EndToEndId(eref)),
                E.Amt(E.InstdAmt("%.2f" % amount, Ccy="EUR")), E.CdtrAgt(E.FinInstnId(E.BIC(c[1]))),
                E.Cdtr(E.Nm(c[2])), E.CdtrAcct(E.Id(E.IBAN(c[0]))), E.RmtInf(E.Ustrd(purpose))))
    root.insert(0, E.GrpHdr(E.MsgId("MSGID"), E.CreDtTm("2026-12-26T12:00:00Z"), E.NbOfTxs(str(count)),
                            E.CtrlSum("%d.%02d" % divmod(total, 100)), E.InitgPty(E.Nm(DEBTOR[2]))))
    t1 = time.perf_counter()
    indent(doc)
    xml = etree.tostring(doc, xml_declaration=True, encoding="utf-8")
    t2 = time.perf_counter()
    return xml, t1 - t0, t2 - t1


def ours_008(data):
    from ebics import sepa

    t0 = time.perf_counter()
    creditor = sepa.Account(CREDITOR[:2], CREDITOR[2])
    creditor.set_creditor_id(CREDITOR[3])
    debtors = []
    for k, d in enumerate(DEBTORS):
        acc = sepa.Account(d[:2], d[2])
        acc.set_mandate(d[3], SIGNED, k % 2 == 0, False)
        debtors.append(acc)
    doc = sepa.SEPADirectDebit("CORE", creditor)
    add = doc.add_transaction
    for k, amount, purpose, eref, due in data:
        add(debtors[k], amount, purpose, eref, None, due)
    t1 = time.perf_counter()
    xml = doc.render()
    t2 = time.perf_counter()
    return xml, t1 - t0, t2 - t1


def lxml_008(data):
    from lxml import etree
    from lxml.builder import ElementMaker

    t0 = time.perf_counter()
    E = ElementMaker(namespace="urn:iso:std:iso:20022:tech:xsd:pain.008.003.02",
                     nsmap={None: "urn:iso:std:iso:20022:tech:xsd:pain.008.003.02"})
    groups = {}
    for p in data:
        groups.setdefault((p[4], "FRST" if p[0] % 2 == 0 else "RCUR"), []).append(p)
    root = E.CstmrDrctDbtInitn()
    doc = E.Document(root)
    count, total = 0, 0
    signed = SIGNED.isoformat()
    for (due, seq), items in groups.items():
        cents = sum(int(round(p[1] * 100)) for p in items)
        count += len(items)
        total += cents
        block = root.append(E.PmtInf(
            E.PmtInfId("MSGID-%s-CORE-%s" % (due.isoformat(), seq)), E.PmtMtd("DD"), E.BtchBookg("true"),
            E.NbOfTxs(str(len(items))), E.CtrlSum("%d.%02d" % divmod(cents, 100)),
            E.PmtTpInf(E.SvcLvl(E.Cd("SEPA")), E.LclInstrm(E.Cd("CORE")), E.SeqTp(seq)),
            E.ReqdColltnDt(due.isoformat()), E.Cdtr(E.Nm(CREDITOR[2])), E.CdtrAcct(E.Id(E.IBAN(CREDITOR[0]))),
            E.CdtrAgt(E.FinInstnId(E.BIC(CREDITOR[1]))), E.ChrgBr("SLEV"),
            E.CdtrSchmeId(E.Id(E.PrvtId(E.Othr(E.Id(CREDITOR[3]), E.SchmeNm(E.Prtry("SEPA")))))))) or root[-1]
        for k, amount, purpose, eref, _ in items:
            d = DEBTORS[k]
            block.append(E.DrctDbtTxInf(
                E.PmtId(E.InstrId(uuid.uuid4().hex.upper()), E.EndToEndId(eref)),
                E.InstdAmt("%.2f" % amount, Ccy="EUR"),
                E.DrctDbtTx(E.MndtRltdInf(E.MndtId(d[3]), E.DtOfSgntr(signed), E.AmdmntInd("false"))),
                E.DbtrAgt(E.FinInstnId(E.BIC(d[1]))), E.Dbtr(E.Nm(d[2])), E.DbtrAcct(E.Id(E.IBAN(d[0]))),
                E.RmtInf(E.Ustrd(purpose))))
    root.insert(0, E.GrpHdr(E.MsgId("MSGID"), E.CreDtTm("2026-12-26T12:00:00Z"), E.NbOfTxs(str(count)),
                            E.CtrlSum("%d.%02d" % divmod(total, 100)), E.InitgPty(E.Nm(CREDITOR[2]))))
    t1 = time.perf_counter()
    indent(doc)
    xml = etree.tostring(doc, xml_declaration=True, encoding="utf-8")
    t2 = time.perf_counter()
    return xml, t1 - t0, t2 - t1


def settle():
    """Finishes freeing the last round outside the timing. glibc keeps freed
    small blocks in fast bins and merges them on the next large request;
    without this the side that runs next pays for the other's tree (lxml's
    100,000-payment tree is millions of blocks: 0.3 s charged to whoever
    allocates next)."""
    gc.collect()
    bytearray(1 << 20)


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 100000
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    data = payments(n)
    settle()
    for message, pair in [("pain.001", (("ebics", ours_001), ("lxml", lxml_001))),
                          ("pain.008", (("ebics", ours_008), ("lxml", lxml_008)))]:
        times = {name: [] for name, _ in pair}
        sizes = {}
        for _ in range(rounds):  # interleaved, so that both sides meet the same machine
            for name, fn in pair:
                xml, build, render = fn(data)
                times[name].append((build + render, build, render))
                sizes[name] = len(xml)
                del xml
                settle()
        med = {name: sorted(t)[len(t) // 2] for name, t in times.items()}
        for name, (total, build, render) in med.items():
            print("%s %-6s %7d payments  add/build %6.3f s  render %6.3f s  total %6.3f s  %5.1f MB  %9.0f payments/s"
                  % (message, name, n, build, render, total, sizes[name] / 1e6, n / total))
        print("%s: ebics is %.1fx faster than the lxml build of the same tree (medians of %d rounds)"
              % (message, med["lxml"][0] / med["ebics"][0], rounds))


if __name__ == "__main__":
    main()
