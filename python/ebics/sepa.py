"""This module defines functions and classes to work with SEPA."""


def __init__(public):
    import logging
    import sys
    from ebics import _core

    logger = logging.getLogger(__name__)
    logger.debug("load module %s", __name__)

    import os
    import shutil
    import ebics
    from ebics._utils import (ElementMaker, prettify_xml, LockFile, b36encode, iso_timestamp,
                              FPDF, parse_iso8601, mod97_check_digit, bytes_to_long)
    import datetime
    import base64
    import json
    import mmap
    import time
    from ebics import iban as iban_
    try:
        from PIL import Image
    except ImportError:
        try:
            import Image
        except ImportError:
            Image = None
    import io

    _s = _core.sepa
    module = sys.modules[__name__]

    @public
    def __load__():
        # Internal names: the module's own code reaches them, the host does not.
        ASCII_CHARS = _s.ASCII_CHARS
        SEPA_CHARS = _s.SEPA_CHARS
        encode_sepa = _s.encode_sepa
        nonce = _s.nonce
        check_creditor_id = _s.check_creditor_id
        get_due_date = _s.get_due_date
        holiday_cache = _s.holiday_cache
        get_bank_holidays = _s.get_bank_holidays

        # The mandate store; its helpers stay internal.
        public(_s.MandateManager)
        get_pdf_path = _s.get_pdf_path
        get_sepa_info = _s.get_sepa_info
        set_sepa_info = _s.set_sepa_info
        scan_image = _s.scan_image

        public(_s.Mandate)
        public(_s.Account)
        public(_s.SEPATransaction)

        _SEPATransaction = _s._SEPATransaction
        SEPATransactionList = _s.SEPATransactionList

        # The payment documents are not available yet: the names exist so that
        # the EBICS client can refer to them, and using them says so.
        def _not_available(name):
            def __init__(self, *args, **kwargs):
                raise NotImplementedError("%s is not available yet" % name)

            return __init__

        @public
        class SEPACreditTransfer(object):
            """SEPA credit transfer document (not available yet)."""

            __init__ = _not_available("SEPACreditTransfer")

        @public
        class SEPADirectDebit(object):
            """SEPA direct debit document (not available yet)."""

            __init__ = _not_available("SEPADirectDebit")

        # The tables, fresh copies that the host may change; the core reads
        # these very dicts at each use.
        module.CATEGORY_PURPOSE_CODES = _s.category_purpose_codes()
        module.EXTERNAL_PURPOSE_CODES = _s.external_purpose_codes()
        module.MANDATE_TEMPLATES = _s.mandate_templates()
        _s._set_tables(module)
