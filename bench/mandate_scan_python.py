"""The Code 39 page scan and mandate creation as a Python caller sees them,
against the same scan written in pure Python over an imaging library's
pixels (the way a pure-Python mandate store reads its barcodes).

Run: PYTHONPATH=build/python /usr/bin/python3 bench/mandate_scan_python.py
"""
import os
import subprocess
import sys
import tempfile
import time

from PIL import Image

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python"))
from ebics import _core  # noqa: E402
from mandate_util import debtor, pdf_path, store  # noqa: E402
import pathlib  # noqa: E402

CHARS = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ-. $/+%"
PATTERNS = {}


def _table():
    # The writer's table, read back from a rendered symbol would be circular;
    # the standard patterns as text.
    pats = ("nnnwwnwnn wnnwnnnnw nnwwnnnnw wnwwnnnnn nnnwwnnnw wnnwwnnnn nnwwwnnnn nnnwnnwnw wnnwnnwnn "
            "nnwwnnwnn wnnnnwnnw nnwnnwnnw wnwnnwnnn nnnnwwnnw wnnnwwnnn nnwnwwnnn nnnnnwwnw wnnnnwwnn "
            "nnwnnwwnn nnnnwwwnn wnnnnnnww nnwnnnnww wnwnnnnwn nnnnwnnww wnnnwnnwn nnwnwnnwn nnnnnnwww "
            "wnnnnnwwn nnwnnnwwn nnnnwnwwn wwnnnnnnw nwwnnnnnw wwwnnnnnn nwnnwnnnw wwnnwnnnn nwwnwnnnn "
            "nwnnnnwnw wwnnnnwnn nwwnnnwnn nwnwnwnnn nwnwnnnwn nwnnnwnwn nnnwnwnwn").split()
    for c, p in zip(CHARS, pats):
        PATTERNS[p] = c
    PATTERNS["nwnnwnwnn"] = "*"


def decode(s):
    pos = 0
    while True:
        i = s.find("nwnnwnwnn", pos)
        if i < 0:
            return None
        start, pos, value, ch = i + 10, i + 1, "", "*"
        while ch and start < len(s) and s[start - 1] == "n":
            ch = PATTERNS.get(s[start:start + 9], "")
            if ch == "*":
                if value and value[-1] == CHARS[sum(CHARS.index(c) for c in value[:-1]) % 43]:
                    return value[:-1]
                break
            value += ch
            start += 10


def py_scan(img):
    img = img.convert("1", dither=Image.NONE)
    w, h = img.size
    data = list(img.getdata())
    mm = h // 297
    for k in (0, 5, 3, 8, 1, 6, 2, 7, 4, 9):
        y = h - 1 - k * mm
        while y > 0:
            row = data[y * w:(y + 1) * w]
            for skip in (True, False):
                runs, cur = [], None
                for i in range(w - 1):
                    p = row[i]
                    n = row[i + 1] if skip else p
                    if p != cur and n != cur:
                        runs.append(1)
                        cur = p
                    else:
                        runs[-1] += 1
                srt = sorted(runs)[:-2]
                crop = int(0.2 * len(srt))
                if not crop:
                    continue
                kept = srt[2 * crop:-crop]
                avg = sum(kept) / (len(kept) / 1.2)
                s = "".join("n" if r < avg else "w" for r in runs)
                for text, rot in ((s, False), (s[::-1], True)):
                    v = decode(text)
                    if v is not None:
                        return v, rot
            y -= 10 * mm
    return None, None


def timed(fn, n):
    t = time.perf_counter()
    for _ in range(n):
        r = fn()
    return (time.perf_counter() - t) / n, r


def main():
    _table()
    with tempfile.TemporaryDirectory() as tmp:
        mgr = store(pathlib.Path(tmp))
        n = 200
        t = time.perf_counter()
        for _ in range(n):
            ref = mgr.add_mandate(debtor())
        per = (time.perf_counter() - t) / n
        print("add_mandate: %.2f ms each, %.0f mandates/s" % (per * 1e3, 1 / per))
        prefix = os.path.join(tmp, "page")
        subprocess.run(["pdftoppm", "-r", "300", "-gray", "-singlefile", pdf_path(mgr, ref), prefix], check=True)
        page = Image.open(prefix + ".pgm")
        page.load()
        blank = Image.new("L", page.size, 255)
        for name, img in (("A4 page at 300 dpi", page), ("blank A4 page at 300 dpi", blank)):
            ours, r1 = timed(lambda: _core.sepa.scan_image(img), 20)
            pure, r2 = timed(lambda: py_scan(img), 1 if img is blank else 3)
            assert r1 == r2, (r1, r2)
            print("scan_image, %s: %.2f ms (pure Python %.0f ms, %.0fx)" % (name, ours * 1e3, pure * 1e3,
                                                                             pure / ours))
        path = prefix + ".pgm"
        ours, r1 = timed(lambda: _core.sepa.scan_image(path), 20)
        pure, r2 = timed(lambda: py_scan(Image.open(path)), 3)
        assert r1 == r2
        print("scan_image of the page's file (decoding included): %.2f ms (pure Python %.0f ms, %.0fx)" % (
            ours * 1e3, pure * 1e3, pure / ours))


if __name__ == "__main__":
    main()
