"""Whole exchanges with the loopback test bank from Python: requests per
second for INI/HIA/HPB (key initialisation of a new user) and for signed
transaction requests whose answers are verified (a download initialisation
the bank answers with "no data"), over HTTP and HTTPS, one thread and four.

    PYTHONPATH=build/python /usr/bin/python3 bench/protocol_bank.py [SECONDS]

The bank is Python (lxml, cryptography, schema validation of every request),
so it, not the library, sets the pace here; bench_protocol measures the
library's own share (build, sign, verify) without the network.
"""

import os
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "bank"))

from ebicsbank import TestBank  # noqa: E402

import ebics.client as client  # noqa: E402
from ebics import _core  # noqa: E402

F = _core.client.protocol.frame


def ready_client(bank, user):
    bank.add_subscriber("PARTNER", user)
    c = client.EbicsClient({}, "secret", bank.url, bank.host_id, "PARTNER", user)
    t0 = time.perf_counter()
    c.INI()
    c.HIA()
    c.HPB()
    c.activate_bank_keys()
    return c, time.perf_counter() - t0


def loop(c, seconds, counter):
    end = time.perf_counter() + seconds
    n = 0
    while time.perf_counter() < end:
        try:
            F["EbicsRequestDownloadInit"](c, "STA").send()
        except client.EbicsFunctionalError:
            pass
        n += 1
    counter.append(n)


def run(tls, seconds):
    with TestBank(tls=tls) as bank:
        if tls:
            os.environ["SSL_CERT_FILE"] = bank.ca_file
        clients = []
        init_times = []
        for i in range(4):
            c, t = ready_client(bank, "USER%d" % i)
            clients.append(c)
            init_times.append(t)
        name = "https" if tls else "http"
        print("%s: INI+HIA+HPB+activate %.1f ms per user" % (name, 1000 * sum(init_times) / len(init_times)))
        for threads in (1, 4):
            counts = []
            ts = [threading.Thread(target=loop, args=(clients[i], seconds, counts)) for i in range(threads)]
            for t in ts:
                t.start()
            for t in ts:
                t.join()
            print("%s: %d thread(s): %.0f verified transaction exchanges/s" % (name, threads, sum(counts) / seconds))


if __name__ == "__main__":
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 3.0
    run(False, seconds)
    run(True, seconds)
