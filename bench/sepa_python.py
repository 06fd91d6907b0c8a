"""Speed of a SEPA credit transfer from Python: N payments (default
100,000) added to an ebics.sepa.SEPACreditTransfer and rendered as
pain.001.003.03, beside python3-lxml building and serialising the same
document tree from ready-made values (no checks, no encoding), in the same
run.

    PYTHONPATH=build/python /usr/bin/python3 bench/sepa_python.py [N]

The lxml side is what a pure-Python writer spends on the XML alone: an
element maker call per element, the indentation and the serialisation.
"""

import datetime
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


def ours(data):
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


def with_lxml(data):
    from lxml import etree
    from lxml.builder import ElementMaker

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


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 100000
    data = payments(n)
    best = {}
    for name, fn in [("ebics", ours), ("lxml", with_lxml)]:
        for _ in range(3):
            xml, build, render = fn(data)
            if name not in best or build + render < sum(best[name][1:]):
                best[name] = (len(xml), build, render)
    for name, (size, build, render) in best.items():
        print("%-6s %7d payments  add/build %6.3f s  render %6.3f s  total %6.3f s  %5.1f MB  %9.0f payments/s"
              % (name, n, build, render, build + render, size / 1e6, n / (build + render)))
    ratio = sum(best["lxml"][1:]) / sum(best["ebics"][1:])
    print("ebics is %.1fx faster than the lxml build of the same tree" % ratio)


if __name__ == "__main__":
    main()
