"""This module defines functions to parse SWIFT messages."""


def __init__(public):
    import logging
    from ebics import _core

    logger = logging.getLogger(__name__)
    logger.debug("load module %s", __name__)

    @public
    def __load__():
        @public
        def parse_mt940(data):
            """Parses a SWIFT message of type MT940 or MT942.

            data: The SWIFT message (bytes or str).

            Returns a list of bank account statements as dictionaries, with
            all SEPA fields extracted. Texts are of the same kind as `data`.

            Statement keys: order_reference (Auftragssreferenz), reference
            (Bezugsreferenz), bankcode (Bankleitzahl), account (Kontonummer),
            number (Auszugsnummer), balance_open (Anfangssaldo),
            balance_close (Endsaldo), balance_booked (Valutensaldo gebucht),
            balance_noted (Valutensaldo vorgemerkt), transactions
            (Auszugsposten).

            Transaction keys: valuta (Wertstellungsdatum), date
            (Buchungsdatum), amount (Betrag), reversal (Rückbuchung),
            booking_key (Buchungsschlüssel), reference (Kundenreferenz),
            bank_reference (Bankreferenz), amount_original (Originalbetrag in
            Fremdwährung), charges (Gebühren), gvcode
            (Geschäftsvorfallcode), booking_text (Buchungstext), primanota
            (Primanoten-Nr.), bankcode (Bankleitzahl), account
            (Kontonummer), textkey (Textschlüssel), name (Name), purpose
            (Verwendungszweck), sepa (dictionary of SEPA fields).
            """
            return _core.swift.parse_mt940(data)

        @public
        class SWIFTParserError(Exception):
            """SWIFT parser returned an error."""

        _core._register_exception("SWIFTParserError", SWIFTParserError)
