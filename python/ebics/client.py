"""EBICS client module of the ebics package.

This module defines the main EBICS client class."""


def __init__(public):
    import logging

    logger = logging.getLogger(__name__)
    logger.debug("load module %s", __name__)

    import os
    import io
    import datetime

    from ebics import _core
    from ebics import __version__
    from ebics.sepa import SEPACreditTransfer, SEPADirectDebit
    from ebics._utils import (
        block_format,
        iso_timestamp,
        bytes_to_long,
        long_to_bytes,
        parse_iso8601,
    )
    from ebics.swift import parse_mt940

    import json
    import re

    _c = _core.client

    @public
    def __load__():
        PRODUCT_NAME = "Norvane %s, Tesmar" % __version__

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

        DISCARD_DATA = []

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

        _build_error_codes(EbicsFunctionalError)

        _core._register_exception("EbicsVerificationError", EbicsVerificationError)
        _core._register_exception("EbicsTechnicalError", EbicsTechnicalError)
        _core._register_exception("EbicsFunctionalError", EbicsFunctionalError)
