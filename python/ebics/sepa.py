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

        class SEPADocument(object):
            def __new__(cls, *args, **kwargs):
                if cls is SEPADocument:
                    raise TypeError("SEPADocument cannot instantiated directly")
                return object.__new__(cls)

            def __init__(self, type, account, cutoff, batch, cat_purpose):
                self._doc = _s._document(type, account, cutoff, batch, cat_purpose)

            type = property(lambda self: self._doc.type, doc="The document type (read-only).")
            message_id = property(lambda self: self._doc.message_id,
                                  doc="The message id of this document (read-only).")
            account = property(lambda self: self._doc.account, doc="The local account (read-only).")
            cutoff = property(lambda self: self._doc.cutoff,
                              doc="The cut-off time of the local bank (read-only).")
            batch = property(lambda self: self._doc.batch, doc="Flag if batch mode is enabled (read-only).")
            cat_purpose = property(lambda self: self._doc.cat_purpose, doc="The category purpose (read-only).")

            @property
            def scl_check(self):
                """Flag whether remote accounts should be verified against
                the SEPA Clearing Directory. The initial value is True if the
                Ledgerix library is available and the local account is a
                German one, otherwise False."""
                return self._doc.scl_check

            @scl_check.setter
            def scl_check(self, value):
                self._doc.scl_check = value

            def __len__(self):
                return len(self._doc)

            def __iter__(self):
                return iter(self._doc.groups())

            def add_transaction(self, account, amount, purpose, eref, ext_purpose, due_date, modality):
                return self._doc.add_transaction(account, amount, purpose, eref, ext_purpose, due_date, modality)

            def send(self, ebics):
                """Sends the SEPA document using the passed EBICS instance.

                :param ebics: The :class:`EbicsClient` instance.
                :returns: The EBICS order id.
                """
                return self._doc.send(self, ebics)

        @public
        class SEPACreditTransfer(SEPADocument):
            """SEPACreditTransfer class"""

            NAMESPACE = "urn:iso:std:iso:20022:tech:xsd:pain.001.003.03"

            def __init__(self, account, cutoff=14, batch=True, cat_purpose=None, priority="NORM"):
                """Initializes the SEPA credit transfer instance.

                :param account: The local debtor account.
                :param cutoff: The cut-off time of the debtor's bank.
                :param batch: Flag whether SEPA batch mode is enabled or not.
                :param cat_purpose: The SEPA category purpose code.
                :param priority: The SEPA priority (NORM, HIGH).
                """
                self._doc = _s._credit_transfer(account, cutoff, batch, cat_purpose, priority)

            priority = property(lambda self: self._doc.priority,
                                doc="The credit transfer priority (read-only).")

            def add_transaction(self, account, amount, purpose, eref=None, ext_purpose=None, due_date=None):
                """Adds a transaction to the SEPACreditTransfer document.
                If :attr:`scl_check` is set to ``True``, it is verified that
                the transaction can be routed to the target bank.

                :param account: The remote creditor account.
                :param amount: The transaction amount as floating point number.
                :param purpose: The transaction purpose text.
                :param eref: The end-to-end reference (optional).
                :param ext_purpose: The SEPA external purpose code (optional).
                :param due_date: The due date. If it is an integer or ``None``,
                    the next possible date is calculated starting from today
                    plus the given number of days (considering holidays and
                    the given cut-off time). If it is a date object or an
                    ISO8601 string, this date is used without further
                    validation.

                :returns: A SEPATransaction instance.
                """
                return self._doc.add(account, amount, purpose, eref, ext_purpose, due_date)

            def render(self):
                """Renders the SEPACreditTransfer document and returns it as XML."""
                return self._doc.render()

        @public
        class SEPADirectDebit(SEPADocument):
            """SEPADirectDebit class"""

            NAMESPACE = "urn:iso:std:iso:20022:tech:xsd:pain.008.003.02"

            def __init__(self, type, account, cutoff=36, batch=True, cat_purpose=None):
                """Initializes the SEPA direct debit instance.

                Supported document types are: CORE, COR1 and B2B.

                :param type: The direct debit type (CORE, COR1, B2B).
                :param account: The local creditor account with an appointed
                    creditor id.
                :param cutoff: The cut-off time of the creditor's bank.
                :param batch: Flag if SEPA batch mode is enabled or not.
                :param cat_purpose: The SEPA category purpose code.
                """
                self._doc = _s._direct_debit(type, account, cutoff, batch, cat_purpose)

            def add_transaction(self, account, amount, purpose, eref=None, ext_purpose=None, due_date=None):
                """Adds a transaction to the SEPADirectDebit document.
                If :attr:`scl_check` is set to ``True``, it is verified that
                the transaction can be routed to the target bank.

                :param account: The remote debtor account with a valid mandate.
                :param amount: The transaction amount as floating point number.
                :param purpose: The transaction purpose text.
                :param eref: The end-to-end reference (optional).
                :param ext_purpose: The SEPA external purpose code (optional).
                :param due_date: The due date. If it is an integer or ``None``,
                    the next possible date is calculated starting from today
                    plus the given number of days (considering holidays, the
                    lead time and the given cut-off time). If it is a date
                    object or an ISO8601 string, this date is used without
                    further validation.

                :returns: A SEPATransaction instance.
                """
                return self._doc.add(account, amount, purpose, eref, ext_purpose, due_date)

            def render(self):
                """Renders the SEPADirectDebit document and returns it as XML."""
                return self._doc.render()

        # The tables, fresh copies that the host may change; the core reads
        # these very dicts at each use.
        module.CATEGORY_PURPOSE_CODES = _s.category_purpose_codes()
        module.EXTERNAL_PURPOSE_CODES = _s.external_purpose_codes()
        module.MANDATE_TEMPLATES = _s.mandate_templates()
        _s._set_tables(module)
