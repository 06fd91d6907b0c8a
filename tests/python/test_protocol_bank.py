"""The request layer against the loopback test bank: key initialisation over
HTTP and HTTPS, the TLS checks, every fault switch of the bank, the bank
seeing nothing when a request cannot be sent, logging, and threads."""

import logging
import threading
import urllib.error

import pytest

from cryptography.hazmat.primitives.asymmetric import rsa

import ebics.client as client
from ebics import _core

EbicsClient = client.EbicsClient
P = _core.client.protocol
F = P.frame


@pytest.fixture(scope="module")
def template_keys():
    """The user's three keys, made once; every test copies them."""
    keys = {}
    EbicsClient(keys, "secret", "http://127.0.0.1:9/", "X", "PARTNER", "USER")
    return keys


def new_client(bank, keys, url=None, userid="USER", keyfile=None):
    store = keyfile if keyfile else dict(keys)
    return EbicsClient(store, "secret", url or bank.url, bank.host_id, "PARTNER", userid)


def initialise(bank, c, userid="USER"):
    bank.add_subscriber("PARTNER", userid)
    c.INI()
    c.HIA()
    c.HPB()
    c.activate_bank_keys()
    return c


@pytest.fixture(autouse=True)
def default_transport():
    yield
    P.configure_transport()


def public_numbers(key):
    return rsa.RSAPublicNumbers(int(key.exp["hex"], 16), int(key.mod["hex"], 16))


@pytest.mark.parametrize("tls", [False, True])
def test_new_user_initialisation(request, template_keys, tmp_path, monkeypatch, tls):
    bank = request.getfixturevalue("tls_bank" if tls else "bank")
    if tls:
        monkeypatch.setenv("SSL_CERT_FILE", bank.ca_file)
    bank.add_subscriber("PARTNER", "USER")
    path = str(tmp_path / "keys.json")
    c = EbicsClient(path, "secret", bank.url, bank.host_id, "PARTNER", "USER")
    assert c.INI() is None
    assert bank.state("PARTNER", "USER") == "ini"
    assert c.HIA() is None
    assert bank.state("PARTNER", "USER") == "ready"
    # The key documents decode at the bank to exactly our public keys.
    for version, ours in (("A006", c._keyA), ("X002", c._keyX), ("E002", c._keyE)):
        assert bank.user_key("PARTNER", "USER", version).public_numbers() == public_numbers(ours)
    assert c.create_ini_letter("Testbank")[:5] == b"%PDF-"

    text = c.HPB()
    host = bank.host_id
    assert c._bankX is None and c._bankE is None
    assert sorted(k for k in c._keys if host in k) == ["_%s.E002" % host, "_%s.X002" % host]
    saved = open(path).read()
    assert "_%s.X002" % host in saved and "_%s.E002" % host in saved
    c.activate_bank_keys()
    assert c._bankX.hash["hex"] == bank.bank_key_hash("X002")
    assert c._bankE.hash["hex"] == bank.bank_key_hash("E002")
    assert text == "%s\n%s" % (c._bankX, c._bankE)
    # The hashes the text shows are the bank's own.
    flat = text.replace(" ", "").replace("\n", "").lower()
    assert bank.bank_key_hash("X002") in flat and bank.bank_key_hash("E002") in flat
    # A reloaded client has the bank keys active, and its transactions verify.
    again = EbicsClient(path, "secret", bank.url, host, "PARTNER", "USER")
    assert again._bankX.hash == c._bankX.hash
    with pytest.raises(client.EbicsFunctionalError) as e:
        F["EbicsRequestDownloadInit"](again, "STA").send()
    assert e.value.code == 90005


def test_tls_refuses_untrusted_and_wrong_host(tls_bank, template_keys, monkeypatch):
    bank = tls_bank
    bank.add_subscriber("PARTNER", "USER")
    monkeypatch.delenv("SSL_CERT_FILE", raising=False)
    monkeypatch.delenv("SSL_CERT_DIR", raising=False)
    # The test CA is nobody's root until trusted.
    with pytest.raises(urllib.error.URLError):
        new_client(bank, template_keys).INI()
    monkeypatch.setenv("SSL_CERT_FILE", bank.ca_file)
    for url in (bank.untrusted_url, bank.wrong_host_url):
        with pytest.raises(urllib.error.URLError) as e:
            new_client(bank, template_keys, url=url).INI()
        assert not isinstance(e.value, urllib.error.HTTPError)
    assert bank.state("PARTNER", "USER") == "new"
    new_client(bank, template_keys).INI()
    assert bank.state("PARTNER", "USER") == "ini"


def test_nothing_is_sent_without_url_or_bank_keys(bank, template_keys):
    bank.add_subscriber("PARTNER", "USER")
    c = new_client(bank, template_keys)
    with pytest.raises(ValueError, match=r"^Bank public keys missing \(call HPB first\)$"):
        F["EbicsRequestDownloadTransfer"](c, "T1", "2").send()
    for url in ("", None):
        nourl = EbicsClient(dict(template_keys), "secret", url, bank.host_id, "PARTNER", "USER")
        for call in (nourl.INI, nourl.HIA, nourl.HPB):
            with pytest.raises(ValueError, match="^Missing EBICS url$"):
                call()
    assert bank.request_count == 0


V, T, FN = client.EbicsVerificationError, client.EbicsTechnicalError, client.EbicsFunctionalError

FAULTS = [
    # (fault, options, exception, code, message)
    ("no_auth_signature", {}, V, None, "Missing AuthSignature"),
    ("wrong_digest", {}, V, None, "DigestValue mismatch"),
    ("wrapped_digest", {}, V, None, "DigestValue mismatch"),
    ("wrong_signature", {}, V, None, "Invalid SignatureValue"),
    ("other_key", {}, V, None, "Invalid SignatureValue"),
    ("forged_header", {}, V, None, "Unexpected answer structure"),
    # SignedInfo that speaks of other bytes, validly signed by the bank's key.
    ("signed_info", {"change": "uri"}, V, None, "Unexpected SignedInfo: Reference URI"),
    ("signed_info", {"change": "transform"}, V, None, "Unexpected SignedInfo: transform"),
    ("signed_info", {"change": "digest_method"}, V, None, "Unexpected SignedInfo: digest method"),
    ("signed_info", {"change": "second_reference"}, V, None, "exactly one Reference"),
    ("signed_info", {"change": "reference_first"}, V, None, "Unexpected SignedInfo: element"),
    ("signed_info", {"change": "second_signed_info"}, V, None, "more than one SignedInfo"),
    ("technical", {"code": "091002"}, T, 91002, "EBICS_INVALID_USER_OR_USER_STATE"),
    ("technical", {"code": "061001", "text": "Zugang gesperrt \u00e4\u00f6\u00fc"}, T, 61001,
     "Zugang gesperrt \u00e4\u00f6\u00fc"),
    ("functional", {"code": "090003"}, FN, 90003, "EBICS_AUTHORISATION_ORDER_TYPE_FAILED"),
    # The body's code names itself; the header's report text is not its message.
    ("functional", {"code": "090003", "text": "Auftragsart \u00fcberschritten"}, FN, 90003,
     "EBICS_AUTHORISATION_ORDER_TYPE_FAILED"),
    ("http_500", {}, urllib.error.HTTPError, 500, None),
    ("redirect", {}, urllib.error.HTTPError, 302, None),
    ("doctype", {}, SyntaxError, None, "document type declaration"),
]


@pytest.mark.parametrize("fault, options, exc, code, message", FAULTS,
                         ids=["%s-%d" % (f[0], i) for i, f in enumerate(FAULTS)])
def test_fault_switches(bank, template_keys, fault, options, exc, code, message):
    c = initialise(bank, new_client(bank, template_keys))
    bank.add_download("STA", b":20:X\r\n")
    bank.set_fault(fault, **options)
    before = bank.request_count
    with pytest.raises(exc) as e:
        F["EbicsRequestDownloadInit"](c, "STA").send()
    assert bank.request_count == before + 1  # never retried, never redirected
    if code is not None:
        assert e.value.code == code
    if message is not None:
        assert message in str(e.value)
    if exc is T:
        assert isinstance(e.value.args[0], str)


def test_key_management_faults_change_nothing(bank, template_keys):
    bank.add_subscriber("PARTNER", "USER")
    c = new_client(bank, template_keys)
    bank.set_fault("technical", code="091002", text="nein")
    with pytest.raises(T) as e:
        c.HPB()
    assert (e.value.code, str(e.value)) == (91002, "nein")
    assert not [k for k in c._keys if bank.host_id in k]


# Texts that int() reads as 0 (or as a number at all) but that are no
# six-digit return code; every one of them was once taken as success.
NOT_RETURN_CODES = ["0", "+00000", " 000000", "000000\n", "000000000", "00000", "", "00000x",
                    "\u0660" * 6, "-00000"]
CODE_ELEMENT = {"technical": "header/mutable/ReturnCode", "functional": "body/ReturnCode"}


def exchanges(bank, c, fresh):
    """One request of each kind, every answer of which carries both codes."""
    return [
        ("INI", fresh.INI),                                     # unsecured, key management
        ("HPB", c.HPB),                                         # no public-key digests
        ("download", lambda: F["EbicsRequestDownloadInit"](c, "STA").send()),
        ("upload", lambda: c.upload("CCT", b"<Document>pay</Document>")),
    ]


@pytest.mark.parametrize("fault", ["technical", "functional"])
@pytest.mark.parametrize("text", NOT_RETURN_CODES)
def test_a_return_code_is_exactly_six_ascii_digits(bank, template_keys, fault, text):
    c = initialise(bank, new_client(bank, template_keys))
    bank.add_subscriber("PARTNER", "FRESH")
    fresh = new_client(bank, template_keys, userid="FRESH")
    bank.add_download("STA", b":20:X\r\n")
    for kind, call in exchanges(bank, c, fresh):
        bank.set_fault(fault, code=text, count=1)
        before = bank.request_count
        with pytest.raises(ValueError) as e:
            call()
        assert str(e.value) == "invalid %s in the bank's answer: '%s' (six digits expected)" % (
            CODE_ELEMENT[fault], text), kind
        assert bank.request_count == before + 1, kind  # an upload goes no further
    assert not bank.uploads


@pytest.mark.parametrize("parent, element", [("mutable", "header/mutable/ReturnCode"),
                                             ("body", "body/ReturnCode")])
def test_an_answer_without_a_return_code_is_no_success(bank, template_keys, parent, element):
    c = initialise(bank, new_client(bank, template_keys))
    bank.add_subscriber("PARTNER", "FRESH")
    fresh = new_client(bank, template_keys, userid="FRESH")
    bank.add_download("STA", b":20:X\r\n")
    for kind, call in exchanges(bank, c, fresh):
        bank.set_fault("drop_element", name="ReturnCode", parent=parent, count=1)
        with pytest.raises(ValueError, match="^missing element in the bank's answer: %s$" % element):
            call()
    assert not bank.uploads and c.last_trans_id is None
    # An error code in the header still reads as the error, body code or not.
    bank.set_fault("drop_element", name="ReturnCode", parent="body", count=1)
    bank.set_fault("technical", code="091002", count=1)
    with pytest.raises(T) as e:
        c.upload("CCT", b"<Document>pay</Document>")
    assert e.value.code == 91002


@pytest.mark.parametrize("text", ["0", "+00000", "000000000", " 000000", "\u0660" * 6])
def test_version_query_return_code_is_six_digits_too(bank, template_keys, text):
    c = new_client(bank, template_keys)
    bank.set_fault("hev_code", code=text)
    with pytest.raises(ValueError, match="^invalid SystemReturnCode/ReturnCode in the bank's answer: "):
        c.HEV()
    # Without a SystemReturnCode the versions are read as before.
    bank.clear_faults()
    bank.set_fault("drop_element", name="SystemReturnCode")
    assert c.HEV() == {"H004": "02.50"}


def test_time_out_and_size_cap(bank, template_keys):
    c = initialise(bank, new_client(bank, template_keys))
    P.configure_transport(timeout=1.0)
    bank.set_fault("delay", seconds=5)
    with pytest.raises(urllib.error.URLError) as e:
        F["EbicsRequestDownloadInit"](c, "STA").send()
    assert isinstance(e.value.reason, TimeoutError)
    bank.clear_faults()
    P.configure_transport(max_answer_size=1 << 20)
    bank.set_fault("oversized", size=3 << 20)
    with pytest.raises(urllib.error.URLError, match="exceeds the limit"):
        F["EbicsRequestDownloadInit"](c, "STA").send()


def test_logging_masked_at_debug_and_silent_at_info(bank, template_keys, caplog):
    bank.add_subscriber("PARTNER", "USER")
    c = new_client(bank, template_keys)
    caplog.set_level(logging.INFO, logger="ebics.client")
    c.INI()
    assert [r for r in caplog.records if r.name == "ebics.client"] == []
    caplog.clear()
    caplog.set_level(logging.DEBUG, logger="ebics.client")
    c.HIA()
    c.HPB()
    records = [r for r in caplog.records if r.name == "ebics.client"]
    assert [r.msg for r in records] == ["XML request:\n%s\n", "XML response:\n%s\n"] * 2
    hia_request, _, hpb_request, hpb_answer = [r.args[0] for r in records]
    assert "<OrderData>[...]</OrderData>" in hia_request
    assert "<ds:SignatureValue>[...]</ds:SignatureValue>" in hpb_request
    assert "<ds:DigestValue>[...]" not in hpb_request and "DigestValue>" in hpb_request
    assert "OrderData>[...]</" in hpb_answer and "TransactionKey>" in hpb_answer


def test_several_clients_in_threads(bank, template_keys):
    clients = [initialise(bank, new_client(bank, {}, userid="USER%d" % i), "USER%d" % i) for i in range(4)]
    errors, codes = [], []

    def run(c):
        try:
            for _ in range(3):
                try:
                    F["EbicsRequestDownloadInit"](c, "STA").send()
                except FN as e:
                    codes.append(e.code)
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=run, args=(c,)) for c in clients]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert errors == [] and codes == [90005] * 12


def test_proxy_variables(bank, template_keys, monkeypatch):
    import http.server
    seen, headers = [], []

    class Proxy(http.server.BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def do_POST(self):
            # A forward proxy gets the absolute URL and passes the body on.
            seen.append(self.path)
            headers.append(dict(self.headers))
            body = self.rfile.read(int(self.headers["Content-Length"]))
            opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
            req = urllib.request.Request(self.path, data=body, headers={"Content-Type": self.headers["Content-Type"]})
            answer = opener.open(req, timeout=30).read()
            self.send_response(200)
            self.send_header("Content-Length", str(len(answer)))
            self.end_headers()
            self.wfile.write(answer)

    import urllib.request
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Proxy)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        bank.add_subscriber("PARTNER", "USER")
        c = new_client(bank, template_keys)
        monkeypatch.setenv("http_proxy", "http://127.0.0.1:%d" % server.server_address[1])
        monkeypatch.delenv("no_proxy", raising=False)
        monkeypatch.delenv("NO_PROXY", raising=False)
        c.INI()
        assert seen == [bank.url]
        # What the library itself sends: the content type, and no 100-continue
        # round trip even for a body over a kilobyte.
        assert headers[0]["Content-Type"] == "text/xml; charset=UTF-8"
        assert "Expect" not in headers[0] and int(headers[0]["Content-Length"]) > 1024
        monkeypatch.setenv("no_proxy", "127.0.0.1")
        c.HIA()
        assert seen == [bank.url] and bank.state("PARTNER", "USER") == "ready"
    finally:
        server.shutdown()
        server.server_close()


def test_the_exchange_lets_other_threads_run(bank, template_keys):
    import time
    c = initialise(bank, new_client(bank, template_keys))
    bank.set_fault("delay", seconds=2)
    done = []
    t = threading.Thread(target=lambda: done.append(pytest.raises(FN, F["EbicsRequestDownloadInit"](c, "STA").send)))
    t.start()
    ticks, end = 0, time.monotonic() + 1.0
    while time.monotonic() < end:
        ticks += 1
        time.sleep(0.01)
    t.join(30)
    # Python code ran all along while the request waited for the bank.
    assert done and ticks > 50


@pytest.mark.parametrize("fault, options, message", [
    ("hpb_version", {"authentication": "X002", "encryption": "E001"},
     'Unsupported bank key version "E001" (E002 expected)'),
    ("hpb_version", {"authentication": "X001", "encryption": "E002"},
     'Unsupported bank key version "X001" (X002 expected)'),
    ("foreign_transaction_key", {}, "the transaction key cannot be decrypted with the user's encryption key (E002)"),
    ("drop_element", {"name": "TransactionKey"}, "missing element in the bank's answer: TransactionKey"),
    ("drop_element", {"name": "OrderData"}, "missing element in the bank's answer: OrderData"),
])
def test_broken_hpb_answers_store_nothing(bank, template_keys, tmp_path, fault, options, message):
    bank.add_subscriber("PARTNER", "USER")
    path = str(tmp_path / "keys.json")
    c = EbicsClient(path, "secret", bank.url, bank.host_id, "PARTNER", "USER")
    c.INI()
    c.HIA()
    before = open(path).read()
    # set_fault's own first parameter is called name, so drop_element's
    # option of that name goes in afterwards.
    bank.set_fault(fault, **{k: v for k, v in options.items() if k != "name"})
    if "name" in options:
        bank.faults[fault]["name"] = options["name"]
    with pytest.raises(ValueError) as e:
        c.HPB()
    assert str(e.value) == message
    assert not [k for k in c._keys if bank.host_id in k] and open(path).read() == before
    bank.clear_faults()
    c.HPB()
    assert len([k for k in c._keys if k.startswith("_" + bank.host_id)]) == 2
