"""An independent reader and writer of EBICS key files on python3-cryptography:
entries are base64(IV + AES-128-CBC(DER, X9.23 padding)) under
PBKDF2-HMAC-SHA1(passphrase, salt=IV, 1000 iterations, 16 bytes).

Run as a script: `keyfile_oracle.py write PATH PASSPHRASE` writes a key file of
three new keys and prints their moduli as JSON; `keyfile_oracle.py read PATH
PASSPHRASE` prints the modulus of every entry as JSON."""

import base64
import json
import os
import sys

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC


def _key(passphrase, iv):
    return PBKDF2HMAC(hashes.SHA1(), 16, iv, 1000).derive(passphrase.encode())


def make_entry(der, passphrase):
    iv = os.urandom(16)
    n = 16 - len(der) % 16
    enc = Cipher(algorithms.AES(_key(passphrase, iv)), modes.CBC(iv)).encryptor()
    return base64.b64encode(iv + enc.update(der + b"\0" * (n - 1) + bytes([n])) + enc.finalize()).decode()


def open_entry(text, passphrase):
    raw = base64.b64decode(text)
    iv, body = raw[:16], raw[16:]
    dec = Cipher(algorithms.AES(_key(passphrase, iv)), modes.CBC(iv)).decryptor()
    plain = dec.update(body) + dec.finalize()
    return plain[: -plain[-1]]


def load_der(der):
    try:
        return serialization.load_der_private_key(der, None).public_key()
    except ValueError:
        return serialization.load_der_public_key(der)


def entry_modulus(text, passphrase):
    return load_der(open_entry(text, passphrase)).public_numbers().n


def write(path, passphrase, names=("A006", "E002", "X002")):
    store, moduli = {}, {}
    for name in names:
        key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        der = key.private_bytes(serialization.Encoding.DER,
                                serialization.PrivateFormat.TraditionalOpenSSL,
                                serialization.NoEncryption())
        store[name] = make_entry(der, passphrase)
        moduli[name] = key.public_key().public_numbers().n
    with open(path, "w") as f:
        json.dump(store, f, indent=2)
    return moduli


def read(path, passphrase):
    with open(path) as f:
        store = json.load(f)
    return {name: entry_modulus(text, passphrase) for name, text in store.items()}


if __name__ == "__main__":
    cmd, path, passphrase = sys.argv[1:4]
    result = write(path, passphrase) if cmd == "write" else read(path, passphrase)
    print(json.dumps({k: "%x" % v for k, v in result.items()}))
