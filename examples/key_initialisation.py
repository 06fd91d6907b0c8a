"""A new EBICS user at a bank: INI and HIA send the user's public keys, the
INI/HIA letter confirms them on paper, HPB fetches the bank's keys, and once
their hashes match what the bank published they are activated. Here the bank
is the project's loopback test bank over HTTPS, its test CA trusted through
SSL_CERT_FILE."""
import os
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "bank"))
from ebicsbank import TestBank  # noqa: E402

from ebics.client import EbicsClient, EbicsTechnicalError  # noqa: E402

with TestBank(tls=True) as bank, tempfile.TemporaryDirectory() as folder:
    os.environ["SSL_CERT_FILE"] = bank.ca_file
    bank.add_subscriber("PARTNER", "USER1")
    keyfile = os.path.join(folder, "keys.json")
    client = EbicsClient(keyfile, "a long passphrase", bank.url, bank.host_id, "PARTNER", "USER1")

    client.INI()
    client.HIA()
    print("bank's view of the user:", bank.state("PARTNER", "USER1"))
    client.create_ini_letter("Testbank", os.path.join(folder, "ini_letter.pdf"))
    print("letter written:", os.path.getsize(os.path.join(folder, "ini_letter.pdf")), "bytes")

    print(client.HPB())
    # Compare the hashes with the ones the bank published before activating.
    published = {v: bank.bank_key_hash(v) for v in ("X002", "E002")}
    client.activate_bank_keys()
    assert client._bankX.hash["hex"] == published["X002"]
    assert client._bankE.hash["hex"] == published["E002"]
    print("bank keys active; key file entries:",
          sorted(k for k in client._keys if bank.host_id in k))

    # A second INI is refused by the bank with a technical return code.
    try:
        client.INI()
    except EbicsTechnicalError as e:
        print("second INI:", e.code, e)
