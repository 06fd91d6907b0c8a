"""An MT940 statement parsed into records, with the SEPA purpose fields."""
from ebics.swift import parse_mt940

STATEMENT = b""":20:STARTUMS
:25:37040044/0532013000
:28C:00012/001
:60F:C261218EUR1000,00
:61:2612211221D149,90NDDTNONREF//ABC123
:86:105?00SEPA-BASISLASTSCHRIFT?100931?20EREF+INV-2026-0815?21MREF+M-0042
?22CRED+DE98ZZZ09999999999?23SVWZ+Rechnung 2026-0815?30COBADEFFXXX
?31DE89370400440532013000?32Stadtwerke Beispiel GmbH
:61:2612211221C2500,00NTRFNONREF//XYZ789
:86:166?00SEPA-GUTSCHRIFT?20EREF+SAL-12-2026?21SVWZ+Gehalt Dezember?32Beispiel AG
:62F:C261221EUR3350,10
-
"""

for statement in parse_mt940(STATEMENT):
    opening, closing = statement["balance_open"], statement["balance_close"]
    print("account", statement["account"].decode(), "statement", statement["number"].decode())
    print("opening", opening["date"], opening["amount"], opening["currency"].decode())
    total = opening["amount"]
    for tx in statement["transactions"]:
        total += tx["amount"]
        name = b" ".join(tx["name"]).decode()
        print("  %s %12s  %-28s %s" % (tx["date"], tx["amount"], name,
                                        tx["sepa"].get("SVWZ", b"").decode()))
    print("closing", closing["date"], closing["amount"], "reconciles:", total == closing["amount"])
