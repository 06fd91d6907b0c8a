"""TestBank: the loopback EBICS bank, its HTTP(S) servers, state, fault switches and journal."""

import base64
import http.server
import shutil
import socket
import ssl
import tempfile
import threading
import time

from lxml import etree

from . import codes, crypto, documents as doc
from .orders import OrderHandling, Subscriber

FAULTS = {
    "no_auth_signature", "wrong_digest", "wrapped_digest", "wrong_signature", "other_key",
    "forged_header", "technical", "functional", "http_500", "redirect", "delay", "oversized",
    "doctype", "endless_download", "numeric_last_segment", "hev_code", "zip_bomb",
    "hpb_version", "foreign_transaction_key", "drop_element", "signed_info", "num_segments",
}

PATH = "/ebicsweb"
MAX_BODY = doc.MAX_REQUEST


class BankError(Exception):
    """Misuse of the test bank by a test (unknown subscriber, unknown fault)."""


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "ebicsbank/1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        self._plain(405, b"POST only\n")

    def do_POST(self):
        bank = self.server.bank
        length = self.headers.get("Content-Length")
        if length is None or not length.isdigit() or int(length) > MAX_BODY:
            self._plain(411 if length is None else 413, b"bad length\n")
            return
        body = self.rfile.read(int(length))
        if self.path.split("?")[0] != PATH:
            bank._record(body, None)
            self._plain(404, b"not found\n")
            return
        status, headers, chunks = bank._handle(body)
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.end_headers()
        try:
            for chunk in chunks:
                self.wfile.write(chunk)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            self.close_connection = True

    def _plain(self, status, text):
        self.send_response(status)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(text)))
        self.end_headers()
        self.wfile.write(text)


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = False

    def __init__(self, bank, context=None):
        self.bank = bank
        self.context = context
        http.server.ThreadingHTTPServer.__init__(self, ("127.0.0.1", 0), _Handler)

    def get_request(self):
        sock, addr = self.socket.accept()
        # Small answers would otherwise wait for the client's delayed ACK (about 40 ms each).
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if self.context is not None:
            sock.settimeout(30)
            sock = self.context.wrap_socket(sock, server_side=True, do_handshake_on_connect=False)
        return sock, addr

    def handle_error(self, request, client_address):
        pass  # a client that refuses our certificate is a test, not a fault of the bank


class TestBank(OrderHandling):
    """A loopback EBICS H004 bank on 127.0.0.1 (see tests/bank/README.md). One lock serialises
    the handling of requests; answers are written outside it, so a delayed answer holds up no
    other client."""

    __test__ = False  # not a pytest class

    def __init__(self, tls=False, host_id="EBICSTEST", segment_size=1048576, idle_timeout=600,
                 require_letter=False):
        self.tls = tls
        self.host_id = host_id
        self.segment_size = segment_size
        self.idle_timeout = idle_timeout
        self.require_letter = require_letter
        self.subscribers = {}
        self._keys = {"X002": crypto.new_rsa_key(), "E002": crypto.new_rsa_key()}
        self._other_key = None
        self._lock = threading.RLock()
        self._servers = {}
        self._threads = []
        self._stopped = threading.Event()
        self._tmp = None
        self.ca_file = None
        self._order_counter = 0
        self.faults = {}
        # False keeps `requests` empty (the count goes on): for benchmarks moving 100 MB.
        self.record_requests = True
        self._last_activity = time.monotonic()
        self.reset()

    @property
    def other_key(self):
        """An RSA key that is none of the bank's (made when a fault first needs it)."""
        if self._other_key is None:
            self._other_key = crypto.new_rsa_key()
        return self._other_key

    # --- lifecycle ---------------------------------------------------------------------------

    def start(self):
        if self._servers:
            return self
        self._stopped.clear()
        contexts = {"main": None}
        if self.tls:
            self._tmp = tempfile.mkdtemp(prefix="ebicsbank-")
            material = crypto.make_tls_material(self._tmp)
            self.ca_file = material["ca"]
            contexts = {name: self._context(*material[key]) for name, key in
                        (("main", "server"), ("wrong_host", "wrong_host"), ("untrusted", "untrusted"))}
        for name, context in contexts.items():
            server = _Server(self, context)
            self._servers[name] = server
            t = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.1},
                                 name="ebicsbank-%s" % name, daemon=True)
            t.start()
            self._threads.append(t)
        self._last_activity = time.monotonic()
        watchdog = threading.Thread(target=self._watch_idle, name="ebicsbank-idle", daemon=True)
        watchdog.start()
        self._threads.append(watchdog)
        return self

    @staticmethod
    def _context(cert, key):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.minimum_version = ssl.TLSVersion.TLSv1_2
        ctx.load_cert_chain(cert, key)
        return ctx

    def _watch_idle(self):
        while not self._stopped.wait(0.5):
            if time.monotonic() - self._last_activity > self.idle_timeout:
                self.stop()
                return

    def stop(self):
        self._stopped.set()
        servers, self._servers = self._servers, {}
        for server in servers.values():
            server.shutdown()
            server.server_close()
        current = threading.current_thread()
        for t in self._threads:
            if t is not current:
                t.join(5)
        self._threads = []
        if self._tmp:
            shutil.rmtree(self._tmp, ignore_errors=True)
            self._tmp = None
            self.ca_file = None

    @property
    def running(self):
        return bool(self._servers)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def _url(self, name):
        server = self._servers.get(name)
        if server is None:
            return None
        return "%s://127.0.0.1:%d%s" % ("https" if self.tls else "http", server.server_address[1], PATH)

    @property
    def port(self):
        return self._servers["main"].server_address[1] if self._servers else None

    @property
    def url(self):
        return self._url("main")

    @property
    def wrong_host_url(self):
        return self._url("wrong_host")

    @property
    def untrusted_url(self):
        return self._url("untrusted")

    # --- subscribers and keys ----------------------------------------------------------------

    def add_subscriber(self, partner_id, user_id, system_id=None, signatures_required=1):
        with self._lock:
            sub = Subscriber(partner_id, user_id, system_id, signatures_required)
            self.subscribers[(partner_id, user_id)] = sub
            return sub

    def _sub(self, partner_id, user_id):
        sub = self.subscribers.get((partner_id, user_id))
        if sub is None:
            raise BankError("no subscriber %s/%s" % (partner_id, user_id))
        return sub

    def state(self, partner_id, user_id):
        return self._sub(partner_id, user_id).state

    def activate(self, partner_id, user_id):
        with self._lock:
            sub = self._sub(partner_id, user_id)
            if sub.state != "initialised":
                raise BankError("%s/%s is %s, not initialised" % (partner_id, user_id, sub.state))
            sub.state = "ready"

    def suspend(self, partner_id, user_id):
        with self._lock:
            self._sub(partner_id, user_id).state = "suspended"

    def resume(self, partner_id, user_id):
        with self._lock:
            self._sub(partner_id, user_id).state = "ready"

    def user_key(self, partner_id, user_id, version):
        return self._sub(partner_id, user_id).keys.get(version)

    def bank_key(self, version):
        return self._keys[version]

    def bank_public_key(self, version):
        return self._keys[version].public_key()

    def bank_key_hash(self, version):
        return crypto.key_hash(self.bank_public_key(version))

    def bank_key_digest(self, version):
        return crypto.key_digest(self.bank_public_key(version))

    def new_order_id(self):
        self._order_counter += 1
        n = self._order_counter
        return "%s%03d" % (chr(ord("A") + n // 1000 % 26), n % 1000)

    @staticmethod
    def report_text(code):
        return codes.report_text(code)

    # --- queues --------------------------------------------------------------------------------

    def add_download(self, order_type, data, **match):
        unknown = set(match) - {"partner_id", "user_id", "start", "end", "params"}
        if unknown:
            raise BankError("unknown match keys %s" % sorted(unknown))
        if not isinstance(data, bytes):
            raise BankError("download data must be bytes")
        item = {"order_type": order_type, "data": data, "match": match, "confirmed": False}
        with self._lock:
            self.downloads.append(item)
        return item

    def add_pending_order(self, order_type, data, order_id=None, partner_id=None, user_id=None,
                          signatures_required=2, signers=(), originator=("PARTNER0", "USER0"),
                          transactions=None):
        with self._lock:
            order_id = order_id or self.new_order_id()
            self.pending_orders.append({
                "order_id": order_id, "order_type": order_type, "data": data,
                "digest": crypto.data_digest(data),
                "partner_id": partner_id or originator[0], "user_id": user_id or originator[1],
                "signatures_required": signatures_required, "signers": list(signers),
                "state": "pending", "signature_version": None, "timestamp": None,
                "transactions": transactions})
        return order_id

    # --- faults --------------------------------------------------------------------------------

    @property
    def fault(self):
        return next(iter(self.faults), None)

    @fault.setter
    def fault(self, name):
        self.clear_faults()
        if name:
            self.set_fault(name)

    def set_fault(self, name, /, **options):
        if name not in FAULTS:
            raise BankError("unknown fault %r" % name)
        with self._lock:
            self.faults[name] = dict(options)

    def clear_faults(self):
        with self._lock:
            self.faults = {}

    def take_fault(self, name, entry, consume=True):
        """The options of an active fault that applies to this request, else None."""
        options = self.faults.get(name)
        if options is None:
            return None
        if options.get("order_type") and options["order_type"] != entry.get("order_type"):
            return None
        if consume and options.get("count") is not None:
            options["count"] -= 1
            if options["count"] <= 0:
                del self.faults[name]
        return options

    # --- introspection -------------------------------------------------------------------------

    def reset(self):
        with self._lock:
            self.requests = []
            self._request_count = 0
            self.journal = []
            self.uploads = []
            self.downloads = []
            self.pending_orders = []
            self.transactions = {}
            self.nonces = set()
            self.faults = {}

    @property
    def request_count(self):
        return self._request_count

    def _record(self, body, entry):
        with self._lock:
            self._last_activity = time.monotonic()
            self._request_count += 1
            if self.record_requests:
                self.requests.append(body)
            if entry is not None:
                self.journal.append(entry)

    # --- one exchange ------------------------------------------------------------------------

    def _handle(self, body):
        with self._lock:
            answer, entry = self.process(body)
            self._record(body, entry)
            data = self._finish(answer, entry)
            http_faults = {name: self.take_fault(name, entry) for name in
                           ("http_500", "redirect", "delay", "oversized")}
        if http_faults["delay"] is not None:
            self._stopped.wait(http_faults["delay"].get("seconds", 5))
        headers = [("Content-Type", "text/xml; charset=UTF-8")]
        if http_faults["http_500"] is not None:
            text = b"internal server error\n"
            return 500, [("Content-Type", "text/plain"), ("Content-Length", str(len(text)))], [text]
        if http_faults["redirect"] is not None:
            location = http_faults["redirect"].get("location") or self.url + "/moved"
            return 302, [("Location", location), ("Content-Length", "0")], []
        if http_faults["oversized"] is not None:
            size = int(http_faults["oversized"].get("size", 64 << 20))
            return 200, headers + [("Content-Length", str(max(size, len(data))))], _padded(data, size)
        return 200, headers + [("Content-Length", str(len(data)))], [data]

    def _finish(self, answer, entry):
        """Applies the document faults, signs the answer and renders it."""
        kind = etree.QName(answer).localname
        if kind in ("ebicsResponse", "ebicsKeyManagementResponse"):
            mutable = answer.find(doc.q("header")).find(doc.q("mutable"))
            fault = self.take_fault("technical", entry)
            if fault is not None:
                code = fault.get("code", "091002")
                mutable.find(doc.q("ReturnCode")).text = code
                _report(mutable, fault.get("text"))
                entry["technical"] = code
            fault = self.take_fault("functional", entry)
            if fault is not None:
                code = fault.get("code", "090003")
                answer.find(doc.q("body")).find(doc.q("ReturnCode")).text = code
                if "text" in fault:
                    _report(mutable, fault.get("text"))
                entry["business"] = code
        fault = self.take_fault("drop_element", entry)
        if fault is not None:
            name = fault.get("name", "TransactionID")
            parent = fault.get("parent")
            for el in answer.iter():
                if isinstance(el.tag, str) and etree.QName(el).localname == name and (
                        parent is None or etree.QName(el.getparent()).localname == parent):
                    el.getparent().remove(el)
                    break
        if kind == "ebicsResponse":
            self._sign_answer(answer, entry)
        data = doc.render(answer)
        if self.take_fault("doctype", entry) is not None:
            decl, rest = data.split(b"?>", 1)
            data = decl + b'?>\n<!DOCTYPE %s [<!ENTITY bank "loopback">]>' % kind.encode() + rest
        return data

    def _sign_answer(self, answer, entry):
        key = self._keys["X002"]
        if self.take_fault("other_key", entry) is not None:
            key = self.other_key
        digest_text = None
        if self.take_fault("wrong_digest", entry) is not None:
            digest_text = base64.b64encode(b"\x00" * 32).decode("ascii")
        elif self.take_fault("wrapped_digest", entry) is not None:
            good = base64.b64encode(doc.auth_digest(answer)).decode("ascii")
            digest_text = good[:22] + "\n" + good[22:]
        doc.sign(answer, key, digest_text)
        auth = answer.find(doc.q("AuthSignature"))
        fault = self.take_fault("signed_info", entry)
        if fault is not None:
            # A SignedInfo that says something else, signed with the bank's own key.
            si = auth.find(doc.q("SignedInfo", doc.DS))
            ref = si.find(doc.q("Reference", doc.DS))
            change = fault.get("change")
            if change == "uri":
                ref.set("URI", "#xpointer(//*[@authenticate='false'])")
            elif change == "transform":
                ref.find(doc.q("Transforms", doc.DS))[0].set("Algorithm", "http://www.w3.org/2001/10/xml-exc-c14n#")
            elif change == "digest_method":
                ref.find(doc.q("DigestMethod", doc.DS)).set("Algorithm", "http://www.w3.org/2000/09/xmldsig#sha1")
            elif change == "second_reference":
                extra = etree.fromstring(etree.tostring(ref))
                extra.set("URI", "#other")
                si.append(extra)
            elif change == "reference_first":
                # The digest moves to a decoy first child; the real Reference keeps an empty one.
                decoy = etree.SubElement(si, doc.q("Object", doc.DS))
                si.remove(decoy)
                si.insert(0, decoy)
                dv = ref.find(doc.q("DigestValue", doc.DS))
                etree.SubElement(decoy, doc.q("DigestValue", doc.DS)).text = dv.text
                dv.text = "AAAA"
            elif change == "second_signed_info":
                auth.append(etree.fromstring(etree.tostring(si)))
            sv = auth.find(doc.q("SignatureValue", doc.DS))
            sv.text = base64.b64encode(crypto.sign_x002(key, doc.c14n(si))).decode("ascii")
        if self.take_fault("wrong_signature", entry) is not None:
            sv = auth.find(doc.q("SignatureValue", doc.DS))
            raw = bytearray(base64.b64decode(sv.text))
            raw[len(raw) // 2] ^= 0x01
            sv.text = base64.b64encode(bytes(raw)).decode("ascii")
        fault = self.take_fault("forged_header", entry)
        if fault is not None:
            forged = etree.fromstring(etree.tostring(answer.find(doc.q("header"))))
            del forged.attrib["authenticate"]
            m = forged.find(doc.q("mutable"))
            m.find(doc.q("ReturnCode")).text = "000000"
            m.find(doc.q("ReportText")).text = codes.report_text("000000")
            tid = forged.find(doc.q("static")).find(doc.q("TransactionID"))
            if tid is not None:
                tid.text = fault.get("transaction_id", "F" * 32)
            answer.insert(0, forged)
        if self.take_fault("no_auth_signature", entry) is not None:
            answer.remove(auth)


def _report(mutable, value):
    report = mutable.find(doc.q("ReportText"))
    if value is None:
        if report is not None:
            mutable.remove(report)
    else:
        if report is None:
            report = etree.SubElement(mutable, doc.q("ReportText"))
        report.text = value


def _padded(data, size):
    """A real answer padded with an XML comment to `size` bytes, in pieces."""
    yield data
    left = size - len(data)
    if left <= 0:
        return
    if left < 8:
        yield b" " * left
        return
    yield b"<!--"
    left -= 7
    block = b"x" * (1 << 20)
    while left > 0:
        n = min(left, len(block))
        yield block[:n]
        left -= n
    yield b"-->"
