"""A new EBICS user: keys made on first use, a passphrase-protected key file
and the INI/HIA letter to sign and send to the bank."""
import os
import subprocess
import tempfile

from ebics.client import EbicsClient

with tempfile.TemporaryDirectory() as folder:
    keyfile = os.path.join(folder, "keys.json")
    client = EbicsClient(keyfile, "secret passphrase", "https://ebics.example-bank.de/ebicsweb",
                         "EXAMPLEH", "PARTNER1", "USER0001")
    print("key file", os.path.basename(keyfile), "mode %o" % (os.stat(keyfile).st_mode & 0o777))
    for name in ("_keyA", "_keyE", "_keyX"):
        key = getattr(client, name)
        print(key.version, "hash", key.hash["hex"][:32], "...")
    letter = os.path.join(folder, "ini-letter.pdf")
    client.create_ini_letter("Example Bank AG", letter)
    info = subprocess.run(["pdfinfo", letter], capture_output=True, text=True).stdout
    print("\n".join(line for line in info.splitlines() if line.split(":")[0] in ("Title", "Pages")))
    # The same keys come back from the file.
    again = EbicsClient(keyfile, "secret passphrase", "https://ebics.example-bank.de/ebicsweb",
                        "EXAMPLEH", "PARTNER1", "USER0001")
    print("reloaded keys equal:", again._keyX.hash == client._keyX.hash)
