"""Upload and download of large order data through the loopback test bank:
the client's CPU time per transaction beside the packing ceiling (zlib +
AES-128-CBC + base64 of the same data, in the same process), wall time and
the client's peak memory.

    PYTHONPATH=build/python:tests/bank /usr/bin/python3 bench/transaction_bank.py [MB]

The bank runs in this process; the client runs in a child process, so that
its CPU time and peak memory are its own.
"""

import json
import os
import subprocess
import sys
import textwrap

from ebicsbank import TestBank

CHILD = textwrap.dedent("""
    import json, os, resource, sys, time
    from ebics import _core
    from ebics.client import EbicsClient

    url, host, mb = sys.argv[1], sys.argv[2], int(sys.argv[3])

    def cpu():
        r = resource.getrusage(resource.RUSAGE_SELF)
        return r.ru_utime + r.ru_stime

    def rss_mb():
        return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0

    c = EbicsClient({}, "secret", url, host, "PARTNER", "USER")
    c.INI(); c.HIA(); c.HPB(); c.activate_bank_keys()
    line = b":61:2412201220C%d,00NTRFNONREF//%d\\n:86:166?00SEPA-UEBERWEISUNG?20EREF+%d\\n"
    data = b"".join(line % (i % 100000, i * 7919, i % 977) for i in range((mb << 20) // 60))
    data = (data + os.urandom(mb << 18))[: mb << 20]  # a quarter incompressible
    base = rss_mb()
    out = {"mb": mb}

    key = os.urandom(16)
    t = cpu(); packed = _core.client.pack(data, key); out["pack_cpu"] = cpu() - t
    t = cpu(); _core.client.unpack(packed, key); out["unpack_cpu"] = cpu() - t
    del packed

    t, w = cpu(), time.time()
    c.upload("CCT", data)
    out["upload_cpu"], out["upload_wall"] = cpu() - t, time.time() - w
    out["upload_peak"] = rss_mb() - base
    print("uploaded", flush=True)
    sys.stdin.readline()  # the bank now holds the data for STA

    t, w = cpu(), time.time()
    got = c.download("STA")
    out["download_cpu"], out["download_wall"] = cpu() - t, time.time() - w
    out["download_peak"] = rss_mb() - base
    out["equal"] = got == data
    print(json.dumps(out))
""")


def main():
    mb = int(sys.argv[1]) if len(sys.argv) > 1 else 100
    with TestBank() as bank:
        bank.add_subscriber("PARTNER", "USER")
        # What the child makes: the same bytes, fetched back by STA.
        proc = subprocess.Popen([sys.executable, "-c", CHILD, bank.url, bank.host_id, str(mb)],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=dict(os.environ))
        # The download returns what the upload stored.
        if proc.stdout.readline().strip() == b"uploaded":
            bank.add_download("STA", bank.uploads[-1]["data"])
        out, _ = proc.communicate(b"\n")
    r = json.loads(out.splitlines()[-1])
    print("%d MB of order data (data equal after the round trip: %s)" % (mb, r["equal"]))
    print("ceiling in the same run: pack %.2f s CPU, unpack %.2f s CPU" % (r["pack_cpu"], r["unpack_cpu"]))
    for kind, ceiling in (("upload", r["pack_cpu"]), ("download", r["unpack_cpu"])):
        print("%-8s client CPU %.2f s (%.2fx the ceiling), wall %.2f s, peak memory +%.0f MB" % (
            kind, r[kind + "_cpu"], r[kind + "_cpu"] / ceiling, r[kind + "_wall"], r[kind + "_peak"]))


if __name__ == "__main__":
    main()
