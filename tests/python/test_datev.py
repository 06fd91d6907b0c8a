"""The DATEV writer through the package: host values in, files out."""

import datetime
import decimal
import inspect
import io
import os
import shutil
import subprocess
import sys
import zipfile

import pytest

import ebics
from ebics import datev
from ebics.datev import DatevKNE

SOURCE = os.environ.get("EBICS_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
GOLDEN = os.path.join(SOURCE, "tests", "data", "datev")
PRODUCT = ("Norvane %s" % ebics.__version__).encode().ljust(16)[:16]


def golden(name):
    with open(os.path.join(GOLDEN, name), "rb") as f:
        # The product text carries the package version.
        return f.read().replace(b"Norvane 2.1.2   ", PRODUCT)


def golden_set():
    return DatevKNE(1234567, "Kanzlei", 12345, dfv="AB")


def add_golden_entries(kne):
    kne.add("Test", 7, amount=100.50, date=datetime.date(2014, 5, 17), debitaccount=1200, creditaccount=8400)
    kne.add(inputinfo="Test", accountingno="7", amount="-112.84", date="2014-03-05T09:15:00",
            debitaccount="1200", creditaccount=8400, postingtext="Müller   GmbH")
    kne.add(amount=decimal.Decimal("1.00"), date=datetime.datetime(2013, 1, 2, 23, 59),
            debitaccount=1200, creditaccount=8400)


def entry(**extra):
    record = dict(amount=1, date=datetime.date(2013, 5, 17), debitaccount=1200, creditaccount=8400)
    record.update(extra)
    return record


def data_set(**record):
    """The data set that one accounting entry becomes."""
    kne = golden_set()
    kne.add(**record)
    return kne.as_dict()["ED00001"][256:512].rstrip(b"\0")


def test_module_exports():
    assert datev.__all__ == ["DatevKNE"]
    assert DatevKNE.__module__ == "ebics.datev"
    assert DatevKNE.__doc__.startswith("The DatevKNE class (Postversanddateien)")
    assert DatevKNE.add.__doc__.startswith("Adds a new accounting entry.")
    assert "PRODUCT_NAME" not in datev.__all__ and "_DataFile" not in datev.__all__


def test_load_message():
    code = (
        "import logging\n"
        "records = []\n"
        "class H(logging.Handler):\n"
        "    def emit(self, r): records.append((r.name, r.levelno, r.msg, r.args))\n"
        "logging.getLogger().addHandler(H()); logging.getLogger().setLevel(logging.DEBUG)\n"
        "import ebics.datev\n"
        "print([r for r in records if r[0] == 'ebics.datev'])\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.strip() == "[('ebics.datev', 10, 'load module %s', ('ebics.datev',))]"


def test_settings():
    kne = DatevKNE(1234567, "ABCDEFGHI", 12345)
    assert (kne.adviserid, kne.advisername, kne.clientid) == ("1234567", "ABCDEFGHI", "12345")
    assert (kne.dfv, kne.kne, kne.mediumid, kne.password) == ("", 4, "1", "")
    kne = DatevKNE("0012345", b"Name", 12345.9, dfv=" AB ", kne="6", mediumid=999, password=" pw ")
    assert (kne.adviserid, kne.advisername, kne.clientid) == ("12345", "Name", "12345")
    assert (kne.dfv, kne.kne, kne.mediumid, kne.password) == ("AB", 6, "999", "pw")
    assert DatevKNE(1, "x", 1, kne=8.9).kne == 8
    assert DatevKNE(1, 123, 1).advisername == "123"
    for name in ("adviserid", "advisername", "clientid", "dfv", "kne", "mediumid", "password"):
        with pytest.raises(AttributeError):
            setattr(kne, name, "1")
    assert kne.kne == 6


@pytest.mark.parametrize("args, kwargs, message", [
    ((12345678, "x", 1), {}, "max length of adviserid exceeded"),
    ((12345678, "x", 1), {"kne": 3}, "max length of adviserid exceeded"),
    ((1, "ABCDEFGHIJ", 1), {}, "max length of advisername exceeded"),
    ((1, " ABCDEFGHI", 1), {}, "max length of advisername exceeded"),
    ((1, "x", 123456), {}, "max length of clientid exceeded"),
    ((1, "x", 1), {"dfv": "ABC"}, "max length of dfv exceeded"),
    ((1, "x", 1), {"kne": 3}, "kne must be between 4 and 8"),
    ((1, "x", 1), {"kne": 9}, "kne must be between 4 and 8"),
    ((1, "x", 1), {"kne": 10**30}, "kne must be between 4 and 8"),
    ((1, "x", 1), {"mediumid": 1000}, "max length of mediumid exceeded"),
    ((1, "x", 1), {"password": "abcde"}, "max length of password exceeded"),
    ((10**30, "x", 1), {}, "max length of adviserid exceeded"),
    ((-123456, "x", 1), {}, "adviserid must not be negative"),
    ((1, "x", "-1"), {}, "clientid must not be negative"),
    ((1, "x", 1), {"mediumid": -5}, "mediumid must not be negative"),
])
def test_settings_refused(args, kwargs, message):
    with pytest.raises(ValueError) as e:
        DatevKNE(*args, **kwargs)
    assert str(e.value) == message


@pytest.mark.parametrize("args, kwargs, error", [
    ((1, "x", "12a"), {}, ValueError),
    ((1, "x", 1), {"kne": "four"}, ValueError),
    ((1, "x", 1), {"kne": float("nan")}, ValueError),
    ((1, "Müller", 1), {}, ValueError),
    ((1, "x", [1]), {}, TypeError),
    ((1, "x"), {}, TypeError),
    ((1, "x", 1), {"unknown": 1}, TypeError),
    ((1, "x", 1, "", 4, 1, "", 5), {}, TypeError),
    # No text form of other objects: None would be written as "None".
    ((1, None, 1), {}, TypeError),
    ((1, "x", 1), {"dfv": None}, TypeError),
    ((1, "x", 1), {"password": None}, TypeError),
    ((1, datetime.date(2013, 1, 1), 1), {}, TypeError),
    ((1, "x", 1), {"dfv": ["A"]}, TypeError),
])
def test_settings_conversion_errors(args, kwargs, error):
    with pytest.raises(error):
        DatevKNE(*args, **kwargs)


@pytest.mark.parametrize("name, signature", [
    ("__init__", "(self, adviserid, advisername, clientid, dfv='', kne=4, mediumid=1, password='')"),
    ("add", "(self, inputinfo='', accountingno=None, **data)"),
    ("as_dict", "(self)"),
    ("save", "(self, path)"),
])
def test_method_signatures(name, signature):
    method = getattr(DatevKNE, name)
    assert str(inspect.signature(method)) == signature
    assert method.__module__ == "ebics.datev" and method.__qualname__ == "DatevKNE." + name


def test_argument_errors_of_methods():
    kne = golden_set()
    with pytest.raises(TypeError):
        kne.add("Test", 7, 1)
    with pytest.raises(TypeError):
        kne.add("Test", inputinfo="Test", **entry())
    with pytest.raises(TypeError):
        kne.add(**{1: 2})
    with pytest.raises(TypeError):
        kne.as_dict(1)
    with pytest.raises(TypeError):
        kne.save()
    assert kne.as_dict() == {}


@pytest.mark.parametrize("call", [
    lambda k: k.as_dict(),
    lambda k: k.password,
    lambda k: k.add(**entry()),
    lambda k: k.save("never-written"),
    lambda k: datev._DataFile(k, 2013, 1),
    lambda k: datev._DataFile.__new__(datev._DataFile).read(),
    lambda k: len(datev._DataFile.__new__(datev._DataFile)),
    lambda k: datev._DataFile.__new__(datev._DataFile)._write(b"y"),
    lambda k: datev._DataFile.__new__(datev._DataFile).total,
])
def test_objects_without_init_are_refused(call):
    # An object made by __new__ alone has nothing behind it yet; it must be
    # refused, not read.
    with pytest.raises(TypeError, match=r"__init__\(\) was not called"):
        call(DatevKNE.__new__(DatevKNE))
    assert not os.path.exists("never-written")


def test_password_stays_hidden():
    kne = DatevKNE(1, "x", 1, password="s3cr")
    assert "s3cr" not in repr(kne) and "s3cr" not in str(kne)
    for password in ("t0psecret", "p\xe4ss", "\u20acuro"):
        with pytest.raises(ValueError) as e:
            DatevKNE(1, "x", 1, password=password)
        # Not the password, nor one character of it, nor its position.
        shown = str(e.value) + repr(e.value)
        assert password not in shown and "position" not in shown
        assert not any(c in shown or ascii(c)[1:-1] in shown for c in password if ord(c) > 127)
    for args, kwargs in (((1, "x", 1, "", 4, 1, "t0ps", 5), {}), ((1, "x"), {"password": "t0ps"}),
                         ((1, "x", 1), {"password": "t0ps", "pasword": 1})):
        with pytest.raises(TypeError) as e:
            DatevKNE(*args, **kwargs)
        assert "t0ps" not in str(e.value)
    # It is part of the format: the lead record and every version set.
    kne.add(**entry())
    files = kne.as_dict()
    assert files["ED00001"][43:47] == b"s3cr"
    assert files["EV01"][128 + 47:128 + 51] == b"s3cr"


def test_golden_files():
    kne = golden_set()
    add_golden_entries(kne)
    files = kne.as_dict()
    assert list(files) == ["ED00001", "ED00002", "EV01"]
    assert files["ED00001"] == golden("ED_account.bin")
    assert files["ED00001"][:93] == golden("lead_account.bin")
    assert files["ED00001"][512:] == golden("final_account.bin")
    assert files["EV01"] == golden("EV01.bin")
    assert kne.as_dict() == files

    core = datev._DataFile(kne, 2009, 189)
    core.add(account=10000, name1="Muster GmbH")
    assert core.read() == golden("ED_core.bin")
    assert len(core) == 3 and core.read() == core.read()


@pytest.mark.parametrize("record, expected", [
    (entry(amount=100.50), golden("entry_min.bin")),
    (entry(amount=-1.23), b"-123a8400d1705e1200\xb3EUR\x1cy"),
    (entry(amount=0), b"+0a8400d1705e1200\xb3EUR\x1cy"),
    (entry(amount="12.5"), b"+1250a8400d1705e1200\xb3EUR\x1cy"),
    (entry(amount=decimal.Decimal("0.29")), b"+29a8400d1705e1200\xb3EUR\x1cy"),
    (entry(accountingkey=9), b"+100l09a8400d1705e1200\xb3EUR\x1cy"),
    (entry(accountingkey="0"), b"+100l00a8400d1705e1200\xb3EUR\x1cy"),
    (entry(accountingkey=0), b"+100a8400d1705e1200\xb3EUR\x1cy"),
    (entry(currency=None), b"+100a8400d1705e1200y"),
    (entry(discount=3), b"+100a8400d1705e1200h300\xb3EUR\x1cy"),
    # The discount field has no sign: a discount goes the way of its amount.
    (entry(amount=-1, discount=-3), b"-100a8400d1705e1200h300\xb3EUR\x1cy"),
    (entry(exchangerate=0.9), b"+100a8400d1705e1200\xb3EUR\x1cn900000y"),
    (entry(voucherfield1=12345678901234), b"+100a8400\xbd123456789012\x1cd1705e1200\xb3EUR\x1cy"),
    (entry(voucherfield1=decimal.Decimal("1.50")), b"+100a8400\xbd1.50\x1cd1705e1200\xb3EUR\x1cy"),
    (entry(date="2013-05-17T10:00:00"), b"+100a8400d1705e1200\xb3EUR\x1cy"),
    (entry(postingtext="Straße €"), b"+100a8400d1705e1200\x1eStra\xe1e ?\x1c\xb3EUR\x1cy"),
])
def test_accounting_entries(record, expected):
    assert data_set(**record) == expected


@pytest.mark.parametrize("extra, expected", [
    # Each number field at the most it holds, and one step beyond.
    (dict(amount=9999999999.99), b"+999999999999a8400d1705e1200"),
    (dict(amount=-9999999999.99), b"-999999999999a8400d1705e1200"),
    (dict(amount=10**10), "amount out of range"),
    (dict(amount=2**64), "amount out of range"),
    (dict(amount=decimal.Decimal("1e20")), "amount out of range"),
    (dict(amount=float("nan")), "amount must be a finite number"),
    (dict(debitaccount=999999999), b"+100a8400d1705e999999999"),
    (dict(debitaccount=10**9), "debitaccount out of range"),
    (dict(debitaccount=10**30), "debitaccount out of range"),
    (dict(creditaccount="999999999"), b"+100a999999999d1705e1200"),
    (dict(creditaccount=1e30), "creditaccount out of range"),
    (dict(accountingkey=9999), b"+100l9999a8400d1705e1200"),
    (dict(accountingkey=10000), "accountingkey out of range"),
    (dict(accountingkey=-5), "accountingkey must not be negative"),
    (dict(discount=99999999.99), b"+100a8400d1705e1200h9999999999"),
    (dict(discount=10**8), "discount out of range"),
    (dict(discount=-3), "discount must not be negative unless the amount is"),
    (dict(amount=0, discount=-3), "discount must not be negative unless the amount is"),
    (dict(eutaxrate=99.99), b"+100a8400d1705e1200j9999"),
    (dict(eutaxrate=100), "eutaxrate out of range"),
    (dict(eutaxrate=-19), "eutaxrate must not be negative"),
    (dict(exchangerate=9999.999999), b"+100a8400d1705e1200\xb3EUR\x1cn9999999999y"),
    (dict(exchangerate=10000), "exchangerate out of range"),
    (dict(exchangerate=-1), "exchangerate must not be negative"),
    (dict(exchangerate="-0.5"), "exchangerate must not be negative"),
    (dict(exchangerate=float("inf")), "exchangerate must be a finite number"),
    # A time behind the booking date is not written, but it must be a time.
    (dict(date="2013-05-17 23:59:59"), b"+100a8400d1705e1200"),
    (dict(date="2013-05-17T23:59:59.5"), b"+100a8400d1705e1200"),
    (dict(date="2013-05-17T25:00:00"), "invalid time in date: '2013-05-17T25:00:00'"),
    (dict(date="2013-05-17T10:61"), "invalid time in date: '2013-05-17T10:61'"),
    (dict(date="2013-05-17Tnoon"), "invalid time in date: '2013-05-17Tnoon'"),
    (dict(date=b"2013-05-17T"), "invalid time in date: b'2013-05-17T'"),
])
def test_fields_hold_what_they_are_given_or_refuse_it(extra, expected):
    record = entry(**extra)
    if isinstance(expected, bytes):
        if not expected.endswith(b"y"):
            expected += b"\xb3EUR\x1cy"
        assert data_set(**record) == expected
        return
    kne = golden_set()
    kne.add(**entry(date=datetime.date(2013, 6, 1)))
    before = kne.as_dict()
    with pytest.raises(ValueError) as e:
        kne.add(**record)
    assert str(e.value) == expected
    assert kne.as_dict() == before
    # The data file on its own refuses it too, and keeps nothing of it.
    df = datev._DataFile(kne, 2013, 1)
    with pytest.raises(ValueError):
        df.add(**record)
    assert len(df) == 0 and df.date_min is None and df.total == 0


def test_core_data_account_width():
    kne = golden_set()
    kne.add(account=999999999, name1="x")
    with pytest.raises(ValueError, match="^account out of range$"):
        kne.add(account=10**9, name1="y")
    assert kne.as_dict()["ED00001"][256:512].rstrip(b"\0") == (
        b"t101\x1e2\x1cyt102\x1e999999999\x1cyt103\x1ex\x1cy")


def test_core_data_through_the_set():
    kne = golden_set()
    kne.add(account=10000, name1="Muster GmbH", title=12, country="Germany", email="", bic=None)
    ed = kne.as_dict()["ED00001"]
    year = datetime.date.today().year
    assert ed[22:28] == b"0189%02d" % (year % 100)
    assert ed[65] == 0xB6
    assert ed[256:512].rstrip(b"\0") == (b"t101\x1e2\x1cyt102\x1e10000\x1cyt103\x1eMuster GmbH\x1cy"
                                         b"t109\x1e1\x1cyt702\x1eGer\x1cyt712\x1e\x1cy")
    version = kne.as_dict()["EV01"][128:]
    assert version[6:8] == b"13" and version[28:44] == b" " * 16 and version[44:47] == b"001"


@pytest.mark.parametrize("kwargs, error, message", [
    (dict(name1="x"), ValueError, "unrecognized data record"),
    (dict(entry(), accountingno=70), ValueError, "invalid accountingno"),
    (dict(entry(), accountingno="x"), ValueError, None),
    (dict(entry(date="17.05.2013")), ValueError, None),
    (dict(entry(date="2013-05-1\xe9")), ValueError, "invalid literal for int() with base 10: '1\xe9'"),
    (dict(amount=1, debitaccount=1, creditaccount=1), KeyError, "'date'"),
    (dict(entry(), account=1), TypeError, "unexpected keyword arguments: account"),
    (dict(account=1, name1="x", date="2013-01-01"), TypeError, "unexpected keyword arguments: date"),
    (dict(account=1), KeyError, "'name1'"),
    (dict(entry(amount=float("nan"))), ValueError, None),
    (dict(entry(amount=float("inf"))), ValueError, None),
    (dict(entry(debitaccount=-1200)), ValueError, "debitaccount must not be negative"),
    (dict(entry(creditaccount="-8400")), ValueError, "creditaccount must not be negative"),
    (dict(account=-10000, name1="x"), ValueError, "account must not be negative"),
    (dict(entry(), inputinfo=5), AttributeError, None),
])
def test_refused_records_change_nothing(kwargs, error, message):
    kne = golden_set()
    kne.add(**entry(date=datetime.date(2013, 6, 1)))
    before = kne.as_dict()
    with pytest.raises(error) as e:
        kne.add(**kwargs)
    if message is not None:
        assert str(e.value) == message
    assert kne.as_dict() == before


def test_accounting_number_189_names_the_keys():
    kne = golden_set()
    with pytest.raises(TypeError) as e:
        kne.add(accountingno=189, vatid="DE1", **entry())
    names = str(e.value).split(": ", 1)[1].split(", ")
    assert sorted(names) == ["amount", "creditaccount", "date", "debitaccount"]
    assert kne.as_dict() == {}


def test_date_range_and_total():
    kne = golden_set()
    for day, amount in ((datetime.date(2013, 3, 1), 100.0), ("2013-01-15", -30.5),
                        (datetime.datetime(2013, 2, 10, 8, 0), 0)):
        kne.add(**entry(date=day, amount=amount))
    # A failing entry does not widen the range.
    with pytest.raises(KeyError):
        kne.add(amount=1, date="2013-12-31", debitaccount=1)
    ed = kne.as_dict()["ED00001"]
    assert ed[28:40] == b"150113010313"
    assert len(ed) == 768 and ed[512:512 + 8] == b"x6950yz\0"


def test_total_as_written():
    # Each 0.005 is written as 0 cents; the total record agrees with that.
    kne = golden_set()
    kne.add(**entry(amount=0.005))
    kne.add(**entry(amount=0.005))
    ed = kne.as_dict()["ED00001"]
    assert ed[256:258] == b"+0"
    assert ed[512:516] == b"x0yz"
    df = datev._DataFile(kne, 2013, 1)
    for amount in (100.0, -30.5, 0.1, 0.2):
        df.add(**entry(amount=amount))
    assert df.total == pytest.approx(69.8) and df.total == 6980 / 100


def test_control_bytes_in_names():
    crafted = "Evil\x1c+99999999a1d0101e1y\x1eCorp\x1d"
    plain = "Evil +99999999a1d0101e1y Corp"
    for key in ("postingtext", "voucherfield1", "vatid"):
        dirty, clean = golden_set(), golden_set()
        dirty.add(**entry(**{key: crafted}))
        clean.add(**entry(**{key: plain}))
        assert dirty.as_dict() == clean.as_dict()
        assert dirty.as_dict()["ED00001"][256:512].count(b"\x1c") == 2
    dirty, clean = golden_set(), golden_set()
    dirty.add(account=1, name1=crafted.encode(), city="A\x1cy")
    clean.add(account=1, name1=plain.encode(), city="A y")
    assert dirty.as_dict() == clean.as_dict()


def test_grouping():
    kne = golden_set()
    kne.add(**entry(date=datetime.date(2013, 1, 1)))
    kne.add(**entry(date=datetime.date(2014, 1, 1)))
    kne.add("x", **entry())
    kne.add("x ", **entry())
    kne.add(accountingno=69, **entry())
    kne.add(account=1, name1="x")
    files = kne.as_dict()
    assert sorted(files) == ["ED0000%d" % i for i in range(1, 7)] + ["EV01"]
    control = files["EV01"]
    assert control[23:33] == b"0000600006" and len(control) == 7 * 128
    for k in range(1, 7):
        assert control[128 * k + 1:128 * k + 6] == b"%05d" % k


def test_data_file_primitives():
    df = datev._DataFile(golden_set(), "2013", 1, "Info")
    assert (df.year, df.accountingno, df.inputinfo, len(df)) == (2013, 1, b"Info", 0)
    assert df._prepare_text("  a \t\n b  ") == b"a b"
    assert df._prepare_text(b"\xe4") == b"\x84"
    assert df._prepare_text("ABCDEFGHIJKLMNOPQ", 16) == b"ABCDEFGHIJKLMNOP"
    assert df._text_field(b"\xbd", 42) == b"\xbd42\x1c"
    assert df._field("103", "") == b"t103\x1e\x1cy"
    assert df._field("103", None) == b""
    assert df._numeric_field(b"h", 1.005) == b"h100"
    assert df._numeric_field(b"h", 0.5, 1000) == b"h500"
    df._write(b"", None, b"a" * 99 + b"y", b"z")
    assert len(df) == 3
    with pytest.raises(ValueError, match="invalid data set"):
        df._write(b"a" * 250 + b"y")
    with pytest.raises(IndexError):
        df._finalize_block(5)
    with pytest.raises(ValueError, match="invalid accountingno"):
        datev._DataFile(golden_set(), 2013, 0)
    # The year is a digits field: "-5" would be written into the lead record.
    with pytest.raises(ValueError, match="year must not be negative"):
        datev._DataFile(golden_set(), -5, 1)
    with pytest.raises(TypeError):
        datev._DataFile(None, 2013, 1)
    assert datev._DataFile._PARAMS["CORE"] >= {"account", "name1", "vatid"}
    assert len(datev._DataFile._PARAMS["ACCOUNT"]) == 15 and len(datev._DataFile._PARAMS["CORE"]) == 19


def sample():
    kne = golden_set()
    add_golden_entries(kne)
    kne.add(account=10000, name1="Muster GmbH")
    return kne


@pytest.mark.parametrize("name", ["out.zip", "OUT.ZIP", "Out.Zip"])
def test_save_archive(tmp_path, name):
    kne = sample()
    target = tmp_path / name
    kne.save(str(target))
    files = kne.as_dict()
    with zipfile.ZipFile(target) as z:
        assert sorted(z.namelist()) == sorted(files)
        for info in z.infolist():
            assert info.compress_type == zipfile.ZIP_DEFLATED
            assert z.read(info) == files[info.filename]
        assert z.testzip() is None
    if shutil.which("unzip"):
        subprocess.run(["unzip", "-t", str(target)], check=True, capture_output=True)
    with pytest.raises(OSError) as e:
        kne.save(target)
    assert str(e.value) == "path already exists"
    assert sorted(os.listdir(tmp_path)) == [name]


def test_save_folder(tmp_path):
    kne = sample()
    files = kne.as_dict()
    kne.save(tmp_path / "out.zip.d")
    assert sorted(os.listdir(tmp_path / "out.zip.d")) == sorted(files)
    for name, data in files.items():
        assert (tmp_path / "out.zip.d" / name).read_bytes() == data
    (tmp_path / "empty").mkdir()
    kne.save(str(tmp_path / "empty"))
    assert sorted(os.listdir(tmp_path / "empty")) == sorted(files)
    for occupied in ("out.zip.d", "empty"):
        with pytest.raises(IOError, match="^path already exists$"):
            kne.save(tmp_path / occupied)
    (tmp_path / "holder").mkdir()
    (tmp_path / "holder" / "sub").mkdir()
    (tmp_path / "file.zip").write_bytes(b"x")
    for occupied in ("holder", "file.zip"):
        with pytest.raises(IOError, match="^path already exists$"):
            kne.save(tmp_path / occupied)
    with pytest.raises(FileNotFoundError):
        kne.save(tmp_path / "missing" / "out")
    with pytest.raises(IsADirectoryError):
        (tmp_path / "dir.zip").mkdir()
        kne.save(tmp_path / "dir.zip")
    assert sorted(os.listdir(tmp_path)) == ["dir.zip", "empty", "file.zip", "holder", "out.zip.d"]


def test_save_keeps_the_empty_folder(tmp_path):
    # The delivery goes into the folder that is there: it keeps its identity,
    # owner and permissions (it may be a share's mount point).
    kne = sample()
    target = tmp_path / "given"
    target.mkdir()
    os.chmod(target, 0o2750)
    if os.geteuid() == 0:
        os.chown(target, 12345, 23456)
    before = os.stat(target)
    kne.save(target)
    after = os.stat(target)
    assert (after.st_ino, after.st_mode, after.st_uid, after.st_gid) == \
        (before.st_ino, before.st_mode, before.st_uid, before.st_gid)
    assert sorted(os.listdir(target)) == sorted(kne.as_dict())
    assert sorted(os.listdir(tmp_path)) == ["given"]


def test_save_onto_anything_that_exists_is_refused(tmp_path):
    # A dangling link, a FIFO: each is there, so nothing is written through
    # or over it, and the message is the one for an occupied target.
    kne = sample()
    os.symlink(str(tmp_path / "nowhere"), str(tmp_path / "dangling"))
    os.symlink(str(tmp_path / "nowhere.zip"), str(tmp_path / "dangling.zip"))
    os.mkfifo(str(tmp_path / "fifo"))
    for name in ("dangling", "dangling.zip", "fifo"):
        with pytest.raises(OSError) as info:
            kne.save(tmp_path / name)
        assert info.value.args == ("path already exists",)
    assert sorted(os.listdir(tmp_path)) == ["dangling", "dangling.zip", "fifo"]


def test_retry_after_a_crash_removes_its_own_leftovers(tmp_path):
    # A delivery killed while writing into an existing empty folder leaves
    # its hidden temporary files; the retry clears them and delivers.
    kne = sample()
    target = tmp_path / "given"
    target.mkdir()
    leftovers = [".%s.%s.tmp" % (name, "0123456789ab") for name in kne.as_dict()]
    for name in leftovers:
        (target / name).write_bytes(b"half")
    kne.save(target)
    assert sorted(os.listdir(target)) == sorted(kne.as_dict())
    # Anything else keeps the folder occupied: a name of ours that is a
    # folder, one of a file this delivery does not write, one of another form.
    for foreign in (".EV01.0123456789ab.tmp/", ".ED99999.0123456789ab.tmp", ".EV01.tmp", "ED00001.bak"):
        folder = tmp_path / ("other%d" % len(os.listdir(tmp_path)))
        folder.mkdir()
        if foreign.endswith("/"):
            (folder / foreign[:-1]).mkdir()
        else:
            (folder / foreign).write_bytes(b"x")
        with pytest.raises(OSError, match="^path already exists$"):
            kne.save(folder)
        assert os.listdir(folder) == [foreign.rstrip("/")]


def test_save_empty_set(tmp_path):
    kne = golden_set()
    kne.save(tmp_path / "a.zip")
    with zipfile.ZipFile(tmp_path / "a.zip") as z:
        assert z.namelist() == []
    kne.save(tmp_path / "folder")
    kne.save(tmp_path / "folder")
    assert os.listdir(tmp_path / "folder") == []


FULL_DISK = r"""
import datetime, os, resource, signal, sys
from ebics.datev import DatevKNE
kne = DatevKNE(1, "x", 1)
for i in range(20000):
    kne.add(str(i % 3), amount=i, date=datetime.date(2013, 1, 1), debitaccount=1200, creditaccount=8400,
            postingtext="entry %d" % i)
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (100000, resource.RLIM_INFINITY))
for target in sys.argv[1:]:
    try:
        kne.save(target)
    except OSError as e:
        print(e.errno)
"""


def test_full_disk_leaves_nothing(tmp_path):
    # Files may grow to 100 kB only: the archive and the data files of the
    # folder are larger, so writing fails part-way.
    (tmp_path / "given").mkdir()
    targets = [str(tmp_path / "out.zip"), str(tmp_path / "out"), str(tmp_path / "given")]
    env = dict(os.environ)
    out = subprocess.run([sys.executable, "-c", FULL_DISK] + targets, capture_output=True, text=True,
                         env=env, check=True).stdout.split()
    import errno
    assert out == [str(errno.EFBIG)] * 3
    assert os.listdir(tmp_path) == ["given"]
    assert os.listdir(tmp_path / "given") == []


def test_an_object_made_where_a_freed_one_lived_is_still_refused():
    # Methods remember which object holds which entry set; an object made
    # with __new__ alone in a freed one's memory must not find its entries.
    reused = 0
    for _ in range(50):
        kne = golden_set()
        kne.add(**entry())
        address = id(kne)
        del kne
        fresh = DatevKNE.__new__(DatevKNE)
        reused += id(fresh) == address
        with pytest.raises(TypeError, match=r"__init__\(\) was not called"):
            fresh.as_dict()
    assert reused
