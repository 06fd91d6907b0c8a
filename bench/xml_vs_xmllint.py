#!/usr/bin/python3
"""Parse, canonical form and rendering in MB/s: the core (bench_xml) next to
the xmllint binary doing the same work on the same generated files.

    bench/xml_vs_xmllint.py [build-dir]

The documents (about 1 MB and 50 MB) are written to a temporary directory
and removed afterwards."""

import json
import os
import subprocess
import sys
import tempfile
import time

ENTRY = (
    '  <Ntry authenticate="true" Id="N{i}">\n    <NtryRef>{i}</NtryRef>\n'
    '    <Amt Ccy="EUR">{a}.42</Amt>\n    <CdtDbtInd>CRDT</CdtDbtInd>\n'
    "    <BookgDt><Dt>2026-12-21</Dt></BookgDt>\n"
    "    <NtryDtls><TxDtls><RmtInf><Ustrd>Rechnung {i} M\u00fcller &amp; S\u00f6hne &lt;Dezember&gt;</Ustrd>"
    "</RmtInf><ds:DigestValue>c2hhMjU2LWRpZ2VzdA==</ds:DigestValue></TxDtls></NtryDtls>\n  </Ntry>\n")


def camt_document(size):
    """A camt-like statement of about `size` bytes, as text."""
    head = ('<?xml version="1.0" encoding="UTF-8"?>\n'
            '<Document xmlns="urn:iso:std:iso:20022:tech:xsd:camt.053.001.02" '
            'xmlns:ds="http://www.w3.org/2000/09/xmldsig#">\n<BkToCstmrStmt>\n')
    parts, n, i = [head], len(head), 0
    while n < size:
        e = ENTRY.format(i=i, a=i % 9973)
        parts.append(e)
        n += len(e.encode())
        i += 1
    parts.append("</BkToCstmrStmt>\n</Document>\n")
    return "".join(parts)


def write_document(path, size):
    with open(path, "w", encoding="utf-8") as f:
        f.write(camt_document(size))


def xmllint_rate(args, path, repeat):
    best = None
    for _ in range(repeat):
        t = time.perf_counter()
        subprocess.run(["xmllint"] + args + [path], stdout=subprocess.DEVNULL, check=True)
        t = time.perf_counter() - t
        best = t if best is None else min(best, t)
    return os.path.getsize(path) / best / 2**20


def core_rates(bench, path):
    env = dict(os.environ, EBICS_BENCH_XML_FILE=path)
    out = subprocess.run([bench, "--benchmark_filter=/1$", "--benchmark_format=json",
                          "--benchmark_min_time=0.2"], env=env, check=True, capture_output=True, text=True)
    return {b["name"].split("/")[0]: b["bytes_per_second"] / 2**20 for b in json.loads(out.stdout)["benchmarks"]}


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    bench = os.path.join(build, "bin", "bench_xml")
    with tempfile.TemporaryDirectory() as tmp:
        print("%-8s %-28s %10s %10s" % ("size", "work", "core MB/s", "xmllint"))
        for mb in (1, 50):
            path = os.path.join(tmp, "doc%d.xml" % mb)
            write_document(path, mb << 20)
            core = core_rates(bench, path)
            repeat = 5 if mb == 1 else 2
            rows = [
                ("parse", core["Parse"], xmllint_rate(["--noout"], path, repeat)),
                ("parse + c14n", 1 / (1 / core["Parse"] + 1 / core["C14N"]),
                 xmllint_rate(["--c14n"], path, repeat)),
                ("parse + render", 1 / (1 / core["Parse"] + 1 / core["Render"]), xmllint_rate([], path, repeat)),
                ("parse + c14n + render", core["ParseC14NRender"], None),
                ("  libxml2 as xmllint does", core["XmllintEquivalent"], None),
            ]
            for work, ours, theirs in rows:
                print("%-8s %-28s %10.1f %10s" % ("%d MB" % mb, work, ours, "%.1f" % theirs if theirs else "-"))


if __name__ == "__main__":
    main()
