"""The first C++ exception of a process, thrown when memory is exhausted,
reaches Python as MemoryError (or as its own error) instead of aborting."""
import subprocess
import sys

import pytest

EXHAUSTED = r"""
import ctypes, resource
from ebics import _core
libc = ctypes.CDLL(None)
libc.malloc.restype = ctypes.c_void_p
malloc = libc.malloc
with open("/proc/self/statm") as f:
    used = int(f.read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (used, resource.RLIM_INFINITY))
for size in (1 << 20, 65536, 4096, 256, 32, 8):
    while malloc(size):
        pass
try:
    _core.client.EbicsKey("Z999")
except MemoryError:
    print("MemoryError")
except ValueError:
    print("ValueError")
"""


@pytest.mark.not_sanitized(reason="exhausts memory on purpose; ASan's shadow memory needs more than the address-space limit leaves")
def test_first_exception_without_memory_is_no_abort():
    proc = subprocess.run([sys.executable, "-c", EXHAUSTED], capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout in ("MemoryError\n", "ValueError\n")
