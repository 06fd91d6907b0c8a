"""Shared helpers of the mandate-store tests: accounts, a store, oracles."""
import hashlib
import os
import shutil
import subprocess

from ebics import _core
from ebics.sepa import Account, MandateManager

CID = "DE98ZZZ09999999999"


def creditor(**kw):
    a = Account(("DE89370400440532013000", "COBADEFFXXX"), "Creditor GmbH", "DE", "Berlin", "10115",
                "Hauptstr. 1")
    if kw.get("ultimate"):
        a.set_ultimate_name(kw["ultimate"])
    a.set_creditor_id(kw.get("cid", CID))
    return a


def debtor(iban="DE89370400440532013000", bic="COBADEFFXXX", name="J\u00fcrgen M\u00fcller", country="DE",
           city="M\u00fcnchen", postcode="80331", street="Stra\u00dfe 1"):
    return Account((iban, bic), name, country, city, postcode, street)


def store(tmp_path, name="store", **kw):
    return MandateManager(str(tmp_path / name), creditor(**kw))


def pdf_path(mgr, mref):
    return _core.sepa.get_pdf_path(mref, mgr.path)


def qpdf_ok(path):
    proc = subprocess.run(["qpdf", "--check", path], capture_output=True, text=True)
    return proc.returncode == 0


def sha(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def tree_digest(root):
    """Every file below root with its SHA-256 (lock directories included)."""
    out = {}
    for d, dirs, files in os.walk(root):
        for n in dirs:
            out[os.path.relpath(os.path.join(d, n), root) + "/"] = None
        for n in files:
            p = os.path.join(d, n)
            out[os.path.relpath(p, root)] = sha(p)
    return out


def render(pdf, out_prefix, dpi=200):
    """The first page as an 8-bit grey PGM at dpi (poppler)."""
    subprocess.run(["pdftoppm", "-r", str(dpi), "-gray", "-singlefile", pdf, out_prefix], check=True)
    return out_prefix + ".pgm"


def have(tool):
    return shutil.which(tool) is not None
