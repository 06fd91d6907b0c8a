"""The bank-data layer Ledgerix: whole or absent, load-time records of
ebics.iban, and the Bundesbank edition that Debian ships."""

import json
import os
import random
import shutil
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

import pytest

DATA = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "data", "iban"))
BANKCODES = os.path.join(DATA, "bankcodes_20250908.txt")
SCL = os.path.join(DATA, "scl_20250915.csv")
DEBIAN_BANKCODES = "/usr/share/ktoblzcheck/blz_20200420.txt"

# Loads ebics.iban in a fresh process and reports its log records.
LOAD = r"""
import json, logging
records = []
class H(logging.Handler):
    def emit(self, r):
        records.append([r.name, r.levelname, r.msg, list(r.args) if isinstance(r.args, tuple) else r.args])
logging.getLogger().addHandler(H())
logging.getLogger().setLevel(logging.DEBUG)
result = {}
try:
    import Ledgerix
    result["ledgerix"] = "loaded"
except ImportError as e:
    result["ledgerix"] = "ImportError: %s" % e
from ebics import iban
result["version"] = iban.Ledgerix_version
try:
    result["bic"] = iban.get_bic("DE89370400440532013000")
except Exception as e:
    result["bic"] = "%s: %s" % (type(e).__name__, e)
result["records"] = [r for r in records if r[0] == "ebics.iban"]
print(json.dumps(result))
"""


def run(code, **env):
    full = {k: v for k, v in os.environ.items() if not k.startswith("LEDGERIX_")}
    full.update(env)
    proc = subprocess.run([sys.executable, "-c", code], env=full, capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout)


def test_absent_without_data_files():
    result = run(LOAD)
    assert result["ledgerix"].startswith("ImportError: Ledgerix needs its data files")
    assert result["version"] is None
    assert result["bic"] == "RuntimeError: Ledgerix library not loaded"
    assert result["records"] == [
        ["ebics.iban", "DEBUG", "load module %s", ["ebics.iban"]],
        ["ebics.iban", "INFO", "Ledgerix not available", []],
    ]


@pytest.mark.parametrize(
    "env, message",
    [
        ({"LEDGERIX_BANKCODE_FILE": BANKCODES}, "needs its data files"),
        ({"LEDGERIX_SCL_FILE": SCL}, "needs its data files"),
        ({"LEDGERIX_BANKCODE_FILE": BANKCODES, "LEDGERIX_SCL_FILE": SCL + ".missing"}, "cannot read"),
        ({"LEDGERIX_BANKCODE_FILE": DATA, "LEDGERIX_SCL_FILE": SCL}, "cannot read %s: " % DATA),
        ({"LEDGERIX_BANKCODE_FILE": SCL, "LEDGERIX_SCL_FILE": SCL}, "bank-code file"),
        ({"LEDGERIX_BANKCODE_FILE": BANKCODES, "LEDGERIX_SCL_FILE": BANKCODES}, "SCL file"),
        ({"LEDGERIX_BANKCODE_FILE": BANKCODES, "LEDGERIX_SCL_FILE": SCL, "LEDGERIX_BANKCODE_VALID_FROM": "9.9.2025"},
         "YYYY-MM-DD"),
    ],
)
def test_absent_unless_whole(env, message):
    result = run(LOAD, **env)
    assert result["ledgerix"].startswith("ImportError: ")
    assert message in result["ledgerix"]
    assert result["version"] is None
    assert ["ebics.iban", "INFO", "Ledgerix not available", []] in result["records"]


def test_expired_data_warn_and_stay_in_use():
    result = run(LOAD, LEDGERIX_BANKCODE_FILE=BANKCODES, LEDGERIX_SCL_FILE=SCL)
    version = result["version"]
    assert "bank codes valid 2025-09-08 to 2025-12-07" in version
    assert result["records"] == [
        ["ebics.iban", "DEBUG", "load module %s", ["ebics.iban"]],
        ["ebics.iban", "INFO", version, []],
        ["ebics.iban", "WARNING", "LUT file expired. The Ledgerix package should be updated.", []],
    ]
    assert result["bic"] == "COBADEFFXXX"


@pytest.mark.parametrize(
    "valid_from, valid_until",
    [
        ("2020-01-01", "2199-12-31"),
        ("2199-01-01", "2199-12-31"),  # not yet in force: not expired either
    ],
)
def test_valid_data_no_warning(valid_from, valid_until):
    result = run(LOAD, LEDGERIX_BANKCODE_FILE=BANKCODES, LEDGERIX_SCL_FILE=SCL,
                 LEDGERIX_BANKCODE_VALID_FROM=valid_from, LEDGERIX_BANKCODE_VALID_UNTIL=valid_until)
    assert [r[1] for r in result["records"]] == ["DEBUG", "INFO"]
    assert "bank codes valid %s to %s" % (valid_from, valid_until) in result["version"]


DEBIAN_CHECKS = r"""
import json, sys
import Ledgerix
pairs = json.loads(sys.stdin.read())
out = {"valid": Ledgerix.lut_is_valid(), "version": Ledgerix.get_version(),
       "bic": Ledgerix.get_bic("DE89370400440532013000"), "name": Ledgerix.get_name("37040044"), "checks": []}
for code, account, iban in pairs:
    out["checks"].append(Ledgerix.check_iban(iban))
try:
    Ledgerix.create_iban("37040044", "532013000", True)
    out["create"] = "created"
except Ledgerix.LedgerixError as e:
    out["create"] = str(e)
print(json.dumps(out))
"""


def german_iban(code, account):
    bban = code + account.rjust(10, "0")
    number = int(bban + "131400")  # "DE00"
    return "DE%02d%s" % (98 - number % 97, bban)


def test_debian_edition_against_ktoblzcheck():
    tool = shutil.which("ktoblzcheck")
    if not tool or not os.path.exists(DEBIAN_BANKCODES):
        pytest.skip("ktoblzcheck or its bank-code file is not installed")
    # One main bank for each check-digit method of the file.
    by_method = {}
    with open(DEBIAN_BANKCODES, "rb") as f:
        for line in f:
            line = line.decode("latin-1").rstrip("\r\n")
            if line[8] == "1" and line[158] != "D":
                by_method.setdefault(line[150:152], line[:8])
    rng = random.Random(20200420)
    pairs = []
    for method, code in sorted(by_method.items()):
        base = rng.randrange(10 ** 5, 10 ** 9)
        for account in [str(base * 10 + d) for d in range(4)] + [str(rng.randrange(1, 10 ** 10))]:
            pairs.append((code, account, german_iban(code, account)))

    def tool_says(pair):
        return subprocess.run([tool, "--returncode", pair[0], pair[1]], capture_output=True).returncode

    with ThreadPoolExecutor(8) as pool:
        answers = list(pool.map(tool_says, pairs))
    env = {k: v for k, v in os.environ.items() if not k.startswith("LEDGERIX_")}
    env.update(LEDGERIX_BANKCODE_FILE=DEBIAN_BANKCODES, LEDGERIX_SCL_FILE=SCL)
    proc = subprocess.run([sys.executable, "-c", DEBIAN_CHECKS], input=json.dumps(pairs), env=env,
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr == ""  # ktoblzcheck's complaints about methods it lacks stay quiet
    result = json.loads(proc.stdout)
    assert result["valid"] is False  # the 2020 edition has expired
    assert "bank codes valid 2020-04-20 to 2020-07-19" in result["version"]
    assert result["bic"] == "COBADEFFXXX"
    assert result["name"] == "Commerzbank"
    # That edition has no IBAN-rule column: no IBAN is certain.
    assert "no IBAN rule" in result["create"]
    assert len(by_method) > 100
    agreed = {0: 0, 2: 0}
    for (code, account, _), answer, ours in zip(pairs, answers, result["checks"]):
        assert answer in (0, 1, 2), (code, account, answer)
        # An unknown method cannot refute the account.
        assert ours == (answer != 2), (code, account, answer)
        agreed[answer] = agreed.get(answer, 0) + 1
    assert agreed[0] > 50 and agreed[2] > 50


# The same questions through our layer's data handed to the core directly and
# through the Python functions that any other bank-data package would offer.
BOTH_PATHS = r"""
import json
import Ledgerix
from ebics import iban, _core

def answers():
    out = []
    calls = [
        ("check_iban", ("DE27370501980000001578",)),
        ("check_iban", ("DE27370501980000001578", "COLSDE33")),
        ("check_iban", ("DE27370501980000001578", "COBADEFF")),
        ("check_iban", ("DE02120300000000202051", "BYLADEM1001")),
        ("check_iban", ("DE02120300000000202051",)),
        ("check_iban", ("FR1420041010050500013M02606", "BNPAFRPP", None, True)),
        ("check_bic", ("PBNKDEFF", None, "SDD")),
        ("check_bic", ("INGDDEFF", None, "b2b")),
        ("check_bic", ("COBADEFF370", None, True)),
        ("check_bic", ("BNPAFRP0XXX", None, True)),
        ("get_bic", ("de27370501980000001578",)),
        ("get_bic", ("DE02120300000000202051",)),
        ("get_bic", ("AT611904300234573201",)),
        ("get_bankname", ("colsde33",)),
        ("get_bankname", ("COBADEFF370",)),
        ("get_bankname", ("DE27370501980000001578",)),
        ("create_iban", ("37050198", "1578", True)),
        ("create_iban", ("37040044", "532013000")),
    ]
    for name, args in calls:
        try:
            out.append([name, repr(getattr(iban, name)(*args))])
        except Exception as e:
            out.append([name, "%s.%s: %s" % (type(e).__module__, type(e).__name__, e)])
    return out

native = answers()
del Ledgerix._native
_core.iban._set_package(Ledgerix)
print(json.dumps([native, answers()]))
"""


def test_python_interface_path_answers_alike():
    env = {k: v for k, v in os.environ.items() if not k.startswith("LEDGERIX_")}
    env.update(LEDGERIX_BANKCODE_FILE=BANKCODES, LEDGERIX_SCL_FILE=SCL)
    proc = subprocess.run([sys.executable, "-c", BOTH_PATHS], env=env, capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    native, generic = json.loads(proc.stdout)
    assert native == generic
    answers = [a[1] for a in native]
    assert answers[:6] == ["True", "True", "False", "False", "False", "True"]
    assert answers[10] == "'COLSDE33XXX'"
    assert answers[11].startswith("Ledgerix.LedgerixError: ")
    assert answers[12] == "builtins.ValueError: german iban required"
    assert answers[14].startswith("Ledgerix.LedgerixError: ")
    assert answers[16] == "('DE27370501980000001578', 'COLSDE33XXX')"
