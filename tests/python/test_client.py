"""EbicsClient: constructor, settings, key store, key file and passphrase
change. Key files are cross-checked with an independent reader and writer
(tests/data/client/keyfile_oracle.py, on python3-cryptography)."""

import inspect
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import time

import pytest

import ebics.client as client
from ebics import _core
from ebics.client import EbicsClient

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, "..", "data", "client")
sys.path.insert(0, DATA)
import keyfile_oracle as oracle  # noqa: E402

EbicsKey = _core.client.EbicsKey
ARGS = ("https://bank.example/ebics", "BANK1", "PARTNER", "USER")


def make(keys, passphrase="secret", **kw):
    return EbicsClient(keys, passphrase, *ARGS, **kw)


@pytest.fixture(scope="module")
def template(tmp_path_factory):
    """A key file made by the client once; tests copy it instead of making keys."""
    path = str(tmp_path_factory.mktemp("tpl") / "keys.json")
    make(path)
    return path


@pytest.fixture
def keyfile(template, tmp_path):
    path = str(tmp_path / "keys.json")
    shutil.copyfile(template, path)
    os.chmod(path, 0o600)
    return path


def load_json(path):
    with open(path) as f:
        return json.load(f)


def run_python(*args, **kw):
    env = dict(os.environ)
    return subprocess.run([sys.executable, *args], capture_output=True, text=True, env=env, check=True, **kw)


# -- constructor and settings -------------------------------------------------


@pytest.mark.parametrize("kwargs, passphrase, exc, message", [
    (dict(version="H003", keyversion="X002"), None, ValueError, "Unsupported protocol version 'H003'"),
    (dict(keyversion="a006"), None, ValueError, "Invalid key version 'a006'"),
    (dict(keyversion="E002"), "x", ValueError, "Invalid key version 'E002'"),
    (dict(), None, ValueError, "'passphrase' is required"),
    (dict(), "", ValueError, "'passphrase' is required"),
    (dict(keyversion="A004"), "x", ValueError, 'Unsupported key version "A004"'),
    (dict(version=None), None, ValueError, "Unsupported protocol version 'None'"),
    (dict(keyversion=None), None, ValueError, "Invalid key version 'None'"),
    (dict(version="H003"), 12345, ValueError, "Unsupported protocol version 'H003'"),
    (dict(keyversion="B006"), 12345, ValueError, "Invalid key version 'B006'"),
])
def test_constructor_checks_in_order(kwargs, passphrase, exc, message):
    store = {}
    with pytest.raises(exc) as info:
        EbicsClient(store, passphrase, *ARGS, **kwargs)
    assert str(info.value) == message
    assert store == {}


def test_settings_are_read_only_and_documented(keyfile):
    c = EbicsClient(keyfile, "secret", "https://x", "H", "P", "U", systemid="S", keyversion="A006")
    assert (c.version, c.url, c.hostid, c.partnerid, c.userid, c.systemid) == (
        "H004", "https://x", "H", "P", "U", "S")
    assert c.keyfile == keyfile and c.last_trans_id is None
    docs = {
        "version": "The EBICS protocol version (read-only).",
        "url": "The URL of the EBICS server (read-only).",
        "hostid": "The HostID of the bank (read-only).",
        "partnerid": "The PartnerID of the EBICS account (read-only).",
        "userid": "The UserID of the EBICS account (read-only).",
        "systemid": "The SystemID of the EBICS account (read-only).",
        "keyfile": "The path to the key file (read-only).",
        "last_trans_id": "This attribute stores the transaction id of the last download process "
                         "(read-only).",
    }
    for name, doc in docs.items():
        assert getattr(EbicsClient, name).__doc__ == doc
        with pytest.raises(AttributeError):
            setattr(c, name, "x")
    assert EbicsClient.__doc__ == "Main EBICS client class."
    assert EbicsClient.__module__ == "ebics.client"


def test_method_table():
    expected = {
        "__init__": "(self, keys, passphrase, url, hostid, partnerid, userid, systemid=None, "
                    "keyversion='A006', version='H004')",
        "save_keys": "(self, path=None)",
        "change_passphrase": "(self, passphrase)",
        "create_ini_letter": "(self, bankname, path=None)",
        "upload": "(self, order_type, data, params=None)",
        "download": "(self, order_type, params=None)",
        "confirm_download": "(self, trans_id=None, success=True)",
        "HVT": "(self, orderid, ordertype=None, source=False, limit=100, offset=0, partnerid=None, "
               "parsed=False)",
        "HVE": "(self, orderid, ordertype=None, hash=None, partnerid=None)",
        "SPR": "(self)",
    }
    for name in ("HEV", "INI", "HIA", "HPB", "activate_bank_keys"):
        expected[name] = "(self)"
    for name in ("STA", "VMK", "HAC", "C52", "C53", "C54"):
        expected[name] = "(self, start=None, end=None, parsed=False)"
    for name in ("HKD", "HTD", "HPD", "HAA", "CRZ", "CDZ"):
        expected[name] = "(self, parsed=False)"
    for name in ("CCT", "CDD", "CD1", "CDB"):
        expected[name] = "(self, document)"
    expected["PTK"] = "(self, start=None, end=None)"
    expected["HVU"] = expected["HVZ"] = "(self, ordertypes=None, parsed=False)"
    expected["HVD"] = "(self, orderid, ordertype=None, partnerid=None, parsed=False)"
    expected["HVS"] = expected["HVE"]
    for name, sig in expected.items():
        assert str(inspect.signature(getattr(EbicsClient, name))) == sig, name
    assert EbicsClient._DISTINCT_ORDER_PARAMS == {n: n for n in ("HVU", "HVD", "HVZ", "HVT", "HVE", "HVS")}
    assert EbicsClient._DISCARD_DATA == ["HVE", "HVS", "SPR"]
    assert EbicsClient._PROTOCOL_VERSIONS == {"H004": "urn:org:ebics:H004"}


def test_transactions_need_the_bank_keys_first(keyfile):
    # Refused before anything is built or sent (no URL is reachable here).
    c = make(keyfile)
    for call in (lambda: c.STA(), lambda: c.upload("CCT", b"<x/>"), lambda: c.HVE("A1", "CCT", "A" * 43 + "="),
                 lambda: c.confirm_download("TID")):
        with pytest.raises(ValueError, match=r"Bank public keys missing \(call HPB first\)"):
            call()


# -- the key store ----------------------------------------------------------------


def test_new_key_file(tmp_path):
    path = str(tmp_path / "new.json")
    c = make(path)
    assert c.keyfile == path
    assert os.stat(path).st_mode & 0o777 == 0o600
    store = load_json(path)
    assert list(store) == ["A006", "E002", "X002"]
    with open(path) as f:
        assert f.read() == json.dumps(c._keys, indent=2)
    again = make(path)
    for attr in ("_keyA", "_keyE", "_keyX"):
        assert getattr(again, attr).hash == getattr(c, attr).hash
        assert getattr(again, attr).version == attr[-1] + ("006" if attr == "_keyA" else "002")
    assert again._bankE is None and again._bankX is None
    # The oracle opens every entry and finds the client's own moduli.
    moduli = oracle.read(path, "secret")
    assert moduli == {n: int(getattr(c, k).mod["hex"], 16)
                      for n, k in (("A006", "_keyA"), ("E002", "_keyE"), ("X002", "_keyX"))}


def test_key_file_of_the_oracle_loads(tmp_path):
    path = str(tmp_path / "theirs.json")
    out = run_python(os.path.join(DATA, "keyfile_oracle.py"), "write", path, "their pass")
    moduli = json.loads(out.stdout)
    c = make(path, "their pass")
    assert c._keyA.mod["hex"].lstrip("0") == moduli["A006"]
    assert c._keyE.mod["hex"].lstrip("0") == moduli["E002"]
    assert c._keyX.mod["hex"].lstrip("0") == moduli["X002"]
    assert list(c._keys) == ["A006", "E002", "X002"]
    # Loading writes nothing.
    with open(path) as f:
        assert json.load(f) == c._keys
    # ...and after our save the oracle still reads it.
    c.save_keys()
    out = run_python(os.path.join(DATA, "keyfile_oracle.py"), "read", path, "their pass")
    assert json.loads(out.stdout) == moduli


def test_empty_json_object_counts_as_missing(tmp_path):
    path = str(tmp_path / "empty.json")
    with open(path, "w") as f:
        f.write("{}")
    os.chmod(path, 0o644)
    c = make(path)
    assert list(load_json(path)) == ["A006", "E002", "X002"] == list(c._keys)
    assert os.stat(path).st_mode & 0o777 == 0o600


def test_dictionary_is_the_store(keyfile, tmp_path):
    store = dict(load_json(keyfile))
    c = make(store)
    assert c._keys is store and c.keyfile is None
    with pytest.raises(ValueError, match="^Path to key file required$"):
        c.save_keys()
    # Pending bank keys (as HPB leaves them) become active; the caller sees it.
    bank = EbicsKey("X002")
    store["_BANK1.X002"] = EbicsKey("X002", (bank.mod["base64"], "AQAB")).export_key("secret")
    store["_BANK1.E002"] = EbicsKey("E002", (bank.mod["base64"], "AQAB")).export_key("secret")
    path = str(tmp_path / "saved.json")
    c.save_keys(path)
    assert c.keyfile == path and load_json(path) == store
    c.activate_bank_keys()
    assert list(store)[-2:] == ["BANK1.E002", "BANK1.X002"]
    assert "_BANK1.E002" not in store and "_BANK1.X002" not in store
    assert c._bankX.hash == bank.hash and c._bankE.version == "E002"
    assert load_json(path) == store
    again = make(path)
    assert again._bankX.hash == bank.hash and again._bankE.hash == bank.hash
    with pytest.raises(ValueError, match=r"^no keys to activate \(call HPB first\)$"):
        c.activate_bank_keys()


def test_new_keys_in_a_dictionary_and_in_memory():
    store = {}
    c = make(store, keyversion="A005")
    assert list(store) == ["A005", "E002", "X002"] and c.keyfile is None
    assert c._keyA.version == "A005"
    c2 = make("")
    assert c2.keyfile == ""
    with pytest.raises(ValueError, match="^Path to key file required$"):
        c2.save_keys()
    with pytest.raises(KeyError) as info:
        make(store, keyversion="A006")
    assert info.value.args == ("A006",)
    with pytest.raises(TypeError):
        make(None)


def test_bank_entries(keyfile):
    store = load_json(keyfile)
    bank = EbicsKey("E002", (EbicsKey("E002").mod["base64"], "AQAB"))
    store["BANK1.E002"] = bank.export_key("secret")
    store["BANK1.X002"] = ""
    store["OTHER.X002"] = bank.export_key("secret")
    c = make(store)
    assert c._bankE.hash == bank.hash and c._bankX is None
    assert "OTHER.X002" in store


def test_key_fields_are_the_same_objects(keyfile):
    store = load_json(keyfile)
    bank = EbicsKey("E002", (EbicsKey("E002").mod["base64"], "AQAB"))
    store["_BANK1.E002"] = store["_BANK1.X002"] = bank.export_key("secret")
    c = make(store)
    for attr in ("_keyA", "_keyE", "_keyX"):
        assert getattr(c, attr) is getattr(c, attr)
        assert getattr(c, attr).mod is getattr(c, attr).mod
    assert c._bankE is None and c._bankX is None
    c.activate_bank_keys()
    assert c._bankE is c._bankE and c._bankE.version == "E002" and c._bankX.version == "X002"
    assert c._bankE.hash == bank.hash


def test_activation_is_all_or_nothing(keyfile):
    store = load_json(keyfile)
    bank = EbicsKey("E002", (EbicsKey("E002").mod["base64"], "AQAB"))
    store["_BANK1.E002"] = bank.export_key("secret")
    before = dict(store)
    c = make(store)
    with pytest.raises(ValueError, match="no keys to activate"):
        c.activate_bank_keys()
    assert store == before and list(store) == list(before)
    assert c._bankE is None
    assert load_json(keyfile) == {k: v for k, v in before.items() if not k.startswith("_")}


def test_change_passphrase(keyfile):
    store = load_json(keyfile)
    bank = EbicsKey("X002", (EbicsKey("X002").mod["base64"], "AQAB"))
    c = make(keyfile)
    c._keys["_BANK1.X002"] = bank.export_key("secret")
    c._keys["OTHER.E002"] = bank.export_key("secret")
    c.save_keys()
    old_texts = dict(c._keys)
    c.change_passphrase("new secret")
    saved = load_json(keyfile)
    assert list(saved) == ["A006", "E002", "X002", "_BANK1.X002", "OTHER.E002"]
    assert all(saved[k] != old_texts[k] for k in saved)
    assert saved == c._keys
    with pytest.raises(ValueError, match="wrong passphrase"):
        make(keyfile, "secret")
    again = make(keyfile, "new secret")
    assert again._keyA.hash == c._keyA.hash
    assert oracle.read(keyfile, "new secret")["_BANK1.X002"] == int(bank.mod["hex"], 16)
    assert os.stat(keyfile).st_mode & 0o777 == 0o600
    assert store  # untouched copy of the template
    with pytest.raises(ValueError, match="^'passphrase' is required$"):
        c.change_passphrase("")
    assert load_json(keyfile) == saved


@pytest.mark.parametrize("bad_name, bad_value, exc", [
    ("OTHER.E002", "wrong-passphrase", ValueError),   # entry under another passphrase
    ("_BANK1.X002", "damaged", ValueError),           # entry cut short
    ("BANK1.Z999", "valid", ValueError),              # no supported version in the name
])
def test_change_passphrase_is_all_or_nothing(keyfile, bad_name, bad_value, exc):
    c = make(keyfile)
    good = EbicsKey("E002", (c._keyE.mod["base64"], "AQAB"))
    value = {"wrong-passphrase": good.export_key("other"),
             "damaged": good.export_key("secret")[:-24],
             "valid": good.export_key("secret")}[bad_value]
    c._keys[bad_name] = value
    c.save_keys()
    before_store = dict(c._keys)
    with open(keyfile, "rb") as f:
        before_file = f.read()
    with pytest.raises(exc):
        c.change_passphrase("new")
    assert c._keys == before_store
    with open(keyfile, "rb") as f:
        assert f.read() == before_file
    # The passphrase did not change either: the next save is still readable.
    c.save_keys()
    make(keyfile, "secret")


# -- how the key file is written ---------------------------------------------------

CHILD_SAVER = r"""
import sys, os
from ebics.client import EbicsClient
c = EbicsClient(sys.argv[1], "secret", "u", "BANK1", "P", "U")
sys.stdout.write("ready\n"); sys.stdout.flush()
while True:
    c.save_keys()
"""


def test_killed_while_saving_leaves_a_whole_file(keyfile):
    """SIGKILL at random moments while the key file is rewritten: the file is
    always complete JSON with every entry, never readable by others."""
    c = make(keyfile)
    for i in range(4):
        c._keys["_HOST%d.X002" % i] = c._keys["X002"]
    c.save_keys()
    expected = dict(c._keys)
    rng = random.Random(1234)
    for _ in range(25):
        child = subprocess.Popen([sys.executable, "-c", CHILD_SAVER, keyfile], stdout=subprocess.PIPE)
        assert child.stdout.readline() == b"ready\n"
        time.sleep(rng.uniform(0, 0.03))
        child.send_signal(signal.SIGKILL)
        child.wait()
        child.stdout.close()
        assert load_json(keyfile) == expected
        assert os.stat(keyfile).st_mode & 0o777 == 0o600
    for name in os.listdir(os.path.dirname(keyfile)):
        path = os.path.join(os.path.dirname(keyfile), name)
        assert os.stat(path).st_mode & 0o077 == 0, name


CHILD_FULL_DISK = r"""
import resource, signal, sys, os
from ebics.client import EbicsClient
c = EbicsClient(sys.argv[1], "secret", "u", "BANK1", "P", "U")
c._keys["_BANK1.X002"] = c._keys["X002"]
os.umask(0)
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (2000, 2000))
try:
    c.save_keys()
except OSError as e:
    print("OSError", e.errno)
"""


def test_full_disk_keeps_the_old_file(keyfile):
    with open(keyfile, "rb") as f:
        before = f.read()
    out = run_python("-c", CHILD_FULL_DISK, keyfile)
    assert out.stdout.startswith("OSError")
    with open(keyfile, "rb") as f:
        assert f.read() == before
    assert os.listdir(os.path.dirname(keyfile)) == ["keys.json"]


CHILD_FULL_DISK_PASSPHRASE = r"""
import json, resource, signal, sys
from ebics.client import EbicsClient
c = EbicsClient(sys.argv[1], "secret", "u", "BANK1", "P", "U")
before = dict(c._keys)
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
resource.setrlimit(resource.RLIMIT_FSIZE, (2000, hard))
try:
    c.change_passphrase("new secret")
except OSError:
    print("OSError")
resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))
assert dict(c._keys) == before
# The old passphrase is still the one in use: what is saved now opens with it.
c._keys["_BANK1.X002"] = c._keys["X002"]
c.save_keys()
EbicsClient(sys.argv[1], "secret", "u", "BANK1", "P", "U")
print("ok")
"""


def test_failed_passphrase_change_keeps_the_old_one(keyfile):
    out = run_python("-c", CHILD_FULL_DISK_PASSPHRASE, keyfile)
    assert out.stdout.split() == ["OSError", "ok"]


def test_save_replaces_a_wider_mode_and_reports_bad_paths(keyfile, tmp_path):
    os.chmod(keyfile, 0o644)
    c = make(keyfile)
    c.save_keys()
    assert os.stat(keyfile).st_mode & 0o777 == 0o600
    with pytest.raises(OSError):
        c.save_keys(str(tmp_path / "missing" / "keys.json"))
    assert c.keyfile == keyfile
    with pytest.raises(FileNotFoundError):
        make(str(tmp_path / "missing" / "keys.json"))


def test_key_file_behind_a_symbolic_link(keyfile, tmp_path):
    link_dir = tmp_path / "config"
    link_dir.mkdir()
    link = str(link_dir / "keys.json")
    os.symlink(os.path.relpath(keyfile, str(link_dir)), link)
    c = make(link)
    c.change_passphrase("other")
    assert os.path.islink(link) and os.listdir(str(link_dir)) == ["keys.json"]
    assert os.stat(keyfile).st_mode & 0o777 == 0o600
    assert load_json(keyfile) == c._keys
    assert make(keyfile, "other")._keyA.hash == c._keyA.hash


def test_bad_key_files(tmp_path):
    for text in ("not json", "[1, 2]", '{"A006": 5}'):
        path = str(tmp_path / "bad.json")
        with open(path, "w") as f:
            f.write(text)
        with pytest.raises(ValueError):
            make(path)
        with open(path) as f:
            assert f.read() == text


def test_no_secret_in_logs_or_messages(keyfile, caplog):
    import logging
    caplog.set_level(logging.DEBUG)
    make(keyfile).change_passphrase("Pa55-w0rd!")
    c = make(keyfile, "Pa55-w0rd!")
    with pytest.raises(ValueError) as info:
        make(keyfile, "Pa55-w0rd?")
    c.change_passphrase("N3w-s3cret")
    texts = [r.getMessage() for r in caplog.records] + [str(info.value), repr(c)]
    for secret in ("Pa55-w0rd", "N3w-s3cret", c._keys["A006"][:40]):
        assert not any(secret in t for t in texts)
    assert not hasattr(c, "_passphrase")
