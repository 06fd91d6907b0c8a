"""Caller paths across every file API: a NUL byte is refused before any
system call (it would name another file), and whatever exists at a path
without being a regular file (here a FIFO the test makes) is never read
into memory, written through or replaced."""

import os
import random
import re
import shutil
import signal
import stat
import subprocess
import sys
import time

import pytest

from ebics._utils import FPDF
from ebics.client import EbicsClient
from ebics.datev import DatevKNE

ARGS = ("https://bank.example/ebics", "BANK1", "PARTNER", "USER")


@pytest.fixture(scope="module")
def template(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("tpl") / "keys.json")
    EbicsClient(path, "secret", *ARGS)
    return path


@pytest.fixture
def client(template, tmp_path):
    path = str(tmp_path / "keys.json")
    shutil.copyfile(template, path)
    return EbicsClient(path, "secret", *ARGS)


def pdf_with_page():
    p = FPDF()
    p.add_page()
    return p


def datev():
    kne = DatevKNE(1234567, "Kanzlei", 12345)
    kne.add("Test", 7, amount=1.0, date="2014-05-17", debitaccount=1200, creditaccount=8400)
    return kne


# Each writer: (name, call with the path). The client fixture is passed in.
WRITERS = [
    ("EbicsClient", lambda c, p: EbicsClient(p, "secret", *ARGS)),
    ("save_keys", lambda c, p: c.save_keys(p)),
    ("create_ini_letter", lambda c, p: c.create_ini_letter("Bank", p)),
    ("FPDF.output", lambda c, p: pdf_with_page().output(p, "F")),
    ("FPDF.image", lambda c, p: pdf_with_page().image(p, 0, 0, 10, 10)),
    ("DatevKNE.save", lambda c, p: datev().save(p)),
    ("DatevKNE.save zip", lambda c, p: datev().save(p)),
]


@pytest.mark.parametrize("name, call", WRITERS, ids=[w[0] for w in WRITERS])
def test_nul_byte_is_refused_and_names_no_other_file(name, call, client, tmp_path):
    victim = tmp_path / "victim.txt"
    victim.write_bytes(b"untouched")
    before = sorted(os.listdir(tmp_path))
    for path in (str(victim) + "\x00.json", str(tmp_path / "new.png") + "\x00"):
        with pytest.raises(ValueError, match="^embedded null byte$"):
            call(client, path)
    assert victim.read_bytes() == b"untouched"
    assert sorted(os.listdir(tmp_path)) == before


@pytest.mark.parametrize("name, call", WRITERS, ids=[w[0] for w in WRITERS])
def test_fifo_is_never_read_or_replaced(name, call, client, tmp_path):
    fifo = str(tmp_path / ("target.zip" if name.endswith("zip") else "target.png"))
    os.mkfifo(fifo)
    before = sorted(os.listdir(tmp_path))
    # Opening a FIFO for reading or writing would block: an answer at all
    # shows that it was looked at, not opened.
    with pytest.raises(OSError) as info:
        call(client, fifo)
    if name.startswith("DatevKNE"):
        assert info.value.args == ("path already exists",)
    else:
        assert info.value.errno not in (None, 0) and info.value.filename == fifo
    assert stat.S_ISFIFO(os.lstat(fifo).st_mode)
    assert sorted(os.listdir(tmp_path)) == before


def test_folder_as_key_file_is_an_error_not_new_keys(tmp_path):
    folder = tmp_path / "keys.json"
    folder.mkdir()
    with pytest.raises(IsADirectoryError):
        EbicsClient(str(folder), "secret", *ARGS)
    assert folder.is_dir() and os.listdir(folder) == []


# -- writers killed while they save ------------------------------------------

KILLED_SAVER = r"""
import os, sys
sys.path.insert(0, %r)
kind, target = sys.argv[1], sys.argv[2]
if kind == "keys":
    from ebics.client import EbicsClient
    c = EbicsClient(target, "secret", "https://bank.example/ebics", "BANK1", "PARTNER", "USER")
    save = c.save_keys
elif kind == "datev":
    from test_paths import datev
    kne = datev()
    def save():
        kne.save(target)
        os.remove(target)
else:
    from mandate_util import creditor
    from ebics.sepa import MandateManager
    mgr = MandateManager(sys.argv[3], creditor())
    ref = os.path.basename(target)[:-4]
    def save():
        try:
            mgr.update_mandate(ref, closed=False)
        except RuntimeError:
            pass  # a lock a killed writer left goes at the next try
print("ready", flush=True)
while True:
    save()
""" % os.path.dirname(os.path.abspath(__file__))


def hidden_copies(path):
    folder, name = os.path.split(path)
    tag = re.compile(re.escape("." + name + ".") + r"[0-9]+-[0-9x]+-[0-9a-fx]+-[0-9a-f]{8}-[0-9a-f]{8}\.tmp")
    return [n for n in os.listdir(folder) if tag.fullmatch(n)]


@pytest.mark.parametrize("kind", ["keys", "datev", "mandate"])
def test_copies_of_writers_killed_mid_save_do_not_pile_up(kind, client, tmp_path):
    # Each copy of a key file is the secret once more: a writer's next save
    # removes what writers that are gone left, and keeps what live ones have.
    if kind == "keys":
        target, final = client.keyfile, client.save_keys
    elif kind == "datev":
        target = str(tmp_path / "EXTF.zip")
        final = lambda: datev().save(target)
    else:
        from mandate_util import debtor, pdf_path, store
        mgr = store(tmp_path)
        ref = mgr.add_mandate(debtor())
        target = pdf_path(mgr, ref)
        final = lambda: mgr.update_mandate(ref, closed=True)
    folder = mgr.path if kind == "mandate" else ""
    rng = random.Random(3)
    most = 0
    for _ in range(20):
        proc = subprocess.Popen([sys.executable, "-c", KILLED_SAVER, kind, target, folder], stdout=subprocess.PIPE,
                                text=True)
        assert proc.stdout.readline() == "ready\n"
        time.sleep(0.02 + rng.random() * 0.1)
        proc.send_signal(signal.SIGKILL)
        proc.communicate()
        most = max(most, len(hidden_copies(target)))
    assert most <= 1, os.listdir(os.path.dirname(target))
    # A copy of a writer that is still at work stays.
    live = subprocess.Popen([sys.executable, "-c", "import sys; sys.stdin.read()"], stdin=subprocess.PIPE)
    try:
        mine = os.path.join(os.path.dirname(target), temp_name_of(os.path.basename(target), live.pid))
        open(mine, "w").close()
        if kind == "datev":
            os.remove(target)
        final()
        assert hidden_copies(target) == [os.path.basename(mine)]
    finally:
        live.stdin.close()
        live.wait()
    if kind == "datev":
        os.remove(target)
    final()
    assert hidden_copies(target) == []
    # Nor do the lock's own scratch folders stay: nothing hidden is left.
    assert sorted(os.listdir(os.path.dirname(target))) == sorted(
        [os.path.basename(target)] + (["keys.json"] if kind == "datev" else []))


def temp_name_of(name, pid):
    """The hidden name a writer of this boot, PID namespace and host gives its copy."""
    with open("/proc/sys/kernel/random/boot_id") as f:
        boot = f.read().strip().replace("-", "")[:16]
    h = 2166136261
    for c in os.uname().nodename.encode():
        h = ((h ^ c) * 16777619) & 0xFFFFFFFF
    return ".%s.%d-%d-%s-%08x-%s.tmp" % (name, pid, os.stat("/proc/self/ns/pid").st_ino, boot, h, "00000000")
