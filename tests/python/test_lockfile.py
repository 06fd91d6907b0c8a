"""LockFile: mutual exclusion across processes and release on every way out."""
import os
import shutil
import subprocess
import sys
import time

import pytest

from ebics._utils import LockFile


@pytest.fixture
def target(tmp_path):
    path = tmp_path / "control.sepa"
    path.write_text("42\n")
    return str(path)


def test_constructor_needs_an_existing_regular_file(tmp_path):
    (tmp_path / "f").write_text("")
    # A NUL byte would cut the path short at the system call and name "f".
    for path in [str(tmp_path / "missing"), str(tmp_path), str(tmp_path / "f") + "\0junk"]:
        with pytest.raises(ValueError, match="^file does not exist$"):
            LockFile(path)


@pytest.mark.parametrize("kind", [str, os.fsencode, __import__("pathlib").Path])
def test_every_kind_of_path_locks_beside_the_file(target, kind):
    lf = LockFile(kind(target), "r")
    assert lf.path == kind(target) and lf.lock_dir == target + ".lock"
    with lf as f:
        assert f.read() == "42\n" and os.path.isdir(target + ".lock")
    assert not os.path.exists(target + ".lock")


@pytest.mark.parametrize("path", [None, 3, 1.5])
def test_a_value_that_is_no_path_is_no_file(path):
    with pytest.raises(ValueError, match="^file does not exist$"):
        LockFile(path)


def test_lock_directory_with_nul_byte_is_refused(target):
    lf = LockFile(target)
    lf.lock_dir = target + "\0.lock"
    with pytest.raises(ValueError, match="embedded null byte"):
        lf.lock()
    assert not lf._locked


def test_fields_and_repeated_lock(target):
    lf = LockFile(target, "r+", 0.2)
    assert (lf.path, lf.lock_dir, lf.timeout, lf._mode, lf._file, lf._locked) == \
        (target, target + ".lock", 0.2, "r+", None, False)
    lf.lock()
    lf.timeout = 30  # a wait would show as seconds, not milliseconds
    start = time.monotonic()
    lf.lock()  # held already: returns at once
    assert time.monotonic() - start < 5
    assert os.path.isdir(lf.lock_dir) and lf._locked
    lf.unlock()
    assert not os.path.exists(lf.lock_dir) and not lf._locked
    lf.unlock()  # free: nothing happens


def test_second_object_times_out_then_succeeds(target):
    first = LockFile(target)
    second = LockFile(target, timeout=0.2)
    first.lock()
    start = time.monotonic()
    with pytest.raises(RuntimeError, match="^could not acquire lock$"):
        second.lock()
    assert 0.2 <= time.monotonic() - start < 1.0
    assert not second._locked
    second.unlock()  # never locked: leaves the other's directory in place
    assert os.path.isdir(first.lock_dir)
    first.unlock()
    second.lock()
    assert second._locked
    second.unlock()


def test_zero_timeout_tries_once(target):
    holder = LockFile(target)
    holder.lock()
    start = time.monotonic()
    with pytest.raises(RuntimeError):
        LockFile(target, timeout=0).lock()
    # at most one poll of 0.05 s, far from the default half second
    assert time.monotonic() - start < 0.4
    holder.unlock()


HOLDER = r"""
import sys, time
from ebics._utils import LockFile
lf = LockFile(sys.argv[1])
lf.lock()
print("locked", flush=True)
sys.stdin.readline()
lf.unlock()
print("unlocked", flush=True)
"""


def test_another_process_cannot_take_a_held_lock(target):
    proc = subprocess.Popen([sys.executable, "-c", HOLDER, target], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True)
    try:
        assert proc.stdout.readline().strip() == "locked"
        mine = LockFile(target, timeout=0.3)
        start = time.monotonic()
        with pytest.raises(RuntimeError, match="could not acquire lock"):
            with mine:
                pass
        assert time.monotonic() - start >= 0.3
        proc.stdin.write("\n")
        proc.stdin.flush()
        assert proc.stdout.readline().strip() == "unlocked"
        with mine:
            assert os.path.isdir(mine.lock_dir)
        assert not os.path.exists(mine.lock_dir)
    finally:
        proc.kill()
        proc.wait()


def test_a_plain_file_at_the_lock_path_is_never_removed(target):
    with open(target + ".lock", "w"):
        pass
    lf = LockFile(target, timeout=0.1)
    with pytest.raises(RuntimeError):
        lf.lock()
    lf.unlock()
    assert os.path.isfile(target + ".lock")


def test_guarded_block_hands_over_the_file_or_itself(target):
    lf = LockFile(target)
    with lf as got:
        assert got is lf and os.path.isdir(lf.lock_dir)
    lf = LockFile(target, "r+")
    with lf as f:
        assert f.read() == "42\n"
        f.seek(0)
        f.write("43\n")
    assert f.closed and lf._file is None and not os.path.exists(lf.lock_dir)
    with open(target) as fh:
        assert fh.read() == "43\n"


def test_an_exception_in_the_block_releases_everything(target):
    lf = LockFile(target, "rb")
    with pytest.raises(KeyError):
        with lf as f:
            raise KeyError("boom")
    assert f.closed and not lf._locked and not os.path.exists(lf.lock_dir)


def test_failed_open_releases_the_lock(target):
    lf = LockFile(target, "qq")  # not a file mode
    with pytest.raises(ValueError):
        with lf:
            pass
    assert not lf._locked and not os.path.exists(lf.lock_dir)


def test_failed_close_releases_the_lock(target):
    class Broken(object):
        def close(self):
            raise OSError(5, "close failed")

    lf = LockFile(target, "r")
    with pytest.raises(OSError, match="close failed"):
        with lf:
            lf._file.close()
            lf._file = Broken()
    assert not lf._locked and not os.path.exists(lf.lock_dir) and lf._file is None


def test_destruction_unlocks(target):
    lf = LockFile(target)
    lf.lock()
    lock_dir = lf.lock_dir
    del lf
    assert not os.path.exists(lock_dir)


def test_relative_path_locks_beside_its_absolute_form(target, monkeypatch):
    folder, name = os.path.split(target)
    monkeypatch.chdir(folder)
    lf = LockFile(os.path.join(".", "..", os.path.basename(folder), name))
    assert lf.lock_dir == target + ".lock"
    monkeypatch.chdir("/")
    lf.lock()
    assert os.path.isdir(target + ".lock")
    lf.unlock()


def test_other_failures_pass_at_once(target, tmp_path):
    lf = LockFile(target, timeout=30)
    lf.lock_dir = str(tmp_path / "missing" / "x.lock")
    start = time.monotonic()
    with pytest.raises(FileNotFoundError):
        lf.lock()
    assert time.monotonic() - start < 5


@pytest.mark.parametrize("path", [
    "a/b/../c", "./x//y/", "/", "//", "///a", "//a/./b", "/..", "a/../..", "../../x", ".", "",
])
def test_abspath_matches_posixpath(path, monkeypatch, tmp_path):
    from ebics import _core
    monkeypatch.chdir(tmp_path)
    assert _core.utils.abspath(path) == os.path.abspath(path)


def test_a_signal_ends_the_wait(target):
    import signal

    def interrupt(signum, frame):
        raise KeyboardInterrupt

    holder = LockFile(target)
    holder.lock()
    waiter = LockFile(target, timeout=30)
    previous = signal.signal(signal.SIGALRM, interrupt)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.2)
        start = time.monotonic()
        with pytest.raises(KeyboardInterrupt):
            waiter.lock()
        assert time.monotonic() - start < 5
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert not waiter._locked and os.path.isdir(holder.lock_dir)
    holder.unlock()


def test_a_name_that_is_no_utf8_locks_beside_itself(tmp_path):
    # Names read from a directory carry undecodable bytes as surrogates.
    raw = os.path.join(os.fsencode(tmp_path), b"mandate-\xff.pdf")
    with open(raw, "wb"):
        pass
    name = os.fsdecode(raw)
    lf = LockFile(name, "rb")
    assert lf.lock_dir == name + ".lock"
    with lf as f:
        assert f.name == name and os.path.isdir(raw + b".lock")
    assert not os.path.exists(raw + b".lock")


@pytest.mark.parametrize("timeout", [float("nan"), float("inf"), float("-inf")])
def test_a_time_out_that_is_no_finite_number_is_refused(target, timeout):
    with pytest.raises(ValueError, match="^timeout must be a finite number$"):
        LockFile(target, timeout=timeout).lock()
    assert not os.path.exists(target + ".lock")


DAEMON_WAITER = r"""
import sys, threading, time
from ebics._utils import LockFile
holder = LockFile(sys.argv[1])
holder.lock()
waiting = threading.Event()
def wait():
    waiting.set()
    LockFile(sys.argv[1], timeout=60).lock()
threading.Thread(target=wait, daemon=True).start()
waiting.wait()
time.sleep(0.2)
print("exiting", flush=True)
"""


def test_interpreter_exit_ends_a_daemon_thread_waiting_for_the_lock(target):
    proc = subprocess.run([sys.executable, "-c", DAEMON_WAITER, target], capture_output=True, text=True,
                          timeout=30)
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, "exiting\n", "")


KILLED_HOLDER = r"""
import os, sys
from ebics._utils import LockFile
held = LockFile(sys.argv[1])
held.lock()
print("locked", flush=True)
os.kill(os.getpid(), 9)
"""


def scope():
    """This process's boot id and PID namespace, as an owner file records them."""
    with open("/proc/sys/kernel/random/boot_id") as f:
        boot = f.read().strip()
    return "%s %d" % (boot, os.stat("/proc/self/ns/pid").st_ino)


def test_lock_of_a_killed_process_is_taken_over(target):
    proc = subprocess.Popen([sys.executable, "-c", KILLED_HOLDER, target], stdout=subprocess.PIPE, text=True)
    assert proc.communicate()[0] == "locked\n" and proc.returncode == -9
    with open(target + ".lock/owner") as f:
        assert f.read() == "%s %d\n%s\n" % (os.uname().nodename, proc.pid, scope())
    # One try, no wait: the stale lock goes at once.
    with LockFile(target, timeout=0):
        with open(target + ".lock/owner") as f:
            assert f.read() == "%s %d\n%s\n" % (os.uname().nodename, os.getpid(), scope())
    assert not os.path.exists(target + ".lock")


@pytest.mark.parametrize("owner", [
    "elsewhere.example %d\n" % 2 ** 22,      # another host: never broken
    "{host} %d\n" % os.getppid(),             # a live process of this host
    "{host} %d\n{scope}\n" % os.getppid(),
    "{host} 4194304",                         # not written whole
    "{host} 4194304\n{boot} 1\n",            # of another PID namespace of this boot
    "{host} 4194304\n",                       # an older owner file: the id alone proves nothing
    None,                                     # an older lock without an owner
])
def test_locks_that_are_not_provably_stale_are_kept(target, owner):
    os.mkdir(target + ".lock")
    if owner is not None:
        with open(target + ".lock/owner", "w") as f:
            f.write(owner.format(host=os.uname().nodename, scope=scope(), boot=scope().split()[0]))
    with pytest.raises(RuntimeError, match="^could not acquire lock$"):
        LockFile(target, timeout=0.1).lock()
    assert os.path.isdir(target + ".lock")


def test_an_older_owner_file_from_before_this_boot_is_stale(target):
    os.mkdir(target + ".lock")
    with open(target + ".lock/owner", "w") as f:
        f.write("%s %d\n" % (os.uname().nodename, os.getppid()))
    os.utime(target + ".lock/owner", (1000, 1000))
    with LockFile(target, timeout=0):
        pass
    assert not os.path.exists(target + ".lock")


NAMESPACE_TAKER = r"""
import os, sys
from ebics._utils import LockFile
assert os.getpid() == 1
try:
    LockFile(sys.argv[1], timeout=0.3).lock()
except RuntimeError as e:
    print(e)
else:
    print("took it")
"""


def unshare_pid():
    if not shutil.which("unshare"):
        pytest.skip("unshare is not installed")
    probe = subprocess.run(["unshare", "--pid", "--fork", "true"], capture_output=True, text=True)
    if probe.returncode != 0:
        pytest.skip("unshare --pid is not permitted here: %s" % probe.stderr.strip())


def test_a_process_of_another_pid_namespace_waits_for_a_live_lock(target):
    # Containers sharing the volume and the host name: the holder's id means
    # nothing in the other namespace, where no such process is seen.
    unshare_pid()
    holder = subprocess.Popen([sys.executable, "-c", HOLDER, target], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline().strip() == "locked"
        with open(target + ".lock/owner") as f:
            owner = f.read()
        taker = subprocess.run(["unshare", "--pid", "--fork", sys.executable, "-c", NAMESPACE_TAKER, target],
                               capture_output=True, text=True, timeout=60)
        assert (taker.stdout, taker.returncode) == ("could not acquire lock\n", 0), taker.stderr
        with open(target + ".lock/owner") as f:
            assert f.read() == owner
        holder.stdin.write("\n")
        holder.stdin.flush()
        assert holder.stdout.readline().strip() == "unlocked"
    finally:
        holder.kill()
        holder.wait()


READ_ONLY_READS = r"""
import errno, os, sys
sys.path.insert(0, sys.argv[2])
from mandate_util import creditor
from ebics import _core
from ebics.sepa import Mandate, MandateManager
store, ref = sys.argv[1], sys.argv[3]
path = _core.sepa.get_pdf_path(ref, store)
mgr = MandateManager(store, creditor())
print(mgr.get_mandate(ref).mref, mgr.get_account(ref).name, Mandate(path).mref,
      _core.sepa.get_sepa_info(path)["mref"], _core.sepa.get_sepa_info(path, True)[0]["mref"],
      len(mgr.get_pdf(ref)) > 0)
# Writing still fails, as it must, and says why.
try:
    mgr.update_mandate(ref, closed=True)
except OSError as e:
    print(errno.errorcode[e.errno])
"""


def test_a_store_on_a_read_only_file_system_is_read_without_locks(tmp_path):
    # A lock cannot be made where nothing can be written: nobody can change
    # the files, so reading needs none. The store is mounted read-only in a
    # mount namespace of its own.
    from mandate_util import debtor, store
    mgr = store(tmp_path)
    ref = mgr.add_mandate(debtor(name="Read Only"))
    if not shutil.which("unshare") or subprocess.run(["unshare", "-m", "true"], capture_output=True).returncode:
        pytest.skip("unshare -m is not permitted here")
    here = os.path.dirname(os.path.abspath(__file__))
    script = ('mount --bind "$1" "$1" && mount -o remount,ro,bind "$1" "$1" || exit 77; shift; exec "$@"')
    proc = subprocess.run(["unshare", "-m", "sh", "-c", script, "sh", mgr.path, sys.executable, "-c",
                           READ_ONLY_READS, mgr.path, here, ref], capture_output=True, text=True, timeout=60)
    if proc.returncode == 77:
        pytest.skip("a read-only bind mount is not permitted here: %s" % proc.stderr.strip())
    assert (proc.returncode, proc.stdout) == (0, "%s Read Only %s %s %s True\nEROFS\n" % ((ref,) * 4)), proc.stderr
    assert not [n for n in os.listdir(mgr.path) if n.endswith(".lock")]
