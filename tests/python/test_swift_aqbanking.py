"""Our statements side by side with aqbanking's swift importer, an
independent MT940 reader: the same dates, amounts, counterparties and
purposes for every transaction of the fixtures."""

import datetime
import decimal
import json
import pathlib
import shutil
import subprocess
import tempfile

import pytest

DATA = pathlib.Path(__file__).resolve().parents[1] / "data" / "swift"
# fixture file -> its charset
FIXTURES = json.loads((DATA / "charsets.json").read_text())
END = "<<END>>"
FIELDS = ["valutaDate", "date", "value", "remoteName", "purpose", "endToEndReference"]
TEMPLATE = "|".join("$(%s)" % f for f in FIELDS) + END

CLI = shutil.which("aqbanking-cli")
pytestmark = pytest.mark.skipif(CLI is None, reason="aqbanking-cli (aqbanking-tools) is not installed")


def aqbanking(message):
    """Transactions of one message as aqbanking reads them."""
    with tempfile.TemporaryDirectory() as cfg:
        ctx = pathlib.Path(cfg) / "ctx"
        run = subprocess.run([CLI, "-D", cfg, "import", "--importer=swift", "--profile=SWIFT-MT940",
                              "-c", str(ctx)], input=message, capture_output=True, timeout=60)
        if run.returncode != 0:
            pytest.skip("aqbanking-cli cannot import here: %s" % run.stderr.decode(errors="replace")[-300:])
        out = subprocess.run([CLI, "-D", cfg, "listtrans", "-c", str(ctx), "-T", TEMPLATE],
                             capture_output=True, timeout=60)
        if out.returncode != 0:
            pytest.skip("aqbanking-cli cannot list here: %s" % out.stderr.decode(errors="replace")[-300:])
    records = out.stdout.decode("utf-8").split(END)
    assert records[-1].strip() == ""
    return [dict(zip(FIELDS, r.lstrip("\n").split("|"))) for r in records[:-1]]


def messages(raw):
    # one message at a time: aqbanking's reader loses entries of longer
    # files at its buffer boundaries
    out, cur = [], []
    for line in raw.splitlines(keepends=True):
        cur.append(line)
        if line.strip() == b"-":
            out.append(b"".join(cur))
            cur = []
    assert not cur
    return out


def day(text):
    return datetime.datetime.strptime(text, "%Y%m%d").date()


def value(text):
    number = text.split(":")[0]
    num, _, den = number.partition("/")
    return decimal.Decimal(num) / decimal.Decimal(den or 1)


@pytest.mark.parametrize("name", sorted(FIXTURES))
def test_same_as_aqbanking(name):
    import ebics.swift

    charset = FIXTURES[name]
    raw = (DATA / name).read_bytes()
    for message in messages(raw):
        (st,) = ebics.swift.parse_mt940(message.decode(charset))
        theirs = aqbanking(message)
        ours = st["transactions"]
        assert len(theirs) == len(ours), name
        for t, a in zip(ours, theirs):
            where = (name, t["bank_reference"] or t["sepa"].get("EREF"))
            assert day(a["valutaDate"]) == t["valuta"], where
            assert day(a["date"]) == (t["date"] or t["valuta"]), where
            assert value(a["value"]) == t["amount"], where
            assert a["remoteName"] == "".join(t["name"]), where
            if t["gvcode"].startswith("9"):
                # unstructured: aqbanking keeps the text whole, code and all
                assert a["purpose"] == t["gvcode"] + "\n".join(t["purpose"]), where
            elif "SVWZ" in t["sepa"]:
                assert a["purpose"] == t["sepa"]["SVWZ"], where
                assert a["endToEndReference"] == t["sepa"].get("EREF", ""), where
            else:
                assert a["purpose"] == "".join(t["purpose"]), where
