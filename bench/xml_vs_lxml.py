#!/usr/bin/python3
"""XML parsing from Python: ebics._utils.XML next to lxml.etree.fromstring on
the same camt-like documents (about 1 MB and 50 MB), alone and followed by
the canonical form or the rendering, in the same run.

    PYTHONPATH=build/python /usr/bin/python3 bench/xml_vs_lxml.py [rounds]

steady: one process parses the document again and again (interleaved
rounds, the two libraries taking turns), each result dropped outside the
timing; the way a client reads answer after answer. first: a fresh process
for every parse, so nothing is warm. Times are medians in milliseconds;
"ratio" is lxml's time over ours (above 1: we are faster). "faults" and
"sys ms" are the minor page faults and system time per steady-state round,
each library running alone. Whether glibc hands a freed tree back to the
kernel (and the next parse faults it in again) depends on the heap's layout
in the process, so those columns differ between runs, alike for both."""

import gc
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from xml_vs_xmllint import camt_document  # noqa: E402


def operations():
    from ebics._utils import XML
    from lxml import etree

    def lxml_render(root):
        return etree.tostring(root, encoding="utf-8", xml_declaration=True)

    return {
        "ours": {
            "parse": lambda d: XML(d),
            "parse + c14n": lambda d: XML(d).c14n(),
            "parse + render": lambda d: XML(d).render(),
        },
        "lxml": {
            "parse": lambda d: etree.fromstring(d),
            "parse + c14n": lambda d: etree.tostring(etree.fromstring(d), method="c14n"),
            "parse + render": lambda d: lxml_render(etree.fromstring(d)),
        },
    }


def timed(fn, data):
    t = time.perf_counter()
    r = fn(data)
    t = time.perf_counter() - t
    del r  # freed outside the timing
    return t


def steady(data, rounds):
    ops = operations()
    out = {}
    for work in ops["ours"]:
        times = {"ours": [], "lxml": []}
        faults = {"ours": 0, "lxml": 0}
        sys_time = {"ours": 0.0, "lxml": 0.0}
        for lib in ("ours", "lxml"):  # warm-up
            timed(ops[lib][work], data)
        for _ in range(rounds):
            for lib in ("ours", "lxml"):
                times[lib].append(timed(ops[lib][work], data))
        # Page faults and system time of one library parsing again and
        # again, without the other's frees in between.
        for lib in ("ours", "lxml"):
            timed(ops[lib][work], data)
            r0 = resource.getrusage(resource.RUSAGE_SELF)
            for _ in range(rounds):
                timed(ops[lib][work], data)
            r1 = resource.getrusage(resource.RUSAGE_SELF)
            faults[lib] = (r1.ru_minflt - r0.ru_minflt) / rounds
            sys_time[lib] = (r1.ru_stime - r0.ru_stime) / rounds * 1e3
        out[work] = {lib: (statistics.median(times[lib]) * 1e3, faults[lib], sys_time[lib]) for lib in times}
    return out


CHILD = """
import sys, time
sys.path.insert(0, %r)
from xml_vs_lxml import operations
fn = operations()[sys.argv[2]][sys.argv[3]]
with open(sys.argv[1], "rb") as f:
    data = f.read()
t = time.perf_counter()
r = fn(data)
print(time.perf_counter() - t)
""" % os.path.dirname(os.path.abspath(__file__))


def first(path, rounds):
    out = {}
    for work in operations()["ours"]:
        times = {"ours": [], "lxml": []}
        for _ in range(rounds):
            for lib in ("ours", "lxml"):
                r = subprocess.run([sys.executable, "-c", CHILD, path, lib, work], check=True,
                                   capture_output=True, text=True)
                times[lib].append(float(r.stdout))
        out[work] = {lib: (statistics.median(v) * 1e3, None, None) for lib, v in times.items()}
    return out


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 0
    gc.disable()
    print("%-6s %-16s %-6s %10s %10s %7s %9s %9s %8s %8s" % (
        "size", "work", "mode", "ours ms", "lxml ms", "ratio", "faults", "lxml flt", "sys ms", "lxml sys"))
    with tempfile.TemporaryDirectory() as tmp:
        for mb in (1, 50):
            data = camt_document(mb << 20).encode()
            path = os.path.join(tmp, "doc%d.xml" % mb)
            with open(path, "wb") as f:
                f.write(data)
            n_steady = rounds or (100 if mb == 1 else 7)
            n_first = max(3, (rounds or 15) // (1 if mb == 1 else 3))
            for mode, res in (("steady", steady(data, n_steady)), ("first", first(path, n_first))):
                for work, r in res.items():
                    (a, fa, sa), (b, fb, sb) = r["ours"], r["lxml"]
                    extra = ("%9.0f %9.0f %8.1f %8.1f" % (fa, fb, sa, sb)) if fa is not None else ""
                    print("%-6s %-16s %-6s %10.2f %10.2f %6.2fx %s" % (
                        "%d MB" % mb, work, mode, a, b, b / a, extra), flush=True)


if __name__ == "__main__":
    main()
