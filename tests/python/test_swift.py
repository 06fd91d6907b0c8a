import datetime
import decimal
import json
import logging
import pathlib
import subprocess
import sys

import pytest

DATA = pathlib.Path(__file__).resolve().parents[1] / "data" / "swift"

# fixture file -> its charset
FIXTURES = json.loads((DATA / "charsets.json").read_text())

STATEMENT_KEYS = [
    "order_reference", "reference", "bankcode", "account", "number", "balance_open",
    "balance_close", "balance_booked", "balance_noted", "transactions",
]
TRANSACTION_KEYS = [
    "valuta", "date", "amount", "reversal", "booking_key", "reference", "bank_reference",
    "amount_original", "charges", "gvcode", "booking_text", "primanota", "bankcode", "account",
    "textkey", "name", "purpose", "sepa",
]

EXAMPLE = b"""\
:20:STARTUMS
:25:12345678/1234567890
:28C:00001/001
:60F:C090930EUR1234,56
:61:0909290929DR1234,56NTRFNONREF//0123456789
/OCMT/EUR12,50/CHGS/EUR1,00/
:86:166?00SEPA-GUTSCHRIFT?109310?20EREF+INV-1?21SVWZ+Payment of invoi
?22ce 1?30BANKDEFFXXX?31DE00123456780000000000?32PAYER NAME?34997
:61:090929RD50,00N051NONREF
:86:999EREF+X
SVWZ+Y
:62F:D090930EUR0,
-
"""


@pytest.fixture(scope="module")
def swift():
    import ebics.swift

    return ebics.swift


def wrap(body):
    return b":20:X\n:25:1/2\n" + body + b"-\n"


def test_module_interface(swift):
    assert swift.__all__ == ["parse_mt940", "SWIFTParserError"]
    assert not hasattr(swift, "parse_date") and not hasattr(swift, "parse_float")
    assert swift.__doc__ == "This module defines functions to parse SWIFT messages."
    assert swift.parse_mt940.__doc__.startswith("Parses a SWIFT message of type MT940 or MT942.")
    assert swift.parse_mt940.__module__ == "ebics.swift"
    err = swift.SWIFTParserError
    assert err.__bases__ == (Exception,)
    assert err.__module__ == "ebics.swift"
    assert err.__doc__ == "SWIFT parser returned an error."


def test_load_message():
    # a fresh interpreter: a second load in this one would replace the
    # registered exception class
    code = (
        "import logging\n"
        "records = []\n"
        "class H(logging.Handler):\n"
        "    def emit(self, r): records.append((r.name, r.levelno, r.msg, r.args))\n"
        "logging.getLogger('ebics.swift').addHandler(H())\n"
        "logging.getLogger('ebics.swift').setLevel(logging.DEBUG)\n"
        "import ebics.swift\n"
        "print(records)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == repr([("ebics.swift", logging.DEBUG, "load module %s", ("ebics.swift",))])


def test_records_bytes(swift):
    (st,) = swift.parse_mt940(EXAMPLE)
    assert list(st) == STATEMENT_KEYS
    assert st["order_reference"] == b"STARTUMS"
    assert (st["bankcode"], st["account"], st["number"]) == (b"12345678", b"1234567890", b"00001/001")
    assert st["reference"] is None and st["balance_booked"] is None
    assert st["balance_open"] == {"amount": decimal.Decimal("1234.56"), "currency": b"EUR",
                                  "date": datetime.date(2009, 9, 30)}
    assert list(st["balance_open"]) == ["amount", "currency", "date"]
    assert str(st["balance_close"]["amount"]) == "-0"
    t1, t2 = st["transactions"]
    assert list(t1) == TRANSACTION_KEYS and list(t2) == TRANSACTION_KEYS
    assert t1["valuta"] == t1["date"] == datetime.date(2009, 9, 29)
    assert t1["amount"] == decimal.Decimal("-1234.56") and type(t1["amount"]) is decimal.Decimal
    assert t1["reversal"] is False
    assert (t1["booking_key"], t1["reference"], t1["bank_reference"]) == (b"TRF", b"NONREF", b"0123456789")
    assert list(t1["amount_original"]) == ["currency", "amount"]
    assert str(t1["amount_original"]["amount"]) == "12.50"
    assert t1["charges"] == {"currency": b"EUR", "amount": decimal.Decimal("1.00")}
    assert t1["gvcode"] == b"166"
    assert t1["booking_text"] == b"SEPA-GUTSCHRIFT" and t1["primanota"] == b"9310"
    assert t1["purpose"] == [b"EREF+INV-1", b"SVWZ+Payment of invoi", b"ce 1"]
    assert t1["bankcode"] == b"BANKDEFFXXX" and t1["account"] == b"DE00123456780000000000"
    assert t1["name"] == [b"PAYER NAME"] and t1["textkey"] == 997
    assert t1["sepa"] == {"EREF": b"INV-1", "SVWZ": b"Payment of invoice 1"}
    # RD is the reversal of a debit: money comes back, a credit entry
    assert t2["reversal"] is True and t2["amount"] == decimal.Decimal("50.00")
    assert t2["date"] is None and t2["bank_reference"] == b""
    assert t2["purpose"] == [b"EREF+X", b"SVWZ+Y"] and t2["name"] == []
    assert t2["sepa"] == {"EREF": b"X", "SVWZ": b"Y"}
    for key in ("booking_text", "primanota", "bankcode", "account", "textkey"):
        assert t2[key] is None


def test_text_kind_follows_input(swift):
    as_bytes = swift.parse_mt940(EXAMPLE)
    as_str = swift.parse_mt940(EXAMPLE.decode("ascii"))
    as_buffer = swift.parse_mt940(bytearray(EXAMPLE))

    def texts(obj):
        # every text of the records; record keys (SEPA keys too) are str
        if isinstance(obj, dict):
            for k, v in obj.items():
                assert type(k) is str
                yield from texts(v)
        elif isinstance(obj, list):
            for v in obj:
                yield from texts(v)
        elif isinstance(obj, (bytes, str)):
            yield obj

    assert {type(t) for t in texts(as_bytes)} == {bytes}
    assert {type(t) for t in texts(as_str)} == {str}
    assert as_buffer == as_bytes
    sepa = as_str[0]["transactions"][0]["sepa"]
    assert sepa == {"EREF": "INV-1", "SVWZ": "Payment of invoice 1"}
    with pytest.raises(TypeError):
        swift.parse_mt940(None)


@pytest.mark.parametrize("name", sorted(FIXTURES))
def test_fixture_charsets(swift, name):
    # bytes come back byte for byte; str input gives the same texts decoded
    raw = (DATA / name).read_bytes()
    charset = FIXTURES[name]
    from_bytes = swift.parse_mt940(raw)
    from_str = swift.parse_mt940(raw.decode(charset))

    def decode(obj):
        if isinstance(obj, dict):
            return {(decode(k) if isinstance(k, bytes) else k): decode(v) for k, v in obj.items()}
        if isinstance(obj, list):
            return [decode(v) for v in obj]
        if isinstance(obj, bytes):
            return obj.decode(charset)
        return obj

    assert decode(from_bytes) == from_str
    assert from_bytes, name


def test_umlauts(swift):
    latin = swift.parse_mt940((DATA / "savings_bank_latin1.sta").read_bytes())
    t = latin[0]["transactions"][0]
    assert t["name"] == ["Jürgen Müller Küchenstudi".encode("latin-1"), b"o GmbH"]
    assert t["sepa"]["SVWZ"] == "Rechnung 2023-0815 Küchenmontage Müller".encode("latin-1")
    assert t["booking_text"] == "GUTSCHR. ÜBERWEISUNG".encode("latin-1")
    utf8 = swift.parse_mt940((DATA / "cooperative_bank_utf8.sta").read_text("utf-8"))
    t = utf8[0]["transactions"][3]
    assert t["name"] == ["Gärtnerei Ölschläger"]
    assert t["booking_text"] == "SEPA-ÜBERWEISUNG"
    assert t["sepa"]["SVWZ"] == "Rechnung 7781 Gewächshaus Typ Öko"


def test_balances_reconcile(swift):
    checked = 0
    for name, charset in FIXTURES.items():
        for st in swift.parse_mt940((DATA / name).read_bytes()):
            if st["balance_open"] is None or st["balance_close"] is None:
                continue
            total = st["balance_open"]["amount"] + sum(t["amount"] for t in st["transactions"])
            assert total == st["balance_close"]["amount"], (name, st["number"])
            checked += 1
    assert checked == 7


def test_reversals_reconcile_only_as_debit_and_credit(swift):
    # RC (a returned collection) is a debit, RD (a returned debit) a credit;
    # read the other way round the statement would not add up.
    (st,) = swift.parse_mt940((DATA / "cooperative_bank_utf8.sta").read_bytes())
    marks = {t["bank_reference"]: (t["reversal"], t["amount"]) for t in st["transactions"]}
    assert marks[b"2023110800456"] == (True, decimal.Decimal("-249.00"))
    assert marks[b"2023110900789"] == (True, decimal.Decimal("35.70"))
    flipped = st["balance_open"]["amount"] + sum(
        -t["amount"] if t["reversal"] else t["amount"] for t in st["transactions"])
    assert flipped != st["balance_close"]["amount"]


def test_entry_dates_across_new_year(swift):
    (st,) = swift.parse_mt940((DATA / "year_end_ascii.sta").read_bytes())
    dates = [(t["valuta"], t["date"]) for t in st["transactions"]]
    assert dates == [(datetime.date(2009, 12, 31), datetime.date(2010, 1, 2)),
                     (datetime.date(2010, 1, 4), datetime.date(2009, 12, 31))]


@pytest.mark.parametrize("line, valuta, date", [
    # A 29 February that the neighbouring year lacks stays in the value date's year.
    (b"0812310229C1,NTRFX", datetime.date(2008, 12, 31), datetime.date(2008, 2, 29)),
    (b"0809010229C1,NTRFX", datetime.date(2008, 9, 1), datetime.date(2008, 2, 29)),
    (b"0712310229C1,NTRFX", datetime.date(2007, 12, 31), datetime.date(2008, 2, 29)),
    (b"0912310229C1,NTRFX", datetime.date(2009, 12, 31), None),
])
def test_entry_date_29_february_across_new_year(swift, line, valuta, date):
    text = wrap(b":61:" + line + b"\n:86:999\n")
    if date is None:
        with pytest.raises(ValueError):
            swift.parse_mt940(text)
        return
    (st,) = swift.parse_mt940(text)
    (t,) = st["transactions"]
    assert (t["valuta"], t["date"]) == (valuta, date)


def test_interim_report(swift):
    (st,) = swift.parse_mt940((DATA / "interim_report_mt942.sta").read_bytes())
    assert st["balance_open"] is None and st["balance_close"] is None
    amounts = [t["amount"] for t in st["transactions"]]
    # the :90D: and :90C: sums of the report
    assert -sum(a for a in amounts if a < 0) == decimal.Decimal("150.00")
    assert sum(a for a in amounts if a > 0) == decimal.Decimal("200.00")


def test_commercial_bank_pages(swift):
    first, second = swift.parse_mt940((DATA / "commercial_bank_pages.sta").read_bytes())
    assert first["balance_close"]["amount"] == second["balance_open"]["amount"]
    assert (first["number"], second["number"]) == (b"00231/001", b"00231/002")
    t = first["transactions"][0]
    assert t["amount_original"] == {"currency": b"USD", "amount": decimal.Decimal("11000.00")}
    assert t["charges"] == {"currency": b"EUR", "amount": decimal.Decimal("25.00")}
    assert t["reference"] == b"INV 2023-551" and t["bank_reference"] == b"DB1120000017"
    assert second["reference"] == b"NONREF"


ERRORS = [
    (b"\n:20:X\n", "Seems not to be a MT94x message"),
    (wrap(b":61:090929C5,NX\n:86:999\n:86:999\n"), 'Field "86" not supported in this context at line 5'),
    (wrap(b":99:x\n"), 'Unknown MT940 field "99" at line 3'),
    (wrap(b":61:090929C5,NX\nOCMT\n:86:999\n"), "Error parsing line 4"),
    (b":20:X\n:25:1/2\n", "Missing end of statement at line 2"),
    (b":20:X\n:25:1/2\n:20:Y\n-\n", "Missing end of statement at line 3"),
    (wrap(b":61:090929C5,NX\n"), 'Missing field "86" for the transaction at line 3'),
    (wrap(b":61:0909\n"), None),  # ValueError: no date
    (wrap(b":61:090929C\n"), "Error parsing line 3"),
    (b":20:X\n-\n-\n", "Error parsing line 3"),
]


@pytest.mark.parametrize("text,message", ERRORS)
def test_errors(swift, text, message):
    if message is None:
        with pytest.raises(ValueError):
            swift.parse_mt940(text)
        return
    with pytest.raises(swift.SWIFTParserError) as info:
        swift.parse_mt940(text)
    assert info.value.args == (message,)
    with pytest.raises(swift.SWIFTParserError):
        swift.parse_mt940(text.decode("latin-1"))


@pytest.mark.parametrize("text", [
    wrap(b":60F:C090930EURabc\n"),
    wrap(b":60F:C090930EUR1,2,3\n"),
    wrap(b":60F:C090930EURNaN\n"),
    wrap(b":61:090929C1e5NTRFX\n:86:999\n"),
    wrap(b":61:090929C5,NTRFX\n/XXXX/EURx\n:86:999\n"),
    # bytes of a Latin-1 or broken UTF-8 file inside an amount
    wrap(b":60F:C090930EUR12\xe4\n"),
    wrap(b":61:090929C5,NTRFX\n/OCMT/EUR1\xc3\n:86:999\n"),
    # the funds code is one letter: a sign or a blank inside is no amount
    wrap(b":61:090929C-5,00NTRFX\n:86:999\n"),
    wrap(b":61:090929C+5,00NTRFX\n:86:999\n"),
    wrap(b":61:090929CR5 0,00NTRFX\n:86:999\n"),
    wrap(b":61:090929C\xef\xbc\x91,00NTRFX\n:86:999\n"),   # a fullwidth digit one
])
def test_decimal_errors(swift, text):
    with pytest.raises(decimal.InvalidOperation):
        swift.parse_mt940(text)
    with pytest.raises(decimal.InvalidOperation):
        swift.parse_mt940(text.decode("latin-1"))
    with pytest.raises(decimal.InvalidOperation):
        swift.parse_mt940(text.decode("utf-8", "surrogateescape"))


@pytest.mark.parametrize("text", [
    wrap(b":60F:C090229EUR1,\n"),   # no leap year
    wrap(b":61:0909291301C5,NX\n:86:999\n"),
    wrap(b":61:090929C5,TRF\n:86:999\n"),  # no N after the amount
    wrap(b":61:090929C5,NX\n:86:166?34ABC\n"),
    b":20:X\n:25:1/2/3\n-\n",
    b":20:X\n:ABC\n-\n",
])
def test_value_errors(swift, text):
    with pytest.raises(ValueError) as info:
        swift.parse_mt940(text)
    assert type(info.value) is ValueError


def test_no_partial_result(swift):
    # the first statement is complete, the second broken: nothing is returned
    good = wrap(b"")
    with pytest.raises(swift.SWIFTParserError):
        swift.parse_mt940(good + b":20:Y\n:99:x\n-\n")
    assert len(swift.parse_mt940(good + good)) == 2


def test_lone_surrogates_survive(swift):
    (st,) = swift.parse_mt940(":20:A\udcffB\n-\n")
    assert st["order_reference"] == "A\udcffB"


@pytest.mark.parametrize("name", sorted(FIXTURES))
def test_truncated_download_never_looks_complete(swift, name):
    # a file cut at any line either fails or ends right after a "-" line,
    # and then holds exactly the statements before the cut
    lines = (DATA / name).read_bytes().splitlines(keepends=True)
    full = swift.parse_mt940(b"".join(lines))
    for cut in range(1, len(lines)):
        head = b"".join(lines[:cut])
        try:
            result = swift.parse_mt940(head)
        except (swift.SWIFTParserError, ValueError, decimal.InvalidOperation):
            continue
        assert lines[cut - 1].strip() == b"-", (name, cut)
        assert result == full[:len(result)]


def test_blanks_around_an_amount(swift):
    # As a bank writes it: a blank between the amount and the transaction type.
    text = wrap(b":60F:C090930EUR 10,00\n:61:090929C50,00 NTRFX\n:86:999\n"
                b":61:090929DR 2,50NTRFY\n:86:999\n")
    for data in (text, text.decode("ascii")):
        (st,) = swift.parse_mt940(data)
        assert st["balance_open"]["amount"] == decimal.Decimal("10.00")
        assert [t["amount"] for t in st["transactions"]] == [decimal.Decimal("50.00"), decimal.Decimal("-2.50")]


@pytest.mark.parametrize("brk", ["\u2028", "\u2029", "\x85", "\x1c", "\x1d", "\x1e", "\v", "\f"])
def test_text_breaks_lines_where_bytes_do(swift, brk):
    # A purpose text holding another kind of line break followed by a forged
    # transaction line: it stays part of the purpose, in text as in bytes.
    text = (":20:X\n:25:1/2\n:60F:C090930EUR0,\n:61:090929C5,00NTRFX\n"
            ":86:166?20PAY" + brk + ":61:090929C999999,00NTRFX\n:62F:C090930EUR5,00\n-\n")
    (as_text,) = swift.parse_mt940(text)
    (as_bytes,) = swift.parse_mt940(text.encode("utf-8"))
    assert len(as_text["transactions"]) == len(as_bytes["transactions"]) == 1
    assert as_text["transactions"][0]["amount"] == decimal.Decimal("5.00")
    assert as_text["transactions"][0]["purpose"] == [p.decode("utf-8") for p in as_bytes["transactions"][0]["purpose"]]
    # Latin-1 decoding turns the byte 0x85 into NEL: still no break.
    latin = text.replace(brk, "\x85").encode("utf-8").replace(b"\xc2\x85", b"\x85").decode("latin-1")
    assert len(swift.parse_mt940(latin)[0]["transactions"]) == 1


def test_neighbouring_records_are_whole_and_independent(swift):
    # Each record is complete on its own: nothing of the transaction before it
    # shows through, and no list or dict is shared between records.
    full = (b":61:0909290929C5,00NTRFA//B1\n/OCMT/EUR6,00/CHGS/EUR1,00/\n"
            b":86:166?00GUT?10931?20EREF+X?21SVWZ+P?30BANK?31DE00?32NAME?34997\n")
    bare = b":61:090930RD7,00N051B//B2\n:86:999plain\n"
    for kind in (bytes, str):
        def parse(body):
            data = wrap(body)
            return swift.parse_mt940(data if kind is bytes else data.decode("ascii"))[0]["transactions"]
        first, second, third = parse(full + bare + full)
        assert [second, third] == parse(bare) + parse(full)
        assert second["amount_original"] is None and second["textkey"] is None and second["date"] is None
        assert second["reversal"] is True and third["reversal"] is False
        for key in ("name", "purpose", "sepa", "amount_original", "charges"):
            assert first[key] is not third[key]
        first["purpose"].append("changed")
        first["sepa"]["EREF"] = "changed"
        assert third == parse(full)[0]


def test_neighbours_that_differ_in_part(swift):
    # Records next to each other that share some texts, name lines and SEPA
    # keys but not all: each reads as it does alone, keys in their own order.
    tx = b":61:0909290929C5,00NTRFA//B1\n:86:166?00%s?20%s?21%s?32NAME ONE%s\n"
    records = [tx % parts for parts in [
        (b"GUT", b"EREF+X", b"SVWZ+P", b"?33LINE TWO"),
        (b"GUT", b"SVWZ+Q", b"EREF+Y", b"?33LINE 2"),
        ("G\u00dcT".encode(), b"EREF+Z", b"BIC+B", b""),
        (b"GUT", b"EREF+Z", b"MREF+M", b"?33LINE TWO"),
    ]]
    for text in (False, True):
        def parse(body):
            data = wrap(body)
            return swift.parse_mt940(data.decode("utf-8") if text else data)[0]["transactions"]
        together = parse(b"".join(records))
        alone = [parse(r)[0] for r in records]
        assert together == alone
        assert [list(t["sepa"].items()) for t in together] == [list(t["sepa"].items()) for t in alone]
        names = [[n.encode() if text else n for n in t["name"]] for t in together]
        assert names == [[b"NAME ONE", b"LINE TWO"], [b"NAME ONE", b"LINE 2"], [b"NAME ONE"], [b"NAME ONE", b"LINE TWO"]]
        assert together[2]["booking_text"] == ("G\u00dcT" if text else "G\u00dcT".encode())
