"""Upload and download of large order data through the loopback test bank:
the client's CPU time per transaction beside the packing ceiling (zlib +
AES-128-CBC + base64 of the same data, in the same process), wall time and
the client's peak memory.

    PYTHONPATH=build/python:tests/bank /usr/bin/python3 bench/transaction_bank.py [MB] [ROUNDS]

The bank runs in this process and the client in a child process, so that
the child's CPU time is the client's own; this process samples the child's
resident size while each transaction runs. Times are the best of ROUNDS.
"""

import json
import os
import subprocess
import sys
import textwrap
import threading
import time

from ebicsbank import TestBank

CHILD = textwrap.dedent("""
    import json, os, resource, sys, time
    from ebics import _core
    from ebics.client import EbicsClient

    url, host, mb, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])

    def cpu():
        r = resource.getrusage(resource.RUSAGE_SELF)
        return r.ru_utime + r.ru_stime

    def mark(text):
        print(text, flush=True)
        sys.stdin.readline()

    c = EbicsClient({}, "secret", url, host, "PARTNER", "USER")
    c.INI(); c.HIA(); c.HPB(); c.activate_bank_keys()
    line = b":61:2412201220C%d,00NTRFNONREF//%d\\n:86:166?00SEPA-UEBERWEISUNG?20EREF+%d\\n"
    data = b"".join(line % (i % 100000, i * 7919, i % 977) for i in range((mb << 20) // 60))
    data = data[: 3 * (mb << 18)] + os.urandom(mb << 18)  # a quarter incompressible
    out = {"mb": mb, "upload_cpu": [], "upload_wall": [], "download_cpu": [], "download_wall": []}

    # Transactions and the ceiling take turns, so that a busy machine slows
    # them alike; the best of each counts.
    key = os.urandom(16)
    pk, up = [], []
    for r in range(rounds):
        mark("start upload")
        t, w = cpu(), time.time()
        c.upload("CCT", data)
        out["upload_cpu"].append(cpu() - t); out["upload_wall"].append(time.time() - w)
        mark("end upload")
        t = cpu(); packed = _core.client.pack(data, key); pk.append(cpu() - t)
        mark("start download")
        t, w = cpu(), time.time()
        got = c.download("STA")
        out["download_cpu"].append(cpu() - t); out["download_wall"].append(time.time() - w)
        mark("end download")
        out["equal"] = got == data
        del got
        t = cpu(); _core.client.unpack(packed, key); up.append(cpu() - t)
        del packed
    out["pack_cpu"], out["unpack_cpu"] = min(pk), min(up)
    print(json.dumps(out), flush=True)
""")


def rss_mb(pid):
    try:
        with open("/proc/%d/statm" % pid) as f:
            return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 1048576.0
    except OSError:
        return 0.0


def main():
    mb = int(sys.argv[1]) if len(sys.argv) > 1 else 100
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    peaks = {"upload": 0.0, "download": 0.0}
    with TestBank() as bank:
        bank.add_subscriber("PARTNER", "USER")
        proc = subprocess.Popen([sys.executable, "-c", CHILD, bank.url, bank.host_id, str(mb), str(rounds)],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=dict(os.environ))
        sampling = {"on": False, "top": 0.0}

        def sample():
            while proc.poll() is None:
                if sampling["on"]:
                    sampling["top"] = max(sampling["top"], rss_mb(proc.pid))
                time.sleep(0.002)

        threading.Thread(target=sample, daemon=True).start()
        result = None
        for raw in proc.stdout:
            line = raw.decode().strip()
            if line.startswith("start "):
                kind = line.split()[1]
                if kind == "download" and not bank.downloads:
                    # What the upload stored, not confirmed: delivered each round.
                    bank.add_download("STA", bank.uploads[-1]["data"])
                base = rss_mb(proc.pid)
                sampling.update(on=True, top=base)
            elif line.startswith("end "):
                sampling["on"] = False
                peaks[kind] = max(peaks[kind], sampling["top"] - base)
            elif line.startswith("{"):
                result = json.loads(line)
                break
            proc.stdin.write(b"\n")
            proc.stdin.flush()
        proc.wait()
    r = result
    print("%d MB of order data, best of %d rounds (data equal after the round trip: %s)" % (mb, rounds, r["equal"]))
    print("ceiling in the same process: pack %.2f s CPU, unpack %.2f s CPU" % (r["pack_cpu"], r["unpack_cpu"]))
    for kind, ceiling in (("upload", r["pack_cpu"]), ("download", r["unpack_cpu"])):
        cpu = min(r[kind + "_cpu"])
        print("%-8s client CPU %.2f s (%.2fx the ceiling), wall %.2f s, peak memory +%.0f MB over the data" % (
            kind, cpu, cpu / ceiling, min(r[kind + "_wall"]), peaks[kind]))


if __name__ == "__main__":
    main()
