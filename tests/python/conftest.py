import os
import subprocess
import sys

import pytest

SOURCE_DIR = os.environ.get("EBICS_SOURCE_DIR") or os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
DATA_DIR = os.path.join(SOURCE_DIR, "tests", "data")
SCHEMA_DIR = os.path.abspath(os.path.join(SOURCE_DIR, "..", "shared", "schemas"))

# The loopback test bank's fixtures `bank` and `tls_bank`.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bank"))
pytest_plugins = ["pytest_bank"]


def run_python(code, env=None, check=True, timeout=120):
    """Runs code in a fresh interpreter with the built package on the path."""
    full_env = dict(os.environ)
    if env:
        full_env.update(env)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          env=full_env, timeout=timeout)
    if check and proc.returncode != 0:
        raise AssertionError("subprocess failed:\n%s\n%s" % (proc.stdout, proc.stderr))
    return proc


@pytest.fixture
def data_dir():
    return DATA_DIR


@pytest.fixture
def schema_dir():
    if not os.path.isdir(SCHEMA_DIR):
        pytest.skip("schema folder %s is absent" % SCHEMA_DIR)
    return SCHEMA_DIR
