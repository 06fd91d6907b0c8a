"""Caller paths across every file API: a NUL byte is refused before any
system call (it would name another file), and whatever exists at a path
without being a regular file (here a FIFO the test makes) is never read
into memory, written through or replaced."""

import os
import shutil
import stat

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
