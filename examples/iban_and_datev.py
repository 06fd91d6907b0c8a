"""IBAN and BIC checks, and accounting entries written as DATEV KNE files."""
import datetime
import os
import tempfile
import zipfile

from ebics.iban import check_bic, check_iban, parse_iban
from ebics.datev import DatevKNE

# IBANs are checked in their compact form, as SEPA documents carry them.
for iban in ["DE89370400440532013000", "DE89370400440532013001", "GB82WEST12345698765432"]:
    print("%-30s valid=%s" % (iban, check_iban(iban)))
print("parts", parse_iban("DE89370400440532013000"))
print("BIC COBADEFFXXX valid:", check_bic("COBADEFFXXX"))

kne = DatevKNE(29098, "Kanzlei", 10001)
kne.add(amount=149.90, date=datetime.date(2026, 12, 21), debitaccount=4930, creditaccount=1200,
        postingtext="Stadtwerke Dezember")
kne.add(amount=2500.00, date=datetime.date(2026, 12, 21), debitaccount=1200, creditaccount=8400,
        postingtext="Gehalt Dezember")
files = kne.as_dict()
print("DATEV files:", ", ".join("%s (%d bytes)" % (n, len(b)) for n, b in sorted(files.items())))
with tempfile.TemporaryDirectory() as folder:
    target = os.path.join(folder, "export.zip")
    kne.save(target)
    with zipfile.ZipFile(target) as archive:
        print("archive members:", archive.namelist())
