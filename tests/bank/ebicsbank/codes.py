"""EBICS H004 return codes the bank gives, with their symbolic names."""

NAMES = {
    "000000": "EBICS_OK",
    "011000": "EBICS_DOWNLOAD_POSTPROCESS_DONE",
    "011001": "EBICS_DOWNLOAD_POSTPROCESS_SKIPPED",
    "061001": "EBICS_AUTHENTICATION_FAILED",
    "061002": "EBICS_INVALID_REQUEST",
    "061099": "EBICS_INTERNAL_ERROR",
    "090003": "EBICS_AUTHORISATION_ORDER_TYPE_FAILED",
    "090004": "EBICS_INVALID_ORDER_DATA_FORMAT",
    "090005": "EBICS_NO_DOWNLOAD_DATA_AVAILABLE",
    "091002": "EBICS_INVALID_USER_OR_USER_STATE",
    "091003": "EBICS_USER_UNKNOWN",
    "091005": "EBICS_INVALID_ORDER_TYPE",
    "091006": "EBICS_UNSUPPORTED_ORDER_TYPE",
    "091008": "EBICS_BANK_PUBKEY_UPDATE_REQUIRED",
    "091009": "EBICS_SEGMENT_SIZE_EXCEEDED",
    "091010": "EBICS_INVALID_XML",
    "091011": "EBICS_INVALID_HOST_ID",
    "091101": "EBICS_TX_UNKNOWN_TXID",
    "091103": "EBICS_TX_MESSAGE_REPLAY",
    "091104": "EBICS_TX_SEGMENT_NUMBER_EXCEEDED",
    "091111": "EBICS_INVALID_SIGNATURE_FILE_FORMAT",
    "091112": "EBICS_INVALID_ORDER_PARAMS",
    "091113": "EBICS_INVALID_REQUEST_CONTENT",
    "091114": "EBICS_ORDERID_UNKNOWN",
    "091117": "EBICS_MAX_ORDER_DATA_SIZE_EXCEEDED",
    "091120": "EBICS_PARTNER_ID_MISMATCH",
    "091201": "EBICS_KEYMGMT_UNSUPPORTED_VERSION_SIGNATURE",
    "091202": "EBICS_KEYMGMT_UNSUPPORTED_VERSION_AUTHENTICATION",
    "091203": "EBICS_KEYMGMT_UNSUPPORTED_VERSION_ENCRYPTION",
    "091204": "EBICS_KEYMGMT_KEYLENGTH_ERROR_SIGNATURE",
    "091205": "EBICS_KEYMGMT_KEYLENGTH_ERROR_AUTHENTICATION",
    "091206": "EBICS_KEYMGMT_KEYLENGTH_ERROR_ENCRYPTION",
    "091301": "EBICS_SIGNATURE_VERIFICATION_FAILED",
    "091304": "EBICS_SIGNER_UNKNOWN",
    "091306": "EBICS_DUPLICATE_SIGNATURE",
}

TEXTS = {
    "000000": "OK",
    "011000": "Positive receipt received",
    "011001": "Negative receipt received",
    "090005": "No data are available at present for the selected download order type",
    "091301": "Signature verification failed",
}

OK = "000000"


def report_text(code):
    """The ReportText of a code: "[SYMBOL] text" as banks write it."""
    name = NAMES.get(code, "EBICS_UNKNOWN")
    return "[%s] %s" % (name, TEXTS.get(code, name.replace("EBICS_", "").replace("_", " ").lower()))


class Refusal(Exception):
    """A request the bank refuses: `code` goes into the header (technical) or the body (business)."""

    def __init__(self, code, business=False, reason=""):
        Exception.__init__(self, code, reason)
        self.code = code
        self.business = business
        self.reason = reason
