"""The mandate store under several processes and under processes killed at
random: no reference twice, no lost update, never a torn file."""
import glob
import os
import random
import shutil
import signal
import subprocess
import sys
import time

import pytest

from ebics import _core
from mandate_util import creditor, debtor, pdf_path, qpdf_ok, render, store

PRELUDE = """
import sys, time
sys.path.insert(0, %r)
from mandate_util import creditor, debtor
from ebics.sepa import MandateManager
mgr = MandateManager(sys.argv[1], creditor())

def retry(call):
    # Another process may hold the lock longer than the wait on a busy machine.
    while True:
        try:
            return call()
        except RuntimeError as e:
            if str(e) != "could not acquire lock":
                raise
""" % os.path.dirname(os.path.abspath(__file__))


def spawn(code, *args):
    return subprocess.Popen([sys.executable, "-c", PRELUDE + code] + [str(a) for a in args],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def finish(procs):
    outs = []
    for p in procs:
        out, err = p.communicate(timeout=300)
        assert p.returncode == 0, err
        outs.append(out)
    return outs


def test_generated_references_are_unique_across_processes(tmp_path):
    mgr = store(tmp_path)
    code = "for _ in range(25): print(retry(lambda: mgr.add_mandate(debtor())))\n"
    outs = finish([spawn(code, mgr.path) for _ in range(4)])
    refs = [r for out in outs for r in out.split()]
    assert len(refs) == 100 and len(set(refs)) == 100
    with open(os.path.join(mgr.path, ".sepa")) as f:
        assert f.read().split()[2] == "000100"
    assert sorted(refs) == ["M%06d" % n for n in range(1, 101)]


def test_concurrent_updates_lose_nothing(tmp_path):
    mgr = store(tmp_path)
    ref = mgr.add_mandate(debtor())
    signed_copy = tmp_path / "signed.pdf"
    signed_copy.write_bytes(mgr.get_pdf(ref))
    # Four processes update the record while this one signs it: an update
    # that read the record before the signature and wrote it after would
    # drop the signature.
    code = """
for i in range(50):
    retry(lambda: mgr.update_mandate(sys.argv[2], executed="2024-%02d-%02d" % (int(sys.argv[3]) + 1, i % 28 + 1),
                                     closed=bool(i % 2)))
"""
    procs = [spawn(code, mgr.path, ref, k) for k in range(4)]
    time.sleep(0.2)
    while True:
        try:
            mgr.sign_mandate(str(signed_copy), ref, signed="2024-01-01")
            break
        except RuntimeError as e:
            assert str(e) == "could not acquire lock"
    finish(procs)
    path = pdf_path(mgr, ref)
    assert qpdf_ok(path)
    rec = _core.sepa.get_sepa_info(path)
    assert rec["signed"] == "2024-01-01"
    assert rec["executed"][:8] in ("2024-01-", "2024-02-", "2024-03-", "2024-04-")
    assert rec["debtor"]["name"] == "Juergen Mueller"
    assert not glob.glob(os.path.join(os.path.dirname(path), ".*"))


def store_is_sound(mgr):
    for path in glob.glob(os.path.join(mgr.path, "**", "*.pdf"), recursive=True):
        assert qpdf_ok(path), path
        rec = _core.sepa.get_sepa_info(path)
        assert rec["mref"] == os.path.basename(path)[:-4]
    with open(os.path.join(mgr.path, ".sepa")) as f:
        lines = f.read().split()
    assert len(lines) == 3 and lines[2].isdigit()


@pytest.mark.skipif(not shutil.which("pdftoppm"), reason="poppler missing")
def test_processes_killed_at_random_leave_complete_files(tmp_path):
    mgr = store(tmp_path)
    page = render(pdf_path(mgr, mgr.add_mandate(debtor())), str(tmp_path / "scan"), 150)
    code = """
import random
from ebics import _core
refs = []
while True:
    ref = retry(lambda: mgr.add_mandate(debtor()))
    refs.append(ref)
    retry(lambda: mgr.update_mandate(random.choice(refs), executed="2024-01-02", closed=False))
    try:
        retry(lambda: mgr.sign_mandate(sys.argv[2], random.choice(refs)))
    except ValueError as e:
        assert "already signed" in str(e)
"""
    rng = random.Random(17)
    for round_ in range(8):
        p = spawn(code, mgr.path, page)
        time.sleep(0.3 + rng.random() * 0.7)
        p.send_signal(signal.SIGKILL)
        p.communicate()
        # A lock the killed process held is taken over, not waited for.
        store_is_sound(mgr)
    # The store goes on working after all of it, and no lock is left.
    ref = mgr.add_mandate(debtor())
    mgr.update_mandate(ref, closed=True)
    store_is_sound(mgr)
    for d, dirs, _ in os.walk(mgr.path):
        assert not [n for n in dirs if n.endswith(".lock")], d
