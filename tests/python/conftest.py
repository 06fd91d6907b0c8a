import os
import subprocess
import sys

import pytest

SOURCE_DIR = os.environ.get("EBICS_SOURCE_DIR") or os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
DATA_DIR = os.path.join(SOURCE_DIR, "tests", "data")
SCHEMA_DIR = os.path.abspath(os.path.join(SOURCE_DIR, "..", "shared", "schemas"))

# Under the sanitizer build (tests/CMakeLists.txt) the suite runs with ASan's
# and UBSan's runtimes preloaded. Interpreters the tests start get them
# through the wrapper, made sys.executable; other programs (the oracles, the
# test bank's tools) do not, as uninstrumented programs gain nothing and
# some of them hang with ASan's interceptors.
SANITIZED = bool(os.environ.get("EBICS_SANITIZED"))
if SANITIZED:
    _runtimes = os.environ["EBICS_SANITIZED"].split(":")
    _rest = [p for p in os.environ.get("LD_PRELOAD", "").split(":") if p and p not in _runtimes]
    if _rest:
        os.environ["LD_PRELOAD"] = ":".join(_rest)
    else:
        os.environ.pop("LD_PRELOAD", None)
    sys.executable = os.environ["EBICS_SANITIZED_PYTHON"]


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "not_sanitized(reason): skipped in the sanitizer build, for the reason given")


def pytest_collection_modifyitems(config, items):
    if not SANITIZED:
        return
    for item in items:
        mark = item.get_closest_marker("not_sanitized")
        if mark is not None:
            reason = mark.kwargs.get("reason") or (mark.args[0] if mark.args else "")
            if not reason:
                raise pytest.UsageError("%s: not_sanitized needs a reason" % item.nodeid)
            item.add_marker(pytest.mark.skip(reason="sanitizer build: " + reason))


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
