"""What the bank does with a request: key management, transactions, distributed signature."""

import base64
import binascii
import datetime
import os

from lxml import etree

from . import crypto, documents as doc
from .codes import OK, Refusal
from .documents import DS, H004, S001, child, text

TIMESTAMP_TOLERANCE = datetime.timedelta(hours=1)
MAX_ORDER_DATA = 512 << 20
HV_DOWNLOADS = ("HVU", "HVZ", "HVD", "HVT")
KEYLEN_MIN = 1536
MAX_UPLOAD_SEGMENT = 1048576   # base64 characters of order data in one upload segment


class Subscriber:
    def __init__(self, partner_id, user_id, system_id=None, signatures_required=1):
        self.partner_id = partner_id
        self.user_id = user_id
        self.system_id = system_id
        self.signatures_required = signatures_required
        self.state = "new"
        self.ini = False
        self.hia = False
        self.keys = {}          # version -> public key
        self.signature_version = None

    @property
    def ident(self):
        return (self.partner_id, self.user_id)


class Transaction:
    def __init__(self, kind, subscriber, order_type):
        self.id = os.urandom(16).hex().upper()
        self.kind = kind                      # "upload" or "download"
        self.subscriber = subscriber
        self.order_type = order_type
        self.segments = []                    # download: base64 pieces; upload: received pieces
        self.num_segments = 0
        self.key = None
        self.signature = None                 # upload: (version, signature bytes)
        self.order_id = None
        self.params = {}
        self.entry = None                     # download: the queue entry delivered
        self.finished = False


def _b64(data):
    return base64.b64encode(data).decode("ascii")


def _b64decode(value, what):
    try:
        return base64.b64decode("".join((value or "").split()), validate=True)
    except (binascii.Error, ValueError):
        raise Refusal("090004", True, "%s is no base64" % what)


def _parse_timestamp(value):
    value = value.strip()
    if value.endswith("Z"):
        value = value[:-1] + "+00:00"
    ts = datetime.datetime.fromisoformat(value)
    if ts.tzinfo is None:
        ts = ts.replace(tzinfo=datetime.timezone.utc)
    return ts


def order_params(static):
    """Order parameters of an initialisation request as a dict: StandardOrderParams' DateRange
    as {"start", "end"}, other *OrderParams as {local name: text}."""
    details = child(static, "OrderDetails")
    params = {}
    for el in details:
        name = etree.QName(el).localname
        if not name.endswith("OrderParams"):
            continue
        date_range = child(el, "DateRange")
        if date_range is not None:
            params["start"] = text(date_range, "Start")
            params["end"] = text(date_range, "End")
        for c in el:
            if not isinstance(c.tag, str):
                continue
            local = etree.QName(c).localname
            if local == "DateRange":
                continue
            if local == "Parameter":
                params.setdefault("parameters", {})[text(c, "Name")] = text(c, "Value")
            elif len(c):
                params[local] = {etree.QName(g).localname: (g.text or "") for g in c}
            else:
                params[local] = dict(c.attrib) if c.attrib else (c.text or "")
    return params


class OrderHandling:
    """The bank's order logic; TestBank adds the server, state and fault switches."""

    # --- entry point -------------------------------------------------------------------------

    def process(self, body):
        """Handles one request body; returns (answer root element, journal entry)."""
        entry = {"kind": None, "order_type": None, "phase": None, "technical": None,
                 "business": None, "partner_id": None, "user_id": None, "transaction_id": None,
                 "valid": False}
        try:
            root = doc.parse(body)
        except doc.XMLRefused:
            return self._error_answer("ebicsResponse", "Initialisation", Refusal("091010"), entry), entry
        kind = etree.QName(root).localname
        entry["kind"] = kind
        phase = text(root, "header", "mutable", "TransactionPhase") if kind == "ebicsRequest" else None
        entry["phase"] = phase
        static = child(root, "header", "static")
        entry["order_type"] = text(static, "OrderDetails", "OrderType")
        entry["partner_id"] = text(static, "PartnerID")
        entry["user_id"] = text(static, "UserID")
        try:
            if kind not in ("ebicsHEVRequest", "ebicsUnsecuredRequest", "ebicsUnsignedRequest",
                            "ebicsNoPubKeyDigestsRequest", "ebicsRequest"):
                raise Refusal("091010", reason="unknown root %s" % kind)
            error = doc.validate(root)
            if error is not None:
                raise Refusal("091010", reason=error)
            entry["valid"] = True
            if kind == "ebicsHEVRequest":
                return self._hev(root, entry), entry
            if text(static, "HostID") != self.host_id:
                raise Refusal("091011")
            if kind == "ebicsUnsecuredRequest":
                answer = self._unsecured(root, static, entry)
            elif kind == "ebicsUnsignedRequest":
                raise Refusal("091006", reason="unsigned requests are not supported")
            elif kind == "ebicsNoPubKeyDigestsRequest":
                answer = self._hpb(root, static, entry)
            elif phase == "Initialisation":
                answer = self._initialisation(root, static, entry)
            else:
                answer = self._continuation(root, static, phase, entry)
        except Refusal as r:
            answer = self._error_answer(kind, phase or "Initialisation", r, entry)
        except Exception as e:  # a request the checks above let through, or a fault of the bank
            answer = self._error_answer(kind, phase or "Initialisation",
                                        Refusal("061099", reason="%s: %s" % (type(e).__name__, e)), entry)
        return answer, entry

    def _error_answer(self, kind, phase, refusal, entry):
        code, body_code = (OK, refusal.code) if refusal.business else (refusal.code, OK)
        entry["technical"], entry["business"] = code, body_code
        entry["reason"] = refusal.reason
        if kind == "ebicsHEVRequest":
            return doc.hev_response(code, self.report_text(code), [])
        if kind in ("ebicsUnsecuredRequest", "ebicsNoPubKeyDigestsRequest", "ebicsUnsignedRequest"):
            return doc.keymgmt_response(code, self.report_text(code if not refusal.business else body_code), body_code)
        if phase not in ("Initialisation", "Transfer", "Receipt"):
            phase = "Initialisation"
        report = self.report_text(code if not refusal.business else body_code)
        return doc.response(phase, code, report, body_code, transaction_id=entry.get("transaction_id"))

    # --- subscribers and security checks ----------------------------------------------------

    def _subscriber(self, static, states=None):
        """The subscriber the request names; with `states`, it must be in one of them."""
        partner, user = text(static, "PartnerID"), text(static, "UserID")
        sub = self.subscribers.get((partner, user))
        if sub is None or (sub.system_id or None) != (text(static, "SystemID") or None):
            raise Refusal("091003", reason="unknown subscriber %s/%s" % (partner, user))
        if states is not None and sub.state not in states:
            raise Refusal("091002", reason="subscriber state %s" % sub.state)
        return sub

    def _authenticate(self, root, sub):
        try:
            doc.verify(root, sub.keys["X002"])
        except doc.AuthFailure as e:
            raise Refusal("061001", reason=str(e))

    def _check_replay(self, static):
        nonce, stamp = text(static, "Nonce"), text(static, "Timestamp")
        try:
            ts = _parse_timestamp(stamp)
        except ValueError:
            raise Refusal("091010", reason="timestamp")
        now = datetime.datetime.now(datetime.timezone.utc)
        if abs(now - ts) > TIMESTAMP_TOLERANCE:
            raise Refusal("091103", reason="timestamp out of range")
        if nonce.upper() in self.nonces:
            raise Refusal("091103", reason="nonce seen before")
        self.nonces.add(nonce.upper())

    # --- version query and key management ---------------------------------------------------

    def _hev(self, root, entry):
        if text(root, "HostID", ns=doc.H000) != self.host_id:
            entry["technical"] = "091011"
            return doc.hev_response("091011", self.report_text("091011"), [])
        code, report = OK, self.report_text(OK)
        fault = self.take_fault("hev_code", entry)
        if fault is not None:
            code = fault.get("code", "061001")
            report = fault.get("text", self.report_text(code))
        entry["technical"] = code
        return doc.hev_response(code, report, [("H004", "02.50")] if code == OK else [])

    def _unsecured(self, root, static, entry):
        order_type = text(static, "OrderDetails", "OrderType")
        if order_type not in ("INI", "HIA"):
            raise Refusal("091005", reason="order type %s in an unsecured request" % order_type)
        allowed = ("new", "hia") if order_type == "INI" else ("new", "ini")
        sub = self._subscriber(static, allowed)
        data = crypto_unpack_plain(text(root, "body", "DataTransfer", "OrderData"))
        try:
            order = doc.parse(data)
        except doc.XMLRefused:
            raise Refusal("090004", True, "order data is no XML")
        error = doc.validate(order)
        if error is not None:
            raise Refusal("090004", True, error)
        if order_type == "INI":
            if order.tag != doc.q("SignaturePubKeyOrderData", S001):
                raise Refusal("090004", True, "INI needs SignaturePubKeyOrderData")
            ns = S001
            info = child(order, "SignaturePubKeyInfo", ns=ns)
            keys = [(text(info, "SignatureVersion", ns=ns), info, "091201", "091204",
                     crypto.SIGNATURE_VERSIONS)]
        else:
            if order.tag != doc.q("HIARequestOrderData"):
                raise Refusal("090004", True, "HIA needs HIARequestOrderData")
            ns = H004
            auth = child(order, "AuthenticationPubKeyInfo")
            enc = child(order, "EncryptionPubKeyInfo")
            keys = [(text(auth, "AuthenticationVersion"), auth, "091202", "091205", ("X002",)),
                    (text(enc, "EncryptionVersion"), enc, "091203", "091206", ("E002",))]
        if (text(order, "PartnerID", ns=ns), text(order, "UserID", ns=ns)) != sub.ident:
            raise Refusal("091120", True, "order data names another subscriber")
        found = {}
        for version, info, bad_version, bad_length, versions in keys:
            if version not in versions:
                raise Refusal(bad_version, True, "key version %s" % version)
            rsa_value = child(info, "PubKeyValue", ns=ns).find(doc.q("RSAKeyValue", DS))
            if rsa_value is None:
                raise Refusal("090004", True, "no RSAKeyValue")
            try:
                key = crypto.public_key_from_b64(text(rsa_value, "Modulus", ns=DS),
                                                 text(rsa_value, "Exponent", ns=DS))
            except ValueError as e:
                raise Refusal("090004", True, str(e))
            if key.key_size < KEYLEN_MIN:
                raise Refusal(bad_length, True, "%d bit key" % key.key_size)
            found[version] = key
        sub.keys.update(found)
        if order_type == "INI":
            sub.ini = True
            sub.signature_version = keys[0][0]
        else:
            sub.hia = True
        if sub.ini and sub.hia:
            sub.state = "initialised" if self.require_letter else "ready"
        else:
            sub.state = "ini" if sub.ini else "hia"
        entry["technical"], entry["business"] = OK, OK
        return doc.keymgmt_response(OK, self.report_text(OK), OK, order_id=self.new_order_id())

    def _hpb(self, root, static, entry):
        order_type = text(static, "OrderDetails", "OrderType")
        sub = self._subscriber(static)
        if "X002" not in sub.keys:
            raise Refusal("091002", reason="no authentication key yet")
        self._authenticate(root, sub)
        self._check_replay(static)
        if order_type != "HPB":
            raise Refusal("091005", reason="order type %s without bank key digests" % order_type)
        if sub.state != "ready":
            raise Refusal("091002", reason="subscriber state %s" % sub.state)
        versions = ("X002", "E002")
        fault = self.take_fault("hpb_version", entry)
        if fault is not None:
            versions = (fault.get("authentication", "X002"), fault.get("encryption", "E001"))
        order = doc.hpb_order_data(self.host_id, self.bank_public_key("X002"),
                                   self.bank_public_key("E002"), versions)
        key = crypto.new_transaction_key()
        transfer = (_b64(crypto.key_digest(sub.keys["E002"])), self._encrypted_key(sub, key, entry),
                    crypto.pack(doc.render(order), key))
        entry["technical"], entry["business"] = OK, OK
        return doc.keymgmt_response(OK, self.report_text(OK), OK, transfer=transfer)

    # --- transactions ------------------------------------------------------------------------

    def _initialisation(self, root, static, entry):
        sub = self._subscriber(static)
        if "X002" not in sub.keys:
            raise Refusal("091002", reason="no authentication key yet")
        self._authenticate(root, sub)
        self._check_replay(static)
        if sub.state != "ready":
            raise Refusal("091002", reason="subscriber state %s" % sub.state)
        digests = child(static, "BankPubKeyDigests")
        for name, version in (("Authentication", "X002"), ("Encryption", "E002")):
            el = child(digests, name)
            if el.get("Version") != version or \
                    _b64decode(el.text, name) != crypto.key_digest(self.bank_public_key(version)):
                raise Refusal("091008", reason="bank key digest %s" % name)
        order_type = text(static, "OrderDetails", "OrderType")
        params = order_params(static)
        transfer = child(root, "body", "DataTransfer")
        if transfer is not None:
            return self._upload_init(root, static, sub, order_type, params, transfer, entry)
        return self._download_init(sub, order_type, params, entry)

    def _continuation(self, root, static, phase, entry):
        tid = text(static, "TransactionID")
        entry["transaction_id"] = tid
        tx = self.transactions.get(tid)
        if tx is None or tx.finished:
            raise Refusal("091101", reason="unknown transaction %s" % tid)
        entry["order_type"] = tx.order_type
        entry["partner_id"], entry["user_id"] = tx.subscriber.ident
        self._authenticate(root, tx.subscriber)
        if tx.subscriber.state != "ready":
            raise Refusal("091002", reason="subscriber state %s" % tx.subscriber.state)
        if phase == "Receipt":
            if tx.kind != "download":
                raise Refusal("091113", reason="receipt for an upload")
            return self._receipt(root, tx, entry)
        if tx.kind == "upload":
            return self._upload_transfer(root, tx, entry)
        return self._download_transfer(root, tx, entry)

    def _encrypted_key(self, sub, key, entry):
        """The transaction key encrypted for the subscriber's E002 (or, as a fault, another key)."""
        target = sub.keys["E002"]
        if self.take_fault("foreign_transaction_key", entry) is not None:
            target = self.other_key.public_key()
        return _b64(crypto.rsa_encrypt(target, key))

    def _ok(self, entry, business=OK):
        entry["technical"], entry["business"] = OK, business

    # uploads

    def _upload_init(self, root, static, sub, order_type, params, transfer, entry):
        if order_type in HV_DOWNLOADS or order_type in ("HPB", "INI", "HIA"):
            raise Refusal("091005", reason="%s is no upload" % order_type)
        dei = child(transfer, "DataEncryptionInfo")
        digest = child(dei, "EncryptionPubKeyDigest")
        if digest.get("Version") != "E002" or \
                _b64decode(digest.text, "EncryptionPubKeyDigest") != crypto.key_digest(self.bank_public_key("E002")):
            raise Refusal("091008", reason="EncryptionPubKeyDigest")
        try:
            key = crypto.rsa_decrypt(self.bank_key("E002"), _b64decode(text(dei, "TransactionKey"), "TransactionKey"))
        except ValueError:
            raise Refusal("091113", reason="transaction key does not decrypt")
        if len(key) != 16:
            raise Refusal("091113", reason="transaction key of %d bytes" % len(key))
        try:
            sig_doc = doc.parse(crypto.unpack(text(transfer, "SignatureData"), key))
        except (ValueError, doc.XMLRefused) as e:
            raise Refusal("091111", True, "signature data: %s" % e)
        error = doc.validate(sig_doc) if sig_doc.tag == doc.q("UserSignatureData", S001) else \
            "root %s" % sig_doc.tag
        if error is not None:
            raise Refusal("091111", True, "signature data: %s" % error)
        sigs = sig_doc.findall(doc.q("OrderSignatureData", S001))
        if len(sigs) != 1:
            raise Refusal("091111", True, "expected one OrderSignatureData")
        sig = sigs[0]
        if (text(sig, "PartnerID", ns=S001), text(sig, "UserID", ns=S001)) != sub.ident:
            raise Refusal("091304", True, "signer is not the subscriber")
        version = text(sig, "SignatureVersion", ns=S001)
        if version != sub.signature_version:
            raise Refusal("091301", True, "signature version %s, key is %s" % (version, sub.signature_version))
        signature = _b64decode(text(sig, "SignatureValue", ns=S001), "SignatureValue")
        num = int(text(static, "NumSegments"))
        tx = Transaction("upload", sub, order_type)
        tx.key, tx.num_segments, tx.signature, tx.params = key, num, (version, signature), params
        entry["transaction_id"] = tx.id
        if num == 0:
            order_id = self._finish_upload(tx, b"")
            self._ok(entry)
            return doc.response("Initialisation", OK, self.report_text(OK), transaction_id=tx.id,
                                order_id=order_id)
        tx.order_id = self.new_order_id()
        self.transactions[tx.id] = tx
        self._ok(entry)
        return doc.response("Initialisation", OK, self.report_text(OK), transaction_id=tx.id,
                            order_id=tx.order_id)

    def _upload_transfer(self, root, tx, entry):
        seg = child(root, "header", "mutable", "SegmentNumber")
        if seg is None:
            raise Refusal("091113", reason="upload transfer without SegmentNumber")
        number = int(seg.text)
        last = seg.get("lastSegment") in ("true", "1")
        if number != len(tx.segments) + 1 or number > tx.num_segments:
            raise Refusal("091104", reason="segment %d, expected %d of %d" % (number, len(tx.segments) + 1, tx.num_segments))
        if last != (number == tx.num_segments):
            raise Refusal("091113", reason="lastSegment %s on segment %d of %d" % (seg.get("lastSegment"), number, tx.num_segments))
        piece = text(root, "body", "DataTransfer", "OrderData")
        if piece is None:
            raise Refusal("091113", reason="no OrderData")
        if len(piece) > MAX_UPLOAD_SEGMENT:
            raise Refusal("091009", reason="segment of %d characters" % len(piece))
        tx.segments.append(piece)
        entry["transaction_id"] = tx.id
        if last:
            tx.finished = True
            try:
                data = crypto.unpack("".join(tx.segments), tx.key, MAX_ORDER_DATA)
            except ValueError as e:
                raise Refusal("090004", True, "order data: %s" % e)
            self._finish_upload(tx, data)
        self._ok(entry)
        return doc.response("Transfer", OK, self.report_text(OK), transaction_id=tx.id,
                            segment=number, last=last)

    def _finish_upload(self, tx, data):
        """Verifies the electronic signature and files the order; returns its order id."""
        version, signature = tx.signature
        sub = tx.subscriber
        key = sub.keys[version]
        order_id = tx.order_id or self.new_order_id()
        if tx.order_type in ("HVE", "HVS"):
            self._sign_pending(tx, key, version, signature)
        elif not crypto.verify_es(version, key, signature, b" " if tx.order_type == "SPR" else data):
            raise Refusal("091301", True, "electronic signature does not verify")
        upload = {"order_type": tx.order_type, "order_id": order_id, "data": data,
                  "signature_version": version, "params": tx.params, "partner_id": sub.partner_id,
                  "user_id": sub.user_id, "transaction_id": tx.id, "segments": len(tx.segments)}
        if tx.order_type == "SPR":
            sub.state = "suspended"
        if tx.order_type not in ("HVE", "HVS", "SPR") and sub.signatures_required > 1:
            self.pending_orders.append({
                "order_id": order_id, "order_type": tx.order_type, "data": data,
                "digest": crypto.data_digest(data), "partner_id": sub.partner_id,
                "user_id": sub.user_id, "signatures_required": sub.signatures_required,
                "signers": [sub.ident], "state": "pending", "signature_version": version,
                "timestamp": _now_text(), "upload": upload})
        else:
            self.uploads.append(upload)
        return order_id

    def _sign_pending(self, tx, key, version, signature):
        p = tx.params
        order = self.find_pending(p.get("OrderID"), p.get("OrderType"), p.get("PartnerID"))
        if order is None:
            raise Refusal("091114", True, "no pending order %s" % p.get("OrderID"))
        if tx.subscriber.ident in order["signers"]:
            raise Refusal("091306", True, "already signed by %s/%s" % tx.subscriber.ident)
        if not crypto.verify_digest_signature(version, key, signature, order["digest"]):
            raise Refusal("091301", True, "signature over the DataDigest does not verify")
        if tx.order_type == "HVS":
            order["state"] = "cancelled"
            order["cancelled_by"] = tx.subscriber.ident
            return
        order["signers"].append(tx.subscriber.ident)
        if len(order["signers"]) >= order["signatures_required"]:
            order["state"] = "done"
            self.uploads.append(order.get("upload") or {
                "order_type": order["order_type"], "order_id": order["order_id"],
                "data": order["data"], "signature_version": order.get("signature_version"),
                "params": {}, "partner_id": order["partner_id"], "user_id": order.get("user_id"),
                "transaction_id": None, "segments": 0})

    def find_pending(self, order_id, order_type=None, partner_id=None):
        for order in self.pending_orders:
            if order["state"] == "pending" and order["order_id"] == order_id and \
                    (order_type is None or order["order_type"] == order_type) and \
                    (partner_id is None or order["partner_id"] == partner_id):
                return order
        return None

    # downloads

    def _download_init(self, sub, order_type, params, entry):
        if order_type in ("HVE", "HVS", "SPR", "INI", "HIA", "HPB"):
            raise Refusal("091005", reason="%s is no download" % order_type)
        fault = self.take_fault("zip_bomb", entry)
        if fault is not None:
            from . import fixtures
            data, item = fixtures.zip_bomb(fault.get("size", 2 << 30)), None
        elif order_type in HV_DOWNLOADS:
            data, item = self._hv_download(sub, order_type, params), None
        else:
            item = self.match_download(sub, order_type, params)
            if item is None:
                raise Refusal("090005", True, "nothing queued for %s" % order_type)
            data = item["data"]
        tx = Transaction("download", sub, order_type)
        tx.key = crypto.new_transaction_key()
        tx.entry = item
        tx.params = params
        packed = crypto.pack(data, tx.key)
        size = max(1, int(self.segment_size))
        tx.segments = [packed[i:i + size] for i in range(0, len(packed), size)] or [""]
        tx.num_segments = len(tx.segments)
        self.transactions[tx.id] = tx
        entry["transaction_id"] = tx.id
        self._ok(entry)
        transfer = (_b64(crypto.key_digest(sub.keys["E002"])), self._encrypted_key(sub, tx.key, entry),
                    tx.segments[0])
        return self._segment_answer("Initialisation", tx, 1, transfer, entry)

    def _segment_answer(self, phase, tx, number, transfer, entry):
        last = number >= tx.num_segments
        last_text = None
        endless = self.take_fault("endless_download", entry, consume=False)
        if endless is not None:
            last = False
        if self.take_fault("numeric_last_segment", entry, consume=False) is not None:
            last_text = "1" if last else "0"
        num = tx.num_segments
        if endless is not None and endless.get("num_segments"):
            num = endless["num_segments"]
        if phase == "Initialisation":
            fault = self.take_fault("num_segments", entry)
            if fault is not None:
                num = fault.get("value", "0")
        return doc.response(phase, OK, self.report_text(OK), transaction_id=tx.id,
                            num_segments=num if phase == "Initialisation" else None,
                            segment=number, last=last, transfer=transfer, last_text=last_text)

    def _download_transfer(self, root, tx, entry):
        seg = child(root, "header", "mutable", "SegmentNumber")
        if seg is None:
            raise Refusal("091113", reason="download transfer without SegmentNumber")
        number = int(seg.text)
        endless = self.take_fault("endless_download", entry, consume=False)
        if number < 2 or (number > tx.num_segments and endless is None):
            raise Refusal("091104", reason="segment %d of %d" % (number, tx.num_segments))
        piece = tx.segments[min(number, tx.num_segments) - 1]
        self._ok(entry)
        return self._segment_answer("Transfer", tx, number, (None, None, piece), entry)

    def _receipt(self, root, tx, entry):
        code = text(root, "body", "TransferReceipt", "ReceiptCode")
        tx.finished = True
        if code == "0":
            if tx.entry is not None:
                tx.entry["confirmed"] = True
            result = "011000"
        else:
            result = "011001"
        entry["technical"], entry["business"] = result, OK
        entry["receipt"] = code
        return doc.response("Receipt", result, self.report_text(result), transaction_id=tx.id)

    def match_download(self, sub, order_type, params):
        for item in self.downloads:
            if item["order_type"] != order_type or item["confirmed"]:
                continue
            match = item["match"]
            if "partner_id" in match and match["partner_id"] != sub.partner_id:
                continue
            if "user_id" in match and match["user_id"] != sub.user_id:
                continue
            if "start" in match and match["start"] != params.get("start"):
                continue
            if "end" in match and match["end"] != params.get("end"):
                continue
            if "params" in match and any(params.get(k) != v for k, v in match["params"].items()):
                continue
            return item
        return None

    # distributed signature listings

    def _hv_download(self, sub, order_type, params):
        pending = [o for o in self.pending_orders if o["state"] == "pending"]
        if order_type in ("HVU", "HVZ"):
            wanted = (params.get("OrderTypes") or "").split()
            orders = [o for o in pending if not wanted or o["order_type"] in wanted]
            if not orders:
                raise Refusal("090005", True, "no pending orders")
            return doc.render(hv_listing(order_type, orders, sub))
        order = self.find_pending(params.get("OrderID"), params.get("OrderType"), params.get("PartnerID"))
        if order is None:
            raise Refusal("091114", True, "no pending order %s" % params.get("OrderID"))
        if order_type == "HVD":
            return doc.render(hvd_order_data(order, sub))
        flags = params.get("OrderFlags") or {}
        if isinstance(flags, dict) and flags.get("completeOrderData") in ("true", "1"):
            return order["data"]
        return doc.render(hvt_order_data(order))


def crypto_unpack_plain(value):
    try:
        return crypto.unpack(value or "", None, 1 << 20)
    except (ValueError, binascii.Error) as e:
        raise Refusal("090004", True, "order data: %s" % e)


def _now_text():
    return datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def _signer_infos(parent, order):
    for partner, user in order["signers"]:
        info = doc.E(parent, "SignerInfo")
        doc.E(info, "PartnerID", partner)
        doc.E(info, "UserID", user)
        doc.E(info, "Timestamp", order.get("timestamp") or _now_text())
        doc.E(info, "Permission", AuthorisationLevel="E")


def _signing(parent, order, sub):
    ready = "false" if sub.ident in order["signers"] else "true"
    doc.E(parent, "SigningInfo", readyToBeSigned=ready,
          NumSigRequired=order["signatures_required"], NumSigDone=len(order["signers"]))
    _signer_infos(parent, order)
    orig = doc.E(parent, "OriginatorInfo")
    doc.E(orig, "PartnerID", order["partner_id"])
    doc.E(orig, "UserID", order.get("user_id") or "USER0")
    doc.E(orig, "Timestamp", order.get("timestamp") or _now_text())


def hv_listing(order_type, orders, sub):
    root = etree.Element(doc.q(order_type + "ResponseOrderData"), nsmap={None: H004})
    for o in orders:
        details = doc.E(root, "OrderDetails")
        doc.E(details, "OrderType", o["order_type"])
        doc.E(details, "OrderID", o["order_id"])
        if order_type == "HVZ":
            doc.E(details, "DataDigest", _b64(o["digest"]),
                  SignatureVersion=sub.signature_version or "A006")
            doc.E(details, "OrderDataAvailable", "true")
        doc.E(details, "OrderDataSize", max(1, len(o["data"])))
        if order_type == "HVZ":
            doc.E(details, "OrderDetailsAvailable", "true")
        _signing(details, o, sub)
    return root


def hvd_order_data(order, sub):
    root = etree.Element(doc.q("HVDResponseOrderData"), nsmap={None: H004})
    doc.E(root, "DataDigest", _b64(order["digest"]), SignatureVersion=sub.signature_version or "A006")
    display = "Order %s (%s), %d bytes" % (order["order_id"], order["order_type"], len(order["data"]))
    doc.E(root, "DisplayFile", _b64(display.encode("utf-8")))
    doc.E(root, "OrderDataAvailable", "true")
    doc.E(root, "OrderDataSize", max(1, len(order["data"])))
    doc.E(root, "OrderDetailsAvailable", "true")
    _signer_infos(root, order)
    return root


def hvt_order_data(order):
    root = etree.Element(doc.q("HVTResponseOrderData"), nsmap={None: H004})
    infos = order.get("transactions") or [
        {"debtor": "DE02120300000000202051", "creditor": "DE89370400440532013000",
         "bic": "BYLADEM1001", "amount": "1.00", "purpose": "order %s" % order["order_id"]}]
    doc.E(root, "NumOrderInfos", len(infos))
    for t in infos:
        info = doc.E(root, "OrderInfo")
        for role, iban in (("Originator", t["debtor"]), ("Recipient", t["creditor"])):
            acc = doc.E(info, "AccountInfo")
            doc.E(acc, "AccountNumber", iban, Role=role, international="true")
            doc.E(acc, "BankCode", t.get("bic", "BYLADEM1001"), Role=role, international="true")
        doc.E(info, "Amount", t["amount"], Currency="EUR")
        doc.E(info, "Description", t.get("purpose", ""), Type="Purpose")
    return root
