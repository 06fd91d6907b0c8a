"""A SEPA credit transfer and a CORE direct debit, rendered as pain.001 and
pain.008 (send(client) would upload them through an EbicsClient)."""
import datetime

from ebics.sepa import Account, SEPACreditTransfer, SEPADirectDebit

firm = Account(("DE89370400440532013000", "COBADEFFXXX"), "Firma M\u00fcller GmbH")
supplier = Account(("FR1420041010050500013M02606", "BNPAFRPPXXX"), "Soci\u00e9t\u00e9 Dupont")

transfer = SEPACreditTransfer(firm)
transfer.add_transaction(supplier, 1250.00, "Rechnung 4711", eref="RE-4711")
transfer.add_transaction(supplier, 80.5, "Rechnung 4712", due_date=5)  # five business days from today
xml = transfer.render()
print("credit transfer %s: %d blocks, %d bytes" % (transfer.message_id, len(transfer), len(xml)))
print(xml.decode().splitlines()[1])

club = Account(("DE89370400440532013000", "COBADEFFXXX"), "Sportverein e.V.")
club.set_creditor_id("DE98ZZZ09999999999")
member = Account(("DE02120300000000202051", "BYLADEM1001"), "Max Mustermann")
member.set_mandate("MITGLIED-0042", datetime.date.today() - datetime.timedelta(days=30), first=True, last=False)
debit = SEPADirectDebit("CORE", club)
t = debit.add_transaction(member, 48.0, "Beitrag 2027")  # a first collection: five business days ahead
for group in debit:
    print("direct debit block %s: %s on %s, %d payment(s)" % (group.kref, group.modality, group.due_date,
                                                               group.count()))
print("<Cd>CORE</Cd>" in debit.render().decode(), t.due_date >= datetime.date.today())
