"""The INI/HIA letter, read back with poppler's pdfinfo and pdftotext; the key
hashes are recomputed here from the keys' numbers."""

import datetime
import hashlib
import os
import re
import shutil
import subprocess

import pytest

from ebics.client import EbicsClient

pytestmark = pytest.mark.skipif(not shutil.which("pdftotext") or not shutil.which("pdfinfo"),
                                reason="poppler-utils not installed")


@pytest.fixture(scope="module")
def client(tmp_path_factory):
    store = {}
    return EbicsClient(store, "secret", "https://bank.example/ebics", "BANK1", "PARTNER42", "USER7")


def blocks(hex_text):
    """Two upper-case digits a block, 16 blocks a line (pdftotext's layout
    decides the width of the gaps, so one blank stands for them here)."""
    pairs = [hex_text[i:i + 2].upper() for i in range(0, len(hex_text), 2)]
    return [" ".join(pairs[i:i + 16]) for i in range(0, len(pairs), 16)]


def ebics_hash(key):
    e, n = int(key.exp["hex"], 16), int(key.mod["hex"], 16)
    return hashlib.sha256(("%x %x" % (e, n)).encode()).hexdigest()


def pdf_text(path, page=None):
    args = ["pdftotext", "-layout"]
    if page:
        args += ["-f", str(page), "-l", str(page)]
    return subprocess.run(args + [path, "-"], capture_output=True, text=True, check=True).stdout


def pdf_info(path):
    out = subprocess.run(["pdfinfo", path], capture_output=True, text=True, check=True).stdout
    return dict(re.findall(r"^(\w[\w ]*?):\s+(.*)$", out, re.M))


def test_letter_as_bytes(client, tmp_path):
    before = datetime.datetime.now()
    data = client.create_ini_letter("Musterbank Köln eG")
    after = datetime.datetime.now()
    assert isinstance(data, bytes) and data.startswith(b"%PDF") and data.rstrip().endswith(b"%%EOF")
    path = str(tmp_path / "letter.pdf")
    with open(path, "wb") as f:
        f.write(data)
    info = pdf_info(path)
    assert info["Pages"] == "3"
    assert info["Title"] == "EBICS-Initialisierungsbrief"
    assert info["Subject"] == "Kunden-ID: PARTNER42"
    assert info["Creator"] == "Norvane 2.1.2"
    assert "Author" not in info
    assert b"%%SEPA" not in data

    text = pdf_text(path)
    assert "Musterbank Köln eG" in text
    assert "USER7" in text and "PARTNER42" in text
    dates = {d.strftime("%d.%m.%Y") for d in (before, after)}
    assert any(d in text for d in dates)
    # Each key on its own page, with its numbers and its hash.
    for page, key, version in ((1, client._keyA, "A006"), (2, client._keyX, "X002"), (3, client._keyE, "E002")):
        page_text = pdf_text(path, page)
        lines = [" ".join(line.split()) for line in page_text.splitlines()]
        assert "(%s)" % version in page_text
        assert "Exponent (24 Bit):" in page_text and "Modulus (2048 Bit):" in page_text
        hash_lines = blocks(ebics_hash(key))
        assert len(hash_lines) == 2
        start = lines.index(hash_lines[0])
        assert lines[start + 1] == hash_lines[1]
        mod_lines = blocks(key.mod["hex"])
        assert len(mod_lines) == 16 and all(m in lines for m in mod_lines)
        assert "01 00 01" in lines
    assert "Fortsetzung auf Seite 2 ..." in pdf_text(path, 2)
    assert "EBICS-Initialisierungsbrief (INI)" in pdf_text(path, 1)
    assert "Seite 2/2" in pdf_text(path, 3)


def test_letter_to_file(client, tmp_path):
    path = str(tmp_path / "ini.pdf")
    assert client.create_ini_letter(b"Sparkasse", path) is None
    assert pdf_info(path)["Pages"] == "3"
    assert "Sparkasse" in pdf_text(path)
    assert isinstance(client.create_ini_letter("Bank", ""), bytes)
    with pytest.raises(OSError):
        client.create_ini_letter("Bank", str(tmp_path / "missing" / "ini.pdf"))
    with pytest.raises(UnicodeDecodeError):
        client.create_ini_letter(b"\xff\xfe")
    odd = EbicsClient(dict(client._keys), "secret", "https://bank.example/ebics", "BANK1", b"P\xe4", "USER7")
    with pytest.raises(UnicodeDecodeError):
        odd.create_ini_letter("Bank")
