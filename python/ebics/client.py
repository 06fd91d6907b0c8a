"""EBICS client module of the ebics package.

This module defines the main EBICS client class."""


def __init__(public):
    import logging

    logger = logging.getLogger(__name__)
    logger.debug("load module %s", __name__)

    import io

    from ebics import _core
    from ebics import __version__
    from ebics._utils import XML
    from ebics.sepa import SEPACreditTransfer, SEPADirectDebit
    from ebics.swift import parse_mt940

    _c = _core.client
    _cp = _core.client.protocol
    _co = _core.client.orders

    @public
    def __load__():
        PRODUCT_NAME = "Norvane %s, Tesmar" % __version__
        _cp.set_product_name(PRODUCT_NAME)

        def nonce(size=16):
            return _c.nonce(size)

        def aes_encrypt(data, key, derivate_key=False):
            return _c.aes_encrypt(data, key, derivate_key)

        def aes_decrypt(data, key, derivate_key=False):
            return _c.aes_decrypt(data, key, derivate_key)

        def pack(data, aes_key=None):
            return _c.pack(data, aes_key)

        def unpack(data, aes_key=None):
            return _c.unpack(data, aes_key)

        EbicsKey = _c.EbicsKey

        DISTINCT_ORDER_PARAMS = {}
        _cp.set_order_params_table(DISTINCT_ORDER_PARAMS)

        def standard_order_params(method):
            DISTINCT_ORDER_PARAMS[method.__name__] = "Standard"
            return method

        def generic_order_params(method):
            DISTINCT_ORDER_PARAMS[method.__name__] = "Generic"
            return method

        def distinct_order_params(method):
            DISTINCT_ORDER_PARAMS[method.__name__] = method.__name__
            return method

        DISCARD_DATA = []

        def discard_data(method):
            DISCARD_DATA.append(method.__name__)
            return method

        _co.set_discard_data_list(DISCARD_DATA)

        def create_date_params(start, end):
            return _co.create_date_params(start, end)

        def extract_zipfile(file, parse_xml=False):
            file.seek(0)
            return _co.extract_zipfile(file.read(), parse_xml)

        def _parsed_xml(data, parsed):
            return XML(data).to_dict() if parsed else data

        @public
        class EbicsClient(object):
            """Main EBICS client class."""

            _PROTOCOL_VERSIONS = dict(_c.Client.PROTOCOL_VERSIONS)
            _DISCARD_DATA = DISCARD_DATA
            _DISTINCT_ORDER_PARAMS = DISTINCT_ORDER_PARAMS

            def __init__(self, keys, passphrase, url, hostid, partnerid, userid,
                         systemid=None, keyversion="A006", version="H004"):
                """Initializes the EBICS client.

                keys: The path to a key file or a dictionary of keys. If the
                key file does not exist or the dictionary is empty, new
                2048-bit keys are created.
                passphrase: The passphrase by which all keys are encrypted
                and decrypted.
                url: The URL of the EBICS server.
                hostid: The HostID of the bank.
                partnerid: The assigned PartnerID (Kunden-ID).
                userid: The assigned UserID (Teilnehmer-ID).
                systemid: The assigned SystemID (usually unused).
                keyversion: The key version of the electronic signature.
                Supported versions are A005 and A006 (the default).
                version: The EBICS protocol version; the only supported one
                is H004 (EBICS 2.5).
                """
                self._native = _c.Client(keys, passphrase, url, hostid, partnerid, userid,
                                         systemid, keyversion, version)
                self._version = version
                self._url = url
                self._hostid = hostid
                self._partnerid = partnerid
                self._userid = userid
                self._systemid = systemid

            version = property(lambda self: self._version,
                               doc="The EBICS protocol version (read-only).")
            url = property(lambda self: self._url,
                           doc="The URL of the EBICS server (read-only).")
            hostid = property(lambda self: self._hostid,
                              doc="The HostID of the bank (read-only).")
            partnerid = property(lambda self: self._partnerid,
                                 doc="The PartnerID of the EBICS account (read-only).")
            userid = property(lambda self: self._userid,
                              doc="The UserID of the EBICS account (read-only).")
            systemid = property(lambda self: self._systemid,
                                doc="The SystemID of the EBICS account (read-only).")
            keyfile = property(lambda self: self._native.keyfile,
                               doc="The path to the key file (read-only).")
            last_trans_id = property(lambda self: self._native.last_tid,
                                     doc="This attribute stores the transaction id of the "
                                         "last download process (read-only).")

            # The fields the request layer reads.
            _keys = property(lambda self: self._native.keys)
            _keyfile = property(lambda self: self._native.keyfile)
            _last_tid = property(lambda self: self._native.last_tid)
            _keyA = property(lambda self: self._native.keyA)
            _keyE = property(lambda self: self._native.keyE)
            _keyX = property(lambda self: self._native.keyX)
            _bankE = property(lambda self: self._native.bankE)
            _bankX = property(lambda self: self._native.bankX)

            def save_keys(self, path=None):
                """Saves all keys to the file specified by `path`. If `path`
                is omitted or None, the path of the current key file is
                used."""
                self._native.save_keys(path)

            def change_passphrase(self, passphrase):
                """Changes the passphrase by which all keys are encrypted.
                All available keys are updated and saved."""
                self._native.change_passphrase(passphrase)

            def create_ini_letter(self, bankname, path=None):
                """Creates the INI-letter as PDF document.

                bankname: The name of the bank which is printed on the
                INI-letter as the recipient.
                path: The destination path of the created PDF file. If path
                is not specified, the PDF will not be saved.

                Returns the PDF data as bytes if path is not specified.
                """
                return self._native.create_ini_letter(bankname, path, __version__)

            def upload(self, order_type, data, params=None):
                """Performs an arbitrary EBICS upload request.

                Returns the id of the uploaded order (OrderID)."""
                return _co.upload(self._native, order_type, data, params)

            def download(self, order_type, params=None):
                """Performs an arbitrary EBICS download request and returns
                the order data (bytes). The receipt is not sent: call
                confirm_download once the data is processed."""
                return _co.download(self._native, order_type, params)

            def confirm_download(self, trans_id=None, success=True):
                """Confirms the receipt of a download (of the last one when
                trans_id is omitted); success says whether the data was
                processed successfully."""
                _co.confirm_download(self._native, trans_id, success)

            def HEV(self):
                """Returns a dictionary of supported protocol versions."""
                return _co.HEV(self._native)

            def INI(self):
                """Sends the public key of the electronic signature."""
                _cp.INI(self._native)

            def HIA(self):
                """Sends the public authentication (X002) and encryption
                (E002) keys."""
                _cp.HIA(self._native)

            def HPB(self):
                """Receives the public authentication (X002) and encryption
                (E002) keys from the bank."""
                return _cp.HPB(self._native)

            def activate_bank_keys(self):
                """Activates the bank keys downloaded via HPB."""
                self._native.activate_bank_keys()

            def STA(self, start=None, end=None, parsed=False):
                """Downloads the bank account statement in SWIFT format
                (MT940)."""
                data = self.download("STA", create_date_params(start, end))
                if parsed:
                    data = parse_mt940(data)
                return data

            def VMK(self, start=None, end=None, parsed=False):
                """Downloads the interim transaction report in SWIFT format
                (MT942)."""
                data = self.download("VMK", create_date_params(start, end))
                if parsed:
                    data = parse_mt940(data)
                return data

            def PTK(self, start=None, end=None):
                """Downloads the customer usage report in text format."""
                return self.download("PTK", create_date_params(start, end))

            def HAC(self, start=None, end=None, parsed=False):
                """Downloads the customer usage report in XML format."""
                return _parsed_xml(self.download("HAC", create_date_params(start, end)), parsed)

            def HKD(self, parsed=False):
                """Downloads the customer properties and settings."""
                return _parsed_xml(self.download("HKD"), parsed)

            def HTD(self, parsed=False):
                """Downloads the user properties and settings."""
                return _parsed_xml(self.download("HTD"), parsed)

            def HPD(self, parsed=False):
                """Downloads the available bank parameters."""
                return _parsed_xml(self.download("HPD"), parsed)

            def HAA(self, parsed=False):
                """Downloads the available order types."""
                return _parsed_xml(self.download("HAA"), parsed)

            def C52(self, start=None, end=None, parsed=False):
                """Downloads Bank to Customer Account Reports (camt.52)."""
                data = self.download("C52", create_date_params(start, end))
                return extract_zipfile(io.BytesIO(data), parsed)

            def C53(self, start=None, end=None, parsed=False):
                """Downloads Bank to Customer Statements (camt.53)."""
                data = self.download("C53", create_date_params(start, end))
                return extract_zipfile(io.BytesIO(data), parsed)

            def C54(self, start=None, end=None, parsed=False):
                """Downloads Bank to Customer Debit Credit Notifications
                (camt.54)."""
                data = self.download("C54", create_date_params(start, end))
                return extract_zipfile(io.BytesIO(data), parsed)

            def CCT(self, document):
                """Uploads a SEPA Credit Transfer document.

                document: the SEPA document, either as raw XML text or as
                a SEPACreditTransfer object.

                Returns the id of the uploaded order (OrderID).
                """
                return self.upload("CCT", _co.sepa_payload("CCT", document, SEPACreditTransfer))

            def CRZ(self, parsed=False):
                """Downloads the payment status report for credit
                transfers."""
                return extract_zipfile(io.BytesIO(self.download("CRZ")), parsed)

            def CDD(self, document):
                """Uploads a SEPA Direct Debit document of type CORE.

                document: the SEPA document, either as raw XML text or as
                a SEPADirectDebit object.

                Returns the id of the uploaded order (OrderID).
                """
                return self.upload("CDD", _co.sepa_payload("CDD", document, SEPADirectDebit))

            def CD1(self, document):
                """Uploads a SEPA Direct Debit document of type COR1.

                document: the SEPA document, either as raw XML text or as
                a SEPADirectDebit object.

                Returns the id of the uploaded order (OrderID).
                """
                return self.upload("CD1", _co.sepa_payload("CD1", document, SEPADirectDebit))

            def CDB(self, document):
                """Uploads a SEPA Direct Debit document of type B2B.

                document: the SEPA document, either as raw XML text or as
                a SEPADirectDebit object.

                Returns the id of the uploaded order (OrderID).
                """
                return self.upload("CDB", _co.sepa_payload("CDB", document, SEPADirectDebit))

            def CDZ(self, parsed=False):
                """Downloads the payment status report for direct debits."""
                return extract_zipfile(io.BytesIO(self.download("CDZ")), parsed)

            @distinct_order_params
            def HVU(self, ordertypes=None, parsed=False):
                """Part of the distributed signature: downloads the list of
                pending orders waiting to be signed, optionally filtered by
                a list of order types (ordertypes). With parsed set, the
                XML document is returned as a structure of dictionaries."""
                data = self.download("HVU", _co.order_types_params(ordertypes))
                return _parsed_xml(data, parsed)

            @distinct_order_params
            def HVD(self, orderid, ordertype=None, partnerid=None, parsed=False):
                """Part of the distributed signature: downloads the signature
                status of a pending order. A missing ordertype is looked up
                in the HVU listing; partnerid defaults to the partner id of
                the current user. With parsed set, the XML document is
                returned as a structure of dictionaries."""
                data = _co.pending_order_download(self._native, "HVD", orderid, ordertype, partnerid)
                return _parsed_xml(data, parsed)

            @distinct_order_params
            def HVZ(self, ordertypes=None, parsed=False):
                """Part of the distributed signature: downloads the pending
                orders with the details of their signature status, like a
                combination of HVU and HVD; ordertypes and parsed as for
                HVU."""
                data = self.download("HVZ", _co.order_types_params(ordertypes))
                return _parsed_xml(data, parsed)

            @distinct_order_params
            def HVT(self, orderid, ordertype=None, source=False, limit=100, offset=0,
                    partnerid=None, parsed=False):
                """Part of the distributed signature: downloads the
                transaction details of a pending order. source chooses the
                order's source document instead of a summary of its
                transactions; limit bounds the number of transactions
                returned and offset names the first one (both only apply
                when source is false). ordertype, partnerid and parsed as
                for HVD."""
                data = _co.pending_order_download(self._native, "HVT", orderid, ordertype, partnerid,
                                                  (source, limit, offset))
                return _parsed_xml(data, parsed)

            @discard_data
            @distinct_order_params
            def HVE(self, orderid, ordertype=None, hash=None, partnerid=None):
                """Part of the distributed signature: signs a pending order.

                orderid: the order id of the pending order; ordertype and
                hash (its DataDigest, base64) are looked up in the HVZ
                listing when not given; partnerid defaults to the client's.
                """
                _co.sign_pending_order(self._native, "HVE", orderid, ordertype, hash, partnerid)

            @discard_data
            @distinct_order_params
            def HVS(self, orderid, ordertype=None, hash=None, partnerid=None):
                """Part of the distributed signature: cancels a pending
                order (arguments as for HVE)."""
                _co.sign_pending_order(self._native, "HVS", orderid, ordertype, hash, partnerid)

            @discard_data
            def SPR(self):
                """Locks the EBICS access of the current user."""
                return self.upload("SPR", b" ")

        XML_NAMESPACES = {
            "H000": "http://www.ebics.org/H000",
            "S001": "http://www.ebics.org/S001",
            "ds": "http://www.w3.org/2000/09/xmldsig#",
        }
        XML_NAMESPACES.update(EbicsClient._PROTOCOL_VERSIONS)

        # -- order-data documents and requests -------------------------------

        def UserSignatureData(ebics, data):
            return _cp.user_signature_data(ebics._native, data)

        def SignaturePubKeyOrderData(ebics):
            return _cp.signature_pubkey_order_data(ebics._native)

        def HIARequestOrderData(ebics):
            return _cp.hia_request_order_data(ebics._native)

        def H3KRequestOrderData(ebics):
            return _cp.h3k_request_order_data(ebics._native)

        class EbicsRequestBase(object):
            """Base class of the EBICS request documents."""

            def __init__(self, ebics, *args, **kwargs):
                if type(self) is EbicsRequestBase:
                    raise TypeError("EbicsRequestBase cannot instantiated directly")
                self.ebics = ebics
                self.xml = self._build_xml(*args, **kwargs)

            def render(self, prettify=False):
                """Signs the document (when it has an AuthSignature) and
                returns it as bytes."""
                return _cp.render(self.ebics._native, self.xml, prettify)

            def send(self):
                """Sends the request and returns the root element of the
                bank's verified answer."""
                return _cp.send(self.ebics._native, self.xml)

            def __getattr__(self, name):
                # Reached only for names the request itself lacks.
                if name in ("ebics", "xml"):
                    raise AttributeError(name)
                return getattr(self.xml, name)

        class EbicsHEVRequest(EbicsRequestBase):
            def _build_xml(self):
                return _cp.build_hev(self.ebics._native)

        class EbicsUnsecuredRequest(EbicsRequestBase):
            def _build_xml(self, order_type, data):
                return _cp.build_unsecured(self.ebics._native, order_type, data)

        class EbicsUnsignedRequest(EbicsRequestBase):
            def _build_xml(self, order_type, sig_data, data):
                return _cp.build_unsigned(self.ebics._native, order_type, sig_data, data)

        class EbicsNoPubKeyDigestsRequest(EbicsRequestBase):
            def _build_xml(self, order_type):
                return _cp.build_no_pubkey_digests(self.ebics._native, order_type)

        class EbicsRequestUploadInit(EbicsRequestBase):
            def _build_xml(self, order_type, trans_key, num_seg, sig_data, params=None):
                return _cp.build_upload_init(self.ebics._native, order_type, trans_key, num_seg,
                                             sig_data, params)

        class EbicsRequestUploadTransfer(EbicsRequestBase):
            def _build_xml(self, trans_id, data, seg_num, last):
                return _cp.build_upload_transfer(self.ebics._native, trans_id, data, seg_num, last)

        class EbicsRequestDownloadInit(EbicsRequestBase):
            def _build_xml(self, order_type, params=None):
                return _cp.build_download_init(self.ebics._native, order_type, params)

        class EbicsRequestDownloadTransfer(EbicsRequestBase):
            # num_seg: the NumSegments of the initialisation answer, for the
            # lastSegment attribute the schema requires.
            def _build_xml(self, trans_id, seg_num, num_seg=None):
                return _cp.build_download_transfer(self.ebics._native, trans_id, seg_num, num_seg)

        class EbicsRequestDownloadConfirm(EbicsRequestBase):
            def _build_xml(self, trans_id, code):
                return _cp.build_download_confirm(self.ebics._native, trans_id, code)

        # The internal request layer, reachable for the tests through the
        # native module (the client module itself publishes none of it).
        _cp.frame = dict(
            (f.__name__, f) for f in (
                UserSignatureData, SignaturePubKeyOrderData, HIARequestOrderData,
                H3KRequestOrderData, EbicsRequestBase, EbicsHEVRequest, EbicsUnsecuredRequest,
                EbicsUnsignedRequest, EbicsNoPubKeyDigestsRequest, EbicsRequestUploadInit,
                EbicsRequestUploadTransfer, EbicsRequestDownloadInit,
                EbicsRequestDownloadTransfer, EbicsRequestDownloadConfirm))

        # Reachable for the tests through the native module; the client
        # module publishes none of these.
        _co.frame = dict(create_date_params=create_date_params, extract_zipfile=extract_zipfile,
                         standard_order_params=standard_order_params,
                         generic_order_params=generic_order_params,
                         distinct_order_params=distinct_order_params, discard_data=discard_data)

        # -- exceptions of the bank's answers -------------------------------

        def _build_error_codes(cls):
            cls._error_codes = {}
            for name, value in vars(cls).items():
                if name.startswith("EBICS_"):
                    cls._error_codes[value] = name

        @public
        class EbicsVerificationError(Exception):
            """EBICS response could not be verified."""

        @public
        class EbicsTechnicalError(Exception):
            """EBICS request returned a technical error."""

            EBICS_OK = 0
            EBICS_DOWNLOAD_POSTPROCESS_DONE = 11000
            EBICS_DOWNLOAD_POSTPROCESS_SKIPPED = 11001
            EBICS_TX_SEGMENT_NUMBER_UNDERRUN = 11101
            EBICS_ORDER_PARAMS_IGNORED = 31001
            EBICS_AUTHENTICATION_FAILED = 61001
            EBICS_INVALID_REQUEST = 61002
            EBICS_INTERNAL_ERROR = 61099
            EBICS_TX_RECOVERY_SYNC = 61101
            EBICS_INVALID_USER_OR_USER_STATE = 91002
            EBICS_USER_UNKNOWN = 91003
            EBICS_INVALID_USER_STATE = 91004
            EBICS_INVALID_ORDER_TYPE = 91005
            EBICS_UNSUPPORTED_ORDER_TYPE = 91006
            EBICS_DISTRIBUTED_SIGNATURE_AUTHORISATION_FAILED = 91007
            EBICS_BANK_PUBKEY_UPDATE_REQUIRED = 91008
            EBICS_SEGMENT_SIZE_EXCEEDED = 91009
            EBICS_INVALID_XML = 91010
            EBICS_INVALID_HOST_ID = 91011
            EBICS_TX_UNKNOWN_TXID = 91101
            EBICS_TX_ABORT = 91102
            EBICS_TX_MESSAGE_REPLAY = 91103
            EBICS_TX_SEGMENT_NUMBER_EXCEEDED = 91104
            EBICS_INVALID_ORDER_PARAMS = 91112
            EBICS_INVALID_REQUEST_CONTENT = 91113
            EBICS_MAX_ORDER_DATA_SIZE_EXCEEDED = 91117
            EBICS_MAX_SEGMENTS_EXCEEDED = 91118
            EBICS_MAX_TRANSACTIONS_EXCEEDED = 91119
            EBICS_PARTNER_ID_MISMATCH = 91120
            EBICS_INCOMPATIBLE_ORDER_ATTRIBUTE = 91121

            def __init__(self, code, message=None):
                if not message:
                    message = self._error_codes.get(code, "Unknown error (%s)" % (code,))
                Exception.__init__(self, message)
                self.code = code

            def __reduce__(self):
                # Made again from code and message, not from the message alone.
                return (type(self), (self.code,) + self.args, self.__dict__)

        _build_error_codes(EbicsTechnicalError)

        @public
        class EbicsFunctionalError(Exception):
            """EBICS request returned a functional error."""

            EBICS_OK = 0
            EBICS_NO_ONLINE_CHECKS = 11301
            EBICS_DOWNLOAD_SIGNED_ONLY = 91001
            EBICS_DOWNLOAD_UNSIGNED_ONLY = 91002
            EBICS_AUTHORISATION_ORDER_TYPE_FAILED = 90003
            EBICS_INVALID_ORDER_DATA_FORMAT = 90004
            EBICS_NO_DOWNLOAD_DATA_AVAILABLE = 90005
            EBICS_UNSUPPORTED_REQUEST_FOR_ORDER_INSTANCE = 90006
            EBICS_RECOVERY_NOT_SUPPORTED = 91105
            EBICS_INVALID_SIGNATURE_FILE_FORMAT = 91111
            EBICS_ORDERID_UNKNOWN = 91114
            EBICS_ORDERID_ALREADY_EXISTS = 91115
            EBICS_PROCESSING_ERROR = 91116
            EBICS_KEYMGMT_UNSUPPORTED_VERSION_SIGNATURE = 91201
            EBICS_KEYMGMT_UNSUPPORTED_VERSION_AUTHENTICATION = 91202
            EBICS_KEYMGMT_UNSUPPORTED_VERSION_ENCRYPTION = 91203
            EBICS_KEYMGMT_KEYLENGTH_ERROR_SIGNATURE = 91204
            EBICS_KEYMGMT_KEYLENGTH_ERROR_AUTHENTICATION = 91205
            EBICS_KEYMGMT_KEYLENGTH_ERROR_ENCRYPTION = 91206
            EBICS_KEYMGMT_NO_X509_SUPPORT = 91207
            EBICS_X509_CERTIFICATE_EXPIRED = 91208
            EBICS_X509_CERTIFICATE_NOT_VALID_YET = 91209
            EBICS_X509_WRONG_KEY_USAGE = 91210
            EBICS_X509_WRONG_ALGORITHM = 91211
            EBICS_X509_INVALID_THUMBPRINT = 91212
            EBICS_X509_CTL_INVALID = 91213
            EBICS_X509_UNKNOWN_CERTIFICATE_AUTHORITY = 91214
            EBICS_X509_INVALID_POLICY = 91215
            EBICS_X509_INVALID_BASIC_CONSTRAINTS = 91216
            EBICS_ONLY_X509_SUPPORT = 91217
            EBICS_KEYMGMT_DUPLICATE_KEY = 91218
            EBICS_CERTIFICATES_VALIDATION_ERROR = 91219
            EBICS_SIGNATURE_VERIFICATION_FAILED = 91301
            EBICS_ACCOUNT_AUTHORISATION_FAILED = 91302
            EBICS_AMOUNT_CHECK_FAILED = 91303
            EBICS_SIGNER_UNKNOWN = 91304
            EBICS_INVALID_SIGNER_STATE = 91305
            EBICS_DUPLICATE_SIGNATURE = 91306

            __init__ = EbicsTechnicalError.__init__
            __reduce__ = EbicsTechnicalError.__reduce__

        _build_error_codes(EbicsFunctionalError)

        _core._register_exception("EbicsVerificationError", EbicsVerificationError)
        _core._register_exception("EbicsTechnicalError", EbicsTechnicalError)
        _core._register_exception("EbicsFunctionalError", EbicsFunctionalError)

        TEMPLATE_INI_LETTER = _c.TEMPLATE_INI_LETTER
