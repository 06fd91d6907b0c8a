"""One mandate page from Python: the filled mandate template laid out in
Helvetica 12 with its heading and signature block, the Code 39 symbol of the
reference with check character, title, subject, creator and author, and the
"%%SEPA" metadata line before startxref, made as bytes, against reportlab's
canvas with its Code 39 widget drawing the same page (same lines, fonts,
positions, rule and barcode, page compression on) with the same metadata line
put in afterwards. Rounds alternate between the two; medians per page.

    PYTHONPATH=build/python /usr/bin/python3 bench/mandate_page_python.py [pages per round] [rounds]

reportlab is only needed here (Debian: apt-get install python3-reportlab).
"""

import base64
import io
import json
import statistics
import sys
import time

from ebics import sepa
from ebics._utils import FPDF

MREF = "M004711"
FIELDS = {
    "CREDITOR_NAME": "Stadtwerke M\u00fcnchen GmbH",
    "CREDITOR_STREET": "Emmy-Noether-Stra\u00dfe 2",
    "CREDITOR_COUNTRY": "DE",
    "CREDITOR_POSTCODE": "80992",
    "CREDITOR_CITY": "M\u00fcnchen",
    "CREDITOR_ID": "DE98ZZZ09999999999",
    "MANDATE_REF": MREF,
    "DEBTOR_ULTIMATE_NAME": "J\u00fcrgen M\u00fcller",
    "DEBTOR_NAME": "J\u00fcrgen M\u00fcller",
    "DEBTOR_STREET": "Hauptstra\u00dfe 12",
    "DEBTOR_COUNTRY": "DE",
    "DEBTOR_POSTCODE": "80331",
    "DEBTOR_CITY": "M\u00fcnchen",
    "DEBTOR_IBAN": "DE89370400440532013000",
    "DEBTOR_BIC": "COBADEFFXXX",
    "SIGNATURE": "",
}
TEXT = sepa.MANDATE_TEMPLATES["CORE"]["DE"] % FIELDS


def party(prefix):
    return {"iban": FIELDS[prefix + "_IBAN"] if prefix == "DEBTOR" else "DE02120300000000202051",
            "bic": FIELDS["DEBTOR_BIC"], "name": FIELDS[prefix + "_NAME"], "country": FIELDS[prefix + "_COUNTRY"],
            "city": FIELDS[prefix + "_CITY"], "postcode": FIELDS[prefix + "_POSTCODE"],
            "street": FIELDS[prefix + "_STREET"], "ultimate_name": None}


RECORD = {"mref": MREF, "signed": None, "recurrent": True, "b2b": False, "cid": FIELDS["CREDITOR_ID"],
          "created": "2027-01-03T11:12:13.141516", "modified": "2027-01-03T11:12:13.141516", "executed": None,
          "closed": False, "creditor": party("CREDITOR"), "debtor": party("DEBTOR")}


def ours():
    doc = FPDF()
    lines = doc.append_text(TEXT)
    doc.code39(MREF, 20, doc.y + 20, 1.5, 12.0, True)
    doc.set_title(lines[0])
    doc.set_subject(MREF)
    doc.set_creator("Norvane 2.1.2")
    doc.set_author(FIELDS["CREDITOR_NAME"])
    doc.set_sepa_info(RECORD)
    return doc.output(dest="S")


def reportlab_page(canvas_mod, code39_mod, mm):
    """The same page through reportlab: the layout rules of append_text written
    out over the canvas (a line every 5 mm from 15 mm below the top, text 1 mm
    into the 20 mm margin, baseline as in our cells)."""
    buf = io.BytesIO()
    c = canvas_mod.Canvas(buf, pagesize=(210 * mm, 297 * mm), pageCompression=1)
    c.setTitle(TEXT.strip().splitlines()[0])
    c.setSubject(MREF)
    c.setCreator("Norvane 2.1.2")
    c.setAuthor(FIELDS["CREDITOR_NAME"])
    lines = TEXT.strip().splitlines()
    size, large, small = 12, 16, 9
    y = 15.0
    font = ("Helvetica", size)
    reset, rule = False, False

    current = [None]

    def put(text, fsize):
        if text:
            if current[0] != font:
                c.setFont(*font)
                current[0] = font
            c.drawString(21 * mm, (297 - (y + 2.5 + 0.3 * fsize * 25.4 / 72)) * mm, text)

    for i, line in enumerate(lines):
        if reset:
            reset, rule = False, False
            if line.startswith("==="):
                line = ""
            elif line.startswith("___"):
                rule, font = True, ("Helvetica", small)
                continue
            font = ("Helvetica", size)
        nxt = lines[i + 1] if i + 1 < len(lines) else ""
        if nxt and " " not in nxt:
            if nxt.startswith("==="):
                font, reset = ("Helvetica-Bold", large), True
            elif nxt.startswith("___"):
                font, reset = ("Courier-Oblique", size), True
        if rule:
            c.line(20 * mm, (297 - y) * mm, 190 * mm, (297 - y) * mm)
            reset = True
        put(line, font[1])
        y += 5
    bc = code39_mod.Standard39(MREF, barWidth=0.5 * mm, barHeight=12 * mm, ratio=3.0, checksum=1, stop=1,
                               quiet=0)
    bc.drawOn(c, 20 * mm, (297 - (y + 20) - 12) * mm)
    c.showPage()
    c.save()
    data = buf.getvalue()
    at = data.rfind(b"startxref")
    meta = b"%%SEPA " + base64.b64encode(json.dumps(RECORD).encode()) + b"\n"
    return data[:at] + meta + data[at:]


def timed(fn, n):
    t0 = time.perf_counter()
    for _ in range(n):
        fn()
    return (time.perf_counter() - t0) / n * 1e6


def main():
    per_round = int(sys.argv[1]) if len(sys.argv) > 1 else 2000
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 9
    page = ours()
    assert page.startswith(b"%PDF-") and b"\n%%SEPA " in page and b"\n/Title (SEPA-Lastschriftmandat)" in page
    try:
        from reportlab.graphics.barcode import code39 as code39_mod
        from reportlab.lib.units import mm
        from reportlab.pdfgen import canvas as canvas_mod
    except ImportError as e:
        for _ in range(3):
            timed(ours, per_round)
        print("ours: %.1f us per page (%d bytes)" % (statistics.median(timed(ours, per_round) for _ in range(rounds)),
                                                     len(page)))
        print("reportlab is not installed (%s): no comparison. Debian: apt-get install python3-reportlab" % e,
              file=sys.stderr)
        return 2

    def theirs():
        return reportlab_page(canvas_mod, code39_mod, mm)

    other = theirs()
    assert other.startswith(b"%PDF-") and b"%%SEPA " in other
    rl_n = max(1, per_round // 8)
    timed(ours, per_round)
    timed(theirs, rl_n)
    a, b = [], []
    for _ in range(rounds):
        a.append(timed(ours, per_round))
        b.append(timed(theirs, rl_n))
    ma, mb = statistics.median(a), statistics.median(b)
    print("mandate page (template text, Code 39, document information, metadata line), median of %d rounds" % rounds)
    print("  ours       %8.1f us per page  (%d bytes)" % (ma, len(page)))
    print("  reportlab  %8.1f us per page  (%d bytes)" % (mb, len(other)))
    print("  ratio      %8.2fx" % (mb / ma))
    return 0


if __name__ == "__main__":
    sys.exit(main())
