"""One banking day of a small German business, against the project's loopback
test bank over HTTPS (started here on 127.0.0.1, stopped at the end).

1. a new EBICS user: keys, INI, HIA, the INI/HIA letter, HPB, bank keys
2. what the bank offers (HTD, HAA), yesterday's statement, a camt archive
3. a customer's direct-debit mandate, signed in from a scanned page
4. a direct debit and a supplier payment, released by a second signer
5. the statement's bookings as DATEV KNE files in a ZIP archive
6. the new counterparties' IBANs checked, old account numbers converted

Usage: banking_day.py [FOLDER]   (files are kept in FOLDER, a new or empty folder)
"""
import base64
import datetime
import math
import os
import subprocess
import sys
import tempfile
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "bank"))
# German bank data for creating IBANs: the project's test copies of the
# Bundesbank's bank-code file and SEPA clearing directory. A real installation
# points these at the current files from the Bundesbank.
BANKDATA = os.path.join(ROOT, "tests", "data", "iban")
os.environ.setdefault("LEDGERIX_BANKCODE_FILE", os.path.join(BANKDATA, "bankcodes_20250908.txt"))
os.environ.setdefault("LEDGERIX_SCL_FILE", os.path.join(BANKDATA, "scl_20250915.csv"))
from ebicsbank import TestBank, fixtures  # noqa: E402
from lxml import etree  # noqa: E402

from ebics._utils import XML  # noqa: E402
from ebics.client import EbicsClient  # noqa: E402
from ebics.datev import DatevKNE  # noqa: E402
from ebics.iban import check_iban, create_iban, get_bankname  # noqa: E402
from ebics.sepa import Account, MandateManager, SEPACreditTransfer, SEPADirectDebit  # noqa: E402

SCHEMAS = os.path.join(ROOT, "tests", "data", "schemas", "pain")
PAIN001, PAIN008 = "pain.001.003.03.xsd", "pain.008.003.02.xsd"
PASSPHRASE = "Sonnenschein am Rhein 2026"
PARTNER = "BAECKEREI"

today = datetime.date.today()
yesterday = today - datetime.timedelta(days=1)


def say(step, text):
    print("%-11s %s" % (step, text))


def euro(amount):
    return ("%.2f EUR" % amount).replace(".", ",")


def statement_of(day):
    """Yesterday's MT940 statement as the bank keeps it for us."""
    d = day.strftime("%y%m%d")
    md = day.strftime("%m%d")
    return (
        ":20:STARTUMSE\r\n"
        ":25:37040044/0532013000\r\n"
        ":28C:00251/001\r\n"
        ":60F:C%sEUR8420,15\r\n"
        ":61:%s%sC1190,00NTRFNONREF\r\n"
        ":86:166?00SEPA-GUTSCHRIFT?20EREF+RE-2026-118?21SVWZ+Rechnung 2026-118\r\n"
        "?30COLSDE33XXX?31DE27370501980000001578?32Gasthaus Zur Linde\r\n"
        ":61:%s%sD149,90NDDTNONREF\r\n"
        ":86:105?00SEPA-BASISLASTSCHRIFT?20EREF+STROM-12-2026?21MREF+SW-0815\r\n"
        "?22CRED+DE98ZZZ09999999998?23SVWZ+Strom Dezember?32Stadtwerke Koeln\r\n"
        ":61:%s%sD58,40NMSCNONREF\r\n"
        ":86:106?00KARTENZAHLUNG?20SVWZ+Metro Koeln Einkauf\r\n"
        ":61:%s%sD9,90NCHGNONREF\r\n"
        ":86:805?00KONTOFUEHRUNG?20SVWZ+Entgelt Dezember\r\n"
        ":62F:C%sEUR9391,95\r\n"
        "-\r\n" % (d, d, md, d, md, d, md, d, md, d)
    ).encode("latin-1")


# Offset accounts of the chart of accounts (SKR03) for the day's bookings,
# by the statement's booking key.
BANK_ACCOUNT = 1200
CONTRA = {b"TRF": 8400, b"DDT": 4240, b"MSC": 3400, b"CHG": 4970}


def schema_check(xml, name):
    schema = etree.XMLSchema(etree.parse(os.path.join(SCHEMAS, name)))
    schema.assertValid(etree.fromstring(xml))


def scanned_copy(pdf, prefix):
    """The mandate back from the customer, signed, and fed into the scanner
    upside down: the printed page rendered as a grey image, a signature
    scribbled above the signature line, the page turned."""
    subprocess.run(["pdftoppm", "-r", "150", "-gray", "-singlefile", pdf, prefix], check=True)
    with open(prefix + ".pgm", "rb") as f:
        magic, size, maxval, pixels = f.read().split(b"\n", 3)
    width, height = map(int, size.split())
    page = bytearray(pixels)
    for x in range(width // 10, width * 2 // 5):
        y = int(height * 0.665 + 12 * math.sin(x / 9.0) - (x - width // 10) / 20)
        for dy in (0, 1, 2):
            page[(y + dy) * width + x] = 0
    # Turning a page by 180 degrees reverses the order of its pixels.
    scan = prefix + "-scan.pgm"
    with open(scan, "wb") as f:
        f.write(b"\n".join([magic, size, maxval, bytes(page[::-1])]))
    return scan


def day(folder):
    with TestBank(tls=True) as bank:
        # Trust the bank's certificate as a user would: through the CA file.
        os.environ["SSL_CERT_FILE"] = bank.ca_file
        # The bookkeeper may prepare payments; the owner's signature releases them.
        bank.add_subscriber(PARTNER, "BUCHHALTUNG", signatures_required=2)
        bank.add_subscriber(PARTNER, "INHABER")

        # 1. A new EBICS user.
        keyfile = os.path.join(folder, "ebics-keys.json")
        ebics = EbicsClient(keyfile, PASSPHRASE, bank.url, bank.host_id, PARTNER, "BUCHHALTUNG")
        say("keys", "A006, X002 and E002 made, key file %s (mode %o)"
            % (os.path.basename(keyfile), os.stat(keyfile).st_mode & 0o777))
        ebics.INI()
        ebics.HIA()
        say("INI/HIA", "public keys sent; the bank's view of the user: %s" % bank.state(PARTNER, "BUCHHALTUNG"))
        letter = os.path.join(folder, "ini-letter.pdf")
        ebics.create_ini_letter("Loopback Testbank", letter)
        say("letter", "INI/HIA letter to sign and post: %s (%d bytes)"
            % (os.path.basename(letter), os.path.getsize(letter)))
        keys_text = ebics.HPB()
        # Compare the hashes with the ones the bank published on paper before
        # trusting the keys.
        for version, block in zip(("X002", "E002"), keys_text.split("Key ")[1:]):
            h = block.split("Hash:\n")[1].strip()
            if h.replace(" ", "").replace("\n", "").lower() != bank.bank_key_hash(version):
                raise SystemExit("bank key %s does not match the published hash" % version)
            say("HPB", "bank key %s hash %s, as on the bank's letter" % (version, h.replace("\n", " ")))
        ebics.activate_bank_keys()
        say("HPB", "bank keys activated")

        # 2. What the bank offers, and yesterday's statement.
        bank.add_download("HTD", fixtures.htd(PARTNER, "BUCHHALTUNG", bank.host_id))
        bank.add_download("HAA", fixtures.haa())
        bank.add_download("STA", statement_of(yesterday), start=yesterday.isoformat(),
                          end=yesterday.isoformat())
        bank.add_download("C53", fixtures.zip_archive([
            ("camt053_%s.xml" % yesterday.isoformat(),
             fixtures.camt053("DE89370400440532013000", (("149.90", "DBIT"), ("1190.00", "CRDT")))),
        ]))
        user = ebics.HTD(parsed=True)["HTDResponseOrderData"]["UserInfo"]
        say("HTD", "user %s (%s) may use: %s" % (user["UserID"]["#text"], user["Name"],
                                                   user["Permission"]["OrderTypes"]))
        offered = ebics.HAA(parsed=True)["HAAResponseOrderData"]["OrderTypes"]
        say("HAA", "downloads offered: %s" % offered)

        statements = ebics.STA(yesterday, yesterday, parsed=True)
        bookings = []
        for st in statements:
            opening, closing = st["balance_open"]["amount"], st["balance_close"]["amount"]
            total = opening + sum(tx["amount"] for tx in st["transactions"])
            say("STA", "statement %s of %s/%s: opening %s, %d bookings, closing %s"
                % (st["number"].decode(), st["bankcode"].decode(), st["account"].decode(), euro(opening),
                   len(st["transactions"]), euro(closing)))
            if total != closing:  # Decimal amounts: exact
                raise SystemExit("statement does not reconcile: %s != %s" % (total, closing))
            say("STA", "reconciled: opening + bookings = closing")
            bookings.extend(st["transactions"])
        ebics.confirm_download()
        say("STA", "receipt sent, the bank marks the statement as fetched")
        camt = ebics.C53(yesterday, yesterday)
        ebics.confirm_download()
        for name, member in sorted(camt.items()):
            entries = XML(member).findall(".//Ntry")
            say("C53", "camt archive member %s: %d entries, %d bytes" % (name, len(entries), len(member)))

        # 3. A customer's direct-debit mandate.
        firm = Account(("DE89370400440532013000", "COBADEFFXXX"), "Bäckerei Sonnenschein GmbH",
                       "DE", "Köln", "50667", "Hohe Straße 12")
        firm.set_creditor_id("DE98ZZZ09999999999")
        store = MandateManager(os.path.join(folder, "mandates"), firm)
        customer = Account(("DE27370501980000001578", "COLSDE33XXX"), "Gasthaus Zur Linde",
                           "DE", "Bonn", "53111", "Lindenallee 3")
        mref = store.add_mandate(customer)
        pdf = os.path.join(folder, "mandate-%s.pdf" % mref)
        store.get_pdf(mref, save_as=pdf)
        say("mandate", "%s for %s, printed to %s" % (mref, customer.name, os.path.basename(pdf)))
        scan = scanned_copy(pdf, os.path.join(folder, "mandate-%s" % mref))
        signed = store.sign_mandate(scan)
        mandate = store.get_mandate(signed)
        say("mandate", "scan read upside down, reference %s signed on %s, usable: %s"
            % (signed, mandate.signed, mandate.is_valid()))

        # 4. A direct debit on that mandate and a transfer to the supplier.
        debit = SEPADirectDebit("CORE", firm)
        collection = debit.add_transaction(store.get_account(mref), 1190.00, "Brot und Gebäck Dezember",
                                           eref="RE-2026-131")
        schema_check(debit.render(), PAIN008)
        say("SEPA", "direct debit %s: %s from %s on %s (%s), valid pain.008"
            % (debit.message_id, euro(collection.amount), collection.account.name, collection.due_date,
               collection.account.mandate.sequence_type))
        supplier = Account(("DE12500105170648489890", "INGDDEFFXXX"), "Mühle Hansen KG")
        transfer = SEPACreditTransfer(firm)
        payment = transfer.add_transaction(supplier, 2350.00, "Mehl Lieferung 4471", eref="LS-4471")
        schema_check(transfer.render(), PAIN001)
        say("SEPA", "transfer %s: %s to %s on %s, valid pain.001"
            % (transfer.message_id, euro(payment.amount), payment.account.name, payment.due_date))
        debit_id = debit.send(ebics)
        transfer_id = transfer.send(ebics)
        say("send", "CDD order %s and CCT order %s wait for the second signature" % (debit_id, transfer_id))

        owner = EbicsClient(os.path.join(folder, "ebics-keys-owner.json"), PASSPHRASE, bank.url,
                            bank.host_id, PARTNER, "INHABER")
        owner.INI()
        owner.HIA()
        owner.HPB()
        owner.activate_bank_keys()
        # A listing with several orders repeats OrderDetails, so it is read
        # as XML rather than as a dictionary (which keeps one per name).
        waiting = XML(owner.HVU()).findall("OrderDetails")
        for order in waiting:
            info = order.find("SigningInfo")
            say("HVU", "order %s (%s) by %s: %s of %s signatures"
                % (order.find("OrderID").text, order.find("OrderType").text,
                   order.find("OriginatorInfo/UserID").text, info["NumSigDone"], info["NumSigRequired"]))
        for order_id in sorted(o.find("OrderID").text for o in waiting):
            status = owner.HVD(order_id, parsed=True)["HVDResponseOrderData"]
            say("HVD", "order %s: %s, digest %s..." % (order_id, base64.b64decode(status["DisplayFile"]).decode(),
                                                        status["DataDigest"]["#text"][:16]))
            owner.HVE(order_id)
            say("HVE", "order %s signed by the owner and released" % order_id)
        released = {u["order_type"]: u["data"] for u in bank.uploads if u["order_id"] in (debit_id, transfer_id)}
        if set(released) != {"CDD", "CCT"}:
            raise SystemExit("orders not released: %s" % bank.pending_orders)
        # What the bank executes is what was checked.
        schema_check(released["CDD"], PAIN008)
        schema_check(released["CCT"], PAIN001)
        say("bank", "both orders executed; the documents it received are valid pain.008 and pain.001")
        # The first collection went out: the next one on this mandate is recurrent.
        store.update_mandate(mref, executed=today)
        say("mandate", "%s now collects as %s" % (mref, store.get_mandate(mref).sequence_type))

        # 5. The day's bookings for the tax adviser.
        kne = DatevKNE(29098, "KzlRhein", 10001)
        for tx in bookings:
            amount = tx["amount"]
            contra = CONTRA.get(tx["booking_key"], 1590)  # 1590: to be sorted out
            text = tx["sepa"].get("SVWZ", b"").decode("latin-1")
            debit_acc, credit_acc = (BANK_ACCOUNT, contra) if amount > 0 else (contra, BANK_ACCOUNT)
            kne.add(amount=abs(amount), date=tx["date"], debitaccount=debit_acc,
                    creditaccount=credit_acc, postingtext=text)
            say("DATEV", "%s %12s  debit %d  credit %d  %s" % (tx["date"], euro(abs(amount)), debit_acc,
                                                               credit_acc, text))
        export = os.path.join(folder, "datev-%s.zip" % yesterday.isoformat())
        kne.save(export)
        with zipfile.ZipFile(export) as archive:
            say("DATEV", "%d bookings in %s: %s" % (len(bookings), os.path.basename(export),
                                                    ", ".join(archive.namelist())))

        # 6. New counterparties.
        for name, iban in (("customer", customer.iban), ("supplier", supplier.iban),
                           ("typo", "DE12500105170648489891")):
            say("IBAN", "%-8s %s %s" % (name, iban, "valid" if check_iban(iban) else "INVALID"))
        # Account numbers from old paper forms, turned into IBANs.
        for bankcode, account in (("37050198", "1578"), ("50010517", "648489890"), ("37040044", "532013000")):
            try:
                iban, bic = create_iban(bankcode, account, bic=True)
            except ValueError as e:
                say("IBAN", "account %s at %s: %s" % (account, bankcode, e))
                continue
            say("IBAN", "account %s at %s is %s, %s (%s)" % (account, bankcode, iban, bic, get_bankname(iban)))

        # 011000: a receipt the bank took, so the download is not delivered again.
        refused = [j for j in bank.journal if j["technical"] not in ("000000", "011000")
                   or j["business"] not in (None, "000000") or not j["valid"]]
        types = sorted({j["order_type"] for j in bank.journal if j["order_type"]})
        say("bank", "journal: %d requests, %d refused; order types %s"
            % (len(bank.journal), len(refused), " ".join(types)))
        if refused:
            raise SystemExit("the bank refused: %s" % refused)


if len(sys.argv) > 1:
    # A day starts from nothing: a new user, a new mandate store, a new export.
    os.makedirs(sys.argv[1], exist_ok=True)
    if os.listdir(sys.argv[1]):
        raise SystemExit("%s is not empty" % sys.argv[1])
    day(sys.argv[1])
else:
    with tempfile.TemporaryDirectory() as folder:
        day(folder)
