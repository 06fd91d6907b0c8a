"""The examples run as a user runs them, each in a fresh interpreter in an
empty folder, so that they cannot rot."""

import glob
import json
import os
import stat
import subprocess
import sys
import zipfile

import pytest

from conftest import SOURCE_DIR

EXAMPLES = sorted(glob.glob(os.path.join(SOURCE_DIR, "examples", "*.py")))


def run_example(path, tmp_path, *args):
    env = dict(os.environ)
    env.pop("SSL_CERT_FILE", None)  # the banking day trusts its bank's CA itself
    proc = subprocess.run([sys.executable, path, *args], cwd=str(tmp_path), capture_output=True,
                          text=True, env=env, timeout=300)
    assert proc.returncode == 0, "%s failed:\n%s\n%s" % (path, proc.stdout, proc.stderr)
    return proc.stdout


def test_every_example_is_found():
    assert os.path.join(SOURCE_DIR, "examples", "banking_day.py") in EXAMPLES


@pytest.mark.parametrize("path", EXAMPLES, ids=os.path.basename)
def test_example_runs_and_leaves_its_folder_clean(path, tmp_path):
    assert run_example(path, tmp_path).strip()
    assert os.listdir(tmp_path) == []


def test_banking_day_keeps_what_it_made(tmp_path):
    out = tmp_path / "day"
    out.mkdir()
    text = run_example(os.path.join(SOURCE_DIR, "examples", "banking_day.py"), tmp_path, str(out))
    lines = text.splitlines()
    steps = [line.split()[0] for line in lines]
    for step in ("keys", "INI/HIA", "letter", "HPB", "HTD", "HAA", "STA", "C53", "mandate", "SEPA",
                 "send", "HVU", "HVD", "HVE", "DATEV", "IBAN", "bank"):
        assert step in steps, (step, text)
    assert "reconciled: opening + bookings = closing" in text
    assert "0 refused" in lines[-1]
    assert sum("signed by the owner and released" in line for line in lines) == 2

    keyfile = out / "ebics-keys.json"
    assert stat.S_IMODE(keyfile.stat().st_mode) == 0o600
    # Active bank keys are stored without the pending marker.
    assert {"EBICSTEST.X002", "EBICSTEST.E002"} <= set(json.loads(keyfile.read_text()))
    assert (out / "ini-letter.pdf").read_bytes().startswith(b"%PDF-")
    assert list((out / "mandates").rglob("*.pdf"))
    exports = list(out.glob("datev-*.zip"))
    assert len(exports) == 1
    with zipfile.ZipFile(exports[0]) as archive:
        assert archive.testzip() is None
        assert sorted(archive.namelist()) == ["ED00001", "EV01"]
