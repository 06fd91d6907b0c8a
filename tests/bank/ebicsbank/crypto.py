"""Keys, hashes, order-data packing, signatures and the test certificates of the bank."""

import base64
import datetime
import hashlib
import ipaddress
import os
import zlib

from cryptography import x509
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa, utils
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.x509.oid import NameOID

SIGNATURE_VERSIONS = ("A005", "A006")
PSS_SALT = 32
ZERO_IV = bytes(16)


def new_rsa_key(bits=2048):
    return rsa.generate_private_key(public_exponent=65537, key_size=bits)


# --- numbers as EBICS writes them ------------------------------------------------------------

def int_to_b64(n):
    return base64.b64encode(n.to_bytes((n.bit_length() + 7) // 8 or 1, "big")).decode("ascii")


def b64_to_int(text):
    return int.from_bytes(base64.b64decode(text, validate=False), "big")


def public_key_from_b64(modulus, exponent):
    return rsa.RSAPublicNumbers(b64_to_int(exponent), b64_to_int(modulus)).public_key()


def key_digest(public_key):
    """EBICS public-key hash: SHA-256 of "<exponent hex> <modulus hex>", lower case, no leading zeros."""
    numbers = public_key.public_numbers()
    text = "%x %x" % (numbers.e, numbers.n)
    return hashlib.sha256(text.encode("ascii")).digest()


def key_hash(public_key):
    return key_digest(public_key).hex()


# --- order data ------------------------------------------------------------------------------

def _x923_pad(data):
    pad = 16 - len(data) % 16
    return data + bytes(pad - 1) + bytes([pad])


def _x923_unpad(data):
    if not data or len(data) % 16:
        raise ValueError("encrypted order data is not a whole number of blocks")
    pad = data[-1]
    if not 1 <= pad <= 16:
        raise ValueError("bad padding")
    return data[:-pad]


def encrypt_aes(data, key):
    enc = Cipher(algorithms.AES(key), modes.CBC(ZERO_IV)).encryptor()
    return enc.update(_x923_pad(data)) + enc.finalize()


def decrypt_aes(data, key):
    dec = Cipher(algorithms.AES(key), modes.CBC(ZERO_IV)).decryptor()
    return _x923_unpad(dec.update(data) + dec.finalize())


def pack(data, key=None):
    """zlib, AES-128-CBC with a zero IV and ANSI X9.23 padding (when a key is given), base64."""
    packed = zlib.compress(data)
    if key is not None:
        packed = encrypt_aes(packed, key)
    return base64.b64encode(packed).decode("ascii")


def unpack(text, key=None, limit=256 << 20):
    raw = base64.b64decode("".join(text.split()), validate=True)
    if key is not None:
        raw = decrypt_aes(raw, key)
    d = zlib.decompressobj()
    try:
        out = d.decompress(raw, limit)
    except zlib.error as e:
        raise ValueError("not a zlib stream: %s" % e)
    if d.unconsumed_tail:
        raise ValueError("order data larger than %d bytes" % limit)
    if not d.eof:
        raise ValueError("truncated zlib stream")
    return out


def new_transaction_key():
    return os.urandom(16)


def rsa_encrypt(public_key, data):
    return public_key.encrypt(data, padding.PKCS1v15())


def rsa_decrypt(private_key, data):
    return private_key.decrypt(data, padding.PKCS1v15())


# --- signatures ------------------------------------------------------------------------------

def sign_x002(private_key, data):
    return private_key.sign(data, padding.PKCS1v15(), hashes.SHA256())


def verify_x002(public_key, signature, data):
    try:
        public_key.verify(signature, data, padding.PKCS1v15(), hashes.SHA256())
        return True
    except InvalidSignature:
        return False


def es_clean(data):
    """The order data as the electronic signature sees it: without CR, LF and Ctrl-Z."""
    return data.replace(b"\r", b"").replace(b"\n", b"").replace(b"\x1a", b"")


def data_digest(data):
    return hashlib.sha256(es_clean(data)).digest()


def _pss():
    return padding.PSS(mgf=padding.MGF1(hashes.SHA256()), salt_length=PSS_SALT)


def verify_digest_signature(version, public_key, signature, digest):
    """Electronic signature over a SHA-256 digest of order data (A005 or A006)."""
    try:
        if version == "A005":
            public_key.verify(signature, digest, padding.PKCS1v15(), utils.Prehashed(hashes.SHA256()))
        elif version == "A006":
            # The PSS message is the digest itself; the scheme hashes it once more.
            public_key.verify(signature, digest, _pss(), hashes.SHA256())
        else:
            return False
        return True
    except InvalidSignature:
        return False


def verify_es(version, public_key, signature, data):
    """Electronic signature over order data: the digest of the cleaned data, A005 or A006."""
    return verify_digest_signature(version, public_key, signature, data_digest(data))


def sign_es(version, private_key, data):
    """The signature a subscriber makes; the bank's tests use it to build requests."""
    digest = data_digest(data)
    if version == "A005":
        return private_key.sign(digest, padding.PKCS1v15(), utils.Prehashed(hashes.SHA256()))
    return private_key.sign(digest, _pss(), hashes.SHA256())


# --- TLS -------------------------------------------------------------------------------------

def _name(cn):
    return x509.Name([x509.NameAttribute(NameOID.ORGANIZATION_NAME, "ebics test bank"),
                      x509.NameAttribute(NameOID.COMMON_NAME, cn)])


def _cert(subject_key, subject, issuer_key, issuer, ca, names=()):
    now = datetime.datetime.now(datetime.timezone.utc)
    builder = (x509.CertificateBuilder()
               .subject_name(subject).issuer_name(issuer)
               .public_key(subject_key.public_key())
               .serial_number(x509.random_serial_number())
               .not_valid_before(now - datetime.timedelta(minutes=5))
               .not_valid_after(now + datetime.timedelta(days=2))
               .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True))
    if ca:
        builder = builder.add_extension(x509.KeyUsage(
            digital_signature=True, content_commitment=False, key_encipherment=False,
            data_encipherment=False, key_agreement=False, key_cert_sign=True, crl_sign=True,
            encipher_only=False, decipher_only=False), critical=True)
    else:
        alt = []
        for n in names:
            try:
                alt.append(x509.IPAddress(ipaddress.ip_address(n)))
            except ValueError:
                alt.append(x509.DNSName(n))
        builder = (builder.add_extension(x509.SubjectAlternativeName(alt), critical=False)
                   .add_extension(x509.ExtendedKeyUsage([x509.oid.ExtendedKeyUsageOID.SERVER_AUTH]),
                                  critical=False))
    return builder.sign(issuer_key, hashes.SHA256())


def _write_pair(directory, stem, key, cert):
    cert_path = os.path.join(directory, stem + ".pem")
    key_path = os.path.join(directory, stem + ".key")
    with open(cert_path, "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    with open(key_path, "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    return cert_path, key_path


def make_tls_material(directory):
    """A test CA, a server certificate for 127.0.0.1/localhost, one for a wrong name (same CA)
    and a self-signed one for 127.0.0.1. Returns the paths."""
    ca_key = new_rsa_key()
    ca_name = _name("ebics test bank CA")
    ca = _cert(ca_key, ca_name, ca_key, ca_name, True)
    server_key = new_rsa_key()
    server = _cert(server_key, _name("127.0.0.1"), ca_key, ca_name, False, ("127.0.0.1", "localhost"))
    wrong = _cert(server_key, _name("wrong.example"), ca_key, ca_name, False, ("wrong.example",))
    self_name = _name("127.0.0.1")
    untrusted = _cert(server_key, self_name, server_key, self_name, False, ("127.0.0.1", "localhost"))
    ca_path = os.path.join(directory, "ca.pem")
    with open(ca_path, "wb") as f:
        f.write(ca.public_bytes(serialization.Encoding.PEM))
    return {
        "ca": ca_path,
        "server": _write_pair(directory, "server", server_key, server),
        "wrong_host": _write_pair(directory, "wrong-host", server_key, wrong),
        "untrusted": _write_pair(directory, "untrusted", server_key, untrusted),
    }
