"""A SEPA mandate store: a new mandate, its signature from a signed PDF, an
executed direct debit, and the debtor account ready for a direct debit."""
import datetime
import os
import tempfile

from ebics.sepa import Account, MandateManager

creditor = Account(("DE89370400440532013000", "COBADEFFXXX"), "Stadtwerke Musterstadt GmbH", "DE",
                   "Musterstadt", "12345", "Am Markt 1")
creditor.set_creditor_id("DE98ZZZ09999999999")
debtor = Account(("DE89370400440532013000", "COBADEFFXXX"), "J\u00fcrgen M\u00fcller", "DE", "M\u00fcnchen",
                 "80331", "Hauptstra\u00dfe 5")

with tempfile.TemporaryDirectory() as folder:
    store = MandateManager(os.path.join(folder, "mandates"), creditor)
    mref = store.add_mandate(debtor)
    print("new mandate", mref, "valid:", store.get_mandate(mref).is_valid())

    # The debtor sends the mandate back signed (here: the PDF as we made it).
    signed = os.path.join(folder, "signed.pdf")
    store.get_pdf(mref, save_as=signed)
    store.sign_mandate(signed, mref, signed=datetime.date.today())
    store.update_mandate(mref, executed=datetime.date.today())

    mandate = store.get_mandate(mref)
    print("signed", mandate.signed, "executed", mandate.executed, "sequence", mandate.sequence_type,
          "valid:", mandate.is_valid())
    account = store.get_account(mref)
    print("debit", account.name, account.iban, "under", account.mandate.mref)
