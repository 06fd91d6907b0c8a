"""EBICS client module of the ebics package.

This module defines the main EBICS client class."""
from typing import Any, ClassVar, Mapping

import datetime
import os

__all__ = [
    "EbicsClient",
    "EbicsVerificationError",
    "EbicsTechnicalError",
    "EbicsFunctionalError",
]
_Text = str | bytes
_Date = datetime.date | str | bytes | None
_Params = Mapping[str, Any] | None
_Parsed = bytes | dict[str, Any]

class EbicsClient:
    """Main EBICS client class."""
    _PROTOCOL_VERSIONS: ClassVar[dict[str, str]]
    _DISCARD_DATA: ClassVar[list[str]]
    _DISTINCT_ORDER_PARAMS: ClassVar[dict[str, str]]
    def __init__(self, keys: str | os.PathLike[str] | dict[str, Any], passphrase: _Text | None, url: _Text | None, hostid: _Text | None, partnerid: _Text | None, userid: _Text | None, systemid: _Text | None = None, keyversion: str = 'A006', version: str = 'H004') -> None:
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
    @property
    def version(self) -> str:
        """The EBICS protocol version (read-only)."""
    @property
    def url(self) -> str:
        """The URL of the EBICS server (read-only)."""
    @property
    def hostid(self) -> str:
        """The HostID of the bank (read-only)."""
    @property
    def partnerid(self) -> str:
        """The PartnerID of the EBICS account (read-only)."""
    @property
    def userid(self) -> str:
        """The UserID of the EBICS account (read-only)."""
    @property
    def systemid(self) -> str | None:
        """The SystemID of the EBICS account (read-only)."""
    @property
    def keyfile(self) -> str | None:
        """The path to the key file (read-only)."""
    @property
    def last_trans_id(self) -> str | None:
        """This attribute stores the transaction id of the last download process (read-only)."""
    @property
    def _keys(self) -> dict[str, Any]: ...
    @property
    def _keyfile(self) -> str | None: ...
    @property
    def _last_tid(self) -> str | None: ...
    @property
    def _keyA(self) -> Any: ...
    @property
    def _keyE(self) -> Any: ...
    @property
    def _keyX(self) -> Any: ...
    @property
    def _bankE(self) -> Any: ...
    @property
    def _bankX(self) -> Any: ...
    def save_keys(self, path: Any = None) -> None:
        """Saves all keys to the file specified by `path`. If `path`
        is omitted or None, the path of the current key file is
        used.
        """
    def change_passphrase(self, passphrase: Any) -> None:
        """Changes the passphrase by which all keys are encrypted.
        All available keys are updated and saved.
        """
    def create_ini_letter(self, bankname: Any, path: Any = None) -> bytes | None:
        """Creates the INI-letter as PDF document.

        bankname: The name of the bank which is printed on the
        INI-letter as the recipient.
        path: The destination path of the created PDF file. If path
        is not specified, the PDF will not be saved.

        Returns the PDF data as bytes if path is not specified.
        """
    def upload(self, order_type: str, data: bytes | bytearray | memoryview | str, params: _Params = None) -> str | None:
        """Performs an arbitrary EBICS upload request.

        Returns the id of the uploaded order (OrderID).
        """
    def download(self, order_type: str, params: _Params = None) -> bytes:
        """Performs an arbitrary EBICS download request and returns
        the order data (bytes). The receipt is not sent: call
        confirm_download once the data is processed.
        """
    def confirm_download(self, trans_id: str | None = None, success: object = True) -> None:
        """Confirms the receipt of a download (of the last one when
        trans_id is omitted); success says whether the data was
        processed successfully.
        """
    def HEV(self) -> dict[str | None, str | None]:
        """Returns a dictionary of supported protocol versions."""
    def INI(self) -> None:
        """Sends the public key of the electronic signature."""
    def HIA(self) -> None:
        """Sends the public authentication (X002) and encryption
        (E002) keys.
        """
    def HPB(self) -> str:
        """Receives the public authentication (X002) and encryption
        (E002) keys from the bank.
        """
    def activate_bank_keys(self) -> None:
        """Activates the bank keys downloaded via HPB."""
    def STA(self, start: _Date = None, end: _Date = None, parsed: object = False) -> bytes | list[dict[str, Any]]:
        """Downloads the bank account statement in SWIFT format
        (MT940).
        """
    def VMK(self, start: _Date = None, end: _Date = None, parsed: object = False) -> bytes | list[dict[str, Any]]:
        """Downloads the interim transaction report in SWIFT format
        (MT942).
        """
    def PTK(self, start: _Date = None, end: _Date = None) -> bytes:
        """Downloads the customer usage report in text format."""
    def HAC(self, start: _Date = None, end: _Date = None, parsed: object = False) -> _Parsed:
        """Downloads the customer usage report in XML format."""
    def HKD(self, parsed: object = False) -> _Parsed:
        """Downloads the customer properties and settings."""
    def HTD(self, parsed: object = False) -> _Parsed:
        """Downloads the user properties and settings."""
    def HPD(self, parsed: object = False) -> _Parsed:
        """Downloads the available bank parameters."""
    def HAA(self, parsed: object = False) -> _Parsed:
        """Downloads the available order types."""
    def C52(self, start: _Date = None, end: _Date = None, parsed: object = False) -> dict[str, Any]:
        """Downloads Bank to Customer Account Reports (camt.52)."""
    def C53(self, start: _Date = None, end: _Date = None, parsed: object = False) -> dict[str, Any]:
        """Downloads Bank to Customer Statements (camt.53)."""
    def C54(self, start: _Date = None, end: _Date = None, parsed: object = False) -> dict[str, Any]:
        """Downloads Bank to Customer Debit Credit Notifications
        (camt.54).
        """
    def CCT(self, document: Any) -> str | None:
        """Uploads a SEPA Credit Transfer document.

        document: the SEPA document, either as raw XML text or as
        a SEPACreditTransfer object.

        Returns the id of the uploaded order (OrderID).
        """
    def CRZ(self, parsed: object = False) -> dict[str, Any]:
        """Downloads the payment status report for credit
        transfers.
        """
    def CDD(self, document: Any) -> str | None:
        """Uploads a SEPA Direct Debit document of type CORE.

        document: the SEPA document, either as raw XML text or as
        a SEPADirectDebit object.

        Returns the id of the uploaded order (OrderID).
        """
    def CD1(self, document: Any) -> str | None:
        """Uploads a SEPA Direct Debit document of type COR1.

        document: the SEPA document, either as raw XML text or as
        a SEPADirectDebit object.

        Returns the id of the uploaded order (OrderID).
        """
    def CDB(self, document: Any) -> str | None:
        """Uploads a SEPA Direct Debit document of type B2B.

        document: the SEPA document, either as raw XML text or as
        a SEPADirectDebit object.

        Returns the id of the uploaded order (OrderID).
        """
    def CDZ(self, parsed: object = False) -> dict[str, Any]:
        """Downloads the payment status report for direct debits."""
    def HVU(self, ordertypes: str | list[str] | tuple[str, ...] | None = None, parsed: object = False) -> _Parsed:
        """Part of the distributed signature: downloads the list of
        pending orders waiting to be signed, optionally filtered by
        a list of order types (ordertypes). With parsed set, the
        XML document is returned as a structure of dictionaries.
        """
    def HVD(self, orderid: str, ordertype: str | None = None, partnerid: str | None = None, parsed: object = False) -> _Parsed:
        """Part of the distributed signature: downloads the signature
        status of a pending order. A missing ordertype is looked up
        in the HVU listing; partnerid defaults to the partner id of
        the current user. With parsed set, the XML document is
        returned as a structure of dictionaries.
        """
    def HVZ(self, ordertypes: str | list[str] | tuple[str, ...] | None = None, parsed: object = False) -> _Parsed:
        """Part of the distributed signature: downloads the pending
        orders with the details of their signature status, like a
        combination of HVU and HVD; ordertypes and parsed as for
        HVU.
        """
    def HVT(self, orderid: str, ordertype: str | None = None, source: object = False, limit: int = 100, offset: int = 0, partnerid: str | None = None, parsed: object = False) -> _Parsed:
        """Part of the distributed signature: downloads the
        transaction details of a pending order. source chooses the
        order's source document instead of a summary of its
        transactions; limit bounds the number of transactions
        returned and offset names the first one (both only apply
        when source is false). ordertype, partnerid and parsed as
        for HVD.
        """
    def HVE(self, orderid: str, ordertype: str | None = None, hash: str | None = None, partnerid: str | None = None) -> None:
        """Part of the distributed signature: signs a pending order.

        orderid: the order id of the pending order; ordertype and
        hash (its DataDigest, base64) are looked up in the HVZ
        listing when not given; partnerid defaults to the client's.
        """
    def HVS(self, orderid: str, ordertype: str | None = None, hash: str | None = None, partnerid: str | None = None) -> None:
        """Part of the distributed signature: cancels a pending
        order (arguments as for HVE).
        """
    def SPR(self) -> str | None:
        """Locks the EBICS access of the current user."""

class EbicsVerificationError(Exception):
    """EBICS response could not be verified."""

class EbicsTechnicalError(Exception):
    """EBICS request returned a technical error."""
    EBICS_OK: ClassVar[int]
    EBICS_DOWNLOAD_POSTPROCESS_DONE: ClassVar[int]
    EBICS_DOWNLOAD_POSTPROCESS_SKIPPED: ClassVar[int]
    EBICS_TX_SEGMENT_NUMBER_UNDERRUN: ClassVar[int]
    EBICS_ORDER_PARAMS_IGNORED: ClassVar[int]
    EBICS_AUTHENTICATION_FAILED: ClassVar[int]
    EBICS_INVALID_REQUEST: ClassVar[int]
    EBICS_INTERNAL_ERROR: ClassVar[int]
    EBICS_TX_RECOVERY_SYNC: ClassVar[int]
    EBICS_INVALID_USER_OR_USER_STATE: ClassVar[int]
    EBICS_USER_UNKNOWN: ClassVar[int]
    EBICS_INVALID_USER_STATE: ClassVar[int]
    EBICS_INVALID_ORDER_TYPE: ClassVar[int]
    EBICS_UNSUPPORTED_ORDER_TYPE: ClassVar[int]
    EBICS_DISTRIBUTED_SIGNATURE_AUTHORISATION_FAILED: ClassVar[int]
    EBICS_BANK_PUBKEY_UPDATE_REQUIRED: ClassVar[int]
    EBICS_SEGMENT_SIZE_EXCEEDED: ClassVar[int]
    EBICS_INVALID_XML: ClassVar[int]
    EBICS_INVALID_HOST_ID: ClassVar[int]
    EBICS_TX_UNKNOWN_TXID: ClassVar[int]
    EBICS_TX_ABORT: ClassVar[int]
    EBICS_TX_MESSAGE_REPLAY: ClassVar[int]
    EBICS_TX_SEGMENT_NUMBER_EXCEEDED: ClassVar[int]
    EBICS_INVALID_ORDER_PARAMS: ClassVar[int]
    EBICS_INVALID_REQUEST_CONTENT: ClassVar[int]
    EBICS_MAX_ORDER_DATA_SIZE_EXCEEDED: ClassVar[int]
    EBICS_MAX_SEGMENTS_EXCEEDED: ClassVar[int]
    EBICS_MAX_TRANSACTIONS_EXCEEDED: ClassVar[int]
    EBICS_PARTNER_ID_MISMATCH: ClassVar[int]
    EBICS_INCOMPATIBLE_ORDER_ATTRIBUTE: ClassVar[int]
    _error_codes: ClassVar[dict[int, str]]
    code: Any
    def __init__(self, code: Any, message: str | None = None) -> None: ...

class EbicsFunctionalError(Exception):
    """EBICS request returned a functional error."""
    EBICS_OK: ClassVar[int]
    EBICS_NO_ONLINE_CHECKS: ClassVar[int]
    EBICS_DOWNLOAD_SIGNED_ONLY: ClassVar[int]
    EBICS_DOWNLOAD_UNSIGNED_ONLY: ClassVar[int]
    EBICS_AUTHORISATION_ORDER_TYPE_FAILED: ClassVar[int]
    EBICS_INVALID_ORDER_DATA_FORMAT: ClassVar[int]
    EBICS_NO_DOWNLOAD_DATA_AVAILABLE: ClassVar[int]
    EBICS_UNSUPPORTED_REQUEST_FOR_ORDER_INSTANCE: ClassVar[int]
    EBICS_RECOVERY_NOT_SUPPORTED: ClassVar[int]
    EBICS_INVALID_SIGNATURE_FILE_FORMAT: ClassVar[int]
    EBICS_ORDERID_UNKNOWN: ClassVar[int]
    EBICS_ORDERID_ALREADY_EXISTS: ClassVar[int]
    EBICS_PROCESSING_ERROR: ClassVar[int]
    EBICS_KEYMGMT_UNSUPPORTED_VERSION_SIGNATURE: ClassVar[int]
    EBICS_KEYMGMT_UNSUPPORTED_VERSION_AUTHENTICATION: ClassVar[int]
    EBICS_KEYMGMT_UNSUPPORTED_VERSION_ENCRYPTION: ClassVar[int]
    EBICS_KEYMGMT_KEYLENGTH_ERROR_SIGNATURE: ClassVar[int]
    EBICS_KEYMGMT_KEYLENGTH_ERROR_AUTHENTICATION: ClassVar[int]
    EBICS_KEYMGMT_KEYLENGTH_ERROR_ENCRYPTION: ClassVar[int]
    EBICS_KEYMGMT_NO_X509_SUPPORT: ClassVar[int]
    EBICS_X509_CERTIFICATE_EXPIRED: ClassVar[int]
    EBICS_X509_CERTIFICATE_NOT_VALID_YET: ClassVar[int]
    EBICS_X509_WRONG_KEY_USAGE: ClassVar[int]
    EBICS_X509_WRONG_ALGORITHM: ClassVar[int]
    EBICS_X509_INVALID_THUMBPRINT: ClassVar[int]
    EBICS_X509_CTL_INVALID: ClassVar[int]
    EBICS_X509_UNKNOWN_CERTIFICATE_AUTHORITY: ClassVar[int]
    EBICS_X509_INVALID_POLICY: ClassVar[int]
    EBICS_X509_INVALID_BASIC_CONSTRAINTS: ClassVar[int]
    EBICS_ONLY_X509_SUPPORT: ClassVar[int]
    EBICS_KEYMGMT_DUPLICATE_KEY: ClassVar[int]
    EBICS_CERTIFICATES_VALIDATION_ERROR: ClassVar[int]
    EBICS_SIGNATURE_VERIFICATION_FAILED: ClassVar[int]
    EBICS_ACCOUNT_AUTHORISATION_FAILED: ClassVar[int]
    EBICS_AMOUNT_CHECK_FAILED: ClassVar[int]
    EBICS_SIGNER_UNKNOWN: ClassVar[int]
    EBICS_INVALID_SIGNER_STATE: ClassVar[int]
    EBICS_DUPLICATE_SIGNATURE: ClassVar[int]
    _error_codes: ClassVar[dict[int, str]]
    code: Any
    def __init__(self, code: Any, message: str | None = None) -> None: ...

