"""EbicsKey, the cipher and packing helpers and the client module frame,
checked against python3-cryptography as an independent implementation."""

import base64
import hashlib
import os
import zlib

import pytest

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC

import ebics
import ebics.client as client
from ebics import _core

C = _core.client
EbicsKey = C.EbicsKey

PSS32 = padding.PSS(mgf=padding.MGF1(hashes.SHA256()), salt_length=32)


def b64(data):
    return base64.b64encode(data).decode()


def int_b64(n):
    return b64(n.to_bytes((n.bit_length() + 7) // 8, "big"))


def x923(data):
    n = 16 - len(data) % 16
    return data + b"\0" * (n - 1) + bytes([n])


def their_entry(der, passphrase):
    """An entry of the key file as an independent writer makes it."""
    iv = os.urandom(16)
    key = PBKDF2HMAC(hashes.SHA1(), 16, iv, 1000).derive(passphrase.encode())
    enc = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
    return b64(iv + enc.update(x923(der)) + enc.finalize())


def open_entry(text, passphrase):
    raw = base64.b64decode(text)
    iv, body = raw[:16], raw[16:]
    key = PBKDF2HMAC(hashes.SHA1(), 16, iv, 1000).derive(passphrase.encode())
    dec = Cipher(algorithms.AES(key), modes.CBC(iv)).decryptor()
    plain = dec.update(body) + dec.finalize()
    return plain[: -plain[-1]]


def ebics_hash(e, n):
    return hashlib.sha256(("%x %x" % (e, n)).encode()).hexdigest()


@pytest.fixture(scope="module")
def ours():
    return EbicsKey("A006")


@pytest.fixture(scope="module")
def theirs():
    return rsa.generate_private_key(public_exponent=65537, key_size=2048)


# -- module frame ------------------------------------------------------------


def test_published_names():
    assert client.__all__ == ["EbicsClient", "EbicsVerificationError", "EbicsTechnicalError",
                              "EbicsFunctionalError"]
    for name in ("PRODUCT_NAME", "XML_NAMESPACES", "EbicsKey", "nonce", "aes_encrypt", "pack",
                 "unpack", "DISTINCT_ORDER_PARAMS", "DISCARD_DATA", "logger"):
        assert not hasattr(client, name), name
    for name in client.__all__:
        assert getattr(client, name).__module__ == "ebics.client"


@pytest.mark.parametrize("cls, code, message, expected", [
    ("EbicsTechnicalError", 91002, None, "EBICS_INVALID_USER_OR_USER_STATE"),
    ("EbicsFunctionalError", 91002, None, "EBICS_DOWNLOAD_UNSIGNED_ONLY"),
    ("EbicsFunctionalError", 0, None, "EBICS_OK"),
    ("EbicsTechnicalError", 0, None, "EBICS_OK"),
    ("EbicsFunctionalError", 90005, None, "EBICS_NO_DOWNLOAD_DATA_AVAILABLE"),
    ("EbicsTechnicalError", 90005, None, "Unknown error (90005)"),
    ("EbicsTechnicalError", 61001, "", "EBICS_AUTHENTICATION_FAILED"),
    ("EbicsTechnicalError", 61001, "Authentication failed.", "Authentication failed."),
    ("EbicsTechnicalError", "61001", None, "Unknown error (61001)"),
])
def test_return_code_messages(cls, code, message, expected):
    cls = getattr(client, cls)
    e = cls(code, message) if message is not None else cls(code)
    assert str(e) == expected and e.args == (expected,)
    assert e.code == code
    assert isinstance(e, Exception)
    e2 = cls(code=code, message=message)
    assert str(e2) == expected


def test_return_code_tables():
    t, f = client.EbicsTechnicalError, client.EbicsFunctionalError
    assert len(t._error_codes) == 30 and len(f._error_codes) == 38
    assert t._error_codes is not f._error_codes
    for cls in (t, f):
        own = {k: v for k, v in vars(cls).items() if k.startswith("EBICS_")}
        assert cls._error_codes == {v: k for k, v in own.items()}
    assert t.EBICS_INCOMPATIBLE_ORDER_ATTRIBUTE == 91121
    assert f.EBICS_DUPLICATE_SIGNATURE == 91306
    v = client.EbicsVerificationError("DigestValue mismatch")
    assert str(v) == "DigestValue mismatch" and not hasattr(v, "code")
    assert client.EbicsVerificationError.__doc__ == "EBICS response could not be verified."
    with pytest.raises(TypeError):
        t(61001, "x", extra=1)


def test_published_classes_pickle_and_name_themselves():
    import pickle
    for cls in (client.EbicsTechnicalError, client.EbicsFunctionalError):
        assert repr(cls) == "<class 'ebics.client.%s'>" % cls.__name__
        for e in (cls(91002), cls(61001, "Authentication failed.")):
            back = pickle.loads(pickle.dumps(e))
            assert type(back) is cls and back.args == e.args and back.code == e.code
    v = pickle.loads(pickle.dumps(client.EbicsVerificationError("Invalid SignatureValue")))
    assert v.args == ("Invalid SignatureValue",)
    assert client.EbicsClient.__qualname__ == "EbicsClient"
    assert client.EbicsClient.save_keys.__qualname__ == "EbicsClient.save_keys"


# -- cipher and packing helpers -----------------------------------------------


def test_nonce():
    n = C.nonce()
    assert len(n) == 32 and set(n) <= set("0123456789ABCDEF")
    assert len(C.nonce(4)) == 8 and len(C.nonce(size=2)) == 4
    assert len({C.nonce() for _ in range(10)}) == 10


def test_aes_zero_iv_against_cryptography():
    key = os.urandom(16)
    for data in (b"", b"x" * 15, b"y" * 16, os.urandom(1000)):
        ct = C.aes_encrypt(data, key)
        dec = Cipher(algorithms.AES(key), modes.CBC(b"\0" * 16)).decryptor()
        plain = dec.update(ct) + dec.finalize()
        assert plain == x923(data)
        assert C.aes_decrypt(ct, key) == data
        assert C.aes_encrypt(data=data, key=key, derivate_key=False) == ct
    with pytest.raises(ValueError):
        C.aes_decrypt(b"x" * 15, key)
    # The padding count is taken as found: zero, like a count beyond the
    # data, leaves nothing.
    for last in (0, 16, 200):
        block = b"z" * 15 + bytes([last])
        enc = Cipher(algorithms.AES(key), modes.CBC(b"\0" * 16)).encryptor()
        assert C.aes_decrypt(enc.update(block) + enc.finalize(), key) == b""


def test_aes_passphrase_form_against_cryptography():
    a = C.aes_encrypt(b"secret key bytes", b"pass", True)
    b_ = C.aes_encrypt(b"secret key bytes", "pass", derivate_key=1)
    assert a != b_ and len(a) == 16 + 32
    assert open_entry(b64(a), "pass") == b"secret key bytes"
    assert C.aes_decrypt(base64.b64decode(their_entry(b"abc", "pass")), "pass", True) == b"abc"


def test_pack_is_base64_of_zlib_and_aes():
    data = b"<xml>" + b"order data " * 1000 + b"</xml>"
    assert C.pack(data) == b64(zlib.compress(data))
    assert C.pack(data, "") == C.pack(data) == C.pack(data, None)
    key = os.urandom(16)
    packed = C.pack(data, key)
    dec = Cipher(algorithms.AES(key), modes.CBC(b"\0" * 16)).decryptor()
    plain = dec.update(base64.b64decode(packed)) + dec.finalize()
    assert zlib.decompress(plain[: -plain[-1]]) == data
    assert C.unpack(packed, key) == data
    assert C.unpack(packed[:20] + "\n " + packed[20:], aes_key=key) == data
    with pytest.raises(zlib.error):
        C.unpack(packed)
    with pytest.raises(TypeError, match="Incorrect padding"):
        C.unpack(packed[:-1], key)


# -- EbicsKey -------------------------------------------------------------------


def test_key_values(ours):
    n = int(ours.mod["hex"], 16)
    e = int(ours.exp["hex"], 16)
    assert ours.exp == {"hex": "010001", "base64": "AQAB"}
    assert len(ours.mod["hex"]) == 512 and ours.mod["hex"][0] != "0"
    assert ours.mod["hex"] == ours.mod["hex"].lower()
    assert base64.b64decode(ours.mod["base64"]) == n.to_bytes(256, "big")
    assert ours.hash["hex"] == ebics_hash(e, n)
    assert base64.b64decode(ours.hash["base64"]).hex() == ours.hash["hex"]
    assert ours.mod is ours.mod and ours.cert is None and ours.version == "A006"
    assert EbicsKey.KEY_BIT_LENGTH == 2048
    assert sorted(EbicsKey.KEY_VERSIONS) == ["A005", "A006", "E002", "X002"]
    with pytest.raises(AttributeError):
        ours.mod = {}


@pytest.mark.parametrize("version", ["A004", "a006", "E001", ""])
def test_unsupported_version(version):
    with pytest.raises(ValueError, match='^Unsupported key version "%s"$' % version):
        EbicsKey(version, "not even looked at")


def test_export_opens_with_cryptography(ours):
    text = ours.export_key("my passphrase")
    assert text != ours.export_key("my passphrase")
    der = open_entry(text, "my passphrase")
    # PKCS#1 RSAPrivateKey, not PKCS#8.
    assert der == serialization.load_der_private_key(der, None).private_bytes(
        serialization.Encoding.DER, serialization.PrivateFormat.TraditionalOpenSSL,
        serialization.NoEncryption())
    priv = serialization.load_der_private_key(der, None)
    assert priv.public_key().public_numbers().n == int(ours.mod["hex"], 16)
    back = EbicsKey("A006", text, "my passphrase")
    assert (back.exp, back.mod, back.hash) == (ours.exp, ours.mod, ours.hash)


def test_their_entry_loads_here(theirs):
    der = theirs.private_bytes(serialization.Encoding.DER,
                               serialization.PrivateFormat.TraditionalOpenSSL,
                               serialization.NoEncryption())
    k = EbicsKey("X002", their_entry(der, "pw"), "pw")
    nums = theirs.public_key().public_numbers()
    assert int(k.mod["hex"], 16) == nums.n
    assert k.hash["hex"] == ebics_hash(nums.e, nums.n)
    # A public key (SubjectPublicKeyInfo), as bank entries hold them.
    spki = theirs.public_key().public_bytes(serialization.Encoding.DER,
                                            serialization.PublicFormat.SubjectPublicKeyInfo)
    pub = EbicsKey("E002", their_entry(spki, "pw"), b"pw")
    assert pub.mod == k.mod
    assert open_entry(pub.export_key("pw"), "pw") == spki


def test_bad_entries_raise_clear_value_errors(ours, theirs):
    text = ours.export_key("right")
    for bad_text, passphrase in [
        (text, "Tr0ub4dor&3"),
        (b64(base64.b64decode(text)[:-16]), "right"),
        (b64(base64.b64decode(text)[:-5]), "right"),
        (b64(b"short"), "right"),
        (their_entry(b"\x30\x03\x02\x01\x00", "right"), "right"),
    ]:
        with pytest.raises(ValueError) as info:
            EbicsKey("A006", bad_text, passphrase)
        assert "wrong passphrase or damaged key entry" in str(info.value)
        assert passphrase not in str(info.value)
    from cryptography.hazmat.primitives.asymmetric import ec
    ec_der = ec.generate_private_key(ec.SECP256R1()).private_bytes(
        serialization.Encoding.DER, serialization.PrivateFormat.PKCS8, serialization.NoEncryption())
    with pytest.raises(ValueError, match="^key is not an RSA key$"):
        EbicsKey("A006", their_entry(ec_der, "right"), "right")
    with pytest.raises(TypeError, match="Incorrect padding"):
        EbicsKey("A006", text[:-1], "right")


def test_key_from_modulus_and_exponent(theirs):
    nums = theirs.public_key().public_numbers()
    mod_b64 = int_b64(nums.n)
    k = EbicsKey("X002", (mod_b64[:30] + "\n" + mod_b64[30:], "AQAB"))
    assert k.exp == {"hex": "010001", "base64": "AQAB"}
    assert int(k.mod["hex"], 16) == nums.n
    assert hashlib.sha256(("10001 %x" % nums.n).encode()).hexdigest() == k.hash["hex"]
    assert str(k).startswith("Key X002\n========\n\nExponent:\n01 00 01\n\nModulus:\n")
    assert str(k).endswith("\n") and "\n\nHash:\n" in str(k)
    assert EbicsKey("X002", [mod_b64, b"AQAB"]).mod == k.mod
    with pytest.raises(ValueError):
        k.sign(b"data")


def test_small_top_byte_keeps_one_zero(theirs):
    n = theirs.public_key().public_numbers().n
    small = (n >> 4) | 1  # top byte now below 16
    k = EbicsKey("E002", (int_b64(small), "AQAB"))
    assert k.mod["hex"][0] == "0" and k.mod["hex"][1] != "0"
    assert k.hash["hex"] == ebics_hash(65537, small)


def test_our_signatures_verify_in_cryptography(ours):
    der = open_entry(ours.export_key("p"), "p")
    data = b"<SignedInfo>order data</SignedInfo>"
    pub = serialization.load_der_private_key(der, None).public_key()
    for version, pad in (("A005", padding.PKCS1v15()), ("X002", padding.PKCS1v15()), ("A006", PSS32)):
        k = EbicsKey(version, their_entry(der, "p"), "p")
        sig = k.sign(data)
        assert len(base64.b64decode(sig)) == 256
        pub.verify(base64.b64decode(sig), data, pad, hashes.SHA256())
        if version != "A006":
            assert k.sign(data) == sig
    s1, s2 = ours.sign(data), ours.sign(data)
    assert s1 != s2
    # Exactly a 32-byte salt: a verifier fixed to another length refuses it.
    from cryptography.exceptions import InvalidSignature
    with pytest.raises(InvalidSignature):
        pub.verify(base64.b64decode(s1), data,
                   padding.PSS(mgf=padding.MGF1(hashes.SHA256()), salt_length=222), hashes.SHA256())


def test_their_signatures_verify_here(theirs):
    nums = theirs.public_key().public_numbers()
    data = b"answer SignedInfo"
    for version, pad in (("X002", padding.PKCS1v15()), ("A005", padding.PKCS1v15()), ("A006", PSS32)):
        k = EbicsKey(version, (int_b64(nums.n), int_b64(nums.e)))
        sig = b64(theirs.sign(data, pad, hashes.SHA256()))
        assert k.verify(data, sig) is True
        assert k.verify(data + b"!", sig) is False
        assert k.verify(data, b64(base64.b64decode(sig)[:-1])) is False
        assert k.verify(data, sig[:40] + "\r\n" + sig[40:]) is True
    # A006 takes exactly MGF1-SHA-256 and a 32-byte salt, as it signs.
    a006 = EbicsKey("A006", (int_b64(nums.n), int_b64(nums.e)))
    for salt, mgf in ((20, hashes.SHA256()), (padding.PSS.MAX_LENGTH, hashes.SHA256()), (32, hashes.SHA1())):
        pss = padding.PSS(mgf=padding.MGF1(mgf), salt_length=salt)
        assert a006.verify(data, b64(theirs.sign(data, pss, hashes.SHA256()))) is False
    other = EbicsKey("X002", (int_b64(nums.n), "AQAB"))
    assert other.verify(data, b64(theirs.sign(data, PSS32, hashes.SHA256()))) is False


def test_encrypt_decrypt_with_cryptography(ours, theirs):
    der = open_entry(ours.export_key("p"), "p")
    priv = serialization.load_der_private_key(der, None)
    e002 = EbicsKey("E002", their_entry(der, "p"), "p")
    tkey = os.urandom(16)
    ct = e002.encrypt(tkey)
    assert len(ct) == 344
    assert priv.decrypt(base64.b64decode(ct), padding.PKCS1v15()) == tkey
    theirs_ct = priv.public_key().encrypt(tkey, padding.PKCS1v15())
    assert e002.decrypt(b64(theirs_ct)) == tkey
    # Bank key (public only) encrypts, ours decrypts.
    nums = priv.public_key().public_numbers()
    bank = EbicsKey("E002", (int_b64(nums.n), int_b64(nums.e)))
    assert e002.decrypt(bank.encrypt(tkey)) == tkey
    with pytest.raises(ValueError):
        bank.encrypt(b"x" * 246)


def test_bad_block_decrypts_to_none(ours):
    n, e = int(ours.mod["hex"], 16), int(ours.exp["hex"], 16)
    e002 = EbicsKey("E002", ours.export_key("p"), "p")

    def raw(block):
        return b64(pow(int.from_bytes(block, "big"), e, n).to_bytes(256, "big"))

    bad = [
        b"\x00\x01" + b"\xff" * 237 + b"\x00" + b"k" * 16,   # signature block type
        b"\x00\x02" + b"\x55" * 5 + b"\x00" + b"k" * 248,    # padding too short
        b"\x00\x02" + b"\x55" * 254,                         # no separator
        b"\x01\x02" + b"\x55" * 237 + b"\x00" + b"k" * 16,   # first byte not zero
    ]
    for block in bad:
        assert e002.decrypt(raw(block)) is None
    assert e002.decrypt(raw(b"\x00\x02" + b"\x55" * 237 + b"\x00" + b"k" * 16)) == b"k" * 16
    assert e002.decrypt(b64(b"short")) is None


def test_version_is_package_version():
    assert ebics.__version__ == "2.1.2"


def private_numbers(der):
    numbers = serialization.load_der_private_key(der, None).private_numbers()
    return (numbers.p, numbers.q, numbers.d, numbers.dmp1, numbers.dmq1, numbers.iqmp,
            numbers.public_numbers.e, numbers.public_numbers.n)


def flipped_entries(raw):
    for i in range(len(raw) * 8):
        flipped = bytearray(raw)
        flipped[i // 8] ^= 1 << (i % 8)
        yield bytes(flipped)


@pytest.mark.parametrize("where", ["encrypted entry", "key inside"])
def test_every_bit_flip_raises_or_gives_the_same_key(ours, where):
    """A damaged entry never loads as another key, nor as one that signs
    what does not verify."""
    text = ours.export_key("right")
    original = private_numbers(open_entry(text, "right"))
    if where == "encrypted entry":
        entries = (b64(raw) for raw in flipped_entries(base64.b64decode(text)))
    else:
        entries = (their_entry(der, "right") for der in flipped_entries(open_entry(text, "right")))
    for entry in entries:
        try:
            key = EbicsKey("A006", entry, "right")
        except ValueError as e:
            assert "wrong passphrase or damaged key entry" in str(e) or "not an RSA key" in str(e)
            continue
        assert private_numbers(open_entry(key.export_key("x"), "x")) == original
