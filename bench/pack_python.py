"""Speed of packing and unpacking EBICS order data from Python: ebics.client's
pack/unpack (zlib, AES-128-CBC with zero IV and X9.23 padding, base64) beside
the same pipeline written with Python's zlib, cryptography and base64, and
zlib.compress/decompress alone.

    PYTHONPATH=build/python /usr/bin/python3 bench/pack_python.py [MB]
"""

import base64
import os
import sys
import time
import zlib

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

from ebics import _core


def order_data(size):
    # Statement-like text: repetitive lines with varying numbers.
    out = []
    n = 12345
    total = 0
    mask = (1 << 64) - 1
    while total < size:
        n = (n * 6364136223846793005 + 1442695040888963407) & mask
        line = ":61:2412201220C%d,00NTRFNONREF//%d\n:86:166?00SEPA-UEBERWEISUNG?20EREF+%d?21SVWZ+Rechnung\n" % (
            n % 100000, n >> 40, n % 977)
        out.append(line)
        total += len(line)
    return "".join(out).encode()[:size]


def py_pack(data, key):
    z = zlib.compress(data)
    pad = 16 - len(z) % 16
    z += b"\0" * (pad - 1) + bytes([pad])
    enc = Cipher(algorithms.AES(key), modes.CBC(b"\0" * 16)).encryptor()
    return base64.b64encode(enc.update(z) + enc.finalize()).decode()


def py_unpack(text, key):
    raw = base64.b64decode(text)
    dec = Cipher(algorithms.AES(key), modes.CBC(b"\0" * 16)).decryptor()
    plain = dec.update(raw) + dec.finalize()
    return zlib.decompress(plain[:-plain[-1]])


def best_of(cases, repeat=7):
    # Round-robin over the cases, so that a busy machine slows them alike;
    # the best time of each.
    times = {name: float("inf") for name, _, _ in cases}
    for _ in range(repeat):
        for name, fn, args in cases:
            t = time.perf_counter()
            fn(*args)
            times[name] = min(times[name], time.perf_counter() - t)
    return [(name, times[name]) for name, _, _ in cases]


def main():
    mb = int(sys.argv[1]) if len(sys.argv) > 1 else 100
    data = order_data(mb << 20)
    key = os.urandom(16)
    c = _core.client
    packed = c.pack(data, key)
    assert py_unpack(packed, key) == data and c.unpack(py_pack(data, key), key) == data
    z = zlib.compress(data)
    rows = best_of([
        ("pack   ebics", c.pack, (data, key)),
        ("pack   python", py_pack, (data, key)),
        ("zlib.compress alone", zlib.compress, (data,)),
        ("unpack ebics", c.unpack, (packed, key)),
        ("unpack python", py_unpack, (packed, key)),
        ("zlib.decompress alone", zlib.decompress, (z,)),
    ])
    print("%d MB of order data (%.1f MB packed)" % (mb, len(packed) / 1048576.0))
    for name, t in rows:
        print("%-24s %8.1f ms %8.1f MB/s" % (name, t * 1000, mb / t))


if __name__ == "__main__":
    main()
